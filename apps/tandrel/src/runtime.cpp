#include "runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "adapter/adapter.hpp"
#include "gate/audit.hpp"
#include "gate/mod.hpp"
#include "gate/rate_limit.hpp"
#include "gate/sandbox.hpp"
#include "log.hpp"
#include "registry.hpp"
#include "relay/client.hpp"
#include "sync/broadcast.hpp"
#include "sync/oneshot.hpp"

namespace tandrel {

namespace asio = boost::asio;

namespace {

// Its shutdown destroys every task still queued while the object itself stays valid, so late
// completions from blocking jobs still find a live context to post to.
class IoContext : public asio::io_context {
public:
    using asio::execution_context::shutdown;
    using asio::io_context::io_context;
};

// The relay task's body: the relay link (relay_client.hpp).
asio::awaitable<void> relay_task(RelayTaskContext context) { co_await run_relay_task(std::move(context)); }

std::expected<std::shared_ptr<const Gate>, RuntimeError> open_gate(const GateConfig& settings) {
    auto gate = std::make_shared<Gate>();
    gate->allowed_roots = normalize_allowed_paths(settings.allowed_paths);
    gate->limiter = std::make_shared<RateLimiter>(settings.rate_per_min);
    auto audit = open_audit_log(settings.audit_db);
    if (!audit) return std::unexpected(RuntimeError{std::move(audit.error().text)});
    gate->audit = std::move(*audit);
    return gate;
}

// A handler that throws must not take the process down with it: the fault is logged and the
// worker goes back to work.
void run_worker(asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& fault) {
            log::error(log::kRuntime, "task failed", {log::text("error", fault.what())});
        } catch (...) {
            log::error(log::kRuntime, "task failed", {log::text("error", "unknown failure")});
        }
    }
}

}  // namespace

// One worker thread and the io_context that it alone runs. A context per worker keeps each chain of
// work on the thread that started it: a context shared by all workers hands every posted step to the
// worker idle longest, so a stream's frames would wake one processor after another.
struct WorkerThread {
    IoContext io{1};  // one thread runs it
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
};

struct Runtime::State {
    std::vector<std::unique_ptr<WorkerThread>> workers;
    std::shared_ptr<sync::Workers> placement;
    sync::BlockingPool blocking_pool;
};

Runtime::Runtime(std::unique_ptr<State> state) : state_(std::move(state)) {}

Runtime::~Runtime() {
    if (state_) shutdown(std::chrono::milliseconds::max());
}

std::expected<std::unique_ptr<Runtime>, RuntimeError> Runtime::build() {
    try {
        auto state = std::make_unique<State>();
        const unsigned count = std::max(1u, std::thread::hardware_concurrency());
        std::vector<asio::any_io_executor> executors;
        for (unsigned i = 0; i < count; ++i) {
            auto& worker = *state->workers.emplace_back(std::make_unique<WorkerThread>());
            executors.push_back(worker.io.get_executor());
        }
        state->placement = std::make_shared<sync::Workers>(std::move(executors));
        auto runtime = std::unique_ptr<Runtime>(new Runtime(std::move(state)));
        for (auto& worker : runtime->state_->workers)
            worker->thread = std::thread([io = &worker->io] { run_worker(*io); });
        return runtime;
    } catch (const std::system_error& error) {
        return std::unexpected(RuntimeError{error.code().message()});
    } catch (const std::exception& error) {
        return std::unexpected(RuntimeError{error.what()});
    }
}

std::shared_ptr<sync::Workers> Runtime::workers() { return state_->placement; }

sync::BlockingPool& Runtime::blocking_pool() { return state_->blocking_pool; }

RunResult Runtime::block_on(asio::awaitable<RunResult> operation) {
    std::promise<RunResult> done;
    auto result = done.get_future();
    asio::co_spawn(state_->workers.front()->io, std::move(operation),
                   [&done](std::exception_ptr fault, RunResult value) {
                       if (!fault) {
                           done.set_value(std::move(value));
                           return;
                       }
                       try {
                           std::rethrow_exception(fault);
                       } catch (const std::exception& error) {
                           done.set_value(std::unexpected(RuntimeError{error.what()}));
                       } catch (...) {
                           done.set_value(std::unexpected(RuntimeError{"unknown failure"}));
                       }
                   });
    return result.get();
}

