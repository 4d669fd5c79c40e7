#include "platform/fd.hpp"

#include <unistd.h>

namespace tandrel::platform {

void UniqueFd::reset(int fd) {
    // A close interrupted by a signal still releases the descriptor on Linux: never retry it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace tandrel::platform
