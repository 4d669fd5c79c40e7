#include "pipeline.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>

#include "approval.hpp"
#include "gate/mod.hpp"
#include "log.hpp"
#include "net/endpoint.hpp"
#include "pubkey_fetch.hpp"
#include "relay/cancel_switch.hpp"
#include "relay/outbound.hpp"
#include "sync/task.hpp"
#include "util/sha256.hpp"

namespace tandrel {
namespace {

using Outcome = std::expected<void, ApprovalError>;

constexpr std::int64_t kGrantLifetimeMs = 3'600'000;
constexpr std::string_view kCancelNotice = "[cancel] 已取消\n";
// The most bytes of output that one frame carries when items are merged: about 1.4 MB of Base64, far
// below the 16 MiB message limit of the relay link's WebSocket peers, and small enough that one
// invocation's frame holds the socket for no more than a few milliseconds.
constexpr std::size_t kMergedOutputBytes = 1u << 20;

asio::awaitable<void> notice(RelayWriter& writer, const inbound::Invoke& invoke, std::string text) {
    co_await send_output(writer, invoke.invocation_id, invoke.adapter_id, "stderr", text);
}

// The approval branch of the trust-scope step: true when the run may go on.
asio::awaitable<bool> approved(const inbound::Invoke& invoke, const Config& config, const InvocationContext& context) {
    auto result = co_await request_approval(invoke, config, context);
    if (result) co_return true;
    log::warn(log::kRelay, "approval failed",
              {log::text("adapter_id", invoke.adapter_id), log::text("reason", result.error().text)});
    co_await notice(*context.connection.writer, invoke, "[approval] " + result.error().text + "\n");
    co_return false;
}

// The trust-scope step: true to go on to the run, false when refused (the notice has been sent).
asio::awaitable<bool> trust_scope_allows(const inbound::Invoke& invoke, const Config& config,
                                         const InvocationContext& context) {
    RelayWriter& writer = *context.connection.writer;
    switch (trust_scope_for(config, invoke.adapter_id)) {
        case TrustScope::Auto: co_return true;
        case TrustScope::Deny:
            log::warn(log::kRelay, "trust_scope=deny, refusing", {log::text("adapter_id", invoke.adapter_id)});
            co_await notice(writer, invoke, "[approval] adapter " + invoke.adapter_id + " is denied by config\n");
            co_return false;
        case TrustScope::ConfirmEach: co_return co_await approved(invoke, config, context);
        case TrustScope::ConfirmOnce: break;
    }
    GrantCache& grants = *context.connection.grant_cache;
    const std::int64_t now_ms = relay_now_ms(*context.services.options);
    const auto expiry = co_await grants.lookup(invoke.caller_device, invoke.adapter_id);
    if (expiry && *expiry > now_ms) {
        const std::int64_t left = *expiry - now_ms;
        log::info(log::kRelay, "confirm-once: grant 命中, 跳过审批",
                  {log::text("adapter_id", invoke.adapter_id), log::text("caller_device", invoke.caller_device),
                   log::number("expires_in_s", left / 1000)});
        co_await notice(writer, invoke,
                        "[approval] confirm-once 缓存放行 (剩余 " + std::to_string(left / 60000) + "m)\n");
        co_return true;
    }
    if (!co_await approved(invoke, config, context)) co_return false;
    const std::int64_t new_exp = now_ms + kGrantLifetimeMs;
    co_await grants.insert(invoke.caller_device, invoke.adapter_id, new_exp);
    log::info(log::kRelay, "confirm-once: grant 已颁发 (1h)",
              {log::text("adapter_id", invoke.adapter_id), log::text("caller_device", invoke.caller_device),
               log::number("new_exp", new_exp)});
    co_return true;
}

// One approval wait. Settled once its receive has ended (or was abandoned); only an unsettled wait
// times out. Plain flags, so that nothing wakes another task when a frame is torn down.
struct ApprovalWait {
    std::atomic<bool> settled{false};
    std::atomic<bool> timed_out{false};
};
struct SettleOnExit {
    std::shared_ptr<ApprovalWait> wait;
    ~SettleOnExit() { wait->settled.store(true); }
};

// Ends an unsettled approval wait after `wait`: the entry leaves the map and with it the reply
// channel's sender.
asio::awaitable<void> expire_approval(std::shared_ptr<PendingApprovals> pending, std::string invocation_id,
                                      std::chrono::milliseconds wait, std::shared_ptr<ApprovalWait> state) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
    if (state->settled.exchange(true)) co_return;
    state->timed_out.store(true);
    remove_entry(*pending, invocation_id);
}

// An adapter that throws, whatever it throws, is a failed run, not a lost invocation. Only the cancel
// of this invocation goes on up: an adapter's own aborted operation is a failure like any other.
asio::awaitable<InvokeResult> run_adapter(const Adapter& adapter, InvokeRequest request, OutputSender output) {
    std::exception_ptr fault;
    std::string text = "unknown exception";
    try {
        co_return co_await adapter.invoke(std::move(request), std::move(output));
    } catch (const std::exception& error) {
        fault = std::current_exception();
        text = error.what();
    } catch (...) {
        fault = std::current_exception();
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        std::rethrow_exception(fault);
    co_return std::unexpected(AdapterError::failed(std::move(text)));
}

asio::awaitable<void> handle_invoke(std::shared_ptr<const Config> config, inbound::Invoke invoke,
                                    InvocationContext context, sync::Receiver<TerminalEvent> terminal_events,
                                    std::shared_ptr<ChildWatch> child) {
    RelayWriter& writer = *context.connection.writer;
    const RelayServices& services = context.services;

    const Adapter* adapter = services.registry ? find_adapter(*services.registry, invoke.adapter_id) : nullptr;
    if (services.gate) {
        auto arguments = adapter ? adapter->prompt_arguments(invoke.prompt) : std::vector<std::string>{};
        auto reason =
            co_await services.gate->check(invoke.caller_device, invoke.adapter_id, invoke.prompt, std::move(arguments));
        if (reason) {
            log::warn(log::kRelay, "gate denied invocation",
                      {log::text("adapter_id", invoke.adapter_id), log::text("caller_device", invoke.caller_device),
                       log::text("reason", *reason)});
            co_await notice(writer, invoke, "[gate] denied: " + *reason + "\n");
            co_return;
        }
    }

    if (!co_await trust_scope_allows(invoke, *config, context)) co_return;

    if (!adapter) {
        log::warn(log::kRelay, "no such adapter; send eof", {log::text("adapter_id", invoke.adapter_id)});
        co_return;
    }

    auto [output_tx, output_rx] = sync::make_channel<OutputItem>(kOutputChannelCapacity);
    InvokeRequest request;
    request.caller_device = std::move(invoke.caller_device);
    request.room_id = std::move(invoke.room_id);
    request.prompt = std::move(invoke.prompt);
    if (adapter->reads_terminal()) {
        request.terminal_events = std::move(terminal_events);
    } else {
        terminal_events.close();
    }
    request.services = services.adapter_services;
    request.child = std::move(child);
    InvokeResult result;
    if (adapter->answers_at_once()) {
        // Its few items wait in the channel until it returns; they are forwarded here, with no task to
        // hand them to.
        result = co_await run_adapter(*adapter, std::move(request), std::move(output_tx));
        co_await output_pump(invoke.invocation_id, invoke.adapter_id, std::move(output_rx), context.connection.writer);
    } else {
        auto [pump_done_tx, pump_done_rx] = sync::make_oneshot<sync::Unit>();
        // Beside the writer, so that each frame reaches the socket without a thread switch.
        spawn_detached(context.connection.writer->executor(),
                       run_then_signal(output_pump(invoke.invocation_id, invoke.adapter_id, std::move(output_rx),
                                                   context.connection.writer),
                                       std::move(pump_done_tx)),
                       "output pump");
        result = co_await run_adapter(*adapter, std::move(request), std::move(output_tx));
        co_await pump_done_rx.recv();
    }
    if (!result) log::warn(log::kRelay, "adapter invoke failed", {log::text("error", result.error().text)});
}

void log_failure(const std::string& invocation_id, std::string_view error) {
    log::error(log::kRelay, "invocation failed",
               {log::text("invocation_id", invocation_id), log::text("error", error)});
}

// Each invocation watches its own program: a second invocation under the same id must not be able
// to hide the first one's program from its cancel.
std::shared_ptr<ChildWatch> new_child_watch(const RelayServices& services) {
    const auto& adapter_services = services.adapter_services;
    if (adapter_services && adapter_services->child_watches) return adapter_services->child_watches->watch();
    return std::make_shared<ChildWatch>();
}

// Kills the run's program with all it started, or marks the run so that its program is killed as
// soon as it starts. Blocks for a few scans of /proc, on purpose not in the blocking pool, which
// runaway programs may have filled.
void stop_child(ChildWatch& child, const std::string& invocation_id) {
    const std::optional<std::uint32_t> pid = child.stop();
    if (!pid) return;
    log::info(log::kRelay, "cancel: kill process group",
              {log::text("inv_id", invocation_id), log::unsigned_number("pid", *pid)});
}

}  // namespace

TrustScope trust_scope_for(const Config& config, std::string_view adapter_id) {
    for (const auto& entry : config.adapter)
        if (entry.id == adapter_id) return entry.trust_scope;
    return TrustScope::Auto;
}

asio::awaitable<RelaySendResult> send_output_eof(RelayWriter& writer, std::string_view invocation_id,
                                                 std::string_view adapter_id, std::string_view reason) {
    co_return co_await writer.send(output_eof_text(invocation_id, adapter_id, reason));
}

asio::awaitable<void> output_pump(std::string invocation_id, std::string adapter_id, OutputReceiver output,
                                  RelayWriterPtr writer) {
    std::string frame;   // one buffer for every frame of the invocation
    std::string merged;  // likewise for the bytes of several items
    std::optional<OutputItem> next;
    for (;;) {
        if (!next) next = co_await output.recv();
        if (!next || next->kind == OutputItem::Kind::End) break;
        OutputItem item = std::move(*next);
        next.reset();
        // The pieces of a terminal's output that came in while the last frame was being sent go out in
        // one frame, up to the size limit.
        while (item.joins) {
            auto waiting = output.try_recv();
            if (!waiting) break;
            const std::size_t size = (merged.empty() ? item.bytes.size() : merged.size()) + waiting->bytes.size();
            if (!waiting->joins || waiting->kind != item.kind || size > kMergedOutputBytes) {
                next = std::move(*waiting);
                break;
            }
            if (merged.empty()) merged.assign(item.bytes);
            merged += waiting->bytes;
            if (waiting->pool) waiting->pool->give_back(std::move(waiting->bytes));
        }
        const std::string_view stream = item.kind == OutputItem::Kind::Stdout ? "stdout" : "stderr";
        co_await send_output(*writer, invocation_id, adapter_id, stream, merged.empty() ? item.bytes : merged, frame);
        merged.clear();
        if (item.pool) item.pool->give_back(std::move(item.bytes));
    }
}

asio::awaitable<Outcome> request_approval(const inbound::Invoke& invoke, const Config& config,
                                          const InvocationContext& context) {
    const RelayOptions& options = *context.services.options;
    const auto wait = options.timings.approval_wait;
    const std::int64_t expires_at = relay_now_ms(options) + wait.count();
    const std::string prompt_sha256 = sha256_hex(invoke.prompt);

    auto [reply_tx, reply_rx] = sync::make_oneshot<ApprovalReply>();
    put_entry(*context.connection.pending_approvals, invoke.invocation_id, std::move(reply_tx));
    auto text =
        serialize_outbound_msg(outbound::ApprovalRequest{invoke.invocation_id, invoke.caller_device, invoke.room_id,
                                                         invoke.adapter_id, invoke.prompt, prompt_sha256, expires_at});
    if (auto sent = co_await context.connection.writer->send(std::move(text)); !sent) {
        remove_entry(*context.connection.pending_approvals, invoke.invocation_id);
        co_return std::unexpected(ApprovalError{"send approval-request: " + sent.error().text});
    }
    log::info(log::kRelay, "approval-request sent, awaiting response",
              {log::text("invocation_id", invoke.invocation_id), log::text("caller_device", invoke.caller_device)});

    // The wait runs out by taking the entry away, which closes the reply channel: one receive, never
    // raced, so a reply that made it into the channel is never dropped.
    auto approval_wait = std::make_shared<ApprovalWait>();
    const SettleOnExit settle{approval_wait};
    spawn_detached(co_await asio::this_coro::executor,
                   expire_approval(context.connection.pending_approvals, invoke.invocation_id, wait, approval_wait),
                   "approval wait");
    std::optional<ApprovalReply> reply = co_await reply_rx.recv();
    approval_wait->settled.store(true);
    if (!reply) {
        if (approval_wait->timed_out.load())
            co_return std::unexpected(ApprovalError{"timeout after " + std::to_string(wait.count() / 1000) + "s"});
        co_return std::unexpected(ApprovalError{"approval channel cancelled"});
    }

    if (reply->decision != "approve")
        co_return std::unexpected(ApprovalError{"rejected (decision=" + reply->decision + ")"});

    PubkeyFetchLimits limits;
    limits.connect = options.pubkey_connect_limit;
    limits.total = options.pubkey_total_limit;
    auto keys = co_await fetch_pubkeys(net::relay_http_base(config.relay_url), invoke.caller_device, limits);
    if (!keys) co_return std::unexpected(ApprovalError{"fetch pubkeys: " + keys.error().text});
    if (keys->empty())
        co_return std::unexpected(
            ApprovalError{"caller " + invoke.caller_device + " has no registered pubkey; cannot approve"});

    auto verified = verify_approval(
        SignedApproval{reply->payload_b64, reply->signature_b64, reply->pubkey_b64},
        ApprovalSubject{invoke.invocation_id, invoke.prompt, invoke.caller_device, invoke.room_id, invoke.adapter_id},
        *keys, relay_now_ms(options));
    if (!verified) co_return std::unexpected(ApprovalError{"verify: " + verified.error().text});
    log::info(log::kRelay, "approval verified, proceeding", {log::text("invocation_id", invoke.invocation_id)});
    co_return Outcome{};
}

InvocationRegistration register_invocation(const ConnectionState& connection, const std::string& invocation_id) {
    auto cancel = std::make_shared<CancelSwitch>();
    put_entry(*connection.cancel_senders, invocation_id, CancelSender(cancel));
    auto [terminal_tx, terminal_rx] = sync::make_channel<TerminalEvent>(kTerminalChannelCapacity);
    put_entry(*connection.terminal_senders, invocation_id, std::move(terminal_tx));
    return InvocationRegistration{std::move(cancel), std::move(terminal_rx)};
}

asio::awaitable<void> invocation_task(std::shared_ptr<const Config> config, inbound::Invoke invoke,
                                      InvocationContext context) {
    InvocationRegistration registration = register_invocation(context.connection, invoke.invocation_id);
    co_await invocation_task(std::move(config), std::move(invoke), std::move(context), std::move(registration));
}

asio::awaitable<void> invocation_task(std::shared_ptr<const Config> config, inbound::Invoke invoke,
                                      InvocationContext context, InvocationRegistration registration) {
    const ConnectionState& connection = context.connection;
    const std::string invocation_id = invoke.invocation_id;
    const std::string adapter_id = invoke.adapter_id;
    CancelSwitch& cancel = *registration.cancel;
    const std::shared_ptr<ChildWatch> child = new_child_watch(context.services);

    bool cancelled = false;
    // Whatever the handler throws, the invocation still ends below, with its one end of output.
    try {
        cancelled = co_await cancel.run(handle_invoke(std::move(config), std::move(invoke), context,
                                                      std::move(registration.terminal_events), child));
    } catch (const std::exception& error) {
        log_failure(invocation_id, error.what());
    } catch (...) {
        log_failure(invocation_id, "unknown exception");
    }

    if (cancelled) {
        log::info(log::kRelay, "invocation cancel signal received", {log::text("invocation_id", invocation_id)});
        stop_child(*child, invocation_id);
        co_await send_output(*connection.writer, invocation_id, adapter_id, "stderr", kCancelNotice);
    }
    co_await send_output_eof(*connection.writer, invocation_id, adapter_id, cancelled ? "cancelled" : "done");

    // An approval wait abandoned by the cancel or a failure leaves its entry behind; an entry whose
    // waiter is still there belongs to a later invocation under the same id.
    remove_entry_if(*connection.pending_approvals, invocation_id,
                    [](const sync::OneshotSender<ApprovalReply>& sender) { return sender.is_closed(); });
    remove_entry(*connection.cancel_senders, invocation_id);
    remove_entry(*connection.terminal_senders, invocation_id);
}

}  // namespace tandrel
