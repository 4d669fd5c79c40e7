// An in-process WebSocket server on 127.0.0.1 for tests: the relay's agent endpoint, or any WebSocket peer.
//
// It is written on plain Asio with a small WebSocket layer of its own (not the daemon's client library), runs
// on one thread of its own, and lets a test script every frame by hand:
//
//     TestRelay relay;                                   // ws://127.0.0.1:<port>/agent/connect
//     config.relay_url = relay.url();
//     auto conn = relay.accept();                        // the next upgraded connection (or nullptr on time-out)
//     auto reg = conn->next_json();                      // the daemon's first frame
//     conn->send_text(R"({"op":"registered","conn_id":7})");
//     conn->send_ping(); conn->send_binary("x"); conn->send_close(); conn->drop();
//
// Every wait takes a time-out and gives nullopt/false/nullptr when it runs out; nothing here throws on a
// peer's misbehaviour. Options: TLS with a PEM certificate (see test_tls.hpp), a fixed port (to restart a
// relay where the last one listened), an upgrade answer other than 101 or a 101 with another reason phrase,
// automatic "registered" replies and automatic {"op":"pong"} answers to the daemon's {"op":"ping"} frames,
// and answers to plain HTTP requests.
#pragma once
#include <nlohmann/json.hpp>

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

using namespace std::chrono_literals;

struct TestRelayTls {
    std::string cert_pem;  // the server's certificate (chain)
    std::string key_pem;   // its private key
};

// The answer to a plain HTTP request on the relay's origin (the account server's routes, such as a
// user's public keys); requests without "Upgrade: websocket" get one and the connection is closed.
struct TestHttpReply {
    int status = 404;
    std::string reason = "Not Found";
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
};
using TestHttpHandler = std::function<TestHttpReply(const std::string& target)>;

struct TestRelayOptions {
    std::uint16_t port = 0;                              // 0: any free port; else this one (address reuse is on)
    std::optional<TestRelayTls> tls;                     // wss:// when set
    std::string host = "127.0.0.1";                      // host name written into url(); TLS tests use "localhost"
    int upgrade_status = 101;                            // any other status refuses every upgrade with that status
    std::string upgrade_reason = "Switching Protocols";  // the reason phrase of the 101 answer
    bool auto_register = false;  // answer a "register" frame with {"op":"registered","conn_id":N}
    bool answer_pings = false;   // answer {"op":"ping"} with {"op":"pong"}
    bool keep_texts = true;      // texts_so_far(); off for long streams, which it would hoard
    TestHttpHandler http;        // plain HTTP requests; none: 404
};

struct WsFrame {
    enum class Kind { Text, Binary, Close, Ping, Pong };
    Kind kind = Kind::Text;
    std::string payload;
};

class TestRelayConnection {
public:
    virtual ~TestRelayConnection() = default;

    // The upgrade request as received.
    virtual std::string request_target() const = 0;                                        // e.g. "/agent/connect"
    virtual std::vector<std::pair<std::string, std::string>> request_headers() const = 0;  // in order
    virtual std::optional<std::string> header(std::string_view name) const = 0;            // case-insensitive

    // Frames from the peer. Text and Binary messages arrive whole (fragments joined); the peer's Ping,
    // Pong and Close frames are queued too (a Ping is also answered with a Pong at once).
    virtual std::optional<WsFrame> next_frame(std::chrono::milliseconds timeout = 10s) = 0;
    // The next Text message, skipping other frames and, when asked, the exact text {"op":"ping"}.
    virtual std::optional<std::string> next_text(std::chrono::milliseconds timeout = 10s, bool skip_pings = true) = 0;
    virtual std::optional<nlohmann::json> next_json(std::chrono::milliseconds timeout = 10s,
                                                    bool skip_pings = true) = 0;
    // Discards Text messages until one whose "op" equals `op`.
    virtual std::optional<nlohmann::json> wait_for_op(std::string_view op, std::chrono::milliseconds timeout = 10s) = 0;
    // Every Text message received so far, pings included, in order (also those already taken).
    virtual std::vector<std::string> texts_so_far() const = 0;
    // Hands each later Text message to `take` on the relay's own thread as it arrives; a message that
    // `take` returns true for is not queued for next_frame. For a stream that a hand-over per message
    // to the test's thread would slow down. An empty function ends it.
    virtual void take_texts(std::function<bool(std::string_view)> take) = 0;

    // Frames to the peer; queued and written in order.
    virtual void send_text(std::string text) = 0;
    virtual void send_binary(std::string bytes) = 0;
    virtual void send_ping(std::string payload = {}) = 0;
    virtual void send_close(std::uint16_t code = 1000) = 0;
    virtual void send_raw(std::string bytes) = 0;  // bytes straight onto the socket
    // Stops reading from the socket (the peer's sends pile up in the kernel), and starts again.
    virtual void pause_reading() = 0;
    virtual void resume_reading() = 0;
    // Closes the TCP connection without a Close frame.
    virtual void drop() = 0;

    // True once the peer closed its side (TCP end or a Close frame) or drop() was called.
    virtual bool wait_closed(std::chrono::milliseconds timeout = 10s) = 0;
    virtual bool closed() const = 0;
};

class TestRelay {
public:
    explicit TestRelay(TestRelayOptions options = {});
    ~TestRelay();
    TestRelay(const TestRelay&) = delete;
    TestRelay& operator=(const TestRelay&) = delete;

    std::uint16_t port() const;
    // "ws://" or "wss://", the host, the port and `path`.
    std::string url(std::string_view path = "/agent/connect") const;
    // The account server's base on the same origin ("http://host:port").
    std::string http_base() const;

    // The next connection that completed the upgrade, in arrival order.
    std::shared_ptr<TestRelayConnection> accept(std::chrono::milliseconds timeout = 10s);
    // TCP connections accepted so far, upgraded or not.
    std::size_t connections_seen() const;
    // Targets of the plain HTTP requests answered so far, in arrival order.
    std::vector<std::string> http_targets() const;

    // Closes the listener and every connection without Close frames (the relay "dies"). Idempotent.
    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// A 127.0.0.1 port on which nothing listens (bound once and released).
std::uint16_t unused_port();

// The relay's "invoke" frame: a run of `adapter` with `prompt`, asked by `caller` in room "room-1".
std::string invoke_frame(std::string_view invocation_id, std::string_view adapter, std::string_view prompt,
                         std::string_view caller = "user-1");

}  // namespace tandrel::test_support
