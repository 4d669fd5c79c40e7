// Runs a command-line program (typically an AI command-line tool) in a pseudo-terminal, one
// process per invocation, fed by the invocation's terminal input and resize events.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/adapter.hpp"

namespace tandrel {

struct CliAdapterSettings {
    std::string id;
    std::string command;            // as configured; an empty text is an empty program name
    std::vector<std::string> args;  // leading arguments, in order
};

class CliAdapter final : public Adapter {
public:
    explicit CliAdapter(CliAdapterSettings settings);

    const std::string& command() const { return command_; }
    const std::vector<std::string>& args() const { return args_; }

    std::string_view kind() const override { return "cli"; }
    // "command found at {}" with the program found on the search path, or "command not found: {}".
    asio::awaitable<HealthReport> health() const override;
    asio::awaitable<InvokeResult> invoke(InvokeRequest request, OutputSender output) const override;
    bool reads_terminal() const override { return true; }
    // The prompt's words when one-shot mode hands them over one by one; none when the prompt goes whole
    // (as one argument, or typed in terminal mode).
    std::vector<std::string> prompt_arguments(const std::string& prompt) const override;

private:
    std::string command_;
    std::vector<std::string> args_;
};

// How one invocation starts the program, chosen from its prompt: terminal mode for "terminal",
// "--terminal", "interactive" or "--interactive" (alone, or followed by one space and a first input
// line), else one-shot mode with the prompt turned into arguments after the configured ones.
struct CliLaunch {
    bool terminal_mode = false;
    std::vector<std::string> args;           // the program name is not part of it
    std::optional<std::string> first_input;  // typed into the terminal before any caller input
};
CliLaunch plan_cli_launch(const std::vector<std::string>& configured_args, const std::string& prompt);

// Where `command` is: itself when absolute and something exists there, else the first PATH folder
// joined with it at which something exists. Blocks (file-system checks).
std::optional<std::string> resolve_command(const std::string& command);

// A terminal session that could not run: the pseudo-terminal's, the spawn's or the input thread's text.
struct TerminalSessionError {
    std::string text;
};

// One pseudo-terminal run, blocking, from start to the program's exit: 30 rows by 120 columns, the
// colour variables set, the first input written, then the caller's terminal input and resizes applied
// by a thread of its own, output sent as Stdout items (merged while the channel is congested) and
// exactly one End, last. The program is reported to `child` once started and withdrawn once it has
// exited, before it is reaped. Failures are logged, never sent on Stderr. The error is an abrupt
// failure of the job itself (no End sent).
std::expected<void, TerminalSessionError> run_pty_session(std::string program, std::vector<std::string> args,
                                                          std::optional<std::string> first_input, OutputSender output,
                                                          std::optional<sync::Receiver<TerminalEvent>> terminal_events,
                                                          std::shared_ptr<ChildWatch> child = nullptr);

}  // namespace tandrel
