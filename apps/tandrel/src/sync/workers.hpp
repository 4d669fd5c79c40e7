// The runtime's worker threads as tasks see them: one executor per worker, each
// an io_context run by that thread alone. A task stays on the worker it was
// spawned on, so the work it hands along (a frame to the writer, its reply
// back) goes on in the same thread rather than waking another. Tasks that may
// run beside each other (one per invocation) are placed on the workers in turn.
#pragma once
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

namespace tandrel::sync {

namespace asio = boost::asio;

class Workers {
public:
    // At least one executor.
    explicit Workers(std::vector<asio::any_io_executor> executors) : executors_(std::move(executors)) {}

    // The worker for the next task.
    asio::any_io_executor next() {
        return executors_[next_.fetch_add(1, std::memory_order_relaxed) % executors_.size()];
    }

private:
    std::vector<asio::any_io_executor> executors_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace tandrel::sync
