/*
 * Builds the application context from the manifest text in one pass that stops at the first
 * failure. load_context parses the JSON, takes the required texts through text_at, turns each
 * window entry into a WindowConfig through window_from, and lets Grants read its own part of the
 * same document. A context is returned only when all of these succeed.
 */
#include "webview/context.hpp"

namespace webview {
namespace {

std::expected<std::string, ContextError> text_at(const nlohmann::json& j, const nlohmann::json::json_pointer& ptr) {
    // The contains test guards at, which throws for a path that does not exist.
    if (!j.contains(ptr) || !j.at(ptr).is_string()) {
        return std::unexpected(ContextError{"manifest: " + ptr.to_string() + " must be a text"});
    }
    return j.at(ptr).get<std::string>();
}

std::expected<WindowConfig, ContextError> window_from(const nlohmann::json& w) {
    if (!w.is_object()) return std::unexpected(ContextError{"manifest: a window must be an object"});
    WindowConfig c;
    // Label and title fall back to empty here, so that a missing label and an empty one meet the
    // same refusal below.
    c.label = w.value("label", "");
    c.title = w.value("title", "");
    c.url = w.value("url", "index.html");
    // The defaults come from the struct: an entry with only a label gets 800 by 600.
    c.width = w.value("width", c.width);
    c.height = w.value("height", c.height);
    c.devtools = w.value("devtools", c.devtools);
    c.resizable = w.value("resizable", c.resizable);
    if (c.label.empty()) return std::unexpected(ContextError{"manifest: a window needs a label"});
    if (c.width <= 0 || c.height <= 0)
        return std::unexpected(ContextError{"manifest: window " + c.label + " needs a positive size"});
    return c;
}

}  // namespace

std::expected<AppContext, ContextError> load_context(std::string_view manifest_text,
                                                     std::span<const EmbeddedAsset> assets,
                                                     std::string_view window_icon_png) {
    AppContext ctx;
    ctx.manifest = nlohmann::json::parse(manifest_text, nullptr, false);
    if (ctx.manifest.is_discarded() || !ctx.manifest.is_object()) {
        return std::unexpected(ContextError{"manifest: not a JSON object"});
    }
    using ptr = nlohmann::json::json_pointer;
    auto name = text_at(ctx.manifest, ptr("/productName"));
    auto version = text_at(ctx.manifest, ptr("/version"));
    auto identifier = text_at(ctx.manifest, ptr("/identifier"));
    auto package = text_at(ctx.manifest, ptr("/package/name"));
    auto dev_url = text_at(ctx.manifest, ptr("/build/devUrl"));
    // The fields are tested in this order, so with both version and identifier missing the error
    // names /version. The dereferences below rely on this loop having passed.
    for (const auto* field : {&name, &version, &identifier, &package, &dev_url}) {
        if (!*field) return std::unexpected(field->error());
    }
    ctx.product_name = *name;
    ctx.version = *version;
    ctx.identifier = *identifier;
    ctx.package_name = *package;
    ctx.dev_url = *dev_url;

    const auto windows = ctx.manifest.find("windows");
    if (windows == ctx.manifest.end() || !windows->is_array() || windows->empty()) {
        return std::unexpected(ContextError{"manifest: windows must list at least one window"});
    }
    for (const auto& w : *windows) {
        auto config = window_from(w);
        // One bad window refuses the whole manifest; the good ones keep their manifest order.
        if (!config) return std::unexpected(config.error());
        ctx.windows.push_back(std::move(*config));
    }
    auto grants = Grants::from_manifest(ctx.manifest);
    if (!grants) return std::unexpected(ContextError{grants.error().text});
    ctx.grants = std::move(*grants);
    // Assets and icon are stored as views, so the caller's data must outlive the context; the
    // manifest text is parsed into its own copy and need not.
    ctx.assets = assets;
    ctx.window_icon_png = window_icon_png;
    return ctx;
}

}  // namespace webview
