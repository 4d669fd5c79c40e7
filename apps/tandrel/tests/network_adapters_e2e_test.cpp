// The network adapters configured in a real daemon: each streams a scripted AI service reply through
// the relay link to the test relay as "output" frames.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "fixtures/temp_dir.hpp"
#include "support/daemon_child.hpp"
#include "support/deep_json.hpp"
#include "support/http_script_server.hpp"
#include "support/relay_registration.hpp"
#include "support/test_relay.hpp"
#include "util/json_reader.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using test_support::chunk;
using test_support::chunked_head;
using test_support::http_response;
using test_support::HttpScript;
using test_support::HttpStep;
using test_support::kLastChunk;
using test_support::read_invocation;
using test_support::RecordedRequest;
using test_support::ScriptedHttpServer;
using test_support::TestRelay;

// Chooses the scripted reply by request path. The cuts between chunks are deliberate: they fall
// inside JSON keys, and once inside a character, so an adapter that decodes chunk by chunk would
// produce wrong text.
HttpScript service_reply(const RecordedRequest& request) {
    // The first cut splits the key "choices", the second splits the three-byte character E4 B8 96
    // after two bytes. The delays help the pieces arrive as separate reads. Joined, the contents
    // "Hel" and "lo 世" make "Hello 世".
    if (request.target == "/openai")
        return {HttpStep::send(chunked_head()),
                HttpStep::send(chunk("data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\ndata: {\"choi")),
                HttpStep::delay(20ms),
                HttpStep::send(chunk("ces\":[{\"delta\":{\"content\":\"lo \xE4\xB8")),
                HttpStep::delay(20ms),
                HttpStep::send(chunk("\x96\"}}]}\n\ndata: [DONE]\n\n")),
                HttpStep::send(std::string(kLastChunk))};
    // message_start and message_stop carry no text and must add nothing to the output. The second
    // delta comes without an event line and without a text_delta type, yet its text is expected
    // all the same.
    if (request.target == "/anthropic")
        return {HttpStep::send(chunked_head()),
                HttpStep::send(chunk("event: message_start\ndata: {\"type\":\"message_start\"}\n\n")),
                HttpStep::send(chunk("event: content_block_delta\ndata: {\"type\":\"content_block_delta\","
                                     "\"delta\":{\"type\":\"text_delta\",\"text\":\"claude \"}}\n\n")),
                HttpStep::send(chunk("data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"says\"}}\n\n")),
                HttpStep::send(chunk("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")),
                HttpStep::send(std::string(kLastChunk))};
    // This body is built from the request, since the tool-using adapter calls the path more than
    // once.
    if (request.target == "/chat")
        return {HttpStep::send(http_response(200, "OK", test_support::echo_tool_chat_body(request)))};
    // The second record is cut inside its "response" key, so a line has to be put together across
    // chunks before it is parsed. The last record has empty text and only marks the end.
    if (request.target == "/ndjson")
        return {HttpStep::send(chunked_head(200, "OK", {"Content-Type: application/x-ndjson"})),
                HttpStep::send(chunk("{\"response\":\"nd\",\"done\":false}\n{\"respo")),
                HttpStep::send(chunk("nse\":\"json\",\"done\":false}\n{\"response\":\"\",\"done\":true}\n")),
                HttpStep::send(std::string(kLastChunk))};
    return {HttpStep::send(http_response(404, "Not Found", "no such service"))};
}

