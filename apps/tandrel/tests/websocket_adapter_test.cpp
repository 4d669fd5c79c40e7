// The WebSocket adapter against the in-process test peer (its own WebSocket layer on plain Asio).
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <future>

#include "adapter/websocket.hpp"
#include "support/adapter_run.hpp"
#include "support/deep_json.hpp"
#include "support/http_script_server.hpp"
#include "support/test_relay.hpp"
#include "support/test_tls.hpp"
#include "util/json_reader.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using test_support::AdapterRun;
using test_support::TestRelay;
using test_support::TestRelayConnection;
using test_support::WsFrame;

// Plays the service for the WebSocket adapter and checks what the adapter sends, writes and
// returns. Most tests follow one path: create a relay, point these settings at it, start the
// adapter on its own thread, accept the connection, read the first text and send replies. Only
// then do they call get() on the future, which blocks until the run ends, so whatever ends the run
// has to come first. Without a done test, that is the peer closing or dropping the connection, or
// the time limit.
WebSocketAdapterSettings ws_settings(std::string url) {
    WebSocketAdapterSettings s;
    s.id = "ws-agent";
    s.url = std::move(url);
    s.send_template = R"({"prompt":{prompt}})";
    s.stream_path = "response";
    s.timeout_seconds = 20;
    s.stream_format = StreamFormat::Ndjson;
    s.connect_limit = 5s;
    s.close_limit = 300ms;
    return s;
}

// Runs the adapter on a thread of its own while the test plays the service.
std::future<AdapterRun> start(const WebSocketAdapter& adapter, std::string prompt = "hi") {
    // The prompt is copied but the adapter is held by reference, so it must outlive the future. A
    // future from std::async waits in its destructor, so declaring the adapter first is enough,
    // even when an ASSERT leaves the test early.
    return std::async(std::launch::async, [&adapter, prompt] { return test_support::run_adapter(adapter, prompt); });
}

// True when a Close frame from the adapter arrives before the connection ends.
bool close_frame_arrives(TestRelayConnection& conn) {
    // Frames of other kinds are passed over; the answer is false once next_frame has nothing more
    // to give.
    while (auto frame = conn.next_frame(5s))
        if (frame->kind == WsFrame::Kind::Close) return true;
    return false;
}

TEST(WebSocketAdapter, SendsTheFilledTemplateAndWritesRepliesUntilTheDoneTest) {
    TestRelay relay;
    auto settings = ws_settings(relay.url("/v1/stream?model=x"));
    // The path is looked up in each reply and its value, written as text, is compared with "true".
    settings.done_test = WebSocketDoneTest{"done", "true"};
    WebSocketAdapter adapter(settings);
    auto run = start(adapter, "say \"hi\"\n");
    auto conn = relay.accept();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->request_target(), "/v1/stream?model=x");
    // The placeholder is replaced by a complete JSON string, quotes and escapes included, which is
    // why the template has no quotes around it.
    EXPECT_EQ(conn->next_text(), R"({"prompt":"say \"hi\"\n"})");
    conn->send_text(R"({"response":"Hel","done":false})");
    conn->send_text(R"({"response":42})");
    conn->send_text(R"({"response":null})");
    conn->send_text(R"({"response":""})");
    conn->send_text("not json");
    conn->send_text(R"({"response":"lo","done":true})");
    conn->send_text(R"({"response":"after done"})");
    auto result = run.get();
    ASSERT_TRUE(result.result) << result.failure();
    // Numbers and null are written as their JSON text, while an empty string and a reply that is
    // no JSON write nothing. The reply that meets the done test is still written, the one after it
    // is not, and a newline closes the output.
    EXPECT_EQ(result.out_items(), (std::vector<std::string>{"Hel", "42", "null", "lo", "\n"}));
    EXPECT_EQ(result.shape(), "oooooE");
    // After the done test it is the adapter that closes the connection.
    EXPECT_TRUE(close_frame_arrives(*conn));
}

