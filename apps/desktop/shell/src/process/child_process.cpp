/*
 * Starts programs with posix_spawn and collects how they end. Both start functions fill a
 * SpawnSetup in the same order (signals, streams, closing the rest) and then call its spawn.
 * spawn_detached returns a Child that the caller has to reap through try_wait or wait, whereas
 * run_captured reads both pipes to their end and reaps the child itself. Failures travel as errno
 * values: the posix_spawn calls return them, the other system calls leave them in errno.
 */
#include "process/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

extern char** environ;

namespace velmora_process {
namespace {

// Owns one descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // The descriptor held so far is closed before the other's is taken over; without the self
    // check, a self-move would close and lose it.
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    // The -1 makes a second call harmless, and read_both takes it as the mark of a stream that has
    // ended.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// "PATH=/bin" gives "PATH"; an entry without '=' is a name as a whole.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// This program's environment with each extra entry in place of the variable it names.
Environment environment_with(const Environment& extra) {
    Environment env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry = *e;
        // With the extra entry "NO_COLOR=1", an inherited "NO_COLOR=0" is dropped here and the new
        // one appended below, so the child does not get both.
        const bool replaced =
            std::any_of(extra.begin(), extra.end(), [&](const std::string& x) { return name_of(x) == name_of(entry); });
        if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// posix_spawn attributes and file actions for one start, released on scope exit.
class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawnattr_init(&attr_);
        ::posix_spawn_file_actions_init(&actions_);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // The desktop program's own dispositions (GLib, WebKit) must not reach the child:
    // empty signal mask, default handling of the signals a daemon cares about.
    int reset_signals(short extra_flags) {
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        // Handlers are reset by exec anyway, but an ignored signal stays ignored across it unless
        // it is listed here.
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
        if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none)) return rc;
        if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults)) return rc;
        // The two calls above only store their sets; posix_spawn applies them because of these
        // flags.
        return ::posix_spawnattr_setflags(
            &attr_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
    }
    int null_stream(int target, int flags) {
        return ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0);
    }
    int dup_stream(int from, int target) { return ::posix_spawn_file_actions_adddup2(&actions_, from, target); }
    // Whatever the desktop program holds open (web view sockets, pipes of another
    // run) stays out of the child, close-on-exec or not.
    int close_the_rest() { return ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3); }

    // posix_spawn wants null-terminated arrays of mutable char pointers, so the strings are copied
    // into locals that live through the call. Each vector of strings is complete before pointers
    // into it are taken, since growing it later could move the strings and leave the pointers
    // dangling.
    std::expected<pid_t, OsError> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                        const Environment& extra) {
        std::vector<char*> argv;
        std::string arg0 = program.native();
        argv.push_back(arg0.data());
        std::vector<std::string> copies(args);
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        Environment env = environment_with(extra);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        if (int rc = ::posix_spawn(&pid, program.c_str(), &actions_, &attr_, argv.data(), envp.data())) {
            return std::unexpected(OsError{rc});
        }
        return pid;
    }

private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
};

// An exit with code 3 gives {3, 0}; an end by SIGKILL gives {nullopt, 9}.
Exit decode_status(int status) {
    if (WIFEXITED(status)) return Exit{WEXITSTATUS(status), 0};
    return Exit{std::nullopt, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

// Reads whatever is there; returns false at end of stream.
std::expected<bool, OsError> drain_into(int fd, std::string& sink) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            sink.append(buf, static_cast<std::size_t>(n));
            // One successful read ends the call. If more is waiting, poll reports the descriptor
            // again, so a busy stream does not starve the other.
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        return std::unexpected(OsError{errno});
    }
}

