// A budget for log events that outside input can cause at any rate: the first `per_window` events of
// each window are logged in full, the rest only counted, and the count is handed out once per window for
// one summary line. So the log grows at a bounded rate whatever the peer sends.
//
//     if (throttle.admit(now)) log::warn(...full event...);
//     if (auto skipped = throttle.take_skipped(now)) log::warn(...summary with *skipped...);
//
// ThrottledWarning puts the two together for one kind of WARN.
//
// Not thread-safe: one owner (a connection's read loop).
#pragma once
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "log.hpp"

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

// One kind of WARN under a LogThrottle: `warn` logs the event in full while the window's budget lasts,
// `tick` (at any input) logs the count skipped in windows that have ended as one summary line with a
// "count" field, and the end of the owner logs the rest.
class ThrottledWarning {
public:
    ThrottledWarning(std::string_view target, std::string message, std::string skipped_message,
                     std::uint32_t per_window, LogThrottle::Clock::duration window)
        : target_(target),
          message_(std::move(message)),
          skipped_message_(std::move(skipped_message)),
          throttle_(per_window, window) {}
    ThrottledWarning(const ThrottledWarning&) = delete;
    ThrottledWarning& operator=(const ThrottledWarning&) = delete;
    ~ThrottledWarning() { report(throttle_.take_all_skipped()); }

    void tick(LogThrottle::Clock::time_point now) { report(throttle_.take_skipped(now)); }

    void warn(LogThrottle::Clock::time_point now, std::initializer_list<log::Field> fields) {
        if (throttle_.admit(now)) log::warn(target_, message_, fields);
    }

private:
    void report(std::optional<std::uint64_t> skipped) const {
        if (skipped) log::warn(target_, skipped_message_, {log::unsigned_number("count", *skipped)});
    }

    std::string_view target_;  // one of the log's target constants
    std::string message_;
    std::string skipped_message_;
    LogThrottle throttle_;
};

}  // namespace tandrel
