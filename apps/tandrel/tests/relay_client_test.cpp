// The relay link against a scripted relay on 127.0.0.1: registration, each way an attempt fails, the
// read loop's ends, the heartbeat, dispatch of every message, back-off and shutdown.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <set>

#include "fixtures/temp_dir.hpp"
#include "relay/client.hpp"
#include "relay/socket.hpp"
#include "support/http_script_server.hpp"
#include "support/log_capture.hpp"
#include "support/relay_task_runner.hpp"
#include "support/run_async.hpp"
#include "support/test_relay.hpp"
#include "support/test_tls.hpp"
#include "util/base64.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using test_support::fast_relay_options;
using test_support::invoke_frame;
using test_support::LogCapture;
using test_support::relay_test_config;
using test_support::RelayTaskRunner;
using test_support::TestRelay;
using test_support::TestRelayConnection;
using test_support::TestRelayOptions;

constexpr std::string_view kRegistered = R"({"op":"registered","conn_id":7})";

// An adapter that stays running and reports every terminal event it gets on stdout, until the
// channel closes or it reads "quit".
class TerminalProbeAdapter final : public Adapter {
public:
    explicit TerminalProbeAdapter(std::string id) : Adapter(std::move(id)) {}
    std::string_view kind() const override { return "test:terminal"; }
    bool reads_terminal() const override { return true; }
    asio::awaitable<HealthReport> health() const override { co_return HealthReport{}; }
    asio::awaitable<InvokeResult> invoke(InvokeRequest request, OutputSender output) const override {
        if (request.terminal_events) {
            while (auto event = co_await request.terminal_events->recv()) {
                if (const auto* input = std::get_if<TerminalInput>(&*event)) {
                    if (input->data == "quit") break;
                    co_await emit(output, OutputItem::out("input:" + input->data));
                } else {
                    const auto& resize = std::get<TerminalResize>(*event);
                    co_await emit(output, OutputItem::out("resize:" + std::to_string(resize.cols) + "x" +
                                                          std::to_string(resize.rows)));
                }
            }
        }
        co_await emit(output, OutputItem::end());
        co_return InvokeResult{};
    }
};

// Dials `url`, writes `frames` small frames and lets go of the socket as soon as the last is reported
// written; true when every write was.
asio::awaitable<bool> write_and_let_go(asio::any_io_executor strand, std::string url, int frames) {
    auto dialed = co_await dial_relay(strand, std::move(url), "tok", std::nullopt, 5s);
    if (!dialed) co_return false;
    for (int i = 0; i < frames; ++i) {
        const std::string text = "frame-" + std::to_string(i);
        if (!co_await dialed->socket->write_text(text)) co_return false;
    }
    co_return true;
}

std::shared_ptr<const AdapterRegistry> registry_with_probe(const Config& config) {
    auto registry = std::make_shared<AdapterRegistry>(*build_registry(config));
    registry->push_back(std::make_shared<TerminalProbeAdapter>("probe"));
    return registry;
}

// Registers the connection the way the relay does.
std::shared_ptr<TestRelayConnection> accept_registered(TestRelay& relay) {
    auto conn = relay.accept();
    if (!conn) return nullptr;
    auto reg = conn->next_json();
    if (!reg || (*reg)["op"] != "register") return nullptr;
    conn->send_text(std::string(kRegistered));
    return conn;
}

// The next frame of each named op, whatever order they come in (others are skipped).
std::map<std::string, nlohmann::json> next_of_each(TestRelayConnection& conn, std::set<std::string> ops) {
    std::map<std::string, nlohmann::json> found;
    while (found.size() < ops.size()) {
        auto frame = conn.next_json();
        if (!frame) break;
        const std::string op = frame->value("op", "");
        if (ops.count(op) && !found.count(op)) found[op] = *frame;
    }
    return found;
}

std::string decoded_output(const nlohmann::json& frame) {
    return base64_decode_strict(frame["data"].get<std::string>()).value_or("<bad base64>");
}

// A service on 127.0.0.1 that answers {"response":"late"} after `pause`, as a slow AI service does.
std::unique_ptr<test_support::ScriptedHttpServer> slow_service(std::chrono::milliseconds pause) {
    return std::make_unique<test_support::ScriptedHttpServer>([pause](const test_support::RecordedRequest&) {
        return test_support::HttpScript{
            test_support::HttpStep::delay(pause),
            test_support::HttpStep::send(test_support::http_response(200, "OK", R"({"response":"late"})"))};
    });
}

// The test configuration with an http adapter "slow" for `service`.
Config config_with_http_adapter(std::string relay_url, const test_support::ScriptedHttpServer& service) {
    Config config = relay_test_config(std::move(relay_url));
    AdapterConfig http;
    http.id = "slow";
    http.kind = "http";
    http.url = service.url("/generate");
    http.body_template = R"({"prompt":{prompt}})";
    http.response_path = "response";
    config.adapter.push_back(http);
    return config;
}

