// Text helpers shared by the daemon control: display text for bytes and for failures.
#pragma once
#include <string>
#include <string_view>

namespace velmora_desktop_lib {

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The system's message for an errno value, then the code: "{} (os error {})".
std::string os_error_text(int code);

}  // namespace velmora_desktop_lib
