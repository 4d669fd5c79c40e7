/*
 * Drives a chat-completions conversation in rounds until the model answers without asking for
 * tools. Each round posts the whole conversation so far; a reply with tool calls is appended to
 * it, followed by one result message per call, and the next round sends it all again. Answers go
 * out as Stdout, while progress and failure notices go out as error items. The remembered history
 * is read once before the first round and written back only after a final answer, so a run that
 * fails or hits the round limit leaves the stored list as it was.
 */
#include "adapter/tool_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "adapter/builtin.hpp"
#include "adapter/stream_format.hpp"
#include "adapter/tools.hpp"
#include "util/text.hpp"

namespace tandrel {

using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

namespace {

// Shortens only the notices; the tool and the model get the full texts.
constexpr std::size_t kDisplayCut = 80;
constexpr std::size_t kReplyExcerpt = 200;

struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;
};

// Always yields a call: a field that is missing or of the wrong type keeps its default. A call
// without a usable name thus still gets an answer, normally the unknown-tool error. The default
// arguments "{}" parse as an empty object, so a tool that takes no argument works even when the
// model leaves them out. Arguments sent as an object instead of a string also read as "{}".
ToolCall read_tool_call(const json& call) {
    ToolCall out{"", "", "{}"};
    if (!call.is_object()) return out;
    if (auto id = call.find("id"); id != call.end() && id->is_string()) out.id = id->get<std::string>();
    auto function = call.find("function");
    if (function == call.end() || !function->is_object()) return out;
    if (auto name = function->find("name"); name != function->end() && name->is_string())
        out.name = name->get<std::string>();
    if (auto args = function->find("arguments"); args != function->end() && args->is_string())
        out.arguments = args->get<std::string>();
    return out;
}

// choices[0].message, when the reply has one.
const json* find_message(const json& reply) {
    // The result points into `reply`, which must stay alive and unchanged while it is used.
    if (!reply.is_object()) return nullptr;
    auto choices = reply.find("choices");
    if (choices == reply.end() || !choices->is_array() || choices->empty()) return nullptr;
    const json& first = (*choices)[0];
    if (!first.is_object()) return nullptr;
    auto message = first.find("message");
    // Only presence is checked here: the message may be null or another non-object, so users test
    // is_object() themselves.
    return message == first.end() ? nullptr : &*message;
}

// Null means the reply is a final answer. An empty array counts the same as a missing one;
// otherwise the loop would go round again with nothing new to tell the model.
const json* tool_calls_of(const json& message) {
    if (!message.is_object()) return nullptr;
    auto calls = message.find("tool_calls");
    if (calls == message.end() || !calls->is_array() || calls->empty()) return nullptr;
    return &*calls;
}

// Everything the built-in wrote to Stdout, until End or the channel's close.
asio::awaitable<std::string> gather_stdout(OutputReceiver& receiver) {
    std::string text;
    while (auto item = co_await receiver.recv()) {
        if (item->kind == OutputItem::Kind::End) break;
        // Items of other kinds are read and dropped, so the built-in's error output never reaches
        // the model.
        if (item->kind == OutputItem::Kind::Stdout) text += utf8_lossy(item->bytes);
    }
    co_return text;
}

// The tool message content for one call; failures become "[tool error] ..." for the model to see.
asio::awaitable<std::string> run_tool_call(const ToolCall& call, const ToolMode& mode, const InvokeRequest& request) {
    // Only the offered definitions are searched, so a built-in that was not configured cannot be
    // called by guessing its name. With duplicate names the first one wins.
    const ToolDefinition* definition = nullptr;
    for (const auto& d : mode.definitions) {
        if (d.name == call.name) {
            definition = &d;
            break;
        }
    }
    if (definition == nullptr) co_return fmt::format("[tool error] 未知工具: {}", call.name);
    auto input = builtin_input_from_args(definition->builtin_id, call.arguments);
    if (!input) co_return fmt::format("[tool error] {}", input.error().text);
    AdapterPtr builtin = make_builtin_adapter(definition->builtin_id);
    if (!builtin) co_return fmt::format("[tool error] builtin '{}' not found", definition->builtin_id);

    auto [sender, receiver] = sync::make_channel<OutputItem>(kOutputChannelCapacity);
    // The built-in gets the extracted argument as its input and shares the outer request's
    // services, but not its caller or room.
    InvokeRequest tool_request{"tool", "", std::move(*input), std::nullopt, request.services, {}};
    // Reading alongside the run keeps a chatty built-in from filling the channel and waiting forever.
    auto [result, text] =
        co_await (builtin->invoke(std::move(tool_request), std::move(sender)) && gather_stdout(receiver));
    // Both halves have finished by now. On failure the text gathered so far is dropped and the
    // model sees only the error.
    if (!result) co_return fmt::format("[tool error] tool invoke failed: {}", result.error().text);
    co_return text;
}

// The notice goes to the output, the reason into the returned error. End has been sent when this
// returns, so callers must co_return the result without emitting anything more.
asio::awaitable<InvokeResult> fail(OutputSender& output, std::string notice, std::string reason) {
    co_await emit(output, OutputItem::err(std::move(notice)));
    co_await emit(output, OutputItem::end());
    co_return std::unexpected(AdapterError::failed(std::move(reason)));
}

}  // namespace

asio::awaitable<HistoryStore::Messages> HistoryStore::load(const Key& key) {
    auto lists = co_await lists_.lock();
    auto it = lists->find(key);
    // Looking up with find keeps a miss from adding an empty entry, as operator[] would.
    co_return it == lists->end() ? Messages{} : it->second;
}

asio::awaitable<void> HistoryStore::store(Key key, Messages messages) {
    auto lists = co_await lists_.lock();
    (*lists)[std::move(key)] = std::move(messages);
}