// A limit far beyond any useful one (up to the largest the configuration takes) is a long limit, not
// one that has passed already.
TEST(WebSocketAdapter, HugeTimeLimitsLetTheRunGoOnToItsReply) {
    // Ten billion seconds are 10^19 nanoseconds, more than the signed 64-bit maximum of about 9.2
    // * 10^18, so a plain conversion would overflow and could put the deadline in the past. The
    // second value is that maximum itself, taken as seconds.
    for (const std::uint64_t limit : {std::uint64_t{10'000'000'000}, std::uint64_t{9'223'372'036'854'775'807}}) {
        TestRelay relay;
        auto settings = ws_settings(relay.url("/v1"));
        settings.timeout_seconds = limit;
        settings.done_test = WebSocketDoneTest{"done", "true"};
        WebSocketAdapter adapter(settings);
        auto run = start(adapter);
        auto conn = relay.accept();
        ASSERT_TRUE(conn);
        // Waits for the request, so the reply is sent to a run that is already under way.
        ASSERT_TRUE(conn->next_text());
        conn->send_text(R"({"response":"late","done":true})");
        auto result = run.get();
        ASSERT_TRUE(result.result) << result.failure();
        EXPECT_EQ(result.out_items(), (std::vector<std::string>{"late", "\n"})) << limit;
        EXPECT_EQ(result.err(), "") << limit;
    }
}

TEST(WebSocketAdapter, RepliesNestedPastTheLimitAreNoJsonAndTheRunGoesOn) {
    TestRelay relay;
    auto settings = ws_settings(relay.url("/"));
    settings.done_test = WebSocketDoneTest{"done", "true"};
    WebSocketAdapter adapter(settings);
    auto run = start(adapter);
    auto conn = relay.accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->next_text());
    // The reply object is the first level, which leaves one less than the limit for the arrays.
    const std::string at_the_limit = test_support::nested_arrays(kMaxJsonDepth - 1);
    conn->send_text(R"({"response":)" + at_the_limit + "}");
    conn->send_text(R"({"response":)" + test_support::nested_arrays(kMaxJsonDepth) + "}");
    // This reply says it is done, but as it cannot be parsed the done test must not see that. The
    // run has to go on to "end".
    conn->send_text(R"({"done":true,"response":)" + test_support::nested_arrays(200'000) + "}");
    conn->send_text(R"({"response":"end","done":true})");
    auto result = run.get();
    ASSERT_TRUE(result.result) << result.failure();
    EXPECT_EQ(result.out_items(), (std::vector<std::string>{at_the_limit, "end", "\n"}));
}

TEST(WebSocketAdapter, BinaryRepliesAreDecodedLossilyAndCloseEndsTheRun) {
    TestRelay relay;
    WebSocketAdapter adapter(ws_settings(relay.url("/")));
    auto run = start(adapter);
    auto conn = relay.accept();
    ASSERT_TRUE(conn);
    conn->next_text();
    // The byte 0xff is not valid UTF-8. It becomes U+FFFD, the bytes EF BF BD, before the JSON is
    // read, so the reply is not lost.
    conn->send_binary("{\"response\":\"a\xff\"}");
    // No done test is set here, so the peer's Close ends the run, with a good result and no
    // notice.
    conn->send_close();
    auto result = run.get();
    ASSERT_TRUE(result.result) << result.failure();
    EXPECT_EQ(result.out_items(), (std::vector<std::string>{"a\xEF\xBF\xBD", "\n"}));
    EXPECT_EQ(result.err(), "");
}

TEST(WebSocketAdapter, DeadlineEndsAQuietRunOkWithItsNoticeAndAClose) {
    TestRelay relay;
    auto settings = ws_settings(relay.url("/"));
    settings.timeout_seconds = 1;
    WebSocketAdapter adapter(settings);
    auto run = start(adapter);
    auto conn = relay.accept();
    ASSERT_TRUE(conn);
    conn->next_text();
    conn->send_text(R"({"response":"partial"})");
    auto result = run.get();
    ASSERT_TRUE(result.result) << result.failure();
    // The partial text, the notice, the closing newline and the end: running out of time is not a
    // failure, and output already written stays.
    EXPECT_EQ(result.shape(), "oeoE");
    EXPECT_EQ(result.err(), "[ws] 总耗时超 1s 超时\n");
    EXPECT_EQ(result.out(), "partial\n");
    // Unlike a cancelled run, one that reaches its deadline still says goodbye with a Close frame.
    EXPECT_TRUE(close_frame_arrives(*conn));
}

TEST(WebSocketAdapter, ClosingNeverHangsOnAPeerThatDoesNotAnswer) {
    TestRelay relay;
    auto settings = ws_settings(relay.url("/"));
    settings.timeout_seconds = 1;
    WebSocketAdapter adapter(settings);
    auto started = std::chrono::steady_clock::now();
    auto run = start(adapter);
    auto conn = relay.accept();
    ASSERT_TRUE(conn);
    conn->next_text();
    // The one-second limit ends the run, and the adapter then waits for an answer to its Close
    // that cannot come; close_limit has to end that wait.
    conn->pause_reading();  // our Close is never read, so never answered
    auto result = run.get();
    EXPECT_TRUE(result.result);
    EXPECT_EQ(result.out(), "\n");
    // The two limits add up to 1.3 seconds; the rest is room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
}

TEST(WebSocketAdapter, ReadErrorWhenTheConnectionDropsWithoutClose) {
    TestRelay relay;
    WebSocketAdapter adapter(ws_settings(relay.url("/")));
    auto run = start(adapter);
    auto conn = relay.accept();
    ASSERT_TRUE(conn);
    conn->next_text();
    conn->send_text(R"({"response":"x"})");
    // Ends the connection without a Close frame, which sets this case apart from an orderly end.
    conn->drop();
    auto result = run.get();
    ASSERT_TRUE(result.result);
    // Once the connection is up, losing it gives a notice but still a good result, and the closing
    // newline follows the text received.
    EXPECT_EQ(result.shape(), "oeoE");
    EXPECT_TRUE(result.err().starts_with("[ws] read error: ")) << result.err();
}

TEST(WebSocketAdapter, FailuresBeforeReadingHaveTheirNoticeAndResult) {
    {  // the template is no JSON: nothing is connected
        TestRelay relay;
        auto settings = ws_settings(relay.url("/"));
        // The prompt brings its own quotes, so the quotes here turn it into {"p":""x""}, which is
        // no JSON.
        settings.send_template = R"({"p":"{prompt}"})";
        auto result = test_support::run_adapter(WebSocketAdapter(settings), "x");
        EXPECT_EQ(result.shape(), "eE");
        EXPECT_TRUE(result.err().starts_with("[ws] send_template 替换后不是合法 JSON: ")) << result.err();
        EXPECT_TRUE(result.failure().starts_with("invocation failed: bad payload: ")) << result.failure();
        // The payload is checked before any connection is made, so the relay must not have seen
        // one.
        EXPECT_EQ(relay.connections_seen(), 0u);
    }
    {  // the upgrade never completes
        test_support::ScriptedHttpServer silent([](const test_support::RecordedRequest&) {
            // The server accepts the connection but never answers the upgrade, so only
            // connect_limit can end the wait.
            return test_support::HttpScript{test_support::HttpStep::stall()};
        });
        auto settings = ws_settings("ws://127.0.0.1:" + std::to_string(silent.port()) + "/");
        // Shortened so that the test does not sit through the 5 seconds from ws_settings.
        settings.connect_limit = 300ms;
        auto result = test_support::run_adapter(WebSocketAdapter(settings), "x");
        EXPECT_EQ(result.err(), "[ws] connect 10s 超时\n");
        EXPECT_EQ(result.failure(), "invocation failed: ws connect timeout");
        EXPECT_EQ(result.shape(), "eE");
    }
    struct Case {
        const char* what;
        std::string url;
    };
    test_support::TestRelayOptions refuse_upgrade;
    refuse_upgrade.upgrade_status = 403;
    TestRelay refusing(refuse_upgrade);
    // The certificate is made for localhost and the relay uses that host name, so the refusal
    // comes from the unknown issuer and not from a wrong name.
    auto certs = test_support::make_test_certificates("localhost");
    test_support::TestRelayOptions tls;
    tls.tls = test_support::TestRelayTls{certs.server_cert_pem, certs.server_key_pem};
    tls.host = "localhost";
    TestRelay untrusted(tls);
    const auto closed_port = test_support::unused_port();
    const std::vector<Case> cases = {
        {"refused upgrade", refusing.url("/")},
        {"untrusted certificate", untrusted.url("/")},
        {"nothing listening", "ws://127.0.0.1:" + std::to_string(closed_port) + "/?token=SECRETQ"},
        {"not a ws url", "http://127.0.0.1/"},
        {"empty url", ""},
    };
    // Each way of failing to connect has the same notice prefix and ends without output; only the
    // detail after the prefix differs.
    for (const auto& c : cases) {
        auto result = test_support::run_adapter(WebSocketAdapter(ws_settings(c.url)), "x");
        EXPECT_EQ(result.shape(), "eE") << c.what;
        EXPECT_TRUE(result.err().starts_with("[ws] connect 失败: ")) << c.what << ": " << result.err();
        EXPECT_TRUE(result.failure().starts_with("invocation failed: ws connect: ")) << c.what;
        // The token in the query of one URL must not reach the notice.
        EXPECT_EQ(result.err().find("SECRET"), std::string::npos) << c.what;
    }
}

TEST(WebSocketAdapter, CancelDropsTheConnectionWithoutClose) {
    using namespace asio::experimental::awaitable_operators;
    TestRelay relay;
    WebSocketAdapter adapter(ws_settings(relay.url("/")));
    auto raced = std::async(std::launch::async, [&] {
        return test_support::run_async([&]() -> asio::awaitable<std::size_t> {
            // Half a second gives the adapter time to connect and send its prompt before the race
            // is lost.
            asio::steady_timer timer(co_await asio::this_coro::executor, 500ms);
            // The receiver is not read, but it stays in scope so that the channel has both ends
            // throughout the race.
            auto [sender, receiver] = sync::make_channel<OutputItem>(kOutputChannelCapacity);
            InvokeRequest request;
            request.prompt = "p";
            // The operator waits for whichever side finishes first and cancels the other. The peer
            // sends nothing, so the timer wins, which is index 1, and the adapter is cancelled
            // while it waits for a reply.
            auto winner = co_await (adapter.invoke(std::move(request), std::move(sender)) ||
                                    timer.async_wait(asio::use_awaitable));
            co_return winner.index();
        });
    });
    auto conn = relay.accept();
    ASSERT_TRUE(conn);
    conn->next_text();
    EXPECT_EQ(raced.get(), 1u);
    // The connection has to end by itself after the cancel; only then does the next check show
    // that no Close frame came before the end.
    EXPECT_TRUE(conn->wait_closed(5s));
    EXPECT_FALSE(close_frame_arrives(*conn));
}

TEST(WebSocketAdapter, DoneTestRendersTheValueAsOutputText) {
    auto settings = ws_settings("ws://unused/");
    // The dot steps into a nested object. No connection is made here: done_reached is called
    // directly with the text of a reply.
    settings.done_test = WebSocketDoneTest{"state.done", "true"};
    WebSocketAdapter adapter(settings);
    EXPECT_TRUE(adapter.done_reached(R"({"state":{"done":true}})"));
    // A string and a boolean come out as the same text, so both meet the test.
    EXPECT_TRUE(adapter.done_reached(R"({"state":{"done":"true"}})"));
    EXPECT_FALSE(adapter.done_reached(R"({"state":{"done":false}})"));
    // A path that leads nowhere, like a reply that is no JSON, means not done, and is no error.
    EXPECT_FALSE(adapter.done_reached(R"({"state":{}})"));
    EXPECT_FALSE(adapter.done_reached("not json"));
    settings.done_test = WebSocketDoneTest{"n", "3"};
    EXPECT_TRUE(WebSocketAdapter(settings).done_reached(R"({"n":3})"));
    // The text is compared exactly, so "True" does not match the JSON true.
    settings.done_test = WebSocketDoneTest{"done", "True"};
    EXPECT_FALSE(WebSocketAdapter(settings).done_reached(R"({"done":true})"));
    // Without a done test no reply can end the run, whatever it holds.
    settings.done_test.reset();
    EXPECT_FALSE(WebSocketAdapter(settings).done_reached(R"({"done":true})"));
}

TEST(WebSocketAdapter, AnthropicRepliesAndAnEmptyPathSelectingTheWholeReply) {
    TestRelay relay;
    auto settings = ws_settings(relay.url("/"));
    settings.stream_format = StreamFormat::AnthropicSse;
    settings.stream_path = "delta.text";
    WebSocketAdapter anthropic(settings);
    auto run = start(anthropic);
    auto conn = relay.accept();
    ASSERT_TRUE(conn);
    conn->next_text();
    // It has text at the selected path, but in this format its type is not one that carries
    // output, so "no" must not be written.
    conn->send_text(R"({"type":"message_start","delta":{"text":"no"}})");
    conn->send_text(R"({"type":"content_block_delta","delta":{"text":"x"}})");
    conn->send_close();
    EXPECT_EQ(run.get().out_items(), (std::vector<std::string>{"x", "\n"}));

    // The first run is over, so the same relay can take a second connection, now with the Ndjson
    // format again.
    settings = ws_settings(relay.url("/"));
    settings.stream_path = "";
    WebSocketAdapter whole(settings);
    auto second = start(whole);
    auto conn2 = relay.accept();
    ASSERT_TRUE(conn2);
    conn2->next_text();
    conn2->send_text(R"({"b":1,"a":2})");
    conn2->send_text(R"("plain")");
    conn2->send_close();
    // The whole object is written compactly with its keys sorted, so b and a change places, while
    // a bare string is written without its quotes.
    EXPECT_EQ(second.get().out_items(), (std::vector<std::string>{R"({"a":2,"b":1})", "plain", "\n"}));
}

TEST(WebSocketAdapter, HealthText) {
    auto settings = ws_settings("wss://svc.example/ws");
    settings.timeout_seconds = 31;
    WebSocketAdapter adapter(settings);
    // No server stands behind this URL, so the good result and its text come from the settings and
    // not from a connection.
    auto health = test_support::run_async([&]() { return adapter.health(); });
    EXPECT_EQ(health.text, "ws wss://svc.example/ws (timeout 31s)");
    EXPECT_TRUE(health.ok);
}

}  // namespace
}  // namespace tandrel