TEST(NetworkAdaptersEndToEnd, StreamedRepliesReachTheRelayAsOutputFrames) {
    velmora_test::TempDir home;
    TestRelay relay;
    ScriptedHttpServer service(service_reply);
    // The relay double serves here as a plain WebSocket server for the ws adapter.
    TestRelay ws_service;
    // The WebSocket service answers one request with two NDJSON-style messages, the second marked done.
    auto ws_served = std::async(std::launch::async, [&ws_service] {
        // The accept wait is long because it starts now, while the ws adapter is invoked only
        // after the daemon has started and four other runs are over.
        auto peer = ws_service.accept(60s);
        // Failures come back as text, so they show up in the comparison at the end of the test.
        if (!peer) return std::string("no connection");
        auto request = peer->next_text(20s);
        peer->send_text(R"({"response":"web","done":false})");
        peer->send_text(R"({"response":"socket","done":true})");
        // Holds the connection open until the daemon closes it, which it should do on seeing done
        // = true.
        peer->wait_closed(10s);
        return request.value_or("no request");
    });
    const auto config = home / "tandrel.toml";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon reads it.
    std::ofstream(config) << "relay_url = \"" << relay.url() << "\"\n"
                          << "auth_token = \"tok\"\ndevice_id = \"dev-net\"\njoin_rooms = [\"room-1\"]\n\n"
                          << "[gate]\nallowed_paths = [\"" << home.path().string() << "\"]\n"
                          << "audit_db = \"" << (home / "audit.db").string() << "\"\n"
                          << "rate_per_min = 100\n\n"
                          << "[[adapter]]\nid = \"oa\"\nkind = \"http\"\nurl = \"" << service.url("/openai")
                          << "\"\nstream = true\nstream_format = \"openai-sse\"\n\n"
                          << "[[adapter]]\nid = \"an\"\nkind = \"http\"\nurl = \"" << service.url("/anthropic")
                          << "\"\nstream = true\nstream_format = \"anthropic-sse\"\n\n"
                          << "[[adapter]]\nid = \"nd\"\nkind = \"http\"\nurl = \"" << service.url("/ndjson")
                          << "\"\nstream = true\nstream_format = \"ndjson\"\n\n"
                          << "[[adapter]]\nid = \"agent\"\nkind = \"http\"\nurl = \"" << service.url("/chat")
                          << "\"\ntools = [\"echo-builtin\"]\nmodel = \"m\"\n\n"
                          << "[[adapter]]\nid = \"ws\"\nkind = \"ws\"\nurl = \"" << ws_service.url("/ws")
                          << "\"\ndone_path = \"done\"\ndone_value = \"true\"\n\n"
                          << "[[adapter]]\nid = \"missing\"\nkind = \"http\"\nurl = \"" << service.url("/gone")
                          << "\"\n";
    test_support::DaemonChild daemon(config, home.path());
    ASSERT_TRUE(daemon.started());
    auto conn = test_support::accept_registration(relay, daemon);
    ASSERT_TRUE(conn);

    // Each row gives adapter, standard output and standard error. Successful replies end in one
    // added newline. The agent's tool call is reported on the error stream and only the final
    // answer on output, while the 404 yields an error notice and no output.
    test_support::expect_runs(*conn, daemon,
                              {
                                  {"oa", "Hello 世\n", ""},
                                  {"an", "claude says\n", ""},
                                  {"nd", "ndjson\n", ""},
                                  {"agent", "tool said hi\n", "→ 调用工具 echo_builtin({\"text\":\"hi\"})\n  ← hi\n\n"},
                                  {"ws", "websocket\n", ""},
                                  {"missing", "", "[http] HTTP 404 Not Found: no such service\n"},
                              });
    EXPECT_EQ(ws_served.get(), R"({"prompt":"hi"})");
    // The chat requests are skipped because they do not carry the plain {"prompt":"hi"} body.
    for (const auto& r : service.requests()) {
        if (r.target == "/chat") continue;
        EXPECT_EQ(r.body, R"({"prompt":"hi"})") << r.target;
        EXPECT_EQ(r.method, "POST");
    }
    // Four paths are asked once each and the chat path twice, first for the tool call and then for
    // the answer after the tool has run: 4 + 2 = 6.
    EXPECT_EQ(service.requests().size(), 6u);
}

