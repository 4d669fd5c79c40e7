/*
 * Makes one GET request and hands back its status and body, or an error text. The URL is checked
 * first, then the headers are awaited, then the body is read in pieces under a size cap and a
 * deadline. A status outside 2xx is still a result and not an error, so the caller has to judge
 * it.
 */
#include "updater/http_fetch.hpp"

#include <memory>

#include <libsoup/soup.h>

namespace velmora_updater {
namespace {

struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

// Takes over err and frees it, so the caller must not use it afterwards.
std::string error_text(GError* err) {
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return text;
}

}  // namespace

// GLib gives an IPv6 host without its brackets, so [::1] is compared as "::1". Hosts are matched
// whole: "localhost.example" does not count as loopback.
bool allowed_url(std::string_view url) {
    GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return false;
    // Copied out because the getters return pointers into uri, which is freed below.
    const std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
    const std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    g_uri_unref(uri);
    if (scheme == "https") return !host.empty();
    return scheme == "http" && (host == "127.0.0.1" || host == "::1" || host == "localhost");
}

std::expected<FetchResult, UpdateError> http_get(const std::string& url, const char* accept, const FetchLimits& limits,
                                                 const FetchProgress& progress, GCancellable* cancel) {
    if (!allowed_url(url)) return update_error(UpdateError::Kind::Fetch, "the update endpoint must use https");
    const auto deadline = std::chrono::steady_clock::now() + limits.total;
    const auto io = static_cast<guint>(limits.io_timeout.count());
    Ref<SoupSession> session(soup_session_new_with_options("timeout", io, "idle-timeout", io, nullptr));
    Ref<SoupMessage> msg(soup_message_new("GET", url.c_str()));
    if (!msg) return update_error(UpdateError::Kind::Fetch, "invalid update URL");
    // A 3xx answer comes back as a plain status, so a redirect cannot lead to a URL that
    // allowed_url has not seen.
    soup_message_add_flags(msg.get(), SOUP_MESSAGE_NO_REDIRECT);
    soup_message_headers_replace(soup_message_get_request_headers(msg.get()), "Accept", accept);

    GError* err = nullptr;
    Ref<GInputStream> in(soup_session_send(session.get(), msg.get(), cancel, &err));
    if (!in) return update_error(UpdateError::Kind::Fetch, "request failed: " + error_text(err));

    FetchResult result;
    result.status = soup_message_get_status(msg.get());
    auto* headers = soup_message_get_response_headers(msg.get());
    std::optional<std::uint64_t> length;
    // Only a Content-Length body has a length to announce; for a chunked one, length stays empty
    // and the cap is kept by the read loop alone.
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) {
        length = static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
        if (*length > limits.max_bytes)
            return update_error(UpdateError::Kind::Fetch, "the response is larger than allowed");
    }
    const bool success = result.status >= 200 && result.status < 300;
    if (success && progress.started) progress.started(length);

    char buf[64 * 1024];
    for (;;) {
        // Looked at between reads; a read that stalls is ended by the session's I/O timeout.
        if (std::chrono::steady_clock::now() > deadline)
            return update_error(UpdateError::Kind::Fetch, "the request took too long");
        const gssize n = g_input_stream_read(in.get(), buf, sizeof buf, cancel, &err);
        if (n < 0) return update_error(UpdateError::Kind::Fetch, "reading the response failed: " + error_text(err));
        if (n == 0) break;
        // Tested before the append, so body never grows past the cap; a body of exactly max_bytes
        // still passes.
        if (result.body.size() + static_cast<std::size_t>(n) > limits.max_bytes) {
            return update_error(UpdateError::Kind::Fetch, "the response is larger than allowed");
        }
        result.body.append(buf, static_cast<std::size_t>(n));
        if (success && progress.chunk) progress.chunk(static_cast<std::size_t>(n));
    }
    g_input_stream_close(in.get(), nullptr, nullptr);
    return result;
}

}  // namespace velmora_updater
