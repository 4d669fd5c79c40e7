/*
 * Runs a WebSocket and HTTP server on the loopback address, which a test drives with blocking
 * calls while one thread does the socket work. The accept loop starts a `serve` coroutine per
 * connection: handshake, request head, then either one HTTP answer or the upgrade and the frame
 * loop. Received frames go into an inbox under the connection's mutex, where the test waits for
 * them with a time limit. What the test sends is posted to the io thread and written by one loop
 * at a time, so the write queue and read buffer need no lock.
 */
#include "support/test_relay.hpp"

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/sha.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "support/reference_base64.hpp"

namespace tandrel::test_support {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Awaiting with this gives the error code as the first element of a tuple instead of throwing, so
// a peer that hangs up does not end a coroutine with an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// Bounds one frame's declared length as well as the sum of a message's fragments, and is checked
// before the payload is read.
constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// XORs `bytes` with the four-byte mask, eight bytes at a time.
void unmask(char* bytes, std::size_t size, const char* mask) {
    std::uint64_t word_mask = 0;
    std::memcpy(&word_mask, mask, 4);
    // On a little-endian machine the four mask bytes sit in the low half; copying them to the high
    // half lets one XOR cover eight bytes.
    word_mask |= word_mask << 32;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        word ^= word_mask;
        std::memcpy(bytes + i, &word, 8);
    }
    // The word loop stops at a multiple of eight, so `i % 4` carries on in step with the mask.
    // With 13 bytes, the words cover 0 to 7 and bytes 8 to 12 take mask bytes 0, 1, 2, 3, 0.
    for (; i < size; ++i) bytes[i] ^= mask[i % 4];
}

// The WebSocket handshake's proof that the server read the key: the key's text as sent, not
// decoded, joined with the protocol's fixed string, hashed and written as base64. The 20-byte
// digest gives 28 characters. A client that checks it refuses the upgrade on any difference.
std::string accept_key(const std::string& key) {
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    return reference_base64(std::string_view(reinterpret_cast<const char*>(digest), SHA_DIGEST_LENGTH));
}

// A server frame: FIN set, never masked.
std::string encode_frame(unsigned opcode, std::string_view payload) {
    std::string out;
    out.push_back(static_cast<char>(0x80 | opcode));
    const std::uint64_t n = payload.size();
    // The second byte holds lengths up to 125 itself; 126 and 127 announce a longer field, most
    // significant byte first. A payload of 300 bytes gives 126, 0x01, 0x2C, and one of 70000 gives
    // 127 and eight length bytes.
    if (n < 126) {
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    out.append(payload);
    return out;
}

// The socket or its TLS layer; every operation reports errors as values.
class Transport {
public:
    virtual ~Transport() = default;
    virtual asio::awaitable<error_code> handshake() = 0;
    virtual asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buffer) = 0;
    virtual asio::awaitable<error_code> write_all(asio::const_buffer buffer) = 0;
    virtual void close() = 0;
};

// The same transport over a plain socket or its TLS stream.
template <class Stream>
class StreamTransport : public Transport {
public:
    template <class... Args>
    explicit StreamTransport(Args&&... args) : stream_(std::forward<Args>(args)...) {}
    asio::awaitable<error_code> handshake() override {
        // A plain socket has nothing to negotiate, so `serve` can await the handshake of either
        // kind of transport.
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            co_return error_code{};
        } else {
            auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kTuple);
            co_return ec;
        }
    }
    asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buffer) override {
        auto [ec, n] = co_await stream_.async_read_some(buffer, kTuple);
        co_return std::pair{ec, n};
    }
    asio::awaitable<error_code> write_all(asio::const_buffer buffer) override {
        auto [ec, n] = co_await asio::async_write(stream_, buffer, kTuple);
        co_return ec;
    }
    // Works on the TCP socket beneath any TLS layer, so it waits for no TLS closing exchange. A
    // read or write in progress then ends with an error, which is how the coroutines learn of it.
    // Errors are ignored, so closing twice does no harm.
    void close() override {
        error_code ignored;
        auto& socket = stream_.lowest_layer();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

private:
    Stream stream_;
};
using PlainTransport = StreamTransport<tcp::socket>;
using TlsTransport = StreamTransport<asio::ssl::stream<tcp::socket>>;

}  // namespace

