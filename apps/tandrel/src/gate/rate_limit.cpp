/*
 * Limits calls per caller in fixed windows: a bucket starts full, loses one token per passed call
 * and is refilled whole, not gradually, once its window has run out.
 */
#include "gate/rate_limit.hpp"

#include <utility>

namespace tandrel {

RateLimiter::RateLimiter(std::uint32_t rate_per_min, Clock clock)
    : rate_per_min_(rate_per_min), clock_(std::move(clock)) {}

boost::asio::awaitable<std::expected<void, RateLimitError>> RateLimiter::check(std::string caller_device) {
    {
        auto buckets = co_await buckets_.lock();
        const auto now = clock_();
        // For a known caller try_emplace changes nothing, so its tokens and window carry on.
        auto it = buckets->try_emplace(caller_device, RateBucket{now, rate_per_min_}).first;
        RateBucket& bucket = it->second;
        // A clock that reads earlier than the window start counts as no time passed.
        const auto elapsed =
            now > bucket.window_start ? now - bucket.window_start : std::chrono::steady_clock::duration::zero();
        if (elapsed >= window_) {
            bucket.tokens = rate_per_min_;
            bucket.window_start = now;
        }
        // A refusal leaves window_start alone, so retrying does not prolong the wait; a rate of 0
        // refuses every call.
        if (bucket.tokens > 0) {
            --bucket.tokens;
            co_return std::expected<void, RateLimitError>{};
        }
    }
    co_return std::unexpected(
        RateLimitError{"rate limited (>" + std::to_string(rate_per_min_) + "/min for " + caller_device + ")"});
}

}  // namespace tandrel
