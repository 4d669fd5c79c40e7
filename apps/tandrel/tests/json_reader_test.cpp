// The strict JSON reader shared by relay frames, approval payloads and key listings, and the nesting
// check in front of the general JSON library.
#include <gtest/gtest.h>

#include "support/deep_json.hpp"
#include "util/json_reader.hpp"

namespace tandrel {
namespace {

using test_support::nested_arrays;
using Kind = JsonValue::Kind;

// Folds both outcomes into one string, so a table row can state the exact fault text and a
// readable document comes back as "ok".
std::string fault_of(std::string_view text) {
    auto read = read_json(text);
    return read ? std::string("ok") : read.error().text;
}

TEST(JsonReader, KeepsMembersInArrivalOrderWithRepeatsAndTellsNumbersApart) {
    // The number cases sit at the edges: -0 is expected as UInt and not NegInt, while
    // 18446744073709551616 is 2^64, one past the largest 64-bit unsigned value, and falls back to
    // Float.
    auto doc = read_json(" {\"b\":1,\"a\":[true,null,\"x\\u00e9\",-5,-0,1.5,18446744073709551616],\"b\":{}}\r\n");
    ASSERT_TRUE(doc) << doc.error().text;
    ASSERT_EQ(doc->kind, Kind::Object);
    ASSERT_EQ(doc->members.size(), 3u);
    EXPECT_EQ(doc->members[0].key, "b");
    EXPECT_EQ(doc->members[1].key, "a");
    EXPECT_EQ(doc->members[2].key, "b");
    EXPECT_EQ(doc->only_member("b"), nullptr);  // repeated
    // An absent key gives the same null as a repeated one, so a caller cannot tell the two apart
    // through only_member.
    EXPECT_EQ(doc->only_member("c"), nullptr);
    const JsonValue* list = doc->only_member("a");
    ASSERT_NE(list, nullptr);
    std::vector<Kind> kinds;
    for (const auto& element : list->elements) kinds.push_back(element.kind);
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Bool, Kind::Null, Kind::String, Kind::NegInt, Kind::UInt, Kind::Float,
                                        Kind::Float}));
    EXPECT_EQ(list->elements[2].text, "x\xC3\xA9");
    EXPECT_EQ(list->elements[3].neg, -5);
}

TEST(JsonReader, RefusesAnythingButOneJsonValueAmidPlainWhiteSpace) {
    // Columns count bytes and not characters. In "\xC3\x28" and "\xED\xA0\x80" the fault is placed
    // at the closing quote, bytes 4 and 5, while the lone surrogate escape is reported at its last
    // hex digit, byte 7. Empty input has column 0.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{}\xEF\xBB\xBF", "trailing characters at line 1 column 3"},
        {"\xC2\xA0{}", "expected value at line 1 column 1"},
        {"{}\x0B", "trailing characters at line 1 column 3"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1 // note\n}", "expected `,` or `}` at line 1 column 8"},
        {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
    };
    for (const auto& [text, fault] : cases) EXPECT_EQ(fault_of(text), fault) << text;
    EXPECT_EQ(fault_of(" \t\r\n[1]\n"), "ok");
}

TEST(JsonReader, NestingStopsAtTheDepthLimitWhateverTheDepth) {
    EXPECT_EQ(fault_of(nested_arrays(kMaxJsonDepth, "1")), "ok");
    // The limit is 127 levels, so the 128th bracket is the one refused. The 200,000-level input
    // must give the same column, which shows that reading stops there and does not descend
    // further.
    EXPECT_EQ(fault_of(nested_arrays(kMaxJsonDepth + 1)), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(fault_of(nested_arrays(200'000)), "recursion limit exceeded at line 1 column 128");
    std::string objects;
    for (std::size_t i = 0; i < 200'000; ++i) objects += "{\"a\":";
    // Each level is the five bytes {"a": so 127 levels take 635 bytes and the 128th brace stands
    // at column 636.
    EXPECT_EQ(fault_of(objects), "recursion limit exceeded at line 1 column 636");
}

TEST(NestingFault, CountsBracketsOutsideStringsOnly) {
    EXPECT_FALSE(nesting_fault(nested_arrays(kMaxJsonDepth)));
    // The escaped quote in the middle must not end the string; if it did, the 500 braces after it
    // would be counted as nesting.
    EXPECT_FALSE(nesting_fault("[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"]"));
    // Surplus closing brackets are no fault here, since this check looks at depth alone and leaves
    // syntax to the parser.
    EXPECT_FALSE(nesting_fault("not json ]]]] at all"));
    // In the last row the outer brace is level 1, so the 127th array bracket is level 128. It
    // follows the four bytes "y": on the second line, hence column 131. The "]]" inside the string
    // must not lower the depth.
    const std::vector<std::pair<std::string, std::string>> too_deep = {
        {nested_arrays(kMaxJsonDepth + 1), "recursion limit exceeded at line 1 column 128"},
        {nested_arrays(200'000), "recursion limit exceeded at line 1 column 128"},
        {"{\"x\":\"]]\",\n\"y\":" + nested_arrays(kMaxJsonDepth), "recursion limit exceeded at line 2 column 131"},
    };
    for (const auto& [text, fault] : too_deep) {
        auto found = nesting_fault(text);
        ASSERT_TRUE(found) << text.substr(0, 40);
        EXPECT_EQ(found->text, fault);
    }
}

}  // namespace
}  // namespace tandrel
