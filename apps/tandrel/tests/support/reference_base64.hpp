// Base64 with padding by another implementation than the daemon's, the TLS library's: what tests and
// benchmarks check the daemon's text against, and what the test relay answers a WebSocket key with.
#pragma once
#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace tandrel::test_support {

inline std::string reference_base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // and the terminating zero it writes
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace tandrel::test_support
