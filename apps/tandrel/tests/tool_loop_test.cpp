// The tool-calling loop against a scripted chat-completions server whose request bodies are checked
// byte for byte; the built-ins run for real (echo, fs-read inside and outside the sandbox).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "adapter/http.hpp"
#include "adapter/tool_loop.hpp"
#include "fixtures/temp_dir.hpp"
#include "support/adapter_run.hpp"
#include "support/deep_json.hpp"
#include "support/http_script_server.hpp"
#include "sync/blocking_pool.hpp"
#include "util/json_reader.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::http_response;
using test_support::HttpScript;
using test_support::HttpStep;
using test_support::RecordedRequest;
using test_support::ScriptedHttpServer;

// Runs the tool adapter against a local server that answers from a list of replies and records the
// requests. A test builds a ChatServer, gives its URL to tool_adapter, runs a prompt, then checks
// the notices, the output, the result and the JSON that was sent. A tool reply makes the adapter
// run the named tools and send their results in another request; a final reply ends the run. The
// history tests reuse one adapter for several runs, because the store belongs to its settings.
constexpr const char* kEchoTools =
    R"j([{"function":{"description":"返回输入的 text (测试用)","name":"echo_builtin","parameters":)j"
    R"j({"properties":{"text":{"type":"string"}},"required":["text"],"type":"object"}},"type":"function"}])j";

// One scripted answer; the body is sent as it stands, so a test can also pass text that is no
// JSON.
struct Reply {
    int status = 200;
    std::string body;
};

// Answers the n-th request with the n-th reply (the last one again once they run out).
class ChatServer {
public:
    // Needs at least one reply: with an empty list, size() - 1 would wrap around and the index
    // would point outside the vector.
    explicit ChatServer(std::vector<Reply> replies)
        : replies_(std::move(replies)), server_([this](const RecordedRequest&) -> HttpScript {
              // With two replies, requests 0, 1 and 2 take indexes 0, 1 and 1.
              const std::size_t n = std::min<std::size_t>(count_++, replies_.size() - 1);
              return {HttpStep::send(http_response(replies_[n].status, "X", replies_[n].body))};
          }) {}
    std::string url() const { return server_.url("/v1/chat/completions"); }
    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (const auto& r : server_.requests()) out.push_back(r.body);
        return out;
    }
    std::vector<RecordedRequest> requests() const { return server_.requests(); }

private:
    std::vector<Reply> replies_;
    std::atomic<std::size_t> count_{0};
    // Declared last because its handler reads replies_ and count_ through this: they are built
    // before the server starts and destroyed after it has gone.
    ScriptedHttpServer server_;
};

// The message is pasted in as raw JSON, so the caller passes a complete object. Without tool_calls
// in it, the loop takes its content as the answer.
std::string final_reply(const std::string& message_json) {
    return R"({"choices":[{"finish_reason":"stop","message":)" + message_json + "}]}";
}

// The calls are pasted in unchecked, which lets a test add elements that are no proper call, such
// as a bare number.
std::string tool_reply(const std::string& calls_json) {
    return R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":)" + calls_json + "}}]}";
}

// With the default window of 0 the adapter gets no history store. A larger window creates one for
// this adapter, so only runs on the same adapter can see each other's turns.
std::shared_ptr<const HttpAdapter> tool_adapter(const std::string& url, std::vector<std::string> tools,
                                                std::uint32_t max_iterations = 5, std::uint32_t history_window = 0) {
    HttpAdapterSettings s;
    s.id = "agent";
    s.url = url;
    s.headers = {{"Authorization", "Bearer k"}};
    // The names pass through tool_definitions, so tests may write echo-builtin or echo_builtin for
    // the same tool.
    s.tool_mode = ToolMode{"m-1", tool_definitions(tools), max_iterations, history_window};
    if (history_window > 0) s.history = make_history_store();
    net::HttpClientOptions options;
    options.total_timeout = 20s;
    return std::make_shared<const HttpAdapter>(std::move(s), *net::HttpClient::create(options));
}

