// The shared HTTP client against scripted loopback servers (plain sockets and OpenSSL, not Beast).
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>

#include "fixtures/temp_dir.hpp"
#include "net/http_client.hpp"
#include "support/http_script_server.hpp"
#include "support/run_async.hpp"
#include "support/test_tls.hpp"

namespace tandrel::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test_support::chunk;
using test_support::chunked_head;
using test_support::http_response;
using test_support::HttpScript;
using test_support::HttpStep;
using test_support::kLastChunk;
using test_support::RecordedRequest;
using test_support::run_async;
using test_support::ScriptedHttpServer;

std::shared_ptr<HttpClient> make_client(HttpClientOptions options = {}) {
    auto client = HttpClient::create(std::move(options));
    EXPECT_TRUE(client.has_value());
    return *client;
}

ScriptedHttpServer::Handler reply_with(HttpScript script) {
    return [script](const RecordedRequest&) { return script; };
}

std::expected<HttpReply, HttpError> fetch(const HttpClient& client, HttpRequest request) {
    return test_support::run_async([&]() -> asio::awaitable<std::expected<HttpReply, HttpError>> {
        co_return co_await client.fetch(std::move(request));
    });
}

struct StreamOutcome {
    unsigned status = 0;
    std::vector<std::string> pieces;
    std::optional<HttpError> error;
};

// Sends the request and collects every body piece as delivered, up to the first error.
StreamOutcome stream(const HttpClient& client, HttpRequest request,
                     std::optional<std::chrono::milliseconds> idle = std::nullopt) {
    return test_support::run_async([&]() -> asio::awaitable<StreamOutcome> {
        StreamOutcome outcome;
        auto response = co_await client.send(std::move(request));
        if (!response) {
            outcome.error = response.error();
            co_return outcome;
        }
        outcome.status = response->status();
        for (;;) {
            auto piece = co_await response->next_piece(idle);
            if (!piece) {
                outcome.error = piece.error();
                break;
            }
            if (!*piece) break;
            outcome.pieces.push_back(**piece);
        }
        co_return outcome;
    });
}

TEST(HttpClient, SendsHeadersInOrderWithDuplicatesAndReadsTheReply) {
    ScriptedHttpServer server(reply_with({HttpStep::send(http_response(201, "Created", R"({"ok":true})"))}));
    auto client = make_client();
    auto reply = fetch(
        *client, HttpRequest("POST", server.url("/v1/chat?x=1"),
                             {{"content-type", "application/json"}, {"X-Empty", ""}, {"Content-Type", "text/plain"}},
                             std::string(R"({"prompt":"hi"})")));
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->status, 201u);
    EXPECT_EQ(reply->status_text, "201 Created");
    EXPECT_EQ(reply->body, R"({"ok":true})");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/chat?x=1");
    EXPECT_EQ(r.body, R"({"prompt":"hi"})");
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"host", "content-type", "X-Empty", "Content-Type", "accept",
                                               "content-length"}));
    EXPECT_EQ(r.header_values("content-type"), (std::vector<std::string>{"application/json", "text/plain"}));
    EXPECT_EQ(r.header_values("host"), (std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())}));
    EXPECT_EQ(r.header_values("accept"), (std::vector<std::string>{"*/*"}));
}

TEST(HttpClient, GetWithoutBodySendsNoContentLengthAndKeepsAGivenAccept) {
    ScriptedHttpServer server(reply_with({HttpStep::send(http_response(200, "OK", "x"))}));
    auto reply = fetch(*make_client(), HttpRequest("GET", server.url("/"), {{"Accept", "application/json"}}));
    ASSERT_TRUE(reply);
    auto r = server.requests().at(0);
    EXPECT_EQ(r.method, "GET");
    EXPECT_TRUE(r.header_values("content-length").empty());
    EXPECT_EQ(r.header_values("accept"), (std::vector<std::string>{"application/json"}));
}

