#include "adapter/builtin.hpp"

namespace tandrel {

asio::awaitable<InvokeResult> FsReadAdapter::invoke(InvokeRequest, OutputSender output) const {
    co_await emit(output, OutputItem::end());
    co_return InvokeResult{};
}

asio::awaitable<InvokeResult> GitStatusAdapter::invoke(InvokeRequest, OutputSender output) const {
    co_await emit(output, OutputItem::end());
    co_return InvokeResult{};
}

}  // namespace tandrel
