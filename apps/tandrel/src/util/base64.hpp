// Standard base64 (RFC 4648 section 4), as the relay's frames and the approvals carry bytes.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

// Padding required, no white space, unused low bits zero; nothing for any other text.
std::optional<std::string> base64_decode_strict(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace tandrel
