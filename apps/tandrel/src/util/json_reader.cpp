/*
 * Parses JSON text in one forward pass over a byte cursor; a step that meets bad input returns a
 * fault carrying the line and column. read_value is the recursive core: it picks the form by the
 * first byte and hands containers to loops that call it back for what they hold. The same cursor
 * also serves a member-by-member mode, whose order is open_object, then next_key and member_value
 * in turn until no key comes, then finish. A separate scan checks the nesting alone, without
 * building values.
 */
#include "util/json_reader.hpp"

#include <charconv>
#include <cstdlib>
#include <utility>

#include "util/text.hpp"

namespace tandrel {

// A missing key and a repeated one both give null: in {"a":1,"a":2} the search for "a" meets a
// second match and gives up, so no caller acts on an ambiguous value. The pointer aims into
// `members` and lasts only while that vector is unchanged.
const JsonValue* JsonValue::only_member(std::string_view key) const {
    const JsonValue* found = nullptr;
    for (const auto& member : members) {
        if (member.key != key) continue;
        if (found) return nullptr;
        found = &member.value;
    }
    return found;
}

std::expected<JsonValue, JsonFault> read_json(std::string_view text) {
    JsonReader reader(text);
    auto value = reader.read_value();
    if (!value) return value;
    // A good value is still refused when more than white space follows it: `1 2` fails at column
    // 3.
    if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
    return value;
}

// Counts brackets outside strings in a plain loop, without recursion. Bracket kinds are not
// matched and no other syntax is checked, so an empty result says only that the depth stays within
// kMaxJsonDepth, not that the text parses.
std::optional<JsonFault> nesting_fault(std::string_view text) {
    std::size_t depth = 0;
    std::size_t line = 1;
    std::size_t column = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (c == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
        if (in_string) {
            // The byte after a backslash is passed over, so in `"a\"["` the escaped quote does not
            // end the string and the `[` is not counted.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // The column already includes this bracket, so the message is the same as the one
            // read_value makes through fault_here.
            if (++depth > kMaxJsonDepth)
                return JsonFault{"recursion limit exceeded at line " + std::to_string(line) + " column " +
                                 std::to_string(column)};
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth is unsigned; the test above keeps a stray closer from wrapping it round.
            --depth;
        }
    }
    return std::nullopt;
}

// Positions count the bytes read so far: the line from 1, the column from 1 on that line.
JsonFault JsonReader::fault(std::string_view message) const {
    return JsonFault{std::string(message) + " at line " + std::to_string(line_) + " column " + std::to_string(column_)};
}

// Consumes the offending byte first, so that the position names it: for the text `x` the fault is
// at column 1, where fault() alone would say column 0. At the end of the text there is nothing to
// consume and the last byte's position stands.
JsonFault JsonReader::fault_here(std::string_view message) {
    if (!at_end()) advance();
    return fault(message);
}

// Must not be called at the end of the text. Every move of the cursor goes through here, since
// changing pos_ alone would leave line_ and column_ behind. A newline counts as column 0 of the
// line it opens.
void JsonReader::advance() {
    if (text_[pos_] == '\n') {
        ++line_;
        column_ = 0;
    } else {
        ++column_;
    }
    ++pos_;
}

void JsonReader::skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
}

// Compares byte by byte, so `tru` ends in the EOF fault and `trux` in "expected ident" at column
// 4. What follows the word is not looked at: `nullx` succeeds here, and the x is refused by
// whichever step reads next.
std::expected<JsonValue, JsonFault> JsonReader::read_literal(std::string_view word, JsonValue value) {
    for (char expected : word) {
        if (at_end()) return std::unexpected(fault("EOF while parsing a value"));
        if (peek() != expected) return std::unexpected(fault_here("expected ident"));
        advance();
    }
    return value;
}

// Takes exactly four digits in either case, so the result is at most 0xFFFF: `00e9` gives 14 * 16
// + 9 = 233. A wrong byte is left unread, and the fault carries the position of the byte before
// it.
std::expected<unsigned, JsonFault> JsonReader::read_hex4() {
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
        if (at_end()) return std::unexpected(fault("EOF while parsing a string"));
        const char c = peek();
        unsigned digit = 0;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::unexpected(fault("invalid escape"));
        advance();
        code = code * 16 + digit;
    }
    return code;
}

