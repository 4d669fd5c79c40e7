// Pieces shared by the daemon's outgoing HTTP and WebSocket connections: the verifying TLS context, and
// name lookup and connect under a deadline to an endpoint (net/endpoint.hpp).
// Included only by the .cpp files that talk to the network (it pulls in Beast).
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "net/endpoint.hpp"

namespace tandrel::net {

using Clock = std::chrono::steady_clock;

// A client context that could not be set up; `text` names the step and the library's message:
// "tls options: …", "tls trust store: …", "tls extra ca file: …" or "tls verify mode: …".
struct TlsContextError {
    std::string text;
};

// A client context that verifies peers against the system store and, when given, one extra CA file.
// Without one, every call gives the same context, built at the first: it is shared by every connection
// and must not be changed (a connection's own settings go on its stream, as prepare_tls does).
std::expected<std::shared_ptr<boost::asio::ssl::context>, TlsContextError> make_client_tls_context(
    const std::optional<std::filesystem::path>& extra_ca_file);

// Turns on SNI (for names, not addresses) and host name verification for one connection.
boost::system::error_code prepare_tls(boost::beast::ssl_stream<boost::beast::tcp_stream>& stream,
                                      const std::string& host);

// Why a connect failed; `text` names what failed and the endpoint's display address.
struct ConnectError {
    enum class Kind {
        Failed,    // "resolve {address}: {message}" or "connect {address}: {message}"
        TimedOut,  // "connect {address}: timed out": the deadline came first
    };
    Kind kind = Kind::Failed;
    std::string text;
};

// Name lookup and TCP connect, both ended at `deadline`; the stream's own expiry is left at
// `deadline`, and the connected socket sends without delay (TCP_NODELAY). The stream's executor must run
// one handler at a time, and the caller must run on it.
boost::asio::awaitable<std::expected<void, ConnectError>> connect_before(boost::beast::tcp_stream& stream,
                                                                         const Endpoint& endpoint,
                                                                         Clock::time_point deadline);

// "10s" for whole seconds, else "250ms".
std::string duration_text(std::chrono::milliseconds duration);

}  // namespace tandrel::net
