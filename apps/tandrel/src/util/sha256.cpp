/*
 * Hashes the bytes with OpenSSL's one-shot digest call and writes each digest byte as two hex
 * digits, high half first, so 0x0a becomes "0a".
 */
#include "util/sha256.hpp"

#include <openssl/evp.h>

namespace tandrel {

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0f];
    }
    return out;
}

}  // namespace tandrel
