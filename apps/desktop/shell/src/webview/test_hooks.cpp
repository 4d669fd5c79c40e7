/*
 * Lets an outside test drive the window over stdin, stdout and a script file. An injected object
 * sends the page's calls to on_message, and on_load_changed runs the test's script once a load has
 * finished. The callbacks share the Slots record made by install, which is not freed, so a late
 * callback can still use it. A failed write to stdout or a failed read from stdin closes the
 * window.
 */
#include "webview/test_hooks.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

namespace webview::test_hooks {
namespace {

struct Slots {
    WebKitWebView* view;
    // Read at the time of use, so a window set after install is seen; it may be null.
    GtkWidget* const* window;
    int loads = 0;  // finished main-frame loads that ran the script
};

// Requests and replies both travel as JSON text, matching the parse in on_message and the dump in
// answer. Each call returns a promise that settles when the reply is sent, which for a snapshot is
// after on_message has returned.
constexpr const char* kHooksScript = R"JS((() => {
  const post = (m) => window.webkit.messageHandlers.velmora_test.postMessage(JSON.stringify(m)).then((r) => JSON.parse(r));
  window.__VELMORA_TEST__ = {
    report: (line) => post({ op: "report", line: String(line) }),
    snapshot: (path) => post({ op: "snapshot", path: String(path) }),
    windowInfo: () => post({ op: "window" }),
    go: () => post({ op: "go" }),
    close: () => post({ op: "close" }),
  };
})();)JS";

// A test that went away must not leave the program (and its daemon) behind: losing
// the test's end of a pipe closes the window, which tears everything down.
void close_window_soon(Slots* slots) {
    // Closing waits for the loop, so the handler that asked for it can finish first. The window is
    // read inside the callback because it may be gone by then.
    g_idle_add(
        [](gpointer s) -> gboolean {
            if (GtkWidget* w = *static_cast<Slots*>(s)->window) gtk_window_close(GTK_WINDOW(w));
            return G_SOURCE_REMOVE;
        },
        slots);
}

void report_line(Slots* slots, const std::string& line) {
    // The flush sends the line to the test at once and brings out a write error that printf alone
    // could leave in the buffer.
    if (std::printf("REPORT %s\n", line.c_str()) < 0 || std::fflush(stdout) != 0) close_window_soon(slots);
}

void answer(WebKitScriptMessageReply* reply, JSCContext* js, const nlohmann::json& value) {
    // The value goes back as a string holding JSON, so a null arrives as the text "null" and the
    // page's JSON.parse restores it.
    JSCValue* v = jsc_value_new_string(js, value.dump().c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
}

// Keeps a snapshot request alive after on_message returns: it owns a reference to the reply and to
// the context, and finish_snapshot drops both.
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
    // Success and failure both answer here; without it the page's promise would stay pending.
    answer(pending->reply, pending->js, out);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->js);
    delete pending;
}

// Blocks the calling thread, and with it the event loop, until a line arrives. One call takes at
// most 255 characters, and the rest of a longer line is left for the next. End of input gives an
// empty text, the same as an empty line, but also closes the window.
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
    // With exceptions off, malformed JSON gives a value that is no object, so op stays empty and
    // the last branch answers with an error.
    const auto msg = nlohmann::json::parse(raw, nullptr, false);
    g_free(raw);
    JSCContext* js = jsc_value_get_context(value);
    const std::string op = msg.is_object() ? msg.value("op", "") : "";
    // While this is null, a "window" request also falls through to the last branch.
    GtkWidget* window = *slots->window;
    if (op == "report") {
        report_line(slots, msg.value("line", ""));
        answer(reply, js, nullptr);
    } else if (op == "window" && window) {
        const char* title = gtk_window_get_title(GTK_WINDOW(window));
        // The size is that of the web view, not of the window around it.
        answer(reply, js,
               {{"title", title ? title : ""},
                {"width", gtk_widget_get_allocated_width(GTK_WIDGET(slots->view))},
                {"height", gtk_widget_get_allocated_height(GTK_WIDGET(slots->view))}});
    } else if (op == "go") {
        // Blocks the page until the test has looked at the world.
        answer(reply, js, read_stdin_line(slots));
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
    // Tells WebKit the reply is taken care of, either already sent or held by the pending
    // snapshot.
    return TRUE;
}

void finish_script(GObject* source, GAsyncResult* result, gpointer slots) {
    GError* error = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // The script's return value is dropped; a test passes results through report, and a script
    // that throws shows up as a SCRIPT-ERROR line.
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
    // Without the every-load variable the script runs on the first finished load and not again
    // after a reload.
    if (event != WEBKIT_LOAD_FINISHED || (slots->loads > 0 && !every_load) || !path) return;
    ++slots->loads;
    std::ifstream in(path);
    const std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The line break after the body keeps a closing // comment in the script from swallowing the
    // end of the wrapper.
    const std::string wrapped = "return (async () => {\n" + body + "\n})();";
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    // The script sees this as the variable load: 1 on its first run, 2 on the next.
    g_variant_dict_insert(&args, "load", "i", slots->loads);
    webkit_web_view_call_async_javascript_function(view, wrapped.c_str(), -1, g_variant_dict_end(&args), nullptr,
                                                   nullptr, nullptr, &finish_script, slots);
}

}  // namespace

void install(WebKitUserContentManager* ucm, WebKitWebView* view, GtkWidget* const* window) {
    auto* slots = new Slots{view, window};  // lives as long as the program
    // Otherwise writing to a pipe the test has closed would end the process at once; ignored, the
    // write fails and report_line can close the window in order.
    std::signal(SIGPIPE, SIG_IGN);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "velmora_test", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::velmora_test", G_CALLBACK(&on_message), slots);
    // Injected at document start so that the object exists before the page's own scripts run, and
    // in the top frame alone.
    WebKitUserScript* s = webkit_user_script_new(kHooksScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
    g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), slots);
}

}  // namespace webview::test_hooks
