// The real daemon's registration at a test relay, for the tests that run the program.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "support/daemon_child.hpp"
#include "support/test_relay.hpp"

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

}  // namespace tandrel::test_support
