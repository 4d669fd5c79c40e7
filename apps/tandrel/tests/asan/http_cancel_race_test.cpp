// Cancels racing the end of HTTP client operations, thousands of times, on a runtime of several threads.
// This binary is built with AddressSanitizer: a cancellation that reaches an operation after it has
// ended and freed its state is reported as a use after free instead of passing unnoticed.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "net/http_client.hpp"
#include "net/own_strand.hpp"
#include "support/http_script_server.hpp"

namespace tandrel {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::chunk;
using test_support::chunked_head;
using test_support::HttpScript;
using test_support::HttpStep;
using test_support::kLastChunk;
using test_support::RecordedRequest;
using test_support::ScriptedHttpServer;

constexpr int kWorkers = 8;

asio::awaitable<void> sleep_for(Clock::duration delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

// How many races each side won; both must have won some for the race to have been run at all.
struct Tally {
    std::atomic<int> operation{0};
    std::atomic<int> cancel{0};
};
struct Wins {
    int operation = 0;
    int cancel = 0;
};

// `rounds` races of one worker. The delay of the cancelling timer follows the operation's own length
// (longer after the cancel won, shorter after the operation won), so the cancel keeps meeting the
// operation's end.
template <class Race>
asio::awaitable<void> race_rounds(Race& race, int rounds, Tally& tally, unsigned seed) {
    std::mt19937 random(seed);
    double bound_ns = 50'000;
    for (int i = 0; i < rounds; ++i) {
        std::uniform_real_distribution<double> pick(0, 2 * bound_ns);
        const std::size_t winner = co_await race(std::chrono::nanoseconds(static_cast<std::int64_t>(pick(random))));
        ++(winner == 0 ? tally.operation : tally.cancel);
        bound_ns = std::max(winner == 0 ? bound_ns * 0.9 : bound_ns * 1.1, 1'000.0);
    }
}

// kWorkers concurrent workers, each on a strand of its own as every caller of the client in the daemon
// is, run by four threads: the cancel of a race and the end of the operation it cancels happen on
// different threads.
template <class Race>
Wins race_everywhere(int rounds, Race race) {
    Tally tally;
    asio::io_context io;
    std::vector<std::future<void>> done;
    for (int w = 0; w < kWorkers; ++w)
        done.push_back(
            asio::co_spawn(asio::make_strand(io), race_rounds(race, rounds, tally, w + 1), asio::use_future));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
    for (auto& thread : threads) thread.join();
    for (auto& d : done) d.get();
    return Wins{tally.operation.load(), tally.cancel.load()};
}

void expect_both_sides_won(Wins wins, const char* what) {
    EXPECT_GT(wins.operation, 0) << what;
    EXPECT_GT(wins.cancel, 0) << what;
}

std::shared_ptr<net::HttpClient> make_client() {
    net::HttpClientOptions options;
    options.total_timeout = 20s;
    return *net::HttpClient::create(options);
}

HttpScript answer(const RecordedRequest&) {
    return {HttpStep::send(chunked_head(200, "OK", {"Content-Type: text/plain"})), HttpStep::send(chunk("first ")),
            HttpStep::send(chunk("second")), HttpStep::send(std::string(kLastChunk))};
}

TEST(HttpClientCancelRace, CancelsThatRaceTheEndOfSendsAndBodyReadsTouchNothingFreed) {
    ScriptedHttpServer server(answer);
    auto client = make_client();
    const std::string url = server.url("/race");
    auto request = [&] { return net::HttpRequest("GET", url); };
    constexpr int kRounds = 150;

    expect_both_sides_won(race_everywhere(kRounds,
                                          [&](Clock::duration delay) -> asio::awaitable<std::size_t> {
                                              auto first = co_await (client->send(request()) || sleep_for(delay));
                                              co_return first.index();
                                          }),
                          "send");
    expect_both_sides_won(race_everywhere(kRounds,
                                          [&](Clock::duration delay) -> asio::awaitable<std::size_t> {
                                              auto response = co_await client->send(request());
                                              EXPECT_TRUE(response);
                                              if (!response) co_return 0;
                                              auto first = co_await (response->read_body() || sleep_for(delay));
                                              co_return first.index();
                                          }),
                          "read_body");
    expect_both_sides_won(race_everywhere(kRounds,
                                          [&](Clock::duration delay) -> asio::awaitable<std::size_t> {
                                              auto response = co_await client->send(request());
                                              EXPECT_TRUE(response);
                                              if (!response) co_return 0;
                                              auto first = co_await (response->next_piece() || sleep_for(delay));
                                              co_return first.index();
                                          }),
                          "next_piece");
}

TEST(HttpClientCancelRace, WorkOnAStrandOfItsOwnEndsRacingCancelsCleanly) {
    // No network: the work is a timer on a strand of its own, raced by a timer of the caller.
    auto work = [](Clock::duration d) -> asio::awaitable<int> {
        co_await sleep_for(d);
        co_return 7;
    };
    expect_both_sides_won(race_everywhere(5'000,
                                          [&](Clock::duration delay) -> asio::awaitable<std::size_t> {
                                              auto first =
                                                  co_await (net::on_own_strand(work(20us)) || sleep_for(delay));
                                              if (first.index() == 0) {
                                                  EXPECT_EQ(std::get<0>(first), 7);
                                              }
                                              co_return first.index();
                                          }),
                          "own strand");
}

}  // namespace
}  // namespace tandrel
