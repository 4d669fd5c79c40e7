// The page's one channel to the program: the injected internal global
// `window.__VELMORA_INTERNAL__` whose invoke(name, args) posts one JSON text to the
// script message handler and answers with a Promise that resolves with the reply's
// value or rejects with its error text (a JSON string). channel(onMessage) opens a
// channel {id, close()} whose id a call passes in its args; the program then sends it
// messages (JSON values) through deliver_script, each one handed to onMessage.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace webview {

inline constexpr const char* kMessageHandler = "velmora";

// A reply to one page call: the answer's JSON, or the rejection text.
using Reply = std::expected<nlohmann::ordered_json, std::string>;

struct PageCall {
    std::string name;
    nlohmann::json args;
};

// A fresh random secret for one run. Only the main frame's injected script holds
// it, so a call without it did not come through the internal global.
std::string new_channel_token();

// The script injected at document start into the main frame.
std::string bridge_script(std::string_view token);

// The function that the program calls in the page with the arguments {key, id, text}:
// it hands the JSON text to the channel id, when the key is the run's token.
inline constexpr const char* kDeliverScript = "window.__VELMORA_INTERNAL__.deliver(key, id, text)";

// The one failure of reading a posted message: the rejection text the page receives.
struct PageCallError {
    std::string text;
};

// A call that did not come from the embedded page's main frame.
inline PageCallError not_from_main_frame() {
    return {"page calls are answered only for the main frame of the embedded page"};
}

// Reads one posted message; refuses text that is not a call carrying the token.
std::expected<PageCall, PageCallError> parse_page_call(std::string_view text, std::string_view token);

// The JSON text the injected script reads: {"ok":true,"value":...} or
// {"ok":false,"error":"..."}.
std::string reply_text(const Reply& reply);

}  // namespace webview
