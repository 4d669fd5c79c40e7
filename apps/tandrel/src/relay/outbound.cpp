/*
 * Builds the JSON text of the frames sent to the relay. Most are appended by hand to one string:
 * start_message opens the object with "op", the members follow, each bringing its own leading
 * comma, and the caller closes the brace. The resize acknowledgement and the invocation list go
 * through nlohmann::json instead, and come out with sorted keys. Values that are free text pass
 * through append_json_string, while keys and ops are written as they stand and so must need no
 * escaping.
 */
#include "relay/outbound.hpp"

#include <nlohmann/json.hpp>

#include "relay/message_ops.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace tandrel {
namespace {

// The comma comes first, so the object must already hold a member; right after an opening brace it
// would give broken JSON.
void append_key(std::string& out, std::string_view key) {
    out += ",\"";
    out += key;
    out += "\":";
}

// append_json_string writes the quotes around the value as well.
void append_text_member(std::string& out, std::string_view key, std::string_view value) {
    append_key(out, key);
    append_json_string(out, value);
}

// An empty list is still sent, as [].
void append_text_list(std::string& out, std::string_view key, std::span<const std::string> values) {
    append_key(out, key);
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, values[i]);
    }
    out += ']';
}

// One overload per message, chosen by std::visit in serialize_outbound_msg; a message without one
// does not compile. The metadata goes last and, unlike the two lists, disappears when empty.
void write_members(std::string& out, const outbound::Register& m) {
    append_text_member(out, "device_id", m.device_id);
    append_text_list(out, "rooms", m.rooms);
    append_text_list(out, "adapters", m.adapters);
    write_adapters_meta(m.adapters_meta, out);
}
void write_members(std::string&, const outbound::Ping&) {}
// The members of an output frame before its data, and the data's key.
void write_output_head(std::string& out, std::string_view invocation_id, std::string_view adapter_id,
                       std::string_view stream) {
    append_text_member(out, "invocation_id", invocation_id);
    append_text_member(out, "adapter_id", adapter_id);
    append_text_member(out, "stream", stream);
    // Stops after the colon: the caller must append the value next.
    append_key(out, "data");
}
void write_members(std::string& out, const outbound::ApprovalRequest& m) {
    append_text_member(out, "invocation_id", m.invocation_id);
    append_text_member(out, "caller_user_id", m.caller_user_id);
    append_text_member(out, "room_id", m.room_id);
    append_text_member(out, "adapter_id", m.adapter_id);
    append_text_member(out, "prompt", m.prompt);
    append_text_member(out, "prompt_sha256", m.prompt_sha256);
    append_key(out, "expires_at");
    out += std::to_string(m.expires_at);
}

// Every message begins with its "op".
void start_message(std::string& out, std::string_view op) {
    // Leaves the object open for members and the closing brace.
    out += "{\"op\":\"";
    out += op;
    out += '"';
}

// nlohmann::json keeps object keys sorted, and -1 asks for no whitespace. The replace handler puts
// U+FFFD in place of malformed UTF-8, where the default one would throw.
std::string compact_sorted(const nlohmann::json& object) {
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Copies just these four members of a configuration entry, in the order of the entries.
std::vector<AdapterMetaEntry> adapters_meta_of(const std::vector<AdapterConfig>& entries) {
    std::vector<AdapterMetaEntry> meta;
    meta.reserve(entries.size());
    for (const auto& entry : entries)
        meta.push_back(AdapterMetaEntry{entry.id, entry.description, entry.usages, entry.trust_scope});
    return meta;
}

// Adds a member to an object already begun, or nothing at all, key included, when there are no
// entries.
void write_adapters_meta(const std::vector<AdapterMetaEntry>& entries, std::string& out) {
    if (entries.empty()) return;
    append_key(out, "adapters_meta");
    out += '[';
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        if (i) out += ',';
        // The first member is opened by hand because append_key would put a comma after the brace.
        out += "{\"id\":";
        append_json_string(out, entry.id);
        if (entry.description) append_text_member(out, "description", *entry.description);
        if (!entry.usages.empty()) {
            append_key(out, "usages");
            out += '[';
            for (std::size_t u = 0; u < entry.usages.size(); ++u) {
                const auto& usage = entry.usages[u];
                if (u) out += ',';
                out += "{\"label\":";
                append_json_string(out, usage.label);
                append_text_member(out, "template", usage.template_text);
                // An absent usage description is sent as null, whereas an absent adapter
                // description leaves its key out.
                append_key(out, "description");
                if (usage.description) append_json_string(out, *usage.description);
                else out += "null";
                out += '}';
            }
            out += ']';
        }
        append_text_member(out, "trust_scope", trust_scope_text(entry.trust_scope));
        out += '}';
    }
    out += ']';
}

std::string serialize_outbound_msg(const OutboundMsg& msg) {
    std::string out;
    out.reserve(128);
    start_message(out, op_of(msg));
    std::visit([&](const auto& m) { write_members(out, m); }, msg);
    out += '}';
    return out;
}

// Replaces what frame held, so one string can serve chunk after chunk. None of the views may point
// into frame, as it is cleared before they are read.
void write_output_frame(std::string& frame, std::string_view invocation_id, std::string_view adapter_id,
                        std::string_view stream, std::string_view chunk) {
    frame.clear();
    frame.reserve(128);
    start_message(frame, "output");
    write_output_head(frame, invocation_id, adapter_id, stream);
    // The rest of the frame's size is known now: it grows at most once. Base64 is ASCII without a quote
    // or a backslash, so it goes in as it is.
    frame.reserve(frame.size() + base64_size(chunk.size()) + 3);
    // The 3 reserved above are this quote, the closing quote and the brace.
    frame += '"';
    append_base64(frame, chunk);
    frame += "\"}";
}

// For 80 by 24 at time 5:
// {"applied_at_ms":5,"cols":80,"invocation_id":"abc","kind":"terminal-resize-ack","op":"terminal_resize_ack","rows":24}.
std::string terminal_resize_ack_text(std::string_view invocation_id, std::uint16_t cols, std::uint16_t rows,
                                     std::uint64_t applied_at_ms) {
    nlohmann::json ack = {{"applied_at_ms", applied_at_ms},
                          {"cols", cols},
                          {"invocation_id", std::string(invocation_id)},
                          {"kind", "terminal-resize-ack"},
                          {"op", "terminal_resize_ack"},
                          {"rows", rows}};
    return compact_sorted(ack);
}

std::string invocation_list_text(const std::vector<std::string>& active) {
    // nlohmann::json takes a brace list of pairs led by strings as an object. The ids keep the
    // order given, and none gives "active":[].
    nlohmann::json list = {{"active", active}, {"kind", "invocation-list"}, {"op", "invocation_list"}};
    return compact_sorted(list);
}

// Written by hand, keys in sorted order as in the other compact frames: this one goes out once per
// invocation.
std::string output_eof_text(std::string_view invocation_id, std::string_view adapter_id, std::string_view reason) {
    std::string out;
    // The fixed text and the quotes take 66 characters; the other 30 are slack for escapes.
    out.reserve(96 + invocation_id.size() + adapter_id.size() + reason.size());
    out += "{\"adapter_id\":";
    append_json_string(out, adapter_id);
    append_text_member(out, "invocation_id", invocation_id);
    // Sorted order puts "op" third, so start_message cannot be used here.
    out += ",\"op\":\"output_eof\"";
    append_text_member(out, "reason", reason);
    out += '}';
    return out;
}

}  // namespace tandrel
