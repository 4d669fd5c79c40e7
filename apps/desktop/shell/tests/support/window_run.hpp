// Running the test build of the shell under a private X server: Xvfb picks a free
// display itself (-displayfd), and the shell runs a script in the page, printing
// "REPORT ..." lines that the test reads as they come.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell_test {

class Xvfb {
public:
    Xvfb();  // throws when the server cannot be started
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

struct ShellOutcome {
    std::optional<int> exit_code;  // empty when a signal ended it or it timed out
    bool timed_out = false;
    std::vector<std::string> reports;
    std::string stderr_text;
};

// Handed to the report callback: the running shell's pid and its standard input,
// which the hook T.go() reads one line from.
struct RunningShell {
    pid_t pid;
    std::function<void(const std::string& line)> send;
};

// What a window under xvfb runs with: its display, the X11 backend, no accessibility bus, and plain
// lines from the daemon it starts.
std::map<std::string, std::string> window_environment(const Xvfb& xvfb);
// The same with a home of its own: HOME, and the XDG data, cache and config folders under dir.
std::map<std::string, std::string> window_environment(const Xvfb& xvfb, const std::filesystem::path& home,
                                                      const std::filesystem::path& dir);

// Runs program with VELMORA_TEST_SCRIPT set to script and env on top of a clean copy
// of this process's environment. Ends after the shell exits, or kills it after the
// time limit (generous: it only catches a shell that hangs).
ShellOutcome run_shell(const std::filesystem::path& program, const std::filesystem::path& script,
                       const std::map<std::string, std::string>& env,
                       const std::function<void(const std::string& report, RunningShell& shell)>& on_report = {},
                       int time_limit_seconds = 240);

// A script for the page's test hooks: T (the hooks), report(tag, value) and sleep(ms), then
// the test's own helpers, then its body inside a try whose error is reported as "ERROR ...";
// the window closes at the end.
std::string page_script(std::string_view helpers, std::string_view body);

// A report is "tag value", the value in JSON: its tag, and the value of the first report
// with that tag (a test failure when there is none).
std::string tag_of(const std::string& report);
nlohmann::json value_of(const ShellOutcome& outcome, const std::string& tag);

// The script's own failures ("ERROR ..." reported by the script, "SCRIPT-ERROR ..." by the
// hooks) and a run that had to be killed fail the test.
void expect_ran_through(const ShellOutcome& outcome);

// Processes whose command line is exactly argv, awaited until there are count of them: a
// child just started can show an empty command line for a moment (its parent resumes
// before exec has laid out the arguments).
std::vector<int> await_processes(const std::vector<std::string>& argv, std::size_t count);

}  // namespace shell_test
