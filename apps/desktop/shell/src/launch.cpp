#include "launch.hpp"

#include <cstdio>

#include "lib/commands.hpp"
#include "webview/application.hpp"
#include "webview/flavour.hpp"
#include "webview/process_facility.hpp"
#include "webview/updater_facility.hpp"

namespace velmora_desktop_lib {
namespace {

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

int fatal(const std::string& description) {
    std::fprintf(stderr, "error while running Velmora desktop: %s\n", description.c_str());
    return 101;
}

}  // namespace

int launch_app() {
    auto context = webview::embedded_context();
    if (!context) return fatal(context.error());
    webview::Builder builder;
    builder.facility(webview::updater_facility())
        .facility(webview::process_facility())
        .manage<TandrelState>()
        .invoke_handler(&answer_page);
    auto app = builder.build(std::move(*context));
    if (!app) return fatal(app.error());
    return (*app)->run();
}

}  // namespace velmora_desktop_lib
