// Captures the daemon's log lines for the life of the object (every level), then puts the standard
// sink back. Lines written by threads that outlive the capture are dropped safely.
#pragma once
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log.hpp"

namespace tandrel::test_support {

class LogCapture {
public:
    LogCapture() : state_(std::make_shared<State>()) {
        log::install_sink(*log::Filter::parse("trace"), false, [state = state_](std::string_view line) {
            std::lock_guard lock(state->mutex);
            state->lines.emplace_back(line);
            state->changed.notify_all();
        });
    }
    ~LogCapture() { log::install_sink(log::Filter::info(), false); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(state_->mutex);
        return state_->lines;
    }
    // Lines holding every one of the pieces.
    std::vector<std::string> matching(std::initializer_list<std::string_view> pieces) const {
        std::vector<std::string> found;
        for (const auto& line : lines())
            if (holds_all(line, pieces)) found.push_back(line);
        return found;
    }
    std::size_t count(std::initializer_list<std::string_view> pieces) const { return matching(pieces).size(); }

    // Waits until at least `n` lines hold every piece; the first of them, or "" on time-out.
    std::string wait_for(std::initializer_list<std::string_view> pieces, std::size_t n = 1,
                         std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
        std::unique_lock lock(state_->mutex);
        std::string first;
        auto enough = [&] {
            std::size_t seen = 0;
            for (const auto& line : state_->lines) {
                if (!holds_all(line, pieces)) continue;
                if (seen++ == 0) first = line;
            }
            return seen >= n;
        };
        if (!state_->changed.wait_for(lock, timeout, enough)) return "";
        return first;
    }

private:
    static bool holds_all(std::string_view line, std::initializer_list<std::string_view> pieces) {
        for (auto piece : pieces)
            if (line.find(piece) == std::string_view::npos) return false;
        return true;
    }
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tandrel::test_support
