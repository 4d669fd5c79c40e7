#include "adapter/adapter.hpp"

namespace tandrel {

std::string OutputBufferPool::take() {
    std::lock_guard lock(mutex_);
    if (spares_.empty()) return {};
    std::string spare = std::move(spares_.back());
    spares_.pop_back();
    spare.clear();
    return spare;
}

void OutputBufferPool::give_back(std::string bytes) {
    if (bytes.capacity() > kLargestKept) return;
    std::lock_guard lock(mutex_);
    if (spares_.size() < kOutputChannelCapacity) spares_.push_back(std::move(bytes));
}

asio::awaitable<void> emit(OutputSender& output, OutputItem item) { co_await output.send(std::move(item)); }

}  // namespace tandrel
