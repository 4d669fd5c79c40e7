#include "launch.hpp"

#include <cstdio>
#include <string>

#include "lib/command_line.hpp"
#include "lib/commands.hpp"
#include "webview/application.hpp"
#include "webview/flavour.hpp"
#include "webview/process_facility.hpp"
#include "webview/single_instance.hpp"
#include "webview/updater_facility.hpp"

namespace velmora_desktop_lib {
namespace {

// The name the program is started by: its launcher on the PATH.
constexpr const char* kLauncher = "velmora";

AppHandle locations_of(const webview::AppHandle& app) {
    AppHandle handle;
    handle.resource_dir = app.resource_dir();
    handle.executable_path = app.executable_path();
#ifdef VELMORA_TANDREL_BUILD_DIR
    handle.build_output_dirs.emplace_back(VELMORA_TANDREL_BUILD_DIR);
#endif
    // The daemon reaches the local stand-in with its own TLS: that certificate is its trust root.
    if (const auto road = webview::flavour().local_road; road && road->certificate) {
        handle.daemon_environment.push_back("SSL_CERT_FILE=" + road->certificate->string());
    }
    return handle;
}

std::optional<webview::Reply> answer_page(webview::AppHandle& app, std::string_view name, const nlohmann::json& args) {
    auto result = dispatch_command(locations_of(app), app.state<TandrelState>(), name, args);
    if (!result) return std::nullopt;
    return *result;
}

// The id that keeps one window per user: the application's own, and one apart for each build that is
// not the program that ships, so that running one of those beside the installed program opens it.
std::string instance_id(const webview::AppContext& context) {
    const auto built = webview::flavour();
    if (built.local_road) return context.identifier + ".Local";
    if (built.dev_server) return context.identifier + ".Development";
    return context.identifier;
}

int fatal(const std::string& description) {
    std::fprintf(stderr, "error while running Velmora desktop: %s\n", description.c_str());
    return 101;
}

}  // namespace

int launch_app(const std::vector<std::string_view>& args) {
    auto context = webview::embedded_context();
    if (!context) return fatal(context.error().text);
    const auto line = read_command_line(args, kLauncher, context->version);
    if (!line.run_window) {
        std::fputs(line.out.c_str(), stdout);
        std::fputs(line.err.c_str(), stderr);
        return line.exit_code;
    }
    webview::SingleInstance instance(instance_id(*context));
    if (!instance.note().empty()) std::fprintf(stderr, "velmora: %s\n", instance.note().c_str());
    if (instance.launch() == webview::SingleInstance::Launch::again) return 0;
    if (instance.launch() == webview::SingleInstance::Launch::failed) return 1;
    webview::Builder builder;
    builder.facility(webview::updater_facility())
        .facility(webview::process_facility())
        .manage<TandrelState>()
        .invoke_handler(&answer_page);
    auto app = builder.build(std::move(*context));
    if (!app) return fatal(app.error().text);
    instance.raise_on_launch();
    return (*app)->run();
}

}  // namespace velmora_desktop_lib
