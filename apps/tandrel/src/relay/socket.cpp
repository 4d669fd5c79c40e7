#include "relay/socket.hpp"

#include "net/endpoint.hpp"
#include "net/websocket_client.hpp"
#include "net/websocket_dial.hpp"

namespace tandrel {
namespace {

// A wait that ends in silence, or on a control frame when asked to stop on one, ends only the reading:
// the socket stays open for the holders of its sending half (the runs started on the connection), and
// the last of them closes it. An abandoned read (shutdown) closes it at once.
class ClientRelaySocket final : public RelaySocket {
public:
    explicit ClientRelaySocket(std::shared_ptr<net::WebSocketClient> client) : client_(std::move(client)) {}

    asio::awaitable<RelaySendResult> write_text(std::string_view text) override {
        auto written = co_await client_->write_text(text);
        if (!written) co_return std::unexpected(RelaySendError{std::move(written.error().text)});
        co_return RelaySendResult{};
    }

    bool write_text_now(std::string_view text) override { return client_->write_text_now(text); }

    void abort() override { client_->abort(); }

    asio::any_io_executor executor() override { return client_->executor(); }

    asio::awaitable<InboundFrame> read_frame(std::chrono::milliseconds limit, bool stop_on_control) override {
        using Kind = net::WebSocketRead::Kind;
        net::WebSocketReadLimit wait;
        wait.silence = limit;
        wait.stop_on_control = stop_on_control;
        net::WebSocketRead read = co_await client_->read(wait);
        switch (read.kind) {
            case Kind::Text: co_return InboundFrame{InboundFrame::Kind::Text, std::move(read.data)};
            case Kind::Binary: co_return InboundFrame{InboundFrame::Kind::Binary, {}};
            case Kind::Closed: co_return InboundFrame{InboundFrame::Kind::Closed, {}};
            case Kind::Error: co_return InboundFrame{InboundFrame::Kind::Error, std::move(read.data)};
            case Kind::Control: co_return InboundFrame{InboundFrame::Kind::Control, {}};
            case Kind::TimedOut: co_return InboundFrame{InboundFrame::Kind::TimedOut, {}};
            case Kind::Abandoned: break;
        }
        abort();  // abandoned from outside (shutdown)
        co_return InboundFrame{};
    }

private:
    std::shared_ptr<net::WebSocketClient> client_;
};

}  // namespace

asio::awaitable<std::expected<DialedRelay, RelayDialError>> dial_relay(
    asio::any_io_executor strand, std::string url, std::string auth_token,
    std::optional<std::filesystem::path> extra_ca_file, std::chrono::milliseconds limit) {
    auto endpoint = net::parse_endpoint(url, net::UrlFamily::WebSocket);
    if (!endpoint) co_return std::unexpected(RelayDialError{std::move(endpoint.error().text)});
    const auto deadline = net::Clock::now() + limit;
    net::WebSocketDialOptions options;
    options.bearer_token = std::move(auth_token);
    options.extra_ca_file = std::move(extra_ca_file);
    auto dialed = co_await net::dial_websocket(strand, std::move(*endpoint), deadline, std::move(options));
    if (!dialed) {
        if (dialed.error().timed_out) co_return std::unexpected(RelayDialError{"relay dial timed out"});
        co_return std::unexpected(RelayDialError{std::move(dialed.error().text)});
    }
    auto socket = std::make_shared<ClientRelaySocket>(std::move(dialed->client));
    co_return DialedRelay{std::move(socket), std::move(dialed->status)};
}

}  // namespace tandrel
