// Runs a piece of async work on a strand. Work that races operations with `||` / `&&` or wakes itself
// from completion handlers must not have its branches run on two threads of the runtime at once, and a
// cancellation from outside must reach it in step with its own handlers.
//
// run_on_strand is co_spawn(strand, work, use_awaitable) without that pattern's fault in this Asio:
// there the caller's cancellation is forwarded by a handler that points into state freed once the work
// has ended, so a cancellation racing the end of the work could touch freed memory. Here the forwarding
// holds the state it touches, and it stops forwarding on the strand once the work has ended.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <utility>

namespace tandrel::net {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

namespace detail {

// Shared by the caller's cancellation handler, the work's completion and what they post. `signal` and
// `ended` are touched on the strand only.
struct StrandHop {
    explicit StrandHop(Strand s) : strand(std::move(s)) {}
    Strand strand;
    boost::asio::cancellation_signal signal;
    bool ended = false;
};

}  // namespace detail

// Runs `work` on `strand`; the caller resumes, on its own executor, with the work's result or exception
// once the work has ended. A cancellation of the caller is handed to the work on the strand.
template <class T>
boost::asio::awaitable<T> run_on_strand(Strand strand, boost::asio::awaitable<T> work) {
    namespace asio = boost::asio;
    auto hop = std::make_shared<detail::StrandHop>(std::move(strand));
    auto start = [hop](auto handler, asio::awaitable<T> body) {
        if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) {
            slot.assign([hop](asio::cancellation_type type) {
                asio::post(hop->strand, [hop, type] {
                    if (!hop->ended) hop->signal.emit(type);
                });
            });
        }
        auto caller = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto finish = [hop, caller, handler = std::move(handler)](std::exception_ptr fault, T value) mutable {
            hop->ended = true;  // on the strand: no cancellation is forwarded from here on
            asio::post(caller, [handler = std::move(handler), fault, value = std::move(value)]() mutable {
                std::move(handler)(fault, std::move(value));
            });
        };
        asio::co_spawn(hop->strand, std::move(body),
                       asio::bind_cancellation_slot(hop->signal.slot(), std::move(finish)));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
        std::move(start), asio::use_awaitable, std::move(work));
}

// The work on a new strand of the caller's executor.
template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> work) {
    Strand strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    co_return co_await run_on_strand(std::move(strand), std::move(work));
}

}  // namespace tandrel::net
