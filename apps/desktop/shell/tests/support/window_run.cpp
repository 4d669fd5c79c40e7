/*
 * Starts a private X server and the shell under test as child processes, and turns what the shell
 * prints into a result that tests can examine. A test constructs Xvfb, puts its display into the
 * map from window_environment and hands that map to run_shell, which passes each report to the
 * callback while the child still runs. Both children go through the same fork helper and get an
 * environment stripped of the desktop session. page_script writes the script whose reports
 * value_of and expect_ran_through later read from the ShellOutcome.
 */
#include "support/window_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/fixtures.hpp"

extern char** environ;

namespace shell_test {
namespace {

// Built in three layers: this process's variables, minus those that tie it to the desktop session,
// plus extra. As extra comes last, a DISPLAY given there survives the removal.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        const auto eq = kv.find('=');
        // Cut at the first '=', so a value may hold more of them: A=b=c gives the key A and the
        // value b=c.
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const char* drop : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"})
        env.erase(drop);
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// fork + execve for the test's own children: a different road from the shell's
// posix_spawn layer that these tests exercise.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& envv, int in_fd, int out_fd,
            int err_fd, int keep_fd = -1) {
    // The arrays are filled before the fork, so the child makes nothing but system calls;
    // allocating there could hang if another thread held the heap lock. The pointers lead into
    // argv and envv, which must stay alive until execve.
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : envv) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (in_fd >= 0) ::dup2(in_fd, 0);
        if (out_fd >= 0) ::dup2(out_fd, 1);
        if (err_fd >= 0) ::dup2(err_fd, 2);
        // The child learns this descriptor's number from its command line, so it has to keep the
        // number and just lose close-on-exec. Cleared after the fork, the flag stays set in the
        // parent.
        if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
        ::execve(a[0], a.data(), e.data());
        ::_exit(127);
    }
    return pid;
}

// execve does no search of its own, so the PATH folders are tried here in order. The result is
// empty when none holds an executable of that name.
std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string all = path ? path : "/usr/bin:/bin";
    std::size_t from = 0;
    // With <= a trailing colon counts as a last, empty element: for "/bin:" from becomes 5, the
    // size, and substr(5) is an empty string, which stands for the current folder.
    while (from <= all.size()) {
        const auto to = all.find(':', from);
        const auto dir = all.substr(from, to == std::string::npos ? std::string::npos : to - from);
        const auto candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (to == std::string::npos) break;
        from = to + 1;
    }
    return {};
}

}  // namespace

