// A window of the program that shows one document a page opened ("打开" on an HTML attachment),
// under the restrictions of the page's inline frame: the document sits in a frame with every
// sandbox restriction (no scripts, forms, pop-ups, same-origin access or top-level navigation),
// inside a host page that runs no script itself. The window has a web view of its own, in a web
// context of its own that keeps nothing: no script message handler, no injected global, no
// permissions and no way to reach or navigate the main window. Each one closes on its own.
#pragma once
#include <string>
#include <string_view>

typedef struct _GtkWidget GtkWidget;

namespace webview {

// The addresses such a window shows: a document carried whole in a data: address.
bool is_document_address(std::string_view uri);

// The host page for the document at uri: one frame, fully sandboxed, filling the window.
std::string document_host_page(std::string_view uri);

// Opens a new window titled title showing the document at uri (is_document_address(uri)).
void open_document_window(std::string_view uri, const std::string& title, int width, int height);

}  // namespace webview
