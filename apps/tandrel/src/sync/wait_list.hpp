// Parked waiters of one condition, for primitives that serve coroutines and plain threads alike.
// The owner guards the list with its own mutex, and every touch of a parked signal happens under it: a
// signal is owned only by the list and by its parked coroutine, so a plain thread that wakes waiters never
// ends up holding (and destroying) an Asio object after the runtime is gone.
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

class WaitList {
public:
    // Called with the owner's mutex held.
    std::shared_ptr<WakeSignal> park(const asio::any_io_executor& executor) {
        auto signal = std::make_shared<WakeSignal>(executor, 1);
        parked_.push_back(signal);
        return signal;
    }
    void forget(const std::shared_ptr<WakeSignal>& signal) { std::erase(parked_, signal); }

    // Called with the owner's mutex held. A signal's try_send only posts the parked coroutine's
    // resumption, it never runs it here, so waking under the lock cannot re-enter the owner.
    void wake_all() {
        cv.notify_all();
        for (const auto& signal : parked_) signal->try_send(boost::system::error_code{});
        parked_.clear();
    }

    std::condition_variable cv;

private:
    std::vector<std::shared_ptr<WakeSignal>> parked_;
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