TEST(HttpClient, RefusesUnsafeHeadersAndBadUrlsBeforeSendingAndNeverEchoesSecrets) {
    ScriptedHttpServer server(reply_with({HttpStep::send(http_response(200, "OK", ""))}));
    auto client = make_client();
    struct Case {
        const char* what;
        HttpRequest request;
    };
    const std::string url = server.url("/p?token=SECRETQ");
    std::vector<Case> cases = {
        {"CR LF in value", HttpRequest("GET", url, {{"Authorization", "Bearer SECRETV\r\nX-Evil: 1"}})},
        {"LF in value", HttpRequest("GET", url, {{"Authorization", "SECRETV\n"}})},
        {"NUL in value", HttpRequest("GET", url, {{"Authorization", std::string("SECRETV\0x", 9)}})},
        {"CR in name", HttpRequest("GET", url, {{"X-A\r\nB", "v"}})},
        {"empty name", HttpRequest("GET", url, {{"", "v"}})},
        {"space in name", HttpRequest("GET", url, {{"X A", "v"}})},
        {"bad method", HttpRequest("GE T", url)},
        {"empty url", HttpRequest("GET", "")},
        {"relative url", HttpRequest("GET", "/only/path?token=SECRETQ")},
        {"other scheme", HttpRequest("GET", "ftp://127.0.0.1/x?token=SECRETQ")},
    };
    for (auto& c : cases) {
        auto reply = fetch(*client, c.request);
        ASSERT_FALSE(reply) << c.what;
        EXPECT_EQ(reply.error().kind, HttpErrorKind::BadRequest) << c.what;
        EXPECT_EQ(reply.error().text.find("SECRET"), std::string::npos) << c.what << ": " << reply.error().text;
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClient, ErrorTextsNameTheAddressWithoutQueryOrUserInfo) {
    const auto port = ScriptedHttpServer(reply_with({})).port();  // closed again at once
    auto reply = fetch(*make_client(), HttpRequest("GET", "http://user:SECRETP@127.0.0.1:" + std::to_string(port) +
                                                              "/auth/users/u1/pubkeys?key=SECRETQ"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpErrorKind::Connect);
    EXPECT_NE(reply.error().text.find("http://127.0.0.1:" + std::to_string(port) + "/auth/users/u1/pubkeys"),
              std::string::npos)
        << reply.error().text;
    EXPECT_EQ(reply.error().text.find("SECRET"), std::string::npos) << reply.error().text;
}

TEST(HttpClient, StreamsChunkedBodyPieceByPieceAsItArrives) {
    // The second piece comes 300 ms after the first; a client that gathered the body would hand both
    // over together.
    ScriptedHttpServer server(
        reply_with({HttpStep::send(chunked_head()), HttpStep::send(chunk("data: a\n\n")), HttpStep::delay(300ms),
                    HttpStep::send(chunk("data: b\n\n")), HttpStep::send(std::string(kLastChunk))}));
    auto started = std::chrono::steady_clock::now();
    auto outcome = test_support::run_async([&]() -> asio::awaitable<std::vector<std::pair<std::string, double>>> {
        std::vector<std::pair<std::string, double>> seen;
        auto response = co_await make_client()->send(HttpRequest("GET", server.url("/s")));
        EXPECT_TRUE(response);
        if (!response) co_return seen;
        while (true) {
            auto piece = co_await response->next_piece();
            EXPECT_TRUE(piece);
            if (!piece || !*piece) break;
            seen.emplace_back(**piece,
                              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        }
        co_return seen;
    });
    ASSERT_EQ(outcome.size(), 2u);
    EXPECT_EQ(outcome[0].first, "data: a\n\n");
    EXPECT_EQ(outcome[1].first, "data: b\n\n");
    EXPECT_GE(outcome[1].second - outcome[0].second, 0.2);  // the first came before the delay ended
}

TEST(HttpClient, StreamedBodiesHaveNoCapButWholeReadsDo) {
    const std::string big(64 * 1024, 'x');
    ScriptedHttpServer server(reply_with({HttpStep::send(http_response(200, "OK", big))}));
    auto client = make_client({.max_body_bytes = 1000});
    auto streamed = stream(*client, HttpRequest("GET", server.url("/")));
    ASSERT_FALSE(streamed.error) << streamed.error->text;
    std::string joined;
    for (auto& p : streamed.pieces) joined += p;
    EXPECT_EQ(joined, big);

    auto whole = fetch(*client, HttpRequest("GET", server.url("/")));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().kind, HttpErrorKind::BodyTooLarge);
}

TEST(HttpClient, BodyEndsAtCloseWhenNoLengthIsGiven) {
    ScriptedHttpServer server(reply_with({HttpStep::send("HTTP/1.1 200 OK\r\n\r\nuntil close")}));
    auto reply = fetch(*make_client(), HttpRequest("GET", server.url("/")));
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->body, "until close");
}

TEST(HttpClient, CloseMidBodyIsAReadError) {
    ScriptedHttpServer server(
        reply_with({HttpStep::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten!!"), HttpStep::close()}));
    auto outcome = stream(*make_client(), HttpRequest("GET", server.url("/")));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind, HttpErrorKind::Read) << outcome.error->text;
    std::string joined;
    for (auto& p : outcome.pieces) joined += p;
    EXPECT_EQ(joined, "only ten!!");
}

TEST(HttpClient, TotalLimitCoversTheWholeExchange) {
    {  // stalled before the head
        ScriptedHttpServer server(reply_with({HttpStep::stall()}));
        auto start = std::chrono::steady_clock::now();
        auto reply = fetch(*make_client({.total_timeout = 300ms}), HttpRequest("GET", server.url("/q?secret=1")));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, HttpErrorKind::Timeout);
        EXPECT_EQ(reply.error().text.find("secret"), std::string::npos);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
    {  // stalled mid-body, with pieces arriving until then
        ScriptedHttpServer server(
            reply_with({HttpStep::send(chunked_head()), HttpStep::send(chunk("a")), HttpStep::stall()}));
        auto outcome = stream(*make_client({.total_timeout = 400ms}), HttpRequest("GET", server.url("/")));
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->kind, HttpErrorKind::Timeout);
        EXPECT_EQ(outcome.pieces, (std::vector<std::string>{"a"}));
    }
}

TEST(HttpClient, IdleLimitEndsAQuietStreamBeforeTheTotalLimit) {
    ScriptedHttpServer server(
        reply_with({HttpStep::send(chunked_head()), HttpStep::send(chunk("a")), HttpStep::stall()}));
    auto outcome = stream(*make_client({.total_timeout = 60s}), HttpRequest("GET", server.url("/")), 200ms);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind, HttpErrorKind::Idle) << outcome.error->text;
    EXPECT_EQ(outcome.pieces, (std::vector<std::string>{"a"}));
}

TEST(HttpClient, CancellingARequestEndsItAtOnceAndClosesTheConnection) {
    ScriptedHttpServer server(reply_with({HttpStep::stall()}));
    auto client = make_client({.total_timeout = 60s});
    auto start = std::chrono::steady_clock::now();
    auto cancelled = test_support::run_async([&]() -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
        auto winner =
            co_await (client->fetch(HttpRequest("GET", server.url("/"))) || timer.async_wait(asio::use_awaitable));
        co_return winner.index() == 1;
    });
    EXPECT_TRUE(cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The stalled server thread ends only when the client's side of the connection is closed; the
    // server's destructor joins it, so reaching the end of the test shows the connection went away.
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAllowedAndWithinTheLimit) {
    ScriptedHttpServer server([](const RecordedRequest& r) -> HttpScript {
        if (r.target == "/final") return {HttpStep::send(http_response(200, "OK", "done"))};
        int hop = std::stoi(r.target.substr(1));
        return {HttpStep::send(http_response(
            302, "Found", "", {"Location: /" + (hop == 3 ? std::string("final") : std::to_string(hop + 1))}))};
    });
    auto none = fetch(*make_client(), HttpRequest("GET", server.url("/1")));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 302u);

    auto followed = fetch(*make_client({.max_redirects = 3}), HttpRequest("GET", server.url("/1")));
    ASSERT_TRUE(followed) << followed.error().text;
    EXPECT_EQ(followed->body, "done");

    auto too_many = fetch(*make_client({.max_redirects = 2}), HttpRequest("GET", server.url("/1")));
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().kind, HttpErrorKind::Redirect);
    // Named by the address that asked for the redirect past the limit, without its query.
    EXPECT_EQ(too_many.error().text,
              "redirect http://127.0.0.1:" + std::to_string(server.port()) + "/3: too many redirects (more than 2)");
}

