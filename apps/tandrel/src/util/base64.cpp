#include "util/base64.hpp"

#include <array>
#include <cstring>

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
    append_base64(out, bytes);
    return out;
}

namespace {

// Two Base64 characters for each 12 bits, so that three bytes take two lookups.
constexpr std::array<std::array<char, 2>, 4096> make_base64_pairs() {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (std::size_t v = 0; v < pairs.size(); ++v) pairs[v] = {kBase64Alphabet[v >> 6], kBase64Alphabet[v & 63]};
    return pairs;
}
constexpr auto kBase64Pairs = make_base64_pairs();

// Writes base64_size(n) characters for the n bytes at `in`; `out` has room for them.
void encode_base64(const unsigned char* in, std::size_t n, char* out) {
    const unsigned char* const whole_end = in + n / 3 * 3;
    for (; in != whole_end; in += 3, out += 4) {
        const unsigned v = unsigned{in[0]} << 16 | unsigned{in[1]} << 8 | in[2];
        std::memcpy(out, kBase64Pairs[v >> 12].data(), 2);
        std::memcpy(out + 2, kBase64Pairs[v & 4095].data(), 2);
    }
    if (const std::size_t rest = n % 3; rest > 0) {
        unsigned v = unsigned{in[0]} << 16;
        if (rest == 2) v |= unsigned{in[1]} << 8;
        out[0] = kBase64Alphabet[v >> 18];
        out[1] = kBase64Alphabet[(v >> 12) & 63];
        out[2] = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out[3] = '=';
    }
}

}  // namespace

void append_base64(std::string& out, std::string_view bytes) {
    const std::size_t start = out.size();
    const std::size_t size = base64_size(bytes.size());
    // Written in place: no zero-filling and no growth step by step.
    out.resize_and_overwrite(start + size, [&](char* text, std::size_t) {
        encode_base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), text + start);
        return start + size;
    });
}

}  // namespace tandrel