// Both pipes are watched together because a child that fills one while only the other is being
// read would block, and neither side could go on.
std::expected<void, OsError> read_both(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err) {
    while (out_fd.get() >= 0 || err_fd.get() >= 0) {
        // poll ignores an entry with a negative descriptor and sets its revents to 0, so a
        // finished stream can stay in the array.
        pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(OsError{errno});
        }
        struct Stream {
            pollfd& p;
            Fd& fd;
            std::string& sink;
        };
        for (Stream s : {Stream{fds[0], out_fd, out}, Stream{fds[1], err_fd, err}}) {
            // A closed write end may show up as POLLHUP without POLLIN; the read then returns 0
            // and the stream is ended.
            if (s.fd.get() < 0 || !(s.p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            auto more = drain_into(s.fd.get(), s.sink);
            if (!more) return std::unexpected(more.error());
            if (!*more) s.fd.reset();
        }
    }
    return {};
}

}  // namespace

std::expected<Child, OsError> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                             const Environment& extra) {
    SpawnSetup setup;
    // The new session makes the child's group id equal to its pid, which kill_group relies on.
    // Once a step returns non-zero, the later ones are skipped and that code is reported.
    int rc = setup.reset_signals(POSIX_SPAWN_SETSID);
    if (!rc) rc = setup.null_stream(0, O_RDONLY);
    if (!rc) rc = setup.null_stream(1, O_WRONLY);
    if (!rc) rc = setup.null_stream(2, O_WRONLY);
    if (!rc) rc = setup.close_the_rest();
    if (rc) return std::unexpected(OsError{rc});
    auto pid = setup.spawn(program, args, extra);
    if (!pid) return std::unexpected(pid.error());
    return Child{*pid};
}

std::expected<std::optional<Exit>, OsError> try_wait(const Child& child) {
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(child.pid, &status, WNOHANG);
        if (r == 0) return std::optional<Exit>{};
        // The child is reaped at this point, so its pid may be reused and must not be waited for
        // or signalled again.
        if (r == child.pid) return std::optional<Exit>{decode_status(status)};
        if (errno == EINTR) continue;
        return std::unexpected(OsError{errno});
    }
}

std::expected<Exit, OsError> wait(const Child& child) {
    int status = 0;
    for (;;) {
        if (::waitpid(child.pid, &status, 0) == child.pid) return decode_status(status);
        if (errno == EINTR) continue;
        return std::unexpected(OsError{errno});
    }
}

std::expected<void, OsError> kill_group(const Child& child) {
    // A negative pid addresses the group of that id, so the child has to come from spawn_detached;
    // one started without a new session has no group of its own.
    if (::kill(-child.pid, SIGKILL) == 0) return {};
    return std::unexpected(OsError{errno});
}

std::expected<Captured, OsError> run_captured(const std::filesystem::path& program,
                                              const std::vector<std::string>& args, const Environment& extra) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the pipe ends out of programs started elsewhere in the process; the
    // copies that dup2 makes for the child do not carry the flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(OsError{errno});
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(OsError{errno});
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

    SpawnSetup setup;
    int rc = setup.reset_signals(0);
    if (!rc) rc = setup.null_stream(0, O_RDONLY);
    if (!rc) rc = setup.dup_stream(out_w.get(), 1);
    if (!rc) rc = setup.dup_stream(err_w.get(), 2);
    // File actions run in the order they were added, so this comes last: earlier, it would close
    // the pipe ends before they are copied to 1 and 2.
    if (!rc) rc = setup.close_the_rest();
    if (rc) return std::unexpected(OsError{rc});
    auto pid = setup.spawn(program, args, extra);
    if (!pid) return std::unexpected(pid.error());
    const Child child{*pid};
    // Our copies of the write ends would keep the reads from ever seeing the end.
    out_w.reset();
    err_w.reset();

    Captured result;
    auto read = read_both(out_r, err_r, result.out, result.err);
    // If reading failed early, the child may still be writing. With the read ends closed its
    // writes fail instead of blocking on a full pipe, which would hold up the wait below.
    out_r.reset();
    err_r.reset();
    // The wait comes before the read error is returned, so that the child is reaped on that path
    // too.
    auto status = wait(child);
    if (!read) return std::unexpected(read.error());
    if (!status) return std::unexpected(status.error());
    result.exit = *status;
    return result;
}

}  // namespace velmora_process
