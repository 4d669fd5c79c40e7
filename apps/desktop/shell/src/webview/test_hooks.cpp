#include "webview/test_hooks.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <poll.h>

#include <nlohmann/json.hpp>

namespace webview::test_hooks {
namespace {

struct Slots {
    WebKitWebView* view;
    GtkWidget* const* window;
    int loads = 0;                       // finished main-frame loads that ran the script
    std::vector<GtkWidget*> reported{};  // the other windows already reported, while they exist
};

constexpr const char* kHooksScript = R"JS((() => {
  const post = (m) => window.webkit.messageHandlers.velmora_test.postMessage(JSON.stringify(m)).then((r) => JSON.parse(r));
  window.__VELMORA_TEST__ = {
    report: (line) => post({ op: "report", line: String(line) }),
    snapshot: (path) => post({ op: "snapshot", path: String(path) }),
    windowInfo: () => post({ op: "window" }),
    go: () => post({ op: "go" }),
    poll: () => post({ op: "poll" }),
    close: () => post({ op: "close" }),
  };
})();)JS";

// A test that went away must not leave the program (and its daemon) behind: losing
// the test's end of a pipe closes the window, which tears everything down.
void close_window_soon(Slots* slots) {
    g_idle_add(
        [](gpointer s) -> gboolean {
            if (GtkWidget* w = *static_cast<Slots*>(s)->window) gtk_window_close(GTK_WINDOW(w));
            return G_SOURCE_REMOVE;
        },
        slots);
}

void report_line(Slots* slots, const std::string& line) {
    if (std::printf("REPORT %s\n", line.c_str()) < 0 || std::fflush(stdout) != 0) close_window_soon(slots);
}

void answer(WebKitScriptMessageReply* reply, JSCContext* js, const nlohmann::json& value) {
    JSCValue* v = jsc_value_new_string(js, value.dump().c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
}

struct PendingSnapshot {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    std::string path;
};

void finish_snapshot(GObject* source, GAsyncResult* result, gpointer p) {
    auto* pending = static_cast<PendingSnapshot*>(p);
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    nlohmann::json out;
    if (surface) {
        out = {{"width", cairo_image_surface_get_width(surface)},
               {"height", cairo_image_surface_get_height(surface)},
               {"written", cairo_surface_write_to_png(surface, pending->path.c_str()) == CAIRO_STATUS_SUCCESS}};
        cairo_surface_destroy(surface);
    } else {
        out = {{"error", error ? error->message : "snapshot failed"}};
        g_clear_error(&error);
    }
    answer(pending->reply, pending->js, out);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->js);
    delete pending;
}

std::string read_stdin_line(Slots* slots) {
    char line[256] = {};
    if (!std::fgets(line, sizeof line, stdin)) {
        close_window_soon(slots);
        return {};
    }
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) {
    auto* slots = static_cast<Slots*>(p);
    gchar* raw = jsc_value_to_string(value);
    const auto msg = nlohmann::json::parse(raw, nullptr, false);
    g_free(raw);
    JSCContext* js = jsc_value_get_context(value);
    const std::string op = msg.is_object() ? msg.value("op", "") : "";
    GtkWidget* window = *slots->window;
    if (op == "report") {
        report_line(slots, msg.value("line", ""));
        answer(reply, js, nullptr);
    } else if (op == "window" && window) {
        const char* title = gtk_window_get_title(GTK_WINDOW(window));
        answer(reply, js,
               {{"title", title ? title : ""},
                {"width", gtk_widget_get_allocated_width(GTK_WIDGET(slots->view))},
                {"height", gtk_widget_get_allocated_height(GTK_WIDGET(slots->view))}});
    } else if (op == "go") {
        // Blocks the page until the test has looked at the world.
        answer(reply, js, read_stdin_line(slots));
    } else if (op == "poll") {
        // The next line when the test has sent one, else null at once: the program runs on while
        // the page waits for the test (go() holds the whole program until the line comes).
        pollfd in{.fd = 0, .events = POLLIN, .revents = 0};
        answer(reply, js, ::poll(&in, 1, 0) > 0 ? nlohmann::json(read_stdin_line(slots)) : nlohmann::json());
    } else if (op == "close") {
        answer(reply, js, nullptr);
        close_window_soon(slots);  // as if the user closed the window
    } else if (op == "snapshot") {
        auto* pending = new PendingSnapshot{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(js)),
                                            msg.value("path", "")};
        webkit_web_view_get_snapshot(slots->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                     &finish_snapshot, pending);
    } else {
        answer(reply, js, {{"error", "unknown test hook " + op}});
    }
    return TRUE;
}

