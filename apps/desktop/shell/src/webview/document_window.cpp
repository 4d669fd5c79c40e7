/*
 * Shows one data: document in a window of its own: the address is escaped into the src of an
 * iframe in a small host page, which is loaded as HTML under about:blank. The signal handlers are
 * connected before that load, because the host page and its frame both have to pass
 * on_decide_policy. The handlers share no state and decide from their arguments alone. The uri
 * must already satisfy is_document_address: open_document_window does not test it, and the frame
 * of an https: address would be refused by the policy.
 */
#include "webview/document_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>

namespace webview {
namespace {

// The host's address: a page of no origin, which the document's frame cannot reach either.
constexpr const char* kHostUri = "about:blank";

// The result belongs between double quotes, so a single quote stays as it is. Each character is
// read once and the added ampersands are not escaped again: a"&b becomes a&quot;&amp;b.
std::string attribute_text(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// Only the host page itself loads in the window's main frame, and the document in its frame;
// every other navigation, new window and download is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        auto* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string_view address = uri ? uri : "";
        // Loading HTML from the program arrives as type OTHER; a clicked link to about:blank has
        // another type and is refused.
        const bool host =
            address == kHostUri && webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER;
        // The frame's first load comes from the host page without a click, while a click in the
        // document that leads to another data: address counts as a gesture and is refused.
        const bool framed_document = is_document_address(address) && !webkit_navigation_action_is_user_gesture(action);
        if (host || framed_document) return FALSE;
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // A type WebKit cannot display falls through to the refusal below, as new-window decisions
        // do.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean refuse_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

// The length is tested first, so "data" is refused, and the case is ignored, so "DATA:,x" is
// accepted.
bool is_document_address(std::string_view uri) {
    if (uri.size() < 5) return false;
    std::string scheme(uri.substr(0, 5));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme == "data:";
}

std::string document_host_page(std::string_view uri) {
    return "<!doctype html><meta charset=\"utf-8\">"
           "<style>html,body,iframe{margin:0;border:0;width:100%;height:100%;display:block}</style>"
           "<iframe sandbox=\"\" referrerpolicy=\"no-referrer\" src=\"" +
           attribute_text(uri) + "\"></iframe>";
}

void open_document_window(std::string_view uri, const std::string& title, int width, int height) {
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    // The view holds its own references to both objects, so the local ones end here.
    g_object_unref(content);
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // The sandboxed frame already runs no script; the host page runs none either.
    webkit_settings_set_enable_javascript_markup(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(&refuse_permission), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(&refuse_new_view), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    // The window takes over the view's floating reference, so the view goes when the window is
    // destroyed.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_html(view, document_host_page(uri).c_str(), kHostUri);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
}

}  // namespace webview
