// A neighbour on the disk: child processes that keep rewriting a 16 MiB file of their own, 1 MiB per
// synchronous write (as `dd if=/dev/zero bs=1M count=16 oflag=dsync` in a loop does), so that every
// flush of another file on the same disk queues behind theirs, as on a busy shared machine. The
// children are killed and their files removed at scope end; they also die with the process.
// Also: a folder on a real disk for files whose flushes are under test.
#pragma once
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tandrel::test_support {

// True when the folder's file system keeps its files in memory (tmpfs, ramfs), where a flush costs nothing.
inline bool in_memory_file_system(const std::filesystem::path& folder) {
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) != 0) return false;
    return info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC;
}

// /var/tmp, unless it is kept in memory: then the current folder (the build folder under the test runner).
inline std::filesystem::path disk_folder() {
    const std::filesystem::path preferred = "/var/tmp";
    if (std::filesystem::is_directory(preferred) && !in_memory_file_system(preferred)) return preferred;
    return std::filesystem::current_path();
}

class SyncWriteNeighbour {
public:
    SyncWriteNeighbour(const std::filesystem::path& folder, int processes = 1) {
        const std::vector<char> zeros(kChunk, 0);  // before the fork: the child only makes system calls
        const pid_t parent = ::getpid();
        for (int i = 0; i < processes; ++i) {
            const std::string name = "sync-neighbour-" + std::to_string(parent) + "-" + std::to_string(i);
            const std::string file = (folder / name).string();
            const pid_t pid = ::fork();
            if (pid == 0) write_forever(file.c_str(), zeros.data(), parent);
            if (pid > 0) children_.push_back({pid, file});
        }
    }
    ~SyncWriteNeighbour() {
        for (const auto& child : children_) ::kill(child.pid, SIGKILL);
        for (const auto& child : children_) {
            ::waitpid(child.pid, nullptr, 0);
            ::unlink(child.file.c_str());
        }
    }
    SyncWriteNeighbour(const SyncWriteNeighbour&) = delete;
    SyncWriteNeighbour& operator=(const SyncWriteNeighbour&) = delete;

    std::size_t running() const { return children_.size(); }

private:
    static constexpr std::size_t kChunk = 1 << 20;
    static constexpr int kChunksPerFile = 16;

    // In the child of a threaded process: system calls only, and it never returns.
    [[noreturn]] static void write_forever(const char* file, const char* zeros, pid_t parent) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        for (;;) {
            const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_DSYNC | O_CLOEXEC, 0600);
            if (fd < 0) ::_exit(1);
            for (int i = 0; i < kChunksPerFile; ++i) {
                if (::write(fd, zeros, kChunk) < 0) ::_exit(1);
            }
            ::close(fd);
        }
    }

    struct Child {
        pid_t pid;
        std::string file;
    };
    std::vector<Child> children_;
};

}  // namespace tandrel::test_support
