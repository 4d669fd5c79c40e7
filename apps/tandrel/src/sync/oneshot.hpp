// One-shot channel: at most one value; the receiver learns whether it came or the sender was dropped.
#pragma once
#include "sync/channel.hpp"

namespace tandrel::sync {

struct Unit {};

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(Sender<T> inner) : inner_(std::move(inner)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&&) noexcept = default;
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;

    // False when the receiver is already gone or a value was sent before.
    bool send(T value) {
        const bool sent = inner_.try_send(std::move(value));
        inner_.release();
        return sent;
    }
    explicit operator bool() const { return static_cast<bool>(inner_); }
    // True once the receiver is gone (or this sender is empty).
    bool is_closed() const { return inner_.is_closed(); }

private:
    Sender<T> inner_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(Receiver<T> inner) : inner_(std::move(inner)) {}

    // The value, or nothing when the sender was dropped without sending.
    asio::awaitable<std::optional<T>> recv() { return inner_.recv(); }
    std::optional<T> blocking_recv() { return inner_.blocking_recv(); }
    std::expected<T, TryRecvError> try_recv() { return inner_.try_recv(); }

private:
    Receiver<T> inner_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto [tx, rx] = make_channel<T>(1);
    return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace tandrel::sync