// Called with the cursor on the opening quote, which is skipped unchecked. On success the escapes
// are decoded and the cursor stands just past the closing quote.
std::expected<std::string, JsonFault> JsonReader::read_string() {
    advance();  // the opening quote
    std::string out;
    for (;;) {
        if (at_end()) return std::unexpected(fault("EOF while parsing a string"));
        const char c = peek();
        // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed and
        // pass for a control character.
        if (static_cast<unsigned char>(c) < 0x20)
            return std::unexpected(fault("control character (\\u0000-\\u001F) found while parsing a string"));
        advance();
        if (c == '"') {
            // Escapes only ever add well-formed characters, so this tests the raw bytes.
            if (!is_valid_utf8(out)) return std::unexpected(fault("invalid unicode code point"));
            return out;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (at_end()) return std::unexpected(fault("EOF while parsing a string"));
        const char escape = peek();
        advance();
        switch (escape) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto first = read_hex4();
                if (!first) return std::unexpected(first.error());
                char32_t code = *first;
                // A low surrogate is valid only as the second half of a pair, which is read below,
                // so one that comes first is refused.
                if (code >= 0xDC00 && code <= 0xDFFF) return std::unexpected(fault("invalid unicode code point"));
                if (code >= 0xD800 && code <= 0xDBFF) {
                    if (at_end() || peek() != '\\')
                        return std::unexpected(fault_here("lone leading surrogate in hex escape"));
                    advance();
                    if (at_end() || peek() != 'u')
                        return std::unexpected(fault_here("lone leading surrogate in hex escape"));
                    advance();
                    auto second = read_hex4();
                    if (!second) return std::unexpected(second.error());
                    if (*second < 0xDC00 || *second > 0xDFFF)
                        return std::unexpected(fault("lone leading surrogate in hex escape"));
                    code = 0x10000 + ((code - 0xD800) << 10) + (*second - 0xDC00);
                }
                append_utf8(out, code);
                break;
            }
            default: return std::unexpected(fault("invalid escape"));
        }
    }
}

// Called with the cursor on `-` or a digit. It walks the grammar first and converts afterwards, so
// the conversions see only well-formed text.
std::expected<JsonValue, JsonFault> JsonReader::read_number() {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) advance();
    auto digits = [&] {
        std::size_t n = 0;
        while (!at_end() && peek() >= '0' && peek() <= '9') {
            advance();
            ++n;
        }
        return n;
    };
    // Tells a number that was cut off from one with a wrong byte: `1.` gives the EOF fault, `1.x`
    // gives "invalid number".
    auto invalid = [&] {
        return std::unexpected(at_end() ? fault("EOF while parsing a value") : fault("invalid number"));
    };
    if (at_end()) return std::unexpected(fault("EOF while parsing a value"));
    if (peek() == '0') {
        advance();
        // A leading zero must stand alone in the integer part: `01` fails at column 2, while `0.5`
        // goes on to the fraction.
        if (!at_end() && peek() >= '0' && peek() <= '9') return std::unexpected(fault_here("invalid number"));
    } else if (digits() == 0) {
        return std::unexpected(fault("invalid number"));
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
        advance();
        if (digits() == 0) return invalid();
        is_float = true;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
        advance();
        if (!at_end() && (peek() == '+' || peek() == '-')) advance();
        if (digits() == 0) return invalid();
        is_float = true;
    }
    const std::string_view literal = text_.substr(start, pos_ - start);
    const char* const first = literal.data();
    const char* const last = literal.data() + literal.size();
    JsonValue v;
    if (!is_float) {
        if (negative) {
            std::int64_t n = 0;
            auto [p, ec] = std::from_chars(first, last, n);
            // -9223372036854775808 still fits; -9223372036854775809 is out of range and falls
            // through to Float.
            if (ec == std::errc() && p == last) {
                v.kind = JsonValue::Kind::NegInt;
                v.neg = n;
                // NegInt is thereby kept for values below zero.
                if (n == 0) {  // "-0" is the integer 0
                    v.kind = JsonValue::Kind::UInt;
                    v.uns = 0;
                }
                return v;
            }
        } else {
            std::uint64_t n = 0;
            auto [p, ec] = std::from_chars(first, last, n);
            // 18446744073709551615 is the largest integer kept exactly; the next one up becomes a
            // rounded Float.
            if (ec == std::errc() && p == last) {
                v.kind = JsonValue::Kind::UInt;
                v.uns = n;
                return v;
            }
        }
    }
    // A fraction, an exponent, or an integer beyond 64 bits.
    v.kind = JsonValue::Kind::Float;
    // The copy supplies the terminating null that strtod needs; the view into the text has none.
    v.real = std::strtod(std::string(literal).c_str(), nullptr);
    return v;
}

// `depth` is the number of containers already open around this value.
std::expected<JsonValue, JsonFault> JsonReader::read_value(std::size_t depth) {
    skip_space();
    if (at_end()) return std::unexpected(fault("EOF while parsing a value"));
    const char c = peek();
    JsonValue v;
    switch (c) {
        case '{':
        case '[': {
            // Tested before descending, so the limit also bounds how deep these calls recurse.
            if (depth + 1 > kMaxJsonDepth) return std::unexpected(fault_here("recursion limit exceeded"));
            advance();
            // Both fill `v` in place; on a fault the half-built container is dropped with it.
            auto done = c == '{' ? read_object(depth + 1, v) : read_array(depth + 1, v);
            if (!done) return std::unexpected(std::move(done.error()));
            return v;
        }
        case '"': {
            auto s = read_string();
            if (!s) return std::unexpected(std::move(s.error()));
            v.kind = JsonValue::Kind::String;
            v.text = std::move(*s);
            return v;
        }
        case 't':
            v.kind = JsonValue::Kind::Bool;
            v.boolean = true;
            return read_literal("true", std::move(v));
        // `boolean` is not set here, so this relies on its default being false; the null case
        // below likewise relies on the default kind.
        case 'f': v.kind = JsonValue::Kind::Bool; return read_literal("false", std::move(v));
        case 'n': return read_literal("null", std::move(v));
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return read_number();
            return std::unexpected(fault_here("expected value"));
    }
}

