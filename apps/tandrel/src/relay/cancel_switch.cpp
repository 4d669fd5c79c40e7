#include "relay/cancel_switch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace tandrel {

bool CancelSwitch::fire() {
    asio::any_io_executor executor;
    {
        std::lock_guard lock(mutex_);
        if (fired_) return false;
        fired_ = true;
        if (running_ == nullptr) return true;
        executor = executor_;
    }
    // The signal belongs to the handler's executor: it is emitted there, never from the caller's thread.
    asio::post(executor, [self = shared_from_this()] { self->cancel_if_running(); });
    return true;
}

bool CancelSwitch::fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
}

void CancelSwitch::cancel_if_running() {
    asio::cancellation_signal* signal = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (running_ == nullptr) return;  // the handler ended first
        won_ = true;
        signal = running_;
    }
    // On the handler's executor, which also runs the end of `run`: the signal is still there.
    signal->emit(asio::cancellation_type::terminal);
}

CancelSwitch::Unregister::~Unregister() {
    std::lock_guard lock(owner.mutex_);
    owner.running_ = nullptr;
}

asio::awaitable<bool> CancelSwitch::run(asio::awaitable<void> handler) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::cancellation_signal signal;
    {
        std::lock_guard lock(mutex_);
        if (fired_) co_return true;
        executor_ = executor;
        running_ = &signal;
    }
    // Also when this frame is destroyed where it waits (the runtime's end): no later fire reaches for the
    // signal or the executor.
    const Unregister unregister{*this};
    // The handler starts here at once, in this thread; its fault comes back as a value.
    auto [fault] = co_await asio::co_spawn(
        executor, std::move(handler), asio::bind_cancellation_slot(signal.slot(), asio::as_tuple(asio::use_awaitable)));
    // A fire from here on still finds the handler registered, but its cancel runs on this executor, after
    // `unregister` has gone.
    bool won = false;
    {
        std::lock_guard lock(mutex_);
        won = won_;
    }
    if (fault && !won) std::rethrow_exception(fault);
    co_return won;
}

}  // namespace tandrel
