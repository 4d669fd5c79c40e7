// Hooks of the test-only build of the shell, never linked into the program we ship:
// window.__VELMORA_TEST__ with report(line) (a "REPORT line" on standard output),
// snapshot(path) (PNG of the visible page), windowInfo(), go() (waits for one line on
// standard input) and close() (as if the user closed the window); and the script named
// by VELMORA_TEST_SCRIPT, run in the page after its first load (after every load when
// VELMORA_TEST_SCRIPT_EVERY_LOAD is set), with `load` the number of that load from 1.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace webview::test_hooks {

// window and view point at the application's own slots, read at each call.
void install(WebKitUserContentManager* ucm, WebKitWebView* view, GtkWidget* const* window);

}  // namespace webview::test_hooks
