// SHA-256 digests, as an approval names the prompt it approves.
#pragma once
#include <string>
#include <string_view>

namespace tandrel {

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace tandrel