// Interim answers before the final one are passed over, whether the body is then read whole or piece by
// piece, and whether they come in one write with the final head or apart from it; 101 stays final.
TEST(HttpClient, InterimAnswersArePassedOverForTheFinalOne) {
    ScriptedHttpServer server([](const RecordedRequest& r) -> HttpScript {
        if (r.target == "/together")
            return {HttpStep::send(std::string(test_support::kInterimHeads) + http_response(200, "OK", "final"))};
        if (r.target == "/apart")
            return {HttpStep::send("HTTP/1.1 100 Continue\r\n\r\n"),
                    HttpStep::delay(20ms),
                    HttpStep::send("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"),
                    HttpStep::delay(20ms),
                    HttpStep::send(chunked_head(201, "Created")),
                    HttpStep::send(chunk("pie")),
                    HttpStep::send(chunk("ces")),
                    HttpStep::send(std::string(kLastChunk))};
        if (r.target == "/error")
            return {HttpStep::send(std::string(test_support::kInterimHeads) + http_response(503, "Busy", "later"))};
        return {HttpStep::send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n")};
    });
    auto client = make_client();
    auto together = fetch(*client, HttpRequest("GET", server.url("/together")));
    ASSERT_TRUE(together) << together.error().text;
    EXPECT_EQ(together->status, 200u);
    EXPECT_EQ(together->body, "final");

    auto apart = run_async([&]() -> asio::awaitable<std::expected<std::string, HttpError>> {
        auto response = co_await client->send(HttpRequest("GET", server.url("/apart")));
        if (!response) co_return std::unexpected(response.error());
        EXPECT_EQ(response->status(), 201u);
        EXPECT_EQ(response->header("link"), std::nullopt);
        std::string body;
        for (;;) {
            auto piece = co_await response->next_piece();
            if (!piece) co_return std::unexpected(piece.error());
            if (!*piece) co_return body;
            body += **piece;
        }
    });
    ASSERT_TRUE(apart) << apart.error().text;
    EXPECT_EQ(*apart, "pieces");

    auto error = fetch(*client, HttpRequest("GET", server.url("/error")));
    ASSERT_TRUE(error) << error.error().text;
    EXPECT_EQ(error->status_text, "503 Service Unavailable");
    EXPECT_EQ(error->body, "later");

    auto upgrade = run_async([&] { return client->send(HttpRequest("GET", server.url("/upgrade"))); });
    ASSERT_TRUE(upgrade) << upgrade.error().text;
    EXPECT_EQ(upgrade->status(), 101u);
}

TEST(HttpClient, StatusTextsUseStandardPhrases) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    EXPECT_EQ(status_text(103), "103 Early Hints");
    EXPECT_EQ(status_text(425), "425 Too Early");
    EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

class HttpClientTls : public ::testing::Test {
protected:
    static std::filesystem::path write_ca(const velmora_test::TempDir& dir, const std::string& pem) {
        auto path = dir / "ca.pem";
        std::ofstream(path) << pem;
        return path;
    }
    velmora_test::TempDir dir_;
};

TEST_F(HttpClientTls, RefusesACertificateNoTrustedAuthoritySigned) {
    auto certs = test_support::make_test_certificates("localhost");
    ScriptedHttpServer server(reply_with({HttpStep::send(http_response(200, "OK", "secret body"))}),
                              test_support::ServerTlsPem{certs.server_cert_pem, certs.server_key_pem});
    auto reply = fetch(*make_client(), HttpRequest("GET", server.url("/", "localhost")));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpErrorKind::Tls) << reply.error().text;
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTls, AcceptsATrustedCertificateForItsNamesOnly) {
    auto certs = test_support::make_test_certificates("localhost");
    ScriptedHttpServer server(reply_with({HttpStep::send(http_response(200, "OK", "hello"))}),
                              test_support::ServerTlsPem{certs.server_cert_pem, certs.server_key_pem});
    auto client = make_client({.extra_ca_file = write_ca(dir_, certs.ca_pem)});
    for (const char* host : {"localhost", "127.0.0.1"}) {
        auto reply = fetch(*client, HttpRequest("GET", server.url("/", host)));
        ASSERT_TRUE(reply) << host << ": " << reply.error().text;
        EXPECT_EQ(reply->body, "hello");
    }

    auto other = test_support::make_test_certificates("other.test");
    ScriptedHttpServer wrong_name(reply_with({HttpStep::send(http_response(200, "OK", "x"))}),
                                  test_support::ServerTlsPem{other.server_cert_pem, other.server_key_pem});
    auto refused = fetch(*make_client({.extra_ca_file = write_ca(dir_, other.ca_pem)}),
                         HttpRequest("GET", wrong_name.url("/", "localhost")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::Tls) << refused.error().text;
}

TEST(HttpClient, HeaderValidity) {
    EXPECT_TRUE(is_valid_header_name("X-Api-Key"));
    EXPECT_FALSE(is_valid_header_name("X:Y"));
    EXPECT_TRUE(is_valid_header_value("a\tb c"));
    EXPECT_FALSE(is_valid_header_value("a\x7f"));
    EXPECT_FALSE(is_valid_header_value("a\x01"));
}

}  // namespace
}  // namespace tandrel::net
