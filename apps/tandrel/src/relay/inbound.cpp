/*
 * Turns one relay frame into a typed message, and a message back into a line of diagnostic text.
 * Reading takes two steps: read_tagged_object walks the top-level members, holding all but "op"
 * and choosing the variant from "op", then fill binds the held members to that message's fields.
 * The kShape entry of a message drives both the binding and the debug text, so the two cannot list
 * different fields. Faults met during the walk are placed by the reader; binding faults are plain
 * text, as the reader has already moved past the members by then.
 */
#include "relay/inbound.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

#include "relay/message_ops.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace tandrel {
namespace {

// Reading, on the strict reader: the top-level object's members in arrival order (duplicates included),
// "op" decided the moment it is read, and the faults worded and placed the way the relay expects.

std::string float_text(double value) {
    // Fixed notation can be long: 309 digits for the largest double and under 330 characters for
    // the tiniest ones, so 400 bytes hold any finite value.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string out = ec == std::errc() ? std::string(buf, end) : std::to_string(value);
    // A whole number prints without a fraction, so 1e3 comes out as "1000" and gets ".0" to still
    // read as a float. The letters keep the suffix off an exponent form, "inf" and "nan".
    if (out.find_first_of(".ein") == std::string::npos) out += ".0";
    return out;
}

// False for code points that would break the line, vanish or merge with their neighbour: control
// characters, the soft hyphen, combining marks, zero-width and direction marks, line separators,
// the byte order mark and tag characters.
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
    // start and pos below are offsets into this converted copy, not into raw, so the bytes
    // appended must come from text.
    const std::string text = utf8_lossy(raw);
    std::string out = "\"";
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = next_code_point(text, pos);
        // The continue in these cases belongs to the for loop: it skips the generic path below,
        // which would otherwise add the character a second time.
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

// For the value true where a text is due: invalid type: boolean `true`, expected a string.
std::string invalid_type(const JsonValue& v, std::string_view expected) {
    return "invalid type: " + unexpected_text(v) + ", expected " + std::string(expected);
}

constexpr auto& kOps = kOpsOf<InboundMsg>;

// Turns a run-time index into a compile-time one by trying I = 0, 1, 2 and so on; index 2 stops at
// Invoke. The message comes back with default members, which fill sets later. An index past the
// end would yield the first alternative, but variant_of passes positions within kOps alone.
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
    // The comparison is exact, case included, and the position found in kOps doubles as the
    // variant index.
    for (std::size_t i = 0; i < kOps.size(); ++i)
        if (op.text == kOps[i]) return default_variant(i);
    // Builds "one of `registered`, `pong`, ..." in variant order.
    std::string list = "one of ";
    for (std::size_t i = 0; i < kOps.size(); ++i) list += (i ? ", `" : "`") + std::string(kOps[i]) + "`";
    return std::unexpected(reader.fault("unknown variant `" + op.text + "`, expected " + list));
}

// Field binding: each variant names its fields; the held members fill them in arrival order.
enum class FieldType { Text, U16, U64 };
// A Field without its member pointer. With the message type gone, bind_fields depends on the
// number of fields alone.
struct FieldSpec {
    std::string_view name;
    FieldType type;
    bool required;
};
using Slot = std::optional<std::variant<std::string, std::uint64_t>>;

// Checks one value against the wanted type; a text is moved out of v, so a member can be converted
// just once. For U16, 70000 and -1 are an "invalid value", since they are integers out of range,
// while 80.0 is an "invalid type", since a float is not taken even when whole.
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
    // Not reached for the three field types, whose cases all return; it gives the function a
    // result after the switch.
    return std::unexpected(std::string("unreachable"));
}

