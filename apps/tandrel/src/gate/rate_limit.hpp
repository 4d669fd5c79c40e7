// The process-wide per-caller rate limit: each caller device gets `rate_per_min` passes in a fixed
// 60-second window that opens at its first invocation after the previous window ran out.
// Refusals take no token and do not move the window. Buckets live for the life of the process.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>

#include "sync/async_mutex.hpp"

namespace tandrel {

// A refusal; `text` is "rate limited (>{rate_per_min}/min for {caller_device})".
struct RateLimitError {
    std::string text;
};

struct RateBucket {
    std::chrono::steady_clock::time_point window_start;
    std::uint32_t tokens = 0;  // passes still allowed in the current window
};

class RateLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kWindow{60};

    // `clock` is the monotonic clock; tests hand in one they can move.
    explicit RateLimiter(std::uint32_t rate_per_min, Clock clock = &std::chrono::steady_clock::now);

    // Pass, or the refusal. The bucket map is locked only around this one decision.
    boost::asio::awaitable<std::expected<void, RateLimitError>> check(std::string caller_device);

    std::uint32_t rate_per_min() const { return rate_per_min_; }
    std::chrono::steady_clock::duration window() const { return window_; }

private:
    std::chrono::steady_clock::duration window_ = kWindow;
    std::uint32_t rate_per_min_;
    Clock clock_;
    sync::Locked<std::map<std::string, RateBucket>> buckets_;
};

}  // namespace tandrel
