/*
 * Runs a notification service on a private bus, on a thread with a GLib main context of its own.
 * The constructor starts that thread and waits until serve() has connected, registered the object
 * and asked for the name, or has left a message in failure_. After that the main loop dispatches
 * calls, and each Notify is stored under mu_, from where the test's thread takes copies. stop()
 * undoes it all, both for the destructor and for a failed start.
 */
#include "support/notification_service.hpp"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <utility>

namespace shell_test {
namespace {

// GLib checks incoming calls against this description, so the handler can rely on the argument
// types given here.
constexpr const char* kInterface = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)XML";

}  // namespace

NotificationService::NotificationService() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::mutex started;
    std::condition_variable cv;
    thread_ = std::thread([&] {
        // GLib delivers an object's calls in the context that was the thread's default when the
        // object was registered, so this has to come before serve().
        g_main_context_push_thread_default(context_);
        serve();
        {
            std::lock_guard lock(started);
            ready_ = true;
        }
        cv.notify_all();
        // After a failure the loop is not entered, so the thread ends by itself and can be joined.
        if (failure_.empty()) g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
    std::unique_lock lock(started);
    cv.wait(lock, [&] { return ready_; });
    if (!failure_.empty()) {
        lock.unlock();
        // A constructor that throws gets no destructor call, and destroying a thread that is still
        // joinable would end the program, so the cleanup is done here.
        stop();
        throw std::runtime_error(failure_);
    }
}

NotificationService::~NotificationService() { stop(); }

// The thread is joined before the connection, loop and context it uses are let go. Each pointer is
// set to null as it is released, so a second call finds nothing to do.
void NotificationService::stop() {
    if (thread_.joinable()) {
        g_main_loop_quit(loop_);
        thread_.join();
    }
    if (bus_) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(std::exchange(bus_, nullptr));
    }
    if (loop_) g_main_loop_unref(std::exchange(loop_, nullptr));
    if (context_) g_main_context_unref(std::exchange(context_, nullptr));
}

// Runs on the service's thread. A failure is reported through failure_ rather than thrown, since
// an exception leaving a thread's function would end the program.
void NotificationService::serve() {
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        bus_daemon_.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus_) {
        failure_ = std::string("cannot reach the test bus: ") + error->message;
        g_clear_error(&error);
        return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* call, gpointer self) {
            const std::string name = method;
            if (name == "Notify") {
                const gchar *app, *icon, *summary, *body;
                guint32 replaces;
                // The & formats lend pointers into params instead of copying, so the strings are
                // valid only while params lives; the Notice made below takes copies. The null
                // pointers skip the actions, hints and timeout.
                g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr,
                              nullptr, nullptr);
                auto* service = static_cast<NotificationService*>(self);
                service->record({app, summary, body});
                // The id returned is the number of notices so far, this one included: the first
                // gets 1, the second 2. Calls are handled one after another on the loop's thread,
                // so no two share an id.
                g_dbus_method_invocation_return_value(
                    call, g_variant_new("(u)", static_cast<guint32>(service->notices().size())));
            } else if (name == "GetCapabilities") {
                const gchar* caps[] = {"body", "actions", nullptr};
                g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
            } else if (name == "GetServerInformation") {
                g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "test", "velmora", "1", "1.2"));
            } else {
                // CloseNotification lands here, and its reply has no values.
                g_dbus_method_invocation_return_value(call, nullptr);
            }
        },
        nullptr,
        nullptr,
        {}};
    // Losing the bus must not end the test program.
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                      nullptr, &error);
    // The registration keeps its own reference to the interface description.
    g_dbus_node_info_unref(node);
    // The name is requested after the object is registered, so a client that sees the name finds
    // the object behind it.
    GVariant* owned =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!owned) {
        failure_ = std::string("cannot own the notification service's name: ") + error->message;
        g_clear_error(&error);
        return;
    }
    g_variant_unref(owned);
}

void NotificationService::record(Notice n) {
    std::lock_guard lock(mu_);
    notices_.push_back(std::move(n));
}

// Gives a copy, so the caller can go through it while the service's thread adds more.
std::vector<NotificationService::Notice> NotificationService::notices() const {
    std::lock_guard lock(mu_);
    return notices_;
}

// Polls every 20 ms without holding the lock in between, so record() can get in. The result may
// hold more than count notices, or fewer once the time is up.
std::vector<NotificationService::Notice> NotificationService::await_notices(std::size_t count, int timeout_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto got = notices();
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        got = notices();
    }
    return got;
}

}  // namespace shell_test
