// Counts, for a set of threads, the system calls they make and the wake-ups they cause (a thread made
// runnable by one of them: another thread of theirs, or the program on the far side of a pipe or a
// terminal), through the kernel's tracepoints raw_syscalls:sys_enter and sched:sched_wakeup. Each thread
// is counted on its own, from the moment it is added; threads started later are not counted.
// Unavailable (ok() false) where tracepoints cannot be read (no tracefs, not permitted).
#pragma once
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tandrel::bench {

class ThreadCounters {
public:
    struct Counts {
        std::uint64_t syscalls = 0;
        std::uint64_t wakeups = 0;
        std::size_t threads = 0;
    };

    ThreadCounters()
        : syscall_id_(tracepoint_id("raw_syscalls/sys_enter")), wakeup_id_(tracepoint_id("sched/sched_wakeup")) {}
    ~ThreadCounters() { close_all(); }
    ThreadCounters(const ThreadCounters&) = delete;
    ThreadCounters& operator=(const ThreadCounters&) = delete;

    bool ok() const { return syscall_id_ >= 0 && wakeup_id_ >= 0; }

    // One thread (its kernel id); false when it cannot be counted.
    bool add_thread(pid_t tid) {
        const int syscalls = open_counter(syscall_id_, tid);
        const int wakeups = open_counter(wakeup_id_, tid);
        if (syscalls < 0 || wakeups < 0) {
            if (syscalls >= 0) ::close(syscalls);
            if (wakeups >= 0) ::close(wakeups);
            return false;
        }
        fds_.push_back({syscalls, wakeups});
        return true;
    }
    // Every thread of a process alive now.
    void add_process(pid_t pid) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
            (void)add_thread(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }

    // The sums since each thread was added.
    Counts read() const {
        Counts counts;
        for (const auto& pair : fds_) {
            counts.syscalls += value(pair.syscalls);
            counts.wakeups += value(pair.wakeups);
            ++counts.threads;
        }
        return counts;
    }

private:
    struct Pair {
        int syscalls;
        int wakeups;
    };

    static long tracepoint_id(const std::string& name) {
        for (const char* root : {"/sys/kernel/tracing/events/", "/sys/kernel/debug/tracing/events/"}) {
            std::ifstream in(std::string(root) + name + "/id");
            long id = -1;
            if (in >> id) return id;
        }
        return -1;
    }
    static int open_counter(long id, pid_t tid) {
        if (id < 0) return -1;
        perf_event_attr attr{};
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.size = sizeof attr;
        attr.config = static_cast<std::uint64_t>(id);
        attr.disabled = 0;
        attr.inherit = 0;
        return static_cast<int>(::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
    }
    static std::uint64_t value(int fd) {
        std::uint64_t count = 0;
        if (::read(fd, &count, sizeof count) != sizeof count) return 0;
        return count;
    }
    void close_all() {
        for (const auto& pair : fds_) {
            ::close(pair.syscalls);
            ::close(pair.wakeups);
        }
        fds_.clear();
    }

    long syscall_id_;
    long wakeup_id_;
    std::vector<Pair> fds_;
};

}  // namespace tandrel::bench
