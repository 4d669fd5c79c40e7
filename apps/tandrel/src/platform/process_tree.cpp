#include "platform/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/fd.hpp"

namespace tandrel::platform {
namespace {

// How the run's processes are found, and why this way:
// - Parent links alone lose a process whose parent has exited: it is re-parented, to init or to the
//   nearest child subreaper. Making the daemon a subreaper would keep such orphans below the daemon,
//   but an adopted orphan carries no mark of the run it came from, and the daemon would have to reap
//   every orphan of every run, normal ends included. A cgroup per run would be exact, but a desktop
//   user's daemon cannot count on a delegated cgroup tree.
// - What an orphan does keep is its session (unless it called setsid) and its descriptors: the
//   terminal of the run stays open in whatever was started on it and did not close it. So the run is
//   the session of its program (whose id the program keeps while it is unreaped), the holders of its
//   terminal, and all their descendants.
// - The tree must not grow or lose links while it is walked: each member is stopped (SIGSTOP) as soon
//   as it is found, so that it can neither fork nor exit and re-parent its children, and the scan is
//   repeated until it finds no new member. Only then is every member killed. A descendant that has left
//   both the session and the terminal by the time its parent exits is beyond reach; that is what a
//   program does on purpose to become a system daemon.
constexpr int kMaxScans = 64;  // each scan that finds new members stops them, so the tree soon stands still

struct ProcessEntry {
    int pid = 0;
    int parent = 0;
    int session = 0;
};

// The fields of /proc/PID/stat after the program's name: state, parent, group, session.
std::optional<ProcessEntry> read_entry(int pid) {
    UniqueFd file(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    char buffer[512];
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer - 1);
    if (n <= 0) return std::nullopt;
    buffer[n] = '\0';
    const std::string_view text(buffer, static_cast<std::size_t>(n));
    const auto close = text.rfind(')');  // the name itself may hold ')' and spaces
    if (close == std::string_view::npos) return std::nullopt;
    char state = 0;
    int parent = 0, group = 0, session = 0;
    if (std::sscanf(buffer + close + 1, " %c %d %d %d", &state, &parent, &group, &session) != 4) return std::nullopt;
    return ProcessEntry{pid, parent, session};
}

std::optional<int> pid_of(const char* name) {
    if (*name < '1' || *name > '9') return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(name, &end, 10);
    if (*end != '\0' || value > INT_MAX) return std::nullopt;
    return static_cast<int>(value);
}

std::vector<ProcessEntry> list_processes() {
    std::vector<ProcessEntry> entries;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return entries;
    while (const dirent* item = ::readdir(proc)) {
        if (const auto pid = pid_of(item->d_name))
            if (auto entry = read_entry(*pid)) entries.push_back(*entry);
    }
    ::closedir(proc);
    return entries;
}

// True when one of the process's descriptors is `terminal`. Other users' processes cannot be looked
// into, and could not be signalled either.
bool holds_terminal(int pid, std::string_view terminal) {
    UniqueFd folder(::open(("/proc/" + std::to_string(pid) + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return false;
    // Fails when the process has just ended; the descriptor is still ours to close then.
    DIR* fds = ::fdopendir(folder.get());
    if (fds == nullptr) return false;
    (void)folder.release();  // closedir closes it
    bool found = false;
    char target[256];
    while (const dirent* item = ::readdir(fds)) {
        if (item->d_name[0] == '.') continue;
        const ssize_t n = ::readlinkat(::dirfd(fds), item->d_name, target, sizeof target);
        if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == terminal) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

class RunMembers {
public:
    RunMembers(int root, std::string_view terminal) : root_(root), terminal_(terminal) {}

    // Adds the members that `processes` shows and that are not known yet; returns them.
    std::vector<int> add_from(const std::vector<ProcessEntry>& processes) {
        std::vector<int> found;
        const int self = static_cast<int>(::getpid());
        auto admit = [&](int pid) {
            if (pid == self || pid <= 1 || !members_.insert(pid).second) return false;
            found.push_back(pid);
            return true;
        };
        for (const auto& entry : processes) {
            if (members_.contains(entry.pid)) continue;
            if (entry.pid == root_ || entry.session == root_ ||
                (!terminal_.empty() && holds_terminal(entry.pid, terminal_)))
                admit(entry.pid);
        }
        // Descendants, however deep: repeat until a pass over the list adds nobody.
        for (bool grew = true; grew;) {
            grew = false;
            for (const auto& entry : processes)
                if (!members_.contains(entry.pid) && members_.contains(entry.parent)) grew |= admit(entry.pid);
        }
        return found;
    }

    const std::unordered_set<int>& all() const { return members_; }

private:
    int root_;
    std::string_view terminal_;
    std::unordered_set<int> members_;
};

// Waits up to `limit` for the child to exit, leaving it unreaped so that its id stays its own. Fails
// only when it is no child of this program.
std::expected<void, ProcessError> await_exit(int child, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ProcessError{os_error_text(errno)});
        }
        if (info.si_pid == child || std::chrono::steady_clock::now() >= deadline) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::expected<ExitStatus, ProcessError> end_process_tree(int child, std::chrono::milliseconds grace) {
    if (child <= 1) return std::unexpected(ProcessError{os_error_text(ECHILD)});
    // Only a child of ours is signalled: its id cannot have passed to another process.
    if (auto ours = await_exit(child, std::chrono::milliseconds(0)); !ours) return std::unexpected(ours.error());
    (void)::kill(child, SIGTERM);
    if (auto waited = await_exit(child, grace); !waited) return std::unexpected(waited.error());
    (void)kill_process_tree(static_cast<std::uint32_t>(child), "");
    return wait_child(child);
}

bool kill_process_tree(std::uint32_t root, std::string_view terminal) {
    if (root <= 1 || root > static_cast<std::uint32_t>(INT_MAX)) return false;
    const int leader = static_cast<int>(root);
    // The program first: stopped, it starts nothing more while the rest is looked for.
    ::kill(leader, SIGSTOP);
    RunMembers members(leader, terminal);
    for (int scan = 0; scan < kMaxScans; ++scan) {
        const std::vector<int> found = members.add_from(list_processes());
        if (found.empty()) break;
        for (const int pid : found) ::kill(pid, SIGSTOP);
    }
    bool signalled = ::kill(leader, SIGKILL) == 0;
    for (const int pid : members.all())
        if (pid != leader) signalled |= ::kill(pid, SIGKILL) == 0;
    return signalled;
}

}  // namespace tandrel::platform