namespace {

// Waits at most `grace` for the jobs still running in the blocking pool; false when one still runs.
bool join_blocking_pool(sync::BlockingPool& pool, std::chrono::milliseconds grace) {
    auto joined = std::make_shared<std::promise<void>>();
    auto finished = joined->get_future();
    std::thread joiner([&pool, joined] {
        pool.join();
        joined->set_value();
    });
    if (grace == std::chrono::milliseconds::max()) {
        finished.wait();
    } else if (finished.wait_for(grace) != std::future_status::ready) {
        joiner.detach();
        return false;
    }
    joiner.join();
    return true;
}

}  // namespace

bool Runtime::shutdown(std::chrono::milliseconds grace) {
    if (!state_) return true;
    // The blocking jobs end first, while the workers still run: a job's last steps (its End, its
    // result) wake tasks on the workers, and tearing a context down while another thread wakes a task
    // on it corrupts it. A job that outlasts the grace (a program that could not be stopped) leaves
    // the runtime as it is, still in use; the process should then end at once.
    if (!join_blocking_pool(state_->blocking_pool, grace)) {
        (void)state_.release();
        return false;
    }
    for (auto& worker : state_->workers) {
        worker->work.reset();
        worker->io.stop();
    }
    for (auto& worker : state_->workers) {
        if (worker->thread.joinable()) worker->thread.join();
    }
    // A task destroyed on one context may wake a task on another (a channel it held closes), whose
    // context may have been shut down already: each round destroys what the one before woke. A chain
    // of such wakes among a connection's tasks and its invocations' is far shorter than the rounds.
    for (std::size_t round = 0; round <= state_->workers.size(); ++round) {
        for (auto& worker : state_->workers) worker->io.shutdown();
    }
    state_.reset();
    return true;
}

asio::awaitable<RunResult> runtime_run(Config config, sync::BlockingPool& blocking_pool,
                                       std::shared_ptr<sync::Workers> workers) {
    auto executor = co_await asio::this_coro::executor;
    // Installed first so that a Ctrl-C during start-up is not lost; it is awaited after start-up.
    asio::signal_set signals(executor);
    boost::system::error_code sigint_error, sigterm_error;
    signals.add(SIGINT, sigint_error);
    signals.add(SIGTERM, sigterm_error);
    const bool can_wait = !sigint_error || !sigterm_error;

    sync::BroadcastSender<sync::Unit> shutdown;
    auto registry = build_registry(config);
    auto gate = open_gate(config.gate);
    if (!gate) co_return std::unexpected(std::move(gate.error()));

    log::info(log::kRuntime, "gate opened",
              {log::unsigned_number("rate_per_min", config.gate.rate_per_min),
               log::list("allowed_paths", config.gate.allowed_paths), log::text("audit_db", config.gate.audit_db)});
    log::info(log::kRuntime, "tandrel running",
              {log::text("relay_url", config.relay_url), log::text("device_id", config.device_id),
               log::list("rooms", config.join_rooms), log::unsigned_number("adapters", registry->size())});

    auto child_watches = std::make_shared<ChildWatches>();
    auto services =
        std::make_shared<const AdapterServices>(AdapterServices{(*gate)->allowed_roots, &blocking_pool, child_watches});
    RelayTaskContext context{clone_config(config), registry, *gate, services, shutdown.subscribe(), std::move(workers)};
    context.one_thread = true;  // this runs on a runtime worker, which one thread alone runs
    auto [ended_tx, ended_rx] = sync::make_oneshot<sync::Unit>();
    // A fault inside the relay task ends it like a normal end; the run notices only at the drain.
    asio::co_spawn(executor, relay_task(std::move(context)),
                   [ended = std::make_shared<sync::OneshotSender<sync::Unit>>(std::move(ended_tx))](
                       std::exception_ptr) { ended->send(sync::Unit{}); });

    // Without a handler the wait ends at once and the run drains as after a Ctrl-C.
    if (can_wait) {
        boost::system::error_code wait_error;
        co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, wait_error));
    }

    log::info(log::kRuntime, "shutdown signal received, draining…");
    shutdown.send(sync::Unit{});
    co_await ended_rx.recv();
    // Runs still going end with their programs, so that the jobs they hold in the blocking pool end
    // too and the runtime's shutdown finds the pool idle.
    child_watches->stop_all();
    log::info(log::kRuntime, "tandrel exited cleanly");
    co_return RunResult{};
}

}  // namespace tandrel
