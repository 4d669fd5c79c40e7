// A private session bus: a dbus-daemon of the test's own, for DBUS_SESSION_BUS_ADDRESS, ended with
// the fixture.
#pragma once
#include <sys/types.h>

#include <string>

namespace shell_test {

class SessionBus {
public:
    SessionBus();  // throws when the bus cannot be started
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    const std::string& address() const { return address_; }

private:
    void stop();

    pid_t daemon_ = -1;
    std::string address_;
};

}  // namespace shell_test