// State shared by the test's thread and the io thread. `mutex` guards the connection lists, the
// counters, `http_targets` and `stopped`; `options`, `ssl` and `bound_port` are settled before the
// thread starts. `io` is declared ahead of the acceptor and the connection lists, so it is
// destroyed after them.
struct TestRelay::Impl {
    class Conn;

    explicit Impl(TestRelayOptions opts) : options(std::move(opts)), acceptor(io) {}

    TestRelayOptions options;
    asio::io_context io;
    std::optional<asio::ssl::context> ssl;
    tcp::acceptor acceptor;
    std::thread thread;
    std::uint16_t bound_port = 0;

    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::shared_ptr<Conn>> ready;  // upgraded, not yet taken by accept()
    // Keeps each accepted connection, refused and plain HTTP ones too, for the relay's whole life,
    // so that shutdown can reach its socket.
    std::vector<std::shared_ptr<Conn>> all;
    std::size_t seen = 0;
    std::vector<std::string> http_targets;
    std::uint64_t next_conn_id = 1;
    bool stopped = false;

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(std::shared_ptr<Conn> conn);
    void shut_everything();  // on the io thread
};

// One client connection, used from two threads. The fields from `mutex_` down are shared under
// that lock. Those above it belong to the io thread, except `close_sent_`, which is atomic because
// the test side sets it as well. Work posted to the io thread holds a shared pointer, so the
// object lasts until that work has run, even when the test has let go of it.
class TestRelay::Impl::Conn : public TestRelayConnection, public std::enable_shared_from_this<Conn> {
public:
    Conn(Impl& owner, std::unique_ptr<Transport> transport)
        : owner_(owner), transport_(std::move(transport)), resume_(owner.io) {}

    // ----- test side -----
    std::string request_target() const override {
        std::lock_guard lock(mutex_);
        return target_;
    }
    std::vector<std::pair<std::string, std::string>> request_headers() const override {
        std::lock_guard lock(mutex_);
        return headers_;
    }
    std::optional<std::string> header(std::string_view name) const override {
        std::lock_guard lock(mutex_);
        const std::string wanted = lower(name);
        for (const auto& [k, v] : headers_)
            if (lower(k) == wanted) return v;
        return std::nullopt;
    }

