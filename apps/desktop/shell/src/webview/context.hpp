// The application context: the manifest compiled into the program, read once before
// the application is built, with the embedded page and the window icon.
#pragma once
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "webview/embedded.hpp"
#include "webview/grants.hpp"

namespace webview {

struct WindowConfig {
    std::string label;
    std::string title;
    std::string url;  // page path inside the embedded assets
    int width = 800;
    int height = 600;
    bool devtools = false;
    bool resizable = true;
};

struct AppContext {
    nlohmann::json manifest;
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string dev_url;  // the development server's page, loaded by development builds
    std::vector<WindowConfig> windows;
    Grants grants;
    std::span<const EmbeddedAsset> assets;
    std::string_view window_icon_png;
};

// The one failure of reading the manifest: what it lacks or holds wrongly, as its text.
struct ContextError {
    std::string text;
};

// Parses the manifest; a manifest without what the program needs is an error.
std::expected<AppContext, ContextError> load_context(std::string_view manifest_text,
                                                     std::span<const EmbeddedAsset> assets,
                                                     std::string_view window_icon_png);

// The context built into this program.
std::expected<AppContext, ContextError> embedded_context();

}  // namespace webview
