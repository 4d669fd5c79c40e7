#include "adapter/adapter.hpp"

namespace tandrel {

std::string AdapterError::display() const {
    if (kind == Kind::NotFound) return "adapter " + payload + " not found";
    return "invocation failed: " + payload;
}

asio::awaitable<void> emit(OutputSender& output, OutputItem item) {
    co_await output.send(std::move(item));
}

}  // namespace tandrel
