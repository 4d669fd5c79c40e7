// The confirm-once grants of one relay connection: which caller may run which adapter without asking
// again, and until when.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "sync/async_mutex.hpp"

namespace tandrel {

namespace asio = boost::asio;

// (caller_device, adapter_id); keys compare byte for byte.
struct GrantKey {
    std::string caller_device;
    std::string adapter_id;
    friend bool operator==(const GrantKey&, const GrantKey&) = default;
};
struct GrantKeyHash {
    std::size_t operator()(const GrantKey& key) const {
        const std::size_t a = std::hash<std::string>{}(key.caller_device);
        return a ^ (std::hash<std::string>{}(key.adapter_id) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

// Confirm-once grants of one connection: expiry in Unix milliseconds; entries are never pruned.
class GrantCache {
public:
    asio::awaitable<std::optional<std::int64_t>> lookup(const std::string& caller_device,
                                                        const std::string& adapter_id) {
        auto map = co_await grants_.lock();
        auto it = map->find(GrantKey{caller_device, adapter_id});
        if (it == map->end()) co_return std::nullopt;
        co_return it->second;
    }
    asio::awaitable<void> insert(const std::string& caller_device, const std::string& adapter_id, std::int64_t expiry) {
        auto map = co_await grants_.lock();
        (*map)[GrantKey{caller_device, adapter_id}] = expiry;
    }

private:
    sync::Locked<std::unordered_map<GrantKey, std::int64_t, GrantKeyHash>> grants_;
};

}  // namespace tandrel