std::shared_ptr<HistoryStore> make_history_store() { return std::make_shared<HistoryStore>(); }

// With window 2 and the roles user, assistant, user, tool, assistant, user, assistant, the
// backward scan meets users at 5 and 2, then stops at 0 as the third; the first two messages go
// and the list starts at index 2. Cutting only at a user message keeps tool results together with
// the assistant message that asked for them. With fewer user messages than the window, only what
// precedes the first one is dropped; with none, the list stays whole.
void trim_history(std::vector<json>& messages, std::uint32_t window) {
    if (window == 0) {
        messages.clear();
        return;
    }
    std::size_t keep_from = 0;
    // Wider than `window`, so the count can pass even the largest window without wrapping.
    std::uint64_t users = 0;
    for (std::size_t i = messages.size(); i-- > 0;) {
        const json& m = messages[i];
        auto role = m.is_object() ? m.find("role") : m.end();
        if (!m.is_object() || role == m.end() || !role->is_string() || role->get_ref<const std::string&>() != "user")
            continue;
        if (++users > window) break;
        keep_from = i;
    }
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(keep_from));
}

asio::awaitable<InvokeResult> run_tool_loop(const HttpAdapterSettings& settings, net::HttpClient& client,
                                            InvokeRequest request, OutputSender output) {
    // Settings and client are used by reference across suspensions, so both must outlive this
    // coroutine; the request and the output belong to its frame.
    const ToolMode& mode = *settings.tool_mode;
    const json tools = tools_json(mode.definitions);
    HistoryStore::Key key{request.caller_device, request.room_id};
    const auto& history = settings.history;
    // A window of 0 or a missing store switches off both the loading and the storing.
    const bool remembers = mode.history_window > 0 && history != nullptr;

    std::vector<json> conversation;
    if (remembers) conversation = co_await history->load(key);
    conversation.push_back({{"content", request.prompt}, {"role", "user"}});

    // Counts requests sent. With a limit of 3, rounds 0, 1 and 2 are sent; if round 2 still asks
    // for tools, they are run and the next pass ends with the notice. A limit of 0 sends nothing.
    for (std::uint32_t rounds = 0;;) {
        if (rounds >= mode.max_iterations) {
            co_await emit(output, OutputItem::err(
                                      fmt::format("[tools] 达到迭代上限 {} 轮仍未完成, 中断\n", mode.max_iterations)));
            co_await emit(output, OutputItem::end());
            co_return InvokeResult{};
        }
        const std::uint32_t round = rounds++;

        const json body = {{"messages", conversation}, {"model", mode.model}, {"tools", tools}};
        auto response = co_await client.send(adapter_request(settings, compact_json(body)));
        if (!response)
            co_return co_await fail(output,
                                    fmt::format("[tools round {}] 请求失败: {}\n", round, response.error().text),
                                    "http send: " + response.error().text);
        auto raw = co_await response->read_body();
        // The body is read before the status is checked so that an error notice can quote it. A
        // failed read becomes empty text, which on a success status ends as the not-JSON failure
        // below.
        const std::string text = raw ? utf8_lossy(*raw) : std::string();
        if (!response->is_success())
            co_return co_await fail(output,
                                    fmt::format("[tools round {}] HTTP {}: {}\n", round, response->status_text(), text),
                                    "http " + response->status_text());
        auto reply = parse_json(text);
        if (!reply)
            co_return co_await fail(output,
                                    fmt::format("[tools round {}] 响应不是 JSON: {}\n", round, reply.error().text),
                                    "not json: " + reply.error().text);
        const json* message = find_message(*reply);
        if (message == nullptr)
            co_return co_await fail(output,
                                    fmt::format("[tools round {}] 响应没有 choices[0].message: {}\n", round,
                                                truncate_display(*reply, kReplyExcerpt)),
                                    "missing message");

        if (const json* calls = tool_calls_of(*message)) {
            // The assistant message must come before the tool messages that answer it. `calls`
            // points into the reply, not into the conversation, so growing the vector does not
            // invalidate it.
            conversation.push_back(*message);
            for (const json& element : *calls) {
                const ToolCall call = read_tool_call(element);
                co_await emit(output, OutputItem::err(fmt::format("→ 调用工具 {}({})\n", call.name,
                                                                  cut_for_display(call.arguments, kDisplayCut))));
                // Calls run one after another, in the order the model listed them.
                std::string result = co_await run_tool_call(call, mode, request);
                co_await emit(output, OutputItem::err(fmt::format("  ← {}\n", cut_for_display(result, kDisplayCut))));
                // Failed calls are answered too, so each id in the assistant message has its
                // result. The text is moved away here, hence the notice is sent first.
                conversation.push_back({{"content", std::move(result)}, {"role", "tool"}, {"tool_call_id", call.id}});
            }
            continue;
        }

        // Content may be absent, null or empty; then nothing is printed and the run still ends
        // well.
        auto content = message->is_object() ? message->find("content") : message->end();
        if (message->is_object() && content != message->end() && content->is_string() &&
            !content->get_ref<const std::string&>().empty()) {
            co_await emit(output, OutputItem::out(content->get<std::string>()));
            co_await emit(output, OutputItem::out("\n"));
        }
        // The answer is appended before trimming, so the newest turn is complete: window 1 keeps
        // this prompt, its tool traffic and the answer. Storing comes before End, so a caller that
        // reacts to End finds the history already updated.
        if (remembers) {
            auto stored = conversation;
            stored.push_back(*message);
            trim_history(stored, mode.history_window);
            co_await history->store(std::move(key), std::move(stored));
        }
        co_await emit(output, OutputItem::end());
        co_return InvokeResult{};
    }
}

}  // namespace tandrel
