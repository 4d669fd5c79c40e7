/*
 * Loads the application context from the manifest, assets and window icon built into the program,
 * handing load_context views of the arrays, not copies.
 */
#include "webview/context.hpp"

namespace webview {

std::expected<AppContext, ContextError> embedded_context() {
    using namespace velmora_embedded;
    return load_context(std::string_view(reinterpret_cast<const char*>(kManifest), kManifestSize),
                        std::span<const EmbeddedAsset>(kAssets, kAssetCount),
                        std::string_view(reinterpret_cast<const char*>(kWindowIcon), kWindowIconSize));
}

}  // namespace webview
