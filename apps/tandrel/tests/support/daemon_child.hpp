// The real `tandrel start --config <file>` as a child process, its log written to a file in `home`;
// killed at scope end unless it has exited. Also the acceptance of its registration at a test relay.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "support/test_relay.hpp"

namespace tandrel::testing {

class DaemonChild {
public:
    DaemonChild(const std::filesystem::path& config, const std::filesystem::path& home) : log_(home / "daemon.log") {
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
    ~DaemonChild() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    DaemonChild(const DaemonChild&) = delete;
    DaemonChild& operator=(const DaemonChild&) = delete;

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
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
