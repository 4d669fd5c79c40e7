// The boxes the window shows for its pages: the page's alert, confirm and prompt boxes (the
// script dialogs WebKit would otherwise draw itself, titled with the page's address and labelled
// in English), and the program's own notices. Every box is titled with the program's name, is
// modal to the window it belongs to, and is labelled in the page's language: "确定", and "取消"
// where there is a choice. Escape and closing the box answer as "取消".
#pragma once
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace webview {

// Where a window's boxes go: over *parent (read when a box opens; none while it is null), titled title.
struct BoxPlace {
    GtkWidget* const* parent;
    std::string title;
};

// From now on the view's alert, confirm and prompt boxes are shown by the window. The leave-page
// confirmation keeps WebKit's own.
void show_script_dialogs_in_window(WebKitWebView* view, BoxPlace place);

// A box with one message and "确定"; it closes on its own button.
void show_notice(const BoxPlace& place, const std::string& message);

}  // namespace webview