TEST(ToolLoop, RunsToolCallsThenWritesTheFinalAnswer) {
    ChatServer chat({
        {200,
         tool_reply(
             R"([{"id":"c1","type":"function","function":{"name":"echo_builtin","arguments":"{\"text\":\"hi\"}"}}])")},
        {200, final_reply(R"({"role":"assistant","content":"done"})")},
    });
    auto run = test_support::run_adapter(*tool_adapter(chat.url(), {"echo-builtin"}), "say hi");
    ASSERT_TRUE(run.result) << run.failure();
    // The shape has one letter for each item in order of arrival: e for a notice, o for output, E
    // for the end. Here that is the call line, the result line, the answer, its newline and the
    // end.
    EXPECT_EQ(run.shape(), "eeooE");
    // The echo tool returns its text with a newline, as the second request shows, and the notice
    // adds another, hence the two at the end of the result line.
    EXPECT_EQ(run.err_items(),
              (std::vector<std::string>{"→ 调用工具 echo_builtin({\"text\":\"hi\"})\n", "  ← hi\n\n"}));
    EXPECT_EQ(run.out_items(), (std::vector<std::string>{"done", "\n"}));

    auto bodies = chat.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    // The body is compared as text, so the sorted key order and the lack of spaces count too.
    EXPECT_EQ(bodies[0], std::string(R"({"messages":[{"content":"say hi","role":"user"}],"model":"m-1","tools":)") +
                             kEchoTools + "}");
    // The second request repeats the conversation so far: the user message, the assistant message
    // with its null content and its calls, then the tool result, tied to its call by tool_call_id.
    EXPECT_EQ(bodies[1],
              std::string(R"({"messages":[{"content":"say hi","role":"user"},)") +
                  R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"text\":\"hi\"}",)"
                  R"("name":"echo_builtin"},"id":"c1","type":"function"}]},)"
                  R"({"content":"hi\n","role":"tool","tool_call_id":"c1"}],"model":"m-1","tools":)" +
                  kEchoTools + "}");
    auto r = chat.requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header_values("content-type"), (std::vector<std::string>{"application/json"}));
    EXPECT_EQ(r.header_values("authorization"), (std::vector<std::string>{"Bearer k"}));
}

TEST(ToolLoop, AMessageNestedToTheLimitGoesBackToTheModelWhole) {
    // The reply, "choices", its element and the message hold "x": four levels.
    const std::string deep = test_support::nested_arrays(kMaxJsonDepth - 4);
    ChatServer chat({
        {200,
         R"({"choices":[{"message":{"role":"assistant","content":null,"x":)" + deep +
             R"(,"tool_calls":[{"id":"c1","type":"function","function":{"name":"echo_builtin","arguments":"{}"}}]}}]})"},
        {200, final_reply(R"({"role":"assistant","content":"done"})")},
    });
    auto run = test_support::run_adapter(*tool_adapter(chat.url(), {"echo-builtin"}), "p");
    ASSERT_TRUE(run.result) << run.failure();
    EXPECT_EQ(run.out(), "done\n");
    ASSERT_EQ(chat.bodies().size(), 2u);
    // The assistant message is sent back with fields the adapter has no use for, so the whole nest
    // has to turn up in the second request.
    EXPECT_NE(chat.bodies()[1].find(R"("x":)" + deep), std::string::npos);
}

