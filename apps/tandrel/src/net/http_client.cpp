/*
 * Sends HTTP/1.1 requests, each on a connection of its own, and hands back the answer's head with
 * the body still to be read. A request is checked, its URL is parsed, and open_exchange connects,
 * writes the message and reads the head; redirects repeat this from the URL on. The final
 * exchange's state moves into the HttpResponse, which then owns the connection, and body reads go
 * back to the strand the exchange ran on. One absolute deadline, taken when sending starts, bounds
 * connecting, redirects and body alike. Failures come back as HttpError values with a kind and a
 * text.
 */
#include "net/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "net/own_strand.hpp"
#include "net/transport.hpp"

namespace tandrel::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using boost::system::error_code;

// Held by the client and by each exchange, so a response can go on reading after its client is
// gone.
struct HttpClient::Shared {
    HttpClientOptions options;
    std::shared_ptr<asio::ssl::context> tls;
};

// The state of one exchange, from connecting to the last piece of the body. open_exchange sets
// exactly one of `plain` and `tls` before any I/O, and the code below picks the stream by testing
// `tls`.
struct HttpResponse::Impl {
    Impl(std::shared_ptr<const HttpClient::Shared> s, Strand st, Endpoint ep, Clock::time_point dl)
        : shared(std::move(s)), strand(std::move(st)), endpoint(std::move(ep)), deadline(dl) {
        start_parser();
    }

    // A parser for the next head on the connection: the first, or the one after an interim answer.
    void start_parser() {
        // Only the parser is replaced. `buffer` stays as it is, because bytes read past an interim
        // head already belong to the next one.
        parser.emplace();
        parser->header_limit(64 * 1024);
        parser->body_limit(boost::none);  // bounded by the caller: read_body caps, streaming does not
    }

    // The TCP layer under either kind of stream, where expiry times are set and the socket is
    // closed. One of the two streams must exist.
    beast::tcp_stream& tcp() { return tls ? tls->next_layer() : *plain; }

    std::shared_ptr<const HttpClient::Shared> shared;
    Strand strand;
    Endpoint endpoint;
    // Absolute, and shared by all hops of a redirected request; a slow body read has only what
    // connecting and earlier hops left of it.
    Clock::time_point deadline;
    std::unique_ptr<beast::tcp_stream> plain;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
    // Bytes received but not yet parsed. A read of the head may bring the start of the body too,
    // so the same buffer must serve every read on the connection.
    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::buffer_body>> parser;  // always holds one
    // Set by a failed body read or a body over the cap; later reads then report an error without
    // touching the connection.
    bool failed = false;
    // Set once the body's end was seen, so that asking again gives the end again.
    bool finished = false;
    // Where the parser puts decoded body bytes. It lives here and not in a caller's frame, so the
    // pointer given to the parser stays valid while a read is suspended.
    std::array<char, 16 * 1024> piece{};
};

