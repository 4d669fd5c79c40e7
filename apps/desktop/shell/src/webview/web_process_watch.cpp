#include "webview/web_process_watch.hpp"

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>

#include "webview/web_process_deaths.hpp"

namespace webview {
namespace {

struct Watch {
    std::function<void()> reload;
    WebProcessDeaths deaths;
};

const char* reason_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED: return "crashed or was killed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was ended by the program";
    }
    return "ended";
}

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    if (watch->deaths.reload_after(std::chrono::steady_clock::now())) {
        std::fprintf(stderr, "velmora: the page's web process %s; loading the page again\n", reason_text(reason));
        watch->reload();
        return;
    }
    std::fprintf(stderr, "velmora: the page's web process %s again and again; no longer loading the page\n",
                 reason_text(reason));
    webkit_web_view_load_html(view, kWebProcessGaveUpPage, nullptr);
}

}  // namespace

const char* const kWebProcessGaveUpPage = R"HTML(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>Velmora</title>
<style>
body { font-family: system-ui, sans-serif; margin: 0; min-height: 100vh; display: flex; align-items: center;
       justify-content: center; background: #f5f5f7; color: #1d1d1f; }
main { max-width: 32rem; padding: 2rem; }
h1 { font-size: 1.25rem; margin: 0 0 0.75rem; }
p { line-height: 1.6; margin: 0; }
@media (prefers-color-scheme: dark) { body { background: #1c1c1e; color: #f5f5f7; } }
</style></head>
<body><main role="alert">
<h1>页面接连意外退出</h1>
<p>显示 Velmora 界面的网页进程在短时间内多次意外退出，已停止自动重新加载。请关闭窗口后重新打开 Velmora。</p>
</main></body></html>
)HTML";

void watch_web_process(WebKitWebView* view, std::function<void()> reload) {
    auto* watch = new Watch{std::move(reload), {}};
    g_object_set_data_full(G_OBJECT(view), "velmora-web-process-watch", watch,
                           [](gpointer w) { delete static_cast<Watch*>(w); });
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&on_terminated), watch);
}

}  // namespace webview