// Walks the members in arrival order, so the first duplicate or mistyped field in the frame is the
// one reported; missing fields are looked for afterwards, in the order of specs. A key without a
// spec is skipped, even when repeated. An explicit null is a type fault, also for an optional
// field: only leaving the key out counts as absent.
template <std::size_t N>
std::expected<std::array<Slot, N>, std::string> bind_fields(std::vector<JsonMember>& members,
                                                            const std::array<FieldSpec, N>& specs) {
    std::array<Slot, N> slots;
    for (auto& member : members) {
        for (std::size_t i = 0; i < N; ++i) {
            if (member.key != specs[i].name) continue;
            // Tested before the conversion, so a second occurrence is called a duplicate even if
            // its value also has the wrong type.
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

// One field of a message: its key, the member it fills and whether the frame must hold it. The type of
// the member decides how the value is read.
template <class M, class T>
struct Field {
    std::string_view name;
    T M::*member;
    bool required = true;
};

// Lets the compiler deduce message and member type from the member pointer, so the shapes below
// need not spell them.
template <class M, class T>
constexpr Field<M, T> field(std::string_view name, T M::*member) {
    return {name, member, true};
}
template <class M, class T>
constexpr Field<M, T> optional_field(std::string_view name, T M::*member) {
    return {name, member, false};
}

// What a message is called in the debug text, and the fields it is read from (and shown with), in order.
template <class... Fields>
struct Shape {
    std::string_view name;
    std::tuple<Fields...> fields;
};
template <class... Fields>
constexpr Shape<Fields...> shape(std::string_view name, Fields... fields) {
    return {name, std::tuple{fields...}};
}

// A message added to the variant without its own shape stops the build, because nullptr has no
// fields member; it cannot be read as an empty message by accident.
template <class M>
inline constexpr auto kShape = nullptr;  // specialised for each message below
// Without "conn_id" the message is still accepted and conn_id stays 0.
template <>
inline constexpr auto kShape<inbound::Registered> = shape("Registered",
                                                          optional_field("conn_id", &inbound::Registered::conn_id));
template <>
inline constexpr auto kShape<inbound::Pong> = shape("Pong");
// The order here decides which gap is named first: with both "room_id" and "prompt" absent, the
// fault names room_id.
template <>
inline constexpr auto kShape<inbound::Invoke> = shape("Invoke", field("invocation_id", &inbound::Invoke::invocation_id),
                                                      field("caller_device", &inbound::Invoke::caller_device),
                                                      field("room_id", &inbound::Invoke::room_id),
                                                      field("adapter_id", &inbound::Invoke::adapter_id),
                                                      field("prompt", &inbound::Invoke::prompt));
// "caller_device" may be left out here, though an invoke must carry it. An absent key and an empty
// string look the same to the code that uses the message.
template <>
inline constexpr auto kShape<inbound::ApprovalResponse> =
    shape("ApprovalResponse", field("invocation_id", &inbound::ApprovalResponse::invocation_id),
          field("decision", &inbound::ApprovalResponse::decision),
          field("payload_b64", &inbound::ApprovalResponse::payload_b64),
          field("signature_b64", &inbound::ApprovalResponse::signature_b64),
          field("pubkey_b64", &inbound::ApprovalResponse::pubkey_b64),
          optional_field("caller_device", &inbound::ApprovalResponse::caller_device));
template <>
inline constexpr auto kShape<inbound::CancelInvocation> =
    shape("CancelInvocation", field("invocation_id", &inbound::CancelInvocation::invocation_id));
template <>
inline constexpr auto kShape<inbound::TerminalInput> = shape("TerminalInput",
                                                             field("invocation_id",
                                                                   &inbound::TerminalInput::invocation_id),
                                                             field("data", &inbound::TerminalInput::data));
// Both sizes are 16-bit members, so convert turns 65536 away instead of letting it wrap to 0.
template <>
inline constexpr auto kShape<inbound::TerminalResize> =
    shape("TerminalResize", field("invocation_id", &inbound::TerminalResize::invocation_id),
          field("cols", &inbound::TerminalResize::cols), field("rows", &inbound::TerminalResize::rows));
template <>
inline constexpr auto kShape<inbound::InvocationListQuery> = shape("InvocationListQuery");

// The member's C++ type picks the JSON check, so the two cannot drift apart. A member of another
// type, such as int, fails the static_assert.
template <class T>
constexpr FieldType field_type() {
    if constexpr (std::is_same_v<T, std::string>) return FieldType::Text;
    else if constexpr (std::is_same_v<T, std::uint16_t>) return FieldType::U16;
    else {
        static_assert(std::is_same_v<T, std::uint64_t>, "a message field is a text, a u16 or a u64");
        return FieldType::U64;
    }
}

template <class M, class T>
constexpr FieldSpec spec_of(const Field<M, T>& f) {
    return {f.name, field_type<T>(), f.required};
}

// An absent optional field keeps the member's default.
void store(std::string& member, Slot& slot) {
    // std::get finds the string because field_type gave this member's spec the Text type, and
    // convert fills such a slot with text.
    if (slot) member = std::get<std::string>(std::move(*slot));
}
template <class T>
void store(T& member, const Slot& slot) {
    // The cast loses nothing: convert has already held a u16 value to 65535.
    if (slot) member = static_cast<T>(std::get<std::uint64_t>(*slot));
}

// Binds all the members before it stores the first one, so a fault leaves m with its default
// values.
template <class M>
std::expected<void, std::string> fill(M& m, std::vector<JsonMember>& members) {
    constexpr auto specs = std::apply(
        [](const auto&... f) { return std::array<FieldSpec, sizeof...(f)>{spec_of(f)...}; }, kShape<M>.fields);
    auto slots = bind_fields(members, specs);
    if (!slots) return std::unexpected(slots.error());
    std::size_t i = 0;
    // The comma fold runs left to right over the same tuple that specs was built from, so slot i
    // meets field i.
    std::apply([&](const auto&... f) { (store(m.*(f.member), (*slots)[i++]), ...); }, kShape<M>.fields);
    return {};
}

// The top-level object: every member but "op" kept in arrival order, the variant chosen by "op".
std::expected<InboundMsg, JsonFault> read_tagged_object(JsonReader& reader, std::vector<JsonMember>& members) {
    // Empty until "op" has been read, which is also how a second "op" is noticed.
    std::optional<InboundMsg> tag;
    for (;;) {
        auto key = reader.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        const bool is_op = **key == "op";
        // Refused on the key alone, before the second value is read.
        if (is_op && tag) return std::unexpected(reader.fault("duplicate field `op`"));
        auto value = reader.member_value();
        if (!value) return std::unexpected(std::move(value.error()));
        if (!is_op) {
            // Unknown keys are held too: "op" may still be to come, and until then nothing tells
            // which keys matter.
            members.push_back(JsonMember{std::move(**key), std::move(*value)});
            continue;
        }
        // Deciding here means that an unknown op is reported ahead of a fault in any later member.
        auto variant = variant_of(*value, reader);
        if (!variant) return std::unexpected(std::move(variant.error()));
        tag = std::move(*variant);
    }
    // This can be known only once the object has closed, so a syntax fault in a member comes
    // first.
    if (!tag) return std::unexpected(reader.fault("missing field `op`"));
    return std::move(*tag);
}

// The most fields a message has ("op" aside): room for every member of a well-formed message at once.
template <class Variant>
struct MostFields;
// ApprovalResponse sets the value at present, with six fields.
template <class... M>
struct MostFields<std::variant<M...>> {
    static constexpr std::size_t value = std::max({std::tuple_size_v<decltype(kShape<M>.fields)>...});
};
constexpr std::size_t kMostFields = MostFields<InboundMsg>::value;

// Field renderers of the debug text.
void debug_field(std::string& out, bool& first, std::string_view name, const std::string& value) {
    out += first ? " { " : ", ";
    first = false;
    out += name;
    out += ": ";
    out += debug_quoted(value);
}
// Also takes the u16 members, which widen to 64 bits on the way in.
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
        // Reading the whole value first lets broken JSON report its own fault; a well-formed [1]
        // is then described as a "sequence".
        auto value = reader.read_value();
        if (!value) return failed(std::move(value.error()));
        return failed(reader.fault(invalid_type(*value, "internally tagged enum InboundMsg")));
    }
    std::vector<JsonMember> members;
    // A starting size, not a limit: unknown keys can make the vector grow past it.
    members.reserve(kMostFields);
    auto tag = read_tagged_object(reader, members);
    if (!tag) return failed(std::move(tag.error()));
    auto filled = std::visit([&](auto& msg) { return fill(msg, members); }, *tag);
    if (!filled) return std::unexpected(DecodeError{filled.error()});
    // Checked last, so a missing field is reported before anything wrong after the object.
    if (auto end = reader.finish(); !end) return failed(std::move(end.error()));
    return std::move(*tag);
}

std::string inbound_debug_text(const InboundMsg& msg) {
    std::string out;
    bool first = true;
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            out = kShape<M>.name;
            std::apply([&](const auto&... f) { (debug_field(out, first, f.name, m.*(f.member)), ...); },
                       kShape<M>.fields);
        },
        msg);
    // first is still true when the message has no fields, so Pong prints as its bare name without
    // braces.
    if (!first) out += " }";
    return out;
}

}  // namespace tandrel
