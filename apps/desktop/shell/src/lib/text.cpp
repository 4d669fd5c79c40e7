/*
 * Forwards both helpers to their namesakes or near namesakes in the tandrel namespace.
 */
#include "lib/text.hpp"

#include "util/text.hpp"

namespace velmora_desktop_lib {

std::string decode_utf8_lossy(std::string_view bytes) { return tandrel::utf8_lossy(bytes); }

std::string os_error_text(int code) { return tandrel::os_error_text(code); }

}  // namespace velmora_desktop_lib
