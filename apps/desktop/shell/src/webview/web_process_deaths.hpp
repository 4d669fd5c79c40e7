// When the page's web process has died too often to load the page again: kLimit deaths within kSpan.
// The window's watch of the web process (web_process_watch) asks at each death.
#pragma once
#include <chrono>
#include <cstddef>
#include <deque>

namespace webview {

class WebProcessDeaths {
public:
    static constexpr std::size_t kLimit = 3;
    static constexpr std::chrono::seconds kSpan{120};

    // Records a death at `at`; true when the page is to be loaded again, false once there were too many.
    bool reload_after(std::chrono::steady_clock::time_point at);

private:
    std::deque<std::chrono::steady_clock::time_point> recent_;
};

}  // namespace webview
