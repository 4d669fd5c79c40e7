/*
 * Sends text frames through one queue and one task, so that callers do not write to the socket at
 * the same time. A caller queues its text with a one-shot reply channel; writer_loop writes the
 * texts in turn, each under a time limit, and answers with the outcome. Heartbeats and output
 * messages take the same path. The remaining functions start tasks, log their faults and let a
 * handle stop them.
 */
#include "relay_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "log.hpp"
#include "relay_protocol.hpp"
#include "sync/channel.hpp"
#include "util/base64.hpp"

namespace tandrel {
namespace {

using namespace asio::experimental::awaitable_operators;
using SendResult = std::expected<void, std::string>;

// Senders wait on their own reply; the queue is large enough that nobody waits for room in practice,
// which keeps the order first come, first served.
constexpr std::size_t kQueueCapacity = 1024;

// Owns its text, so a caller cancelled while it waits leaves the writer nothing dangling.
struct Job {
    std::string text;
    sync::OneshotSender<SendResult> done;
};

// Races the write against a timer and cancels the loser. The timer's error comes back as a value,
// so cancelling it throws nothing.
asio::awaitable<SendResult> write_bounded(FrameSink& sink, std::string_view text, std::chrono::milliseconds limit) {
    asio::steady_timer timer(sink.executor(), limit);
    auto first = co_await (sink.write_text(text) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    // A socket that takes no more data for this long is dead; closing it lets the read side see that.
    sink.abort();
    co_return std::unexpected(std::string("send timed out"));
}

// The one task that touches the socket's sending side; it ends when every writer handle is gone.
asio::awaitable<void> writer_loop(std::shared_ptr<FrameSink> sink, sync::Receiver<Job> jobs,
                                  std::chrono::milliseconds limit) {
    while (auto job = co_await jobs.recv()) {
        // A failed write does not end the loop: the jobs behind it are still taken, and their
        // callers answered.
        SendResult result = co_await write_bounded(*sink, job->text, limit);
        job->done.send(std::move(result));
    }
}

// A null fault means a normal return. system_error has to be caught before its base
// std::exception, because operation_aborted, the usual end of a cancelled task, is not logged.
void report_fault(std::string_view name, std::exception_ptr fault) {
    if (!fault) return;
    try {
        std::rethrow_exception(fault);
    } catch (const boost::system::system_error& error) {
        if (error.code() == asio::error::operation_aborted) return;
        log::error(log::kRelay, "task failed", {log::text("task", name), log::text("error", error.what())});
    } catch (const std::exception& error) {
        log::error(log::kRelay, "task failed", {log::text("task", name), log::text("error", error.what())});
    } catch (...) {
        log::error(log::kRelay, "task failed", {log::text("task", name), log::text("error", "unknown")});
    }
}

// When the stop wait completes, the body is cancelled at the co_await it is suspended in; when the
// body returns first, the stop wait is cancelled.
asio::awaitable<void> run_until_stopped(asio::awaitable<void> body, sync::OneshotReceiver<sync::Unit> stop) {
    co_await (std::move(body) || stop.recv());
}

}  // namespace

struct RelayWriter::Shared {
    sync::Sender<Job> jobs;
};

RelayWriter::RelayWriter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
RelayWriter::~RelayWriter() = default;

asio::awaitable<SendResult> RelayWriter::send(std::string text) {
    auto [done_tx, done_rx] = sync::make_oneshot<SendResult>();
    // A named job, not a braced temporary: g++ 12 destroys an aggregate temporary handed to a
    // coroutine twice.
    Job job{std::move(text), std::move(done_tx)};
    if (!co_await shared_->jobs.send(std::move(job)))
        co_return std::unexpected(std::string("connection closed"));
    auto result = co_await done_rx.recv();
    if (!result) co_return std::unexpected(std::string("connection closed"));
    co_return std::move(*result);
}

RelayWriterPtr start_relay_writer(std::shared_ptr<FrameSink> sink, std::chrono::milliseconds send_limit) {
    auto [tx, rx] = sync::make_channel<Job>(kQueueCapacity);
    // Fetched before the call below, whose arguments are evaluated in no fixed order: the sink
    // could already be moved from.
    auto executor = sink->executor();
    spawn_detached(executor, writer_loop(std::move(sink), std::move(rx), send_limit), "relay writer");
    return std::make_shared<RelayWriter>(std::make_shared<RelayWriter::Shared>(RelayWriter::Shared{std::move(tx)}));
}

// Pings at once, then counts each due time from the previous one, not from the end of the send:
// with a period of 25 s and sends of 2 s, pings start at 0, 25 and 50 s.
asio::awaitable<void> heartbeat_task(RelayWriterPtr writer, std::chrono::milliseconds period) {
    const std::string ping = *serialize_outbound_msg(outbound::Ping{});
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
        if (!co_await writer->send(ping)) co_return;
        due += period;
    }
}

// Runs only when awaited, so the writer and the viewed strings must live until it completes.
asio::awaitable<SendResult> send_output(RelayWriter& writer, std::string_view invocation_id,
                                        std::string_view adapter_id, std::string_view stream, std::string_view data) {
    auto text = serialize_outbound_msg(outbound::Output{invocation_id, adapter_id, stream, base64_encode(data)});
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return co_await writer.send(std::move(*text));
}

TaskHandle spawn_abortable(asio::any_io_executor executor, asio::awaitable<void> body, std::string_view name) {
    auto [stop_tx, stop_rx] = sync::make_oneshot<sync::Unit>();
    spawn_detached(std::move(executor), run_until_stopped(std::move(body), std::move(stop_rx)), name);
    return TaskHandle(std::move(stop_tx));
}

// No value is sent on `done`: it lives in this coroutine's frame and goes with it, whether the
// body returns or throws.
asio::awaitable<void> run_then_signal(asio::awaitable<void> body, sync::OneshotSender<sync::Unit> done) {
    co_await std::move(body);
    (void)done;
}

void spawn_detached(asio::any_io_executor executor, asio::awaitable<void> body, std::string_view name) {
    // The name is copied because the handler runs after the caller's view may have gone.
    asio::co_spawn(std::move(executor), std::move(body),
                   [name = std::string(name)](std::exception_ptr fault) { report_fault(name, fault); });
}

}  // namespace tandrel
