// Hands work to the event loop's thread (the default main context) from any thread. The
// pieces run there one by one in the order they were handed over, and only while the
// loop runs: work handed over after the loop has ended never runs.
#pragma once
#include <functional>

namespace webview {

void run_on_loop(std::function<void()> work);

}  // namespace webview
