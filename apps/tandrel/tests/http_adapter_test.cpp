// The HTTP adapter in plain and streaming mode against scripted loopback servers.
#include <gtest/gtest.h>

#include "adapter/http.hpp"
#include "net/http_client.hpp"
#include "support/adapter_run.hpp"
#include "support/deep_json.hpp"
#include "support/http_script_server.hpp"
#include "support/test_tls.hpp"
#include "util/json_reader.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using test_support::AdapterRun;
using test_support::chunk;
using test_support::chunked_head;
using test_support::http_response;
using test_support::HttpScript;
using test_support::HttpStep;
using test_support::kLastChunk;
using test_support::RecordedRequest;
using test_support::ScriptedHttpServer;

// The handler keeps its own copy of the script and hands out a fresh one per request, so each
// request is answered from the first step.
ScriptedHttpServer::Handler reply_with(HttpScript script) {
    return [script](const RecordedRequest&) { return script; };
}

HttpAdapterSettings plain_settings(std::string url) {
    HttpAdapterSettings s;
    s.id = "api";
    s.url = std::move(url);
    // The placeholder has no quotes around it because the prompt is inserted as a complete JSON
    // string: p gives {"prompt":"p"}.
    s.body_template = R"({"prompt":{prompt}})";
    s.response_path = "response";
    return s;
}

HttpAdapterSettings streaming_settings(std::string url, StreamFormat format) {
    auto s = plain_settings(std::move(url));
    s.streaming = HttpStreamSettings{format, std::string(default_stream_path(format))};
    // Short enough for the stalled-stream test to finish quickly, yet longer than the 30 to 200 ms
    // pauses the other scripts put between pieces.
    s.stream_silence_limit = 300ms;
    return s;
}

// The defaults suit tests that are not about limits: 20 s in total and the client's own body
// limit. The limit tests pass smaller values.
std::shared_ptr<const HttpAdapter> adapter_with(HttpAdapterSettings settings, std::chrono::milliseconds total = 20s,
                                                std::size_t max_body = net::HttpClientOptions{}.max_body_bytes) {
    net::HttpClientOptions options;
    options.total_timeout = total;
    options.max_body_bytes = max_body;
    auto client = net::HttpClient::create(options);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_TRUE(client);
    return std::make_shared<const HttpAdapter>(std::move(settings), *client);
}

// The closing blank line completes the event. The text goes in unescaped, so it must already be
// valid inside a JSON string.
std::string openai_event(std::string_view text) {
    return "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(text) + "\"}}]}\n\n";
}

// The prompt holds quotes and a line break to show that filling the template escapes them. The
// shape string has one letter per item in order: o for output, e for an error notice, E for the
// end. Here that is the value, the closing newline and the end.
TEST(HttpAdapter, SendsTheFilledTemplateWithItsHeadersAndWritesTheValueAtThePath) {
    ScriptedHttpServer server(reply_with({HttpStep::send(http_response(200, "OK", R"({"response":"ok","x":1})"))}));
    auto settings = plain_settings(server.url("/v1/generate?key=1"));
    // A GET still carries the filled template as its body, as the recorded request shows below.
    settings.method = HttpMethod::Get;
    settings.headers = {{"Content-Type", "text/plain"}, {"Authorization", "Bearer t"}, {"X-B", "2"}};
    auto run = test_support::run_adapter(*adapter_with(settings), "say \"hi\"\nnow");
    ASSERT_TRUE(run.result) << run.failure();
    EXPECT_EQ(run.out_items(), (std::vector<std::string>{"ok", "\n"}));
    EXPECT_EQ(run.shape(), "ooE");

    auto r = server.requests().at(0);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/v1/generate?key=1");
    EXPECT_EQ(r.body, R"({"prompt":"say \"hi\"\nnow"})");
    // A configured content type is sent in addition to the built-in JSON one, not in its place.
    EXPECT_EQ(r.header_values("content-type"), (std::vector<std::string>{"application/json", "text/plain"}));
    std::vector<std::string> names;
    for (const auto& [n, v] : r.headers) names.push_back(n);
    // content-type first, then the configured headers in name order.
    const std::vector<std::string> expected_order = {"content-type", "Authorization", "Content-Type", "X-B"};
    std::vector<std::string> ours;
    // Leaves out the headers the client adds by itself. The comparison is by exact case, which
    // also keeps the built-in "content-type" apart from the configured "Content-Type".
    for (const auto& n : names)
        if (n != "host" && n != "accept" && n != "content-length") ours.push_back(n);
    EXPECT_EQ(ours, expected_order);
}

