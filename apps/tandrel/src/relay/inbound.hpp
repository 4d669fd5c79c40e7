// The relay's messages to the daemon, and their reading. deserialize_inbound_msg reads exactly one JSON
// object (nesting at most 127 levels); "op" may stand anywhere; unknown keys are passed over; a fault
// gives one display text (with " at line L column C" for faults found while the text is read).
// Every function here is pure and re-entrant.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace tandrel {

// Each message names the "op" that selects it.
namespace inbound {
struct Registered {
    static constexpr std::string_view op = "registered";
    std::uint64_t conn_id = 0;
};
struct Pong {
    static constexpr std::string_view op = "pong";
};
struct Invoke {
    static constexpr std::string_view op = "invoke";
    std::string invocation_id;
    std::string caller_device;
    std::string room_id;
    std::string adapter_id;
    std::string prompt;
};
struct ApprovalResponse {
    static constexpr std::string_view op = "approval_response";
    std::string invocation_id;
    std::string decision;
    std::string payload_b64;
    std::string signature_b64;
    std::string pubkey_b64;
    std::string caller_device;  // empty when absent
};
struct CancelInvocation {
    static constexpr std::string_view op = "cancel_invocation";
    std::string invocation_id;
};
struct TerminalInput {
    static constexpr std::string_view op = "terminal_input";
    std::string invocation_id;
    std::string data;
};
struct TerminalResize {
    static constexpr std::string_view op = "terminal_resize";
    std::string invocation_id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};
struct InvocationListQuery {
    static constexpr std::string_view op = "invocation_list_query";
};
}  // namespace inbound

// Declaration order is the order of the "op" list in the unknown-variant error.
using InboundMsg = std::variant<inbound::Registered, inbound::Pong, inbound::Invoke, inbound::ApprovalResponse,
                                inbound::CancelInvocation, inbound::TerminalInput, inbound::TerminalResize,
                                inbound::InvocationListQuery>;

struct DecodeError {
    std::string text;
};

std::expected<InboundMsg, DecodeError> deserialize_inbound_msg(std::string_view frame);

// One-line diagnostic form, e.g. TerminalResize { invocation_id: "abc", cols: 80, rows: 24 }.
std::string inbound_debug_text(const InboundMsg& msg);

}  // namespace tandrel
