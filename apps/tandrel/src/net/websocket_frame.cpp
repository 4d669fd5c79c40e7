/*
 * Builds masked Text frames at the end of a caller's string, and hands out masking keys from an
 * array that OpenSSL refills.
 */
#include "net/websocket_frame.hpp"

#include <openssl/rand.h>

#include <cstring>

namespace tandrel::net {

void append_masked_text_frame(std::string& out, std::string_view payload, std::uint32_t key) {
    const std::size_t size = payload.size();
    const std::size_t at = out.size();
    const std::size_t length_bytes = size < 126 ? 0 : size <= 0xFFFF ? 2 : 8;
    // The payload must not point into out, since this resize may move the string's storage.
    out.resize(at + 2 + length_bytes + 4 + size);
    auto* head = reinterpret_cast<unsigned char*>(out.data() + at);
    head[0] = 0x81;  // FIN, Text
    if (length_bytes == 0) {
        head[1] = static_cast<unsigned char>(0x80 | size);
    } else {
        // A 300-byte payload puts 126 here, then the length as 0x01 0x2C, high byte first.
        head[1] = static_cast<unsigned char>(0x80 | (length_bytes == 2 ? 126 : 127));
        for (std::size_t i = 0; i < length_bytes; ++i)
            head[2 + i] = static_cast<unsigned char>(size >> (8 * (length_bytes - 1 - i)));
    }
    unsigned char* mask = head + 2 + length_bytes;
    std::memcpy(mask, &key, 4);
    unsigned char* body = mask + 4;
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<unsigned char>(payload[i]) ^ mask[i & 3];
}

std::optional<std::uint32_t> MaskKeys::next() {
    // used_ starts at the array's size, so the first call fills it; a failed fill leaves used_
    // there and the next call retries.
    if (used_ == keys_.size()) {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(keys_.data()), static_cast<int>(sizeof keys_)) != 1)
            return std::nullopt;
        used_ = 0;
    }
    return keys_[used_++];
}

}  // namespace tandrel::net
