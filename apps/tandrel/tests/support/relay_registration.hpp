// The real daemon's registration at a test relay, for the tests that run the program.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon_child.hpp"
#include "support/test_relay.hpp"
#include "util/base64.hpp"

namespace tandrel::test_support {

// The daemon's connection to `relay` with its registration acknowledged; nothing, and a test failure
// showing the daemon's log, when it never registered.
inline std::shared_ptr<TestRelayConnection> accept_registration(TestRelay& relay, const DaemonChild& daemon) {
    auto conn = relay.accept(std::chrono::seconds(30));
    if (!conn || !conn->wait_for_op("register", std::chrono::seconds(10))) {
        ADD_FAILURE() << "no registration\n" << daemon.log();
        return nullptr;
    }
    conn->send_text(R"({"op":"registered","conn_id":1})");
    return conn;
}

// One invocation as the relay saw it: its output decoded per stream, and the reason of its output_eof
// (empty when none came).
struct InvocationOutcome {
    std::string out;
    std::string err;
    std::string reason;
};

// Reads the invocation's frames up to its output_eof, skipping other invocations' frames.
inline InvocationOutcome read_invocation(TestRelayConnection& conn, const std::string& invocation_id,
                                         std::chrono::milliseconds frame_limit = std::chrono::seconds(20)) {
    InvocationOutcome outcome;
    while (auto frame = conn.next_json(frame_limit)) {
        if ((*frame).value("invocation_id", "") != invocation_id) continue;
        if ((*frame)["op"] == "output_eof") {
            outcome.reason = (*frame)["reason"].get<std::string>();
            break;
        }
        if ((*frame)["op"] != "output") continue;
        auto data = base64_decode_strict((*frame)["data"].get<std::string>()).value_or("<bad base64>");
        ((*frame)["stream"] == "stdout" ? outcome.out : outcome.err) += data;
    }
    return outcome;
}

// What one adapter's run gives the relay: its decoded output per stream.
struct ExpectedRun {
    const char* adapter;
    std::string out;
    std::string err;
};

// Invokes each adapter in turn with the prompt "hi" (invocation "inv-<adapter>") and checks that each run
// ends ("done") with exactly the expected output.
inline void expect_runs(TestRelayConnection& conn, const DaemonChild& daemon, const std::vector<ExpectedRun>& runs) {
    for (const auto& run : runs) {
        const std::string id = std::string("inv-") + run.adapter;
        conn.send_text(invoke_frame(id, run.adapter, "hi"));
        const auto outcome = read_invocation(conn, id);
        EXPECT_EQ(outcome.reason, "done") << run.adapter << "\n" << daemon.log();
        EXPECT_EQ(outcome.out, run.out) << run.adapter;
        EXPECT_EQ(outcome.err, run.err) << run.adapter;
    }
}

}  // namespace tandrel::test_support