    std::optional<WsFrame> next_frame(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        // Closing ends the wait but does not empty the inbox: frames that arrived before the end
        // are still handed out, and only then does the call return nothing at once.
        if (!cv_.wait_for(lock, timeout, [&] { return !inbox_.empty() || closed_; })) return std::nullopt;
        if (inbox_.empty()) return std::nullopt;
        WsFrame frame = std::move(inbox_.front());
        inbox_.pop_front();
        return frame;
    }
    std::optional<std::string> next_text(std::chrono::milliseconds timeout, bool skip_pings) override {
        // The deadline is fixed once, so skipped frames use up the same limit: with 500 ms and a
        // ping after 200 ms, the next wait gets about 300 ms.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) return std::nullopt;
            auto frame = next_frame(left);
            if (!frame) return std::nullopt;
            // Frames passed over here have left the inbox, so a later `next_frame` will not see
            // them.
            if (frame->kind != WsFrame::Kind::Text) continue;
            if (skip_pings && frame->payload == R"({"op":"ping"})") continue;
            return std::move(frame->payload);
        }
    }
    std::optional<nlohmann::json> next_json(std::chrono::milliseconds timeout, bool skip_pings) override {
        auto text = next_text(timeout, skip_pings);
        if (!text) return std::nullopt;
        auto value = nlohmann::json::parse(*text, nullptr, false);
        // Wrapped rather than dropped, so the caller can tell bad JSON from a timeout and see the
        // text.
        if (value.is_discarded()) return nlohmann::json{{"unparsable", *text}};
        return value;
    }
    std::optional<nlohmann::json> wait_for_op(std::string_view op, std::chrono::milliseconds timeout) override {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) return std::nullopt;
            // Pings are not skipped, so "ping" can itself be waited for. Messages with another op
            // are consumed on the way and lost to later calls.
            auto value = next_json(left, false);
            if (!value) return std::nullopt;
            // The object check comes first because `value()` throws on JSON of another type.
            if (value->is_object() && value->value("op", std::string()) == op) return value;
        }
    }
    // `deliver` calls `take` on the io thread with `mutex_` held, so it must not call methods of
    // this connection that lock, such as `closed()`, and a slow one holds up all connections.
    void take_texts(std::function<bool(std::string_view)> take) override {
        std::lock_guard lock(mutex_);
        take_ = std::move(take);
    }
    std::vector<std::string> texts_so_far() const override {
        std::lock_guard lock(mutex_);
        return texts_;
    }

    void send_text(std::string text) override { queue(encode_frame(0x1, text)); }
    void send_binary(std::string bytes) override { queue(encode_frame(0x2, bytes)); }
    void send_ping(std::string payload) override { queue(encode_frame(0x9, payload)); }
    void send_close(std::uint16_t code) override {
        // Set before the frame is queued, so that `read_frames`, on seeing the client's answering
        // close, does not send a second one. Code 1000 goes out as the bytes 0x03, 0xE8.
        close_sent_ = true;
        std::string body;
        body.push_back(static_cast<char>(code >> 8));
        body.push_back(static_cast<char>(code & 0xFF));
        queue(encode_frame(0x8, body));
    }
    void send_raw(std::string bytes) override { queue(std::move(bytes)); }
    void pause_reading() override {
        // Takes effect at the next read: a read already under way completes, and frames wholly in
        // the buffer are still delivered.
        asio::post(owner_.io, [self = shared_from_this()] { self->paused_ = true; });
    }
    void resume_reading() override {
        asio::post(owner_.io, [self = shared_from_this()] {
            self->paused_ = false;
            // Completes the wait in `fill`, which then looks at `paused_` again. Its timer has no
            // end of its own, so without this the reader would sleep on.
            self->resume_.cancel();
        });
    }
    void drop() override {
        asio::post(owner_.io, [self = shared_from_this()] { self->close_transport(); });
    }
    bool wait_closed(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return closed_; });
    }
    bool closed() const override {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // ----- io side -----
    asio::awaitable<bool> read_upgrade_request();
    asio::awaitable<void> answer_upgrade(int status, const std::string& reason);
    asio::awaitable<void> answer_http(const TestHttpHandler& handler);
    asio::awaitable<void> read_frames();
    void close_transport() {
        if (transport_) transport_->close();
        mark_closed();
    }
    void release_transport() { transport_.reset(); }
    Transport* transport() { return transport_.get(); }

private:
    void queue(std::string bytes, bool then_close = false) {
        // Running on the io thread puts all senders' bytes in one order. Two writes on one stream
        // must not overlap, so a second loop is never started while `writing_` is set; the running
        // one picks the new bytes up. Empty bytes with `then_close` only ask for the close once
        // earlier output is written.
        asio::post(owner_.io, [self = shared_from_this(), bytes = std::move(bytes), then_close]() mutable {
            self->close_after_flush_ = self->close_after_flush_ || then_close;
            if (!bytes.empty()) self->outgoing_.push_back(std::move(bytes));
            if (self->writing_) return;
            self->writing_ = true;
            asio::co_spawn(self->owner_.io, self->write_loop(), asio::detached);
        });
    }
    asio::awaitable<void> write_loop() {
        auto self = shared_from_this();
        while (!outgoing_.empty() && transport_) {
            std::string bytes = std::move(outgoing_.front());
            outgoing_.pop_front();
            if (co_await transport_->write_all(asio::buffer(bytes))) break;
        }
        // Nothing is awaited between the loop's last look at the queue and this line, so no posted
        // bytes can slip in between and be left without a writer.
        writing_ = false;
        if (close_after_flush_) close_transport();
    }
    void deliver(WsFrame frame) {
        std::lock_guard lock(mutex_);
        // Recorded before `take_` is asked, so `texts_so_far` also shows the texts that were taken
        // and never reached the inbox.
        if (frame.kind == WsFrame::Kind::Text && owner_.options.keep_texts) texts_.push_back(frame.payload);
        if (frame.kind == WsFrame::Kind::Text && take_ && take_(frame.payload)) return;
        inbox_.push_back(std::move(frame));
        cv_.notify_all();
    }
    void mark_closed() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        cv_.notify_all();
    }
    void answer_automatically(const std::string& text);
    asio::awaitable<bool> fill(std::size_t want);

    Impl& owner_;
    std::unique_ptr<Transport> transport_;
    asio::steady_timer resume_;
    bool paused_ = false;
    std::string buffer_;  // bytes read; those before parsed_ are done with
    std::size_t parsed_ = 0;
    std::vector<char> chunk_ = std::vector<char>(64 * 1024);  // where each read lands
    std::deque<std::string> outgoing_;
    bool writing_ = false;
    bool close_after_flush_ = false;
    std::atomic<bool> close_sent_{false};

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::string target_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::deque<WsFrame> inbox_;
    std::vector<std::string> texts_;
    std::function<bool(std::string_view)> take_;
    bool closed_ = false;
};

