// Runs a command-line program (typically an AI command-line tool) in a pseudo-terminal, one
// process per invocation, fed by the invocation's terminal input and resize events.
#pragma once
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

private:
    std::string command_;
    std::vector<std::string> args_;
};

}  // namespace tandrel
