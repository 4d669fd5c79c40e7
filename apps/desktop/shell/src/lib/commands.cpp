#include "lib/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "lib/config_path.hpp"
#include "lib/text.hpp"

namespace velmora_desktop_lib {
namespace {

std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
    if (folder.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

std::expected<void, std::string> write_all(const std::filesystem::path& file, std::string_view text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    auto fail = [fd](int code) {
        ::close(fd);
        return std::unexpected(os_error_text(code));
    };
    // A file that existed before keeps its old mode through O_CREAT.
    if (::fchmod(fd, 0600) != 0) return fail(errno);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

CommandResult save_config(const nlohmann::json& args) {
    const auto it = args.is_object() ? args.find("toml") : args.end();
    if (!args.is_object() || it == args.end() || !it->is_string()) {
        return std::unexpected(std::string("invalid args for command tandrel_save_config: key toml must be a string"));
    }
    auto written = write_config(it->get_ref<const std::string&>());
    if (!written) return std::unexpected(written.error());
    return nlohmann::ordered_json(*written);
}

CommandResult doctor(const AppHandle& app) {
    auto result = run_doctor(app);
    if (!result) return std::unexpected(result.error());
    return to_json(*result);
}

CommandResult restart(const AppHandle& app, TandrelState& state) {
    auto stopped = stop_child(state);
    if (!stopped) return std::unexpected(stopped.error());
    return respond_status(start_child(app, state));
}

CommandResult stop(const AppHandle& app, TandrelState& state) {
    auto stopped = stop_child(state);
    if (!stopped) return std::unexpected(stopped.error());
    return respond_status(build_status(app, state));
}

}  // namespace

CommandResult respond_status(const std::expected<TandrelStatus, std::string>& outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return to_json(*outcome);
}

std::expected<std::string, std::string> write_config(std::string_view text) {
    const auto path = config_file_path();
    if (auto folder = ensure_private_folder(path.parent_path()); !folder) return std::unexpected(folder.error());
    if (auto written = write_all(path, text); !written) return std::unexpected(written.error());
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
