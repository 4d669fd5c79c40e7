// A budget for log events that outside input can cause at any rate: the first `per_window` events of
// each window are logged in full, the rest only counted, and the count is handed out once per window for
// one summary line. So the log grows at a bounded rate whatever the peer sends.
//
//     if (throttle.admit(now)) log::warn(...full event...);
//     if (auto skipped = throttle.take_skipped(now)) log::warn(...summary with *skipped...);
//
// Not thread-safe: one owner (a connection's read loop).
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>

namespace tandrel {

class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    LogThrottle(std::uint32_t per_window, Clock::duration window) : per_window_(per_window), window_(window) {}

    // True when this event may be logged in full; false counts it as skipped.
    bool admit(Clock::time_point now) {
        roll(now);
        if (logged_ < per_window_) {
            ++logged_;
            return true;
        }
        ++skipped_;
        return false;
    }

    // The events skipped in windows that have ended by `now`, once; nothing when none were.
    std::optional<std::uint64_t> take_skipped(Clock::time_point now) {
        roll(now);
        return take(reported_);
    }

    // Everything skipped so far, for the owner's last word.
    std::optional<std::uint64_t> take_all_skipped() {
        reported_ += skipped_;
        skipped_ = 0;
        return take(reported_);
    }

private:
    void roll(Clock::time_point now) {
        if (window_start_ && now - *window_start_ < window_) return;
        window_start_ = now;
        logged_ = 0;
        reported_ += skipped_;
        skipped_ = 0;
    }
    static std::optional<std::uint64_t> take(std::uint64_t& count) {
        if (count == 0) return std::nullopt;
        const std::uint64_t taken = count;
        count = 0;
        return taken;
    }

    std::uint32_t per_window_;
    Clock::duration window_;
    std::optional<Clock::time_point> window_start_;
    std::uint32_t logged_ = 0;
    std::uint64_t skipped_ = 0;   // in the current window
    std::uint64_t reported_ = 0;  // from windows that have ended, not yet handed out
};

}  // namespace tandrel
