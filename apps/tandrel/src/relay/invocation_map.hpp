// The per-connection maps keyed by invocation id (pending approvals, cancel and terminal senders), each
// behind its own mutex. Every helper holds the lock for its one operation only and never across a wait,
// so no task ever holds two of these locks at once, and a plain mutex costs a task less than an
// asynchronous one would. An entry that leaves a map is dropped after the lock is released. Keys
// compare byte for byte.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tandrel {

template <class V>
class InvocationMap {
public:
    using Entries = std::unordered_map<std::string, V>;

    // Runs `use` on the entries under the lock; what it returns is handed back.
    template <class Use>
    auto with_entries(Use&& use) {
        std::lock_guard lock(mutex_);
        return std::forward<Use>(use)(entries_);
    }

private:
    std::mutex mutex_;
    Entries entries_;  // guarded by mutex_
};

// Inserts the entry; one already there under the key is replaced (and dropped).
template <class V>
void put_entry(InvocationMap<V>& map, const std::string& key, V value) {
    std::optional<V> replaced = map.with_entries([&](auto& entries) -> std::optional<V> {
        auto [it, inserted] = entries.try_emplace(key, std::move(value));
        if (inserted) return std::nullopt;
        return std::exchange(it->second, std::move(value));
    });
}

// Takes the entry out of the map.
template <class V>
std::optional<V> take_entry(InvocationMap<V>& map, const std::string& key) {
    return map.with_entries([&](auto& entries) -> std::optional<V> {
        auto node = entries.extract(key);
        if (node.empty()) return std::nullopt;
        return std::move(node.mapped());
    });
}

// A copy of the entry, which stays in the map.
template <class V>
std::optional<V> copy_entry(InvocationMap<V>& map, const std::string& key) {
    return map.with_entries([&](auto& entries) -> std::optional<V> {
        auto it = entries.find(key);
        if (it == entries.end()) return std::nullopt;
        return it->second;
    });
}

template <class V>
void remove_entry(InvocationMap<V>& map, const std::string& key) {
    std::optional<V> removed = take_entry(map, key);
}

// Removes the entry when `stale` holds for it.
template <class V, class Stale>
void remove_entry_if(InvocationMap<V>& map, const std::string& key, Stale stale) {
    auto removed = map.with_entries([&](auto& entries) {
        auto it = entries.find(key);
        if (it == entries.end() || !stale(std::as_const(it->second)))
            return typename InvocationMap<V>::Entries::node_type{};
        return entries.extract(it);
    });
}

// The keys, in the map's own order.
template <class V>
std::vector<std::string> entry_keys(InvocationMap<V>& map) {
    return map.with_entries([](const auto& entries) {
        std::vector<std::string> keys;
        keys.reserve(entries.size());
        for (const auto& [key, value] : entries) keys.push_back(key);
        return keys;
    });
}

}  // namespace tandrel
