// A CLI program in a pseudo-terminal driven through the relay link: terminal input in, output frames
// out, and a cancel that stops the program's whole process group.
#include <gtest/gtest.h>

#include "support/process_probe.hpp"
#include "support/relay_task_runner.hpp"
#include "support/test_relay.hpp"
#include "util/base64.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// Each test starts a local relay and a daemon whose configuration gains a `cli` adapter for
// /bin/sh, takes the daemon's connection, answers its registration and then sends hand-written
// JSON frames. Output comes back as base64 frames, which gather_until decodes and splits into
// stdout and stderr until a wanted text or the end frame arrives. Order matters: registered()
// comes before invoke(), and a test waits for output before it types or cancels, so the program is
// known to be running by then.
Config config_with_shell(const std::string& relay_url, std::vector<std::string> args) {
    Config config = test_support::relay_test_config(relay_url);
    AdapterConfig cli;
    cli.id = "cli";
    cli.kind = "cli";
    cli.command = "/bin/sh";
    cli.args = std::move(args);
    config.adapter.push_back(cli);
    return config;
}

// Null when no connection came or it never sent its register frame, so callers assert on the
// result before they use it.
std::shared_ptr<test_support::TestRelayConnection> registered(test_support::TestRelay& relay) {
    auto conn = relay.accept();
    if (!conn || !conn->wait_for_op("register")) return nullptr;
    conn->send_text(R"({"op":"registered","conn_id":1})");
    return conn;
}

void invoke(test_support::TestRelayConnection& conn, const std::string& id, const std::string& prompt) {
    conn.send_text(test_support::invoke_frame(id, "cli", prompt));
}

// Output of the invocation, decoded, gathered until `wanted` shows up in its stdout (or an end comes).
struct Gathered {
    std::string out;
    std::string err;
    std::optional<nlohmann::json> eof;
};
Gathered gather_until(test_support::TestRelayConnection& conn, std::string_view wanted,
                      std::chrono::seconds limit = 20s) {
    Gathered got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Each wait lasts one second at most, so the deadline is checked again even when no frames
    // arrive.
    while (std::chrono::steady_clock::now() < deadline) {
        auto frame = conn.next_json(1s);
        if (!frame) continue;
        const std::string op = frame->value("op", "");
        if (op == "output") {
            // Data that does not decode becomes a visible marker in the gathered text, so the
            // comparison fails and shows it.
            const auto bytes = base64_decode_strict((*frame)["data"].get<std::string>()).value_or("<bad base64>");
            ((*frame)["stream"] == "stdout" ? got.out : got.err) += bytes;
            // The search covers all the text so far, not just this frame, so a match split over
            // two frames ("\r\nhi" then "\r\n") is still found.
            if (!wanted.empty() && got.out.find(wanted) != std::string::npos) return got;
        } else if (op == "output_eof") {
            got.eof = *frame;
            // An empty `wanted` means reading up to the end frame, with all output before it
            // gathered.
            if (wanted.empty()) return got;
        }
    }
    return got;
}

TEST(CliThroughRelay, TerminalModeAnswersTypedInput) {
    test_support::TestRelay relay;
    // /bin/sh would reject this option, so a shell that comes up shows that the "terminal" prompt
    // starts it without the configured arguments.
    test_support::RelayTaskRunner daemon(config_with_shell(relay.url(), {"--ignored"}),
                                         test_support::fast_relay_options());
    auto conn = registered(relay);
    ASSERT_TRUE(conn);

    invoke(*conn, "t-1", "terminal");
    // An interactive shell on a terminal writes its prompt first: the run is up and listening.
    ASSERT_TRUE(conn->wait_for_op("output", 20s));
    conn->send_text(R"({"op":"terminal_input","invocation_id":"t-1","data":"echo hi\n"})");
    // The terminal echoes the typed line as "echo hi\r\n", where a space stands before "hi";
    // asking for a line break there matches only what the command printed.
    auto answer = gather_until(*conn, "\r\nhi\r\n");
    EXPECT_NE(answer.out.find("echo hi\r\nhi\r\n"), std::string::npos) << answer.out;

    conn->send_text(R"({"op":"terminal_input","invocation_id":"t-1","data":"exit\n"})");
    auto end = gather_until(*conn, "");
    ASSERT_TRUE(end.eof);
    EXPECT_EQ((*end.eof)["reason"], "done");
    EXPECT_EQ(answer.err + end.err, "");  // the CLI adapter writes no notices
}

TEST(CliThroughRelay, CancelStopsTheProgramAndItsBackgroundChildren) {
    test_support::TestRelay relay;
    test_support::RelayTaskRunner daemon(config_with_shell(relay.url(), {"-c"}), test_support::fast_relay_options());
    auto conn = registered(relay);
    ASSERT_TRUE(conn);

    // The prompt is the script for `-c`: `$$` is the shell's pid and `$!` the background
    // sleeper's. The closing "end" shows that both numbers have arrived whole, and `wait` keeps
    // the shell alive until the cancel.
    invoke(*conn, "c-1", "sleep 30 & echo pids $$ $! end; wait");
    auto started = gather_until(*conn, " end");
    const auto at = started.out.find("pids ");
    ASSERT_NE(at, std::string::npos) << started.out;
    int shell = 0, sleeper = 0;
    ASSERT_EQ(std::sscanf(started.out.c_str() + at, "pids %d %d", &shell, &sleeper), 2) << started.out;

    const auto cancelled_at = std::chrono::steady_clock::now();
    conn->send_text(R"({"op":"cancel_invocation","invocation_id":"c-1"})");
    auto end = gather_until(*conn, "");
    ASSERT_TRUE(end.eof);
    EXPECT_EQ((*end.eof)["reason"], "cancelled");
    EXPECT_EQ(end.err, "[cancel] 已取消\n");
    EXPECT_TRUE(test_support::becomes_dead(shell));
    EXPECT_TRUE(test_support::becomes_dead(sleeper));
    // The sleeper asked for 30 s, so an end inside 20 s points to the cancel and not to the sleep
    // running out.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 20s);
}

}  // namespace
}  // namespace tandrel
