/*
 * Splits an absolute URL into the pieces a connection needs and derives an HTTP base address from
 * a relay URL. parse_endpoint fills an Endpoint in one pass and returns at the first rule the URL
 * breaks, so a caller gets a complete Endpoint or an error. relay_http_base is plain text surgery
 * and does not validate its input.
 */
#include "net/endpoint.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

namespace tandrel::net {

namespace urls = boost::urls;

namespace {

// Runs on the decoded host, where a percent-encoded space, slash or @ has become the real
// character, which the URL grammar alone lets through.
bool host_is_plain(std::string_view host) {
    for (unsigned char c : host)
        if (c <= 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '@') return false;
    return !host.empty();
}

EndpointError invalid(std::string_view why) {
    return {EndpointError::Kind::Invalid, "invalid url: " + std::string(why)};
}

}  // namespace

std::expected<Endpoint, EndpointError> parse_endpoint(std::string_view url, UrlFamily family) {
    auto parsed = urls::parse_absolute_uri(url);
    if (!parsed) return std::unexpected(invalid("not an absolute URL"));
    const urls::url_view& u = *parsed;
    Endpoint ep;
    const auto scheme = u.scheme_id();
    std::string_view default_port;
    if (family == UrlFamily::Http && (scheme == urls::scheme::http || scheme == urls::scheme::https)) {
        ep.tls = scheme == urls::scheme::https;
        default_port = ep.tls ? "443" : "80";
    } else if (family == UrlFamily::WebSocket && (scheme == urls::scheme::ws || scheme == urls::scheme::wss)) {
        ep.tls = scheme == urls::scheme::wss;
        default_port = ep.tls ? "443" : "80";
    } else {
        return std::unexpected(EndpointError{EndpointError::Kind::Scheme,
                                             fmt::format("unsupported url scheme: {}", std::string_view(u.scheme()))});
    }
    if (!u.has_authority()) return std::unexpected(invalid("no host"));
    ep.host = u.host_address();
    if (!host_is_plain(ep.host)) return std::unexpected(invalid("bad host"));
    ep.port = u.has_port() ? std::string(u.port()) : std::string(default_port);
    // A URL may end its authority with a bare colon: has_port() is then true but the port is
    // empty, and the scheme's default applies.
    if (ep.port.empty()) ep.port = default_port;
    // Leaves out user information but keeps IPv6 brackets and a port written in the URL.
    ep.host_header = std::string(u.encoded_host_and_port());
    std::string path = std::string(u.encoded_path());
    if (path.empty()) path = "/";
    ep.target = path;
    if (u.has_query()) ep.target += "?" + std::string(u.encoded_query());
    ep.display = fmt::format("{}://{}{}", std::string_view(u.scheme()), ep.host_header, path);
    return ep;
}

// With fewer than three slashes the whole text is kept. A wss URL for h:8443/v1 becomes https with
// h:8443 and no trailing slash.
std::string relay_http_base(std::string_view relay_url) {
    std::size_t cut = relay_url.size();
    std::size_t slashes = 0;
    for (std::size_t i = 0; i < relay_url.size(); ++i) {
        if (relay_url[i] == '/' && ++slashes == 3) {
            cut = i;
            break;
        }
    }
    std::string base(relay_url.substr(0, cut));
    auto replace_all = [&](std::string_view from, std::string_view to) {
        for (std::size_t at = base.find(from); at != std::string::npos; at = base.find(from, at + to.size()))
            base.replace(at, from.size(), to);
    };
    replace_all("wss://", "https://");
    replace_all("ws://", "http://");
    return base;
}

}  // namespace tandrel::net