// One reply holds five entries, each odd in its own way: arguments given as an object, an unknown
// tool, empty arguments, a long text and a bare number. None of them stops the run; each gives a
// call line and a result line, which makes the ten notices.
TEST(ToolLoop, ReadsToolCallsLenientlyAndHandsFailuresToTheModel) {
    const std::string long_text(100, 'x');
    ChatServer chat({
        {200, tool_reply(R"([{"function":{"name":"echo_builtin","arguments":{"text":"obj"}}},)"
                         R"({"id":"c2","function":{"name":"shell","arguments":"{}"}},)"
                         R"({"id":"c3","function":{"name":"echo_builtin","arguments":""}},)"
                         R"({"id":"c4","function":{"name":"echo_builtin","arguments":"{\"text\":\")" +
                         long_text + R"(\"}"}}, 7])")},
        {200, final_reply(R"({"content":""})")},
    });
    auto run = test_support::run_adapter(*tool_adapter(chat.url(), {"echo_builtin"}), "go");
    ASSERT_TRUE(run.result) << run.failure();
    EXPECT_EQ(run.out(), "");  // the final content is empty: nothing on stdout
    auto errs = run.err_items();
    ASSERT_EQ(errs.size(), 10u);
    // Arguments are read only from a JSON string. The object in this call counts as {}, so its
    // text is lost and the next line reports it missing.
    EXPECT_EQ(errs[0], "→ 调用工具 echo_builtin({})\n");
    EXPECT_EQ(errs[1].rfind("  ← [tool error] missing required arg: text", 0), 0u) << errs[1];
    EXPECT_EQ(errs[3], "  ← [tool error] 未知工具: shell\n");
    EXPECT_TRUE(errs[5].starts_with("  ← [tool error] args 不是合法 JSON: ")) << errs[5];
    const std::string args = "{\"text\":\"" + long_text + "\"}";
    // The argument text is 9 + 100 + 2 = 111 characters long; the notice keeps the first 80 and
    // marks the cut.
    EXPECT_EQ(errs[6], "→ 调用工具 echo_builtin(" + args.substr(0, 80) + "…)\n");
    // The result is 101 bytes with its newline. The cut drops that newline, so only the one from
    // the notice remains.
    EXPECT_EQ(errs[7], "  ← " + long_text.substr(0, 80) + "…\n");
    // The bare 7 becomes a call with an empty name and empty arguments, and fails as an unknown
    // tool.
    EXPECT_EQ(errs[8], "→ 调用工具 ({})\n");
    EXPECT_EQ(errs[9], "  ← [tool error] 未知工具: \n");

    auto second = json::parse(chat.bodies().at(1));
    const auto& messages = second["messages"];
    // The user message, the assistant message and one tool message for each of the five entries,
    // the failed ones included.
    ASSERT_EQ(messages.size(), 7u);
    // The first entry has no id, so its result carries an empty one.
    EXPECT_EQ(messages[2]["tool_call_id"], "");
    EXPECT_EQ(messages[3]["content"], "[tool error] 未知工具: shell");
    EXPECT_EQ(messages[5]["content"], long_text + "\n");  // the model gets the whole result
}

TEST(ToolLoop, FsReadOutsideTheSandboxReadsNothing) {
    velmora_test::TempDir dir;
    std::filesystem::create_directories(dir / "allowed");
    std::ofstream(dir / "allowed" / "notes.txt") << "inside text";
    std::ofstream(dir / "secret.txt") << "SECRET CONTENT";
    const std::string outside = (dir / "secret.txt").string();
    // As text this path begins with the allowed directory, yet ".." leads out of it, so comparing
    // prefixes alone would let it through.
    const std::string escape = (dir / "allowed" / ".." / "secret.txt").string();
    const std::string inside = (dir / "allowed" / "notes.txt").string();
    json calls = json::array();
    // The arguments field is JSON inside a JSON string: the path is dumped into an object of its
    // own here, and calls.dump() escapes that text once more.
    for (const auto& [id, path] :
         std::vector<std::pair<std::string, std::string>>{{"a", outside}, {"b", escape}, {"c", inside}})
        calls.push_back({{"id", id}, {"function", {{"name", "fs_read"}, {"arguments", json{{"path", path}}.dump()}}}});
    ChatServer chat({{200, tool_reply(calls.dump())}, {200, final_reply(R"({"content":"ok"})")}});
    // The services hold a plain pointer to the pool, so it has to outlive the run. It is declared
    // first and joined only at the end.
    sync::BlockingPool pool(2);
    auto services = std::make_shared<AdapterServices>();
    services->allowed_roots = {dir / "allowed"};
    services->blocking_pool = &pool;
    auto run = test_support::run_adapter(*tool_adapter(chat.url(), {"fs-read"}), "read", services);
    ASSERT_TRUE(run.result) << run.failure();
    auto errs = run.err_items();
    ASSERT_EQ(errs.size(), 6u);
    // A refused read gives an empty result, not an error text, both in the notice and in the tool
    // message. Call lines have even indexes and result lines odd ones.
    EXPECT_EQ(errs[1], "  ← \n");
    EXPECT_EQ(errs[3], "  ← \n");
    EXPECT_EQ(errs[5], "  ← inside text\n");
    // The search is case-sensitive on purpose: the body does contain the path secret.txt from the
    // calls, but must not contain the upper-case file content.
    EXPECT_EQ(chat.bodies().at(1).find("SECRET"), std::string::npos);
    auto messages = json::parse(chat.bodies().at(1))["messages"];
    EXPECT_EQ(messages[2]["content"], "");
    EXPECT_EQ(messages[3]["content"], "");
    EXPECT_EQ(messages[4]["content"], "inside text");
    pool.join();
}

