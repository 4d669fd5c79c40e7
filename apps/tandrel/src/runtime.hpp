// The `start` command's body: the worker-thread runtime, and the run operation that builds the
// registry and the gate, starts the relay task, waits for Ctrl-C (SIGINT or SIGTERM) and drains.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "config.hpp"
#include "sync/blocking_pool.hpp"
#include "sync/workers.hpp"

namespace tandrel {

// Why the runtime could not start or the run ended: the operating system's, the audit database's or an
// escaped fault's text.
struct RuntimeError {
    std::string text;
};
using RunResult = std::expected<void, RuntimeError>;

// One worker thread per processor core, each running an io_context of its own, and the blocking pool.
class Runtime {
public:
    // Fails with the operating system's error text when the threads cannot be started.
    static std::expected<std::unique_ptr<Runtime>, RuntimeError> build();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Where tasks are placed; the run operation goes on the first worker.
    std::shared_ptr<sync::Workers> workers();
    sync::BlockingPool& blocking_pool();

    // Runs the operation on the runtime and blocks the calling thread until it has completed.
    RunResult block_on(boost::asio::awaitable<RunResult> operation);

    // Waits at most `grace` for jobs still running in the blocking pool, then stops the workers and
    // drops the tasks still on the runtime without awaiting them. False when a job is still running:
    // the runtime is then left as it is, still in use, and the process should end at once.
    bool shutdown(std::chrono::milliseconds grace);

private:
    struct State;
    explicit Runtime(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Ends ok after the drain that follows Ctrl-C, or with the audit database's error text. Runs on a
// runtime worker (block_on), whose context one thread alone runs; invocation tasks are placed on
// `workers` in turn.
boost::asio::awaitable<RunResult> runtime_run(Config config, sync::BlockingPool& blocking_pool,
                                              std::shared_ptr<sync::Workers> workers);

}  // namespace tandrel
