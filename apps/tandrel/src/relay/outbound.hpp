// The daemon's messages to the relay, and their writing. serialize_outbound_msg writes "op" first, then
// the members in declaration order, no white space; non-ASCII characters go out as raw UTF-8, control
// bytes as escapes. The replies "terminal_resize_ack", "invocation_list" and "output_eof" are plain
// objects with sorted keys. Every function here is pure and re-entrant.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config.hpp"

namespace tandrel {

// The description of one [[adapter]] entry in the register message.
struct AdapterMetaEntry {
    std::string id;
    std::optional<std::string> description;
    std::vector<UsageOption> usages;
    TrustScope trust_scope = TrustScope::Auto;
};
// One entry per configured adapter, every entry, in configuration order.
std::vector<AdapterMetaEntry> adapters_meta_of(const std::vector<AdapterConfig>& entries);

// Outbound records refer to the sender's texts for the time of the write; each names its "op".
namespace outbound {
struct Register {
    static constexpr std::string_view op = "register";
    std::string_view device_id;
    std::span<const std::string> rooms;
    std::span<const std::string> adapters;
    std::vector<AdapterMetaEntry> adapters_meta;  // left out of the text when empty
};
struct Ping {
    static constexpr std::string_view op = "ping";
};
struct ApprovalRequest {
    static constexpr std::string_view op = "approval_request";
    std::string_view invocation_id;
    std::string_view caller_user_id;
    std::string_view room_id;
    std::string_view adapter_id;
    std::string_view prompt;
    std::string_view prompt_sha256;
    std::int64_t expires_at = 0;  // Unix milliseconds
};
}  // namespace outbound

using OutboundMsg = std::variant<outbound::Register, outbound::Ping, outbound::ApprovalRequest>;

std::string serialize_outbound_msg(const OutboundMsg& msg);
// The "output" frame of one chunk, written like the messages above ("op", "invocation_id", "adapter_id",
// "stream", then "data": the chunk's Base64, written straight into place). What `frame` held is replaced;
// its room is kept, so a buffer used for frame after frame grows only for the largest.
void write_output_frame(std::string& frame, std::string_view invocation_id, std::string_view adapter_id,
                        std::string_view stream, std::string_view chunk);
// Appends the "adapters_meta" member (with its leading comma) when the list is not empty.
void write_adapters_meta(const std::vector<AdapterMetaEntry>& entries, std::string& out);

// The replies, keys sorted.
std::string terminal_resize_ack_text(std::string_view invocation_id, std::uint16_t cols, std::uint16_t rows,
                                     std::uint64_t applied_at_ms);
std::string invocation_list_text(const std::vector<std::string>& active);
std::string output_eof_text(std::string_view invocation_id, std::string_view adapter_id, std::string_view reason);

}  // namespace tandrel