TEST(RelayConnection, RegistersByteForByteThenServesAnInvocation) {
    LogCapture logs;
    TestRelay relay;
    Config config = relay_test_config(relay.url());
    config.join_rooms = {"room-1", "room-2"};
    config.adapter[0].description = "Echoes";
    config.adapter[0].usages = {{"say", "@echo-builtin {text}", std::nullopt}};
    AdapterConfig unknown;  // left out of the registry, listed all the same
    unknown.id = "nope";
    unknown.kind = "teleport";
    unknown.trust_scope = TrustScope::Deny;
    config.adapter.push_back(unknown);
    RelayTaskRunner daemon(config, fast_relay_options());

    auto conn = relay.accept();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->request_target(), "/agent/connect");
    std::set<std::string> names;
    for (const auto& [name, value] : conn->request_headers()) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                            "Sec-WebSocket-Version", "Authorization"}));
    EXPECT_EQ(conn->header("Authorization"), "Bearer tok");
    EXPECT_EQ(conn->header("Host"), "127.0.0.1:" + std::to_string(relay.port()));

    EXPECT_EQ(conn->next_text(10s, false),
              R"({"op":"register","device_id":"dev-1","rooms":["room-1","room-2"],"adapters":["echo-builtin","nope"],)"
              R"("adapters_meta":[{"id":"echo-builtin","description":"Echoes","usages":[{"label":"say",)"
              R"("template":"@echo-builtin {text}","description":null}],"trust_scope":"auto"},)"
              R"({"id":"nope","trust_scope":"deny"}]})");
    conn->send_text(std::string(kRegistered));
    // The first ping follows the acknowledgement at once, before anything else is asked for.
    EXPECT_EQ(conn->next_text(10s, false), R"({"op":"ping"})");

    conn->send_text(invoke_frame("inv-1", "echo-builtin", "hello \"world\""));
    auto out = conn->next_json();
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["op"], "output");
    EXPECT_EQ((*out)["invocation_id"], "inv-1");
    EXPECT_EQ((*out)["stream"], "stdout");
    EXPECT_EQ(decoded_output(*out), "hello \"world\"\n");
    EXPECT_EQ(conn->next_text(),
              R"({"adapter_id":"echo-builtin","invocation_id":"inv-1","op":"output_eof","reason":"done"})");

    EXPECT_NE(logs.wait_for({"INFO", "relay_client: dialing", "url=" + relay.url()}), "");
    EXPECT_NE(logs.wait_for({"INFO", "relay_client: ws upgraded", "status=101 Switching Protocols"}), "");
    EXPECT_NE(logs.wait_for({"INFO", "relay_client: registered", "conn_id=7"}), "");
    EXPECT_NE(
        logs.wait_for({"INFO", "relay_client: invoke received", "invocation_id=inv-1", "adapter_id=echo-builtin"}), "");
    EXPECT_TRUE(daemon.stop());
    EXPECT_NE(logs.wait_for({"INFO", "relay_client: shutdown signal"}), "");
}

// Each way a relay can fail the registration, and the error the attempt reports.
TEST(RelayConnection, EveryRegistrationFaultFailsTheAttemptWithItsText) {
    struct Case {
        std::string name;
        std::function<void(TestRelayConnection&)> script;
        std::string error;
    };
    const std::string ack_fault = "register ack timeout / wrong frame";
    const std::vector<Case> cases = {
        {"silence", [](TestRelayConnection&) {}, ack_fault},
        {"ping first", [](TestRelayConnection& c) { c.send_ping(); }, ack_fault},
        {"binary first", [](TestRelayConnection& c) { c.send_binary("x"); }, ack_fault},
        {"close first", [](TestRelayConnection& c) { c.send_close(); }, ack_fault},
        {"dropped", [](TestRelayConnection& c) { c.drop(); }, ack_fault},
        {"pong op", [](TestRelayConnection& c) { c.send_text(R"({"op":"pong"})"); }, "expected registered, got Pong"},
        {"other op", [](TestRelayConnection& c) { c.send_text(R"({"op":"cancel_invocation","invocation_id":"x"})"); },
         R"(expected registered, got CancelInvocation { invocation_id: "x" })"},
        {"not json", [](TestRelayConnection& c) { c.send_text("<html>"); }, "expected value at line 1 column 1"},
        {"unknown op", [](TestRelayConnection& c) { c.send_text(R"({"op":"hello"})"); },
         "unknown variant `hello`, expected one of `registered`, `pong`, `invoke`, `approval_response`, "
         "`cancel_invocation`, `terminal_input`, `terminal_resize`, `invocation_list_query` at line 1 column 13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        TestRelay relay;
        RelayOptions options = fast_relay_options();
        options.timings.register_ack_wait = 1s;
        options.timings.backoff_unit = 2s;  // one attempt is enough here
        RelayTaskRunner daemon(relay_test_config(relay.url()), options);
        auto conn = relay.accept();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->next_json());
        c.script(*conn);
        const std::string line = logs.wait_for({"WARN", "relay_client: connection failed"});
        EXPECT_NE(line.find("error=" + c.error + " retry=0"), std::string::npos) << line;
        EXPECT_EQ(logs.count({"relay_client: registered"}), 0u);
        EXPECT_NE(logs.wait_for({"INFO", "relay_client: backing off", "delay="}), "");
        EXPECT_TRUE(daemon.stop());
        // Shutdown during the back-off ends the task without the shutdown event.
        EXPECT_EQ(logs.count({"relay_client: shutdown signal"}), 0u);
    }
}

