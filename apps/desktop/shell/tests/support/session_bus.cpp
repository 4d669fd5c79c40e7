/*
 * Starts dbus-daemon as a child and learns its address from the line it prints into a pipe. The
 * constructor returns only once that output has been read, and stop() ends and reaps the child.
 */
#include "support/session_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace shell_test {

SessionBus::SessionBus() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    daemon_ = ::fork();
    if (daemon_ == 0) {
        ::dup2(fds[1], 1);
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 2);
        ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1", nullptr);
        ::_exit(127);
    }
    ::close(fds[1]);
    // With the parent's write end closed, a child that fails to start shows up as end of file. The
    // 20 seconds apply to each byte, not to the whole line.
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 20000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(fds[0]);
    if (address_.empty()) {
        stop();
        throw std::runtime_error("dbus-daemon did not report its address");
    }
}

SessionBus::~SessionBus() { stop(); }

void SessionBus::stop() {
    // The check matters: kill with pid -1 would signal every process it may reach.
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        ::waitpid(daemon_, nullptr, 0);
        daemon_ = -1;
    }
}

}  // namespace shell_test
