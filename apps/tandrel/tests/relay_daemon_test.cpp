// The real `tandrel start` against the scripted relay: registration byte for byte, an invocation answered,
// a relay that dies and comes back, and Ctrl-C.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_relay.hpp"
#include "util/base64.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using testing::TestRelay;
using testing::TestRelayOptions;

// The daemon as a child process, its log lines written to a file.
class Daemon {
public:
    Daemon(const std::filesystem::path& config, const std::filesystem::path& home) : log_(home / "daemon.log") {
        const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        platform::SpawnSpec plan;
        plan.path = TANDREL_BIN;
        plan.argv = {"tandrel", "start", "--config", config.string()};
        plan.environment = platform::with_variables(platform::current_environment(),
                                                    {{"HOME", home.string()}, {"TANDREL_LOG", "info"}, {"NO_COLOR", "1"}});
        plan.stdout_fd = out;
        plan.stderr_fd = out;
        auto pid = platform::spawn_child(plan);
        ::close(out);
        if (pid) pid_ = *pid;
    }
    ~Daemon() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    void interrupt() { ::kill(pid_, SIGINT); }
    // The exit code once the process has ended within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return exit_code_;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
    std::string log() const {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path log_;
    int pid_ = -1;
    std::optional<int> exit_code_;
};

constexpr std::string_view kRegister =
    R"({"op":"register","device_id":"dev-bb","rooms":["room-1"],"adapters":["echo-builtin"],)"
    R"("adapters_meta":[{"id":"echo-builtin","description":"Echo","trust_scope":"auto"}]})";

TEST(RelayDaemon, RegistersServesReconnectsAndExitsOnCtrlC) {
    testing::TempDir home;
    TestRelay relay;
    const std::uint16_t port = relay.port();
    const auto config = home / "tandrel.toml";
    std::ofstream(config) << "relay_url = \"" << relay.url() << "\"\n"
                          << "auth_token = \"tok-bb\"\n"
                          << "device_id = \"dev-bb\"\n"
                          << "join_rooms = [\"room-1\"]\n\n"
                          << "[gate]\n"
                          << "allowed_paths = [\"" << home.path().string() << "\"]\n"
                          << "audit_db = \"" << (home / "audit.db").string() << "\"\n\n"
                          << "[[adapter]]\n"
                          << "id = \"echo-builtin\"\n"
                          << "kind = \"builtin\"\n"
                          << "description = \"Echo\"\n";
    Daemon daemon(config, home.path());
    ASSERT_TRUE(daemon.started());

    auto conn = relay.accept(30s);
    ASSERT_TRUE(conn) << daemon.log();
    EXPECT_EQ(conn->header("Authorization"), "Bearer tok-bb");
    EXPECT_EQ(conn->next_text(10s, false), kRegister);
    conn->send_text(R"({"op":"registered","conn_id":41})");
    conn->send_text(R"({"op":"invoke","invocation_id":"bb-1","caller_device":"user-1","room_id":"room-1",)"
                    R"("adapter_id":"echo-builtin","prompt":"hi"})");
    auto output = conn->next_json();
    ASSERT_TRUE(output);
    EXPECT_EQ((*output)["op"], "output");
    EXPECT_EQ((*output)["stream"], "stdout");
    EXPECT_EQ(base64_decode_strict((*output)["data"].get<std::string>()), "hi\n");
    EXPECT_EQ(conn->next_text(), R"({"adapter_id":"echo-builtin","invocation_id":"bb-1","op":"output_eof","reason":"done"})");

    // The relay dies; another comes up where it listened, and the daemon registers there after its back-off.
    relay.stop();
    TestRelayOptions again;
    again.port = port;
    TestRelay restarted(again);
    auto second = restarted.accept(30s);
    ASSERT_TRUE(second) << daemon.log();
    EXPECT_EQ(second->next_text(10s, false), kRegister);
    second->send_text(R"({"op":"registered","conn_id":42})");
    for (int i = 0; i < 500 && daemon.log().find("conn_id=42") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);

    const auto interrupted = std::chrono::steady_clock::now();
    daemon.interrupt();
    const auto code = daemon.wait_exit(5s);
    const auto took = std::chrono::steady_clock::now() - interrupted;
    ASSERT_TRUE(code) << daemon.log();
    EXPECT_EQ(*code, 0) << daemon.log();
    EXPECT_LT(took, 1500ms) << "exit took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    const std::string log = daemon.log();
    for (const char* text : {"relay_client: dialing url=", "relay_client: ws upgraded status=101 Switching Protocols",
                             "relay_client: registered conn_id=41", "relay_client: invoke received",
                             "relay_client: read error", "relay_client: connection closed cleanly",
                             "relay_client: backing off delay=", "relay_client: registered conn_id=42",
                             "shutdown signal received, draining…", "relay_client: shutdown signal",
                             "tandrel exited cleanly"})
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    EXPECT_LT(log.find("relay_client: shutdown signal"), log.find("tandrel exited cleanly"));
}

// Ctrl-C while invocations are still in flight (one waiting for its approval, one running a program)
// drains and exits 0 all the same.
TEST(RelayDaemon, CtrlCWithInvocationsInFlightStillExitsCleanly) {
    testing::TempDir home;
    TestRelay relay;
    const auto config = home / "tandrel.toml";
    std::ofstream(config) << "relay_url = \"" << relay.url() << "\"\n"
                          << "auth_token = \"tok\"\n"
                          << "device_id = \"dev\"\n\n"
                          << "[gate]\n"
                          << "audit_db = \"" << (home / "audit.db").string() << "\"\n\n"
                          << "[[adapter]]\n"
                          << "id = \"echo-builtin\"\n"
                          << "kind = \"builtin\"\n"
                          << "trust_scope = \"confirm-each\"\n\n"
                          << "[[adapter]]\n"
                          << "id = \"sleeper\"\n"
                          << "kind = \"cli\"\n"
                          << "command = \"sleep\"\n"
                          << "args = [\"30\"]\n";
    Daemon daemon(config, home.path());
    ASSERT_TRUE(daemon.started());
    auto conn = relay.accept(30s);
    ASSERT_TRUE(conn) << daemon.log();
    ASSERT_TRUE(conn->next_json());
    conn->send_text(R"({"op":"registered","conn_id":1})");
    conn->send_text(R"({"op":"invoke","invocation_id":"w","caller_device":"u","room_id":"r","adapter_id":"echo-builtin","prompt":"p"})");
    ASSERT_TRUE(conn->wait_for_op("approval_request"));
    conn->send_text(R"({"op":"invoke","invocation_id":"s","caller_device":"u","room_id":"r","adapter_id":"sleeper","prompt":""})");
    for (int i = 0; i < 500 && daemon.log().find("invocation_id=s") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);  // the program is running by now
    daemon.interrupt();
    const auto code = daemon.wait_exit(10s);
    ASSERT_TRUE(code) << daemon.log();
    EXPECT_EQ(*code, 0) << daemon.log();
    EXPECT_NE(daemon.log().find("tandrel exited cleanly"), std::string::npos) << daemon.log();
}

}  // namespace
}  // namespace tandrel
