// The real `tandrel` program as a child process, for tests and benchmarks: its arguments, changes to
// the environment it inherits, its folder. Standard output and standard error go to files, so that
// they can be read while the program runs and after it ended. Killed and reaped at scope end unless
// it has exited.
//
//     TandrelLaunch launch;
//     launch.args = {"start", "--config", config.string()};
//     launch.set = {{"HOME", home.string()}};
//     TandrelProcess program(launch);
//     ASSERT_TRUE(program.wait_for_output("tandrel running"));
//     program.interrupt();
//     EXPECT_EQ(program.wait_exit(5s), 0);
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_test {
class TempDir;
}

namespace tandrel::test_support {

struct TandrelLaunch {
    std::string program = TANDREL_BIN;
    std::vector<std::string> args;                         // after the program's own name
    std::vector<std::pair<std::string, std::string>> set;  // set in the inherited environment
    std::vector<std::string> unset;                        // removed from it first
    std::optional<std::filesystem::path> cwd;              // none: the test's own folder
    // Both streams, in the order written, into this file; none: each into a file of its own.
    std::optional<std::filesystem::path> output_file;
};

class TandrelProcess {
public:
    explicit TandrelProcess(TandrelLaunch launch);
    ~TandrelProcess();
    TandrelProcess(const TandrelProcess&) = delete;
    TandrelProcess& operator=(const TandrelProcess&) = delete;

    bool started() const { return pid_ > 0; }
    int pid() const { return pid_; }
    void signal(int number);
    void interrupt();  // SIGINT, as Ctrl-C

    // The exit code (128 + the signal for a program killed by one) once it has ended within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    // Ctrl-C, then SIGKILL when the program has not ended within `grace`; the exit code.
    std::optional<int> stop(std::chrono::milliseconds grace);

    // Standard output (both streams with `output_file`) and standard error as written so far.
    std::string out() const;
    std::string err() const;
    // True once standard output holds `text`; false when the time is up or the program ended first.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(60));

private:
    std::optional<int> reap(bool block);

    std::unique_ptr<velmora_test::TempDir> streams_;  // the folder of the two files, when there is no output_file
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
    int pid_ = -1;
    std::optional<int> exit_code_;
};

}  // namespace tandrel::test_support
