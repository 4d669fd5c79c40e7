#include "sync/blocking_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>

namespace tandrel::sync {

// Shared by the pool and its threads, so that a thread finishing its last step never touches a pool
// that has gone.
struct BlockingPool::State {
    std::size_t max_threads;
    std::chrono::milliseconds keep_alive;

    std::mutex mutex;
    std::condition_variable work;   // a job waits in line, or the pool is joining
    std::condition_variable ended;  // the last thread has exited
    std::deque<Job> queue;
    std::size_t alive = 0;
    std::size_t idle = 0;  // alive threads waiting for a job
    bool joining = false;
};

namespace {

using State = BlockingPool::State;

void serve(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (!state->queue.empty()) {
            BlockingPool::Job job = std::move(state->queue.front());
            state->queue.pop_front();
            lock.unlock();
            job();
            job = nullptr;  // what the job holds goes before the lock is taken again
            lock.lock();
            continue;
        }
        if (state->joining) break;
        ++state->idle;
        const bool woken =
            state->work.wait_for(lock, state->keep_alive, [&] { return !state->queue.empty() || state->joining; });
        --state->idle;
        if (!woken) break;  // idle for the whole keep-alive time
    }
    if (--state->alive == 0) state->ended.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : state_(std::make_shared<State>()) {
    state_->max_threads = std::max<std::size_t>(1, max_threads);
    state_->keep_alive = keep_alive;
}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::post(Job job) {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(job));
    // Each idle thread takes one job from the line; a job beyond them needs a thread of its own.
    if (state_->queue.size() <= state_->idle || state_->alive >= state_->max_threads) {
        state_->work.notify_one();
        return;
    }
    ++state_->alive;
    try {
        std::thread([state = state_] { serve(state); }).detach();
    } catch (...) {
        --state_->alive;
        if (state_->alive > 0) return;  // it waits in line for a thread that is alive
        state_->queue.pop_back();
        throw;
    }
}

void BlockingPool::join() {
    // A join from another thread (the runtime's bounded wait) may outlive the pool object itself.
    const auto state = state_;
    std::unique_lock lock(state->mutex);
    state->joining = true;
    state->work.notify_all();
    state->ended.wait(lock, [&] { return state->alive == 0; });
    state->joining = false;
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->alive;
}

}  // namespace tandrel::sync
