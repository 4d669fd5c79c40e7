// Our pseudo-terminal: open a terminal of a given size, start a program on it (a new session whose
// controlling terminal it is, so its process group is its whole tree), read its output, write its input,
// resize it, wait for the program. Releasing a part closes it; the terminal lives while any part is held.
//
// End of output: the reader yields 0 once the program's side is closed (EIO on Linux) and also once the
// program itself has exited and its output has gone quiet, even when a grandchild still holds the
// terminal open.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"
#include "platform/process.hpp"

namespace tandrel::platform {

struct PtyError {
    std::string text;
};

struct PtySize {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
};

// The terminal device a program is started on; used up by `spawn_in_pty`.
struct PtyProgramEnd {
    std::string device;
};

// The started program. Released without a wait, it is reaped in the background so it leaves no zombie.
class PtyProgram {
public:
    PtyProgram(int pid, UniqueFd exit_watch) : pid_(pid), exit_watch_(std::move(exit_watch)) {}
    PtyProgram(PtyProgram&& other) noexcept;
    PtyProgram& operator=(PtyProgram&&) = delete;
    ~PtyProgram();

    // Also the id of its session and process group.
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    // Blocks until the program has exited, leaving it unreaped: until wait(), its id stays its own.
    std::expected<void, PtyError> wait_exit() const;
    // Blocks until the program has exited; reaps it. Once only.
    std::expected<ExitStatus, PtyError> wait();

private:
    friend class PtyControl;
    int pid_ = -1;
    UniqueFd exit_watch_;  // a process descriptor that turns readable at exit; may be absent
};

class PtyReader {
public:
    PtyReader(UniqueFd terminal, UniqueFd exit_watch, int pid)
        : terminal_(std::move(terminal)), exit_watch_(std::move(exit_watch)), pid_(pid) {}
    // Blocks for at least one byte, then takes what the terminal has at hand, up to `size`, without
    // waiting for more; 0 = end of output.
    std::expected<std::size_t, PtyError> read(char* buffer, std::size_t size);
    // The same without the wait: nothing when the terminal has no byte at hand now. The read that follows
    // such an answer goes straight to its wait, without asking the empty terminal again.
    std::expected<std::optional<std::size_t>, PtyError> read_at_hand(char* buffer, std::size_t size);

private:
    std::expected<std::optional<std::size_t>, PtyError> read_or_wait(char* buffer, std::size_t size, bool wait);
    // Follows a first read of `got` bytes with further reads while the terminal has bytes at once.
    std::size_t add_what_is_at_hand(char* buffer, std::size_t got, std::size_t size);
    bool program_exited();
    UniqueFd terminal_;
    UniqueFd exit_watch_;
    int pid_;
    bool exited_ = false;
    std::size_t bytes_after_exit_ = 0;
    unsigned reads_since_exit_check_ = 0;
    bool found_empty_ = false;  // the last call found the terminal empty and did not wait
};

class PtyWriter {
public:
    explicit PtyWriter(UniqueFd terminal) : terminal_(std::move(terminal)) {}
    std::expected<void, PtyError> write_all(std::string_view bytes);
    // Writes go straight to the terminal; nothing is buffered here.
    std::expected<void, PtyError> flush() { return {}; }

private:
    UniqueFd terminal_;
};

// The control end: hands out the reader and the writer, and resizes.
class PtyControl {
public:
    explicit PtyControl(UniqueFd terminal) : terminal_(std::move(terminal)) {}
    std::expected<PtyReader, PtyError> reader(const PtyProgram& program) const;
    std::expected<PtyWriter, PtyError> writer() const;
    std::expected<void, PtyError> resize(PtySize size) const;

private:
    UniqueFd terminal_;
};

struct PtyPair {
    PtyControl control;
    PtyProgramEnd program_end;
};

std::expected<PtyPair, PtyError> open_pty(PtySize size);

// Starts `program` (looked up on the PATH of `environment` unless it holds "/") with `args` after it;
// the environment is exactly `environment`; the folder is the daemon's.
std::expected<PtyProgram, PtyError> spawn_in_pty(PtyProgramEnd program_end, const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const std::vector<std::string>& environment);

}  // namespace tandrel::platform
