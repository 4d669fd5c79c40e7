/*
 * Starts a program with its output going to files, then follows it through `waitpid` and those
 * files. The constructor prepares the files, arguments and environment and spawns; after that
 * `pid_` and `exit_code_` hold the state of the child. `reap` alone collects the exit status and
 * stores it, and every signal is sent only while none is stored, so a pid that was already reaped
 * is not signalled. Output is read afresh from its file on each call, while the child runs or
 * after it ended.
 */
#include "support/tandrel_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixtures/temp_dir.hpp"
#include "platform/process.hpp"

namespace tandrel::test_support {
namespace {

int open_for_writing(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

std::string read_whole(const std::filesystem::path& path) {
    if (path.empty()) return {};
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> environment_for(const TandrelLaunch& launch) {
    std::vector<std::string> environment;
    for (auto& entry : platform::current_environment()) {
        // Cuts at the first '=', so "A=b=c" has the name "A".
        const std::string name = entry.substr(0, entry.find('='));
        if (std::find(launch.unset.begin(), launch.unset.end(), name) == launch.unset.end())
            environment.push_back(std::move(entry));
    }
    return platform::with_variables(std::move(environment), launch.set);
}

}  // namespace

TandrelProcess::TandrelProcess(TandrelLaunch launch) {
    if (launch.output_file) {
        out_path_ = *launch.output_file;
    } else {
        streams_ = std::make_unique<velmora_test::TempDir>();
        out_path_ = *streams_ / "stdout";
        err_path_ = *streams_ / "stderr";
    }
    const int out = open_for_writing(out_path_);
    // Sharing one descriptor means sharing one file offset, so the two streams append in turn
    // instead of overwriting each other.
    const int err = err_path_.empty() ? out : open_for_writing(err_path_);

    platform::SpawnSpec plan;
    plan.path = launch.program;
    plan.argv = {launch.program};
    plan.argv.insert(plan.argv.end(), launch.args.begin(), launch.args.end());
    plan.environment = environment_for(launch);
    plan.cwd = launch.cwd;
    plan.stdout_fd = out;
    plan.stderr_fd = err;
    // A failed open or spawn leaves `pid_` at -1: `started()` is then false, and signals and
    // `reap` do nothing.
    if (out >= 0 && err >= 0) {
        if (auto pid = platform::spawn_child(plan)) pid_ = *pid;
    }
    if (err != out && err >= 0) ::close(err);
    if (out >= 0) ::close(out);
}

TandrelProcess::~TandrelProcess() {
    if (pid_ > 0 && !exit_code_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
}

void TandrelProcess::signal(int number) {
    if (pid_ > 0 && !exit_code_) ::kill(pid_, number);
}

void TandrelProcess::interrupt() { signal(SIGINT); }

std::optional<int> TandrelProcess::reap(bool block) {
    if (exit_code_ || pid_ <= 0) return exit_code_;
    int status = 0;
    // While the program still runs, WNOHANG makes `waitpid` return 0 and the code stays empty. An
    // end by SIGKILL (9) is stored as 137.
    if (::waitpid(pid_, &status, block ? 0 : WNOHANG) == pid_)
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_code_;
}

std::optional<int> TandrelProcess::wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Reaping comes before the clock is read, so even a zero limit notices a program that has
    // already ended.
    while (!reap(false) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return exit_code_;
}

std::optional<int> TandrelProcess::stop(std::chrono::milliseconds grace) {
    interrupt();
    if (auto code = wait_exit(grace)) return code;
    signal(SIGKILL);
    // May block, because SIGKILL cannot be caught or ignored.
    return reap(true);
}

std::string TandrelProcess::out() const { return read_whole(out_path_); }

std::string TandrelProcess::err() const { return read_whole(err_path_); }

bool TandrelProcess::wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const bool ended = reap(false).has_value();  // what was written before the end is in the file
        if (out().find(text) != std::string::npos) return true;
        if (ended || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace tandrel::test_support
