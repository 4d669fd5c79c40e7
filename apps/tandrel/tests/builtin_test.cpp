// The built-ins "now" and "echo-builtin", the health and kind texts of all four, and the factory.
#include <gtest/gtest.h>

#include "adapter/builtin.hpp"
#include "support/pattern.hpp"
#include "support/run_async.hpp"
#include "util/unix_time.hpp"

namespace tandrel {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::system_clock;
using test_support::run_async;

// What invoke() below hands back: the adapter's own result, and the items left in the channel once
// the coroutine had finished. The two are separate, since a run can succeed and still leave no
// items.
struct RunOutcome {
    InvokeResult result;
    std::vector<OutputItem> items;
};

// Runs one invocation with a channel large enough for the whole output, then drains it.
RunOutcome invoke(const Adapter& adapter, std::string prompt, bool receiver_gone = false) {
    return run_async([&]() -> asio::awaitable<RunOutcome> {
        auto [tx, rx] = sync::make_channel<OutputItem>(kOutputChannelCapacity);
        // Closed before the adapter starts, so even its first send meets a channel without a
        // receiver.
        if (receiver_gone) rx.close();
        // The fields are filled by position, so a change in the member order of InvokeRequest has
        // to be followed here.
        InvokeRequest request{"dev", "room", std::move(prompt), std::nullopt, nullptr, {}};
        RunOutcome run{co_await adapter.invoke(std::move(request), std::move(tx)), {}};
        while (auto item = rx.try_recv()) run.items.push_back(std::move(*item));
        co_return run;
    });
}

// The fixed third line of the report. It is compared byte for byte, full-width brackets and line
// break included.
const std::string kNote = "local_iso=（需要 date 库, builtin 暂仅给秒）\n";

TEST(NowBuiltin, ReportsMillisecondsAndWholeSecondsOfTheClock) {
    const auto epoch = system_clock::time_point{};
    // Seconds are cut, not rounded: 999 ms gives 0 and 1999 ms gives 1.
    EXPECT_EQ(now_report(epoch + milliseconds(999)), "unix_ms=999\nunix_s=0\n" + kNote);
    EXPECT_EQ(now_report(epoch + milliseconds(1999)), "unix_ms=1999\nunix_s=1\n" + kNote);
    // A clock before the epoch is reported as 0 in both lines, never as a negative number.
    EXPECT_EQ(now_report(epoch - milliseconds(5000)), "unix_ms=0\nunix_s=0\n" + kNote);
    // A present-day value, which does not fit in 32 bits.
    EXPECT_EQ(now_report(epoch + milliseconds(1'700'000'000'123)),
              "unix_ms=1700000000123\nunix_s=1700000000\n" + kNote);
}

TEST(NowBuiltin, InvokeSendsTheCurrentTimeThenEnd) {
    auto adapter = make_builtin_adapter("now");
    ASSERT_TRUE(adapter);
    // The readings before and after bracket the invocation, so the reported time can be checked
    // without a fixed clock.
    const auto before = unix_millis_now();
    const RunOutcome run = invoke(*adapter, "ignored prompt");
    const auto after = unix_millis_now();
    ASSERT_TRUE(run.result);
    ASSERT_EQ(run.items.size(), 2u);
    EXPECT_EQ(run.items[0].kind, OutputItem::Kind::Stdout);
    EXPECT_EQ(run.items[1].kind, OutputItem::Kind::End);
    const auto m = test_support::Pattern("unix_ms=(\\d+)\nunix_s=(\\d+)\n(.*\n)").match_whole(run.items[0].bytes);
    ASSERT_TRUE(m) << run.items[0].bytes;
    const long long ms = std::stoll((*m)[1]);
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    // Both numbers must come from one clock reading; two readings could fall on either side of a
    // second's boundary.
    EXPECT_EQ(std::stoll((*m)[2]), ms / 1000);
    EXPECT_EQ((*m)[3], kNote);
}

TEST(EchoBuiltin, AnswersThePromptExactlyWithALineBreak) {
    auto adapter = make_builtin_adapter("echo-builtin");
    ASSERT_TRUE(adapter);
    // Nothing is trimmed or normalised: the empty prompt still gives one Stdout item holding a
    // lone line break, and the prompt ending in "\r\n" gets a further "\n".
    for (const std::string prompt : {"  padded  ", "", "two\nlines\r\n", "中文　全角 \xF0\x9F\x98\x80"}) {
        const RunOutcome run = invoke(*adapter, prompt);
        ASSERT_TRUE(run.result);
        ASSERT_EQ(run.items.size(), 2u) << prompt;
        EXPECT_EQ(run.items[0].kind, OutputItem::Kind::Stdout);
        EXPECT_EQ(run.items[0].bytes, prompt + "\n");
        EXPECT_EQ(run.items[1].kind, OutputItem::Kind::End);
    }
}

TEST(Builtins, FinishOkWhenTheReceiverIsGone) {
    for (const char* name : {"now", "echo-builtin"}) {
        const RunOutcome run = invoke(*make_builtin_adapter(name), "x", /*receiver_gone=*/true);
        // A closed channel is no error to a built-in: the result is still a success, though
        // nothing was delivered.
        EXPECT_TRUE(run.result) << name;
        EXPECT_TRUE(run.items.empty()) << name;
    }
}

TEST(Builtins, FactoryMatchesNamesExactlyAndGivesKindAndHealthTexts) {
    struct Known {
        std::string name, kind, health;
    };
    const std::vector<Known> known = {
        {"now", "builtin:now", "builtin now"},
        {"echo-builtin", "builtin:echo", "builtin echo (不调外部 echo)"},
        {"fs-read", "builtin:fs-read", "builtin fs-read (受 gate.allowed_paths 限制)"},
        {"git-status", "builtin:git-status", "builtin git-status (需要本机有 git)"},
    };
    for (const auto& k : known) {
        auto adapter = make_builtin_adapter(k.name);
        ASSERT_TRUE(adapter) << k.name;
        EXPECT_EQ(adapter->id(), k.name);
        EXPECT_EQ(adapter->kind(), k.kind);
        const HealthReport health = run_async([&] { return adapter->health(); }, 1);
        EXPECT_EQ(health.text, k.health);
        EXPECT_EQ(health.duration, std::nullopt);
        EXPECT_TRUE(health.ok);
        // The first adapter is still held here, so a new object cannot have its address by chance.
        EXPECT_NE(make_builtin_adapter(k.name), adapter);  // a new object per call
    }
    // Near misses in case, spaces and underscores give null, and so does the kind text
    // "builtin:now". "echo" fails too, as the name to ask for is "echo-builtin".
    for (const char* unknown :
         {"echo", "Echo-builtin", "fs_read", "Now", "", "now ", " now", "git_status", "builtin:now"}) {
        EXPECT_EQ(make_builtin_adapter(unknown), nullptr) << '"' << unknown << '"';
    }
}

}  // namespace
}  // namespace tandrel
