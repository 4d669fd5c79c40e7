// The per-connection maps keyed by invocation id (pending approvals, cancel and terminal senders), each
// behind its own async mutex. Every helper holds the lock for its one operation only, so no task ever
// holds two of these locks at once. Keys compare byte for byte.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sync/async_mutex.hpp"

namespace tandrel {

namespace asio = boost::asio;

template <class V>
using InvocationMap = sync::Locked<std::unordered_map<std::string, V>>;

// Inserts the entry; one already there under the key is replaced (and dropped).
template <class V>
asio::awaitable<void> put_entry(InvocationMap<V>& map, const std::string& key, V value) {
    auto locked = co_await map.lock();
    (*locked)[key] = std::move(value);
}

// Takes the entry out of the map.
template <class V>
asio::awaitable<std::optional<V>> take_entry(InvocationMap<V>& map, const std::string& key) {
    auto locked = co_await map.lock();
    auto it = locked->find(key);
    if (it == locked->end()) co_return std::nullopt;
    V value = std::move(it->second);
    locked->erase(it);
    co_return value;
}

// A copy of the entry, which stays in the map.
template <class V>
asio::awaitable<std::optional<V>> copy_entry(InvocationMap<V>& map, const std::string& key) {
    auto locked = co_await map.lock();
    auto it = locked->find(key);
    if (it == locked->end()) co_return std::nullopt;
    co_return it->second;
}

template <class V>
asio::awaitable<void> remove_entry(InvocationMap<V>& map, const std::string& key) {
    auto locked = co_await map.lock();
    locked->erase(key);
}

// Removes the entry when `stale` holds for it.
template <class V, class Stale>
asio::awaitable<void> remove_entry_if(InvocationMap<V>& map, const std::string& key, Stale stale) {
    auto locked = co_await map.lock();
    if (auto it = locked->find(key); it != locked->end() && stale(std::as_const(it->second))) locked->erase(it);
}

// The keys, in the map's own order.
template <class V>
asio::awaitable<std::vector<std::string>> entry_keys(InvocationMap<V>& map) {
    std::vector<std::string> keys;
    auto locked = co_await map.lock();
    keys.reserve(locked->size());
    for (const auto& [key, value] : *locked) keys.push_back(key);
    co_return keys;
}

}  // namespace tandrel
