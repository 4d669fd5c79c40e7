// The daemon's WebSocket client (ws:// and wss://), used by the relay link and the WebSocket adapter,
// and what a dial (net/websocket_dial.hpp) gives. Callers see whole messages and never include the
// WebSocket library: the client is compiled once for plain TCP and once for TLS, each in a file of
// its own.
//
// - read: the next message, or how the wait ended. A read cut short by its limit or by a cancellation
//   stays pending on the connection: the next read continues it, and close lets it see the closing
//   handshake. Pings are answered and the peer's Close is answered by the client itself.
// - Every operation runs on the strand the connection was dialled on, and must be started from it.
// - The last handle closes the socket, so a read still pending then ends and nothing is left behind.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::net {

using Clock = std::chrono::steady_clock;

// The largest message either way.
inline constexpr std::size_t kWebSocketMaxMessageBytes = 16u << 20;

struct WebSocketRead {
    enum class Kind {
        Text,       // `data` holds the message
        Binary,     // `data` holds the message's bytes
        Control,    // a Ping or Pong arrived while the caller asked to stop on one
        Closed,     // the peer's Close frame
        Error,      // `data` holds the client's error text (a dropped connection is one)
        TimedOut,   // the deadline passed, or the connection was silent for the silence limit
        Abandoned,  // the waiting coroutine was cancelled
    };
    Kind kind = Kind::Error;
    std::string data;
};

struct WebSocketReadLimit {
    Clock::time_point deadline = Clock::time_point::max();
    // Ends the wait when no frame of any kind (control frames included) arrived for this long, counted
    // from the call or the last frame.
    std::optional<std::chrono::milliseconds> silence;
    bool stop_on_control = false;
};

// A message that could not be written; `text` is the client's error text (a dropped connection is one).
struct WebSocketWriteError {
    std::string text;
};

class WebSocketClient {
public:
    // Letting go of the client closes its socket once what was written has gone out, or after a few
    // seconds when the peer takes none of it.
    virtual ~WebSocketClient() = default;
    // One whole Text message, written and flushed.
    virtual boost::asio::awaitable<std::expected<void, WebSocketWriteError>> write_text(std::string_view text) = 0;
    // Writes one small Text message at once, with nothing to wait for, when the socket can take it so;
    // false leaves it unwritten, for write_text. Called between whole messages, on the client's executor.
    virtual bool write_text_now(std::string_view text) = 0;
    virtual boost::asio::awaitable<WebSocketRead> read(WebSocketReadLimit limit) = 0;
    // Sends Close without code or reason and waits, at most the dial's close limit, for the closing
    // handshake; a read still pending ends with it. Without a close limit the socket is closed at once.
    virtual boost::asio::awaitable<void> close() = 0;
    // Closes the socket at once; operations in flight end with an error.
    virtual void abort() = 0;
    // The executor every operation runs on.
    virtual boost::asio::any_io_executor executor() const = 0;
};

struct WebSocketDialOptions {
    // Set: "Authorization: Bearer <token>" is the only header beyond the standard handshake.
    // None: the client's own default opening handshake.
    std::optional<std::string> bearer_token;
    // Trusted for wss:// besides the system store.
    std::optional<std::filesystem::path> extra_ca_file;
    // Bounds the closing handshake, whichever side starts it.
    std::optional<std::chrono::milliseconds> close_limit;
};

struct DialedWebSocket {
    std::shared_ptr<WebSocketClient> client;
    std::string status;  // the upgrade answer's status with its standard reason phrase: "101 Switching Protocols"
};

struct WebSocketDialError {
    enum class Step {
        Connect,  // the TLS context, name lookup or TCP connect: `text` names what failed
        Tls,      // the TLS handshake or its set-up: `text` is the client's error text
        Upgrade,  // the opening handshake: `text` is the client's error text
    };
    Step step = Step::Connect;
    bool timed_out = false;
    std::string text;
};

}  // namespace tandrel::net
