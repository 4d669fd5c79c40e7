// What an HTTP adapter is built from: its method, url, body template and headers, and the settings of
// its streaming or tool mode; and the request those settings make for one body.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/stream_format.hpp"
#include "adapter/tools.hpp"
#include "net/http_client.hpp"

namespace tandrel {

// The conversation memory of one tool-mode adapter, kept per (caller_device, room_id) (tool_loop.hpp).
class HistoryStore;

enum class HttpMethod { Get, Post, Put, Patch };
// "GET", "POST", "PUT", "PATCH".
const char* http_method_text(HttpMethod method);

struct HttpStreamSettings {
    StreamFormat format = StreamFormat::OpenAiSse;
    std::string stream_path;
};

struct ToolMode {
    std::string model;                        // sent as "model"
    std::vector<ToolDefinition> definitions;  // never empty
    std::uint32_t max_iterations = 5;         // most requests per invocation
    std::uint32_t history_window = 0;         // user turns kept per conversation; 0 keeps none
};

struct HttpAdapterSettings {
    std::string id;
    std::string url;  // as configured, checked only when a request is made
    std::string body_template;
    std::string response_path;
    HttpMethod method = HttpMethod::Post;
    std::map<std::string, std::string> headers;   // sent in name order
    std::uint64_t timeout_seconds = 60;           // already raised to the mode's minimum
    std::optional<HttpStreamSettings> streaming;  // never together with tool_mode
    std::optional<ToolMode> tool_mode;
    std::shared_ptr<HistoryStore> history;  // only in tool mode with history_window > 0
    // A streamed reply that sends nothing for this long is given up (the notice says 60s).
    std::chrono::milliseconds stream_silence_limit{60'000};
};

// The adapter's request with this body: its method and url, "content-type: application/json", then
// its configured headers in name order, each added beside any of the same name.
net::HttpRequest adapter_request(const HttpAdapterSettings& settings, std::string body);

}  // namespace tandrel
