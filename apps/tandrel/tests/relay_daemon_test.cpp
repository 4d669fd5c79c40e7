// The real `tandrel start` against the scripted relay: registration byte for byte, an invocation answered,
// a relay that dies and comes back, and Ctrl-C.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fixtures/temp_dir.hpp"
#include "support/daemon_child.hpp"
#include "support/relay_registration.hpp"
#include "support/test_relay.hpp"
#include "util/base64.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using test_support::DaemonChild;
using test_support::TestRelay;
using test_support::TestRelayOptions;

constexpr std::string_view kRegister =
    R"({"op":"register","device_id":"dev-bb","rooms":["room-1"],"adapters":["echo-builtin"],)"
    R"("adapters_meta":[{"id":"echo-builtin","description":"Echo","trust_scope":"auto"}]})";

TEST(RelayDaemon, RegistersServesReconnectsAndExitsOnCtrlC) {
    velmora_test::TempDir home;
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
    DaemonChild daemon(config, home.path());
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
    EXPECT_EQ(conn->next_text(),
              R"({"adapter_id":"echo-builtin","invocation_id":"bb-1","op":"output_eof","reason":"done"})");

    // The relay dies; another comes up where it listened, and the daemon registers there after its back-off.
    relay.stop();
    TestRelayOptions again;
    again.port = port;
    TestRelay restarted(again);
    auto second = restarted.accept(30s);
    ASSERT_TRUE(second) << daemon.log();
    EXPECT_EQ(second->next_text(10s, false), kRegister);
    second->send_text(R"({"op":"registered","conn_id":42})");
    daemon.wait_for_output("conn_id=42", 5s);

    const auto interrupted = std::chrono::steady_clock::now();
    daemon.interrupt();
    const auto code = daemon.wait_exit(5s);
    const auto took = std::chrono::steady_clock::now() - interrupted;
    ASSERT_TRUE(code) << daemon.log();
    EXPECT_EQ(*code, 0) << daemon.log();
    EXPECT_LT(took, 1500ms) << "exit took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                            << " ms";

    const std::string log = daemon.log();
    for (const char* text :
         {"relay_client: dialing url=", "relay_client: ws upgraded status=101 Switching Protocols",
          "relay_client: registered conn_id=41", "relay_client: invoke received", "relay_client: read error",
          "relay_client: connection closed cleanly",
          "relay_client: backing off delay=", "relay_client: registered conn_id=42",
          "shutdown signal received, draining…", "relay_client: shutdown signal", "tandrel exited cleanly"})
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    EXPECT_LT(log.find("relay_client: shutdown signal"), log.find("tandrel exited cleanly"));
}

// A configuration for `relay`, its audit database in `home`, with the given adapter tables.
std::filesystem::path write_config(const velmora_test::TempDir& home, const TestRelay& relay,
                                   std::string_view adapters) {
    return test_support::write_daemon_config(home, relay.url(), adapters);
}

// Ctrl-C while invocations are still in flight (one waiting for its approval, one running a program)
// drains and exits 0 all the same.
TEST(RelayDaemon, CtrlCWithInvocationsInFlightStillExitsCleanly) {
    velmora_test::TempDir home;
    TestRelay relay;
    const auto config =
        write_config(home, relay,
                     "[[adapter]]\nid = \"echo-builtin\"\nkind = \"builtin\"\ntrust_scope = \"confirm-each\"\n\n"
                     "[[adapter]]\nid = \"sleeper\"\nkind = \"cli\"\ncommand = \"sleep\"\nargs = [\"30\"]\n");
    DaemonChild daemon(config, home.path());
    ASSERT_TRUE(daemon.started());
    auto conn = test_support::accept_registration(relay, daemon);
    ASSERT_TRUE(conn);
    conn->send_text(
        R"({"op":"invoke","invocation_id":"w","caller_device":"u","room_id":"r","adapter_id":"echo-builtin","prompt":"p"})");
    ASSERT_TRUE(conn->wait_for_op("approval_request"));
    conn->send_text(
        R"({"op":"invoke","invocation_id":"s","caller_device":"u","room_id":"r","adapter_id":"sleeper","prompt":""})");
    daemon.wait_for_output("invocation_id=s", 5s);
    std::this_thread::sleep_for(200ms);  // the program is running by now
    daemon.interrupt();
    const auto code = daemon.wait_exit(10s);
    ASSERT_TRUE(code) << daemon.log();
    EXPECT_EQ(*code, 0) << daemon.log();
    EXPECT_NE(daemon.log().find("tandrel exited cleanly"), std::string::npos) << daemon.log();
}

// The real daemon with the echo-builtin adapter, registered at a relay of its own (`conn` is null, and
// the test has failed, when it did not register).
struct RegisteredEchoDaemon {
    velmora_test::TempDir home;
    TestRelay relay;
    DaemonChild daemon{write_config(home, relay, "[[adapter]]\nid = \"echo-builtin\"\nkind = \"builtin\"\n"),
                       home.path()};
    std::shared_ptr<test_support::TestRelayConnection> conn = test_support::accept_registration(relay, daemon);
};

// A relay that floods the daemon with frames that do not decode: the log keeps to a few raw frames and a
// count, and the next message is answered as soon as it arrives.
TEST(RelayDaemon, AFloodOfBadFramesKeepsTheLogSmallAndTheDaemonAnswering) {
    RegisteredEchoDaemon echo;
    ASSERT_TRUE(echo.conn);
    auto& conn = echo.conn;
    auto& daemon = echo.daemon;

    constexpr int kFlood = 20'000;
    const std::string junk(1000, '#');  // about 20 MB of log if every frame were shown
    for (int i = 0; i < kFlood; ++i) conn->send_text(std::to_string(i) + junk);
    conn->send_text(R"({"op":"invoke","invocation_id":"after","caller_device":"u","room_id":"r",)"
                    R"("adapter_id":"echo-builtin","prompt":"still here"})");
    auto eof = conn->wait_for_op("output_eof", 60s);
    ASSERT_TRUE(eof) << daemon.log().substr(0, 4000);
    EXPECT_EQ((*eof)["invocation_id"], "after");

    // Every bad frame is accounted for, by the end of the connection at the latest.
    conn->send_close();
    daemon.wait_for_output("relay_client: connection closed cleanly", 10s);
    const std::string log = daemon.log();
    EXPECT_LT(log.size(), 200'000u);
    std::size_t shown = 0;
    std::uint64_t skipped = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("relay_client: bad json frames skipped") != std::string::npos)
            skipped += std::stoull(line.substr(line.find("count=") + 6));
        else if (line.find("relay_client: bad json") != std::string::npos) ++shown;
    }
    EXPECT_GT(shown, 0u);
    EXPECT_EQ(shown + skipped, static_cast<std::uint64_t>(kFlood)) << log.substr(0, 4000);
}

// Threads for blocking work start when work needs them: the idle daemon, registered and serving, runs
// one thread per processor core and a few more.
TEST(RelayDaemon, AnIdleDaemonRunsAThreadPerCoreAndAFewMore) {
    RegisteredEchoDaemon echo;
    ASSERT_TRUE(echo.conn);
    ASSERT_TRUE(echo.daemon.wait_for_output("relay_client: registered", 10s)) << echo.daemon.log();
    const std::filesystem::path tasks = "/proc/" + std::to_string(echo.daemon.pid()) + "/task";
    const auto threads =
        std::distance(std::filesystem::directory_iterator(tasks), std::filesystem::directory_iterator());
    EXPECT_LE(threads, static_cast<long>(std::max(1u, std::thread::hardware_concurrency())) + 4);
}

}  // namespace
}  // namespace tandrel
