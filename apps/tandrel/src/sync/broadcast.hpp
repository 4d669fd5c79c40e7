// Broadcast channel of capacity 1 per subscriber: every subscriber made before a send sees the value;
// a subscriber that has not taken the previous value misses the next one. Receivers see the end when
// the last copy of the sender is gone.
#pragma once
#include "sync/channel.hpp"

namespace tandrel::sync {

template <class T>
class BroadcastSender {
public:
    BroadcastSender() : shared_(std::make_shared<Shared>()) {}

    Receiver<T> subscribe() {
        auto [tx, rx] = make_channel<T>(1);
        std::lock_guard lock(shared_->mutex);
        shared_->subscribers.push_back(std::move(tx));
        return std::move(rx);
    }

    // Returns how many subscribers took the value.
    std::size_t send(const T& value) {
        std::lock_guard lock(shared_->mutex);
        std::size_t delivered = 0;
        std::erase_if(shared_->subscribers, [](const Sender<T>& s) { return s.is_closed(); });
        for (auto& subscriber : shared_->subscribers) delivered += subscriber.try_send(value) ? 1 : 0;
        return delivered;
    }

private:
    struct Shared {
        std::mutex mutex;
        std::vector<Sender<T>> subscribers;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace tandrel::sync
