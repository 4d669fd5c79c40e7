// Tool mode of the HTTP adapter: a chat-completions loop in which the model may call the daemon's
// built-in tools, run inline in the invocation's own task, plus the per-(caller, room) memory of
// those conversations.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapter/adapter.hpp"
#include "adapter/http_settings.hpp"
#include "net/http_client.hpp"
#include "sync/async_mutex.hpp"

namespace tandrel {

// Conversation messages per (caller_device, room_id), in memory for the daemon's run. The lock is
// held only while a list is copied out or replaced.
class HistoryStore {
public:
    using Key = std::pair<std::string, std::string>;
    using Messages = std::vector<nlohmann::json>;

    // A copy of the list stored under the key; empty when there is none.
    asio::awaitable<Messages> load(const Key& key);
    // Replaces the list stored under the key.
    asio::awaitable<void> store(Key key, Messages messages);

private:
    sync::Locked<std::map<Key, Messages>> lists_;
};

// A new, empty store.
std::shared_ptr<HistoryStore> make_history_store();

// Keeps the last `window` user turns (a message whose "role" is "user" and everything after it);
// window 0 empties the list.
void trim_history(std::vector<nlohmann::json>& messages, std::uint32_t window);

// Runs one invocation of a tool-mode adapter (settings.tool_mode is set) over its client; sends exactly one
// End, last, on every path. Fails only when a round's request or reply fails; the round limit ends
// with a notice and ok.
asio::awaitable<InvokeResult> run_tool_loop(const HttpAdapterSettings& settings, net::HttpClient& client,
                                            InvokeRequest request, OutputSender output);

}  // namespace tandrel
