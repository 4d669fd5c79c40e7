#include "webview/web_process_deaths.hpp"

namespace webview {

bool WebProcessDeaths::reload_after(std::chrono::steady_clock::time_point at) {
    while (!recent_.empty() && at - recent_.front() >= kSpan) recent_.pop_front();
    recent_.push_back(at);
    return recent_.size() < kLimit;
}

}  // namespace webview
