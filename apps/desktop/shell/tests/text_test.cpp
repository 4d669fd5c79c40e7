/*
 * Pins the exact output of the lossy UTF-8 decoder and of the system error texts for inputs with
 * known answers.
 */
#include <gtest/gtest.h>

#include "lib/text.hpp"

using velmora_desktop_lib::decode_utf8_lossy;
using velmora_desktop_lib::os_error_text;

TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string R = "\xEF\xBF\xBD";
    // Strings rather than char pointers, so that the case with a zero byte inside keeps its full
    // length.
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"中文，全角", "中文，全角"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFFz", "a" + R + "z"},
        {"\xE4\xB8", R},  // truncated sequence: one replacement
        {"\xE4\xB8x", R + "x"},
        {"\xC0\xAF", R + R},                  // overlong lead bytes are invalid alone
        {"\xED\xA0\x80", R + R + R},          // surrogate half
        {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
}

// On Linux 2 is ENOENT and 13 is EACCES.
TEST(OsErrorText, GivesMessageAndCode) {
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}
