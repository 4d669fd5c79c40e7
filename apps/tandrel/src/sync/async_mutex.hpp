// A mutex that coroutines wait for without blocking their thread; plain threads may lock it too.
// `Locked<T>` keeps a value that is only reached through the lock.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>

#include "sync/wait_list.hpp"

namespace tandrel::sync {

// The lock is the flag `locked_`; the std::mutex only protects that flag and the wait list, and is
// not held while a coroutine is suspended. A guard may therefore be released on another thread
// than the one that took it. There is no queue order: a newcomer can take the lock ahead of a
// woken waiter. Guards point to the mutex, which must outlive them.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        void unlock() {
            // The owner is cleared first, so a second unlock, or the destructor after an early
            // one, does nothing.
            if (owner_) std::exchange(owner_, nullptr)->unlock();
        }

    private:
        AsyncMutex* owner_ = nullptr;
    };

    asio::awaitable<Guard> lock() {
        auto executor = co_await asio::this_coro::executor;
        for (;;) {
            std::shared_ptr<WakeSignal> parked;
            {
                std::lock_guard lock(mutex_);
                if (!locked_) {
                    locked_ = true;
                    co_return Guard(this);
                }
                // Parked under the same hold of `mutex_` as the check above; otherwise an unlock
                // in between would wake nobody and this waiter could sleep on.
                parked = waiters_.park(executor);
            }
            ParkedGuard guard(mutex_, waiters_, parked);
            // A wake-up grants nothing: the loop checks the flag again, as another waiter may have
            // taken it.
            co_await parked->async_receive(asio::use_awaitable);
        }
    }

    // The lock when it is free now; nothing, and no wait, when it is held.
    std::optional<Guard> try_lock() {
        std::lock_guard lock(mutex_);
        if (locked_) return std::nullopt;
        locked_ = true;
        return std::optional<Guard>(std::in_place, this);
    }

    // Blocks the whole thread, so a thread that must itself run the holder's coroutine would wait
    // forever.
    Guard blocking_lock() {
        std::unique_lock lock(mutex_);
        waiters_.cv.wait(lock, [&] { return !locked_; });
        locked_ = true;
        return Guard(this);
    }

private:
    void unlock() {
        std::lock_guard lock(mutex_);
        locked_ = false;
        waiters_.wake_all();
    }

    std::mutex mutex_;
    bool locked_ = false;
    WaitList waiters_;
};

template <class T>
class Locked {
public:
    // Holds the lock for as long as it lives; a pointer or reference taken from it must not be
    // used afterwards.
    class Ref {
    public:
        Ref(AsyncMutex::Guard guard, T& value) : guard_(std::move(guard)), value_(&value) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        AsyncMutex::Guard guard_;
        T* value_;
    };

    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}

    asio::awaitable<Ref> lock() { co_return Ref(co_await mutex_.lock(), value_); }
    Ref blocking_lock() { return Ref(mutex_.blocking_lock(), value_); }

private:
    AsyncMutex mutex_;
    T value_;
};

}  // namespace tandrel::sync
