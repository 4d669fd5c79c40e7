#include "lib/text.hpp"

#include <cstring>

#include "util/text.hpp"

namespace velmora_desktop_lib {

std::string decode_utf8_lossy(std::string_view bytes) { return tandrel::utf8_lossy(bytes); }

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r returns the message, possibly not in buf.
    const char* message = strerror_r(code, buf, sizeof buf);
    return std::string(message) + " (os error " + std::to_string(code) + ")";
}

}  // namespace velmora_desktop_lib
