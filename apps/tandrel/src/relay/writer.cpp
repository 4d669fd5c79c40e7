#include "relay/writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <utility>

#include "log.hpp"
#include "relay/outbound.hpp"
#include "sync/async_mutex.hpp"
#include "sync/channel.hpp"
#include "sync/task.hpp"

namespace tandrel {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using SendResult = RelaySendResult;

// Senders wait on their own reply; the queue is large enough that nobody waits for room in practice,
// which keeps the order first come, first served.
constexpr std::size_t kQueueCapacity = 1024;

struct Reply {
    SendResult result;
    std::string text;  // the frame's buffer, emptied, for the sender's next frame
};

struct Job {
    std::string text;
    sync::OneshotSender<Reply> done;
};

// Ends a frame that is still on the socket when the send limit has passed, without a timer per frame:
// the writer notes each frame's deadline, and one timer looks at the note at each deadline it has seen,
// about once per send limit while frames keep coming, and rests once they have stopped.
class SendWatch {
public:
    SendWatch(asio::any_io_executor executor, std::chrono::milliseconds limit) : timer_(executor), limit_(limit) {}

    void frame_started() {
        deadline_ = Clock::now() + limit_;
        started_since_check_ = true;
        if (resting_) {
            resting_ = false;
            timer_.cancel();
        }
    }
    // True when the frame ran out of time and the socket was closed under it.
    bool frame_timed_out() {
        deadline_.reset();
        return std::exchange(timed_out_, false);
    }

    // Runs until cancelled, on the writer's executor.
    asio::awaitable<void> run(FrameSink& sink) {
        for (;;) {
            timer_.expires_at(next_check());
            // Held, not discarded: the task spins otherwise (g++ 12 and coroutines, CONTRIBUTING.md).
            auto [woken] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)woken;  // the deadline decides, not why the wait ended
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
            if (deadline_ && Clock::now() >= *deadline_) {
                // A socket that takes no more data for this long is dead; closing it fails the write and
                // lets the read side see the end.
                deadline_.reset();
                timed_out_ = true;
                sink.abort();
            }
        }
    }

private:
    Clock::time_point next_check() {
        if (deadline_) return *deadline_;
        if (std::exchange(started_since_check_, false)) return Clock::now() + limit_;
        resting_ = true;  // until the next frame
        return Clock::time_point::max();
    }

    asio::steady_timer timer_;
    std::chrono::milliseconds limit_;
    std::optional<Clock::time_point> deadline_;  // of the frame on the socket
    bool started_since_check_ = false;
    bool resting_ = false;
    bool timed_out_ = false;
};

// The socket's sending side, its send limit and who holds it: the writer's task, or a sender that writes
// its frame in place.
struct SendingSide {
    SendingSide(std::shared_ptr<FrameSink> frame_sink, std::chrono::milliseconds limit)
        : sink(std::move(frame_sink)), watch(sink->executor(), limit) {}
    std::shared_ptr<FrameSink> sink;
    SendWatch watch;
    sync::AsyncMutex held;  // by whoever writes a frame, for that frame
    bool writing = false;   // a frame is on its way; read and written on the socket's executor only
};

asio::awaitable<SendResult> write_frame(SendingSide& side, std::string_view text) {
    auto holding = co_await side.held.lock();
    side.watch.frame_started();
    side.writing = true;
    SendResult result = co_await side.sink->write_text(text);
    side.writing = false;
    if (side.watch.frame_timed_out()) result = std::unexpected(RelaySendError{"send timed out"});
    co_return result;
}

asio::awaitable<void> write_job(SendingSide& side, Job& job) {
    SendResult result = co_await write_frame(side, job.text);
    job.text.clear();
    Reply reply{std::move(result), std::move(job.text)};
    job.done.send(std::move(reply));
}

// Waits only when the queue is empty: the frames queued meanwhile are written back to back.
asio::awaitable<void> write_jobs(SendingSide& side, sync::Receiver<Job>& jobs) {
    while (auto job = co_await jobs.recv()) co_await write_job(side, *job);
}

