// One invocation, from the relay's "invoke" to its "output_eof".
//
// - invocation_task registers the invocation's cancel signal and terminal channel in the connection's
//   maps, runs handle_invoke through the cancel's switch (a cancel already fired wins before the handler
//   starts), and on a cancel kills the program its run started, with everything that program started
//   (or marks the run so that its program is killed as soon as it starts), and writes "[cancel] 已取消\n".
//   Then it sends the invocation's one "output_eof": "cancelled" after a cancel, else "done", also when
//   the handler failed by throwing. It always removes its map entries at the end.
// - handle_invoke: gate (rate limit, sandbox, audit row), trust scope (auto, deny, confirm-each,
//   confirm-once with one-hour grants), adapter lookup, the run with its output pump. Every refusal is
//   a notice on "stderr" before the end.
// - request_approval: "approval_request", a bounded wait for the caller's signed answer, the key fetch
//   and the signature check; the error is the notice text.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "adapter/adapter.hpp"
#include "config.hpp"
#include "relay/cancel_switch.hpp"
#include "relay/connection_state.hpp"
#include "relay/inbound.hpp"
#include "relay/services.hpp"

namespace tandrel {

// What the connection hands every invocation: the long-lived services and its own shared state.
struct InvocationContext {
    RelayServices services;
    ConnectionState connection;
};

// An invocation made reachable for the relay's "cancel_invocation" and "terminal_input": its cancel
// signal and its terminal channel are in the connection's maps.
struct InvocationRegistration {
    std::shared_ptr<CancelSwitch> cancel;
    sync::Receiver<TerminalEvent> terminal_events;
};
InvocationRegistration register_invocation(const ConnectionState& connection, const std::string& invocation_id);

// The task of an invocation already registered. The relay link registers each invocation before it
// reads its next message, so that a cancel that follows the invoke always finds it.
asio::awaitable<void> invocation_task(std::shared_ptr<const Config> config, inbound::Invoke invoke,
                                      InvocationContext context, InvocationRegistration registration);
// Registers the invocation, then runs it as above.
asio::awaitable<void> invocation_task(std::shared_ptr<const Config> config, inbound::Invoke invoke,
                                      InvocationContext context);

// The first configured entry with this id gives the scope; none gives auto.
TrustScope trust_scope_for(const Config& config, std::string_view adapter_id);

// Why a run was not approved: the send, the wait, the decision, the key fetch or the signature check.
struct ApprovalError {
    std::string text;
};

asio::awaitable<std::expected<void, ApprovalError>> request_approval(const inbound::Invoke& invoke,
                                                                     const Config& config,
                                                                     const InvocationContext& context);

// Forwards the output items as "output" frames, in order, until End or the channel's close. An item that
// finds the pump idle goes out as a frame of its own. Pieces of a terminal's output (`OutputItem::joins`)
// that came in while the previous frame was being sent go out together, as one frame of at most 1 MiB of
// bytes (or one piece larger than that); every other item is a frame of its own.
asio::awaitable<void> output_pump(std::string invocation_id, std::string adapter_id, OutputReceiver output,
                                  RelayWriterPtr writer);

// {"adapter_id":…,"invocation_id":…,"op":"output_eof","reason":…}
asio::awaitable<RelaySendResult> send_output_eof(RelayWriter& writer, std::string_view invocation_id,
                                                 std::string_view adapter_id, std::string_view reason);

}  // namespace tandrel
