#include "webview/single_instance.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdlib>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
// Last: Xlib's macros (None, Bool, Status) would change the headers above.
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace webview {
namespace {

// The program on the session bus. GApplication hands the platform data of a launch (its startup
// notification) only to a subclass, just before it emits "activate".
struct VelmoraInstanceApp {
    GApplication parent;
    GtkWindow* window;  // weak: null once the window is gone
    gchar* startup_id;  // of the launch being answered
};
struct VelmoraInstanceAppClass {
    GApplicationClass parent_class;
};

G_DEFINE_TYPE(VelmoraInstanceApp, velmora_instance_app, G_TYPE_APPLICATION)

VelmoraInstanceApp* instance_app(gpointer app) {
    return G_TYPE_CHECK_INSTANCE_CAST(app, velmora_instance_app_get_type(), VelmoraInstanceApp);
}

void velmora_instance_app_init(VelmoraInstanceApp*) {}

void take_startup_id(GApplication* app, GVariant* platform_data) {
    auto* self = instance_app(app);
    const gchar* id = nullptr;
    g_clear_pointer(&self->startup_id, g_free);
    if (g_variant_lookup(platform_data, "activation-token", "&s", &id) ||
        g_variant_lookup(platform_data, "desktop-startup-id", "&s", &id)) {
        self->startup_id = g_strdup(id);
    }
    G_APPLICATION_CLASS(velmora_instance_app_parent_class)->before_emit(app, platform_data);
}

// The launch's startup notification lets the desktop give the window the focus (it carries the
// time of the user's click) and ends the launch's busy cursor.
void raise_window(GApplication* app) {
    auto* self = instance_app(app);
    if (!self->window) return;
    [[maybe_unused]] GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(self->window));
    if (self->startup_id && *self->startup_id) {
#ifdef GDK_WINDOWING_X11
        if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_startup_notification_id(display, self->startup_id);
#endif
#ifdef GDK_WINDOWING_WAYLAND
        if (GDK_IS_WAYLAND_DISPLAY(display)) gdk_wayland_display_set_startup_notification_id(display, self->startup_id);
#endif
    }
    gtk_window_present(self->window);
    g_clear_pointer(&self->startup_id, g_free);
}

void forget_window(VelmoraInstanceApp* self) {
    if (self->window) g_object_remove_weak_pointer(G_OBJECT(self->window), reinterpret_cast<gpointer*>(&self->window));
    self->window = nullptr;
}

void finalize_instance_app(GObject* object) {
    auto* self = instance_app(object);
    forget_window(self);
    g_clear_pointer(&self->startup_id, g_free);
    G_OBJECT_CLASS(velmora_instance_app_parent_class)->finalize(object);
}

void velmora_instance_app_class_init(VelmoraInstanceAppClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = &finalize_instance_app;
    G_APPLICATION_CLASS(klass)->before_emit = &take_startup_id;
    G_APPLICATION_CLASS(klass)->activate = &raise_window;
}

// GApplication's object path for an id: its dots become slashes, its hyphens underscores.
std::string object_path_of(const std::string& id) {
    std::string path = "/" + id;
    for (auto& c : path) {
        if (c == '.') c = '/';
        if (c == '-') c = '_';
    }
    return path;
}

// This launch's startup notification, as GTK's own applications pass it on: the X11 startup id,
// the Wayland activation token.
GVariant* platform_data() {
    GVariantBuilder data;
    g_variant_builder_init(&data, G_VARIANT_TYPE_VARDICT);
    if (const char* id = std::getenv("DESKTOP_STARTUP_ID"); id && *id)
        g_variant_builder_add(&data, "{sv}", "desktop-startup-id", g_variant_new_string(id));
    if (const char* token = std::getenv("XDG_ACTIVATION_TOKEN"); token && *token)
        g_variant_builder_add(&data, "{sv}", "activation-token", g_variant_new_string(token));
    return g_variant_builder_end(&data);
}

std::string text_of(GError* error) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

// How long a running window may take to answer a launch: it answers at once unless it hangs.
constexpr int kAnswerMs = 10000;

// Asks the program that owns id to raise its window; an empty text when it answered.
std::string activate_running(const std::string& id) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return text_of(error);
    GVariant* reply =
        g_dbus_connection_call_sync(bus, id.c_str(), object_path_of(id).c_str(), "org.freedesktop.Application",
                                    "Activate", g_variant_new("(@a{sv})", platform_data()), nullptr,
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, kAnswerMs, nullptr, &error);
    g_object_unref(bus);
    if (!reply) return text_of(error);
    g_variant_unref(reply);
    return {};
}

// A launch that finds the id owned by a program that has just ended (a restart replaces the
// program in place) claims it again.
constexpr int kClaims = 3;

}  // namespace

struct SingleInstance::Parts {
    GApplication* app = nullptr;
};

SingleInstance::SingleInstance(const std::string& application_id) : parts_(std::make_unique<Parts>()) {
    for (int claim = 0; claim < kClaims; ++claim) {
        auto* app = G_APPLICATION(g_object_new(velmora_instance_app_get_type(), "application-id",
                                               application_id.c_str(), "flags", G_APPLICATION_DEFAULT_FLAGS, nullptr));
        GError* error = nullptr;
        if (!g_application_register(app, nullptr, &error)) {
            // Nothing tells whether another window runs: this one does.
            note_ = "cannot check for a running window: " + text_of(error);
            g_object_unref(app);
            launch_ = Launch::first;
            return;
        }
        if (!g_application_get_is_remote(app)) {
            parts_->app = app;
            launch_ = Launch::first;
            note_.clear();  // an owner that did not answer has ended since
            return;
        }
        g_object_unref(app);
        const auto failed = activate_running(application_id);
        if (failed.empty()) {
            launch_ = Launch::again;
            return;
        }
        note_ = "the running window did not answer: " + failed;
    }
    launch_ = Launch::failed;
}

SingleInstance::~SingleInstance() {
    if (parts_->app) g_object_unref(parts_->app);
}

void SingleInstance::raise_on_launch() {
    if (!parts_->app) return;
    auto* self = instance_app(parts_->app);
    forget_window(self);
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        auto* window = GTK_WINDOW(w->data);
        if (gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL && gtk_widget_get_visible(GTK_WIDGET(window))) {
            self->window = window;
        }
    }
    g_list_free(windows);
    if (self->window) g_object_add_weak_pointer(G_OBJECT(self->window), reinterpret_cast<gpointer*>(&self->window));
}

}  // namespace webview
