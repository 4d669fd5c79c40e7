// Runs the real `tandrel` program with a temporary HOME and looks at its exit code and output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "commands.hpp"
#include "fixtures/temp_dir.hpp"
#include "support/pattern.hpp"
#include "support/tandrel_process.hpp"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Env = std::map<std::string, std::string>;
using test_support::TandrelLaunch;
using test_support::TandrelProcess;

// Starts the program as a child process and judges it by exit code, captured output and the files
// it leaves behind. The fixture builds every path from one temporary folder per test; run() waits
// for the program to end, while the tests of a running daemon hold the process themselves so they
// can signal it. log_lines and core_lines reduce the output to log lines without time stamps,
// which lets tests compare whole lines. Most expected texts are literal, so a change to the
// program's wording has to be made here as well.
struct Result {
    int code;
    std::string out, err;
};

class CommandLine : public ::testing::Test {
protected:
    fs::path home() const { return dir_ / "home"; }
    fs::path config_path() const { return home() / ".velmora" / "tandrel.toml"; }
    // Only the home folder is made. `.velmora` stays absent, so tests can tell whether the program
    // created it.
    void SetUp() override { fs::create_directories(home()); }

    // emplace keeps an entry that is already there, so a test's own value wins: with {"NO_COLOR",
    // ""} in `extra` the variable stays empty instead of becoming "1".
    Env env(Env extra = {}) const {
        extra.emplace("HOME", home().string());
        extra.emplace("NO_COLOR", "1");
        return extra;
    }
    // The program in the test's folder; the test's own log settings never leak into it.
    TandrelLaunch launch(const std::vector<std::string>& args, Env extra = {}) const {
        TandrelLaunch plan;
        plan.args = args;
        // A variable named here reaches the program only through `set`; TANDREL_LOG therefore
        // exists only when a test passes it.
        plan.unset = {"HOME", "NO_COLOR", "TANDREL_LOG"};
        for (const auto& [name, value] : env(std::move(extra))) plan.set.emplace_back(name, value);
        // Relative paths on the command line resolve against the test's folder, which the
        // "~/x.toml" case in DoctorRowsAndFailures relies on.
        plan.cwd = dir_.path();
        return plan;
    }
    Result run(const std::vector<std::string>& args, Env extra = {}) const {
        TandrelProcess program(launch(args, std::move(extra)));
        // -1 stands for a program that did not end within 60 s. A process cannot exit with that
        // value, so it fails every comparison with an expected code.
        const int code = program.wait_exit(60s).value_or(-1);
        return {code, program.out(), program.err()};
    }
    fs::path write(const std::string& name, const std::string& text) const {
        const auto path = dir_ / name;
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // a program is started on the file.
        std::ofstream(path) << text;
        return path;
    }

    velmora_test::TempDir dir_;
};

// The log lines of the output, without their time stamps; each line must carry one.
std::vector<std::string> log_lines(const std::string& out) {
    // Exactly one space after the stamp is removed. Levels are padded to five characters, so INFO
    // and WARN lines keep a leading space (" INFO tandrel: ...") while ERROR lines start at once;
    // expected texts must follow this.
    static const test_support::Pattern stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (.*)$)");
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // Lines without a stamp are left out, so plain output such as doctor's "checking ..." row
        // never appears in the result.
        if (auto m = stamp.match_whole(line)) lines.push_back((*m)[1]);
    }
    return lines;
}