// A string is written as its content and other values as compact JSON with sorted keys, so
// {"b":1,"a":2} comes out as {"a":2,"b":1}. An empty string still produces its own empty item
// before the newline.
TEST(HttpAdapter, PlainRepliesBecomeOutputText) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {R"({"response":null})", {"null", "\n"}},
        {R"({"response":""})", {"", "\n"}},
        {R"({"response":42})", {"42", "\n"}},
        {R"({"response":{"b":1,"a":2}})", {R"({"a":2,"b":1})", "\n"}},
    };
    for (const auto& [body, want] : cases) {
        ScriptedHttpServer server(reply_with({HttpStep::send(http_response(200, "OK", body))}));
        auto run = test_support::run_adapter(*adapter_with(plain_settings(server.url("/"))), "p");
        ASSERT_TRUE(run.result) << body;
        EXPECT_EQ(run.out_items(), want) << body;
    }
    // A reply nested to the limit is written whole.
    const std::string deep = test_support::nested_arrays(kMaxJsonDepth - 1);
    // The enclosing object adds one level to the kMaxJsonDepth - 1 arrays, which puts the reply
    // exactly at the limit.
    ScriptedHttpServer nested(reply_with({HttpStep::send(http_response(200, "OK", R"({"response":)" + deep + "}"))}));
    EXPECT_EQ(test_support::run_adapter(*adapter_with(plain_settings(nested.url("/"))), "p").out(), deep + "\n");

    // An empty path selects the whole reply; a string reply is its content.
    ScriptedHttpServer whole(reply_with({HttpStep::send(http_response(200, "OK", R"("just text")"))}));
    auto settings = plain_settings(whole.url("/"));
    settings.response_path = "";
    EXPECT_EQ(test_support::run_adapter(*adapter_with(settings), "p").out(), "just text\n");

    ScriptedHttpServer chat(reply_with({HttpStep::send(
        http_response(200, "OK", R"({"choices":[{"message":{"content":"hello"}}],"data":{"0":"x"}})"))}));
    settings = plain_settings(chat.url("/"));
    // The segment 0 picks the first element of the choices array. On an object the same segment
    // finds nothing, even with a key "0", as the path case in the failure test shows.
    settings.response_path = "choices.0.message.content";
    EXPECT_EQ(test_support::run_adapter(*adapter_with(settings), "p").out(), "hello\n");
}

