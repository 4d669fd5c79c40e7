// Small text helpers shared by the whole daemon.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// Removes Unicode white space (White_Space property) at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);
inline bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }
// The non-empty pieces between runs of Unicode white space, in order.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);
// Strict decode: the same bytes when well-formed, otherwise nothing.
std::optional<std::string> utf8_strict(std::string_view bytes);
// Lossy decode: each maximal ill-formed subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Decodes the character at `pos` and moves `pos` past it; an ill-formed sequence is U+FFFD, as long as
// its maximal ill-formed subsequence.
char32_t next_code_point(std::string_view text, std::size_t& pos);
// Appends one Unicode scalar value as UTF-8.
void append_utf8(std::string& out, char32_t c);
// Length of the longest prefix of `bytes` (at most `max_bytes` long) that ends on a character boundary.
std::size_t utf8_floor_boundary(std::string_view bytes, std::size_t max_bytes);

// Appends the text as a JSON string, quotes included: the quote and the backslash are escaped, bytes
// below 0x20 become \b \t \n \f \r or \u00xx; DEL and every character beyond ASCII go out as their
// UTF-8 bytes. Ill-formed UTF-8 becomes U+FFFD, so the result is always well-formed.
void append_json_string(std::string& out, std::string_view text);
// The same as a string of its own.
std::string json_string_literal(std::string_view text);

// Escapes text from outside for a log line: no raw control characters or terminal escapes.
std::string escape_for_log(std::string_view text);

// The system's message for an errno value, then the code: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

}  // namespace tandrel
