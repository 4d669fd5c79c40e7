#include "lib/text.hpp"

#include <cstring>

namespace velmora_desktop_lib {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid sequence starting at bytes[i], or the length of the maximal
// invalid prefix (at least 1) as a negative number.
int sequence_length(std::string_view bytes, std::size_t i) {
    const auto at = [&](std::size_t k) -> int {
        return i + k < bytes.size() ? static_cast<unsigned char>(bytes[i + k]) : -1;
    };
    const int lead = at(0);
    if (lead < 0x80) return 1;
    int need = 0;
    int lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        const int c = at(k);
        const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0 && is_continuation(static_cast<unsigned char>(c)));
        if (!ok) return -k;
    }
    return need + 1;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const int n = sequence_length(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out.append(kReplacement);
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r returns the message, possibly not in buf.
    const char* message = strerror_r(code, buf, sizeof buf);
    return std::string(message) + " (os error " + std::to_string(code) + ")";
}

}  // namespace velmora_desktop_lib
