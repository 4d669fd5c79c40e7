#include "relay/inbound.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "relay/message_ops.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace tandrel {
namespace {

// Reading, on the strict reader: the top-level object's members in arrival order (duplicates included),
// "op" decided the moment it is read, and the faults worded and placed the way the relay expects.

std::string float_text(double value) {
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string out = ec == std::errc() ? std::string(buf, end) : std::to_string(value);
    if (out.find_first_of(".ein") == std::string::npos) out += ".0";
    return out;
}

bool prints_by_itself(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (c == 0xAD || (c >= 0x300 && c <= 0x36F)) return false;
    if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E)) return false;
    if ((c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
    if (c >= 0xE0000 && c <= 0xE007F) return false;
    return true;
}

// A text in double quotes, escaped so that the diagnostic stays one readable line.
std::string debug_quoted(std::string_view raw) {
    const std::string text = utf8_lossy(raw);
    std::string out = "\"";
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = next_code_point(text, pos);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (prints_by_itself(c)) {
            out.append(text, start, pos - start);
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
        }
    }
    out += '"';
    return out;
}

std::string unexpected_text(const JsonValue& v) {
    switch (v.kind) {
        case JsonValue::Kind::Null: return "null";
        case JsonValue::Kind::Bool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
        case JsonValue::Kind::NegInt: return "integer `" + std::to_string(v.neg) + "`";
        case JsonValue::Kind::UInt: return "integer `" + std::to_string(v.uns) + "`";
        case JsonValue::Kind::Float: return "floating point `" + float_text(v.real) + "`";
        case JsonValue::Kind::String: return "string " + debug_quoted(v.text);
        case JsonValue::Kind::Array: return "sequence";
        case JsonValue::Kind::Object: return "map";
    }
    return "value";
}

std::string invalid_type(const JsonValue& v, std::string_view expected) {
    return "invalid type: " + unexpected_text(v) + ", expected " + std::string(expected);
}

constexpr auto& kOps = kOpsOf<InboundMsg>;

template <std::size_t I = 0>
InboundMsg default_variant(std::size_t index) {
    if constexpr (I < std::variant_size_v<InboundMsg>) {
        if (index == I) return InboundMsg(std::in_place_index<I>);
        return default_variant<I + 1>(index);
    } else {
        return InboundMsg{};
    }
}

// Faults are placed where `reader` stands, right after the value of "op".
std::expected<InboundMsg, JsonFault> variant_of(const JsonValue& op, const JsonReader& reader) {
    if (op.kind != JsonValue::Kind::String)
        return std::unexpected(reader.fault(invalid_type(op, "variant identifier")));
    for (std::size_t i = 0; i < kOps.size(); ++i)
        if (op.text == kOps[i]) return default_variant(i);
    std::string list = "one of ";
    for (std::size_t i = 0; i < kOps.size(); ++i) list += (i ? ", `" : "`") + std::string(kOps[i]) + "`";
    return std::unexpected(reader.fault("unknown variant `" + op.text + "`, expected " + list));
}

// Field binding: each variant names its fields; the held members fill them in arrival order.
enum class FieldType { Text, U16, U64 };
struct FieldSpec {
    std::string_view name;
    FieldType type;
    bool required;
};
using Slot = std::optional<std::variant<std::string, std::uint64_t>>;

std::expected<Slot, std::string> convert(JsonValue& v, FieldType type) {
    switch (type) {
        case FieldType::Text:
            if (v.kind != JsonValue::Kind::String) return std::unexpected(invalid_type(v, "a string"));
            return Slot(std::move(v.text));
        case FieldType::U16:
        case FieldType::U64: {
            const std::string_view name = type == FieldType::U16 ? "u16" : "u64";
            const std::uint64_t max = type == FieldType::U16 ? 65535 : std::numeric_limits<std::uint64_t>::max();
            if (v.kind == JsonValue::Kind::UInt && v.uns <= max) return Slot(v.uns);
            if (v.kind == JsonValue::Kind::UInt || v.kind == JsonValue::Kind::NegInt)
                return std::unexpected("invalid value: " + unexpected_text(v) + ", expected " + std::string(name));
            return std::unexpected(invalid_type(v, name));
        }
    }
    return std::unexpected(std::string("unreachable"));
}