// The server gets the write end of a pipe and reports its display number there, ended by a
// newline. The constructor returns after that, so an Xvfb object has a display to connect to.
Xvfb::Xvfb() {
    const auto program = find_on_path("Xvfb");
    if (program.empty()) throw std::runtime_error("Xvfb is not installed");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = start(
        {program, "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1200x24", "-nolisten", "tcp", "-noreset"},
        merged_environment({}), devnull, devnull, devnull, fds[1]);
    ::close(fds[1]);
    ::close(devnull);
    // This process has closed its write end, so a server that dies early gives end of file and
    // ends the loop at once. The 60000 ms apply to each character. "99" and a newline give the
    // display ":99".
    std::string number;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 60000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    // A constructor that throws gets no destructor call, so the child is killed and reaped here.
    if (number.empty()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("Xvfb did not report a display");
    }
    display_ = ":" + number;
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::map<std::string, std::string> window_environment(const Xvfb& xvfb) {
    return {{"DISPLAY", xvfb.display()}, {"NO_AT_BRIDGE", "1"}, {"GDK_BACKEND", "x11"}, {"NO_COLOR", "1"}};
}

std::map<std::string, std::string> window_environment(const Xvfb& xvfb, const std::filesystem::path& home,
                                                      const std::filesystem::path& dir) {
    auto env = window_environment(xvfb);
    env["HOME"] = home.string();
    env["XDG_DATA_HOME"] = (dir / "data").string();
    env["XDG_CACHE_HOME"] = (dir / "cache").string();
    env["XDG_CONFIG_HOME"] = (dir / "config").string();
    return env;
}

// One poll loop reads both output pipes, so the child cannot stall on a full stderr pipe while
// stdout is awaited. The callback runs inside that loop on the calling thread; while it works
// nothing is read and the time limit is not looked at.
ShellOutcome run_shell(const std::filesystem::path& program, const std::filesystem::path& script,
                       const std::map<std::string, std::string>& env,
                       const std::function<void(const std::string&, RunningShell&)>& on_report,
                       int time_limit_seconds) {
    auto full_env = env;
    full_env["VELMORA_TEST_SCRIPT"] = script.string();
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    // The parent closes its copies of the child's ends right after this: end of file on out and
    // err comes once the last write end is gone.
    const pid_t pid = start({program.string()}, merged_environment(full_env), in[0], out[1], err[1]);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::signal(SIGPIPE, SIG_IGN);

    ShellOutcome outcome;
    // SIGPIPE is ignored for the whole process by now, so a write to a shell that has gone just
    // fails, and the result is dropped. The descriptor is closed when run_shell ends, so send must
    // not be kept for later.
    RunningShell shell{pid, [fd = in[1]](const std::string& line) {
                           const std::string text = line + "\n";
                           (void)!::write(fd, text.data(), text.size());
                       }};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(time_limit_seconds);
    std::string pending;
    int fds[2] = {out[0], err[0]};
    while (fds[0] >= 0 || fds[1] >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // poll skips entries with a negative descriptor, so a stream that has ended, marked -1,
        // needs no case of its own.
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (::poll(p, 2, static_cast<int>(left.count())) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A closed write end may show as POLLHUP alone; the read still has to happen, as its 0
            // is what closes the stream.
            if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i], buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i]);
                fds[i] = -1;
                continue;
            }
            if (i == 1) {
                outcome.stderr_text.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            pending.append(buf, static_cast<std::size_t>(n));
            // A read can hold several lines or stop inside one. "REPORT A 1", a newline and "REP"
            // give one line, and "REP" waits in pending for the next read.
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                const auto line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (line.rfind("REPORT ", 0) != 0) continue;
                outcome.reports.push_back(line.substr(7));
                if (!on_report) continue;
                try {
                    on_report(outcome.reports.back(), shell);
                } catch (...) {
                    // End the shell the orderly way, so its daemon goes with it.
                    ::kill(pid, SIGTERM);
                    ::waitpid(pid, nullptr, 0);
                    throw;
                }
            }
        }
    }
    for (int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // After a timeout the code stays empty even if the shell managed to exit just before the kill.
    if (WIFEXITED(status) && !outcome.timed_out) outcome.exit_code = WEXITSTATUS(status);
    return outcome;
}

// The helpers stand before the try, so the body can use them but their own errors are not caught
// by it. T.close() comes after the catch, so the window closes after a failed body too.
std::string page_script(std::string_view helpers, std::string_view body) {
    constexpr std::string_view basics = R"JS(
const T = window.__VELMORA_TEST__;
const report = (tag, value) => T.report(tag + " " + JSON.stringify(value === undefined ? null : value));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
)JS";
    constexpr std::string_view epilogue = R"JS(
} catch (e) {
  await T.report("ERROR " + String(e) + " " + String(e && e.stack));
}
await T.close();
)JS";
    std::string script(basics);
    script.append(helpers).append("try {\n").append(body).append(epilogue);
    return script;
}

std::string tag_of(const std::string& report) { return report.substr(0, report.find(' ')); }

// Whole tags are compared, so SIZE does not match "SIZE2 3". For "SIZE 3" the JSON starts at index
// 5, past the tag and one space. With no match the test is marked failed but runs on with a null
// value.
nlohmann::json value_of(const ShellOutcome& outcome, const std::string& tag) {
    for (const auto& r : outcome.reports) {
        if (tag_of(r) == tag) return nlohmann::json::parse(r.substr(tag.size() + 1));
    }
    ADD_FAILURE() << "no report " << tag;
    return nlohmann::json();
}

void expect_ran_through(const ShellOutcome& outcome) {
    for (const auto& r : outcome.reports) EXPECT_NE(r.rfind("ERROR", 0), 0u) << r << "\n" << outcome.stderr_text;
    for (const auto& r : outcome.reports) EXPECT_NE(r.rfind("SCRIPT-ERROR", 0), 0u) << r;
    EXPECT_FALSE(outcome.timed_out) << outcome.stderr_text;
}

// Looks again up to 1000 times, 10 ms apart, and returns whatever it saw last, so the caller still
// has to compare the number. A count of 0 waits for the processes to go.
std::vector<int> await_processes(const std::vector<std::string>& argv, std::size_t count) {
    auto found = processes_with_cmdline(argv);
    for (int i = 0; i < 1000 && found.size() != count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        found = processes_with_cmdline(argv);
    }
    return found;
}

}  // namespace shell_test
