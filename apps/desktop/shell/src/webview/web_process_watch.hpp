// A page whose web process dies (killed, out of memory, crashed) is loaded again in a new one, and reads
// the program's state afresh as on any start. Deaths that come too often stop the reloading: the window
// then shows a message, in the page's language, in place of a page that would only die again.
#pragma once
#include <functional>

typedef struct _WebKitWebView WebKitWebView;

namespace webview {

// The message shown once the window has stopped reloading, as a whole HTML document.
extern const char* const kWebProcessGaveUpPage;

// For as long as `view` lives: each death of its web process calls `reload` (which loads the page
// again), or shows kWebProcessGaveUpPage once deaths come too often.
void watch_web_process(WebKitWebView* view, std::function<void()> reload);

}  // namespace webview
