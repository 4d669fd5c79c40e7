// Parked waiters of one condition, for primitives that serve coroutines and plain threads alike.
// The owner guards the list with its own mutex, and every touch of a parked signal happens under it: a
// signal is owned only by the list and by its parked coroutine, so a plain thread that wakes waiters never
// ends up holding (and destroying) an Asio object after the runtime is gone.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tandrel::sync {

namespace asio = boost::asio;

// One parked coroutine: a one-slot channel that the waker fills; waiting on it honours cancellation.
using WakeSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The signals parked on one execution context, cancelled when the context shuts down.
//
// At a context's shutdown Asio's channel service abandons every receive still waiting, but leaves the
// channel marked as having a waiter, so that a later wake of that channel follows a null operation
// and crashes. Such wakes do come: the shutdown destroys tasks one after another, and a task that goes
// releases its channel ends, which wakes whoever is parked on them. This service is registered after
// the channel service (a signal exists before it is parked), so the context shuts it down first, and
// it cancels every signal still parked: the channels are left without waiters, as they should be.
class ParkedSignals : public asio::execution_context::service {
public:
    using key_type = ParkedSignals;
    inline static asio::execution_context::id id;

    explicit ParkedSignals(asio::execution_context& context) : asio::execution_context::service(context) {}

    static ParkedSignals& of(const asio::any_io_executor& executor) {
        return asio::use_service<ParkedSignals>(asio::query(executor, asio::execution::context));
    }
    void add(const std::shared_ptr<WakeSignal>& signal) {
        std::lock_guard lock(mutex_);
        signals_.emplace(signal.get(), signal);
    }
    void remove(const WakeSignal* signal) {
        std::lock_guard lock(mutex_);
        signals_.erase(signal);
    }

private:
    void shutdown() override {
        std::unordered_map<const WakeSignal*, std::weak_ptr<WakeSignal>> parked;
        {
            std::lock_guard lock(mutex_);
            parked.swap(signals_);
        }
        // Outside the lock: a cancelled wait may destroy its coroutine at once, which unparks.
        for (const auto& [key, entry] : parked)
            if (auto signal = entry.lock()) signal->cancel();
    }

    std::mutex mutex_;
    std::unordered_map<const WakeSignal*, std::weak_ptr<WakeSignal>> signals_;  // guarded by mutex_
};

// Waits until the parked signal is woken: true, or false when the wait was cancelled. A cancelled wait
// is no fault here (it is how the losing side of a race ends), so it throws nothing.
inline asio::awaitable<bool> wait_woken(WakeSignal& signal) {
    // Held, not discarded (g++ 12 and coroutines, CONTRIBUTING.md).
    auto [error] = co_await signal.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !error;
}

class WaitList {
public:
    // Called with the owner's mutex held.
    std::shared_ptr<WakeSignal> park(const asio::any_io_executor& executor) {
        auto signal = std::make_shared<WakeSignal>(executor, 1);
        ParkedSignals::of(executor).add(signal);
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
        ParkedSignals::of(signal_->get_executor()).remove(signal_.get());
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