// Runs the relay task against `url` until its first failed attempt; that WARN line ("" if none came),
// and whether a WebSocket upgrade was logged before it.
struct FirstFailure {
    std::string line;
    bool upgraded = false;
};
FirstFailure first_failure(const std::string& url, RelayOptions options = fast_relay_options()) {
    LogCapture logs;
    options.timings.backoff_unit = 2s;  // one attempt is enough
    RelayTaskRunner daemon(relay_test_config(url), options);
    FirstFailure failure{logs.wait_for({"WARN", "relay_client: connection failed"}), false};
    failure.upgraded = logs.count({"relay_client: ws upgraded"}) > 0;
    return failure;
}

TEST(RelayConnection, DialFaultsFailTheAttempt) {
    auto refused = first_failure("ws://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/agent/connect");
    EXPECT_NE(refused.line.find("Connection refused"), std::string::npos) << refused.line;
    EXPECT_NE(refused.line.find("retry=0"), std::string::npos) << refused.line;

    TestRelayOptions refusing;
    refusing.upgrade_status = 401;
    TestRelay relay(refusing);
    auto declined = first_failure(relay.url());
    EXPECT_NE(declined.line.find("declined"), std::string::npos) << declined.line;
    EXPECT_FALSE(declined.upgraded);
}

TEST(RelayConnection, TlsPeersMustChainToATrustedRootAndMatchTheHost) {
    velmora_test::TempDir dir;
    auto tls_relay_options = [&](const std::string& cert_host, const std::string& ca_name) {
        const auto certs = test_support::make_test_certificates(cert_host);
        std::ofstream(dir / ca_name) << certs.ca_pem;
        TestRelayOptions tls;
        tls.tls = test_support::TestRelayTls{certs.server_cert_pem, certs.server_key_pem};
        tls.host = "localhost";
        tls.auto_register = true;
        return tls;
    };

    {  // the system store does not know the test CA
        TestRelay relay(tls_relay_options("localhost", "ca.pem"));
        auto failure = first_failure(relay.url());
        EXPECT_NE(failure.line.find("certificate verify failed"), std::string::npos) << failure.line;
        EXPECT_FALSE(failure.upgraded);
    }
    {  // trusted through the test-only CA setting
        LogCapture logs;
        TestRelay relay(tls_relay_options("localhost", "ca.pem"));
        RelayOptions options = fast_relay_options();
        options.extra_ca_file = dir / "ca.pem";
        RelayTaskRunner daemon(relay_test_config(relay.url()), options);
        EXPECT_TRUE(relay.accept());
        EXPECT_NE(logs.wait_for({"INFO", "relay_client: registered", "conn_id=1"}), "");
    }
    {  // a trusted CA, but the certificate names another host
        TestRelay relay(tls_relay_options("other.example", "other-ca.pem"));
        RelayOptions options = fast_relay_options();
        options.extra_ca_file = dir / "other-ca.pem";
        auto failure = first_failure(relay.url(), options);
        EXPECT_NE(failure.line.find("certificate verify failed"), std::string::npos) << failure.line;
    }
}

