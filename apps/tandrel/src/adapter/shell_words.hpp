// Shell-style splitting of a command line into words, without expansion of any kind.
// Spaces, tabs and newlines separate words; single quotes are literal; inside double quotes a backslash
// escapes only `"`, `$`, "`", `\` and a newline; outside quotes it escapes any character; a
// backslash-newline pair is dropped; a word beginning with "#" starts a comment to the end of the line.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

struct ShellWordsError {
    std::string text;  // "missing closing quote" or "dangling backslash"
};

std::expected<std::vector<std::string>, ShellWordsError> split_shell_words(std::string_view line);

}  // namespace tandrel
