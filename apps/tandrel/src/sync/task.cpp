/*
 * Starts coroutines on an executor and logs the exceptions that end them, apart from
 * cancellations. An abortable task races its body against a one-shot receiver whose sender sits in
 * the returned TaskHandle, then takes the detached path, so both kinds report faults in one place.
 */
#include "sync/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <string>

#include "log.hpp"

namespace tandrel {
namespace {

using namespace asio::experimental::awaitable_operators;

void report_fault(std::string_view name, std::exception_ptr fault) {
    if (!fault) return;
    try {
        std::rethrow_exception(fault);
    } catch (const boost::system::system_error& error) {
        // A cancelled Asio wait surfaces as this code, so here it is a normal stop and not a
        // fault.
        if (error.code() == asio::error::operation_aborted) return;
        log::error(log::kRelay, "task failed", {log::text("task", name), log::text("error", error.what())});
    } catch (const std::exception& error) {
        log::error(log::kRelay, "task failed", {log::text("task", name), log::text("error", error.what())});
    } catch (...) {
        log::error(log::kRelay, "task failed", {log::text("task", name), log::text("error", "unknown")});
    }
}

asio::awaitable<void> run_until_stopped(asio::awaitable<void> body, sync::OneshotReceiver<sync::Unit> stop) {
    // Dropping the handle releases the sender, so recv() yields nothing; that still counts as
    // finishing, and `||` then cancels the body.
    co_await (std::move(body) || stop.recv());
}

}  // namespace

TaskHandle spawn_abortable(asio::any_io_executor executor, asio::awaitable<void> body, std::string_view name) {
    auto [stop_tx, stop_rx] = sync::make_oneshot<sync::Unit>();
    spawn_detached(std::move(executor), run_until_stopped(std::move(body), std::move(stop_rx)), name);
    return TaskHandle(std::move(stop_tx));
}

asio::awaitable<void> run_then_signal(asio::awaitable<void> body, sync::OneshotSender<sync::Unit> done) {
    // `done` lives in the coroutine frame, so a throw from the body releases it too.
    co_await std::move(body);
    (void)done;
}

void spawn_detached(asio::any_io_executor executor, asio::awaitable<void> body, std::string_view name) {
    // The name is copied because the handler may run after the caller's view has ended.
    asio::co_spawn(std::move(executor), std::move(body),
                   [name = std::string(name)](std::exception_ptr fault) { report_fault(name, fault); });
}

}  // namespace tandrel
