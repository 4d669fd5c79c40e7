// The daemon's strict JSON reader, for the texts whose every byte counts: relay frames, signed approval
// payloads and key listings.
//
// - RFC 8259 exactly: one value, only space, tab, line feed and carriage return around it (a UTF-8
//   byte-order mark is no white space), strings of valid UTF-8, no comments, no trailing commas.
// - Nesting is bounded (kMaxJsonDepth containers, the outermost counted as 1), so that nothing that walks
//   a value read here can run out of stack.
// - Object members keep their arrival order, repeated keys included; numbers are told apart as a negative
//   integer, an unsigned integer (also "-0") or anything else (floating point).
// - A fault is one display text ending in " at line L column C", the place reached when it was found.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

inline constexpr std::size_t kMaxJsonDepth = 127;

struct JsonMember;

struct JsonValue {
    enum class Kind { Null, Bool, NegInt, UInt, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t neg = 0;
    std::uint64_t uns = 0;
    double real = 0;
    std::string text;                 // strings
    std::vector<JsonValue> elements;  // arrays
    std::vector<JsonMember> members;  // objects, in arrival order

    // The value of the member named `key` when it occurs exactly once; nothing when it is missing or repeated.
    const JsonValue* only_member(std::string_view key) const;
};

struct JsonMember {
    std::string key;
    JsonValue value;
};

struct JsonFault {
    std::string text;
};

// One whole JSON text.
std::expected<JsonValue, JsonFault> read_json(std::string_view text);

// For texts handed to the general JSON library, whose copies, comparisons and writer recurse: the fault
// of a text nested deeper than kMaxJsonDepth, told by its brackets outside strings, or nothing. It
// looks at nesting only; whether the text is JSON at all is the library's to say.
std::optional<JsonFault> nesting_fault(std::string_view text);

// Reads a JSON text piece by piece, for callers that decide about a top-level object's members while
// it is read (and report faults where they found them). The reader refers to `text`.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    // "{message} at line L column C", the place after the last character read.
    JsonFault fault(std::string_view message) const;
    // One whole value from here, nested `depth` containers deep.
    std::expected<JsonValue, JsonFault> read_value(std::size_t depth = 0);

    // Opens the top-level object when one starts here (after white space); false, with only white space
    // read, when another value starts here.
    std::expected<bool, JsonFault> open_object();
    // In the object opened: the next member's key, or nothing once its closing brace has been read.
    std::expected<std::optional<std::string>, JsonFault> next_key();
    // The value of the member whose key next_key gave.
    std::expected<JsonValue, JsonFault> member_value();

    // Only white space is left.
    std::expected<void, JsonFault> finish();

private:
    // The same as fault, for a fault in the character not yet read: its own column.
    JsonFault fault_here(std::string_view message);

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }
    void advance();
    void skip_space();

    std::expected<bool, JsonFault> more_items(char close, bool first);
    std::expected<std::string, JsonFault> read_key();
    std::expected<void, JsonFault> read_colon();
    std::expected<void, JsonFault> read_object(std::size_t depth, JsonValue& object);
    std::expected<void, JsonFault> read_array(std::size_t depth, JsonValue& array);
    std::expected<std::string, JsonFault> read_string();
    std::expected<JsonValue, JsonFault> read_number();
    std::expected<JsonValue, JsonFault> read_literal(std::string_view word, JsonValue value);
    std::expected<unsigned, JsonFault> read_hex4();

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t column_ = 0;
    bool first_member_ = true;  // of the top-level object opened
};

}  // namespace tandrel
