// Serving the embedded page: lookup by path, brotli decoding, content type.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "webview/embedded.hpp"

namespace webview {

struct ServedAsset {
    std::string body;
    std::string mime;
};

// The request path without its query and fragment; "/" stands for "/index.html".
std::string asset_key(std::string_view request_path);

// Content type by extension; unknown ones are served as octet streams.
std::string_view mime_for(std::string_view key);

// The decompressed file for a request path, or nullopt when no key matches or the
// stored bytes do not decode.
std::optional<ServedAsset> lookup_asset(std::span<const EmbeddedAsset> assets, std::string_view request_path);

}  // namespace webview
