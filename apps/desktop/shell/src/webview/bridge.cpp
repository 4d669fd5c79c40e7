/*
 * Holds the program's side of the page call protocol and the script that speaks the page's side.
 * The token from new_channel_token is written into the script, and the same string must be passed
 * to parse_page_call, which checks it on each posted text before reading the call. reply_text then
 * builds the JSON that the script's invoke turns into a resolved or rejected promise.
 */
#include "webview/bridge.hpp"

#include <sys/random.h>

#include <cstdio>

namespace webview {

std::string new_channel_token() {
    unsigned char bytes[24] = {};
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes at got until all 24 are filled.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    std::string hex;
    for (unsigned char b : bytes) {
        // Two digits and the closing null; byte 10 becomes "0a", and 24 bytes make 48 characters.
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", b);
        hex += buf;
    }
    return hex;
}

std::string bridge_script(std::string_view token) {
    std::string script = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.velmora;
  if (!handler || window.__VELMORA_INTERNAL__) return;
  const post = handler.postMessage.bind(handler);
  const token = "@TOKEN@";
  function invoke(cmd, args) {
    let text;
    try {
      text = JSON.stringify({ token, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(text).then(
      (reply) => {
        const r = JSON.parse(reply);
        if (r.ok) return r.value;
        throw r.error;
      },
      (e) => { throw String((e && e.message) || e); });
  }
  const channels = new Map();
  let nextChannel = 1;
  function channel(onMessage) {
    const id = nextChannel++;
    channels.set(id, onMessage);
    return Object.freeze({ id, close: () => { channels.delete(id); } });
  }
  function deliver(key, id, text) {
    const receiver = key === token && channels.get(id);
    if (!receiver) return;
    try {
      receiver(JSON.parse(text));
    } catch (e) {
      console.error("[velmora] a channel's receiver failed", e);
    }
  }
  Object.defineProperty(window, "__VELMORA_INTERNAL__", {
    value: Object.freeze({ invoke, channel, deliver }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)JS";
    // 7 is the length of the placeholder. The token lands unescaped inside a quoted script string,
    // which hex digits cannot break.
    script.replace(script.find("@TOKEN@"), 7, token);
    return script;
}

std::expected<PageCall, PageCallError> parse_page_call(std::string_view text, std::string_view token) {
    // With exceptions turned off, bad JSON comes back as a discarded value.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::unexpected(PageCallError{"malformed page call"});
    const auto t = j.find("token");
    // The type test must come first, because get_ref throws on a value that is not a string.
    if (t == j.end() || !t->is_string() || t->get_ref<const std::string&>() != token) {
        return std::unexpected(not_from_main_frame());
    }
    const auto cmd = j.find("cmd");
    if (cmd == j.end() || !cmd->is_string()) return std::unexpected(PageCallError{"malformed page call"});
    PageCall call;
    call.name = cmd->get<std::string>();
    const auto args = j.find("args");
    // Absent args become an empty object; present ones pass in whatever JSON type they have, so
    // their shape is for the command to check.
    call.args = args == j.end() ? nlohmann::json::object() : *args;
    return call;
}

std::string reply_text(const Reply& reply) {
    nlohmann::ordered_json j;
    j["ok"] = reply.has_value();
    if (reply) {
        j["value"] = *reply;
    } else {
        j["error"] = reply.error();
    }
    // Invalid UTF-8 in a reply is replaced instead of making dump throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace webview