// Reads until `buffer_` holds at least `want` bytes past `parsed_`; false at the end of the stream or
// on an error. What was parsed is dropped only when more must be read, so that a run of frames costs
// one move of the bytes left over, not one per frame.
asio::awaitable<bool> TestRelay::Impl::Conn::fill(std::size_t want) {
    while (buffer_.size() - parsed_ < want) {
        while (paused_) {
            resume_.expires_at(asio::steady_timer::time_point::max());
            co_await resume_.async_wait(kTuple);
        }
        if (!transport_) co_return false;
        // Drops the parsed bytes and resets `parsed_` in one step. Pointers and offsets into
        // `buffer_` from before a `fill` are therefore stale, and callers must work them out
        // again.
        buffer_.erase(0, std::exchange(parsed_, 0));
        auto [ec, n] = co_await transport_->read_some(asio::buffer(chunk_));
        if (ec) co_return false;
        buffer_.append(chunk_.data(), n);
    }
    co_return true;
}

asio::awaitable<bool> TestRelay::Impl::Conn::read_upgrade_request() {
    std::size_t end = std::string::npos;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (buffer_.size() > kMaxRequestBytes) co_return false;
        // Nothing is parsed yet, so asking for one byte more than is held forces a read. The blank
        // line is then searched for again, since it may be split between two reads.
        if (!co_await fill(buffer_.size() + 1)) co_return false;
    }
    const std::string head = buffer_.substr(0, end);
    parsed_ = end + 4;  // the frames start here; fill() drops what was parsed when it reads more
    // Held to the end of the function, which is allowed because nothing is awaited from here on; a
    // coroutine suspended with the lock would block the test's thread.
    std::lock_guard lock(mutex_);
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.rfind(' ');
    // Catches a line with no space, or with one only. In "GET /ws HTTP/1.1" the spaces are at 3
    // and 7, so the target is the 3 characters from 4, "/ws".
    if (sp1 == std::string::npos || sp2 == sp1) co_return false;
    target_ = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (line_end != std::string::npos && line_end < head.size()) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line =
            head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // Names keep the case they were sent in and repeated headers are all kept; `header()`
        // ignores case and gives the first match.
        headers_.emplace_back(line.substr(0, colon), value);
    }
    co_return true;
}

