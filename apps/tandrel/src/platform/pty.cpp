#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

namespace tandrel::platform {
namespace {

// Once the program has exited, whatever it wrote is already in the terminal's buffer; a quiet spell
// this long means it has been read. A grandchild that keeps writing is cut off after the byte budget.
constexpr int kQuietAfterExitMs = 100;
constexpr std::size_t kBytesAfterExit = 1 << 20;
// Without a process descriptor the exit is looked for at this pace.
constexpr int kExitCheckMs = 50;
// While output keeps coming the terminal is never empty; the exit is looked at every so many reads, so
// that a grandchild writing without pause cannot keep the run going for ever.
constexpr unsigned kReadsPerExitCheck = 64;
// The kernel's terminal hands over at most its line buffer per call (4 KiB, one byte of which it keeps
// free), and a program that writes line by line fills it a few hundred bytes at a time. A call that came
// back short is followed by more calls while the terminal has bytes at hand, so that such output makes
// one chunk of many lines rather than one of a line or two. A call that came back this full means the
// program writes faster than the terminal hands over: its bytes go out at once, and forwarding them
// overlaps with the terminal's next hand-over.
constexpr std::size_t kFullTerminalRead = 4095;

PtyError last_error(std::string_view what) { return PtyError{std::string(what) + ": " + os_error_text(errno)}; }

std::expected<UniqueFd, PtyError> duplicate(const UniqueFd& fd) {
    UniqueFd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!copy) return std::unexpected(last_error("dup"));
    return copy;
}

std::expected<void, PtyError> set_size(int fd, PtySize size) {
    winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return std::unexpected(last_error("resize"));
    return {};
}

UniqueFd open_exit_watch(int pid) {
#ifdef SYS_pidfd_open
    // Process descriptors are always close-on-exec. Kernels without them leave us polling.
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return UniqueFd();
#endif
}

}  // namespace

PtyProgram::PtyProgram(PtyProgram&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_watch_(std::move(other.exit_watch_)) {}

PtyProgram::~PtyProgram() {
    if (pid_ <= 0) return;
    try {
        std::thread([pid = pid_] { (void)wait_child(pid); }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the program stays a zombie until the daemon exits.
    }
}

std::expected<void, PtyError> PtyProgram::wait_exit() const {
    if (pid_ <= 0) return std::unexpected(PtyError{"program already waited for"});
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) return {};
        if (errno != EINTR) return std::unexpected(last_error("wait"));
    }
}

std::expected<ExitStatus, PtyError> PtyProgram::wait() {
    if (pid_ <= 0) return std::unexpected(PtyError{"program already waited for"});
    auto status = wait_child(std::exchange(pid_, -1));
    exit_watch_.reset();
    if (!status) return std::unexpected(PtyError{status.error().text});
    return *status;
}

std::expected<std::size_t, PtyError> PtyReader::read(char* buffer, std::size_t size) {
    auto got = read_or_wait(buffer, size, /*wait=*/true);
    if (!got) return std::unexpected(std::move(got.error()));
    return got->value_or(0);
}

std::expected<std::optional<std::size_t>, PtyError> PtyReader::read_at_hand(char* buffer, std::size_t size) {
    return read_or_wait(buffer, size, /*wait=*/false);
}

std::expected<std::optional<std::size_t>, PtyError> PtyReader::read_or_wait(char* buffer, std::size_t size, bool wait) {
    for (;;) {
        if (exited_ && bytes_after_exit_ > kBytesAfterExit) return 0;
        // The terminal is non-blocking: a read that finds data costs one call, and only an empty
        // terminal waits in poll, where the program's exit is noticed too.
        const bool known_empty = std::exchange(found_empty_, false) && wait;
        const ssize_t n = known_empty ? -1 : ::read(terminal_.get(), buffer, size);
        if (n > 0) {
            const std::size_t got = add_what_is_at_hand(buffer, static_cast<std::size_t>(n), size);
            if (exited_ || (++reads_since_exit_check_ >= kReadsPerExitCheck && program_exited())) {
                bytes_after_exit_ += got;
            }
            return got;
        }
        if (!known_empty) {
            // EIO: every holder of the program's side has closed it; that is the normal end.
            if (n == 0 || errno == EIO) return 0;
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return std::unexpected(last_error("read"));
        }
        if (!wait) {
            found_empty_ = true;
            return std::nullopt;
        }

        pollfd fds[2] = {{terminal_.get(), POLLIN, 0}, {exit_watch_ ? exit_watch_.get() : -1, POLLIN, 0}};
        int timeout = -1;
        if (exited_) {
            fds[1].fd = -1;
            timeout = kQuietAfterExitMs;
        } else if (!exit_watch_) {
            timeout = kExitCheckMs;
        }
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error("poll"));
        }
        if (ready == 0 && exited_) return 0;  // quiet after the exit
        if (fds[0].revents != 0) continue;
        if (fds[1].revents != 0 || (!exit_watch_ && program_exited())) exited_ = true;
    }
}

