/*
 * Serves scripted replies from coroutines on a single background thread that runs one io_context.
 * The accept loop spawns a coroutine per connection, which reads the request head, records the
 * target, asks the handler for a reply, waits out its delay and writes it. The target list is
 * shared with the test's thread under a mutex, and the connection count is atomic. Destruction
 * stops the io_context and joins the thread before the state goes away.
 */
#include "support/key_server.hpp"

#include <boost/asio.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

namespace tandrel::test_support {

namespace asio = boost::asio;
using asio::ip::tcp;

struct KeyServer::State {
    // Declared first because the acceptor is built on it and must be destroyed before it.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    Handler handler;
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<std::string> targets;
    std::atomic<int> connections{0};
};

namespace {

std::string answer_text(const KeyServerReply& reply) {
    // Raw bytes replace the whole answer; status, headers and body are then ignored, though the
    // delay still applies.
    if (reply.raw) return *reply.raw;
    std::string text = "HTTP/1.1 " + reply.status + "\r\nConnection: close\r\n";
    if (reply.content_length) text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    for (const auto& h : reply.headers) text += h + "\r\n";
    text += "\r\n";
    return text + reply.body;
}

// The state outlives every coroutine: they end (or are destroyed) with its io_context.
asio::awaitable<void> serve_one(KeyServer::State* state, tcp::socket socket) {
    boost::system::error_code ec;
    std::string request;
    co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n",
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // "GET <target> HTTP/1.1"
    const auto first_space = request.find(' ');
    // For "GET /keys HTTP/1.1" the spaces are at 3 and 9, giving the 5 characters "/keys".
    const auto second_space = request.find(' ', first_space + 1);
    const std::string target = request.substr(first_space + 1, second_space - first_space - 1);
    {
        std::lock_guard lock(state->mutex);
        state->targets.push_back(target);
    }
    // Runs on the only io thread, so a handler that blocks holds up the other connections; a
    // reply's delay uses a timer and does not.
    const KeyServerReply reply = state->handler(target);
    if (reply.delay.count() > 0) {
        asio::steady_timer timer(socket.get_executor(), reply.delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // The temporary text lives until the whole co_await expression is done, so the buffer stays
    // valid during the write.
    co_await asio::async_write(socket, asio::buffer(answer_text(reply)), asio::redirect_error(asio::use_awaitable, ec));
    socket.shutdown(tcp::socket::shutdown_both, ec);
}

asio::awaitable<void> accept_loop(KeyServer::State* state) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        ++state->connections;
        // Spawned rather than awaited, so a delayed reply does not keep the next client from being
        // accepted.
        asio::co_spawn(state->io, serve_one(state, std::move(socket)), asio::detached);
    }
}

}  // namespace

KeyServer::KeyServer(Handler handler) : state_(std::make_unique<State>()) {
    state_->handler = std::move(handler);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    // Queued before the thread starts: run() returns at once when it has no work.
    asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
    state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

KeyServer::~KeyServer() {
    // Pending reads and delays are abandoned, not finished; a handler already running returns
    // first.
    state_->io.stop();
    state_->thread.join();
}

std::uint16_t KeyServer::port() const { return state_->acceptor.local_endpoint().port(); }
std::string KeyServer::base() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> KeyServer::targets() const {
    std::lock_guard lock(state_->mutex);
    return state_->targets;
}
int KeyServer::connections() const { return state_->connections.load(); }

std::string KeyServer::keys_body(const std::vector<std::string>& keys) {
    // An explicit array, so that no keys gives [] and not null.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& k : keys) list.push_back({{"pubkey_b64", k}, {"created_at", 1735689600000}});
    return nlohmann::json{{"user_id", "someone"}, {"pubkeys", list}}.dump();
}

}  // namespace tandrel::test_support