asio::awaitable<void> TestRelay::Impl::Conn::answer_upgrade(int status, const std::string& reason) {
    std::string answer;
    if (status == 101) {
        answer = "HTTP/1.1 101 " + reason +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " +
                 accept_key(header("Sec-WebSocket-Key").value_or("")) + "\r\n\r\n";
    } else {
        answer = "HTTP/1.1 " + std::to_string(status) + " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    if (transport_) co_await transport_->write_all(asio::buffer(answer));
}

asio::awaitable<void> TestRelay::Impl::Conn::answer_http(const TestHttpHandler& handler) {
    const std::string target = request_target();
    {
        std::lock_guard lock(owner_.mutex);
        owner_.http_targets.push_back(target);
    }
    // The handler runs on the io thread and so stalls every connection while it works. A slow
    // answer is better made with `delay`, which waits on a timer and lets the others go on.
    TestHttpReply reply = handler ? handler(target) : TestHttpReply{};
    if (reply.delay.count() > 0) {
        asio::steady_timer pause(owner_.io, reply.delay);
        co_await pause.async_wait(kTuple);
    }
    std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n" +
                         "Content-Type: " + reply.content_type +
                         "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                         reply.body;
    if (transport_) co_await transport_->write_all(asio::buffer(answer));
}

// Called before `deliver`, so the automatic answer is queued before the test can see the message
// and send something of its own. Only the exact text of a ping is answered, while a registration
// is parsed. Ids count up from 1 over the whole relay, so a client that reconnects and registers
// again gets a new one.
void TestRelay::Impl::Conn::answer_automatically(const std::string& text) {
    if (owner_.options.answer_pings && text == R"({"op":"ping"})") send_text(R"({"op":"pong"})");
    if (!owner_.options.auto_register) return;
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object() || value.value("op", std::string()) != "register") return;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(owner_.mutex);
        id = owner_.next_conn_id++;
    }
    send_text(R"({"op":"registered","conn_id":)" + std::to_string(id) + "}");
}

// Parses frames until the stream ends, a length exceeds the limit or a close frame arrives.
// `message` gathers the fragments of one message; control frames are dealt with apart from it,
// since they may come between two fragments.
asio::awaitable<void> TestRelay::Impl::Conn::read_frames() {
    auto self = shared_from_this();
    std::string message;
    unsigned message_opcode = 0;
    for (;;) {
        if (!co_await fill(2)) break;
        const auto b0 = static_cast<unsigned char>(buffer_[parsed_]);
        const auto b1 = static_cast<unsigned char>(buffer_[parsed_ + 1]);
        const bool fin = b0 & 0x80;
        const unsigned opcode = b0 & 0x0F;
        const bool masked = b1 & 0x80;
        std::uint64_t length = b1 & 0x7F;
        std::size_t header = 2;
        // The header's size must be known before its length field can be read. A masked frame with
        // marker 126 has 2 + 2 + 4 = 8 header bytes.
        if (length == 126) header += 2;
        if (length == 127) header += 8;
        if (masked) header += 4;
        if (!co_await fill(header)) break;
        const char* at = buffer_.data() + parsed_;
        if (length == 126) {
            // Most significant byte first: 0x01, 0x2C is 300.
            length = (static_cast<unsigned char>(at[2]) << 8) | static_cast<unsigned char>(at[3]);
        } else if (length == 127) {
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(at[2 + i]);
        }
        // The length is tested alone first: an eight-byte field can hold a value so large that the
        // sum would wrap around and pass.
        if (length > kMaxMessageBytes || message.size() + length > kMaxMessageBytes) break;
        if (!co_await fill(header + length)) break;
        at = buffer_.data() + parsed_;  // the read may have moved the bytes
        std::string payload(at + header, length);
        // The mask is the header's last four bytes, whatever the size of the length field.
        if (masked) unmask(payload.data(), payload.size(), at + header - 4);
        parsed_ += header + length;

        if (opcode == 0x8) {
            deliver({WsFrame::Kind::Close, payload});
            // Answers with the client's own status code, its first two bytes, or with an empty
            // body when none came. The exchange keeps it to one close frame when the test has
            // already sent its own.
            if (!close_sent_.exchange(true)) send_raw(encode_frame(0x8, payload.substr(0, 2)));
            queue(std::string(), /*then_close=*/true);  // the server ends the TCP connection after the handshake
            break;
        }
        if (opcode == 0x9) {
            deliver({WsFrame::Kind::Ping, payload});
            // A pong must carry the ping's payload back unchanged.
            send_raw(encode_frame(0xA, payload));
            continue;
        }
        if (opcode == 0xA) {
            deliver({WsFrame::Kind::Pong, payload});
            continue;
        }
        // Continuation frames have opcode 0, so the type set by the first fragment stays in force
        // until the message ends.
        if (opcode != 0) message_opcode = opcode;
        if (message.empty()) message = std::move(payload);
        else message += payload;
        if (!fin) continue;
        const bool text = message_opcode == 0x1;
        WsFrame frame{text ? WsFrame::Kind::Text : WsFrame::Kind::Binary, std::move(message)};
        // A moved-from string has no promised content, and the next message is appended to this
        // one unless it is empty.
        message.clear();
        if (text) answer_automatically(frame.payload);
        deliver(std::move(frame));
    }
    // Every way out of the loop comes here, so a test waiting for a frame or for the end is woken
    // at once.
    mark_closed();
}