TEST(ToolLoop, RoundFailuresEndWithTheirLineAndResult) {
    // Both notice and failure are compared as prefixes, so a row can stop where the JSON library's
    // own wording begins.
    struct Case {
        const char* what;
        Reply reply;
        std::string notice;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"500",
         {500, ""},
         "[tools round 0] HTTP 500 Internal Server Error: \n",
         "invocation failed: http 500 Internal Server Error"},
        {"not json",
         {200, "<html>"},
         "[tools round 0] 响应不是 JSON: [json.exception",
         "invocation failed: not json: [json.exception"},
        {"no choices",
         {200, R"({"error":{"message":"bad key"}})"},
         "[tools round 0] 响应没有 choices[0].message: {\"error\":{\"message\":\"bad key\"}}\n",
         "invocation failed: missing message"},
        {"empty choices",
         {200, R"({"choices":[]})"},
         "[tools round 0] 响应没有 choices[0].message: {\"choices\":[]}\n",
         "invocation failed: missing message"},
        {"nested past the limit",
         {200, test_support::nested_arrays(200'000)},
         "[tools round 0] 响应不是 JSON: recursion limit exceeded at line 1 column 128\n",
         "invocation failed: not json: recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& c : cases) {
        ChatServer chat({c.reply});
        auto run = test_support::run_adapter(*tool_adapter(chat.url(), {"now"}), "p");
        // One notice and then the end: a failed round writes no output, not even the closing
        // newline.
        EXPECT_EQ(run.shape(), "eE") << c.what;
        EXPECT_TRUE(run.err().starts_with(c.notice)) << c.what << ": " << run.err();
        EXPECT_TRUE(run.failure().starts_with(c.failure)) << c.what << ": " << run.failure();
    }
    // The temporary server is destroyed at the end of this statement, which leaves a port number
    // that was just in use and now has no listener.
    const auto closed_port = ScriptedHttpServer([](const RecordedRequest&) { return HttpScript{}; }).port();
    auto refused = test_support::run_adapter(
        *tool_adapter("http://127.0.0.1:" + std::to_string(closed_port) + "/v1?key=SECRETQ", {"now"}), "p");
    EXPECT_TRUE(refused.err().starts_with("[tools round 0] 请求失败: ")) << refused.err();
    // The query of the URL may carry a key, so it must not show up in the notice about the failed
    // request.
    EXPECT_EQ(refused.err().find("SECRET"), std::string::npos);
    EXPECT_TRUE(refused.failure().starts_with("invocation failed: http send: ")) << refused.failure();

    // A long reply without a message is cut to 200 bytes.
    ChatServer wordy({{200, json{{"error", std::string(300, 'e')}}.dump()}});
    auto cut = test_support::run_adapter(*tool_adapter(wordy.url(), {"now"}), "p");
    // The reply is 10 + 300 + 2 = 312 bytes long, so the 200 that are shown hold the opening 10
    // and 190 of the letters.
    const std::string shown = json{{"error", std::string(300, 'e')}}.dump().substr(0, 200);
    EXPECT_EQ(cut.err(), "[tools round 0] 响应没有 choices[0].message: " + shown + "…\n");
}

TEST(ToolLoop, RoundLimitEndsOkAfterTheLastRoundsCallsAndStoresNothing) {
    {
        ChatServer chat({{200, final_reply(R"({"content":"never"})")}});
        auto run = test_support::run_adapter(*tool_adapter(chat.url(), {"now"}, 0), "p");
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.err(), "[tools] 达到迭代上限 0 轮仍未完成, 中断\n");
        EXPECT_EQ(run.shape(), "eE");
        // With a limit of 0 the loop ends before its first request, so the scripted reply is not
        // used.
        EXPECT_TRUE(chat.bodies().empty());
    }
    // Every round asks for a tool.
    ChatServer chat(
        {{200, tool_reply(R"([{"id":"c","function":{"name":"echo_builtin","arguments":"{\"text\":\"a\"}"}}])")}});
    // The window of 3 gives this adapter a history store. Without one, the check that nothing was
    // stored would pass for the wrong reason.
    auto adapter = tool_adapter(chat.url(), {"echo-builtin"}, 2, 3);
    auto run = test_support::run_adapter(*adapter, "p");
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.err_items().back(), "[tools] 达到迭代上限 2 轮仍未完成, 中断\n");
    EXPECT_EQ(run.err_items().size(), 5u);  // two rounds of call and result lines, then the limit
    EXPECT_EQ(chat.bodies().size(), 2u);
    // Nothing was stored: the next invocation starts with its own user message only.
    test_support::run_adapter(*adapter, "next");
    // Bodies 0 and 1 belong to the first run, so index 2 is the first request of the second run.
    auto third = json::parse(chat.bodies().at(2));
    EXPECT_EQ(third["messages"].size(), 1u);
}

TEST(ToolLoop, HistoryIsKeptPerCallerAndRoomAndTrimmedToTheWindow) {
    ChatServer chat({{200, final_reply(R"({"content":"A","role":"assistant"})")}});
    // All runs below share this adapter and therefore its store; only the caller and the room
    // differ.
    auto adapter = tool_adapter(chat.url(), {"now"}, 5, 1);
    test_support::run_adapter(*adapter, "one", nullptr, "dev-1", "room-1");
    test_support::run_adapter(*adapter, "two", nullptr, "dev-1", "room-1");
    test_support::run_adapter(*adapter, "other room", nullptr, "dev-1", "room-2");
    test_support::run_adapter(*adapter, "other caller", nullptr, "dev-2", "room-1");
    // This is a copy of the requests so far. The fifth run below needs a fresh call to bodies().
    auto bodies = chat.bodies();
    ASSERT_EQ(bodies.size(), 4u);
    const std::string assistant = R"({"content":"A","role":"assistant"})";
    auto messages_of = [&](std::size_t i) { return json::parse(bodies[i])["messages"].dump(); };
    EXPECT_EQ(messages_of(0), R"([{"content":"one","role":"user"}])");
    // The window counts stored turns, not the new prompt, so with a window of 1 a request can
    // still hold two user messages.
    EXPECT_EQ(messages_of(1),
              R"([{"content":"one","role":"user"},)" + assistant + R"(,{"content":"two","role":"user"}])");
    // The same caller in another room, and below another caller in the same room, both start
    // empty: the key is the pair.
    EXPECT_EQ(messages_of(2), R"([{"content":"other room","role":"user"}])");
    EXPECT_EQ(messages_of(3), R"([{"content":"other caller","role":"user"}])");
    test_support::run_adapter(*adapter, "three", nullptr, "dev-1", "room-1");
    // Window 1: only the last turn ("two" and its answer) was stored.
    EXPECT_EQ(json::parse(chat.bodies().at(4))["messages"].dump(),
              R"([{"content":"two","role":"user"},)" + assistant + R"(,{"content":"three","role":"user"}])");
}

TEST(ToolLoop, TrimHistoryKeepsTheLastUserTurns) {
    auto user = [](const char* c) { return json{{"role", "user"}, {"content", c}}; };
    auto other = [](const char* role) { return json{{"role", role}}; };
    const std::vector<json> list = {other("system"), user("u1"),    other("assistant"),
                                    user("u2"),      other("tool"), other("assistant")};
    struct Case {
        std::uint32_t window;
        std::size_t kept_from;
    };
    // Window 1 keeps from u2 at index 3, and window 2 from u1 at index 1. Larger windows also
    // start at the first user message, so the leading system message goes even when the window is
    // not full. Window 0 keeps nothing.
    for (auto [window, kept_from] : std::vector<Case>{{0, 6}, {1, 3}, {2, 1}, {3, 1}, {100, 1}}) {
        auto trimmed = list;
        trim_history(trimmed, window);
        EXPECT_EQ(trimmed, std::vector<json>(list.begin() + static_cast<std::ptrdiff_t>(kept_from), list.end()))
            << "window " << window;
    }
    // Without a user message there is no turn to cut at, so the list stays whole, and an element
    // that is no object does no harm.
    std::vector<json> no_users = {other("assistant"), json("x")};
    trim_history(no_users, 2);
    EXPECT_EQ(no_users.size(), 2u);
    // A role that is a number does not count as a user turn and must not throw; the entry is
    // dropped because it stands before the last user message.
    std::vector<json> role_not_string = {json{{"role", 1}}, user("u")};
    trim_history(role_not_string, 1);
    EXPECT_EQ(role_not_string.size(), 1u);
}

}  // namespace
}  // namespace tandrel
