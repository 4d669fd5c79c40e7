// Runs one adapter invocation to its end and keeps everything it sent, in order.
#pragma once
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <string>
#include <vector>

#include "adapter/adapter.hpp"
#include "net/own_strand.hpp"
#include "support/run_async.hpp"

namespace tandrel::test_support {

struct AdapterRun {
    InvokeResult result;
    std::vector<OutputItem> items;  // End included

    // Every Stdout (or Stderr) item's bytes, joined.
    std::string out() const { return joined(OutputItem::Kind::Stdout); }
    std::string err() const { return joined(OutputItem::Kind::Stderr); }
    std::vector<std::string> out_items() const { return of_kind(OutputItem::Kind::Stdout); }
    std::vector<std::string> err_items() const { return of_kind(OutputItem::Kind::Stderr); }
    // The item kinds as letters: "o" stdout, "e" stderr, "E" end.
    std::string shape() const {
        std::string s;
        for (const auto& item : items)
            s += item.kind == OutputItem::Kind::Stdout ? 'o' : item.kind == OutputItem::Kind::Stderr ? 'e' : 'E';
        return s;
    }
    std::string failure() const { return result ? std::string() : result.error().text; }

private:
    std::vector<std::string> of_kind(OutputItem::Kind kind) const {
        std::vector<std::string> v;
        for (const auto& item : items)
            if (item.kind == kind) v.push_back(item.bytes);
        return v;
    }
    std::string joined(OutputItem::Kind kind) const {
        std::string s;
        for (const auto& b : of_kind(kind)) s += b;
        return s;
    }
};

inline asio::awaitable<std::vector<OutputItem>> collect_output(OutputReceiver receiver) {
    std::vector<OutputItem> items;
    while (auto item = co_await receiver.recv()) items.push_back(std::move(*item));
    co_return items;
}

inline asio::awaitable<AdapterRun> invoke_and_collect(const Adapter& adapter, InvokeRequest request) {
    using namespace asio::experimental::awaitable_operators;
    auto [sender, receiver] = sync::make_channel<OutputItem>(kOutputChannelCapacity);
    auto [result, items] =
        co_await (adapter.invoke(std::move(request), std::move(sender)) && collect_output(std::move(receiver)));
    co_return AdapterRun{std::move(result), std::move(items)};
}

// The request's caller is "dev-1" in room "room-1" unless given. The invocation and the reader of its
// output race on a strand, as the pipeline's tasks do.
inline AdapterRun run_adapter(const Adapter& adapter, std::string prompt,
                              std::shared_ptr<const AdapterServices> services = nullptr, std::string caller = "dev-1",
                              std::string room = "room-1") {
    return run_async([&]() -> asio::awaitable<AdapterRun> {
        InvokeRequest request;
        request.caller_device = caller;
        request.room_id = room;
        request.prompt = prompt;
        request.services = services;
        co_return co_await net::on_own_strand(invoke_and_collect(adapter, std::move(request)));
    });
}

}  // namespace tandrel::test_support
