#include "util/base64.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tandrel {

namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_base64_table() {
    std::array<int, 256> table{};
    for (auto& v : table) v = -1;
    for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i)
        table[static_cast<unsigned char>(kBase64Alphabet[i])] = int(i);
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
void encode_base64_scalar(const unsigned char* in, std::size_t n, char* out) {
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

#if defined(__x86_64__)
// Twelve bytes to sixteen characters per step, with byte shuffles: a program's output is most of what
// the daemon encodes, and this keeps its encoding a small share of forwarding it.
__attribute__((target("ssse3"))) void encode_base64_ssse3(const unsigned char* in, std::size_t n, char* out) {
    // Each step loads sixteen bytes and uses twelve, so it stops while sixteen are left to read.
    for (; n >= 16; in += 12, n -= 12, out += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        // Each 32-bit lane gets its three bytes s0 s1 s2 as s1 s0 s2 s1, so that every 6-bit field lies
        // whole in one 16-bit half.
        bytes = _mm_shuffle_epi8(bytes, _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
        // The first and third fields shifted down with a high multiply, the second and fourth up with a
        // low one: the lane's four bytes are then the four 6-bit values.
        const __m128i first_third =
            _mm_mulhi_epu16(_mm_and_si128(bytes, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
        const __m128i second_fourth =
            _mm_mullo_epi16(_mm_and_si128(bytes, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
        const __m128i values = _mm_or_si128(first_third, second_fourth);
        // Each value picks the distance from it to its character: 0 for 26..51, 1..12 for 52..63, 13 for 0..25.
        __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
        range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13)));
        const __m128i distances = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                                '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
        const __m128i text = _mm_add_epi8(values, _mm_shuffle_epi8(distances, range));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), text);
    }
    encode_base64_scalar(in, n, out);
}
#endif

void encode_base64(const unsigned char* in, std::size_t n, char* out) {
#if defined(__x86_64__)
    static const bool has_ssse3 = __builtin_cpu_supports("ssse3");
    if (has_ssse3) return encode_base64_ssse3(in, n, out);
#endif
    encode_base64_scalar(in, n, out);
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
