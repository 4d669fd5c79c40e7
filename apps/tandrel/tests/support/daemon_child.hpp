// The real `tandrel start --config <file>` as a child process: for the tests with HOME at `home`, INFO
// log lines without colour and its output in home/daemon.log; for the benchmarks as the desktop
// program runs it.
#pragma once
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "fixtures/temp_dir.hpp"
#include "support/tandrel_process.hpp"

namespace tandrel::test_support {

// A configuration in `home` for a daemon on the relay at `relay_url` (token "tok", device "dev"), its
// audit database in `home` too, with `gate_lines` in its gate table and the given adapter tables.
inline std::filesystem::path write_daemon_config(const velmora_test::TempDir& home, const std::string& relay_url,
                                                 std::string_view adapters, std::string_view gate_lines = "") {
    const auto config = home / "tandrel.toml";
    std::ofstream(config) << "relay_url = \"" << relay_url << "\"\n"
                          << "auth_token = \"tok\"\n"
                          << "device_id = \"dev\"\n\n"
                          << "[gate]\n"
                          << gate_lines << "audit_db = \"" << (home / "audit.db").string() << "\"\n\n"
                          << adapters;
    return config;
}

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
    // A daemon_launch changed by the caller (another program, more variables).
    explicit DaemonChild(TandrelLaunch launch) : TandrelProcess(std::move(launch)) {}

    std::string log() const { return out(); }
};

}  // namespace tandrel::test_support
