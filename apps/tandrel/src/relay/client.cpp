#include "relay/client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cmath>
#include <limits>
#include <random>

#include "log.hpp"
#include "log_throttle.hpp"
#include "pipeline.hpp"
#include "registry.hpp"
#include "relay/outbound.hpp"
#include "relay/socket.hpp"
#include "sync/task.hpp"
#include "util/text.hpp"

namespace tandrel {
namespace {

using namespace asio::experimental::awaitable_operators;
using Outcome = std::expected<void, RelayConnectionError>;

// A bad frame is logged with its text; a huge one only with its head, so one frame cannot flood the log.
constexpr std::size_t kRawLogBytes = 4096;

std::string raw_for_log(const std::string& frame) {
    if (frame.size() <= kRawLogBytes) return frame;
    return frame.substr(0, utf8_floor_boundary(frame, kRawLogBytes)) + "…";
}

// A relay that sends nothing but bad frames must not fill the disk through the log: the first few of
// each window are logged with their text, the rest counted into one line per window.
constexpr std::uint32_t kBadFramesLoggedPerWindow = 5;
constexpr std::chrono::seconds kBadFrameWindow{10};

ThrottledWarning bad_frame_log() {
    return {log::kRelay, "relay_client: bad json", "relay_client: bad json frames skipped", kBadFramesLoggedPerWindow,
            kBadFrameWindow};
}

// The read loop must never wait on one invocation, so a full terminal channel drops the event.
enum class Queued { Delivered, Closed, Full };
Queued queue_terminal_event(sync::Sender<TerminalEvent>& sender, TerminalEvent event) {
    if (sender.try_send(std::move(event))) return Queued::Delivered;
    return sender.is_closed() ? Queued::Closed : Queued::Full;
}

asio::awaitable<void> on_message(inbound::Registered, const Config&, const RelayServices&, const ConnectionState&) {
    co_return;
}

asio::awaitable<void> on_message(inbound::Pong, const Config&, const RelayServices&, const ConnectionState&) {
    log::trace(log::kRelay, "relay_client: pong");
    co_return;
}

asio::awaitable<void> on_message(inbound::Invoke msg, const Config&, const RelayServices& services,
                                 const ConnectionState& state) {
    // Its fields are built only for a line that is written: this comes once per invocation.
    if (log::enabled(log::Level::Info, log::kRelay))
        log::info(log::kRelay, "relay_client: invoke received",
                  {log::text("invocation_id", msg.invocation_id), log::text("adapter_id", msg.adapter_id),
                   log::text("prompt", msg.prompt)});
    // Registered before the next message is read: a cancel right behind the invoke must find it.
    InvocationRegistration registration = register_invocation(state, msg.invocation_id);
    InvocationContext context{services, state};  // named: see RelayWriter::send_reusing
    const Adapter* adapter = services.registry ? find_adapter(*services.registry, msg.adapter_id) : nullptr;
    // A quick built-in is answered beside this loop and the writer, with no thread to hand it to.
    const asio::any_io_executor executor =
        adapter != nullptr && adapter->answers_at_once() ? state.writer->executor() : services.workers->next();
    spawn_detached(executor, invocation_task(state.config, std::move(msg), std::move(context), std::move(registration)),
                   "invocation");
    co_return;
}

asio::awaitable<void> on_message(inbound::ApprovalResponse msg, const Config&, const RelayServices&,
                                 const ConnectionState& state) {
    auto sender = take_entry(*state.pending_approvals, msg.invocation_id);
    if (!sender) {
        log::debug(log::kRelay, "approval response for unknown invocation (race / not us)",
                   {log::text("invocation_id", msg.invocation_id)});
        co_return;
    }
    // A receiver that gave up meanwhile just drops the reply.
    sender->send(ApprovalReply{std::move(msg.decision), std::move(msg.payload_b64), std::move(msg.signature_b64),
                               std::move(msg.pubkey_b64)});
    log::info(log::kRelay, "approval response delivered", {log::text("invocation_id", msg.invocation_id)});
}

asio::awaitable<void> on_message(inbound::CancelInvocation msg, const Config&, const RelayServices&,
                                 const ConnectionState& state) {
    auto sender = take_entry(*state.cancel_senders, msg.invocation_id);
    if (!sender) {
        log::debug(log::kRelay, "cancel for unknown invocation", {log::text("invocation_id", msg.invocation_id)});
        co_return;
    }
    sender->send(sync::Unit{});
    log::info(log::kRelay, "cancel signal delivered", {log::text("invocation_id", msg.invocation_id)});
}

asio::awaitable<void> on_message(inbound::TerminalInput msg, const Config&, const RelayServices&,
                                 const ConnectionState& state) {
    state.dropped_input->tick(LogThrottle::Clock::now());
    auto sender = copy_entry(*state.terminal_senders, msg.invocation_id);
    if (!sender) {
        log::debug(log::kRelay, "terminal input for unknown invocation",
                   {log::text("invocation_id", msg.invocation_id)});
        co_return;
    }
    switch (queue_terminal_event(*sender, TerminalInput{std::move(msg.data)})) {
        case Queued::Delivered:
            log::trace(log::kRelay, "terminal input delivered", {log::text("invocation_id", msg.invocation_id)});
            break;
        case Queued::Closed:
            log::debug(log::kRelay, "terminal input receiver closed", {log::text("invocation_id", msg.invocation_id)});
            break;
        case Queued::Full:
            // Any caller who can type into a run could otherwise write a line per frame.
            state.dropped_input->warn(LogThrottle::Clock::now(), {log::text("invocation_id", msg.invocation_id)});
            break;
    }
}

asio::awaitable<void> on_message(inbound::TerminalResize msg, const Config&, const RelayServices& services,
                                 const ConnectionState& state) {
    auto sender = copy_entry(*state.terminal_senders, msg.invocation_id);
    if (!sender) {
        log::debug(log::kRelay, "terminal resize for unknown invocation",
                   {log::text("invocation_id", msg.invocation_id)});
        co_return;
    }
    const std::uint16_t cols = clamp_cols(msg.cols);
    const std::uint16_t rows = clamp_rows(msg.rows);
    if (queue_terminal_event(*sender, TerminalResize{cols, rows}) == Queued::Full)
        log::warn(log::kRelay, "terminal resize dropped: channel full",
                  {log::text("invocation_id", msg.invocation_id)});
    log::trace(log::kRelay, "terminal resize delivered",
               {log::text("invocation_id", msg.invocation_id), log::unsigned_number("cols", cols),
                log::unsigned_number("rows", rows)});
    co_await state.writer->send(terminal_resize_ack_text(msg.invocation_id, cols, rows,
                                                         static_cast<std::uint64_t>(relay_now_ms(*services.options))));
}

asio::awaitable<void> on_message(inbound::InvocationListQuery, const Config&, const RelayServices&,
                                 const ConnectionState& state) {
    const std::vector<std::string> active = entry_keys(*state.terminal_senders);
    co_await state.writer->send(invocation_list_text(active));
    log::debug(log::kRelay, "invocation-list-query answered", {log::unsigned_number("count", active.size())});
}

std::vector<std::string> adapter_ids(const Config& config) {
    std::vector<std::string> ids;
    ids.reserve(config.adapter.size());
    for (const auto& entry : config.adapter) ids.push_back(entry.id);
    return ids;
}

// Waits for "registered"; the error is the attempt's failure text.
asio::awaitable<std::expected<std::uint64_t, RelayConnectionError>> await_registration(
    RelaySocket& socket, std::chrono::milliseconds limit) {
    const InboundFrame first = co_await socket.read_frame(limit, /*stop_on_control=*/true);
    if (first.kind != InboundFrame::Kind::Text)
        co_return std::unexpected(RelayConnectionError{"register ack timeout / wrong frame"});
    auto msg = deserialize_inbound_msg(first.text);
    if (!msg) co_return std::unexpected(RelayConnectionError{std::move(msg.error().text)});
    if (const auto* ack = std::get_if<inbound::Registered>(&*msg)) co_return ack->conn_id;
    co_return std::unexpected(RelayConnectionError{"expected registered, got " + inbound_debug_text(*msg)});
}

}  // namespace

asio::awaitable<void> dispatch_inbound(InboundMsg msg, const Config& config, const RelayServices& services,
                                       const ConnectionState& state) {
    co_await std::visit([&](auto& m) { return on_message(std::move(m), config, services, state); }, msg);
}

namespace {

// Reads until the connection ends; every end here is a clean one.
asio::awaitable<void> read_loop(RelaySocket& socket, const Config& config, const RelayServices& services,
                                const ConnectionState& state) {
    const auto limit = services.options->timings.idle_limit;
    ThrottledWarning bad_frames = bad_frame_log();
    for (;;) {
        InboundFrame frame = co_await socket.read_frame(limit, /*stop_on_control=*/false);
        const auto now = LogThrottle::Clock::now();
        bad_frames.tick(now);
        switch (frame.kind) {
            case InboundFrame::Kind::Text: {
                auto msg = deserialize_inbound_msg(frame.text);
                if (!msg) {
                    bad_frames.warn(now,
                                    {log::text("error", msg.error().text), log::text("raw", raw_for_log(frame.text))});
                    break;
                }
                co_await dispatch_inbound(std::move(*msg), config, services, state);
                break;
            }
            case InboundFrame::Kind::Binary:
            case InboundFrame::Kind::Control: break;
            case InboundFrame::Kind::Closed: log::info(log::kRelay, "relay_client: server closed"); co_return;
            case InboundFrame::Kind::Error:
                // A read abandoned by the shutdown race is no read error.
                if ((co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none)
                    log::warn(log::kRelay, "relay_client: read error", {log::text("error", frame.text)});
                co_return;
            case InboundFrame::Kind::TimedOut: log::warn(log::kRelay, "relay_client: idle timeout"); co_return;
        }
    }
}

// One connection. It runs on the relay task's executor, where every operation on its socket happens.
asio::awaitable<Outcome> serve_connection(const Config& config, RelayServices services) {
    const RelayOptions& options = *services.options;
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    log::info(log::kRelay, "relay_client: dialing", {log::text("url", config.relay_url)});
    auto dialed = co_await dial_relay(strand, config.relay_url, config.auth_token, options.extra_ca_file,
                                      options.timings.dial_limit);
    if (!dialed) co_return std::unexpected(RelayConnectionError{std::move(dialed.error().text)});
    log::info(log::kRelay, "relay_client: ws upgraded", {log::text("status", dialed->status)});

    ConnectionState state;
    state.config = std::make_shared<const Config>(config);
    state.writer = start_relay_writer(dialed->socket, options.timings.send_limit);

    const std::vector<std::string> ids = adapter_ids(config);
    auto register_text = serialize_outbound_msg(
        outbound::Register{config.device_id, config.join_rooms, ids, adapters_meta_of(config.adapter)});
    if (auto sent = co_await state.writer->send(std::move(register_text)); !sent)
        co_return std::unexpected(RelayConnectionError{std::move(sent.error().text)});

    auto conn_id = co_await await_registration(*dialed->socket, options.timings.register_ack_wait);
    if (!conn_id) co_return std::unexpected(std::move(conn_id.error()));
    log::info(log::kRelay, "relay_client: registered", {log::unsigned_number("conn_id", *conn_id)});

    TaskHandle heartbeat =
        spawn_abortable(strand, heartbeat_task(state.writer, options.timings.heartbeat_period), "relay heartbeat");
    co_await read_loop(*dialed->socket, config, services, state);
    heartbeat.abort();
    co_return Outcome{};
}

// An unexpected fault inside a connection counts as a failed attempt, never as the end of the loop.
asio::awaitable<Outcome> guarded_connection(const Config& config, RelayServices services) {
    std::exception_ptr fault;
    std::string text;
    try {
        co_return co_await serve_connection(config, std::move(services));
    } catch (const std::exception& error) {
        fault = std::current_exception();
        text = error.what();
    }
    // Abandoned by the shutdown race: let the cancellation go on up.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(fault);
    co_return std::unexpected(RelayConnectionError{std::move(text)});
}

std::mt19937_64& backoff_random() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator;
}

}  // namespace

std::chrono::milliseconds reconnect_backoff(std::uint32_t retry, const RelayTimings& timings) {
    const std::uint32_t exponent = std::min<std::uint32_t>(retry, 5);
    const std::int64_t base =
        std::min<std::int64_t>(timings.backoff_unit.count() << exponent, timings.backoff_cap.count());
    // The closed interval [-0.2, 0.2]: the upper end is included.
    std::uniform_real_distribution<double> jitter(-0.2, std::nextafter(0.2, 1.0));
    const double factor = 1.0 + std::min(jitter(backoff_random()), 0.2);
    return std::chrono::milliseconds(static_cast<std::int64_t>(factor * static_cast<double>(base)));
}

asio::awaitable<Outcome> connect_and_serve(const Config& config, RelayServices services) {
    co_return co_await guarded_connection(config, std::move(services));
}

namespace {

// Turns the shutdown message into a closed channel. A race drops the value of a side that completed
// too late, so a message received there could be lost; a closed channel reads as closed every time.
asio::awaitable<void> close_on_shutdown(sync::Receiver<sync::Unit> shutdown, sync::Sender<sync::Unit> stop) {
    co_await shutdown.recv();  // a message, a closed channel or a missed message: all mean shutdown
    stop.release();
}

}  // namespace

asio::awaitable<void> relay_run_loop(Config config, RelayServices services, sync::Receiver<sync::Unit> shutdown) {
    const RelayTimings timings = services.options->timings;
    auto executor = co_await asio::this_coro::executor;
    auto [stop_tx, stopped] = sync::make_channel<sync::Unit>(1);
    spawn_detached(executor, close_on_shutdown(std::move(shutdown), std::move(stop_tx)), "shutdown watch");

    std::uint32_t retry = 0;
    asio::steady_timer timer(executor);
    for (;;) {
        auto outcome = co_await (connect_and_serve(config, services) || stopped.recv());
        if (outcome.index() == 1) {
            log::info(log::kRelay, "relay_client: shutdown signal");
            co_return;
        }
        const Outcome& result = std::get<0>(outcome);
        if (result) {
            log::info(log::kRelay, "relay_client: connection closed cleanly");
            retry = 0;
        } else {
            log::warn(log::kRelay, "relay_client: connection failed",
                      {log::text("error", result.error().text), log::unsigned_number("retry", retry)});
        }
        const auto delay = reconnect_backoff(retry, timings);
        if (retry != std::numeric_limits<std::uint32_t>::max()) ++retry;
        log::info(log::kRelay, "relay_client: backing off", {log::duration("delay", delay)});
        timer.expires_after(delay);
        auto slept = co_await (timer.async_wait(asio::use_awaitable) || stopped.recv());
        if (slept.index() == 1) co_return;
    }
}

namespace {

// Where the relay task and its connections run. Work handed along it (a frame to the writer, its reply to
// the sender) goes on in the same thread rather than waking another. An executor that one thread alone
// runs keeps that work in order by itself, so the task runs on it directly, without the queue, lock and
// shared state that a strand adds to every handler and every copy of the executor. Any other executor
// gets a strand: over an io_context's own executor it is small enough for an any_io_executor to hold in
// place, so the copies that every operation on the socket makes of its executor allocate nothing.
asio::any_io_executor relay_executor(const asio::any_io_executor& executor, bool one_thread) {
    using Continuation = decltype(asio::execution::relationship.continuation);
    if (one_thread) return asio::prefer(executor, Continuation{});
    if (const auto* own = executor.target<asio::io_context::executor_type>()) {
        auto strand = asio::make_strand(asio::prefer(*own, Continuation{}));
        static_assert(sizeof(strand) <= 3 * sizeof(void*), "held in place by any_io_executor");
        return strand;
    }
    return asio::make_strand(asio::prefer(executor, Continuation{}));
}

}  // namespace

asio::awaitable<void> run_relay_task(RelayTaskContext context, RelayOptions options) {
    // Kept out of the braced initializer, away from its temporaries (g++ 12 and coroutines, CONTRIBUTING.md).
    auto executor = co_await asio::this_coro::executor;
    auto workers = context.workers ? context.workers
                                   : std::make_shared<sync::Workers>(std::vector<asio::any_io_executor>{executor});
    RelayServices services{context.registry, context.gate, context.services,
                           std::make_shared<const RelayOptions>(std::move(options)), std::move(workers)};
    // The loop and its connections run on one executor, spawned without a cancellation slot: this
    // Asio's co_spawn onto another executor can emit a cancellation after its target has gone.
    auto [done_tx, done_rx] = sync::make_oneshot<sync::Unit>();
    spawn_detached(
        relay_executor(executor, context.one_thread),
        run_then_signal(relay_run_loop(std::move(context.config), std::move(services), std::move(context.shutdown)),
                        std::move(done_tx)),
        "relay task");
    co_await done_rx.recv();
}

}  // namespace tandrel
