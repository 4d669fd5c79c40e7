// A completion handler marked as the continuation of its caller's own flow. Asio then queues the
// completion of an operation that finished at once on the calling thread, instead of waking another
// thread of the runtime for it: for a stream of writes that the socket takes as they come, that is one
// thread switch less per write.
#pragma once
#include <boost/asio/associator.hpp>

#include <utility>

namespace tandrel::net {

template <class Handler>
struct Continuing {
    Handler handler;
    template <class... Args>
    void operator()(Args&&... args) {
        std::move(handler)(std::forward<Args>(args)...);
    }
    friend bool asio_handler_is_continuation(Continuing*) { return true; }
};

}  // namespace tandrel::net

// Executor, allocator and cancellation slot are those of the wrapped handler.
template <template <class, class> class Associator, class Handler, class Default>
struct boost::asio::associator<Associator, tandrel::net::Continuing<Handler>, Default> : Associator<Handler, Default> {
    static typename Associator<Handler, Default>::type get(const tandrel::net::Continuing<Handler>& h) noexcept {
        return Associator<Handler, Default>::get(h.handler);
    }
    static auto get(const tandrel::net::Continuing<Handler>& h, const Default& d) noexcept
        -> decltype(Associator<Handler, Default>::get(h.handler, d)) {
        return Associator<Handler, Default>::get(h.handler, d);
    }
};