template <std::size_t N>
std::expected<std::array<Slot, N>, std::string> bind_fields(std::vector<JsonMember>& members,
                                                            const std::array<FieldSpec, N>& specs) {
    std::array<Slot, N> slots;
    for (auto& member : members) {
        for (std::size_t i = 0; i < N; ++i) {
            if (member.key != specs[i].name) continue;
            if (slots[i]) return std::unexpected("duplicate field `" + std::string(specs[i].name) + "`");
            auto slot = convert(member.value, specs[i].type);
            if (!slot) return std::unexpected(slot.error());
            slots[i] = std::move(*slot);
            break;
        }
    }
    for (std::size_t i = 0; i < N; ++i)
        if (specs[i].required && !slots[i])
            return std::unexpected("missing field `" + std::string(specs[i].name) + "`");
    return slots;
}

std::string take_text(Slot& slot) { return slot ? std::get<std::string>(std::move(*slot)) : std::string(); }
std::uint64_t take_number(const Slot& slot) { return slot ? std::get<std::uint64_t>(*slot) : 0; }

constexpr FieldSpec text_field(std::string_view name) { return {name, FieldType::Text, true}; }

std::expected<void, std::string> fill(inbound::Registered& m, std::vector<JsonMember>& members) {
    auto s = bind_fields(members, std::array{FieldSpec{"conn_id", FieldType::U64, false}});
    if (!s) return std::unexpected(s.error());
    m.conn_id = take_number((*s)[0]);
    return {};
}
std::expected<void, std::string> fill(inbound::Pong&, std::vector<JsonMember>&) { return {}; }
std::expected<void, std::string> fill(inbound::InvocationListQuery&, std::vector<JsonMember>&) { return {}; }
std::expected<void, std::string> fill(inbound::Invoke& m, std::vector<JsonMember>& members) {
    auto s = bind_fields(members, std::array{text_field("invocation_id"), text_field("caller_device"),
                                             text_field("room_id"), text_field("adapter_id"), text_field("prompt")});
    if (!s) return std::unexpected(s.error());
    m = {take_text((*s)[0]), take_text((*s)[1]), take_text((*s)[2]), take_text((*s)[3]), take_text((*s)[4])};
    return {};
}
std::expected<void, std::string> fill(inbound::ApprovalResponse& m, std::vector<JsonMember>& members) {
    auto s =
        bind_fields(members, std::array{text_field("invocation_id"), text_field("decision"), text_field("payload_b64"),
                                        text_field("signature_b64"), text_field("pubkey_b64"),
                                        FieldSpec{"caller_device", FieldType::Text, false}});
    if (!s) return std::unexpected(s.error());
    m = {take_text((*s)[0]), take_text((*s)[1]), take_text((*s)[2]),
         take_text((*s)[3]), take_text((*s)[4]), take_text((*s)[5])};
    return {};
}
std::expected<void, std::string> fill(inbound::CancelInvocation& m, std::vector<JsonMember>& members) {
    auto s = bind_fields(members, std::array{text_field("invocation_id")});
    if (!s) return std::unexpected(s.error());
    m.invocation_id = take_text((*s)[0]);
    return {};
}
std::expected<void, std::string> fill(inbound::TerminalInput& m, std::vector<JsonMember>& members) {
    auto s = bind_fields(members, std::array{text_field("invocation_id"), text_field("data")});
    if (!s) return std::unexpected(s.error());
    m = {take_text((*s)[0]), take_text((*s)[1])};
    return {};
}
std::expected<void, std::string> fill(inbound::TerminalResize& m, std::vector<JsonMember>& members) {
    auto s = bind_fields(members, std::array{text_field("invocation_id"), FieldSpec{"cols", FieldType::U16, true},
                                             FieldSpec{"rows", FieldType::U16, true}});
    if (!s) return std::unexpected(s.error());
    m.invocation_id = take_text((*s)[0]);
    m.cols = static_cast<std::uint16_t>(take_number((*s)[1]));
    m.rows = static_cast<std::uint16_t>(take_number((*s)[2]));
    return {};
}