namespace {

// The characters HTTP allows in a token, which is what methods and header names are made of.
bool is_tchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

HttpError error(HttpErrorKind kind, std::string text) { return {kind, std::move(text)}; }

// build_message pastes these parts into the head as they are, so a line break in one of them would
// start a new header line. Run once per send: a redirect keeps the method or sets GET, and keeps
// the headers or drops them all, so it adds nothing unchecked. The error text names the header but
// does not repeat its value.
std::expected<void, HttpError> check_request(const HttpRequest& request) {
    if (request.method.empty() || !std::all_of(request.method.begin(), request.method.end(),
                                               [](char c) { return is_tchar(static_cast<unsigned char>(c)); }))
        return std::unexpected(error(HttpErrorKind::BadRequest, "invalid http method"));
    for (const auto& h : request.headers) {
        if (!is_valid_header_name(h.name))
            return std::unexpected(error(HttpErrorKind::BadRequest, "invalid header name"));
        if (!is_valid_header_value(h.value))
            return std::unexpected(
                error(HttpErrorKind::BadRequest, fmt::format("invalid value for header {}", h.name)));
    }
    return {};
}

// The request head and body as sent. Written by hand because Beast's field list groups a repeated
// name with its first occurrence, and headers must go out exactly in the order given.
std::string build_message(const HttpRequest& request, const Endpoint& endpoint) {
    std::string text =
        fmt::format("{} {} HTTP/1.1\r\nhost: {}\r\n", request.method, endpoint.target, endpoint.host_header);
    bool has_accept = false;
    for (const auto& h : request.headers) {
        text += fmt::format("{}: {}\r\n", h.name, h.value);
        has_accept = has_accept || iequals(h.name, "accept");
    }
    if (!has_accept) text += "accept: */*\r\n";
    // A body that is present but empty still sends a length of 0; without a body there is no such
    // line.
    if (request.body) text += fmt::format("content-length: {}\r\n", request.body->size());
    text += "\r\n";
    if (request.body) text += *request.body;
    return text;
}

// An operation cut off at its expiry may report another error than Beast's timeout, so any error
// at or after the expiry counts as one. A success that arrives late does not.
bool timed_out(const error_code& ec, Clock::time_point expiry) {
    return ec == beast::error::timeout || (ec && Clock::now() >= expiry);
}

HttpError total_timeout_error(const HttpResponse::Impl& s) {
    return error(HttpErrorKind::Timeout, fmt::format("request to {} timed out after {}", s.endpoint.display,
                                                     duration_text(s.shared->options.total_timeout)));
}

// 1xx heads but 101, which ends HTTP on the connection and is only ever the final answer.
bool is_interim(unsigned status) { return status >= 100 && status <= 199 && status != 101; }

template <class Stream>
asio::awaitable<std::expected<void, HttpError>> exchange_head(HttpResponse::Impl& s, Stream& stream,
                                                              const HttpRequest& request) {
    // The write only refers to these bytes, so they must live in this coroutine's frame until it
    // ends.
    const std::string message = build_message(request, s.endpoint);
    // Replaces the shorter connect limit that may still be set on the stream. It holds for the
    // write and for every head read in the loop below.
    s.tcp().expires_at(s.deadline);
    auto [wec, written] =
        co_await asio::async_write(stream, asio::buffer(message), asio::as_tuple(asio::use_awaitable));
    if (timed_out(wec, s.deadline)) co_return std::unexpected(total_timeout_error(s));
    if (wec)
        co_return std::unexpected(
            error(HttpErrorKind::Send, fmt::format("send {}: {}", s.endpoint.display, wec.message())));
    // One round per head: interim answers are skipped until a final one comes, all within the same
    // deadline.
    for (;;) {
        auto [rec, read] =
            co_await http::async_read_header(stream, s.buffer, *s.parser, asio::as_tuple(asio::use_awaitable));
        if (timed_out(rec, s.deadline)) co_return std::unexpected(total_timeout_error(s));
        if (rec)
            co_return std::unexpected(
                error(HttpErrorKind::Read, fmt::format("read {}: {}", s.endpoint.display, rec.message())));
        if (!is_interim(s.parser->get().result_int())) co_return std::expected<void, HttpError>{};
        // An interim answer (100 Continue, 103 Early Hints) has no body; the final one follows it.
        s.start_parser();
    }
}

// Connects (TCP, then TLS when asked), sends the request and reads the answer's head.
asio::awaitable<std::expected<std::unique_ptr<HttpResponse::Impl>, HttpError>> open_exchange(
    std::shared_ptr<const HttpClient::Shared> shared, Strand strand, Endpoint endpoint, const HttpRequest& request,
    Clock::time_point deadline) {
    auto s = std::make_unique<HttpResponse::Impl>(shared, strand, std::move(endpoint), deadline);
    // The connect limit can only shorten what is left of the total. With 10 s to connect and 2 s
    // left after redirects, connecting gets 2 s.
    const auto connect_deadline = std::min(deadline, Clock::now() + shared->options.connect_timeout);
    if (s->endpoint.tls) {
        s->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(asio::any_io_executor(strand), *shared->tls);
    } else {
        s->plain = std::make_unique<beast::tcp_stream>(asio::any_io_executor(strand));
    }
    auto connected = co_await connect_before(s->tcp(), s->endpoint, connect_deadline);
    if (!connected) {
        // Equal deadlines mean that the total limit was the tighter one, so the error names it and
        // not the connect limit.
        if (connected.error().kind == ConnectError::Kind::TimedOut && connect_deadline == deadline)
            co_return std::unexpected(total_timeout_error(*s));
        co_return std::unexpected(error(HttpErrorKind::Connect, connected.error().text));
    }
    if (s->tls) {
        // Has to come before the handshake, which is where the host name is used.
        if (auto ec = prepare_tls(*s->tls, s->endpoint.host))
            co_return std::unexpected(
                error(HttpErrorKind::Tls, fmt::format("tls {}: {}", s->endpoint.display, ec.message())));
        // The same point in time as for the TCP connect, so both steps share one connect limit
        // instead of getting one each.
        s->tcp().expires_at(connect_deadline);
        auto [ec] =
            co_await s->tls->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        // Running out of time here is a Connect or total Timeout error; the Tls kind is left for
        // handshakes that really failed.
        if (timed_out(ec, connect_deadline)) {
            if (connect_deadline == deadline) co_return std::unexpected(total_timeout_error(*s));
            co_return std::unexpected(
                error(HttpErrorKind::Connect, fmt::format("tls {}: timed out", s->endpoint.display)));
        }
        if (ec)
            co_return std::unexpected(
                error(HttpErrorKind::Tls, fmt::format("tls {}: {}", s->endpoint.display, ec.message())));
    }
    std::expected<void, HttpError> head;
    if (s->tls) {
        head = co_await exchange_head(*s, *s->tls, request);
    } else {
        head = co_await exchange_head(*s, *s->plain, request);
    }
    if (!head) co_return std::unexpected(std::move(head.error()));
    co_return s;
}

// The other 3xx answers, such as 300 and 304, go back to the caller as they are.
bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request to send after a redirect answer, or an error when the redirect may not be followed.
std::expected<HttpRequest, HttpError> follow_redirect(const HttpRequest& previous, unsigned status,
                                                      const std::string& location) {
    // The location may be relative, so it is resolved against the URL that gave this answer, not
    // the first one of the chain.
    auto base = urls::parse_absolute_uri(previous.url);
    auto reference = urls::parse_uri_reference(location);
    if (!base || !reference) return std::unexpected(error(HttpErrorKind::Redirect, "redirect to an invalid location"));
    urls::url next;
    if (!urls::resolve(*base, *reference, next))
        return std::unexpected(error(HttpErrorKind::Redirect, "redirect to an invalid location"));
    // A fragment is not sent to servers, and the absolute-URI grammar that the next round parses
    // with has no place for one.
    next.remove_fragment();
    // Going from http to https is allowed. A move from http to some other scheme passes here and
    // is refused by parse_endpoint in the next round.
    if (base->scheme_id() == urls::scheme::https && next.scheme_id() != urls::scheme::https)
        return std::unexpected(error(HttpErrorKind::Redirect, "redirect from https to another scheme refused"));
    HttpRequest request = previous;
    request.url = std::string(next.buffer());
    // A 303 turns any method into GET, a 301 or 302 only a POST. A PUT answered with 302, or a
    // POST answered with 307, is sent again with its method and body. Dropping the body also drops
    // content-length, which build_message derives from it.
    if (status == 303 || ((status == 301 || status == 302) && previous.method == "POST")) {
        request.method = "GET";
        request.body.reset();
    }
    // Headers chosen for one origin (credentials among them) are not handed to another.
    if (base->encoded_host_and_port() != next.encoded_host_and_port() || base->scheme_id() != next.scheme_id())
        request.headers.clear();
    return request;
}

asio::awaitable<std::expected<HttpResponse, HttpError>> send_on_strand(std::shared_ptr<const HttpClient::Shared> shared,
                                                                       Strand strand, HttpRequest request) {
    // Taken once, before the loop, so a chain of redirects cannot stretch the total time.
    const auto deadline = Clock::now() + shared->options.total_timeout;
    if (auto checked = check_request(request); !checked) co_return std::unexpected(std::move(checked.error()));
    for (unsigned redirects = 0;; ++redirects) {
        auto endpoint = parse_endpoint(request.url, UrlFamily::Http);
        if (!endpoint) co_return std::unexpected(error(HttpErrorKind::BadRequest, std::move(endpoint.error().text)));
        auto opened = co_await open_exchange(shared, strand, std::move(*endpoint), request, deadline);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        // Copied now, because the exchange is moved into the response on the next line and the
        // error below still needs the name.
        const std::string answered_by = (*opened)->endpoint.display;
        // Owns this hop's connection. When a redirect is followed it is destroyed at the end of
        // the round, which drops the connection without reading the redirect's body.
        HttpResponse response(std::move(*opened));
        auto location = response.header("location");
        // With max_redirects at 0 a redirect is an ordinary answer for the caller, as is one
        // without a location.
        if (shared->options.max_redirects == 0 || !is_redirect(response.status()) || !location) co_return response;
        // `redirects` counts those already followed. With a limit of 3, the redirects met at 0, 1
        // and 2 are followed and the one met at 3 fails, so at most four requests go out.
        if (redirects >= shared->options.max_redirects)
            co_return std::unexpected(
                error(HttpErrorKind::Redirect, fmt::format("redirect {}: too many redirects (more than {})",
                                                           answered_by, shared->options.max_redirects)));
        auto next = follow_redirect(request, response.status(), *location);
        if (!next) co_return std::unexpected(std::move(next.error()));
        request = std::move(*next);
    }
}

template <class Stream>
asio::awaitable<std::expected<std::optional<std::string>, HttpError>> read_piece(
    HttpResponse::Impl& s, Stream& stream, std::optional<std::chrono::milliseconds> idle_limit) {
    // Goes round again when a read brought only framing, such as a chunk header, and no body
    // bytes.
    for (;;) {
        // Checked before reading, because the message may have been complete with its head or with
        // the last piece; another read could then wait for bytes that never come.
        if (s.parser->is_done()) {
            s.finished = true;
            co_return std::optional<std::string>{};
        }
        // The parser moves the pointer on and lowers the size as it stores bytes, so both are set
        // anew before each read.
        auto& body = s.parser->get().body();
        body.data = s.piece.data();
        body.size = s.piece.size();
        body.more = true;
        // The idle time starts over with each read, while the total deadline stays where it is.
        const auto expiry = idle_limit ? std::min(s.deadline, Clock::now() + *idle_limit) : s.deadline;
        s.tcp().expires_at(expiry);
        auto [ec, n] = co_await http::async_read_some(stream, s.buffer, *s.parser, asio::as_tuple(asio::use_awaitable));
        // Only says that `piece` is full. The bytes in it are good and the rest follows with the
        // next call.
        if (ec == http::error::need_buffer) ec = {};
        // `size` now holds the room left over: 16384 minus 16000 left means 384 bytes came.
        const std::size_t got = s.piece.size() - body.size;
        if (ec) {
            s.failed = true;
            if (timed_out(ec, expiry)) {
                // The expiry is earlier than the deadline only when an idle limit set it, so
                // idle_limit has a value here.
                if (expiry < s.deadline)
                    co_return std::unexpected(
                        error(HttpErrorKind::Idle,
                              fmt::format("read {}: no data for {}", s.endpoint.display, duration_text(*idle_limit))));
                co_return std::unexpected(total_timeout_error(s));
            }
            co_return std::unexpected(
                error(HttpErrorKind::Read, fmt::format("read {}: {}", s.endpoint.display, ec.message())));
        }
        // An empty string is never returned as a piece, so the empty optional alone marks the end.
        if (got > 0) co_return std::optional<std::string>(std::string(s.piece.data(), got));
    }
}

asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next_piece_on_strand(
    HttpResponse::Impl& s, std::optional<std::chrono::milliseconds> idle_limit) {
    // The end and an earlier failure are both remembered in the state, so neither case reads from
    // the connection again.
    if (s.finished) co_return std::optional<std::string>{};
    if (s.failed)
        co_return std::unexpected(
            error(HttpErrorKind::Read, fmt::format("read {}: connection already failed", s.endpoint.display)));
    if (s.tls) co_return co_await read_piece(s, *s.tls, idle_limit);
    co_return co_await read_piece(s, *s.plain, idle_limit);
}

// Collects what is left of the body; pieces already taken through next_piece are not part of it.
// No idle limit applies, only the total deadline.
asio::awaitable<std::expected<std::string, HttpError>> read_body_on_strand(HttpResponse::Impl& s) {
    std::string body;
    const std::size_t cap = s.shared->options.max_body_bytes;
    for (;;) {
        auto piece = co_await next_piece_on_strand(s, std::nullopt);
        if (!piece) co_return std::unexpected(std::move(piece.error()));
        if (!*piece) co_return body;
        // Tested before appending, so the text never grows past the cap. A body of exactly the
        // cap's size is accepted.
        if (body.size() + (*piece)->size() > cap) {
            // The rest of the body is still on its way: closing the socket stops it, and the flag
            // keeps later reads off the closed connection.
            s.failed = true;
            beast::error_code ignored;
            s.tcp().socket().close(ignored);
            co_return std::unexpected(
                error(HttpErrorKind::BodyTooLarge,
                      fmt::format("read {}: body larger than {} bytes", s.endpoint.display, cap)));
        }
        body += **piece;
    }
}

// For a response that holds no exchange, because it was moved from or built by the default
// constructor.
HttpError moved_from_error() { return error(HttpErrorKind::Read, "response already consumed"); }

}  // namespace