asio::awaitable<void> TestRelay::Impl::serve(std::shared_ptr<Conn> conn) {
    // A true value is an error code that is set, so this is the path of a failed handshake.
    if (co_await conn->transport()->handshake()) {
        conn->close_transport();
        co_return;
    }
    if (!co_await conn->read_upgrade_request()) {
        conn->close_transport();
        co_return;
    }
    if (lower(conn->header("Upgrade").value_or("")) != "websocket") {
        co_await conn->answer_http(options.http);
        conn->close_transport();
        co_return;
    }
    const int status = options.upgrade_status;
    co_await conn->answer_upgrade(status, options.upgrade_reason);
    if (status != 101) {
        conn->close_transport();
        co_return;
    }
    {
        std::lock_guard lock(mutex);
        // Reached only after a 101 answer was written, so `accept()` never hands out a refused or
        // plain HTTP connection.
        ready.push_back(conn);
        cv.notify_all();
    }
    co_await conn->read_frames();
}

asio::awaitable<void> TestRelay::Impl::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(kTuple);
        if (ec) {
            // `shut_everything` closes the acceptor, and that ends the loop. Any other error
            // concerns a single attempt, and accepting goes on.
            if (!acceptor.is_open()) co_return;
            continue;
        }
        std::unique_ptr<Transport> transport;
        if (ssl) transport = std::make_unique<TlsTransport>(std::move(socket), *ssl);
        else transport = std::make_unique<PlainTransport>(std::move(socket));
        auto conn = std::make_shared<Conn>(*this, std::move(transport));
        {
            std::lock_guard lock(mutex);
            // Counted before the handshake, so `connections_seen` includes connections that fail,
            // are refused or only ask for HTTP.
            ++seen;
            all.push_back(conn);
        }
        // A coroutine of its own, so a client that is slow in its handshake does not keep others
        // from being accepted.
        asio::co_spawn(io, serve(conn), asio::detached);
    }
}

void TestRelay::Impl::shut_everything() {
    error_code ignored;
    acceptor.close(ignored);
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard lock(mutex);
        stopped = true;
        // Copied so that the closing, which takes each connection's own mutex, happens without
        // this one held. Setting `stopped` also wakes a test blocked in `accept()`.
        conns = all;
        cv.notify_all();
    }
    for (auto& conn : conns) conn->close_transport();
}

