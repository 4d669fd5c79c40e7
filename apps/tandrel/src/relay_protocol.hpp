// Messages of the relay's agent endpoint: one compact JSON object per WebSocket Text frame, keyed by "op".
//
// - serialize_outbound_msg writes "op" first, then the members in declaration order, no white space;
//   non-ASCII characters go out as raw UTF-8, control bytes as escapes.
// - deserialize_inbound_msg reads exactly one JSON object (nesting at most 127 levels); "op" may stand
//   anywhere; unknown keys are passed over; a fault gives one display text (with " at line L column C"
//   for faults found while the text is read).
// - The replies "terminal_resize_ack", "invocation_list" and "output_eof" are plain objects with sorted keys.
// Every function here is pure and re-entrant.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config.hpp"

namespace tandrel {

namespace inbound {
struct Registered {
    std::uint64_t conn_id = 0;
};
struct Pong {};
struct Invoke {
    std::string invocation_id;
    std::string caller_device;
    std::string room_id;
    std::string adapter_id;
    std::string prompt;
};
struct ApprovalResponse {
    std::string invocation_id;
    std::string decision;
    std::string payload_b64;
    std::string signature_b64;
    std::string pubkey_b64;
    std::string caller_device;  // empty when absent
};
struct CancelInvocation {
    std::string invocation_id;
};
struct TerminalInput {
    std::string invocation_id;
    std::string data;
};
struct TerminalResize {
    std::string invocation_id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};
struct InvocationListQuery {};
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

// The description of one [[adapter]] entry in the register message.
struct AdapterMetaEntry {
    std::string id;
    std::optional<std::string> description;
    std::vector<UsageOption> usages;
    TrustScope trust_scope = TrustScope::Auto;
};
// One entry per configured adapter, every entry, in configuration order.
std::vector<AdapterMetaEntry> adapters_meta_of(const std::vector<AdapterConfig>& entries);

// Outbound records refer to the sender's texts for the time of the write.
namespace outbound {
struct Register {
    std::string_view device_id;
    std::span<const std::string> rooms;
    std::span<const std::string> adapters;
    std::vector<AdapterMetaEntry> adapters_meta;  // left out of the text when empty
};
struct Ping {};
struct Output {
    std::string_view invocation_id;
    std::string_view adapter_id;
    std::string_view stream;  // "stdout" or "stderr"
    std::string data;         // base64 of the chunk
};
struct OutputEof {
    std::string_view invocation_id;
    std::string_view adapter_id;
};
struct ApprovalRequest {
    std::string_view invocation_id;
    std::string_view caller_user_id;
    std::string_view room_id;
    std::string_view adapter_id;
    std::string_view prompt;
    std::string_view prompt_sha256;
    std::int64_t expires_at = 0;  // Unix milliseconds
};
}  // namespace outbound

using OutboundMsg = std::variant<outbound::Register, outbound::Ping, outbound::Output, outbound::OutputEof,
                                 outbound::ApprovalRequest>;

// Writing goes to memory; the error arm only mirrors the JSON writer's contract.
std::expected<std::string, std::string> serialize_outbound_msg(const OutboundMsg& msg);
// The "output" frame of one chunk, the same text as serialize_outbound_msg of an Output whose data is
// base64_encode(chunk), with the Base64 written straight into place. What `frame` held is replaced; its
// room is kept, so a buffer used for frame after frame grows only for the largest.
void write_output_frame(std::string& frame, std::string_view invocation_id, std::string_view adapter_id,
                        std::string_view stream, std::string_view chunk);
// Appends the "adapters_meta" member (with its leading comma) when the list is not empty.
void write_adapters_meta(const std::vector<AdapterMetaEntry>& entries, std::string& out);

// The replies, keys sorted.
std::string terminal_resize_ack_text(std::string_view invocation_id, std::uint16_t cols, std::uint16_t rows,
                                     std::uint64_t applied_at_ms);
std::string invocation_list_text(const std::vector<std::string>& active);
std::string output_eof_text(std::string_view invocation_id, std::string_view adapter_id, std::string_view reason);

// The account server's base address: relay_url up to its third "/", with wss:// -> https://, ws:// -> http://.
std::string relay_http_base(std::string_view relay_url);

}  // namespace tandrel
