// A stream layer that gathers what is written to it and hands it to the stream below in one write per
// round of its executor's work: every frame written by the tasks that run in that round (the frames of
// the invocations whose messages or audit rows came in together, a WebSocket layer's own replies to
// pings) leaves in one system call and as few packets as it fills, instead of one write per frame. While
// less than `kDirectBytes` is gathered, the write waits one round more, and up to `kMaxDeferrals` rounds
// while each of them adds to it, so that what the same tasks write next (an invocation's end frame after
// its output) goes out with it; bulk output is not held back.
//
// - A write of `kDirectBytes` or more that finds nothing gathered and nothing on its way goes straight
//   to the stream below, uncopied (the bulk of a terminal's output).
// - Any other write is copied and completes at once while less than `kHeldBytes` waits or is on its way;
//   past that it completes when the write on its way has ended, so a peer that takes nothing holds the
//   writer back, as a full socket does.
// - What was written goes out in the order it was written, whole, before the layer's teardown.
// - After a failed write every later write fails with the same error.
// - Reads go straight to the stream below. Every operation runs on the stream's executor, which runs one
//   handler at a time (a strand, or a context that one thread alone runs).
#pragma once
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tandrel::net {

namespace asio = boost::asio;

template <class Next>
class CoalescingStream {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;
    using WriteHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using DrainHandler = asio::any_completion_handler<void()>;

    static constexpr std::size_t kHeldBytes = 256u << 10;
    static constexpr std::size_t kDirectBytes = 16u << 10;
    static constexpr int kMaxDeferrals = 3;

    template <class... Args>
    explicit CoalescingStream(Args&&... args)
        : next_(std::forward<Args>(args)...), state_(std::make_shared<State>(&next_, next_.get_executor())) {}
    ~CoalescingStream() {
        std::lock_guard lock(state_->mutex);
        state_->next = nullptr;  // a flush posted but not yet run finds the stream gone
    }
    CoalescingStream(const CoalescingStream&) = delete;
    CoalescingStream& operator=(const CoalescingStream&) = delete;

    Next& next_layer() { return next_; }
    const Next& next_layer() const { return next_; }
    executor_type get_executor() { return next_.get_executor(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& bytes) { write(bytes, WriteHandler(std::move(handler))); }, token,
            buffers);
    }

    // Lets `fill` append bytes of `size` to what is gathered, as a write that completed at once would:
    // false (and `fill` not called) after a failure or while the held amount waits.
    template <class Fill>
    bool gather(std::size_t size, Fill&& fill) {
        State& s = *state_;
        if (s.failed || !has_room(s)) return false;
        s.pending.reserve(s.pending.size() + size);
        fill(s.pending);
        post_flush();
        return true;
    }

    // Calls `handler` once everything written so far has gone to the stream below (or failed).
    void async_drain(DrainHandler handler) {
        State& s = *state_;
        if (!s.flushing && !s.flush_posted && s.pending.empty()) {
            asio::post(s.executor, std::move(handler));
            return;
        }
        s.drained.push_back(std::move(handler));
    }

private:
    struct Held {
        WriteHandler handler;
        std::size_t size;
    };
    struct State {
        State(Next* stream, executor_type stream_executor) : next(stream), executor(std::move(stream_executor)) {}
        std::mutex mutex;  // guards `next` against the stream's end on another thread
        Next* next;        // null once the stream is gone
        executor_type executor;
        std::string pending;                // written, not yet handed on
        std::string sending;                // on its way
        bool flushing = false;              // `sending` is on its way
        bool flush_posted = false;          // a flush is queued behind this round's work
        std::size_t looked_at = 0;          // what was gathered when the queued flush last looked
        int deferrals = 0;                  // rounds the queued flush has let run before it
        boost::system::error_code failed;   // the first failed write's error
        std::vector<Held> waiting;          // writes that complete when the write on its way ends
        std::vector<DrainHandler> drained;  // teardowns waiting for everything to go out
    };

    template <class Buffers>
    void write(const Buffers& buffers, WriteHandler handler) {
        State& s = *state_;
        const std::size_t size = asio::buffer_size(buffers);
        if (s.failed) {
            complete(s, std::move(handler), s.failed, 0);
            return;
        }
        if (size >= kDirectBytes && !s.flushing && !s.flush_posted && s.pending.empty()) {
            write_directly(buffers, std::move(handler));
            return;
        }
        const bool room = has_room(s);
        const std::size_t at = s.pending.size();
        s.pending.resize(at + size);
        asio::buffer_copy(asio::buffer(s.pending.data() + at, size), buffers);
        if (room) complete(s, std::move(handler), {}, size);
        else s.waiting.push_back(Held{std::move(handler), size});
        post_flush();
    }

    template <class Buffers>
    void write_directly(const Buffers& buffers, WriteHandler handler) {
        state_->flushing = true;
        asio::async_write(
            next_, buffers,
            [state = state_, handler = std::move(handler)](boost::system::error_code ec, std::size_t written) mutable {
                sent(state, ec);
                // Already on the stream's executor, in a completion: no further round.
                std::move(handler)(ec, written);
            });
    }

    // Less than the held amount waits or is on its way.
    static bool has_room(const State& s) { return s.pending.size() + s.sending.size() < kHeldBytes; }

    static void complete(State& s, WriteHandler handler, boost::system::error_code ec, std::size_t size) {
        asio::post(s.executor, asio::append(std::move(handler), ec, size));
    }

    void post_flush() {
        if (!state_->flushing && !state_->flush_posted) queue_flush(state_);
    }

    static void queue_flush(const std::shared_ptr<State>& state) {
        State& s = *state;
        s.flush_posted = true;
        s.deferrals = 0;
        s.looked_at = s.pending.size();
        asio::post(s.executor, [state] { flush_when_settled(state); });
    }

    // Small frames are worth waiting for; a failure or a bulk of bytes is not.
    static bool worth_waiting(const State& s) { return !s.failed && s.pending.size() < kDirectBytes; }

    // The queued flush lets the next round run first, and the one after while the last one added.
    static void flush_when_settled(const std::shared_ptr<State>& state) {
        State& s = *state;
        const bool grew = s.deferrals == 0 || s.pending.size() > s.looked_at;
        if (grew && s.deferrals < kMaxDeferrals && worth_waiting(s)) {
            ++s.deferrals;
            s.looked_at = s.pending.size();
            asio::post(s.executor, [state] { flush_when_settled(state); });
            return;
        }
        flush(state);
    }

    static void flush(const std::shared_ptr<State>& state) {
        State& s = *state;
        s.flush_posted = false;
        if (s.flushing) return;
        if (s.pending.empty()) {
            finish_drained(s);
            return;
        }
        std::lock_guard lock(s.mutex);
        if (!s.next) return;
        s.sending.swap(s.pending);
        s.pending.clear();
        s.flushing = true;
        asio::async_write(*s.next, asio::buffer(s.sending),
                          [state](boost::system::error_code ec, std::size_t) { sent(state, ec); });
    }

    static void sent(const std::shared_ptr<State>& state, boost::system::error_code ec) {
        State& s = *state;
        s.flushing = false;
        s.sending.clear();
        if (ec && !s.failed) s.failed = ec;
        // The writes held back were in `pending`; they now have room, or share the failure.
        std::vector<Held> waiting = std::move(s.waiting);
        s.waiting.clear();
        for (auto& held : waiting) complete(s, std::move(held.handler), s.failed, s.failed ? 0 : held.size);
        if (s.failed) s.pending.clear();
        if (!s.pending.empty()) {
            if (worth_waiting(s)) queue_flush(state);
            else flush(state);
            return;
        }
        finish_drained(s);
    }

    static void finish_drained(State& s) {
        std::vector<DrainHandler> drained = std::move(s.drained);
        s.drained.clear();
        for (auto& handler : drained) asio::post(s.executor, std::move(handler));
    }

    Next next_;
    std::shared_ptr<State> state_;
};

// The WebSocket layer's closing handshake ends with the teardown of its stream: what is still gathered
// goes out first.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, CoalescingStream<Next>& stream, Handler&& handler) {
    stream.async_drain([&stream, role, handler = std::forward<Handler>(handler)]() mutable {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, stream.next_layer(), std::move(handler));
    });
}

template <class Next>
void teardown(boost::beast::role_type role, CoalescingStream<Next>& stream, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

}  // namespace tandrel::net