TestRelay::TestRelay(TestRelayOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
    auto& im = *impl_;
    if (im.options.tls) {
        im.ssl.emplace(asio::ssl::context::tls_server);
        im.ssl->use_certificate_chain(asio::buffer(im.options.tls->cert_pem));
        im.ssl->use_private_key(asio::buffer(im.options.tls->key_pem), asio::ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), im.options.port);
    im.acceptor.open(endpoint.protocol());
    // Must come between open and bind. It lets a relay take a fixed port again while old
    // connections on it are still winding down.
    im.acceptor.set_option(tcp::acceptor::reuse_address(true));
    im.acceptor.bind(endpoint);
    im.acceptor.listen();
    // With port 0 the system picks one at bind, so the real number has to be asked for. The socket
    // already listens, so clients can dial as soon as the constructor returns.
    im.bound_port = im.acceptor.local_endpoint().port();
    asio::co_spawn(im.io, im.accept_loop(), asio::detached);
    im.thread = std::thread([&im] {
        // Keeps `run()` from returning when no coroutine is left after `stop()`. The destructor
        // calls `stop()` again, and its posted work would otherwise find no thread to run it.
        auto guard = asio::make_work_guard(im.io);
        im.io.run();
    });
}

TestRelay::~TestRelay() {
    stop();
    impl_->io.stop();
    // Once the thread is joined, no coroutine can still be using the transports released below.
    if (impl_->thread.joinable()) impl_->thread.join();
    // Sockets must go before the io_context they belong to, even if a test still holds a connection.
    std::vector<std::shared_ptr<Impl::Conn>> conns;
    {
        std::lock_guard lock(impl_->mutex);
        conns = impl_->all;
    }
    for (auto& conn : conns) conn->release_transport();
}

void TestRelay::stop() {
    std::promise<void> done;
    auto finished = done.get_future();
    // Sockets are closed on the io thread because they are in use there, and the caller waits for
    // it. So this must be called from another thread, not from an HTTP handler or a `take_texts`
    // function. Calling it again only repeats closes that do nothing.
    asio::post(impl_->io, [this, &done] {
        impl_->shut_everything();
        done.set_value();
    });
    finished.wait_for(5s);
}

std::uint16_t TestRelay::port() const { return impl_->bound_port; }

std::string TestRelay::url(std::string_view path) const {
    return std::string(impl_->options.tls ? "wss://" : "ws://") + impl_->options.host + ":" + std::to_string(port()) +
           std::string(path);
}

std::string TestRelay::http_base() const {
    return std::string(impl_->options.tls ? "https://" : "http://") + impl_->options.host + ":" +
           std::to_string(port());
}

std::shared_ptr<TestRelayConnection> TestRelay::accept(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    // Connections upgraded before a stop are still handed out, oldest first; null means the time
    // ran out or the relay stopped with none waiting.
    if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->ready.empty() || impl_->stopped; })) return nullptr;
    if (impl_->ready.empty()) return nullptr;
    auto conn = impl_->ready.front();
    impl_->ready.pop_front();
    return conn;
}

std::size_t TestRelay::connections_seen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

std::vector<std::string> TestRelay::http_targets() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->http_targets;
}

std::string invoke_frame(std::string_view invocation_id, std::string_view adapter, std::string_view prompt,
                         std::string_view caller) {
    // The room is fixed to the one that `relay_test_config` joins.
    return nlohmann::json{{"op", "invoke"},      {"invocation_id", invocation_id}, {"caller_device", caller},
                          {"room_id", "room-1"}, {"adapter_id", adapter},          {"prompt", prompt}}
        .dump();
}

std::uint16_t unused_port() {
    asio::io_context io;
    // Port 0 makes the system choose a free port. The acceptor gives it up on return, so the
    // caller can bind it or dial it while nothing listens there.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

}  // namespace tandrel::test_support