std::size_t PtyReader::add_what_is_at_hand(char* buffer, std::size_t got, std::size_t size) {
    std::size_t last = got;
    while (got < size && last < kFullTerminalRead) {
        const ssize_t n = ::read(terminal_.get(), buffer + got, size - got);
        if (n > 0) {
            last = static_cast<std::size_t>(n);
            got += last;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // empty for now; an end or an error shows again at the next read
        }
    }
    return got;
}

bool PtyReader::program_exited() {
    reads_since_exit_check_ = 0;
    if (exited_) return true;
    if (exit_watch_) {
        pollfd fd{exit_watch_.get(), POLLIN, 0};
        exited_ = ::poll(&fd, 1, 0) == 1;
        return exited_;
    }
    siginfo_t info{};
    // WNOWAIT leaves the reaping to PtyProgram::wait. ECHILD means it has already been reaped.
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    exited_ = (rc == 0 && info.si_pid == pid_) || (rc < 0 && errno == ECHILD);
    return exited_;
}

std::expected<void, PtyError> PtyWriter::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(terminal_.get(), bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            pollfd fd{terminal_.get(), POLLOUT, 0};
            ::poll(&fd, 1, -1);
            continue;
        }
        return std::unexpected(last_error("write"));
    }
    return {};
}

std::expected<PtyReader, PtyError> PtyControl::reader(const PtyProgram& program) const {
    auto terminal = duplicate(terminal_);
    if (!terminal) return std::unexpected(terminal.error());
    UniqueFd watch;
    if (program.exit_watch_) {
        auto copy = duplicate(program.exit_watch_);
        if (!copy) return std::unexpected(copy.error());
        watch = std::move(*copy);
    }
    return PtyReader(std::move(*terminal), std::move(watch), program.pid_);
}

std::expected<PtyWriter, PtyError> PtyControl::writer() const {
    auto terminal = duplicate(terminal_);
    if (!terminal) return std::unexpected(terminal.error());
    return PtyWriter(std::move(*terminal));
}

std::expected<void, PtyError> PtyControl::resize(PtySize size) const { return set_size(terminal_.get(), size); }

std::expected<PtyPair, PtyError> open_pty(PtySize size) {
    UniqueFd control(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!control) return std::unexpected(last_error("open terminal"));
    if (::grantpt(control.get()) != 0) return std::unexpected(last_error("grant terminal"));
    if (::unlockpt(control.get()) != 0) return std::unexpected(last_error("unlock terminal"));
    char name[128];
    if (const int rc = ::ptsname_r(control.get(), name, sizeof name); rc != 0) {
        errno = rc;
        return std::unexpected(last_error("terminal name"));
    }
    if (auto sized = set_size(control.get(), size); !sized) return std::unexpected(sized.error());
    return PtyPair{PtyControl(std::move(control)), PtyProgramEnd{name}};
}

std::expected<PtyProgram, PtyError> spawn_in_pty(PtyProgramEnd program_end, const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const std::vector<std::string>& environment) {
    SpawnSpec plan;
    auto path = find_program(program, environment);
    if (!path) return std::unexpected(PtyError{path.error().text});
    plan.path = std::move(*path);
    plan.argv.push_back(program);
    plan.argv.insert(plan.argv.end(), args.begin(), args.end());
    plan.environment = environment;
    plan.terminal = std::move(program_end.device);
    auto pid = spawn_child(plan);
    if (!pid) return std::unexpected(PtyError{"cannot start " + program + ": " + pid.error().text});
    return PtyProgram(*pid, open_exit_watch(*pid));
}

}  // namespace tandrel::platform
