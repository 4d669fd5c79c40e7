// The shell-style splitter: quotes, escapes, comments, and no expansion of any kind.
#include <gtest/gtest.h>

#include "adapter/shell_words.hpp"

namespace tandrel {
namespace {

using Words = std::vector<std::string>;

// Quotes only group: 'b' inside a'b'"c"d joins its neighbours into one word, while '' alone still
// makes an empty word. A # starts a comment only at the start of a word, so a#b stays whole, and a
// quote inside a comment needs no end. Within double quotes a backslash goes only before ", $, `
// and another backslash, or together with a newline; before x it stays.
TEST(ShellWords, SplitsLikeAShellWithoutExpanding) {
    const struct {
        std::string line;
        Words words;
    } cases[] = {
        {"", {}},
        {" \t\n ", {}},
        {"ask why is the sky blue", {"ask", "why", "is", "the", "sky", "blue"}},
        {"run 'a b' c", {"run", "a b", "c"}},
        {"a\tb\nc", {"a", "b", "c"}},
        {"'$HOME \\n'", {"$HOME \\n"}},
        {"\"a \\\" \\$ \\` \\\\ \\x\"", {"a \" $ ` \\ \\x"}},
        {"\"one\\\ntwo\"", {"onetwo"}},
        {"a\\ b \\'c\\'", {"a b", "'c'"}},
        {"x\\\ny", {"xy"}},
        {"\\\nx", {"x"}},
        {"''", {""}},
        {"a'b'\"c\"d", {"abcd"}},
        {"a #comment 'unclosed\nb", {"a", "b"}},
        {"#all comment", {}},
        {"a#b", {"a#b"}},
        {"$(rm -rf /) `x` *.txt ~ $HOME", {"$(rm", "-rf", "/)", "`x`", "*.txt", "~", "$HOME"}},
        {"中文 'ü x'", {"中文", "ü x"}},
    };
    for (const auto& c : cases) {
        auto words = split_shell_words(c.line);
        ASSERT_TRUE(words.has_value()) << c.line;
        EXPECT_EQ(*words, c.words) << c.line;
    }
}

TEST(ShellWords, RefusesUnclosedQuotesAndDanglingEscapes) {
    // Each line ends inside a quote or on a backslash with nothing after it to escape.
    for (const std::string line : {"ask 'why", "\"open", "\"esc\\", "end\\", "\\"}) {
        EXPECT_FALSE(split_shell_words(line).has_value()) << line;
    }
    EXPECT_EQ(split_shell_words("'x").error().text, "missing closing quote");
}

}  // namespace
}  // namespace tandrel
