#include "pubkey_fetch.hpp"

#include "net/http_client.hpp"

namespace tandrel {

std::optional<std::string> pubkeys_path(std::string_view user_id) {
    if (user_id == "." || user_id == "..") return std::nullopt;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string path = "/auth/users/";
    for (const char ch : user_id) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            path += ch;
        } else {
            path += '%';
            path += kHex[c >> 4];
            path += kHex[c & 0x0f];
        }
    }
    path += "/pubkeys";
    return path;
}

namespace {

// One text for every answer body that cannot be read or is not a key listing.
constexpr std::string_view kUndecodableBody = "response body could not be decoded";

}  // namespace

boost::asio::awaitable<std::expected<std::vector<std::string>, VerifyError>> fetch_pubkeys(std::string base,
                                                                                           std::string user_id,
                                                                                           PubkeyFetchLimits limits) {
    const auto path = pubkeys_path(user_id);
    if (!path) co_return std::unexpected(VerifyError::http("user id cannot be a dot segment"));

    // A fresh client per approval: no connection or answer is reused from one approval to the next.
    net::HttpClientOptions options;
    options.connect_timeout = limits.connect;
    options.total_timeout = limits.total;
    options.max_body_bytes = limits.max_body;
    options.max_redirects = 10;
    auto client = net::HttpClient::create(options);
    if (!client) co_return std::unexpected(VerifyError::http(client.error().text));

    // A named request, not a temporary inside the co_await (g++ 12 and coroutines, CONTRIBUTING.md).
    net::HttpRequest request;
    request.method = "GET";
    request.url = base + *path;
    auto response = co_await (*client)->send(std::move(request));
    if (!response) co_return std::unexpected(VerifyError::http(response.error().text));
    if (!response->is_success()) co_return std::unexpected(VerifyError::http("status " + response->status_text()));

    const auto body = co_await response->read_body();
    if (!body) co_return std::unexpected(VerifyError::http(std::string(kUndecodableBody)));
    auto keys = read_pubkey_entries(*body);
    if (!keys) co_return std::unexpected(VerifyError::http(std::string(kUndecodableBody)));
    co_return std::move(*keys);
}

}  // namespace tandrel
