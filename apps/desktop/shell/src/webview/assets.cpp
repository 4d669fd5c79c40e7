/*
 * Turns a request path into the decompressed bytes and content type of one embedded page file.
 * lookup_asset reduces the path to a key, scans the table for exactly that key, decodes its Brotli
 * data and picks the type from the same key. Nothing is cached, so a repeated request decodes
 * again.
 */
#include "webview/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace webview {

std::string asset_key(std::string_view request_path) {
    // Without either character end is npos and the whole path is kept; "/app.js?v=2#top" becomes
    // "/app.js".
    const auto end = request_path.find_first_of("?#");
    std::string key(request_path.substr(0, end));
    if (key.empty() || key == "/") key = "/index.html";
    return key;
}

std::string_view mime_for(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".png", "image/png"},
        {".map", "application/json"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain"},
        {".mp3", "audio/mpeg"},
    }};
    for (const auto& [ext, mime] : kTypes) {
        // The case must match too: "/logo.PNG" falls through to the octet stream.
        if (key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext) return mime;
    }
    return "application/octet-stream";
}

std::optional<ServedAsset> lookup_asset(std::span<const EmbeddedAsset> assets, std::string_view request_path) {
    const auto key = asset_key(request_path);
    const auto it =
        std::find_if(assets.begin(), assets.end(), [&](const EmbeddedAsset& a) { return a.key && key == a.key; });
    if (it == assets.end()) return std::nullopt;
    ServedAsset served;
    served.body.resize(it->plain_size);
    // Goes in as the room in the buffer and comes back as the bytes written, so a short result is
    // caught below.
    std::size_t decoded = served.body.size();
    const auto rc =
        BrotliDecoderDecompress(it->size, it->data, &decoded, reinterpret_cast<uint8_t*>(served.body.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != it->plain_size) return std::nullopt;
    served.mime = std::string(mime_for(key));
    return served;
}

}  // namespace webview
