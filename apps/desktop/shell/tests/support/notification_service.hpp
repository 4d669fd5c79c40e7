// A private session bus (its own dbus-daemon, SessionBus) with a small desktop notification service
// on it: org.freedesktop.Notifications at /org/freedesktop/Notifications, which records
// each notification it is asked to show. The service answers on a thread of its own.
#pragma once
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/session_bus.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace shell_test {

class NotificationService {
public:
    struct Notice {
        std::string app_name;
        std::string summary;
        std::string body;
    };

    NotificationService();  // throws when the bus or the service cannot be started
    ~NotificationService();
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;

    // The bus's address, for DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return bus_daemon_.address(); }
    std::vector<Notice> notices() const;
    // Waits up to timeout_ms for at least count notices; answers what there is then.
    std::vector<Notice> await_notices(std::size_t count, int timeout_ms) const;

private:
    void serve();
    void stop();
    void record(Notice n);

    SessionBus bus_daemon_;
    mutable std::mutex mu_;
    std::vector<Notice> notices_;
    GDBusConnection* bus_ = nullptr;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    bool ready_ = false;
    std::string failure_;
};

}  // namespace shell_test
