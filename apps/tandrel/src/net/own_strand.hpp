// Runs a piece of async work on a strand of its own. Work that races operations with `||` / `&&` or
// wakes itself from completion handlers must not have its branches run on two threads of the
// runtime at once, and a cancellation from outside must reach it in step with its own handlers;
// co_spawn delivers the outer cancellation through the strand.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tandrel::net {

template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> work) {
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    co_return co_await boost::asio::co_spawn(strand, std::move(work), boost::asio::use_awaitable);
}

}  // namespace tandrel::net
