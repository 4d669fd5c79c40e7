/*
 * Maps a command name from the page to the daemon control functions and folds each outcome into
 * one shape: JSON on success, the failure's text otherwise. Status and start pass straight through
 * respond_status, while stop and restart first call stop_child and go on only if it succeeded. The
 * application handle and the daemon state belong to the caller; nothing is kept here between
 * calls.
 */
#include "lib/commands.hpp"

#include <nlohmann/json.hpp>

#include "lib/config_path.hpp"
#include "lib/text.hpp"
#include "platform/private_file.hpp"

namespace velmora_desktop_lib {
namespace {

CommandResult save_config(const nlohmann::json& args) {
    // For anything but an object, end() is a mere placeholder: the is_object test below rejects
    // the value before the iterator is read.
    const auto it = args.is_object() ? args.find("toml") : args.end();
    if (!args.is_object() || it == args.end() || !it->is_string()) {
        return std::unexpected(std::string("invalid args for command tandrel_save_config: key toml must be a string"));
    }
    auto written = write_config(it->get_ref<const std::string&>());
    if (!written) return std::unexpected(written.error().text);
    return nlohmann::ordered_json(*written);
}

CommandResult doctor(const AppHandle& app) {
    auto result = run_doctor(app);
    if (!result) return std::unexpected(result.error().text);
    return to_json(*result);
}

CommandResult restart(const AppHandle& app, TandrelState& state) {
    // stop_child also succeeds when no daemon is held, so a restart then amounts to a start.
    auto stopped = stop_child(state);
    if (!stopped) return std::unexpected(stopped.error().text);
    return respond_status(start_child(app, state));
}

CommandResult stop(const AppHandle& app, TandrelState& state) {
    auto stopped = stop_child(state);
    if (!stopped) return std::unexpected(stopped.error().text);
    return respond_status(build_status(app, state));
}

}  // namespace

CommandResult respond_status(const std::expected<TandrelStatus, DaemonControlError>& outcome) {
    if (!outcome) return std::unexpected(outcome.error().text);
    return to_json(*outcome);
}

std::expected<std::string, tandrel::platform::PrivateFileError> write_config(std::string_view text) {
    const auto path = config_file_path();
    // The file carries the device's credential.
    if (auto written = tandrel::platform::write_private_file(path, text); !written)
        return std::unexpected(std::move(written.error()));
    // The result goes into JSON, whose dump throws on invalid UTF-8, so odd bytes in the path are
    // replaced first.
    return decode_utf8_lossy(path.native());
}

std::optional<CommandResult> dispatch_command(const AppHandle& app, TandrelState& state, std::string_view name,
                                              const nlohmann::json& args) {
    if (name == "tandrel_status") return respond_status(build_status(app, state));
    if (name == "tandrel_start") return respond_status(start_child(app, state));
    if (name == "tandrel_stop") return stop(app, state);
    if (name == "tandrel_restart") return restart(app, state);
    if (name == "tandrel_save_config") return save_config(args);
    if (name == "tandrel_doctor") return doctor(app);
    return std::nullopt;
}

}  // namespace velmora_desktop_lib
