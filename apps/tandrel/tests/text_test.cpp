// Text helpers: Unicode trim, UTF-8 decoding, JSON literals and log escaping.
#include <gtest/gtest.h>

#include "util/profile.hpp"
#include "util/text.hpp"

#include <cstdlib>

namespace tandrel {
namespace {

// Feeds pairs of input and expected output through the text helpers and expand_tilde and compares
// the results exactly. Each table test loops over its own rows and prints the raw input when a row
// fails. The tests do not depend on one another, but the tilde test changes HOME for the whole
// process and has to put it back.
struct Case {
    std::string in;
    std::string out;
};

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    const Case cases[] = {
        {"  a b  ", "a b"},
        {"\t\n\v\f\r x", "x"},
        {"\u3000全角\u3000", "全角"},
        {"\u00a0x\u2028", "x"},
        {"\u200bx", "\u200bx"},  // zero-width space is not white space
        {"\xff ", "\xff"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
    EXPECT_TRUE(is_blank(" \u3000\t"));
}

TEST(Text, LossyDecodingReplacesEachIllFormedPiece) {
    const Case cases[] = {
        {"abc", "abc"},
        {"a\xffz", "a\uFFFDz"},
        {"\xe4\xb8", "\uFFFD"},                  // truncated three-byte character: one piece
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate: each byte apart
        {"\xf0\x9f\x98\x80", "\U0001F600"},
        {"\xc0\xaf", "\uFFFD\uFFFD"},  // overlong
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_FALSE(utf8_strict("a\xff").has_value());
    EXPECT_EQ(utf8_strict("日本").value(), "日本");
    // The character takes bytes 1 to 3, so index 2 falls inside it and moves back to 1, while 4 is
    // the end of the string and stays.
    EXPECT_EQ(utf8_floor_boundary("a日", 2), 1u);
    EXPECT_EQ(utf8_floor_boundary("a日", 4), 4u);
}

TEST(Text, JsonLiteralEscapesWhatJsonAndTerminalsNeed) {
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\n\t\x01", "\"\\n\\t\\u0001\""},
        {"\x7f", "\"\x7f\""},  // only what JSON itself requires
        {"中文", "\"中文\""},
        {"\xff", "\"\uFFFD\""},
        {"run \x1f\"mid\" 尾\x10", "\"run \\u001f\\\"mid\\\" 尾\\u0010\""},  // plain runs between escapes
    };
    for (const auto& c : cases) EXPECT_EQ(json_string_literal(c.in), c.out) << c.in;
}

TEST(Text, LogEscapeKeepsOneLineAndNoTerminalControls) {
    const Case cases[] = {
        {"a\nb\rc", "a\\nb\\rc"}, {"\x1b[31mred", "\\x1b[31mred"}, {"\x7f", "\\x7f"}, {"\u009b2J", "\\u{9b}2J"},
        {"路径", "路径"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_for_log(c.in), c.out) << c.in;
}

TEST(Profile, TildeExpandsOnlyAtTheStart) {
    const char* saved = std::getenv("HOME");
    // Copied before setenv runs, because changing the variable may invalidate the pointer getenv
    // returned.
    const std::string old = saved ? saved : "";
    setenv("HOME", "/home/u", 1);
    const Case cases[] = {
        {"~", "/home/u"},       {"~/a/b", "/home/u/a/b"}, {"~\\x", "/home/u\\x"},
        {"~user/x", "~user/x"}, {"a/~/b", "a/~/b"},       {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_tilde(c.in), c.out) << c.in;
    // A HOME that was unset is removed again, not left empty, so later tests see the environment
    // they started with.
    if (saved) setenv("HOME", old.c_str(), 1);
    else unsetenv("HOME");
}

}  // namespace
}  // namespace tandrel