void finish_script(GObject* source, GAsyncResult* result, gpointer slots) {
    GError* error = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (v) {
        g_object_unref(v);
    } else {
        report_line(static_cast<Slots*>(slots), std::string("SCRIPT-ERROR ") + (error ? error->message : "unknown"));
        g_clear_error(&error);
    }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
    auto* slots = static_cast<Slots*>(p);
    const char* path = std::getenv("VELMORA_TEST_SCRIPT");
    const bool every_load = std::getenv("VELMORA_TEST_SCRIPT_EVERY_LOAD") != nullptr;
    if (event != WEBKIT_LOAD_FINISHED || (slots->loads > 0 && !every_load) || !path) return;
    ++slots->loads;
    std::ifstream in(path);
    const std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string wrapped = "return (async () => {\n" + body + "\n})();";
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "load", "i", slots->loads);
    webkit_web_view_call_async_javascript_function(view, wrapped.c_str(), -1, g_variant_dict_end(&args), nullptr,
                                                   nullptr, nullptr, &finish_script, slots);
}

// Every other window the program opens (a script dialog's box, a notice, a document window) is
// reported once it is on the screen, as "REPORT toplevel {...}": its title, whether it is modal
// over the main window, its texts, buttons and entry; for a web view, what its page can reach.
void collect_widgets(GtkWidget* widget, nlohmann::json& out) {
    if (GTK_IS_BUTTON(widget)) {
        const char* label = gtk_button_get_label(GTK_BUTTON(widget));
        out["buttons"].push_back(label ? label : "");
        return;
    }
    if (GTK_IS_LABEL(widget)) out["texts"].push_back(gtk_label_get_text(GTK_LABEL(widget)));
    if (GTK_IS_ENTRY(widget)) out["entry"] = gtk_entry_get_text(GTK_ENTRY(widget));
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* c = children; c; c = c->next) collect_widgets(GTK_WIDGET(c->data), out);
        g_list_free(children);
    }
}

WebKitWebView* web_view_in(GtkWidget* window) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

constexpr const char* kReachScript = R"JS(JSON.stringify({
  href: location.href,
  internal: typeof window.__VELMORA_INTERNAL__,
  hooks: typeof window.__VELMORA_TEST__,
  handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora),
  frames: [...document.querySelectorAll("iframe")].map((f) => ({ sandbox: f.getAttribute("sandbox"), src: f.src.slice(0, 40) })),
}))JS";

struct PendingReach {
    Slots* slots;
    nlohmann::json out;
};

void finish_reach(GObject* source, GAsyncResult* result, gpointer p) {
    auto* pending = static_cast<PendingReach*>(p);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) {
        gchar* text = jsc_value_to_string(value);
        pending->out["page"] = nlohmann::json::parse(text, nullptr, false);
        g_free(text);
        g_object_unref(value);
    } else {
        pending->out["page"] = {{"error", error ? error->message : "unknown"}};
        g_clear_error(&error);
    }
    report_line(pending->slots, "toplevel " + pending->out.dump());
    delete pending;
}

gboolean report_new_toplevels(gpointer p) {
    auto* slots = static_cast<Slots*>(p);
    auto& reported = slots->reported;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next) {
        auto* window = GTK_WIDGET(w->data);
        if (window == *slots->window || !gtk_widget_get_mapped(window) ||
            std::find(reported.begin(), reported.end(), window) != reported.end()) {
            continue;
        }
        WebKitWebView* view = web_view_in(window);
        if (view && webkit_web_view_is_loading(view)) continue;
        reported.push_back(window);
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer s) {
                             std::erase(static_cast<Slots*>(s)->reported, gone);
                         }),
                         slots);
        const char* title = gtk_window_get_title(GTK_WINDOW(window));
        nlohmann::json out = {
            {"title", title ? title : ""},
            {"modal", static_cast<bool>(gtk_window_get_modal(GTK_WINDOW(window)))},
            {"over_main", gtk_window_get_transient_for(GTK_WINDOW(window)) == GTK_WINDOW(*slots->window)},
            {"texts", nlohmann::json::array()},
            {"buttons", nlohmann::json::array()}};
        if (!view) {
            collect_widgets(window, out);
            report_line(slots, "toplevel " + out.dump());
            continue;
        }
        webkit_web_view_evaluate_javascript(view, kReachScript, -1, nullptr, nullptr, nullptr, &finish_reach,
                                            new PendingReach{slots, std::move(out)});
    }
    g_list_free(all);
    return G_SOURCE_CONTINUE;
}

}  // namespace

void install(WebKitUserContentManager* ucm, WebKitWebView* view, GtkWidget* const* window) {
    auto* slots = new Slots{view, window};  // lives as long as the program
    std::signal(SIGPIPE, SIG_IGN);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "velmora_test", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::velmora_test", G_CALLBACK(&on_message), slots);
    WebKitUserScript* s = webkit_user_script_new(kHooksScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
    g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), slots);
    g_timeout_add(100, &report_new_toplevels, slots);
    // Capture devices of WebKit's own, so that a granted microphone gives a stream under Xvfb.
    if (const char* mock = std::getenv("VELMORA_TEST_MOCK_CAPTURE"); mock && std::string(mock) == "1") {
        webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);
    }
}

}  // namespace webview::test_hooks
