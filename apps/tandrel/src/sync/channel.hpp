// Bounded multi-producer single-consumer channel for coroutines and plain threads.
// - send/recv wait for room or an item; blocking_send/blocking_recv do the same on a plain thread.
// - The channel closes when the last Sender is released; items queued before that are still delivered.
// - Sends fail (return false) once the Receiver is gone.
// - Every asynchronous wait honours Asio cancellation, so a raced or abandoned wait ends at once.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <optional>

#include "sync/wait_list.hpp"

namespace tandrel::sync {

enum class TryRecvError { Empty, Closed };

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::mutex mutex;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    WaitList readers;  // the receiver waiting for an item or the close
    WaitList writers;  // senders waiting for room
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    explicit operator bool() const { return state_ != nullptr; }

    // Waits for room; false when the receiver is gone (the item is dropped).
    asio::awaitable<bool> send(T item) {
        if (!state_) co_return false;
        auto executor = co_await asio::this_coro::executor;
        for (;;) {
            std::shared_ptr<WakeSignal> parked;
            {
                std::unique_lock lock(state_->mutex);
                if (!state_->receiver_alive) co_return false;
                if (state_->items.size() < state_->capacity) {
                    state_->items.push_back(std::move(item));
                    state_->readers.wake_all();
                    co_return true;
                }
                parked = state_->writers.park(executor);
            }
            ParkedGuard guard(state_->mutex, state_->writers, parked);
            co_await parked->async_receive(asio::use_awaitable);
        }
    }

    // The same on a plain thread.
    bool blocking_send(T item) {
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        state_->writers.cv.wait(lock,
                                [&] { return !state_->receiver_alive || state_->items.size() < state_->capacity; });
        if (!state_->receiver_alive) return false;
        state_->items.push_back(std::move(item));
        state_->readers.wake_all();
        return true;
    }

    // Sends only when there is room at once.
    bool try_send(T item) {
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_alive || state_->items.size() >= state_->capacity) return false;
        state_->items.push_back(std::move(item));
        state_->readers.wake_all();
        return true;
    }

    // Lets `fold` add to the newest item still waiting in the queue, under the channel's lock: true when
    // there is one and `fold(item)` returned true. Wakes nobody (the receiver finds the item as it is when
    // it comes for it), so a producer that folds while its receiver is busy costs that receiver nothing.
    template <class Fold>
    bool fold_into_last(Fold&& fold) {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive || state_->items.empty()) return false;
        return fold(state_->items.back());
    }

    // Items waiting in the queue, and its size: what a producer looks at to tell congestion.
    std::size_t occupancy() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }
    std::size_t capacity() const { return state_ ? state_->capacity : 0; }

    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->readers.wake_all();
        }
        state_.reset();
    }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    explicit operator bool() const { return state_ != nullptr; }

    // The next item, or nothing once every sender is gone and the queue is empty, or when the wait is
    // cancelled (without an exception: a receive that loses a race is cancelled on the normal path).
    asio::awaitable<std::optional<T>> recv() {
        if (!state_) co_return std::nullopt;
        auto executor = co_await asio::this_coro::executor;
        for (;;) {
            std::shared_ptr<WakeSignal> parked;
            {
                std::unique_lock lock(state_->mutex);
                if (auto item = pop_locked(lock)) co_return item;
                if (state_->senders == 0) co_return std::nullopt;
                parked = state_->readers.park(executor);
            }
            ParkedGuard guard(state_->mutex, state_->readers, parked);
            const bool woken = co_await wait_woken(*parked);
            if (!woken) co_return std::nullopt;
        }
    }

    std::optional<T> blocking_recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->readers.cv.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
        return pop_locked(lock);
    }

    std::expected<T, TryRecvError> try_recv() {
        if (!state_) return std::unexpected(TryRecvError::Closed);
        std::unique_lock lock(state_->mutex);
        if (auto item = pop_locked(lock)) return std::move(*item);
        return std::unexpected(state_->senders == 0 ? TryRecvError::Closed : TryRecvError::Empty);
    }

    // Items waiting in the queue.
    std::size_t occupancy() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }
    std::size_t capacity() const { return state_ ? state_->capacity : 0; }

    // Refuses further sends and drops what is queued.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;  // destroyed after the lock is released
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->items);
            state_->writers.wake_all();
        }
        state_.reset();
    }

private:
    // Pops the front item and wakes the senders waiting for room; called with the lock held.
    std::optional<T> pop_locked(std::unique_lock<std::mutex>&) {
        if (state_->items.empty()) return std::nullopt;
        T item = std::move(state_->items.front());
        state_->items.pop_front();
        state_->writers.wake_all();
        return item;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tandrel::sync