// Services that answer with JSON nested far past the reader's limit, as a hostile or broken AI service
// could: each such reply is one that cannot be read, and the daemon goes on serving.
TEST(NetworkAdaptersEndToEnd, RepliesNestedPastTheLimitAreUnreadableNotFatal) {
    velmora_test::TempDir home;
    TestRelay relay;
    const std::string too_deep = test_support::nested_arrays(200'000);
    // One level fewer than the limit, because the object around it takes a level: 1 + 126 = 127,
    // the deepest document still accepted.
    const std::string at_the_limit = test_support::nested_arrays(kMaxJsonDepth - 1);
    // The handler uses the two strings by reference, so they are declared before the server and
    // outlive it.
    ScriptedHttpServer service([&](const RecordedRequest& request) -> HttpScript {
        if (request.target == "/plain-deep")
            return {HttpStep::send(http_response(200, "OK", R"({"response":)" + too_deep + "}"))};
        if (request.target == "/plain-limit")
            return {HttpStep::send(http_response(200, "OK", R"({"response":)" + at_the_limit + "}"))};
        // One unreadable event is followed by a good one. The expected output "ok" shows that the
        // bad event is passed over and the stream read on.
        if (request.target == "/stream")
            return {HttpStep::send(chunked_head()),
                    HttpStep::send(chunk(R"(data: {"choices":[{"delta":{"content":)" + too_deep + "}}]}\n\n")),
                    HttpStep::send(chunk("data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\ndata: [DONE]\n\n")),
                    HttpStep::send(std::string(kLastChunk))};
        return {HttpStep::send(http_response(200, "OK", too_deep))};  // the chat service
    });
    TestRelay ws_service;
    // Plays the WebSocket service: an unreadable message first, then a readable one marked done.
    // It yields true only if the daemon connects, sends its request and closes the connection
    // afterwards.
    auto ws_served = std::async(std::launch::async, [&] {
        auto peer = ws_service.accept(60s);
        if (!peer || !peer->next_text(20s)) return false;
        peer->send_text(R"({"response":)" + too_deep + "}");
        peer->send_text(R"({"response":"fine","done":true})");
        return peer->wait_closed(10s);
    });
    const auto config = home / "tandrel.toml";
    std::ofstream(config) << "relay_url = \"" << relay.url() << "\"\n"
                          << "auth_token = \"tok\"\ndevice_id = \"dev-deep\"\n\n"
                          << "[gate]\naudit_db = \"" << (home / "audit.db").string() << "\"\nrate_per_min = 100\n\n"
                          << "[[adapter]]\nid = \"plain-deep\"\nkind = \"http\"\nurl = \"" << service.url("/plain-deep")
                          << "\"\n\n"
                          << "[[adapter]]\nid = \"plain-limit\"\nkind = \"http\"\nurl = \""
                          << service.url("/plain-limit") << "\"\n\n"
                          << "[[adapter]]\nid = \"stream\"\nkind = \"http\"\nurl = \"" << service.url("/stream")
                          << "\"\nstream = true\n\n"
                          << "[[adapter]]\nid = \"agent\"\nkind = \"http\"\nurl = \"" << service.url("/chat")
                          << "\"\ntools = [\"echo-builtin\"]\n\n"
                          << "[[adapter]]\nid = \"ws\"\nkind = \"ws\"\nurl = \"" << ws_service.url("/ws")
                          << "\"\ndone_path = \"done\"\ndone_value = \"true\"\n";
    test_support::DaemonChild daemon(config, home.path());
    ASSERT_TRUE(daemon.started());
    auto conn = test_support::accept_registration(relay, daemon);
    ASSERT_TRUE(conn);

    // This is the column for a bare array. In the plain-deep reply the 12 bytes {"response": come
    // first and the object uses up one level, so the 127th bracket is refused, at column 12 + 127
    // = 139.
    const std::string unreadable = "recursion limit exceeded at line 1 column 128";
    // err_start is only a prefix because the notice goes on with the raw reply; an empty one asks
    // nothing of the error text.
    struct Case {
        const char* adapter;
        std::string out;
        std::string err_start;
    };
    const std::vector<Case> cases = {
        {"plain-deep", "",
         "[http] 响应不是 JSON: recursion limit exceeded at line 1 column 139\n原文: {\"response\":[[["},
        {"plain-limit", at_the_limit + "\n", ""},
        {"stream", "ok\n", ""},
        {"agent", "", "[tools round 0] 响应不是 JSON: " + unreadable + "\n"},
        {"ws", "fine\n", ""},
    };
    // The same daemon serves the cases one after another, so a crash or hang in one would also
    // fail those that follow.
    for (const auto& c : cases) {
        const std::string id = std::string("deep-") + c.adapter;
        conn->send_text(test_support::invoke_frame(id, c.adapter, "hi"));
        auto outcome = read_invocation(*conn, id);
        // The end reason is "done" even for an unreadable reply; the failure shows only in the
        // error text. The log is cut short to keep a failure message readable.
        EXPECT_EQ(outcome.reason, "done") << c.adapter << "\n" << daemon.log().substr(0, 4000);
        EXPECT_EQ(outcome.out, c.out) << c.adapter;
        EXPECT_TRUE(outcome.err.starts_with(c.err_start)) << c.adapter << ": " << outcome.err.substr(0, 300);
    }
    EXPECT_TRUE(ws_served.get());
    // A last query after the five replies proves that the daemon still answers on the same relay
    // connection.
    conn->send_text(R"({"op":"invocation_list_query"})");
    EXPECT_TRUE(conn->wait_for_op("invocation_list"));
}

}  // namespace
}  // namespace tandrel
