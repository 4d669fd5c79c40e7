#include "util/base64.hpp"

#include <array>

namespace tandrel {

namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_base64_table() {
    std::array<int, 256> table{};
    for (auto& v : table) v = -1;
    for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) table[static_cast<unsigned char>(kBase64Alphabet[i])] = int(i);
    return table;
}
constexpr auto kBase64Table = make_base64_table();

int base64_value(char c) { return kBase64Table[static_cast<unsigned char>(c)]; }

}  // namespace

std::optional<std::string> base64_decode_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        const char c2 = text[at + 2];
        const char c3 = text[at + 3];
        const int a = base64_value(text[at]);
        const int b = base64_value(text[at + 1]);
        if (a < 0 || b < 0) return std::nullopt;
        if (c2 == '=') {
            // "xx==": one byte; the four low bits of the second character carry nothing and must be zero.
            if (!last || c3 != '=' || (b & 0x0f) != 0) return std::nullopt;
            out.push_back(char((a << 2) | (b >> 4)));
            break;
        }
        const int c = base64_value(c2);
        if (c < 0) return std::nullopt;
        if (c3 == '=') {
            if (!last || (c & 0x03) != 0) return std::nullopt;
            out.push_back(char((a << 2) | (b >> 4)));
            out.push_back(char(((b & 0x0f) << 4) | (c >> 2)));
            break;
        }
        const int d = base64_value(c3);
        if (d < 0) return std::nullopt;
        out.push_back(char((a << 2) | (b >> 4)));
        out.push_back(char(((b & 0x0f) << 4) | (c >> 2)));
        out.push_back(char(((c & 0x03) << 6) | d));
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t at = 0;
    for (; at + 3 <= bytes.size(); at += 3) {
        const unsigned v = (unsigned char)bytes[at] << 16 | (unsigned char)bytes[at + 1] << 8 | (unsigned char)bytes[at + 2];
        out += kBase64Alphabet[v >> 18];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    if (const std::size_t rest = bytes.size() - at; rest > 0) {
        unsigned v = (unsigned char)bytes[at] << 16;
        if (rest == 2) v |= (unsigned char)bytes[at + 1] << 8;
        out += kBase64Alphabet[v >> 18];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace tandrel