// The top-level object: every member but "op" kept in arrival order, the variant chosen by "op".
std::expected<InboundMsg, JsonFault> read_tagged_object(JsonReader& reader, std::vector<JsonMember>& members) {
    std::optional<InboundMsg> tag;
    for (;;) {
        auto key = reader.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        const bool is_op = **key == "op";
        if (is_op && tag) return std::unexpected(reader.fault("duplicate field `op`"));
        auto value = reader.member_value();
        if (!value) return std::unexpected(std::move(value.error()));
        if (!is_op) {
            members.push_back(JsonMember{std::move(**key), std::move(*value)});
            continue;
        }
        auto variant = variant_of(*value, reader);
        if (!variant) return std::unexpected(std::move(variant.error()));
        tag = std::move(*variant);
    }
    if (!tag) return std::unexpected(reader.fault("missing field `op`"));
    return std::move(*tag);
}

// Field renderers of the debug text.
void debug_field(std::string& out, bool& first, std::string_view name, const std::string& value) {
    out += first ? " { " : ", ";
    first = false;
    out += name;
    out += ": ";
    out += debug_quoted(value);
}
void debug_field(std::string& out, bool& first, std::string_view name, std::uint64_t value) {
    out += first ? " { " : ", ";
    first = false;
    out += name;
    out += ": ";
    out += std::to_string(value);
}

}  // namespace

std::expected<InboundMsg, DecodeError> deserialize_inbound_msg(std::string_view frame) {
    auto failed = [](JsonFault fault) { return std::unexpected(DecodeError{std::move(fault.text)}); };
    JsonReader reader(frame);
    auto opened = reader.open_object();
    if (!opened) return failed(std::move(opened.error()));
    if (!*opened) {
        auto value = reader.read_value();
        if (!value) return failed(std::move(value.error()));
        return failed(reader.fault(invalid_type(*value, "internally tagged enum InboundMsg")));
    }
    std::vector<JsonMember> members;
    auto tag = read_tagged_object(reader, members);
    if (!tag) return failed(std::move(tag.error()));
    auto filled = std::visit([&](auto& msg) { return fill(msg, members); }, *tag);
    if (!filled) return std::unexpected(DecodeError{filled.error()});
    if (auto end = reader.finish(); !end) return failed(std::move(end.error()));
    return std::move(*tag);
}

std::string inbound_debug_text(const InboundMsg& msg) {
    std::string out;
    bool first = true;
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, inbound::Registered>) {
                out = "Registered";
                debug_field(out, first, "conn_id", m.conn_id);
            } else if constexpr (std::is_same_v<T, inbound::Pong>) {
                out = "Pong";
            } else if constexpr (std::is_same_v<T, inbound::Invoke>) {
                out = "Invoke";
                debug_field(out, first, "invocation_id", m.invocation_id);
                debug_field(out, first, "caller_device", m.caller_device);
                debug_field(out, first, "room_id", m.room_id);
                debug_field(out, first, "adapter_id", m.adapter_id);
                debug_field(out, first, "prompt", m.prompt);
            } else if constexpr (std::is_same_v<T, inbound::ApprovalResponse>) {
                out = "ApprovalResponse";
                debug_field(out, first, "invocation_id", m.invocation_id);
                debug_field(out, first, "decision", m.decision);
                debug_field(out, first, "payload_b64", m.payload_b64);
                debug_field(out, first, "signature_b64", m.signature_b64);
                debug_field(out, first, "pubkey_b64", m.pubkey_b64);
                debug_field(out, first, "caller_device", m.caller_device);
            } else if constexpr (std::is_same_v<T, inbound::CancelInvocation>) {
                out = "CancelInvocation";
                debug_field(out, first, "invocation_id", m.invocation_id);
            } else if constexpr (std::is_same_v<T, inbound::TerminalInput>) {
                out = "TerminalInput";
                debug_field(out, first, "invocation_id", m.invocation_id);
                debug_field(out, first, "data", m.data);
            } else if constexpr (std::is_same_v<T, inbound::TerminalResize>) {
                out = "TerminalResize";
                debug_field(out, first, "invocation_id", m.invocation_id);
                debug_field(out, first, "cols", std::uint64_t{m.cols});
                debug_field(out, first, "rows", std::uint64_t{m.rows});
            } else {
                out = "InvocationListQuery";
            }
        },
        msg);
    if (!first) out += " }";
    return out;
}

}  // namespace tandrel
