// The real `tandrel start --config <file>` as a child process: for the tests with HOME at `home`, INFO
// log lines without colour and its output in home/daemon.log; for the benchmarks as the desktop
// program runs it.
#pragma once
#include <filesystem>
#include <string>
#include <utility>

#include "support/tandrel_process.hpp"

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

}  // namespace tandrel::testing
