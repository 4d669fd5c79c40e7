// The real `tandrel start --config <file>` as a child process: for the tests with HOME at `home`, INFO
// log lines without colour and its output in home/daemon.log; for the benchmarks as the desktop
// program runs it. Also the acceptance of its registration at a test relay.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "support/tandrel_process.hpp"
#include "support/test_relay.hpp"

namespace tandrel::testing {

inline TandrelLaunch daemon_launch(const std::filesystem::path& config, const std::filesystem::path& home) {
    TandrelLaunch launch;
    launch.args = {"start", "--config", config.string()};
    launch.set = {{"HOME", home.string()}, {"TANDREL_LOG", "info"}, {"NO_COLOR", "1"}};
    launch.output_file = home / "daemon.log";
    return launch;
}

// The environment as inherited, WARN log lines without colour, both streams into `log`.
inline TandrelLaunch quiet_daemon_launch(std::string program, const std::filesystem::path& config,
                                         const std::filesystem::path& log) {
    TandrelLaunch launch;
    launch.program = std::move(program);
    launch.args = {"start", "--config", config.string()};
    launch.set = {{"TANDREL_LOG", "warn"}, {"NO_COLOR", "1"}};
    launch.output_file = log;
    return launch;
}

class DaemonChild : public TandrelProcess {
public:
    DaemonChild(const std::filesystem::path& config, const std::filesystem::path& home)
        : TandrelProcess(daemon_launch(config, home)) {}

    std::string log() const { return out(); }
};

// The daemon's connection to `relay` with its registration acknowledged; nothing, and a test failure
// showing the daemon's log, when it never registered.
template <class Daemon>
std::shared_ptr<TestRelayConnection> accept_registration(TestRelay& relay, const Daemon& daemon) {
    auto conn = relay.accept(std::chrono::seconds(30));
    if (!conn || !conn->wait_for_op("register", std::chrono::seconds(10))) {
        ADD_FAILURE() << "no registration\n" << daemon.log();
        return nullptr;
    }
    conn->send_text(R"({"op":"registered","conn_id":1})");
    return conn;
}

}  // namespace tandrel::testing
