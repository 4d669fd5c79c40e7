// One bounded HTTP GET for the updater: https, or plain http to a loopback host
// only (local runs and tests); certificates and host names verified; no redirects
// followed; an I/O time limit, a total time limit and a body size cap; cancellable
// at any point from another thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GCancellable GCancellable;

#include "updater/error.hpp"

namespace velmora_updater {

struct FetchLimits {
    std::chrono::seconds io_timeout{30};
    std::chrono::seconds total{600};
    std::uint64_t max_bytes = 512ull * 1024 * 1024;
};

struct FetchResult {
    unsigned status = 0;
    std::string body;
};

// Called once the headers are in (with the announced length, if any), then per chunk.
struct FetchProgress {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::size_t chunk)> chunk;
};

// True for https, and for http to 127.0.0.1, [::1] or localhost.
bool allowed_url(std::string_view url);

// A cancel (g_cancellable_cancel) ends the request at once with an error.
std::expected<FetchResult, UpdateError> http_get(const std::string& url, const char* accept, const FetchLimits& limits,
                                                 const FetchProgress& progress = {}, GCancellable* cancel = nullptr);

}  // namespace velmora_updater
