// Starting programs by argv, never through a shell, for the daemon and the desktop program alike. The
// child gets its own process group (or its own session), default handling of every signal with none
// blocked, and only descriptors 0, 1 and 2: the child closes all above 2 before exec, close-on-exec or
// not, so nothing a library of the parent left open reaches it.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandrel::platform {

struct ProcessError {
    std::string text;
};

// How a program ended: its exit code, or the signal that killed it.
struct ExitStatus {
    std::optional<std::uint32_t> code;
    int signal = 0;
};
// "exit code: 128" ("exit code: 0x…" in lower-case hexadecimal when bit 31 is set), or "signal: 9".
std::string exit_status_text(const ExitStatus& status);

// This program's own environment as "NAME=value" entries.
std::vector<std::string> current_environment();
// Sets each variable in order, dropping any entry of the same name first.
std::vector<std::string> with_variables(std::vector<std::string> environment,
                                        const std::vector<std::pair<std::string, std::string>>& variables);
// The same for "NAME=value" entries.
std::vector<std::string> with_entries(std::vector<std::string> environment, const std::vector<std::string>& entries);

// Where exec would find `program`: a name holding "/" as given, else the first executable regular file
// in the folders of the PATH entry of `environment` ("/usr/local/bin:/usr/bin:/bin" when it has none).
// Fails with "program not found: {program}".
std::expected<std::string, ProcessError> find_program(std::string_view program,
                                                      const std::vector<std::string>& environment);

// What a child is started with. `path` is the program already found; `argv` includes argv[0].
struct SpawnSpec {
    std::string path;
    std::vector<std::string> argv;
    std::vector<std::string> environment;
    std::optional<std::filesystem::path> cwd;
    // Set: the child leads a new session and opens this terminal as 0, 1, 2 and its controlling terminal.
    // Empty: the child leads a new process group (a new session with `own_session`, so that it outlives the
    // terminal this program runs in), stdin is /dev/null, stdout/stderr are the given descriptors, or
    // /dev/null where none is given.
    std::string terminal;
    bool own_session = false;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // Nonzero: the child gets this signal when the thread that started it ends, and so when this
    // program ends however it ends (killed, crashed) if that is the main thread. A child whose parent
    // program has ended before the signal was set up does not run its program at all. An exec of a
    // set-user-id program clears it.
    int parent_death_signal = 0;
};
// The child's process id. Errors carry the system's text (a missing folder, exec refused, ...).
std::expected<int, ProcessError> spawn_child(const SpawnSpec& plan);
// Blocks until the child has exited and reaps it; EINTR is retried.
std::expected<ExitStatus, ProcessError> wait_child(int pid);
// Without waiting: how the child ended once it has (it is then reaped), nullopt while it runs.
std::expected<std::optional<ExitStatus>, ProcessError> try_wait_child(int pid);

struct CapturedRun {
    ExitStatus status;
    std::string out;
    std::string err;
};
// Starts what `plan` describes (its terminal and standard output and error are left aside), reads its
// standard output and standard error together until both end, then waits for it. No time limit. Blocks.
std::expected<CapturedRun, ProcessError> run_captured(SpawnSpec plan);
// The same for `program` (looked up on this program's PATH) with `args` in `cwd`, the environment
// unchanged.
std::expected<CapturedRun, ProcessError> run_captured(std::string_view program, const std::vector<std::string>& args,
                                                      const std::filesystem::path& cwd);

// SIGKILL to the whole process group `pgid` (a child started here leads its own group). Its owner still
// reaps the leader. Refuses 0, 1 and ids beyond the pid range, which would name other groups or all
// processes. False when nothing was signalled.
bool kill_process_group(std::uint32_t pgid);

}  // namespace tandrel::platform
