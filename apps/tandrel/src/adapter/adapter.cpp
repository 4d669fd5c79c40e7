/*
 * Recycles output buffers between a channel's consumer and its producer, and holds the helpers
 * that send items and bound time limits.
 */
#include "adapter/adapter.hpp"

#include <algorithm>

namespace tandrel {

std::string OutputBufferPool::take() {
    std::lock_guard lock(mutex_);
    if (spares_.empty()) return {};
    std::string spare = std::move(spares_.back());
    spares_.pop_back();
    // Empties the text but in practice keeps the allocation, which is the point of reuse.
    spare.clear();
    return spare;
}

void OutputBufferPool::give_back(std::string bytes) {
    // Judged by capacity, since that is the memory a spare would hold.
    if (bytes.capacity() > kLargestKept) return;
    std::lock_guard lock(mutex_);
    if (spares_.size() < kOutputChannelCapacity) spares_.push_back(std::move(bytes));
}

asio::awaitable<void> emit(OutputSender& output, OutputItem item) { co_await output.send(std::move(item)); }

std::chrono::seconds clamped_limit(std::uint64_t seconds) {
    constexpr std::uint64_t kLongestLimitSeconds = 1'000'000'000;
    return std::chrono::seconds(std::min(seconds, kLongestLimitSeconds));
}

}  // namespace tandrel
