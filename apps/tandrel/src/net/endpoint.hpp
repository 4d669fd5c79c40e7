// Reading an absolute URL into what a connection needs: the host and port to dial, the Host header and
// the request target, and a display form for error texts that never repeats user information or query.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace tandrel::net {

// Where one absolute URL points.
struct Endpoint {
    bool tls = false;
    std::string host;  // for name lookup, SNI and verification (IPv6 without brackets)
    std::string port;
    std::string host_header;  // host[:port] as written in the URL
    std::string target;       // path (at least "/") and query
    std::string display;      // scheme://host[:port]/path: no user info, no query, for error texts
};

enum class UrlFamily { Http, WebSocket };

// Why a URL names no endpoint; `text` never repeats the URL's query.
struct EndpointError {
    enum class Kind {
        Invalid,  // "invalid url: not an absolute URL", "invalid url: no host", "invalid url: bad host"
        Scheme,   // "unsupported url scheme: {scheme}": not one of the family's two
    };
    Kind kind = Kind::Invalid;
    std::string text;
};

// http/https (or ws/wss) absolute URL.
std::expected<Endpoint, EndpointError> parse_endpoint(std::string_view url, UrlFamily family);

// The account server's base address beside a relay: relay_url up to its third "/", with
// wss:// -> https://, ws:// -> http://.
std::string relay_http_base(std::string_view relay_url);

}  // namespace tandrel::net
