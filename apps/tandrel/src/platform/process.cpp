/*
 * Starts child programs, waits for them, captures their output and kills their process groups.
 * spawn_child takes one of two routes: posix_spawn, with the setup recorded by describe(), or
 * spawn_forked when a parent-death signal is wanted, with the same setup done by hand in
 * become_child. run_captured sits on top: it makes two pipes, starts the child, reads both streams
 * to their end and only then reaps it. A pid returned by spawn_child stays the caller's to reap,
 * through wait_child or try_wait_child. System failures come back as a ProcessError holding the
 * system's text for the errno.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "platform/fd.hpp"

extern char** environ;

namespace tandrel::platform {
namespace {

constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

// An entry without "=" is all name: find gives npos, and substr then takes the whole entry.
std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::optional<std::string_view> lookup(const std::vector<std::string>& environment, std::string_view name) {
    for (const auto& entry : environment) {
        // The size check skips a bare "PATH" without "=": its name matches, but substr(5) on 4
        // characters would throw. "PATH=" passes and gives an empty value, which is not the same
        // as having no entry.
        if (variable_name(entry) == name && entry.size() > name.size()) {
            return std::string_view(entry).substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

bool is_executable_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The pointers borrow from `texts`, so the vector must outlive the result and stay unchanged while
// it is used. The closing null is what exec needs to find the end of the list.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
    out.push_back(nullptr);
    return out;
}

// Owns the spawn attribute objects so every exit path destroys them.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The child's standard output or error: the given descriptor, or /dev/null, so that a child never
// writes into this program's own streams.
int output_stream(SpawnSetup& setup, int given, int target) {
    if (given >= 0) return posix_spawn_file_actions_adddup2(&setup.actions, given, target);
    return posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0);
}

// Records the child's setup for posix_spawn; nothing runs yet. These calls return their error
// number instead of setting errno, and `step` keeps the first nonzero one, so a later success
// cannot hide it. become_child must be kept in step with any change here.
int describe(SpawnSetup& setup, const SpawnSpec& plan) {
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    int rc = 0;
    auto step = [&rc](int result) {
        if (rc == 0) rc = result;
    };
    step(posix_spawnattr_setsigdefault(&setup.attributes, &all));
    step(posix_spawnattr_setsigmask(&setup.attributes, &none));
    // File actions run in the order they are added. With the folder change first, a relative
    // terminal path, and a relative program path at exec, is resolved from the new folder.
    if (plan.cwd) step(posix_spawn_file_actions_addchdir_np(&setup.actions, plan.cwd->c_str()));
    if (!plan.terminal.empty()) {
        // The session is made before the file actions run, so opening the terminal without O_NOCTTY
        // makes it the new session's controlling terminal.
        flags |= POSIX_SPAWN_SETSID;
        step(posix_spawn_file_actions_addopen(&setup.actions, 0, plan.terminal.c_str(), O_RDWR, 0));
        step(posix_spawn_file_actions_adddup2(&setup.actions, 0, 1));
        step(posix_spawn_file_actions_adddup2(&setup.actions, 0, 2));
    } else {
        if (plan.own_session) {
            flags |= POSIX_SPAWN_SETSID;
        } else {
            flags |= POSIX_SPAWN_SETPGROUP;
            // Group 0 means a new group whose id is the child's own pid, which is why that pid can
            // be given to kill_process_group.
            step(posix_spawnattr_setpgroup(&setup.attributes, 0));
        }
        step(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0));
        step(output_stream(setup, plan.stdout_fd, 1));
        step(output_stream(setup, plan.stderr_fd, 2));
    }
    // Added after the stream actions because the descriptors they copy from, such as the pipe ends
    // of run_captured, are themselves above 2.
    step(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));
    step(posix_spawnattr_setflags(&setup.attributes, flags));
    return rc;
}

// Moves a descriptor above 2, so that setting up the child's standard streams cannot overwrite it
// when the daemon itself was started with one of them closed.
UniqueFd above_stdio(int fd) {
    UniqueFd owned(fd);
    // A descriptor of 2 or less is duplicated to 3 or higher, and `owned` closes the low one on
    // return. If the duplication fails the result holds -1, so callers test it before use.
    if (fd > 2) return owned;
    return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

// The child's side of spawn_forked, between fork and exec: only async-signal-safe calls, the same
// steps in the same order as describe() gives posix_spawn, and the parent-death signal set before the
// program runs. Never returns; a failed step sends its errno on `report`.
[[noreturn]] void become_child(const SpawnSpec& plan, char* const* argv, char* const* envp, pid_t parent, int report) {
    int step = 0;
    // Sends the error number as one int. spawn_forked takes a full int as a failed start and an
    // end of file without one as success.
    auto fail = [&](int error) {
        while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {}
        ::_exit(127);
    };
    // All signals are still blocked here, so one that arrives meanwhile stays pending. By the time
    // the mask is cleared just before exec, no handler copied from the parent is left to run.
    for (int signo = 1; signo < NSIG; ++signo) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        (void)::sigaction(signo, &action, nullptr);  // SIGKILL, SIGSTOP and the reserved ones refuse
    }
    if (::prctl(PR_SET_PDEATHSIG, plan.parent_death_signal) != 0) fail(errno);
    // The starter may have ended before the signal was set: then nobody would ever send it.
    if (::getppid() != parent) ::_exit(128 + plan.parent_death_signal);
    // A terminal needs a session even without own_session, since only a session leader can gain a
    // controlling terminal. Either call makes the child's pid its group id.
    const bool session = !plan.terminal.empty() || plan.own_session;
    if ((session ? ::setsid() : ::setpgid(0, 0)) < 0) fail(errno);
    if (plan.cwd && ::chdir(plan.cwd->c_str()) != 0) fail(errno);
    auto stream = [&](int from, int target) {
        // dup2 onto the same number does nothing and would leave close-on-exec set, so the stream
        // would vanish at exec; clearing the flag keeps it open.
        if (from == target) return ::fcntl(target, F_SETFD, 0);  // keeps it across exec
        return ::dup2(from, target);
    };
    auto open_on = [&](const char* path, int flags, int target) {
        const int fd = ::open(path, flags);
        // open returns the lowest free number, so it may land on the target itself if that was
        // closed. Closing it as a spare would then lose the stream.
        if (fd < 0 || fd == target) return fd;
        const int moved = ::dup2(fd, target);
        ::close(fd);
        return moved;
    };
    if (!plan.terminal.empty()) {
        // Opened without O_NOCTTY by a session leader: the new session's controlling terminal.
        step = open_on(plan.terminal.c_str(), O_RDWR, 0);
        if (step >= 0) step = stream(0, 1);
        if (step >= 0) step = stream(0, 2);
    } else {
        step = open_on("/dev/null", O_RDONLY, 0);
        if (step >= 0) step = plan.stdout_fd >= 0 ? stream(plan.stdout_fd, 1) : open_on("/dev/null", O_WRONLY, 1);
        if (step >= 0) step = plan.stderr_fd >= 0 ? stream(plan.stderr_fd, 2) : open_on("/dev/null", O_WRONLY, 2);
    }
    if (step < 0) fail(errno);
    // Everything above 2 goes but the report pipe, which closes itself at exec.
    if (report > 3) (void)::close_range(3, static_cast<unsigned>(report) - 1, 0);
    (void)::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    // Unblocking comes last: a signal held back since the fork now takes its default action, and
    // the new program starts with an empty mask, which exec would otherwise carry over.
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.path.c_str(), argv, envp);
    // execve returns only when it failed, so reaching this line means the program did not start.
    fail(errno);
    ::_exit(127);
}

// posix_spawn cannot set a parent-death signal, so such a child is forked and set up by hand. Every
// signal is blocked across the fork, so that no handler of this program runs in the child.
std::expected<int, ProcessError> spawn_forked(const SpawnSpec& plan) {
    // Both arrays are built before the fork because the child may not allocate: another thread
    // could have held the allocator's lock at that moment, and in the child nobody would release
    // it.
    auto argv = c_strings(plan.argv);
    auto envp = c_strings(plan.environment);
    int pipe_ends[2];
    // Close-on-exec makes this pipe the success signal: a working exec closes the child's write
    // end and the read below returns 0.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::unexpected(ProcessError{os_error_text(errno)});
    UniqueFd report_read = above_stdio(pipe_ends[0]), report_write = above_stdio(pipe_ends[1]);
    if (!report_read || !report_write) return std::unexpected(ProcessError{os_error_text(errno)});
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    // Taken before the fork so that the child can compare it with getppid() and notice that its
    // parent has already gone.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) become_child(plan, argv.data(), envp.data(), parent, report_write.get());
    // Saved at once, since the calls that follow may change errno.
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return std::unexpected(ProcessError{os_error_text(fork_error)});
    // The parent's own write end has to go before the read; while it is open, the read would not
    // see the end of the pipe and would block after a successful exec.
    report_write.reset();
    int child_error = 0;
    ssize_t n;
    while ((n = ::read(report_read.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {}
    if (n != static_cast<ssize_t>(sizeof child_error)) return pid;  // the end closed at exec
    (void)wait_child(pid);
    // The failed child was reaped just above, so the caller gets only the error and has no pid to
    // wait for.
    return std::unexpected(ProcessError{os_error_text(child_error)});
}

// Reads whatever `fd` has into `sink`; false once it has ended (or failed, which ends it too).
bool drain_some(int fd, std::string& sink) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            sink.append(buffer, static_cast<std::size_t>(n));
            // One successful read per call: the caller polls again, so a stream that keeps
            // producing cannot hold up the other.
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        // Nothing to read at the moment is not the end, so the descriptor stays in use.
        if (n < 0 && errno == EAGAIN) return true;
        return false;
    }
}

// Both pipes are served in one loop because a child blocked on a full error pipe would not finish
// its output, and reading them one after the other could then hang. A stream ends only when every
// holder of its write end has closed it, including programs the child started, so this can outlast
// the child itself.
std::expected<void, ProcessError> read_both(UniqueFd out_fd, UniqueFd err_fd, CapturedRun& run) {
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    UniqueFd* owners[2] = {&out_fd, &err_fd};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ProcessError{os_error_text(errno)});
        }
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not just POLLIN: a hang-up or error also leads to a read, which
            // takes what is left and then reports the end.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            if (!drain_some(fds[i].fd, *sinks[i])) {
                owners[i]->reset();
                fds[i].fd = -1;  // poll skips negative descriptors
            }
        }
    }
    return {};
}

// Exactly one form is filled for an ended child: exit(3) gives code 3 and signal 0, while death by
// SIGKILL gives no code and signal 9.
ExitStatus decode_status(int status) {
    if (WIFEXITED(status)) return ExitStatus{static_cast<std::uint32_t>(WEXITSTATUS(status)), 0};
    return ExitStatus{std::nullopt, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

}  // namespace

std::string exit_status_text(const ExitStatus& status) {
    if (!status.code) return "signal: " + std::to_string(status.signal);
    const std::uint32_t code = *status.code;
    // Bit 31 selects the form: 128 reads "exit code: 128", and 0x80000001 reads "exit code:
    // 0x80000001" instead of 2147483649. Eight digits and the terminator fit in `hex`.
    if ((code & 0x80000000u) == 0) return "exit code: " + std::to_string(code);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", code);
    return std::string("exit code: 0x") + hex;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) out.emplace_back(*entry);
    return out;
}

// Later entries win and move to the end: A=1, B=2 with the additions A=3 and A=4 gives B=2, A=4.
// The erase also removes duplicates that were already there.
std::vector<std::string> with_entries(std::vector<std::string> environment, const std::vector<std::string>& entries) {
    for (const auto& added : entries) {
        const std::string_view name = variable_name(added);
        std::erase_if(environment, [&](const std::string& entry) { return variable_name(entry) == name; });
        environment.push_back(added);
    }
    return environment;
}

std::vector<std::string> with_variables(std::vector<std::string> environment,
                                        const std::vector<std::pair<std::string, std::string>>& variables) {
    std::vector<std::string> entries;
    entries.reserve(variables.size());
    // A value may itself hold "=", since variable_name splits at the first one; a name may not.
    for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
    return with_entries(std::move(environment), entries);
}

std::expected<std::string, ProcessError> find_program(std::string_view program,
                                                      const std::vector<std::string>& environment) {
    // A name with a slash is returned unchecked, so a missing file shows up only when the child is
    // started.
    if (program.find('/') != std::string_view::npos) return std::string(program);
    if (!program.empty()) {
        // The default applies only when there is no PATH entry. An empty value is kept and
        // searches the current folder.
        const std::string_view search = lookup(environment, "PATH").value_or(kDefaultSearchPath);
        std::size_t start = 0;
        for (;;) {
            const std::size_t colon = search.find(':', start);
            // An empty part stands for the current folder: "/a::/b" gives "/a", "." and "/b" in
            // that order. For the last part the count is npos, which takes the rest of the string.
            std::string folder(search.substr(start, colon == std::string_view::npos ? colon : colon - start));
            if (folder.empty()) folder = ".";
            std::string candidate = folder + "/" + std::string(program);
            if (is_executable_file(candidate)) return candidate;
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
    }
    return std::unexpected(ProcessError{"program not found: " + std::string(program)});
}

std::expected<int, ProcessError> spawn_child(const SpawnSpec& plan) {
    if (plan.parent_death_signal != 0) return spawn_forked(plan);
    SpawnSetup setup;
    if (const int rc = describe(setup, plan); rc != 0) return std::unexpected(ProcessError{os_error_text(rc)});
    auto argv = c_strings(plan.argv);
    auto envp = c_strings(plan.environment);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, plan.path.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    // posix_spawn returns its error number, so the text is made from `rc` and not from errno.
    if (rc != 0) return std::unexpected(ProcessError{os_error_text(rc)});
    return pid;
}

// Reaps the child, after which the system may reuse the pid: call it once per child, and send no
// signal to that number afterwards.
std::expected<ExitStatus, ProcessError> wait_child(int pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) >= 0) return decode_status(status);
        if (errno != EINTR) return std::unexpected(ProcessError{os_error_text(errno)});
    }
}

std::expected<std::optional<ExitStatus>, ProcessError> try_wait_child(int pid) {
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        // Zero means the child exists but has not ended. Once a status has been returned the child
        // is reaped, so a further call would fail instead of repeating it.
        if (ended == 0) return std::optional<ExitStatus>{};
        if (ended > 0) return decode_status(status);
        if (errno != EINTR) return std::unexpected(ProcessError{os_error_text(errno)});
    }
}

std::expected<CapturedRun, ProcessError> run_captured(std::string_view program, const std::vector<std::string>& args,
                                                      const std::filesystem::path& cwd) {
    SpawnSpec plan;
    plan.environment = current_environment();
    auto path = find_program(program, plan.environment);
    if (!path) return std::unexpected(path.error());
    plan.path = std::move(*path);
    // argv[0] is the name as the caller gave it; the path that was found is used only for exec.
    plan.argv.emplace_back(program);
    plan.argv.insert(plan.argv.end(), args.begin(), args.end());
    plan.cwd = cwd;
    return run_captured(std::move(plan));
}

std::expected<CapturedRun, ProcessError> run_captured(SpawnSpec plan) {
    // With a terminal set, the child's output would go there instead of to the pipes, and both
    // captures would stay empty.
    plan.terminal.clear();
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(ProcessError{os_error_text(errno)});
    UniqueFd out_read = above_stdio(out_pipe[0]), out_write = above_stdio(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(ProcessError{os_error_text(errno)});
    UniqueFd err_read = above_stdio(err_pipe[0]), err_write = above_stdio(err_pipe[1]);
    if (!out_read || !out_write || !err_read || !err_write) return std::unexpected(ProcessError{os_error_text(errno)});
    plan.stdout_fd = out_write.get();
    plan.stderr_fd = err_write.get();

    auto pid = spawn_child(plan);
    // The child has its own copies now; ours must go or the reads never see the end.
    out_write.reset();
    // This happens before the check of `pid`, so the ends are closed on failure as well.
    err_write.reset();
    if (!pid) return std::unexpected(pid.error());

    CapturedRun run;
    auto read = read_both(std::move(out_read), std::move(err_read), run);
    // Waiting comes after reading: a child with more output than a pipe holds blocks until it is
    // read and could not exit before. It runs even when reading failed, so that the child is still
    // reaped.
    auto status = wait_child(*pid);
    if (!read) return std::unexpected(read.error());
    if (!status) return std::unexpected(status.error());
    run.status = *status;
    return run;
}

bool kill_process_group(std::uint32_t pgid) {
    // Negating the id is what makes these values dangerous: 1 would become kill(-1), every process
    // this user may signal, and 0 would hit the caller's own group. 4294967295 would turn into -1
    // and then into process 1.
    if (pgid <= 1 || pgid > static_cast<std::uint32_t>(INT_MAX)) return false;
    // Also false when the group no longer exists. While the leader is unreaped its pid cannot be
    // reused, so kill first and reap afterwards.
    return ::kill(-static_cast<pid_t>(pgid), SIGKILL) == 0;
}

}  // namespace tandrel::platform
