// Parked waiters of one condition, for primitives that serve coroutines and plain threads alike.
// The owner guards the list with its own mutex; wake-ups of coroutines are fired after that mutex is released.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace tandrel::sync {

namespace asio = boost::asio;

// One parked coroutine: a one-slot channel that the waker fills; waiting on it honours cancellation.
using WakeSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using Woken = std::vector<std::shared_ptr<WakeSignal>>;

inline void fire(const Woken& woken) {
    for (const auto& signal : woken) signal->try_send(boost::system::error_code{});
}

class WaitList {
public:
    // Called with the owner's mutex held.
    std::shared_ptr<WakeSignal> park(const asio::any_io_executor& executor) {
        auto signal = std::make_shared<WakeSignal>(executor, 1);
        parked_.push_back(signal);
        return signal;
    }
    void forget(const std::shared_ptr<WakeSignal>& signal) { std::erase(parked_, signal); }

    // Called with the owner's mutex held; threads blocked on `cv` are woken at once, coroutines
    // when the caller fires the result after unlocking.
    [[nodiscard]] Woken take_all() {
        cv.notify_all();
        return std::exchange(parked_, {});
    }

    std::condition_variable cv;

private:
    Woken parked_;
};

// Removes a parked signal when its coroutine leaves the wait, woken or cancelled.
class ParkedGuard {
public:
    ParkedGuard(std::mutex& mutex, WaitList& list, std::shared_ptr<WakeSignal> signal)
        : mutex_(mutex), list_(list), signal_(std::move(signal)) {}
    ~ParkedGuard() {
        std::lock_guard lock(mutex_);
        list_.forget(signal_);
    }
    ParkedGuard(const ParkedGuard&) = delete;
    ParkedGuard& operator=(const ParkedGuard&) = delete;

private:
    std::mutex& mutex_;
    WaitList& list_;
    std::shared_ptr<WakeSignal> signal_;
};

}  // namespace tandrel::sync