// Before each member or element: true when one follows, false once the closing bracket is read.
std::expected<bool, JsonFault> JsonReader::more_items(char close, bool first) {
    const bool object = close == '}';
    skip_space();
    if (at_end()) return std::unexpected(fault(object ? "EOF while parsing an object" : "EOF while parsing a list"));
    if (peek() == close) {
        advance();
        return false;
    }
    // No comma is due before the first item. In `[,1]` the comma is left for read_value, which
    // refuses it.
    if (first) return true;
    if (peek() != ',') return std::unexpected(fault_here(object ? "expected `,` or `}`" : "expected `,` or `]`"));
    advance();
    skip_space();
    // Without this test `[1,]` would be reported as a missing value. When the text stops right
    // after the comma, the result is true and the next read reports the EOF.
    if (!at_end() && peek() == close) return std::unexpected(fault_here("trailing comma"));
    return true;
}

std::expected<std::string, JsonFault> JsonReader::read_key() {
    skip_space();
    // Reached when the text stops after a comma, as in `{"a":1,`, which more_items lets through.
    if (at_end()) return std::unexpected(fault("EOF while parsing an object"));
    if (peek() != '"') return std::unexpected(fault_here("key must be a string"));
    return read_string();
}

std::expected<void, JsonFault> JsonReader::read_colon() {
    skip_space();
    if (at_end()) return std::unexpected(fault("EOF while parsing an object"));
    if (peek() != ':') return std::unexpected(fault_here("expected `:`"));
    advance();
    return {};
}

// `depth` already counts this object, so member values are read with it unchanged.
std::expected<void, JsonFault> JsonReader::read_object(std::size_t depth, JsonValue& object) {
    object.kind = JsonValue::Kind::Object;
    for (bool first = true;; first = false) {
        auto more = more_items('}', first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        auto key = read_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (auto colon = read_colon(); !colon) return colon;
        auto value = read_value(depth);
        if (!value) return std::unexpected(std::move(value.error()));
        // Repeated keys are all kept, in the order of the text; only_member is where a repeat
        // matters.
        object.members.push_back(JsonMember{std::move(*key), std::move(*value)});
    }
}

// The same loop as read_object without keys; here too `depth` includes the array itself.
std::expected<void, JsonFault> JsonReader::read_array(std::size_t depth, JsonValue& array) {
    array.kind = JsonValue::Kind::Array;
    for (bool first = true;; first = false) {
        auto more = more_items(']', first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        auto value = read_value(depth);
        if (!value) return std::unexpected(std::move(value.error()));
        array.elements.push_back(std::move(*value));
    }
}

// Enters the member-by-member mode. False means that the value is not an object: only white space
// has been consumed, so read_value can still read it.
std::expected<bool, JsonFault> JsonReader::open_object() {
    skip_space();
    if (at_end()) return std::unexpected(fault("EOF while parsing a value"));
    if (peek() != '{') return false;
    advance();
    first_member_ = true;
    return true;
}

std::expected<std::optional<std::string>, JsonFault> JsonReader::next_key() {
    // The flag is true only for the first call after open_object; from then on a comma is
    // required. One flag is enough because nested objects are read whole by read_value, which does
    // not touch it.
    auto more = more_items('}', std::exchange(first_member_, false));
    if (!more) return std::unexpected(std::move(more.error()));
    // An empty optional is the regular end of the object, with its closing brace consumed; a fault
    // comes back as the error instead.
    if (!*more) return std::optional<std::string>();
    auto key = read_key();
    if (!key) return std::unexpected(std::move(key.error()));
    return std::optional<std::string>(std::move(*key));
}

// Must follow each key that next_key returns. If it is left out, the following next_key meets the
// colon and fails with "expected `,` or `}`".
std::expected<JsonValue, JsonFault> JsonReader::member_value() {
    if (auto colon = read_colon(); !colon) return std::unexpected(std::move(colon.error()));
    // The 1 stands for the object that open_object entered, which read_value did not count.
    return read_value(1);
}

// In the member-by-member mode this belongs after next_key has returned no key; any earlier, the
// rest of the object counts as trailing characters.
std::expected<void, JsonFault> JsonReader::finish() {
    skip_space();
    if (!at_end()) return std::unexpected(fault_here("trailing characters"));
    return {};
}

}  // namespace tandrel
