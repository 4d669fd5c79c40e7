/*
 * Drives the desktop commands by name through dispatch_command, against a fake tandrel program
 * that records its calls and live daemons. Each test makes its own FakeTandrel and TandrelState;
 * the state is passed to every command of that test, which is how a later restart or stop reaches
 * the daemon an earlier command started. Successful commands go through call(), while expected
 * refusals inspect the result of dispatch_command directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/commands.hpp"
#include "support/fake_tandrel.hpp"

namespace fs = std::filesystem;
using namespace velmora_desktop_lib;
using shell_test::FakeTandrel;
using shell_test::read_file;

namespace {

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
    // plain 0600 also means that none of the special bits is set.
    return st.st_mode & 07777;
}

// The result has two layers: an empty outer value means the name is unknown, an inner error means
// the command was refused. Both throw here, which fails the calling test. The ordered JSON type
// keeps the keys in the order they were inserted, which the tests on dump() and on the first key
// depend on.
nlohmann::ordered_json call(FakeTandrel& fake, TandrelState& state, std::string_view name,
                            const nlohmann::json& args = nlohmann::json::object()) {
    auto result = dispatch_command(fake.app(), state, name, args);
    if (!result) throw std::runtime_error("not handled");
    if (!*result) throw std::runtime_error(result->error());
    return **result;
}

}  // namespace

TEST(DispatchCommand, HandlesExactlyTheSixNames) {
    FakeTandrel fake;
    TandrelState state;
    // These names neither start a daemon nor write the config; restart and save have their own
    // tests below.
    for (const char* name : {"tandrel_status", "tandrel_stop", "tandrel_doctor"}) {
        EXPECT_TRUE(dispatch_command(fake.app(), state, name, nlohmann::json::object()).has_value()) << name;
    }
    for (const char* name : {"Tandrel_status", "TANDREL_START", "tandrel_status ", "tandrel", "", "process.exit"}) {
        EXPECT_FALSE(dispatch_command(fake.app(), state, name, nlohmann::json::object()).has_value()) << name;
    }
    EXPECT_TRUE(fake.calls().size() == 1);  // the doctor run only
}

TEST(DispatchCommand, StatusAnswersTheStatusJson) {
    FakeTandrel fake;
    TandrelState state;
    EXPECT_EQ(call(fake, state, "tandrel_status").dump(), R"({"available":true,"running":false,"config_path":")" +
                                                              fake.config_path().string() + R"(","exe_path":")" +
                                                              fake.program().string() + R"(","error":null})");
    EXPECT_EQ(call(fake, state, "tandrel_stop")["running"], false);  // nothing runs: a status, not an error
}

TEST(DispatchCommand, RestartStartsWhenNothingRunsAndReplacesARunningDaemon) {
    FakeTandrel fake;
    TandrelState state;
    EXPECT_EQ(call(fake, state, "tandrel_restart")["running"], true);
    // The reply can come before the fake daemon is listed, so this polls for up to about 30
    // seconds (3000 waits of 10 ms).
    for (int i = 0; i < 3000 && fake.live_daemons().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto first = fake.live_daemons();
    ASSERT_EQ(first.size(), 1u);

    EXPECT_EQ(call(fake, state, "tandrel_restart")["running"], true);
    // Waits on the call count because a non-empty daemon list could still be the old one; the
    // first start made one call, the second makes two.
    for (int i = 0; i < 3000 && fake.calls().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto second = fake.live_daemons();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second, first);

    EXPECT_EQ(call(fake, state, "tandrel_stop")["running"], false);
    EXPECT_TRUE(fake.live_daemons().empty());
}

TEST(DispatchCommand, DoctorAnswersItsResultAndIsRejectedWithoutDaemon) {
    FakeTandrel fake;
    TandrelState state;
    // A failing doctor run is still an answered command: exit code 2 shows up as "ok" being false,
    // not as an error.
    fake.doctor_exit_code(2);
    const auto doctor = call(fake, state, "tandrel_doctor");
    EXPECT_EQ(doctor.begin().key(), "ok");
    EXPECT_EQ(doctor["ok"], false);
    EXPECT_EQ(doctor["stderr"], "doctor warning\n");

    AppHandle nowhere;
    auto missing = dispatch_command(nowhere, state, "tandrel_doctor", nlohmann::json::object());
    // The name is recognised even without a program, so the outer value is present and the refusal
    // sits in the inner error.
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->error(), "未找到 tandrel sidecar；请先构建 velmora-tandrel");
}

TEST(SaveConfig, WritesTheTextByteForBytePrivately) {
    FakeTandrel fake;
    TandrelState state;
    // Non-ASCII text, a CRLF, a control byte and broken TOML show that the text is neither parsed
    // nor converted on its way to disk.
    const std::string text =
        "relay_url = \"ws://127.0.0.1:8787/agent/connect\"\nauth_token = \"秘密\"\r\n\x01 not parsed [[[\n";
    EXPECT_EQ(call(fake, state, "tandrel_save_config", {{"toml", text}}), fake.config_path().string());
    EXPECT_EQ(read_file(fake.config_path()), text);
    EXPECT_EQ(mode_of(fake.config_path()), 0600u);
    EXPECT_EQ(mode_of(fake.config_path().parent_path()), 0700u);

    // A shorter text truncates; an empty one leaves an empty file; a file that had a
    // wider mode is narrowed.
    ::chmod(fake.config_path().c_str(), 0644);
    ::chmod(fake.config_path().parent_path().c_str(), 0755);
    call(fake, state, "tandrel_save_config", {{"toml", ""}});
    EXPECT_EQ(read_file(fake.config_path()), "");
    EXPECT_EQ(mode_of(fake.config_path()), 0600u);
    EXPECT_EQ(mode_of(fake.config_path().parent_path()), 0700u);
}

TEST(SaveConfig, RejectsArgumentsWithoutTextAndReportsOsErrors) {
    FakeTandrel fake;
    TandrelState state;
    // No key, a number, a wrong key and an array: a value of 5 is refused rather than turned into
    // "5".
    for (const auto& args : {nlohmann::json::object(), nlohmann::json{{"toml", 5}}, nlohmann::json{{"text", "x"}},
                             nlohmann::json::array()}) {
        auto result = dispatch_command(fake.app(), state, "tandrel_save_config", args);
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->has_value()) << args.dump();
    }
    // Refusal comes before any disk work, so not even the folder has been created.
    EXPECT_FALSE(fs::exists(fake.config_path().parent_path()));

    // A file where the folder should be.
    shell_test::write_file(fake.config_path().parent_path(), "");
    auto blocked = dispatch_command(fake.app(), state, "tandrel_save_config", {{"toml", "x"}});
    ASSERT_TRUE(blocked);
    ASSERT_FALSE(blocked->has_value());
    // On Linux 17 is EEXIST, from creating a folder over the file, and 20 is ENOTDIR, from using
    // the file as a folder.
    EXPECT_TRUE(blocked->error().ends_with("(os error 17)") || blocked->error().ends_with("(os error 20)"))
        << blocked->error();
}
