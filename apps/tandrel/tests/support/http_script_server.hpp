// A scripted HTTP/1.1 server on 127.0.0.1 for client and adapter tests. Written on blocking POSIX
// sockets and OpenSSL's own SSL API (not on the client's Beast/Asio code), one thread per connection.
//
//     ScriptedHttpServer server([](const RecordedRequest& r) {
//         return HttpScript{HttpStep::send(chunked_head()), HttpStep::send(chunk("data: x\n\n")),
//                           HttpStep::delay(50ms), HttpStep::send(kLastChunk)};
//     });
//     client.send({.url = server.url("/v1")});
//     server.requests()[0].header_values("content-type");
//
// Every request is recorded (headers in arrival order, duplicates kept) before its script runs; the
// connection is closed after the script.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandrel::test_support {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string body;

    // Values of every header with this name (case-insensitive), in order.
    std::vector<std::string> header_values(std::string_view name) const;
};

struct HttpStep {
    enum class Kind { Send, Delay, Stall, Close };
    Kind kind = Kind::Send;
    std::string bytes;
    std::chrono::milliseconds duration{0};

    static HttpStep send(std::string bytes) { return {Kind::Send, std::move(bytes), {}}; }
    static HttpStep delay(std::chrono::milliseconds d) { return {Kind::Delay, {}, d}; }
    // Sends nothing more and keeps the connection open until the client leaves or the server stops.
    static HttpStep stall() { return {Kind::Stall, {}, {}}; }
    // Closes the connection at once, even mid-body.
    static HttpStep close() { return {Kind::Close, {}, {}}; }
};
using HttpScript = std::vector<HttpStep>;

// "HTTP/1.1 <status> <reason>\r\n" + headers + content-length + body.
std::string http_response(int status, std::string_view reason, std::string_view body,
                          const std::vector<std::string>& header_lines = {"Content-Type: application/json"});
// The head of a chunked answer.
std::string chunked_head(int status = 200, std::string_view reason = "OK",
                         const std::vector<std::string>& header_lines = {"Content-Type: text/event-stream"});
// One chunk of a chunked body.
std::string chunk(std::string_view data);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";
// A chat service's answer body in a tool round: a call of echo_builtin with {"text":"hi"}, or, once the
// request carries the tool's result, the reply "tool said hi".
std::string echo_tool_chat_body(const RecordedRequest& request);
// Two interim answers, 100 Continue and 103 Early Hints (with a header), as a server may send them
// before its final answer.
inline constexpr std::string_view kInterimHeads =
    "HTTP/1.1 100 Continue\r\n\r\n"
    "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";

struct ServerTlsPem {
    std::string cert_pem;
    std::string key_pem;
};

class ScriptedHttpServer {
public:
    using Handler = std::function<HttpScript(const RecordedRequest&)>;
    explicit ScriptedHttpServer(Handler handler, std::optional<ServerTlsPem> tls = std::nullopt);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" (or https, or with another host name) followed by `path`.
    std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;
    std::vector<RecordedRequest> requests() const;
    // Connections accepted, TLS handshakes that failed included.
    int connections() const;
    // Connections whose TLS handshake failed.
    int tls_failures() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tandrel::test_support
