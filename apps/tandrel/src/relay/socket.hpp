// The relay connection's WebSocket (ws:// or wss://) seen as frames, on the daemon's WebSocket client
// (net/websocket_client.hpp). TLS peers are verified against the system store (plus an optional extra CA
// file for tests), with SNI and host name checks. Every operation on a socket runs on the executor it was
// dialled on, which must run one handler at a time (a strand, or a context that one thread alone runs).
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "relay/writer.hpp"

namespace tandrel {

struct InboundFrame {
    enum class Kind {
        Text,      // `text` holds the message
        Binary,    // content dropped
        Control,   // a Ping or Pong arrived while the caller asked to stop on one
        Closed,    // the peer's Close frame
        Error,     // `text` holds the WebSocket client's error text (a dropped connection is one)
        TimedOut,  // no frame of any kind within the limit
    };
    Kind kind = Kind::Error;
    std::string text;
};

class RelaySocket : public FrameSink {
public:
    // The next message. Any frame, control frames included, restarts the silence limit. With
    // `stop_on_control` a Ping or Pong ends the wait as Control.
    virtual asio::awaitable<InboundFrame> read_frame(std::chrono::milliseconds limit, bool stop_on_control) = 0;
};

// A dial that failed: the endpoint's or the WebSocket client's text, or "relay dial timed out".
struct RelayDialError {
    std::string text;
};

struct DialedRelay {
    std::shared_ptr<RelaySocket> socket;
    std::string status;  // the upgrade answer's status, e.g. "101 Switching Protocols"
};

// Resolves, connects, runs TLS for wss:// and upgrades with "Authorization: Bearer <token>" as the only
// header beyond the standard handshake; the whole dial is bounded by `limit`. The error is the client's text.
asio::awaitable<std::expected<DialedRelay, RelayDialError>> dial_relay(
    asio::any_io_executor strand, std::string url, std::string auth_token,
    std::optional<std::filesystem::path> extra_ca_file, std::chrono::milliseconds limit);

}  // namespace tandrel