TEST(RelayConnection, BadFramesAreLoggedAndSkipped) {
    LogCapture logs;
    TestRelay relay;
    RelayTaskRunner daemon(relay_test_config(relay.url()), fast_relay_options());
    auto conn = accept_registered(relay);
    ASSERT_TRUE(conn);
    conn->send_text("not json at all");
    conn->send_text(R"({"op":"hello","x":1})");
    conn->send_text(R"({"op":"invoke","invocation_id":5})");
    conn->send_binary(std::string(1000, '\0'));
    conn->send_ping("p");
    conn->send_text(std::string(100'000, '['));
    for (int i = 0; i < 500; ++i) conn->send_text("flood " + std::to_string(i));
    conn->send_text(R"({"op":"registered","conn_id":99})");
    conn->send_text(R"({"op":"invocation_list_query"})");
    EXPECT_EQ(conn->wait_for_op("invocation_list"),
              nlohmann::json::parse(R"({"active":[],"kind":"invocation-list","op":"invocation_list"})"));

    EXPECT_NE(logs.wait_for(
                  {"WARN", "relay_client: bad json", "error=expected ident at line 1 column 2", "raw=not json at all"}),
              "");
    EXPECT_NE(
        logs.wait_for({"WARN", "relay_client: bad json", "unknown variant `hello`", R"(raw={"op":"hello","x":1})"}),
        "");
    EXPECT_NE(logs.wait_for({"WARN", "relay_client: bad json", "error=invalid type: integer `5`, expected a string"}),
              "");
    EXPECT_NE(logs.wait_for({"WARN", "relay_client: bad json", "recursion limit exceeded"}), "");
    EXPECT_NE(logs.wait_for({"relay_client: bad json", "raw=flood "}), "");
    EXPECT_NE(logs.wait_for({"DEBUG", "invocation-list-query answered", "count=0"}), "");
    // A huge bad frame is logged with its head only.
    for (const auto& line : logs.matching({"recursion limit exceeded"})) EXPECT_LT(line.size(), 10'000u);
    EXPECT_EQ(logs.count({"relay_client: registered"}), 1u);
    EXPECT_EQ(logs.count({"connection closed cleanly"}), 0u);

    // The flood was not logged frame by frame: what was not shown is counted, by the end of the
    // connection at the latest.
    conn->send_close();
    EXPECT_NE(logs.wait_for({"relay_client: connection closed cleanly"}), "");
    const std::size_t shown = logs.count({"WARN", "relay_client: bad json", "raw="});
    EXPECT_LT(shown, 100u);
    std::uint64_t skipped = 0;
    for (const auto& line : logs.matching({"WARN", "relay_client: bad json frames skipped", "count="}))
        skipped += std::stoull(line.substr(line.find("count=") + 6));
    EXPECT_EQ(shown + skipped, 504u);
}

TEST(RelayConnection, EachEndOfARegisteredConnectionIsCleanAndRedialled) {
    struct Case {
        std::string name;
        std::function<void(TestRelayConnection&)> script;
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases = {
        {"close frame", [](TestRelayConnection& c) { c.send_close(); }, {"INFO", "relay_client: server closed"}},
        {"dropped", [](TestRelayConnection& c) { c.drop(); }, {"WARN", "relay_client: read error", "error="}},
        {"silence", [](TestRelayConnection&) {}, {"WARN", "relay_client: idle timeout"}},
        {"oversized",
         [](TestRelayConnection& c) { c.send_text(std::string(17u << 20, 'x')); },
         {"WARN", "relay_client: read error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        TestRelay relay;
        RelayOptions options = fast_relay_options();
        // Short only where silence is the case: 17 MiB on a loaded machine may take longer to arrive.
        options.timings.idle_limit = c.name == "silence" ? 500ms : 10s;
        RelayTaskRunner daemon(relay_test_config(relay.url()), options);
        auto conn = accept_registered(relay);
        ASSERT_TRUE(conn);
        c.script(*conn);
        EXPECT_NE(logs.wait_for({c.logged[0], c.logged[1], c.logged.size() > 2 ? c.logged[2] : c.logged[1]}), "");
        EXPECT_NE(logs.wait_for({"INFO", "relay_client: connection closed cleanly"}), "");
        // A clean end resets the counter: the next attempt comes after about a unit.
        auto again = accept_registered(relay);
        EXPECT_TRUE(again);
        EXPECT_EQ(logs.count({"relay_client: connection failed"}), 0u);
        EXPECT_TRUE(daemon.stop());
    }
}

TEST(RelayConnection, AnyFrameFromTheRelayRestartsTheIdleLimit) {
    LogCapture logs;
    TestRelay relay;
    RelayOptions options = fast_relay_options();
    options.timings.idle_limit = 1200ms;
    RelayTaskRunner daemon(relay_test_config(relay.url()), options);
    auto conn = accept_registered(relay);
    ASSERT_TRUE(conn);
    // Frames 150 ms apart for well over the limit: pings, binaries, pongs and bad text alike.
    for (int i = 0; i < 16; ++i) {
        switch (i % 4) {
            case 0: conn->send_ping(); break;
            case 1: conn->send_binary("b"); break;
            case 2: conn->send_text(R"({"op":"pong"})"); break;
            case 3: conn->send_text("junk"); break;
        }
        std::this_thread::sleep_for(150ms);
    }
    EXPECT_EQ(logs.count({"relay_client: idle timeout"}), 0u);
    EXPECT_NE(logs.wait_for({"TRACE", "relay_client: pong"}), "");
    EXPECT_NE(logs.wait_for({"WARN", "relay_client: idle timeout"}), "");
}

// Silence ends only the reading: a run started on the connection still holds its sending half, and
// what it writes after the idle end, its "output_eof" included, goes out on the same socket.
TEST(RelayConnection, AnIdleEndLeavesTheSocketOpenForTheRunsStillGoing) {
    LogCapture logs;
    auto service = slow_service(1500ms);
    TestRelay relay;  // answers no ping
    RelayOptions options = fast_relay_options();
    options.timings.idle_limit = 500ms;
    RelayTaskRunner daemon(config_with_http_adapter(relay.url(), *service), options);
    auto conn = accept_registered(relay);
    ASSERT_TRUE(conn);
    conn->send_text(invoke_frame("slow-1", "slow", "p"));
    EXPECT_NE(logs.wait_for({"WARN", "relay_client: idle timeout"}), "");
    EXPECT_EQ(service->requests().size(), 1u);

    auto out = conn->wait_for_op("output");
    auto eof = conn->wait_for_op("output_eof");
    if (!eof) std::this_thread::sleep_for(2s);  // the run must end before its runtime goes, even when it failed
    ASSERT_TRUE(out && eof) << "closed: " << conn->closed();
    EXPECT_EQ(decoded_output(*out), "late");
    EXPECT_EQ((*eof)["invocation_id"], "slow-1");
    EXPECT_EQ((*eof)["reason"], "done");
    // The run was the last holder: the socket closes once it has ended.
    EXPECT_TRUE(conn->wait_closed());
}

// A frame reported written goes out even when its writer lets go of the socket at once: the socket
// closes after what it still gathers, never under it.
TEST(RelaySocket, FramesWrittenJustBeforeTheLastHolderLetsGoReachThePeerBeforeTheClose) {
    constexpr int kFrames = 8;
    TestRelay relay;
    auto written = std::async(std::launch::async, [&] {
        return test_support::run_async([&]() -> asio::awaitable<bool> {
            auto strand = asio::make_strand(co_await asio::this_coro::executor);
            co_return co_await asio::co_spawn(strand, write_and_let_go(strand, relay.url(), kFrames),
                                              asio::use_awaitable);
        });
    });
    auto conn = relay.accept();
    ASSERT_TRUE(conn);
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(conn->next_text(), "frame-" + std::to_string(i));
    EXPECT_TRUE(conn->wait_closed());
    EXPECT_TRUE(written.get());
}

// The upgrade request is built from the configuration's token: a line break or NUL in it would add
// headers of its own, so the dial fails before anything is sent, and the token shows nowhere.
TEST(RelayConnection, ATokenWithALineBreakOrNulFailsTheDialBeforeAnythingIsSent) {
    using namespace std::string_literals;
    for (const std::string& token :
         {"tok\r\nX-Injected: yes"s, "tok\nX-Injected: yes"s, "tok\rX-Injected"s, "tok\0X-Injected"s}) {
        SCOPED_TRACE(::testing::PrintToString(token));
        LogCapture logs;
        TestRelay relay;
        Config config = relay_test_config(relay.url());
        config.auth_token = token;
        RelayTaskRunner daemon(config, fast_relay_options());
        const std::string failed = logs.wait_for({"WARN", "relay_client: connection failed"});
        EXPECT_NE(failed.find("error=invalid value for header Authorization"), std::string::npos) << failed;
        EXPECT_TRUE(daemon.stop());
        EXPECT_EQ(relay.connections_seen(), 0u);
        EXPECT_EQ(logs.count({"X-Injected"}), 0u);
    }
}

// The upgrade answer's status is logged in its standard form, whatever reason phrase the relay wrote.
TEST(RelayConnection, TheUpgradeStatusIsLoggedWithItsStandardReasonPhrase) {
    LogCapture logs;
    TestRelayOptions relay_options;
    relay_options.upgrade_reason = "Web Socket Protocol Handshake";
    relay_options.auto_register = true;
    TestRelay relay(relay_options);
    RelayTaskRunner daemon(relay_test_config(relay.url()), fast_relay_options());
    EXPECT_NE(logs.wait_for({"INFO", "relay_client: registered"}), "");
    EXPECT_EQ(logs.count({"INFO", "relay_client: ws upgraded status=101 Switching Protocols"}), 1u);
    EXPECT_EQ(logs.count({"Web Socket Protocol Handshake"}), 0u);
}

TEST(RelayConnection, ASendThatStallsFailsAndEndsTheConnection) {
    // At once after the registration, and after a quiet spell of several send limits without a frame.
    for (const auto quiet : {0ms, 1600ms}) {
        SCOPED_TRACE(quiet.count());
        LogCapture logs;
        TestRelay relay;
        RelayOptions options = fast_relay_options();
        options.timings.send_limit = 500ms;
        RelayTaskRunner daemon(relay_test_config(relay.url()), options);
        auto conn = accept_registered(relay);
        ASSERT_TRUE(conn);
        std::this_thread::sleep_for(quiet);
        // The relay stops reading; the echo of a large prompt cannot leave the daemon's socket.
        conn->pause_reading();
        conn->send_text(invoke_frame("big", "echo-builtin", std::string(12u << 20, 'x')));
        EXPECT_NE(logs.wait_for({"WARN", "relay_client: read error"}, 1, 30s), "");
        EXPECT_NE(logs.wait_for({"INFO", "relay_client: connection closed cleanly"}), "");
        EXPECT_TRUE(accept_registered(relay));
    }
}

TEST(RelayConnection, HeartbeatPingsOnAFixedGrid) {
    TestRelay relay;
    RelayOptions options = fast_relay_options();
    options.timings.heartbeat_period = 100ms;
    RelayTaskRunner daemon(relay_test_config(relay.url()), options);
    auto conn = accept_registered(relay);
    ASSERT_TRUE(conn);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(conn->next_text(10s, false), R"({"op":"ping"})");
}

TEST(RelayDispatch, TerminalMessagesReachTheRunningInvocation) {
    LogCapture logs;
    TestRelay relay;
    Config config = relay_test_config(relay.url());
    RelayTaskRunner daemon(config, fast_relay_options(), registry_with_probe(config));
    auto conn = accept_registered(relay);
    ASSERT_TRUE(conn);
    conn->send_text(invoke_frame("t-1", "probe", ""));
    // Listed as active from its registration on.
    for (int i = 0; i < 200; ++i) {
        conn->send_text(R"({"op":"invocation_list_query"})");
        auto list = conn->wait_for_op("invocation_list");
        ASSERT_TRUE(list);
        if ((*list)["active"] == nlohmann::json::array({"t-1"})) break;
        std::this_thread::sleep_for(10ms);
    }

    struct Resize {
        int cols, rows, want_cols, want_rows;
    };
    for (const Resize r : {Resize{0, 0, 20, 8}, Resize{65535, 1000, 240, 80}, Resize{100, 40, 100, 40}}) {
        conn->send_text(
            nlohmann::json{{"op", "terminal_resize"}, {"invocation_id", "t-1"}, {"cols", r.cols}, {"rows", r.rows}}
                .dump());
        auto got = next_of_each(*conn, {"terminal_resize_ack", "output"});
        ASSERT_EQ(got.size(), 2u);
        const auto& ack = got["terminal_resize_ack"];
        EXPECT_EQ(ack["cols"], r.want_cols);
        EXPECT_EQ(ack["rows"], r.want_rows);
        EXPECT_EQ(ack["kind"], "terminal-resize-ack");
        EXPECT_EQ(ack["invocation_id"], "t-1");
        EXPECT_GT(ack["applied_at_ms"].get<std::uint64_t>(), 1'600'000'000'000u);
        EXPECT_EQ(decoded_output(got["output"]),
                  "resize:" + std::to_string(r.want_cols) + "x" + std::to_string(r.want_rows));
    }
    conn->send_text(R"({"op":"terminal_input","invocation_id":"t-1","data":"ls -l\r"})");
    auto out = conn->wait_for_op("output");
    ASSERT_TRUE(out);
    EXPECT_EQ(decoded_output(*out), "input:ls -l\r");

    // Unknown ids are only logged; no ack, no event.
    conn->send_text(R"({"op":"terminal_resize","invocation_id":"ghost","cols":80,"rows":24})");
    conn->send_text(R"({"op":"terminal_input","invocation_id":"ghost","data":"x"})");
    conn->send_text(R"({"op":"cancel_invocation","invocation_id":"ghost"})");
    conn->send_text(
        R"({"op":"approval_response","invocation_id":"ghost","decision":"approve","payload_b64":"","signature_b64":"","pubkey_b64":""})");
    EXPECT_NE(logs.wait_for({"DEBUG", "terminal resize for unknown invocation", "invocation_id=ghost"}), "");
    EXPECT_NE(logs.wait_for({"DEBUG", "terminal input for unknown invocation", "invocation_id=ghost"}), "");
    EXPECT_NE(logs.wait_for({"DEBUG", "cancel for unknown invocation", "invocation_id=ghost"}), "");
    EXPECT_NE(
        logs.wait_for({"DEBUG", "approval response for unknown invocation (race / not us)", "invocation_id=ghost"}),
        "");

    conn->send_text(R"({"op":"terminal_input","invocation_id":"t-1","data":"quit"})");
    auto eof = conn->wait_for_op("output_eof");
    ASSERT_TRUE(eof);
    EXPECT_EQ((*eof)["reason"], "done");
    // Gone from the list once its task has ended.
    for (int i = 0; i < 200; ++i) {
        conn->send_text(R"({"op":"invocation_list_query"})");
        auto list = conn->wait_for_op("invocation_list");
        ASSERT_TRUE(list);
        if ((*list)["active"].empty()) break;
        std::this_thread::sleep_for(10ms);
    }
    conn->send_text(R"({"op":"cancel_invocation","invocation_id":"t-1"})");
    EXPECT_NE(logs.wait_for({"DEBUG", "cancel for unknown invocation", "invocation_id=t-1"}), "");
}

TEST(RelayDispatch, TerminalInputForAFullChannelIsDroppedWithoutBlockingTheReadLoop) {
    LogCapture logs;
    TestRelay relay;
    Config config = relay_test_config(relay.url());
    config.adapter[0].trust_scope = TrustScope::ConfirmEach;  // holds the invocation in its approval wait
    RelayTaskRunner daemon(config, fast_relay_options());
    auto conn = accept_registered(relay);
    ASSERT_TRUE(conn);
    conn->send_text(invoke_frame("w-1", "echo-builtin", "x"));
    ASSERT_TRUE(conn->wait_for_op("approval_request"));
    for (int i = 0; i < 300; ++i)
        conn->send_text(
            nlohmann::json{{"op", "terminal_input"}, {"invocation_id", "w-1"}, {"data", std::to_string(i)}}.dump());
    conn->send_text(R"({"op":"invocation_list_query"})");
    auto list = conn->wait_for_op("invocation_list");
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)["active"], nlohmann::json::array({"w-1"}));
    EXPECT_NE(logs.wait_for({"TRACE", "terminal input delivered", "invocation_id=w-1"}, kTerminalChannelCapacity), "");
    // Each dropped event is counted, but only the first few of a window get a line of their own: the
    // rest are told as one count, at the latest when the connection ends.
    EXPECT_NE(logs.wait_for({"WARN", "terminal input dropped: channel full invocation_id=w-1"}), "");
    ASSERT_TRUE(daemon.stop());
    EXPECT_NE(logs.wait_for({"WARN", "terminal input dropped: channel full; lines skipped count="}), "");
    const auto full = logs.matching({"WARN", "terminal input dropped: channel full invocation_id=w-1"});
    EXPECT_LE(full.size(), 10u);
    std::size_t told = full.size();
    for (const auto& line : logs.matching({"WARN", "terminal input dropped: channel full; lines skipped count="}))
        told += std::stoul(line.substr(line.rfind('=') + 1));
    EXPECT_EQ(told, 300 - kTerminalChannelCapacity);
}

// Only the cli adapter reads a terminal; for every other adapter the run's terminal channel is closed
// once the adapter runs, so input for it is refused at once and never fills a queue nobody reads.
TEST(RelayDispatch, TerminalInputForAnAdapterWithoutATerminalFindsItsReceiverClosed) {
    LogCapture logs;
    auto service = slow_service(3s);
    TestRelay relay;
    RelayTaskRunner daemon(config_with_http_adapter(relay.url(), *service), fast_relay_options());
    auto conn = accept_registered(relay);
    ASSERT_TRUE(conn);
    conn->send_text(invoke_frame("h-1", "slow", "p"));
    for (int i = 0; i < 500 && service->requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(service->requests().size(), 1u);

    constexpr std::size_t kInputs = kTerminalChannelCapacity + 44;
    for (std::size_t i = 0; i < kInputs; ++i)
        conn->send_text(nlohmann::json{{"op", "terminal_input"}, {"invocation_id", "h-1"}, {"data", "k"}}.dump());
    EXPECT_NE(logs.wait_for({"DEBUG", "terminal input receiver closed", "invocation_id=h-1"}, kInputs), "");
    EXPECT_EQ(logs.count({"terminal input delivered"}), 0u);
    EXPECT_EQ(logs.count({"terminal input dropped"}), 0u);
    auto eof = conn->wait_for_op("output_eof");
    ASSERT_TRUE(eof);
    EXPECT_EQ((*eof)["invocation_id"], "h-1");
}

TEST(RelayReconnect, BackoffFollowsTheFormulaWithinItsJitter) {
    const RelayTimings defaults;
    EXPECT_EQ(defaults.register_ack_wait, 5s);
    EXPECT_EQ(defaults.heartbeat_period, 25s);
    EXPECT_EQ(defaults.idle_limit, 35s);
    EXPECT_EQ(defaults.backoff_unit, 1s);
    EXPECT_EQ(defaults.backoff_cap, 30s);
    EXPECT_EQ(defaults.approval_wait, 30s);

    struct Row {
        std::uint32_t retry;
        std::int64_t low, high;
    };
    const std::vector<Row> rows = {
        {0, 800, 1200},    {1, 1600, 2400},   {2, 3200, 4800},   {3, 6400, 9600},
        {4, 12800, 19200}, {5, 24000, 36000}, {6, 24000, 36000}, {4294967295u, 24000, 36000}};
    for (const auto& row : rows) {
        std::int64_t lowest = row.high, highest = row.low;
        for (int i = 0; i < 2000; ++i) {
            const auto delay = reconnect_backoff(row.retry).count();
            ASSERT_GE(delay, row.low) << row.retry;
            ASSERT_LE(delay, row.high) << row.retry;
            lowest = std::min(lowest, delay);
            highest = std::max(highest, delay);
        }
        // The draw covers its range, not one point of it.
        EXPECT_LT(lowest, row.low + (row.high - row.low) / 4) << row.retry;
        EXPECT_GT(highest, row.high - (row.high - row.low) / 4) << row.retry;
    }
}

TEST(RelayReconnect, FailuresCountUpAndACleanEndResetsTheCount) {
    LogCapture logs;
    const std::uint16_t port = test_support::unused_port();
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/agent/connect";
    RelayOptions options = fast_relay_options();
    options.timings.backoff_unit = 10ms;
    options.timings.backoff_cap = 40ms;
    RelayTaskRunner daemon(relay_test_config(url), options);
    for (int retry = 0; retry < 5; ++retry)
        EXPECT_NE(logs.wait_for({"WARN", "relay_client: connection failed", "retry=" + std::to_string(retry)}), "")
            << retry;
    {
        TestRelayOptions opts;
        opts.port = port;
        opts.auto_register = true;
        TestRelay relay(opts);
        ASSERT_TRUE(relay.accept(20s));
        EXPECT_NE(logs.wait_for({"INFO", "relay_client: registered"}), "");
        relay.stop();
        EXPECT_NE(logs.wait_for({"INFO", "relay_client: connection closed cleanly"}), "");
    }
    // After the clean end the next failure counts from 1 again.
    auto retries_after_clean_end = [&] {
        std::vector<std::string> retries;
        bool after = false;
        for (const auto& line : logs.lines()) {
            if (line.find("connection closed cleanly") != std::string::npos) after = true;
            else if (after && line.find("connection failed") != std::string::npos) {
                const auto at = line.rfind("retry=");
                retries.push_back(line.substr(at, line.find_first_of("\n ", at) - at));
            }
        }
        return retries;
    };
    EXPECT_NE(logs.wait_for({"WARN", "relay_client: connection failed", "retry=2"}, 2), "");
    const auto retries = retries_after_clean_end();
    ASSERT_GE(retries.size(), 2u);
    EXPECT_EQ(retries[0], "retry=1");
    EXPECT_EQ(retries[1], "retry=2");
    EXPECT_TRUE(daemon.stop());
}

TEST(RelayReconnect, ShutdownEndsTheTaskAtOnceInEveryState) {
    {  // waiting for the upgrade answer of a relay that accepted the TCP connection and says nothing
        LogCapture logs;
        asio::io_context io;
        asio::ip::tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});
        RelayOptions options = fast_relay_options();
        options.timings.dial_limit = 60s;
        RelayTaskRunner daemon(
            relay_test_config("ws://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/a"), options);
        EXPECT_NE(logs.wait_for({"relay_client: dialing"}), "");
        std::this_thread::sleep_for(100ms);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(daemon.stop(5s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_NE(logs.wait_for({"INFO", "relay_client: shutdown signal"}), "");
    }
    {  // waiting for "registered"
        LogCapture logs;
        TestRelay relay;
        RelayOptions options = fast_relay_options();
        options.timings.register_ack_wait = 60s;
        RelayTaskRunner daemon(relay_test_config(relay.url()), options);
        auto conn = relay.accept();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->next_json());
        EXPECT_TRUE(daemon.stop(3s));
        EXPECT_NE(logs.wait_for({"INFO", "relay_client: shutdown signal"}), "");
        // Nothing more is sent: no Close frame either.
        EXPECT_TRUE(conn->wait_closed(10s));
    }
    {  // in a long back-off
        LogCapture logs;
        RelayOptions options = fast_relay_options();
        options.timings.backoff_unit = 60s;
        options.timings.backoff_cap = 60s;
        RelayTaskRunner daemon(relay_test_config("ws://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/"),
                               options);
        EXPECT_NE(logs.wait_for({"relay_client: backing off"}), "");
        EXPECT_TRUE(daemon.stop(3s));
        EXPECT_EQ(logs.count({"relay_client: shutdown signal"}), 0u);
    }
}

// A shutdown that comes while an attempt is ending must still end the task: the two finish together
// here again and again (each attempt is refused at once).
TEST(RelayReconnect, ShutdownIsNotLostWhenItMeetsTheEndOfAnAttempt) {
    const std::string url = "ws://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/";
    RelayOptions options = fast_relay_options();
    options.timings.backoff_unit = 1ms;
    options.timings.backoff_cap = 2ms;
    for (int i = 0; i < 60; ++i) {
        RelayTaskRunner daemon(relay_test_config(url), options);
        // Staggered so that some shutdowns land right where an attempt is refused.
        std::this_thread::sleep_for(std::chrono::microseconds(50 * i));
        ASSERT_TRUE(daemon.stop(5s)) << "iteration " << i;
    }
}

}  // namespace
}  // namespace tandrel