// The task that writes the queued frames; it ends when every writer handle is gone.
asio::awaitable<void> writer_loop(std::shared_ptr<SendingSide> side, sync::Receiver<Job> jobs) {
    co_await (write_jobs(*side, jobs) || side->watch.run(*side->sink));
}

// A frame that the socket takes at once, written by a sender beside the socket: nothing waits, so no
// cancel can cut it short, and the send watch has nothing to watch. False leaves it unwritten.
bool write_frame_now(SendingSide& side, std::string_view text) {
    const auto holding = side.held.try_lock();
    return holding && side.sink->write_text_now(text);
}

// True when nothing can cancel the calling task, which then cannot leave its frame half written.
asio::awaitable<bool> cannot_be_cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return !state.slot().is_connected();
}

}  // namespace

struct RelayWriter::Shared {
    sync::Sender<Job> jobs;
    asio::any_io_executor executor;
    std::shared_ptr<SendingSide> side;
};

RelayWriter::RelayWriter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
RelayWriter::~RelayWriter() = default;

asio::awaitable<SendResult> RelayWriter::send(std::string text) { co_return co_await send_reusing(text); }

asio::awaitable<SendResult> RelayWriter::send_reusing(std::string& frame) {
    // A sender on the socket's own executor that finds the socket idle and no frame queued writes its frame
    // itself, with no hand-off to the writer's task and back: a frame the socket takes at once whatever
    // may cancel the sender, any other frame only when nothing can. Frames that come while one is on its
    // way queue up, and leave together.
    const asio::any_io_executor current = co_await asio::this_coro::executor;
    const bool beside_idle_socket =
        current == shared_->executor && !shared_->side->writing && shared_->jobs.occupancy() == 0;
    if (beside_idle_socket) {
        if (shared_->jobs.is_closed()) co_return std::unexpected(RelaySendError{"connection closed"});
        if (write_frame_now(*shared_->side, frame)) {
            frame.clear();
            co_return SendResult{};
        }
        if (co_await cannot_be_cancelled()) {
            SendResult result = co_await write_frame(*shared_->side, frame);
            frame.clear();
            co_return result;
        }
    }
    auto [done_tx, done_rx] = sync::make_oneshot<Reply>();
    // A named job, not a braced temporary (g++ 12 and coroutines, CONTRIBUTING.md).
    Job job{std::move(frame), std::move(done_tx)};
    if (!co_await shared_->jobs.send(std::move(job))) co_return std::unexpected(RelaySendError{"connection closed"});
    auto reply = co_await done_rx.recv();
    if (!reply) co_return std::unexpected(RelaySendError{"connection closed"});
    frame = std::move(reply->text);
    co_return std::move(reply->result);
}

asio::any_io_executor RelayWriter::executor() const { return shared_->executor; }

RelayWriterPtr start_relay_writer(std::shared_ptr<FrameSink> sink, std::chrono::milliseconds send_limit) {
    auto [tx, rx] = sync::make_channel<Job>(kQueueCapacity);
    auto executor = sink->executor();
    auto side = std::make_shared<SendingSide>(std::move(sink), send_limit);
    spawn_detached(executor, writer_loop(side, std::move(rx)), "relay writer");
    return std::make_shared<RelayWriter>(
        std::make_shared<RelayWriter::Shared>(RelayWriter::Shared{std::move(tx), executor, std::move(side)}));
}

asio::awaitable<void> heartbeat_task(RelayWriterPtr writer, std::chrono::milliseconds period) {
    const std::string ping = serialize_outbound_msg(outbound::Ping{});
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
        if (!co_await writer->send(ping)) co_return;
        due += period;
    }
}

asio::awaitable<SendResult> send_output(RelayWriter& writer, std::string_view invocation_id,
                                        std::string_view adapter_id, std::string_view stream, std::string_view data,
                                        std::string& frame) {
    write_output_frame(frame, invocation_id, adapter_id, stream, data);
    co_return co_await writer.send_reusing(frame);
}

asio::awaitable<SendResult> send_output(RelayWriter& writer, std::string_view invocation_id,
                                        std::string_view adapter_id, std::string_view stream, std::string_view data) {
    std::string frame;
    co_return co_await send_output(writer, invocation_id, adapter_id, stream, data, frame);
}

}  // namespace tandrel