bool is_valid_header_name(std::string_view name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Tabs, bytes from 0x80 up and an empty value pass; the other control characters, CR and LF among
// them, do not.
bool is_valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

std::string status_text(unsigned code) {
    // Registered phrases that the HTTP library's own table lacks.
    if (code == 103) return "103 Early Hints";
    if (code == 425) return "425 Too Early";
    // The phrase comes from the library's table for the code, not from what the server wrote in
    // its status line.
    const auto status = http::int_to_status(code);
    if (status == http::status::unknown) return fmt::format("{} <unknown status code>", code);
    return fmt::format("{} {}", code, std::string_view(http::obsolete_reason(status)));
}

HttpResponse::HttpResponse() = default;
HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
// Defaulted here, after Impl is defined, because unique_ptr needs the complete type to delete it.
HttpResponse::~HttpResponse() = default;

// Gives 0 when there is no exchange, which status_text then shows as an unknown code. The head
// stays in the parser, so this works before, during and after reading the body.
unsigned HttpResponse::status() const { return impl_ ? impl_->parser->get().result_int() : 0; }

std::string HttpResponse::status_text() const { return net::status_text(status()); }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    if (!impl_) return std::nullopt;
    const auto& fields = impl_->parser->get();
    // Beast compares names without regard to case and finds the first field of that name; later
    // repeats are not reported.
    auto it = fields.find(beast::string_view(name.data(), name.size()));
    if (it == fields.end()) return std::nullopt;
    return std::string(it->value());
}

