// The six commands the page calls: tandrel_status, tandrel_start, tandrel_stop,
// tandrel_restart, tandrel_save_config and tandrel_doctor.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "lib/daemon_control.hpp"
#include "platform/private_file.hpp"

namespace velmora_desktop_lib {

// A command's answer, or the one text its rejection carries.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

// Runs the command when name is exactly one of the six (case-sensitive); nullopt
// means not handled, and nothing was done. Argument objects the commands cannot
// use are rejected before the body runs.
std::optional<CommandResult> dispatch_command(const AppHandle& app, TandrelState& state, std::string_view name,
                                              const nlohmann::json& args);

// The JSON form of a status, or the rejection with its text.
CommandResult respond_status(const std::expected<TandrelStatus, DaemonControlError>& outcome);

// Writes text byte for byte to config_file_path(), creating its folders. The file
// holds a credential: it is left with mode 0600 in a ".velmora" folder of mode 0700.
// Answers the path's display text.
std::expected<std::string, tandrel::platform::PrivateFileError> write_config(std::string_view text);

}  // namespace velmora_desktop_lib
