// The daemon's one HTTP/1.1 client: the HTTP adapter, its tool loop and the public-key fetch use it.
//
// - TLS peers are verified against the system's trust store (plus, for tests, one extra CA file),
//   with SNI and host name verification.
// - Each request has a connect limit (name lookup, TCP and TLS) and a total limit that runs from the
//   start of the request to the end of its body; a body read after the limit fails with Timeout.
// - Headers go out in the order given, after the client's own "host"; "accept: */*" is added when the
//   request names no accept header; content-length is set for a body. A name or value with CR, LF or
//   NUL (or a name that is no HTTP token) fails the send before anything is sent.
// - Error texts name the address as scheme, host, port and path only: never its query, user info or
//   any header value.
// - Interim answers (1xx but 101) are read and passed over: the answer handed back is the final one.
// - Bodies are read whole (read_body, capped at max_body_bytes) or piece by piece as they arrive
//   (next_piece, no cap).
// - Every wait honours Asio cancellation; abandoning a request closes its connection.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::net {

struct HttpHeader {
    std::string name;
    std::string value;
};

// Not an aggregate on purpose, so that callers name their request rather than brace a temporary inside a
// co_await (g++ 12 and coroutines, CONTRIBUTING.md).
struct HttpRequest {
    HttpRequest() = default;
    HttpRequest(std::string method_text, std::string url_text, std::vector<HttpHeader> header_list = {},
                std::optional<std::string> body_text = std::nullopt)
        : method(std::move(method_text)),
          url(std::move(url_text)),
          headers(std::move(header_list)),
          body(std::move(body_text)) {}

    std::string method = "GET";  // sent as given
    std::string url;             // absolute http:// or https:// URL
    std::vector<HttpHeader> headers{};
    std::optional<std::string> body{};  // sent with content-length when present, whatever the method
};

enum class HttpErrorKind {
    BadRequest,    // invalid URL, scheme, method or header; nothing was sent
    Connect,       // name lookup or TCP connect failed, or the connect limit ran out
    Tls,           // TLS handshake or certificate verification failed; from create, the TLS context or
                   // the extra CA file could not be set up
    Send,          // writing the request failed
    Timeout,       // the total limit ran out
    Idle,          // next_piece's idle limit ran out; the connection is closed
    Read,          // reading or parsing the response failed, or the peer closed early
    BodyTooLarge,  // read_body passed max_body_bytes
    Redirect,      // more redirects than allowed ("redirect {address}: too many redirects (more than {})"),
                   // or a refused redirect
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Read;
    std::string text;
};

struct HttpClientOptions {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{60'000};
    std::size_t max_body_bytes = 8u << 20;
    unsigned max_redirects = 0;                            // 0: a 3xx answer is handed back like any other
    std::optional<std::filesystem::path> extra_ca_file{};  // trusted besides the system store (tests)
};

// "404 Not Found"; "599 <unknown status code>" for a code without a standard reason phrase.
std::string status_text(unsigned code);

// One answer, its status line and headers read, its body still on the connection.
class HttpResponse {
public:
    struct Impl;
    HttpResponse();  // holds no answer; every read fails
    explicit HttpResponse(std::unique_ptr<Impl> impl);
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    unsigned status() const;
    std::string status_text() const;  // as net::status_text
    bool is_success() const { return status() >= 200 && status() <= 299; }
    // The first value of the named header (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;

    // The next piece of the body as it arrives; nullopt at its end. With idle_limit, waiting longer
    // than that for data fails with Idle.
    boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next_piece(
        std::optional<std::chrono::milliseconds> idle_limit = std::nullopt);
    // The rest of the body, at most the client's max_body_bytes.
    boost::asio::awaitable<std::expected<std::string, HttpError>> read_body();

private:
    std::unique_ptr<Impl> impl_;
};

struct HttpReply {
    unsigned status = 0;
    std::string status_text;
    std::string body;
};

class HttpClient {
public:
    struct Shared;
    // Fails with Tls when the TLS context or the extra CA file cannot be set up.
    static std::expected<std::shared_ptr<HttpClient>, HttpError> create(HttpClientOptions options = {});
    explicit HttpClient(std::shared_ptr<const Shared> shared);
    ~HttpClient();

    const HttpClientOptions& options() const;

    // Sends the request on a new connection and waits for the status line and headers, following
    // redirects when the options allow them.
    boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request) const;
    // send, then read_body.
    boost::asio::awaitable<std::expected<HttpReply, HttpError>> fetch(HttpRequest request) const;

private:
    std::shared_ptr<const Shared> shared_;
};

// A header name or value that may not be sent: a name that is no HTTP token, a value with CR, LF,
// NUL or another control character but tab.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

}  // namespace tandrel::net
