// The cancel of one invocation. The relay link holds a CancelSender in the connection's map; the
// invocation runs its handler through the switch, and a fire ends that handler where it waits, as the
// losing side of a race would end, on the invocation's own executor.
//
// - A sender that is dropped without sending fires the switch too, as a closed channel would.
// - A fire before the handler starts means the handler never runs; a fire after it has ended changes
//   nothing.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <memory>
#include <mutex>

#include "sync/oneshot.hpp"

namespace tandrel {

namespace asio = boost::asio;

class CancelSwitch : public std::enable_shared_from_this<CancelSwitch> {
public:
    // True for the first fire.
    bool fire();
    bool fired() const;

    // Runs `handler` unless the switch has fired; true when the fire came before the handler ended (the
    // handler was then cancelled where it waited, and whatever it threw on the way out is dropped).
    // Anything else it throws goes on up.
    asio::awaitable<bool> run(asio::awaitable<void> handler);

private:
    struct Unregister {
        CancelSwitch& owner;
        ~Unregister();
    };
    void cancel_if_running();

    mutable std::mutex mutex_;
    bool fired_ = false;
    bool won_ = false;                              // the fire reached the running handler
    asio::any_io_executor executor_;                // the handler's, while it runs
    asio::cancellation_signal* running_ = nullptr;  // the handler's signal, while it runs
};

// The relay link's end of a switch.
class CancelSender {
public:
    CancelSender() = default;
    explicit CancelSender(std::shared_ptr<CancelSwitch> target) : target_(std::move(target)) {}
    CancelSender(CancelSender&&) noexcept = default;
    CancelSender& operator=(CancelSender&& other) noexcept {
        if (this != &other) {
            release();
            target_ = std::move(other.target_);
        }
        return *this;
    }
    CancelSender(const CancelSender&) = delete;
    CancelSender& operator=(const CancelSender&) = delete;
    ~CancelSender() { release(); }

    // False when the switch had fired before.
    bool send(sync::Unit) { return target_ && target_->fire(); }

private:
    void release() {
        if (target_) target_->fire();
        target_.reset();
    }

    std::shared_ptr<CancelSwitch> target_;
};

}  // namespace tandrel
