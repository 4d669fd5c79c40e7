#include "webview/main_loop.hpp"

#include <glib.h>

namespace webview {

void run_on_loop(std::function<void()> work) {
    // Always a source of its own: calling in place (as g_main_context_invoke may) would run
    // the work on the caller's thread whenever the loop is not running.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer w) -> gboolean {
            (*static_cast<std::function<void()>*>(w))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)), [](gpointer w) { delete static_cast<std::function<void()>*>(w); });
}

}  // namespace webview