TEST(HttpAdapter, EachFailureHasItsNoticeThenEndAndItsResult) {
    // Notices are matched by start and end because the middle can hold wording from the JSON
    // library or a very long body. An empty suffix matches any ending.
    struct Case {
        const char* what;
        std::string body_template;
        std::string response_path;
        HttpScript script;
        std::string notice_prefix;
        std::string notice_suffix;
        std::string failure_prefix;
        // Has a default so that only the body-limit case needs to give a value.
        std::size_t max_body = net::HttpClientOptions{}.max_body_bytes;
    };
    // Far beyond the limit, so a parser that recursed once per level could exhaust the stack. The
    // expected error at column 128 shows that reading stops at the limit instead of measuring the
    // depth afterwards.
    const std::string too_deep = test_support::nested_arrays(200'000);
    // Notes on the less obvious cases. The quoted placeholder yields {"p":""p""}, which is not
    // JSON. The 404 notice uses the standard phrase, not the server's "Whatever". The unreadable
    // body promises 50 bytes but closes after 6, and is then treated as empty text. The oversized
    // reply is 2,015 bytes against a limit of 1,000. In the NUL case the object is 16 characters
    // long, so the NUL is column 17; the explicit length 24 keeps it and the 7 letters after it in
    // the string.
    const std::vector<Case> cases = {
        {"template",
         R"({"p":"{prompt}"})",
         "response",
         {},
         "[http] body_template 替换后不是合法 JSON: [json.exception",
         "\n",
         "invocation failed: bad body json: [json.exception"},
        {"status",
         R"({"prompt":{prompt}})",
         "response",
         {HttpStep::send(http_response(404, "Whatever", "nope"))},
         "[http] HTTP 404 Not Found: nope\n",
         "",
         "invocation failed: http 404 Not Found"},
        {"not json",
         R"({"prompt":{prompt}})",
         "response",
         {HttpStep::send(http_response(200, "OK", "<html>"))},
         "[http] 响应不是 JSON: [json.exception",
         "\n原文: <html>\n",
         "invocation failed: response not json: [json.exception"},
        {"path",
         R"({"prompt":{prompt}})",
         "data.0",
         {HttpStep::send(http_response(200, "OK", R"({"data":{"0":1}})"))},
         R"([http] response_path 'data.0' 在响应里找不到, 原文摘要: {"data":{"0":1}})"
         "\n",
         "",
         "invocation failed: response_path 找不到"},
        {"unreadable body",
         R"({"prompt":{prompt}})",
         "response",
         {HttpStep::send("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"resp"), HttpStep::close()},
         "[http] 响应不是 JSON: ",
         "\n原文: \n",
         "invocation failed: response not json: "},
        {"over the body limit",
         R"({"prompt":{prompt}})",
         "response",
         {HttpStep::send(http_response(200, "OK", R"({"response":")" + std::string(2000, 'x') + R"("})"))},
         "[http] 响应超过大小上限 1000 字节\n",
         "",
         "invocation failed: response too large: ",
         1000},
        {"nested past the limit",
         R"({"prompt":{prompt}})",
         "response",
         {HttpStep::send(http_response(200, "OK", too_deep))},
         "[http] 响应不是 JSON: recursion limit exceeded at line 1 column 128\n原文: [[[",
         "]]]\n",
         "invocation failed: response not json: recursion limit exceeded at line 1 column 128"},
        // A byte-order mark is no white space, and a NUL does not end the text.
        {"byte-order mark",
         R"({"prompt":{prompt}})",
         "response",
         {HttpStep::send(http_response(200, "OK", "\xEF\xBB\xBF{\"response\":\"x\"}"))},
         "[http] 响应不是 JSON: expected value at line 1 column 1\n原文: \xEF\xBB\xBF{",
         "}\n",
         "invocation failed: response not json: expected value at line 1 column 1"},
        {"text after a NUL",
         R"({"prompt":{prompt}})",
         "response",
         {HttpStep::send(http_response(200, "OK", std::string("{\"response\":\"x\"}\0garbage", 24)))},
         "[http] 响应不是 JSON: trailing characters at line 1 column 17\n原文: {",
         "garbage\n",
         "invocation failed: response not json: trailing characters at line 1 column 17"},
    };
    for (const auto& c : cases) {
        ScriptedHttpServer server(reply_with(c.script));
        auto settings = plain_settings(server.url("/"));
        settings.body_template = c.body_template;
        settings.response_path = c.response_path;
        auto run = test_support::run_adapter(*adapter_with(settings, 20s, c.max_body), "p");
        // One notice, then the end, and no output: a failed call writes nothing to the output
        // side, and its reason is also returned in the result.
        EXPECT_EQ(run.shape(), "eE") << c.what;
        ASSERT_FALSE(run.result) << c.what;
        EXPECT_TRUE(run.err().starts_with(c.notice_prefix)) << c.what << ": " << run.err();
        EXPECT_TRUE(run.err().ends_with(c.notice_suffix)) << c.what << ": " << run.err();
        EXPECT_TRUE(run.failure().starts_with(c.failure_prefix)) << c.what << ": " << run.failure();
        // Only the template case has an empty script. The filled body is checked before any
        // connection is opened, so the server must see none.
        if (c.script.empty()) {
            EXPECT_EQ(server.connections(), 0) << c.what;
        }
    }
}

// The line break inside the header value makes the request invalid, so it fails before connecting.
// Both the key in the query and the header value contain SECRET, so one search covers them in the
// notice and in the returned failure.
TEST(HttpAdapter, SendFailuresNeverShowHeaderValuesOrTheQuery) {
    ScriptedHttpServer server(reply_with({HttpStep::send(http_response(200, "OK", "{}"))}));
    auto settings = plain_settings(server.url("/v1?api_key=SECRETQ"));
    settings.headers = {{"Authorization", "Bearer SECRETV\r\nX-Injected: 1"}};
    auto run = test_support::run_adapter(*adapter_with(settings), "p");
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.shape(), "eE");
    EXPECT_TRUE(run.err().starts_with("[http] 请求失败: ")) << run.err();
    EXPECT_TRUE(run.failure().starts_with("invocation failed: http send: ")) << run.failure();
    EXPECT_EQ(run.err().find("SECRET"), std::string::npos) << run.err();
    EXPECT_EQ(run.failure().find("SECRET"), std::string::npos);
    EXPECT_EQ(server.connections(), 0);

    // The temporary server is destroyed at the end of this statement, which leaves a port number
    // where nothing listens and a connection is refused.
    const auto closed_port = ScriptedHttpServer(reply_with({})).port();
    auto refused = test_support::run_adapter(
        *adapter_with(plain_settings("http://127.0.0.1:" + std::to_string(closed_port) + "/x?api_key=SECRETQ")), "p");
    EXPECT_TRUE(refused.err().starts_with("[http] 请求失败: ")) << refused.err();
    EXPECT_EQ(refused.err().find("SECRET"), std::string::npos) << refused.err();

    // An empty URL takes the same send-failure route as a refused connection.
    auto empty = test_support::run_adapter(*adapter_with(plain_settings("")), "p");
    EXPECT_TRUE(empty.failure().starts_with("invocation failed: http send: ")) << empty.failure();
}

// The certificate is issued for localhost and the URL uses that name, so the missing trust is what
// makes the handshake fail and not a wrong host name.
TEST(HttpAdapter, RefusesAServerWhoseCertificateIsNotTrusted) {
    auto certs = test_support::make_test_certificates("localhost");
    ScriptedHttpServer server(reply_with({HttpStep::send(http_response(200, "OK", R"({"response":"leak"})"))}),
                              test_support::ServerTlsPem{certs.server_cert_pem, certs.server_key_pem});
    auto run = test_support::run_adapter(*adapter_with(plain_settings(server.url("/", "localhost"))), "p");
    ASSERT_FALSE(run.result);
    EXPECT_TRUE(run.err().starts_with("[http] 请求失败: ")) << run.err();
    EXPECT_EQ(run.out(), "");
    // No request was recorded, so neither the prompt nor any header went out over the untrusted
    // connection.
    EXPECT_TRUE(server.requests().empty());
}

// Pieces must be joined as bytes before they are split into events or decoded as text, since a cut
// can fall anywhere. The pauses keep the pieces from arriving in a single read.
TEST(HttpAdapter, StreamsOpenAiEventsAsTheyCompleteAcrossPieces) {
    const std::string event = openai_event("Hel");
    const std::string euro = openai_event("€uro");
    const std::size_t in_euro = euro.find("€") + 1;  // after the first of its three bytes
    // The first cut leaves only the 10 bytes data: {"ch to wait for the rest. The keep-alive
    // comment yields no item. After [DONE], events that came in the same piece are still written,
    // hence the "!", but no further piece is read; the 100 ms pause makes sure the last event
    // arrives separately.
    ScriptedHttpServer server(reply_with({
        HttpStep::send(chunked_head()),
        HttpStep::send(chunk(event.substr(0, 10))),  // an event cut in two
        HttpStep::delay(30ms),
        HttpStep::send(chunk(event.substr(10))),
        HttpStep::send(chunk(": keep-alive\n\n" + euro.substr(0, in_euro))),  // a character cut in two
        HttpStep::delay(30ms),
        HttpStep::send(chunk(euro.substr(in_euro))),
        HttpStep::send(chunk(openai_event("lo") + "data: [DONE]\n\n" + openai_event("!"))),
        HttpStep::delay(100ms),
        HttpStep::send(chunk(openai_event("never read"))),
        HttpStep::send(std::string(kLastChunk)),
    }));
    auto run =
        test_support::run_adapter(*adapter_with(streaming_settings(server.url("/"), StreamFormat::OpenAiSse)), "p");
    ASSERT_TRUE(run.result) << run.failure();
    EXPECT_EQ(run.out_items(), (std::vector<std::string>{"Hel", "€uro", "lo", "!", "\n"}));
    // Four texts, the closing newline and the end. The half event and the half character add no
    // items of their own.
    EXPECT_EQ(run.shape(), "oooooE");
    EXPECT_EQ(server.requests().at(0).body, R"({"prompt":"p"})");
}

TEST(HttpAdapter, StreamsAnthropicDeltasAndNdjsonLines) {
    {
        // The message_start event carries no delta text, so it gives no output and the two deltas
        // follow directly.
        ScriptedHttpServer server(reply_with({
            HttpStep::send(chunked_head()),
            HttpStep::send(chunk("event: message_start\ndata: {\"type\":\"message_start\"}\n\n")),
            HttpStep::send(chunk("data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"x\"}}\n\n")),
            HttpStep::send(chunk("data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"y\"}}\n\n")),
            HttpStep::send(std::string(kLastChunk)),
        }));
        auto run = test_support::run_adapter(
            *adapter_with(streaming_settings(server.url("/"), StreamFormat::AnthropicSse)), "p");
        EXPECT_EQ(run.out_items(), (std::vector<std::string>{"x", "y", "\n"}));
    }
    {
        // Three line rules in one body: a carriage return before the line feed does no harm, a
        // blank line is skipped, and the last object is dropped because no line feed ends it.
        ScriptedHttpServer server(reply_with({HttpStep::send(http_response(
            200, "OK", "{\"response\":\"a\"}\r\n\n{\"response\":\"b\",\"done\":false}\n{\"response\":\"unterminated\"}",
            {"Content-Type: application/x-ndjson"}))}));
        auto run =
            test_support::run_adapter(*adapter_with(streaming_settings(server.url("/"), StreamFormat::Ndjson)), "p");
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.out_items(), (std::vector<std::string>{"a", "b", "\n"}));
    }
    {  // an event nested past the limit is no JSON and gives no text; the stream goes on
        const std::string deep_event =
            "data: {\"choices\":[{\"delta\":{\"content\":" + test_support::nested_arrays(200'000) + "}}]}\n\n";
        // The deep event sits between two good ones, so getting both a and b shows that it is
        // passed over without ending the stream.
        ScriptedHttpServer server(
            reply_with({HttpStep::send(chunked_head()), HttpStep::send(chunk(openai_event("a"))),
                        HttpStep::send(chunk(deep_event)), HttpStep::send(chunk(openai_event("b"))),
                        HttpStep::send(std::string(kLastChunk))}));
        auto run =
            test_support::run_adapter(*adapter_with(streaming_settings(server.url("/"), StreamFormat::OpenAiSse)), "p");
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.out_items(), (std::vector<std::string>{"a", "b", "\n"}));
    }
    {  // CR LF CR LF never ends an event
        ScriptedHttpServer server(reply_with({HttpStep::send(
            http_response(200, "OK", "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\r\n\r\n"))}));
        auto run =
            test_support::run_adapter(*adapter_with(streaming_settings(server.url("/"), StreamFormat::OpenAiSse)), "p");
        EXPECT_EQ(run.out_items(), (std::vector<std::string>{"\n"}));
    }
}

// A stream that breaks off after it has begun still counts as a success: the text so far stands,
// followed by a notice, the closing newline and the end. That is why the shape is oeoE and the
// result holds a value.
TEST(HttpAdapter, StreamEndsWithANoticeOnSilenceTimeLimitOrBrokenBody) {
    struct Case {
        const char* what;
        HttpScript script;
        std::chrono::milliseconds total;
        std::string notice_prefix;
    };
    // In the total-limit case the comment events come 200 ms apart, under the 300 ms silence
    // limit, and count as data although they give no text; the 700 ms total is what ends the
    // stream. In the last case the connection closes without the final chunk, so the body is
    // incomplete and reported as a read error.
    const std::vector<Case> cases = {
        {"silence",
         {HttpStep::send(chunked_head()), HttpStep::send(chunk(openai_event("so far"))), HttpStep::stall()},
         20s,
         "[http stream] 60s 没收到任何 chunk, 上游可能卡住, 中断\n"},
        {"total limit",
         {HttpStep::send(chunked_head()), HttpStep::send(chunk(openai_event("so far"))), HttpStep::delay(200ms),
          HttpStep::send(chunk(": still here\n\n")), HttpStep::delay(200ms), HttpStep::send(chunk(": still here\n\n")),
          HttpStep::stall()},
         700ms,
         "[http stream] read error: "},
        {"closed mid-body",
         {HttpStep::send(chunked_head()), HttpStep::send(chunk(openai_event("so far"))), HttpStep::close()},
         20s,
         "[http stream] read error: "},
    };
    // Every case sends one whole event first, so the output must be the same whichever way the
    // stream then breaks.
    for (const auto& c : cases) {
        ScriptedHttpServer server(reply_with(c.script));
        auto run = test_support::run_adapter(
            *adapter_with(streaming_settings(server.url("/"), StreamFormat::OpenAiSse), c.total), "p");
        ASSERT_TRUE(run.result) << c.what;
        EXPECT_EQ(run.shape(), "oeoE") << c.what;
        EXPECT_EQ(run.out_items(), (std::vector<std::string>{"so far", "\n"})) << c.what;
        EXPECT_TRUE(run.err().starts_with(c.notice_prefix)) << c.what << ": " << run.err();
        EXPECT_TRUE(run.err().ends_with("\n")) << c.what;
    }
}

// An error status is handled as in plain mode, without looking for events: the whole body goes
// into the notice. The returned failure has the status alone, and the phrase is the standard one
// rather than the server's "Oops".
TEST(HttpAdapter, StatusFailureInStreamingModeReadsTheBodyFirst) {
    ScriptedHttpServer server(reply_with({HttpStep::send(http_response(500, "Oops", "overloaded"))}));
    auto run =
        test_support::run_adapter(*adapter_with(streaming_settings(server.url("/"), StreamFormat::OpenAiSse)), "p");
    EXPECT_EQ(run.err(), "[http] HTTP 500 Internal Server Error: overloaded\n");
    EXPECT_EQ(run.failure(), "invocation failed: http 500 Internal Server Error");
}

// No server is started here, so a healthy answer shows that the health text is built from the
// settings and needs no reply from the address. The absent duration fits that, as nothing was
// timed.
TEST(HttpAdapter, BuiltWithItsOwnClientAndHealthText) {
    auto settings = plain_settings("http://127.0.0.1:9/x");
    settings.timeout_seconds = 5;
    auto adapter = make_http_adapter(settings);
    ASSERT_TRUE(adapter);
    EXPECT_EQ((*adapter)->kind(), "http");
    // The whole seconds from the settings become the total time limit of the client that the
    // adapter builds for itself.
    EXPECT_EQ((*adapter)->client()->options().total_timeout, 5s);
    auto health = test_support::run_async([&]() { return (*adapter)->health(); });
    EXPECT_EQ(health.text, "http http://127.0.0.1:9/x (timeout 5s)");
    EXPECT_TRUE(health.ok);
    EXPECT_FALSE(health.duration);
}

}  // namespace
}  // namespace tandrel
