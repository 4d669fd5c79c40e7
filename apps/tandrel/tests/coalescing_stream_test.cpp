// The layer under the WebSocket client that gathers small writes: what one round of the strand writes
// reaches the stream below in one write and in order, with what the next few rounds add to it, a large
// write on an idle stream goes straight
// through, a failure fails every later write, a peer that takes nothing holds the writer back, and a
// teardown waits for everything gathered to go out.
#include <gtest/gtest.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "net/coalescing_stream.hpp"

namespace tandrel::net {
namespace {

using boost::system::error_code;

// What the stream below saw, and how it answers: at once, with a failure, or not until released.
struct Below {
    std::vector<std::string> writes;
    error_code failure;
    bool holding = false;
    std::vector<asio::any_completion_handler<void()>> held;  // each with its outcome bound
};

class RecordingStream {
public:
    using executor_type = asio::any_io_executor;
    RecordingStream(executor_type executor, Below& below) : executor_(std::move(executor)), below_(below) {}
    executor_type get_executor() { return executor_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers&, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler) { asio::post(executor_, asio::append(std::move(handler), error_code{}, 0)); }, token);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& bytes) {
                std::string copy(asio::buffer_size(bytes), '\0');
                asio::buffer_copy(asio::buffer(copy), bytes);
                below_.writes.push_back(copy);
                if (below_.holding) {
                    below_.held.emplace_back([handler = std::move(handler), size = copy.size()]() mutable {
                        std::move(handler)(error_code{}, size);
                    });
                    return;
                }
                const std::size_t taken = below_.failure ? 0 : copy.size();
                asio::post(executor_, asio::append(std::move(handler), below_.failure, taken));
            },
            token, buffers);
    }

private:
    executor_type executor_;
    Below& below_;
};

using Stream = CoalescingStream<RecordingStream>;

// The outcome of one write through the layer.
struct Written {
    bool done = false;
    error_code ec;
    std::size_t size = 0;
};

void write(Stream& stream, const std::string& bytes, Written& result) {
    stream.async_write_some(asio::buffer(bytes), [&result](error_code ec, std::size_t size) {
        result = Written{true, ec, size};
    });
}

TEST(CoalescingStream, SmallWritesOfOneRoundReachTheStreamBelowInOneWriteInOrder) {
    asio::io_context io;
    Below below;
    Stream stream(io.get_executor(), below);
    const std::vector<std::string> frames = {"first ", "second ", "third"};
    std::vector<Written> results(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) write(stream, frames[i], results[i]);
    io.run();
    ASSERT_EQ(below.writes, std::vector<std::string>{"first second third"});
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(results[i].done);
        EXPECT_FALSE(results[i].ec);
        EXPECT_EQ(results[i].size, frames[i].size());
    }
}

// Each write made when the one before it has completed, as an invocation writes its end frame after
// its output: the first few share a write, and a writer that writes in every round is not held back
// for more than a few rounds.
TEST(CoalescingStream, WritesOfTheNextRoundsJoinTheWriteForAFewRoundsOnly) {
    asio::io_context io;
    Below below;
    Stream stream(io.get_executor(), below);
    constexpr int kFrames = 24;
    std::string expected;
    for (int i = 0; i < kFrames; ++i) expected += "frame " + std::to_string(i) + ";";
    int next = 0;
    std::function<void()> write_next = [&] {
        if (next == kFrames) return;
        const std::string frame = "frame " + std::to_string(next++) + ";";
        stream.async_write_some(asio::buffer(frame), [&](error_code ec, std::size_t) {
            if (!ec) write_next();
        });
    };
    write_next();
    io.run();
    std::string seen;
    for (const auto& w : below.writes) seen += w;
    EXPECT_EQ(seen, expected);
    // The first frame's round, the one its completion was queued in, and the rounds let run after it.
    const std::size_t most_per_write = Stream::kMaxDeferrals + 2;
    ASSERT_GE(below.writes.size(), kFrames / most_per_write);
    for (const auto& w : below.writes) {
        EXPECT_GT(std::count(w.begin(), w.end(), ';'), 1) << w;
        EXPECT_LE(std::count(w.begin(), w.end(), ';'), most_per_write) << w;
    }
}

