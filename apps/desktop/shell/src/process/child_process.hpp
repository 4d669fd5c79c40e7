// Child processes of the desktop program, started through argv (never a shell).
// Every child starts with only descriptors 0-2 open and default signal handling.
#pragma once
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora_process {

// An errno value from a failed system call.
struct OsError {
    int code = 0;
};

// A started child that leads its own session and process group (pgid == pid).
// It stays unreaped until wait or try_wait sees it end, so its pid is never reused
// while held.
struct Child {
    pid_t pid = -1;
};

// NAME=value entries that a child gets on top of this program's environment, each
// replacing a variable of the same name.
using Environment = std::vector<std::string>;

// Starts program with args in a new session, all three standard streams on /dev/null.
std::expected<Child, OsError> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                             const Environment& extra = {});

// How a child ended: its exit code, or no code when a signal ended it.
struct Exit {
    std::optional<int> code;
    int signal = 0;
};

// Zero-time wait: how the child ended once it has (it is then reaped), nullopt
// while it runs.
std::expected<std::optional<Exit>, OsError> try_wait(const Child& child);

// Waits without a time limit; EINTR is retried.
std::expected<Exit, OsError> wait(const Child& child);

// SIGKILL to the child's whole process group.
std::expected<void, OsError> kill_group(const Child& child);

// The outcome of a run whose output was captured.
struct Captured {
    Exit exit;
    std::string out;
    std::string err;
};

// Runs program with standard input on /dev/null, capturing standard output and
// standard error through two pipes that are read together until both end, then
// waits for it. No time limit.
std::expected<Captured, OsError> run_captured(const std::filesystem::path& program,
                                              const std::vector<std::string>& args, const Environment& extra = {});

}  // namespace velmora_process
