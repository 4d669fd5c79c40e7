// Standard base64 (RFC 4648 section 4), as the relay's frames and the approvals carry bytes.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

// Padding required, no white space, unused low bits zero; nothing for any other text.
std::optional<std::string> base64_decode_strict(std::string_view text);
std::string base64_encode(std::string_view bytes);
// Appends the Base64 text of `bytes` to `out`, which grows once, by exactly base64_size(bytes.size()).
void append_base64(std::string& out, std::string_view bytes);
constexpr std::size_t base64_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

}  // namespace tandrel