// A terminal's bulk output is not held back for the rounds after it.
TEST(CoalescingStream, GatheredBulkGoesOutWithoutWaitingForTheNextRounds) {
    asio::io_context io;
    Below below;
    Stream stream(io.get_executor(), below);
    const std::string large(Stream::kDirectBytes, 'x');
    Written first, later;
    write(stream, "first", first);
    stream.async_write_some(asio::buffer(large), [&](error_code, std::size_t) { write(stream, "later", later); });
    io.run();
    ASSERT_EQ(below.writes.size(), 2u);
    EXPECT_EQ(below.writes[0], "first" + large);
    EXPECT_EQ(below.writes[1], "later");
    EXPECT_TRUE(first.done);
    EXPECT_TRUE(later.done);
}

TEST(CoalescingStream, ALargeWriteOnAnIdleStreamGoesStraightThroughAndWhatFollowsWaitsForIt) {
    asio::io_context io;
    Below below;
    Stream stream(io.get_executor(), below);
    const std::string large(Stream::kDirectBytes, 'x');
    Written big, small;
    write(stream, large, big);
    write(stream, "after", small);
    io.run();
    ASSERT_EQ(below.writes.size(), 2u);
    EXPECT_EQ(below.writes[0], large);
    EXPECT_EQ(below.writes[1], "after");
    EXPECT_EQ(big.size, large.size());
    EXPECT_TRUE(small.done);
}

TEST(CoalescingStream, AFailedWriteFailsEveryLaterWrite) {
    asio::io_context io;
    Below below;
    below.failure = asio::error::connection_reset;
    Stream stream(io.get_executor(), below);
    Written gathered, later;
    write(stream, "gathered", gathered);
    io.run();
    EXPECT_FALSE(gathered.ec);  // it was taken before the stream below failed
    io.restart();
    write(stream, "later", later);
    io.run();
    EXPECT_EQ(later.ec, asio::error::connection_reset);
    EXPECT_EQ(later.size, 0u);
    EXPECT_EQ(below.writes.size(), 1u);
}

TEST(CoalescingStream, APeerThatTakesNothingHoldsTheWriterBack) {
    asio::io_context io;
    Below below;
    below.holding = true;
    Stream stream(io.get_executor(), below);
    const std::string chunk(64u << 10, 'c');
    std::vector<Written> results(8);
    for (auto& result : results) write(stream, chunk, result);
    io.run();
    // The first went straight to the stream below and waits there; the gathered ones complete while
    // less than the held amount waits, the rest wait for the stream below.
    std::size_t completed = 0;
    for (const auto& result : results) completed += result.done ? 1 : 0;
    EXPECT_GE(completed, 3u);
    EXPECT_LT(completed, results.size());
    below.holding = false;
    for (auto& handler : below.held) asio::post(io, std::move(handler));
    below.held.clear();
    io.restart();
    io.run();
    for (const auto& result : results) EXPECT_TRUE(result.done);
    std::string seen;
    for (const auto& bytes : below.writes) seen += bytes;
    EXPECT_EQ(seen.size(), chunk.size() * results.size());
}

TEST(CoalescingStream, GatheredBytesJoinTheWritesOfTheRoundUntilTheStreamFailsOrFills) {
    asio::io_context io;
    Below below;
    Stream stream(io.get_executor(), below);
    Written first;
    write(stream, "written ", first);
    EXPECT_TRUE(stream.gather(8, [](std::string& out) { out += "gathered"; }));
    io.run();
    EXPECT_EQ(below.writes, std::vector<std::string>{"written gathered"});

    below.holding = true;  // a peer that takes nothing: the held amount fills, then gathering stops
    const std::string chunk(Stream::kHeldBytes / 4, 'g');
    int taken = 0;
    while (taken < 16 && stream.gather(chunk.size(), [&](std::string& out) { out += chunk; })) ++taken;
    EXPECT_GE(taken, 4);
    EXPECT_LT(taken, 16);

    below.holding = false;
    below.failure = asio::error::broken_pipe;
    for (auto& handler : below.held) asio::post(io, std::move(handler));
    below.held.clear();
    io.restart();
    io.run();
    io.restart();
    io.run();
    EXPECT_FALSE(stream.gather(1, [](std::string& out) { out += "x"; }));  // after the failure
}

TEST(CoalescingStream, ADrainWaitsForEverythingGatheredToGoOut) {
    asio::io_context io;
    Below below;
    below.holding = true;
    Stream stream(io.get_executor(), below);
    Written result;
    bool drained = false;
    write(stream, "closing frame", result);
    stream.async_drain([&] { drained = true; });
    io.run();
    EXPECT_FALSE(drained);
    ASSERT_EQ(below.held.size(), 1u);
    asio::post(io, std::move(below.held.front()));
    io.restart();
    io.run();
    EXPECT_TRUE(drained);
}

}  // namespace
}  // namespace tandrel::net