asio::awaitable<std::expected<std::optional<std::string>, HttpError>> HttpResponse::next_piece(
    std::optional<std::chrono::milliseconds> idle_limit) {
    if (!impl_) co_return std::unexpected(moved_from_error());
    // The read works on this state by reference, so the response must not be destroyed before the
    // read has ended. Moving it leaves the state where it is on the heap.
    Impl& s = *impl_;
    co_return co_await run_on_strand(s.strand, next_piece_on_strand(s, idle_limit));
}

asio::awaitable<std::expected<std::string, HttpError>> HttpResponse::read_body() {
    if (!impl_) co_return std::unexpected(moved_from_error());
    Impl& s = *impl_;
    // Runs on the exchange's own strand, whichever executor the caller is on, so that it stays in
    // step with the handlers of the connection.
    co_return co_await run_on_strand(s.strand, read_body_on_strand(s));
}

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(HttpClientOptions options) {
    // Built once and shared by all exchanges, so a context that cannot be made fails here and no
    // client comes into being. It reads `options`, so it must come before they are moved below.
    auto tls = make_client_tls_context(options.extra_ca_file);
    if (!tls) return std::unexpected(error(HttpErrorKind::Tls, std::move(tls.error().text)));
    auto shared = std::make_shared<Shared>(Shared{std::move(options), std::move(*tls)});
    return std::make_shared<HttpClient>(std::move(shared));
}

HttpClient::HttpClient(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const { return shared_->options; }

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
    // Each exchange runs on a strand of its own, so a cancellation from another thread is delivered
    // in step with the exchange's own handlers.
    Strand strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await run_on_strand(strand, send_on_strand(shared_, strand, std::move(request)));
}

// Any status counts as success here, 404 and 500 included; only a failed exchange or body read
// gives an error.
asio::awaitable<std::expected<HttpReply, HttpError>> HttpClient::fetch(HttpRequest request) const {
    auto response = co_await send(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto body = co_await response->read_body();
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return HttpReply{response->status(), response->status_text(), std::move(*body)};
}

}  // namespace tandrel::net
