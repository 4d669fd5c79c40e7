#include "platform/fd.hpp"

#include <unistd.h>

#include <cstring>

namespace tandrel::platform {

void UniqueFd::reset(int fd) {
    // A close interrupted by a signal still releases the descriptor on Linux: never retry it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::string os_error_text(int error_number) {
    char buffer[256];
    // The GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace tandrel::platform
