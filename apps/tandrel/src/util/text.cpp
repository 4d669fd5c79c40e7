/*
 * Decodes, trims, cuts and escapes text that may hold ill-formed UTF-8. The forward walks rest on
 * decode_at, which gives either a character or the length of the faulty bytes, at least 1, so a
 * loop that adds this length to its position must end. The JSON and log writers mend faulty input
 * with utf8_lossy first and then escape well-formed text. Trimming and splitting return views into
 * the caller's text, which must outlive them.
 */
#include "util/text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tandrel {
namespace {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one well-formed character at `pos`; returns its length, or the length of the maximal
// ill-formed subsequence (at least 1) with `ok` false.
struct Decoded {
    char32_t code = 0;
    std::size_t length = 1;
    bool ok = false;
};

// Needs pos < s.size(), because the lead byte is read without a check. For E2 82 AC the lead
// leaves 0x2, the next byte makes it 0x82 and the last 0x20AC, with length 3.
Decoded decode_at(std::string_view s, std::size_t pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need = 0;
    char32_t code = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // C0 and C1 could only begin overlong forms of ASCII, F5 and above would pass U+10FFFF, and 80
    // to BF continue a character; as lead bytes they end in the last branch as one faulty byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        code = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        code = b0 & 0x0F;
        // The narrowed bounds for the second byte shut out overlong forms (after E0 and F0), the
        // surrogates U+D800 to U+DFFF (after ED) and values above U+10FFFF (after F4).
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        code = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, 1, false};
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (pos + i >= s.size()) return {0, i, false};
        const unsigned char b = byte(pos + i);
        const unsigned char low = i == 1 ? lo : 0x80, high = i == 1 ? hi : 0xBF;
        // The offending byte is not counted, so the caller decodes it afresh: E2 82 41 gives
        // length 2, and 41 then comes out as the letter A.
        if (b < low || b > high) return {0, i, false};
        code = (code << 6) | (b & 0x3F);
    }
    return {code, need + 1, true};
}

// Decodes the character that ends at `end` (exclusive), for trimming from the right.
std::size_t start_of_last_char(std::string_view s, std::size_t end) {
    // Needs end > 0. It steps back at most three bytes, so in ill-formed text it may stop on a
    // continuation byte; trim_unicode decodes again to find out.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return start;
}

// A byte that may not stand raw in a JSON string: the quote, the backslash or a control byte.
void append_json_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: {
            static constexpr char kHex[] = "0123456789abcdef";
            const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
            out.append(escape, sizeof escape);
        }
    }
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded d = decode_at(text, begin);
        if (!d.ok || !is_unicode_space(d.code)) break;
        begin += d.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = start_of_last_char(text, end);
        const Decoded d = decode_at(text, start);
        // The character must end exactly at `end`. For a space followed by a stray 80, the step
        // back lands on the space, whose length 1 falls short of `end`, so both bytes stay.
        if (!d.ok || start + d.length != end || !is_unicode_space(d.code)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0, pos = 0;
    while (pos < text.size()) {
        const Decoded d = decode_at(text, pos);
        if (d.ok && is_unicode_space(d.code)) {
            // Adjacent spaces leave pos equal to start, so no empty piece is stored.
            if (pos > start) pieces.push_back(text.substr(start, pos - start));
            start = pos + d.length;
        }
        pos += d.length;
    }
    if (pos > start) pieces.push_back(text.substr(start, pos - start));
    return pieces;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Decoded d = decode_at(bytes, pos);
        if (!d.ok) return false;
        pos += d.length;
    }
    return true;
}

std::optional<std::string> utf8_strict(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Decoded d = decode_at(bytes, pos);
        if (d.ok) out.append(bytes.substr(pos, d.length));
        else out.append("\xEF\xBF\xBD");
        pos += d.length;
    }
    return out;
}

std::size_t utf8_floor_boundary(std::string_view bytes, std::size_t max_bytes) {
    if (max_bytes >= bytes.size()) return bytes.size();
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
    // With E2 82 AC and max_bytes 2, bytes[2] and bytes[1] both continue a character, so the cut
    // falls to 0.
    return cut;
}

// Control characters (C0, DEL and C1) that would otherwise reach a terminal or a log reader raw.
static bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void append_json_string(std::string& out, std::string_view text) {
    if (!is_valid_utf8(text)) {
        // This recurses once at most, since the mended text passes the check above.
        append_json_string(out, utf8_lossy(text));
        return;
    }
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    // Runs of bytes that need no escape are copied whole; in well-formed UTF-8 no byte of a character
    // beyond ASCII is below 0x20 or a quote or a backslash.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        append_json_escape(out, c);
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

std::string json_string_literal(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

std::string escape_for_log(std::string_view text) {
    const std::string valid = utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t pos = 0; pos < valid.size();) {
        const Decoded d = decode_at(valid, pos);
        switch (d.code) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\\': out += "\\\\"; break;
            default:
                if (is_control(d.code)) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, d.code < 0x80 ? "\\x%02x" : "\\u{%x}",
                                  static_cast<unsigned>(d.code));
                    out += buf;
                } else {
                    out.append(valid, pos, d.length);
                }
        }
        pos += d.length;
    }
    return out;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
    const Decoded decoded = decode_at(text, pos);
    pos += decoded.length;
    return decoded.ok ? decoded.code : U'\uFFFD';
}

// The caller must pass a scalar value. U+00E9 takes the two-byte form: 0xC0 | 0x03 and 0x80 | 0x29
// give C3 A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string os_error_text(int error_number) {
    char buffer[256];
    // The GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace tandrel