// Only the lines of the daemon core's own targets.
std::vector<std::string> core_lines(const std::string& out) {
    std::vector<std::string> lines;
    for (auto& line : log_lines(out)) {
        // The leading space keeps the two targets apart: "velmora_tandrel::runtime: " does not
        // contain " tandrel: ", so each needs its own search.
        if (line.find(" tandrel: ") != std::string::npos ||
            line.find(" velmora_tandrel::runtime: ") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The smallest configuration that loads, pointing at the local machine. It ends with a line break
// so tests can append to it; further top-level keys must come before the first table header, or
// TOML puts them inside that table.
const std::string kValid = "relay_url = \"ws://127.0.0.1:1/agent/connect\"\nauth_token = \"t\"\ndevice_id = \"dev\"\n";

TEST_F(CommandLine, VersionAndHelp) {
    for (const std::string flag : {"--version", "-V"}) {
        auto version = run({flag});
        EXPECT_EQ(version.code, 0);
        EXPECT_EQ(version.out, "tandrel 0.0.2\n");
    }
    // A call without arguments counts as an error: the description goes to stderr, stdout stays
    // empty and the code is 2, unlike `--help`.
    auto bare = run({});
    EXPECT_EQ(bare.code, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_NE(bare.err.find("Velmora Tandrel daemon"), std::string::npos);

    auto help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    for (const char* text : {"Velmora Tandrel daemon", "启动守护进程", "只校验配置 + 输出健康清单（不真启动）",
                             "生成示例 config 到 ~/.velmora/tandrel.toml（已存在则拒绝覆盖，--force 强制）"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }

    auto help_init = run({"help", "init"});
    EXPECT_EQ(help_init.code, 0);
    EXPECT_NE(help_init.out.find("--force"), std::string::npos);
    // The text describing `start` is absent, which shows that this is the page of `init` and not
    // the general one.
    EXPECT_EQ(help_init.out.find("启动守护进程"), std::string::npos);

    auto help_start = run({"start", "--help"});
    EXPECT_EQ(help_start.code, 0);
    EXPECT_NE(help_start.out.find("配置文件路径（默认 ~/.velmora/tandrel.toml）"), std::string::npos);

    // The `help` subcommand prints exactly the page of the option form.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> same_pages = {
        {{"help"}, {"--help"}},
        {{"help", "start"}, {"start", "--help"}},
        {{"help", "doctor"}, {"doctor", "--help"}},
        {{"help", "init"}, {"init", "--help"}},
    };
    for (const auto& [subcommand_form, option_form] : same_pages) {
        auto by_subcommand = run(subcommand_form);
        auto by_option = run(option_form);
        EXPECT_EQ(by_subcommand.code, 0) << subcommand_form.back();
        EXPECT_EQ(by_subcommand.out, by_option.out) << subcommand_form.back();
        EXPECT_EQ(by_subcommand.err, "") << subcommand_form.back();
    }
}

TEST_F(CommandLine, CommandLineErrorsExitWithTwoAndTouchNothing) {
    // Among these are an option of another subcommand, a missing, empty or repeated value, and an
    // option placed before its subcommand. All must be refused while parsing, before any file is
    // read.
    const std::vector<std::vector<std::string>> cases = {
        {"bogus"},
        {"start", "--force"},
        {"init", "--config", "x"},
        {"start", "--config"},
        {"start", "--config", ""},
        {"start", "--config", "a", "--config", "b"},
        {"--config", "a", "start"},
        {"start", "--version"},
        {"init", "--force", "--force"},
        {"help", "nope"},
        {"-x"},
    };
    for (const auto& args : cases) {
        auto result = run(args);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(result.code, 2) << shown;
        EXPECT_EQ(result.out, "") << shown;
        EXPECT_NE(result.err.find("Usage"), std::string::npos) << shown << result.err;
    }
    // Checked after all the cases, because `init --force --force` would have created this folder
    // had parsing let it through.
    EXPECT_FALSE(fs::exists(home() / ".velmora"));
}

TEST_F(CommandLine, InitWritesTheSampleThatDoctorAccepts) {
    auto init = run({"init"});
    EXPECT_EQ(init.code, 0) << init.out;
    EXPECT_EQ(init.out, "✓ wrote sample config to " + config_path().string() +
                            "\n  请编辑里面的 auth_token / device_id 字段后再 start\n");
    const std::string written = read_file(config_path());
    // This ties the file to sample_config(), but would still hold if that text changed by mistake;
    // the literal checks below pin its main lines separately.
    EXPECT_EQ(written, sample_config());
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 25);
    EXPECT_EQ(written.find('\r'), std::string::npos);
    EXPECT_NE(written.find("\nauth_token  = \"REPLACE_ME\"        # H3 session 或 H5+ agent_token\n"),
              std::string::npos);
    EXPECT_NE(written.find("\nrelay_url   = \"wss://" VELMORA_SERVICE_HOST "/agent/connect\"\n"), std::string::npos);
    EXPECT_NE(written.find("\n# args    = [\"--mode\", \"chat\"]\n"), std::string::npos);
    EXPECT_NE(written.find("\nrate_per_min  = 10\naudit_db      = \"~/.velmora/audit.db\"\n"), std::string::npos);

    // Without `--config`, doctor reads the default path, which is the file that init has just
    // written.
    auto doctor = run({"doctor"});
    EXPECT_EQ(doctor.code, 0) << doctor.out;
    // The token length of 10 is that of "REPLACE_ME": the placeholder passes, since doctor reports
    // only that a token is set and how long it is. The last row shows "~" expanded with the test's
    // HOME.
    EXPECT_EQ(doctor.out, "checking " + config_path().string() + "\n" +
                              "  ✓ config.relay_url         wss://" VELMORA_SERVICE_HOST
                              "/agent/connect\n"
                              "  ✓ config.device_id         studio-mac-m2\n"
                              "  ✓ config.auth_token        (set, len=10)\n"
                              "  ✓ config.adapters          1 declared\n"
                              "  ✓ gate.allowed_path        ~/velmora-workspace → " +
                              home().string() + "/velmora-workspace\n\nOK · config is valid\n");
}

TEST_F(CommandLine, InitRefusesAnExistingFileUnlessForced) {
    ASSERT_EQ(run({"init"}).code, 0);
    // Text that differs from the sample makes a file left alone distinguishable from one that was
    // written again.
    std::ofstream(config_path()) << "edited\n";
    auto again = run({"init"});
    EXPECT_EQ(again.code, 3);
    EXPECT_EQ(log_lines(again.out), std::vector<std::string>{"ERROR tandrel: init failed error=" +
                                                             config_path().string() + " 已存在；加 --force 覆盖"});
    EXPECT_EQ(read_file(config_path()), "edited\n");

    auto forced = run({"init", "--force"});
    EXPECT_EQ(forced.code, 0);
    EXPECT_EQ(read_file(config_path()), sample_config());

    // With a folder at the path, `--force` gets past the check for an existing file and the write
    // itself fails, so the system's own error text is expected.
    fs::remove(config_path());
    fs::create_directory(config_path());
    auto folder = run({"init", "--force"});
    EXPECT_EQ(folder.code, 3);
    EXPECT_EQ(log_lines(folder.out), std::vector<std::string>{"ERROR tandrel: init failed error=Is a directory"});
}

TEST_F(CommandLine, InitLeavesTheConfigurationPrivateEvenOverAWiderFile) {
    const auto mode_of = [](const fs::path& path) {
        struct stat st {};
        // The mask drops the file type bits, so a regular file's 0100600 becomes 0600. A failed
        // stat gives 0, which matches none of the expected modes.
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    ASSERT_EQ(run({"init"}).code, 0);
    EXPECT_EQ(mode_of(config_path()), 0600u);
    EXPECT_EQ(mode_of(config_path().parent_path()), 0700u);

    // Opening an existing file for writing does not change its mode, so a forced init has to
    // narrow both the file and its folder explicitly.
    ASSERT_EQ(::chmod(config_path().c_str(), 0644), 0);
    ASSERT_EQ(::chmod(config_path().parent_path().c_str(), 0755), 0);
    ASSERT_EQ(run({"init", "--force"}).code, 0);
    EXPECT_EQ(read_file(config_path()), sample_config());
    EXPECT_EQ(mode_of(config_path()), 0600u);
    EXPECT_EQ(mode_of(config_path().parent_path()), 0700u);
}

TEST_F(CommandLine, DoctorRowsAndFailures) {
    // The second adapter has an unknown kind, yet doctor counts all three as declared and
    // succeeds; the kind matters only at start. The three paths show that only a leading "~/" is
    // expanded, while "~user/c" and "D:/b" stay as written.
    const auto good = write("good.toml",
                            "relay_url = \"wss://h/a\"\nauth_token = \"令牌四字\"\ndevice_id = \"d\"\n"
                            "[[adapter]]\nid = \"a\"\nkind = \"cli\"\n[[adapter]]\nid = \"b\"\nkind = \"nope\"\n"
                            "[[adapter]]\nid = \"c\"\nkind = \"builtin\"\n"
                            "[gate]\nallowed_paths = [\"~/a\", \"D:/b\", \"~user/c\"]\n");
    auto ok = run({"doctor", "--config", good.string()});
    EXPECT_EQ(ok.code, 0);
    // The token length is counted in bytes: four characters of three UTF-8 bytes each give 12.
    EXPECT_EQ(ok.out, "checking " + good.string() + "\n" +
                          "  ✓ config.relay_url         wss://h/a\n"
                          "  ✓ config.device_id         d\n"
                          "  ✓ config.auth_token        (set, len=12)\n"
                          "  ✓ config.adapters          3 declared\n"
                          "  ✓ gate.allowed_path        ~/a → " +
                          home().string() +
                          "/a\n"
                          "  ✓ gate.allowed_path        D:/b → D:/b\n"
                          "  ✓ gate.allowed_path        ~user/c → ~user/c\n\nOK · config is valid\n");

    // A device_id of one space counts as empty.
    const auto blank = write("blank.toml", "relay_url = \"ws://h\"\nauth_token = \"t\"\ndevice_id = \" \"\n");
    auto invalid = run({"doctor", "--config", blank.string()});
    EXPECT_EQ(invalid.code, 2);
    // The "checking" row is printed before the file is loaded, so it appears even when loading
    // fails.
    EXPECT_TRUE(invalid.out.starts_with("checking " + blank.string() + "\n")) << invalid.out;
    EXPECT_EQ(log_lines(invalid.out),
              std::vector<std::string>{"ERROR tandrel: doctor failed error=invalid config: device_id 不能为空"});

    auto missing = run({"doctor", "--config", (dir_ / "nope.toml").string()});
    EXPECT_EQ(missing.code, 2);
    EXPECT_EQ(log_lines(missing.out),
              std::vector<std::string>{"ERROR tandrel: doctor failed error=read config: No such file or directory"});

    // "--config" is used as given: a "~" in it names a folder "~" in the current folder.
    fs::create_directory(dir_ / "~");
    std::ofstream(dir_ / "~" / "x.toml") << kValid;
    // The test's HOME holds no x.toml, so success can only come from the folder literally named
    // "~".
    auto tilde = run({"doctor", "--config", "~/x.toml"});
    EXPECT_EQ(tilde.code, 0) << tilde.out;
    EXPECT_TRUE(tilde.out.starts_with("checking ~/x.toml\n"));
}

TEST_F(CommandLine, ColoursAndTheLogFilter) {
    // This command prints one plain row and logs one error line, which is enough to see both the
    // colours and the filter at work.
    const std::vector<std::string> failing = {"doctor", "--config", (dir_ / "nope.toml").string()};
    // An empty NO_COLOR counts as not set, so colour codes appear.
    auto coloured = run(failing, {{"NO_COLOR", ""}});
    EXPECT_EQ(coloured.code, 2);
    EXPECT_NE(coloured.out.find("\x1b["), std::string::npos);

    auto plain = run(failing);
    EXPECT_EQ(plain.out.find("\x1b["), std::string::npos);

    // An empty filter silences the log altogether and does not fall back to the default level. The
    // "checking" row is plain output, so it stays, and the exit code still tells of the failure.
    auto silent = run(failing, {{"TANDREL_LOG", ""}});
    EXPECT_EQ(silent.code, 2);
    EXPECT_EQ(silent.out, "checking " + failing[2] + "\n");

    auto hidden = run(failing, {{"TANDREL_LOG", "off"}});
    EXPECT_EQ(hidden.out, "checking " + failing[2] + "\n");

    // A filter with a malformed part does not silence the log: the error line still comes out.
    auto malformed = run(failing, {{"TANDREL_LOG", "error,what=ever"}});
    EXPECT_EQ(log_lines(malformed.out).size(), 1u);

    // start prints no plain row of its own, so with the log silenced the exit code is the only
    // sign of the failure.
    auto start_silent = run({"start", "--config", failing[2]}, {{"TANDREL_LOG", ""}});
    EXPECT_EQ(start_silent.code, 1);
    EXPECT_EQ(start_silent.out, "");
}

TEST_F(CommandLine, StartOnABadConfigurationFailsWithOne) {
    // The load error reads the same as under doctor, but start ends with 1 where doctor ends with
    // 2.
    auto missing = run({"start", "--config", (dir_ / "nope.toml").string()});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(log_lines(missing.out),
              std::vector<std::string>{"ERROR tandrel: start failed error=read config: No such file or directory"});

    const auto blank = write("blank.toml", "relay_url = \"\"\nauth_token = \"t\"\ndevice_id = \"d\"\n");
    auto invalid = run({"start", "--config", blank.string()});
    EXPECT_EQ(invalid.code, 1);
    EXPECT_EQ(log_lines(invalid.out),
              std::vector<std::string>{"ERROR tandrel: start failed error=invalid config: relay_url 不能为空"});

    // The byte E9 is an accented letter in Latin-1, but followed directly by a quote it is not
    // valid UTF-8, so reading fails before the TOML is parsed.
    const auto latin1 = write("latin1.toml", kValid + "device_name = \"caf\xe9\"\n");
    auto bytes = run({"start", "--config", latin1.string()});
    EXPECT_EQ(bytes.code, 1);
    EXPECT_EQ(
        log_lines(bytes.out),
        std::vector<std::string>{"ERROR tandrel: start failed error=read config: stream did not contain valid UTF-8"});

    const auto broken = write("broken.toml", "relay_url = [\n");
    auto syntax = run({"start", "--config", broken.string()});
    EXPECT_EQ(syntax.code, 1);
    ASSERT_EQ(log_lines(syntax.out).size(), 1u);
    // Only the prefix is compared; the parser's own message after it is left open.
    EXPECT_TRUE(log_lines(syntax.out)[0].starts_with("ERROR tandrel: start failed error=parse toml: "));
    EXPECT_EQ(syntax.err, "");

    // Without `--config` the default path is used, and this home has no file there.
    auto no_home_config = run({"start"});
    EXPECT_EQ(no_home_config.code, 1);
    EXPECT_FALSE(fs::exists(home() / ".velmora"));  // nothing is created when loading fails
}

// Lists the tables and indexes of a database in name order. The read-only open keeps a missing
// file from being created, so the result is then empty. SQLite's internal objects, such as the
// sqlite_sequence table that AUTOINCREMENT brings, are filtered out.
std::vector<std::string> sqlite_names(const fs::path& db) {
    sqlite3* handle = nullptr;
    std::vector<std::string> names;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(handle, "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name", -1,
                           &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        }
        sqlite3_finalize(statement);
    }
    // SQLite usually hands out a handle even when the open fails, and it must be closed too;
    // closing a null handle does nothing.
    sqlite3_close(handle);
    return names;
}

// Returns void because ASSERT_EQ leaves the function with a plain return. A failed open ends only
// this helper, and the calling test goes on with the failure recorded.
void sqlite_exec(const fs::path& db, const char* sql) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(handle, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(handle);
}

TEST_F(CommandLine, StartRunsUntilCtrlCAndDrains) {
    // join_rooms comes first because after an [[adapter]] header it would belong to that adapter.
    // One room name holds a quote to show how the log escapes it, and the folders of the audit
    // path do not exist yet, so start has to create them.
    const auto config = write("run.toml", kValid +
                                              "join_rooms = [\"r1\", \"r\\\"2\"]\n"
                                              "[[adapter]]\nid = \"echo-builtin\"\nkind = \"builtin\"\n"
                                              "[[adapter]]\nid = \"odd\"\nkind = \"HTTP\"\n"
                                              "[[adapter]]\nid = \"c\"\nkind = \"cli\"\n"
                                              "[gate]\naudit_db = \"~/deep/er/audit.db\"\n");
    // Compared as a whole, so order and count matter too. Three adapters are declared and "odd" is
    // skipped, which leaves adapters=2; the cli one logs no line here. The rate and the allowed
    // paths are defaults, as the [gate] table names only the database.
    const std::vector<std::string> expected = {
        " INFO velmora_tandrel::runtime: builtin adapter registered id=echo-builtin",
        " WARN velmora_tandrel::runtime: unknown adapter kind; skipped id=odd kind=HTTP",
        " INFO velmora_tandrel::runtime: gate opened rate_per_min=10 allowed_paths=[\"~/velmora-workspace\"] "
        "audit_db=~/deep/er/audit.db",
        " INFO velmora_tandrel::runtime: tandrel running relay_url=ws://127.0.0.1:1/agent/connect device_id=dev "
        "rooms=[\"r1\", \"r\\\"2\"] adapters=2",
        " INFO velmora_tandrel::runtime: shutdown signal received, draining…",
        " INFO velmora_tandrel::runtime: tandrel exited cleanly",
    };
    const fs::path db = home() / "deep" / "er" / "audit.db";
    {
        TandrelProcess program(launch({"start", "--config", config.string()}));
        // The signal must wait for this line: one that arrives before the daemon handles signals
        // would kill it by default, with no drain and no exit code of 0.
        ASSERT_TRUE(program.wait_for_output("tandrel running")) << program.out() << program.err();
        program.signal(SIGINT);
        EXPECT_EQ(program.wait_exit(60s).value_or(-1), 0) << program.out();
        // Read after the exit, so the two shutdown lines have been written by then.
        EXPECT_EQ(core_lines(program.out()), expected);
    }
    // The daemon has ended by now, so the schema is read from a database that nobody else holds
    // open.
    EXPECT_EQ(sqlite_names(db), (std::vector<std::string>{"idx_inv_caller", "idx_inv_ts", "invocations"}));

    // A second start on the same database keeps its rows; SIGTERM drains like Ctrl-C.
    sqlite_exec(db,
                "INSERT INTO invocations (ts, caller, adapter, prompt, outcome) VALUES (1, 'c', 'a', 'p', 'allowed')");
    {
        TandrelProcess program(launch({"start", "--config", config.string()}));
        ASSERT_TRUE(program.wait_for_output("tandrel running")) << program.out();
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_exit(60s).value_or(-1), 0) << program.out();
        EXPECT_EQ(core_lines(program.out()), expected);
    }
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(handle, "SELECT count(*) FROM invocations", -1, &count, nullptr);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    // Exactly the inserted row: the second start neither cleared the table nor added to it, since
    // no invocation ever arrived.
    EXPECT_EQ(sqlite3_column_int(count, 0), 1);
    sqlite3_finalize(count);
    sqlite3_close(handle);
}

TEST_F(CommandLine, StartFailsWhenTheAuditDatabaseCannotBeOpened) {
    // SQLite cannot open a folder as a database, so the failure comes from the audit path alone
    // while the rest of the configuration is valid.
    fs::create_directories(dir_ / "adb");
    const auto config =
        write("folder.toml", kValid + "[[adapter]]\nid = \"x\"\nkind = \"nope\"\n[gate]\naudit_db = \"" +
                                 (dir_ / "adb").string() + "\"\n");
    auto result = run({"start", "--config", config.string()});
    EXPECT_EQ(result.code, 1);
    const auto lines = core_lines(result.out);
    // Two lines in this order show that adapters are set up before the audit database is opened.
    ASSERT_EQ(lines.size(), 2u) << result.out;
    EXPECT_EQ(lines[0], " WARN velmora_tandrel::runtime: unknown adapter kind; skipped id=x kind=nope");
    EXPECT_TRUE(lines[1].starts_with("ERROR tandrel: start failed error=")) << lines[1];
    // The reason itself is not pinned, but some text must follow the prefix.
    EXPECT_GT(lines[1].size(), std::string("ERROR tandrel: start failed error=").size());
    // The gate is announced only once its database is open, so a failed start must not log it.
    EXPECT_EQ(result.out.find("gate opened"), std::string::npos);
}

// An audit table the daemon could not fill would lose every row: the start refuses it, naming what does
// not fit, and leaves the file exactly as it was.
TEST_F(CommandLine, StartRefusesAnAuditTableOfAnotherShapeAndLeavesTheFileAsItWas) {
    // `name` serves as the trace label and as the stem of the database and configuration files, so
    // it must be unique among the cases.
    struct Case {
        std::string name;
        std::string table;
        std::string what;
    };
    // The two cases fail from opposite sides: one table lacks a column that the daemon writes, the
    // other demands a value that the daemon never supplies.
    const std::vector<Case> cases = {
        {"without reason",
         "CREATE TABLE invocations (id INTEGER PRIMARY KEY, ts INTEGER NOT NULL, caller TEXT NOT NULL, "
         "adapter TEXT NOT NULL, prompt TEXT NOT NULL, outcome TEXT NOT NULL)",
         "no column reason"},
        {"one more NOT NULL column",
         "CREATE TABLE invocations (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, caller TEXT NOT NULL, "
         "adapter TEXT NOT NULL, prompt TEXT NOT NULL, outcome TEXT NOT NULL, reason TEXT, room TEXT NOT NULL)",
         "column room is NOT NULL without a default, and no row fills it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path db = dir_ / (c.name + ".db");
        sqlite3* handle = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(handle, c.table.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(handle);
        // Taken after the close, when SQLite has finished writing, so any later difference comes
        // from the daemon.
        const std::string before = read_file(db);
        const auto config = write(c.name + ".toml", kValid + "[gate]\naudit_db = \"" + db.string() + "\"\n");
        auto result = run({"start", "--config", config.string()});
        EXPECT_EQ(result.code, 1);
        EXPECT_EQ(core_lines(result.out), std::vector<std::string>{"ERROR tandrel: start failed error=audit table "
                                                                   "invocations in " +
                                                                   db.string() + " does not fit: " + c.what})
            << result.out;
        EXPECT_EQ(read_file(db), before);
        // A write-ahead log beside the database would be a trace that comparing the main file's
        // bytes cannot show.
        EXPECT_FALSE(fs::exists(db.string() + "-wal"));
    }
}

}  // namespace
}  // namespace tandrel
