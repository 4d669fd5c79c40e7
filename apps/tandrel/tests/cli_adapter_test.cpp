// The CLI adapter: mode and argument rules, program lookup, and the pseudo-terminal run with real
// /bin/sh programs.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "adapter/cli.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "support/log_capture.hpp"
#include "support/process_probe.hpp"
#include "support/run_async.hpp"
#include "sync/blocking_pool.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// A prompt takes one of two ways through plan_cli_launch. A leading terminal keyword, ended by a
// space or by the end of the prompt, gives terminal mode; the rest become one-shot arguments. Case
// counts, and a tab does not end the keyword, so "Terminal" and "terminal\tls" stay one-shot.
TEST(CliLaunchPlan, TerminalKeywordsAndOneShotArguments) {
    const struct {
        // One-shot runs put these first. Terminal mode drops them: {"--model", "x"} with
        // "terminal" starts the program without arguments.
        Args configured;
        // A blank one-shot prompt adds no argument at all, and the ideographic space U+3000 counts
        // as blank.
        std::string prompt;
        bool terminal;
        // Prompts opening with a word such as "run" or with a flag are split by shell quoting:
        // "run 'a b' c" gives run, "a b" and c. Nothing is expanded, so $HOME and * pass as they
        // are, and an unclosed quote leaves the prompt whole. Other text stays one argument,
        // spaces included. With -p or --print configured the prompt is not split, and a print flag
        // in front of further text is taken off, so that it is not passed twice.
        Args args;
        // The text after the keyword, without its leading spaces but with its trailing ones, plus
        // a line break: "--interactive x " gives "x \n". With nothing after the keyword there is
        // no input, rather than an empty line.
        std::optional<std::string> first_input;
    } cases[] = {
        {{"--model", "x"}, "terminal", true, {}, std::nullopt},
        {{}, "--terminal", true, {}, std::nullopt},
        {{}, "  interactive   git status", true, {}, "git status\n"},
        {{}, "--interactive x ", true, {}, "x \n"},
        {{}, "terminal     ", true, {}, std::nullopt},
        {{}, "Terminal", false, {"Terminal"}, std::nullopt},
        {{}, "terminal\tls", false, {"terminal\tls"}, std::nullopt},
        {{}, "terminals", false, {"terminals"}, std::nullopt},
        {{"--model", "x"},
         "ask why is the sky blue",
         false,
         {"--model", "x", "ask", "why", "is", "the", "sky", "blue"},
         std::nullopt},
        {{"--model", "x"}, " explain this file ", false, {"--model", "x", " explain this file "}, std::nullopt},
        {{"-p"}, "-p summarise the log", false, {"-p", "summarise the log"}, std::nullopt},
        {{}, "run 'a b' c", false, {"run", "a b", "c"}, std::nullopt},
        {{"a"}, "", false, {"a"}, std::nullopt},
        {{"a"}, " \t\u3000", false, {"a"}, std::nullopt},
        {{"-p"}, "--print  hello world", false, {"-p", "hello world"}, std::nullopt},
        {{"-p"}, "-p", false, {"-p", "-p"}, std::nullopt},
        {{"--print"}, "run 'a b'", false, {"--print", "run 'a b'"}, std::nullopt},
        {{}, "--flag value", false, {"--flag", "value"}, std::nullopt},
        {{}, "hello world", false, {"hello world"}, std::nullopt},
        {{}, "run", false, {"run"}, std::nullopt},
        {{}, "ask 'unclosed", false, {"ask 'unclosed"}, std::nullopt},
        {{}, "chat $HOME *", false, {"chat", "$HOME", "*"}, std::nullopt},
        {{}, "exec # only a comment", false, {"exec # only a comment"}, std::nullopt},
    };
    for (const auto& c : cases) {
        const CliLaunch launch = plan_cli_launch(c.configured, c.prompt);
        EXPECT_EQ(launch.terminal_mode, c.terminal) << c.prompt;
        EXPECT_EQ(launch.args, c.args) << c.prompt;
        EXPECT_EQ(launch.first_input, c.first_input) << c.prompt;
    }
}

TEST(CliHealth, ReportsWhereTheCommandIs) {
    velmora_test::TempDir dir;
    // The lookup asks only whether the path exists: this file has no execute permission, and the
    // folder below counts as found too.
    std::ofstream(dir / "tool") << "not even executable\n";
    std::filesystem::create_directory(dir / "folder");
    {
        // The missing first folder shows that the search goes on to the next entry. The block ends
        // this override before PATH is changed again below.
        velmora_test::ScopedEnv path("PATH", "/nonexistent:" + dir.path().string());
        EXPECT_EQ(resolve_command("tool"), (dir / "tool").string());
        EXPECT_EQ(resolve_command("folder"), (dir / "folder").string());
        EXPECT_EQ(resolve_command("absent"), std::nullopt);
        // A full path resolves to itself although PATH names neither of its folders; one that
        // leads to nothing gives nullopt.
        EXPECT_EQ(resolve_command("/bin/sh"), "/bin/sh");
        EXPECT_EQ(resolve_command((dir / "absent").string()), std::nullopt);
        const CliAdapter adapter({"c", "/bin/sh", {}});
        auto found = test_support::run_async([&] { return adapter.health(); });
        EXPECT_EQ(found.text, "command found at /bin/sh");
        EXPECT_TRUE(found.ok);
        EXPECT_FALSE(found.duration.has_value());
    }
    // With PATH removed there is no built-in list of folders to fall back on, so even sh is not
    // found, and the health text names the command as configured.
    velmora_test::ScopedEnv unset("PATH", std::nullopt);
    EXPECT_EQ(resolve_command("sh"), std::nullopt);
    const CliAdapter bare({"c", "sh", {}});
    auto missing = test_support::run_async([&] { return bare.health(); });
    EXPECT_EQ(missing.text, "command not found: sh");
    EXPECT_FALSE(missing.ok);
}

struct Session {
    std::vector<OutputItem> items;

    // Where one item ends and the next begins depends on the timing of reads, so tests compare the
    // joined text and not single items.
    std::string stdout_text() const {
        std::string all;
        for (const auto& item : items)
            if (item.kind == OutputItem::Kind::Stdout) all += item.bytes;
        return all;
    }
    std::size_t count(OutputItem::Kind kind) const {
        std::size_t n = 0;
        for (const auto& item : items) n += item.kind == kind;
        return n;
    }
};

// Runs one pseudo-terminal session on a thread of its own and collects its items up to End.
// `while_running` gets the terminal sender and the items seen so far, on each new item.
using Driver = std::function<void(sync::Sender<TerminalEvent>&, const std::string& output)>;
// The session blocks its thread until the program is done, so it gets a thread of its own while
// this one receives and can react through `while_running`. The `queued` events are in the channel
// before the session starts and have to fit its capacity, because try_send does not wait for room.
Session run_session(const std::string& program, Args args, std::optional<std::string> first_input = std::nullopt,
                    std::vector<TerminalEvent> queued = {}, Driver while_running = {}) {
    auto [out_tx, out_rx] = sync::make_channel<OutputItem>(kOutputChannelCapacity);
    auto [term_tx, term_rx] = sync::make_channel<TerminalEvent>(kTerminalChannelCapacity);
    for (auto& event : queued) term_tx.try_send(std::move(event));
    Session session;
    // The output sender moves into the runner, so the channel closes with the run and the loop
    // below cannot wait forever if End never comes. The program name and arguments are captured by
    // reference, which the join before the return keeps valid.
    std::thread runner([&, out_tx = std::move(out_tx), term_rx = std::move(term_rx)]() mutable {
        auto result = run_pty_session(program, std::move(args), std::move(first_input), std::move(out_tx),
                                      std::move(term_rx), std::make_shared<ChildWatch>());
        EXPECT_TRUE(result.has_value());
    });
    // Grows over the whole run, because a text that a driver waits for may arrive split over two
    // items.
    std::string seen;
    while (auto item = out_rx.blocking_recv()) {
        const bool end = item->kind == OutputItem::Kind::End;
        if (item->kind == OutputItem::Kind::Stdout) seen += item->bytes;
        session.items.push_back(std::move(*item));
        // End is stored before the loop stops, and the driver is not called for it. The terminal
        // sender stays open in this function until after the join, so the run does not see its
        // input close early.
        if (end) break;
        if (while_running) while_running(term_tx, seen);
    }
    runner.join();
    return session;
}

TEST(PtySession, StartsAt30By120WithTheColourVariablesAndEndsOnce) {
    velmora_test::ScopedEnv term("TERM", "dumb");  // the daemon's own value must be replaced, not doubled
    velmora_test::ScopedEnv mark("TANDREL_TEST_MARK", "kept");
    auto session = run_session("/bin/sh", {"-c", "stty size; env; exit 3"});
    const std::string out = session.stdout_text();
    // The program writes "\n"; the terminal turns it into "\r\n".
    EXPECT_NE(out.find("30 120\r\n"), std::string::npos) << out;
    // The "\n" in front and the "\r" behind pin each match to a complete line of env. The output
    // of stty comes first, so even the first variable has a line break before it.
    for (const char* line :
         {"\nTERM=xterm-256color\r", "\nCOLORTERM=truecolor\r", "\nTERM_PROGRAM=Velmora\r", "\nCLICOLOR=1\r",
          "\nFORCE_COLOR=1\r", "\nCLICOLOR_FORCE=1\r", "\nTANDREL_TEST_MARK=kept\r"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(out.find("TERM=dumb"), std::string::npos);
    EXPECT_EQ(session.count(OutputItem::Kind::End), 1u);
    EXPECT_EQ(session.items.back().kind, OutputItem::Kind::End);
    EXPECT_EQ(session.count(OutputItem::Kind::Stderr), 0u);
    EXPECT_EQ(out.find('3'), out.find("30 120"));  // the exit status never shows
}

// A silent program gives no empty Stdout item ahead of End.
TEST(PtySession, NoOutputGivesEndAlone) {
    auto session = run_session("true", {});
    ASSERT_EQ(session.items.size(), 1u);
    EXPECT_EQ(session.items[0].kind, OutputItem::Kind::End);
}

// The failure shows in the log alone: run_session still gets a successful result, and the receiver
// sees what a silent program would give.
TEST(PtySession, MissingProgramLogsAWarningAndSendsEndAlone) {
    test_support::LogCapture logs;
    auto session = run_session("no-such-program-tandrel", {"x"});
    ASSERT_EQ(session.items.size(), 1u);
    EXPECT_EQ(session.items[0].kind, OutputItem::Kind::End);
    EXPECT_EQ(logs.count({"cli adapter pty error", "program not found: no-such-program-tandrel"}), 1u);
}

// The last event, "\x04", is the terminal's end-of-file character. At the start of a line it ends
// cat's input, and with it the run.
TEST(PtySession, FirstInputComesBeforeTheCallersInput) {
    // The caller's events are queued before the run starts; they must still follow the first input.
    auto session = run_session("cat", {}, "first\n", {TerminalInput{"second\n"}, TerminalInput{"\x04"}});
    const std::string out = session.stdout_text();
    // Only the first occurrence counts, so it does not matter whether the terminal echoes the
    // input besides cat's own copy.
    const auto first = out.find("first\r\n"), second = out.find("second\r\n");
    // Both must be found before they are compared: npos is the largest value, so a missing second
    // line would pass as coming later.
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, second);
}

TEST(PtySession, ResizeEventsReachTheTerminalAsRowsAndColumns) {
    // The driver is called on each new item, and the flag makes it send its two events only once.
    bool sent = false;
    auto session = run_session("/bin/sh", {"-c", "stty size; read line; stty size"}, std::nullopt, {},
                               [&](sync::Sender<TerminalEvent>& terminal, const std::string& out) {
                                   // Waiting for the first size keeps the resize from overtaking
                                   // the first stty.
                                   if (sent || out.find("30 120") == std::string::npos) return;
                                   sent = true;
                                   // Columns come first here and rows second, while stty prints
                                   // rows first, hence "40 100" below. The line break goes after
                                   // the resize because it releases `read line` and so the second
                                   // stty.
                                   terminal.try_send(TerminalResize{100, 40});
                                   terminal.try_send(TerminalInput{"\n"});
                               });
    const std::string out = session.stdout_text();
    const auto after = out.find("40 100");
    ASSERT_NE(after, std::string::npos) << out;
    EXPECT_LT(out.find("30 120"), after);
}

TEST(PtySession, EndsOnceTheProgramExitsThoughABackgroundGrandchildHoldsTheTerminal) {
    const auto started = std::chrono::steady_clock::now();
    // The shell ignores the hangup signal and its children inherit that, so the sleep outlives the
    // shell whose terminal it holds.
    auto session = run_session("/bin/sh", {"-c", "trap '' HUP; sleep 30 & echo $!"});
    // The limit lies below the 30 s of the sleep: a run that waited for the grandchild to let go
    // of the terminal would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    // stoi stops at the "\r" after the number.
    const int grandchild = std::stoi(session.stdout_text());
    // A program that ends by itself does not take its background children along, so the test has
    // to kill this one.
    EXPECT_FALSE(test_support::process_is_dead(grandchild));
    EXPECT_EQ(::kill(grandchild, SIGKILL), 0);
    EXPECT_TRUE(test_support::becomes_dead(grandchild));
}

TEST(PtySession, MergesChunksWhileTheChannelIsCongested) {
    auto [out_tx, out_rx] = sync::make_channel<OutputItem>(kOutputChannelCapacity);
    // 50 of 64 slots taken: the run sees a congested channel from its first chunk on.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(out_tx.try_send(OutputItem::err("filler")));
    // Ends the wait below when the merged output never fills the channel; occupancy alone might
    // then never reach capacity.
    std::atomic<bool> done{false};
    std::thread runner([&, tx = std::move(out_tx)]() mutable {
        (void)run_pty_session("/bin/sh", {"-c", "printf a; sleep 0.3; printf b; sleep 0.3; head -c 300000 /dev/zero"},
                              std::nullopt, std::move(tx), std::nullopt);
        done = true;
    });
    // Leave the channel alone until the run has finished or filled it.
    while (!done && out_rx.occupancy() < out_rx.capacity()) std::this_thread::sleep_for(5ms);
    std::vector<OutputItem> items;
    while (auto item = out_rx.blocking_recv()) {
        // Only the fillers were sent as Stderr, so this leaves just what the run itself sent.
        if (item->kind == OutputItem::Kind::Stderr) continue;
        const bool end = item->kind == OutputItem::Kind::End;
        items.push_back(std::move(*item));
        if (end) break;
    }
    runner.join();
    // At least "ab", one item of zeros and End.
    ASSERT_GE(items.size(), 3u);
    // "a" waited in the pending buffer; "b" came after the flush delay and went out with it.
    EXPECT_EQ(items[0].bytes, "ab");
    std::size_t zeros = 0;
    // Leaves out "ab" at the front and End at the back.
    for (std::size_t i = 1; i + 1 < items.size(); ++i) {
        EXPECT_LE(items[i].bytes.size(), 65535u + 32768u);
        EXPECT_EQ(items[i].bytes.find_first_not_of('\0'), std::string::npos);
        zeros += items[i].bytes.size();
    }
    // The exact total shows that merging neither lost nor repeated a byte.
    EXPECT_EQ(zeros, 300000u);
    EXPECT_EQ(items.back().kind, OutputItem::Kind::End);
}

// A consumer busy with the item before (here: not reading at all) finds what the terminal yielded
// meanwhile in the one item that was waiting for it, up to the size of a merged item, though the
// channel was never congested. The pauses keep each letter a chunk of its own: a reader that is late on a
// loaded machine would otherwise read "c" with a full chunk of zeros, which no item has room to join.
TEST(PtySession, JoinsChunksIntoTheItemStillWaitingForTheConsumer) {
    auto [out_tx, out_rx] = sync::make_channel<OutputItem>(kOutputChannelCapacity);
    std::thread runner([tx = std::move(out_tx)]() mutable {
        (void)run_pty_session(
            "/bin/sh",
            {"-c", "printf a; sleep 0.2; printf b; sleep 0.2; printf c; sleep 0.2; head -c 300000 /dev/zero"},
            std::nullopt, std::move(tx), std::nullopt);
    });
    // Joined before the first receive, so the session has to finish with nobody reading.
    runner.join();
    std::vector<OutputItem> items;
    while (auto item = out_rx.try_recv()) {
        if (item->kind == OutputItem::Kind::End) break;
        items.push_back(std::move(*item));
    }
    ASSERT_FALSE(items.empty());
    // Only the start is compared, since zeros may have joined the three letters in the same item.
    EXPECT_TRUE(items[0].bytes.starts_with("abc")) << items[0].bytes.substr(0, 8);
    std::string all;
    for (const auto& item : items) {
        EXPECT_LE(item.bytes.size(), 65535u + 32768u);
        EXPECT_TRUE(item.joins);
        all += item.bytes;
    }
    // The zeros need an explicit count, as a literal would end at its first null character.
    EXPECT_EQ(all, "abc" + std::string(300000, '\0'));
    // Each item full but for the last chunk that did not fit: a handful, not one per read.
    EXPECT_LE(items.size(), 8u);
}

TEST(PtySession, ForwardsEveryByteInOrderWhenTheConsumerKeepsUp) {
    auto session = run_session("/bin/sh", {"-c", "i=0; while [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done"});
    const std::string out = session.stdout_text();
    std::string expected;
    for (int i = 0; i < 2000; ++i) expected += "line" + std::to_string(i) + "\r\n";
    // Comparing the whole text covers loss, repetition and order at once.
    EXPECT_EQ(out, expected);
    for (const auto& item : session.items) EXPECT_LE(item.bytes.size(), 65535u + 32768u);
}

TEST(PtySession, KeepsEveryByteWhenItsConsumerGivesTheBuffersBack) {
    auto [out_tx, out_rx] = sync::make_channel<OutputItem>(kOutputChannelCapacity);
    std::thread runner([tx = std::move(out_tx)]() mutable {
        (void)run_pty_session("/bin/sh", {"-c", "i=0; while [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done"},
                              std::nullopt, std::move(tx), std::nullopt);
    });
    std::string seen;
    // Counts the items that brought a pool, so that the test cannot pass without a single buffer
    // going back.
    std::size_t pooled = 0;
    while (auto item = out_rx.blocking_recv()) {
        if (item->kind == OutputItem::Kind::End) break;
        // The bytes are copied before the buffer is given back, because the run may fill the same
        // storage with a later chunk. A buffer reused too early would show up as altered text.
        seen += item->bytes;
        // Chunks merged while the channel was congested (a loaded machine) come without a pool.
        if (!item->pool) continue;
        ++pooled;
        item->pool->give_back(std::move(item->bytes));
    }
    runner.join();
    std::string expected;
    for (int i = 0; i < 2000; ++i) expected += "line" + std::to_string(i) + "\r\n";
    EXPECT_EQ(seen, expected);
    EXPECT_GT(pooled, 0u);
}

TEST(OutputBufferPool, HandsOutGivenBackBuffersEmptyAndKeepsNoOversizedOrSurplusOnes) {
    OutputBufferPool pool;
    // The capacity of an empty string marks a fresh buffer here and in the checks below.
    EXPECT_EQ(pool.take().capacity(), std::string().capacity());  // nothing given back yet: a new one

    // Long enough to lie on the heap, where a move hands the same storage on; a short string would
    // be copied into the new object and the address would say nothing.
    std::string used(1000, 'x');
    const char* storage = used.data();
    pool.give_back(std::move(used));
    const std::string again = pool.take();
    EXPECT_EQ(again.data(), storage);
    EXPECT_TRUE(again.empty());

    // One byte over the limit is enough to be dropped. The pool is empty at this point because
    // `again` still holds its only buffer, so the next take must give a new one.
    pool.give_back(std::string(OutputBufferPool::kLargestKept + 1, 'x'));
    EXPECT_EQ(pool.take().capacity(), std::string().capacity());

    // One more than the pool keeps. Each taken buffer is a temporary that does not go back, so the
    // loop below empties the pool and the take after it finds the surplus one gone.
    for (std::size_t i = 0; i < kOutputChannelCapacity + 1; ++i) pool.give_back(std::string(100, 'x'));
    for (std::size_t i = 0; i < kOutputChannelCapacity; ++i) EXPECT_GE(pool.take().capacity(), 100u);
    EXPECT_EQ(pool.take().capacity(), std::string().capacity());
}

TEST(PtySession, RunStillEndsWhenTheReceiverIsGone) {
    auto [out_tx, out_rx] = sync::make_channel<OutputItem>(kOutputChannelCapacity);
    out_rx.close();
    velmora_test::TempDir dir;
    // The pid goes to a file because the output has no receiver. exec keeps the pid, so the number
    // written by the shell is that of head.
    const auto pid_file = dir / "pid";
    // Far more than a terminal buffers: the program only finishes if its output is still read.
    auto result =
        run_pty_session("/bin/sh", {"-c", "echo $$ > " + pid_file.string() + "; exec head -c 20000000 /dev/zero"},
                        std::nullopt, std::move(out_tx), std::nullopt);
    EXPECT_TRUE(result.has_value());
    // Stays 0 if the file cannot be read, which the assertion below catches before the pid is
    // used.
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_NE(pid, 0);
    // Asked once, without waiting: the run returns only after its program has ended.
    EXPECT_TRUE(test_support::process_is_dead(pid));
}

// The request holds only a pointer to the pool, so the pool has to outlive the invocation; the
// tests declare it ahead of run_async for that reason.
InvokeRequest request_with_pool(sync::BlockingPool& pool, std::string prompt) {
    InvokeRequest request;
    request.caller_device = "dev";
    request.prompt = std::move(prompt);
    auto services = std::make_shared<AdapterServices>();
    services->blocking_pool = &pool;
    request.services = services;
    return request;
}

// try_recv does not wait, so this gives the complete output only after invoke has finished.
std::vector<OutputItem> drain(OutputReceiver& rx) {
    std::vector<OutputItem> items;
    while (auto item = rx.try_recv()) items.push_back(std::move(*item));
    return items;
}

TEST(CliAdapterInvoke, OneShotRunsTheCommandWithTheConfiguredAndPromptArguments) {
    sync::BlockingPool pool(4);
    CliAdapter adapter({"echoer", "/bin/echo", {"--model", "x"}});
    auto watch = std::make_shared<ChildWatch>();
    auto [result, items] =
        test_support::run_async([&]() -> asio::awaitable<std::pair<InvokeResult, std::vector<OutputItem>>> {
            auto [tx, rx] = sync::make_channel<OutputItem>(kOutputChannelCapacity);
            auto request = request_with_pool(pool, "ask why 'is it'");
            // Shared with the test, which can so ask the watch about the program after the run.
            request.child = watch;
            auto result = co_await adapter.invoke(std::move(request), std::move(tx));
            co_return std::pair{result, drain(rx)};
        });
    EXPECT_TRUE(result.has_value());
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back().kind, OutputItem::Kind::End);
    std::string out;
    for (const auto& item : items) out += item.bytes;
    // The prompt was split into ask, why and "is it"; echo puts single spaces between its
    // arguments, so the quotes are gone. The configured arguments stand in front.
    EXPECT_EQ(out, "--model x ask why is it\r\n");
    // The run withdrew its program once it had exited: a late cancel finds nothing to signal.
    EXPECT_EQ(watch->stop(), std::nullopt);
}

TEST(CliAdapterInvoke, AProgramThatCannotStartStillEndsOk) {
    sync::BlockingPool pool(2);
    CliAdapter adapter({"ghost", "no-such-program-tandrel", {}});
    auto [result, items] =
        test_support::run_async([&]() -> asio::awaitable<std::pair<InvokeResult, std::vector<OutputItem>>> {
            auto [tx, rx] = sync::make_channel<OutputItem>(kOutputChannelCapacity);
            auto result = co_await adapter.invoke(request_with_pool(pool, "hello"), std::move(tx));
            co_return std::pair{result, drain(rx)};
        });
    // The receiver is told nothing of the failed start: the result is a success and End is the
    // only item.
    EXPECT_TRUE(result.has_value());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, OutputItem::Kind::End);
}

TEST(CliAdapterInvoke, AStopBeforeTheProgramStartsEndsItAsItStarts) {
    sync::BlockingPool pool(2);
    CliAdapter adapter({"sleeper", "/bin/sh", {}});
    const auto started = std::chrono::steady_clock::now();
    auto items = test_support::run_async([&]() -> asio::awaitable<std::vector<OutputItem>> {
        auto [tx, rx] = sync::make_channel<OutputItem>(kOutputChannelCapacity);
        // The keyword opens a terminal shell and the rest is typed into it as first input. The
        // terminal may echo that line with its inner quotes, but only an executed echo prints
        // "finished" in one piece, so the search below cannot mistake the typed text for output.
        auto request = request_with_pool(pool, "terminal sleep 30; echo fin''ished");
        request.child = std::make_shared<ChildWatch>();
        // There is no program to name yet, hence nullopt, but the watch keeps the stop and applies
        // it once the program is there.
        EXPECT_EQ(request.child->stop(), std::nullopt);  // a cancel before the program is there
        co_await adapter.invoke(std::move(request), std::move(tx));
        co_return drain(rx);
    });
    // Below the 30 s of the sleep, so a run that missed the early stop would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back().kind, OutputItem::Kind::End);
    for (const auto& item : items) EXPECT_EQ(item.bytes.find("finished"), std::string::npos);
}

}  // namespace
}  // namespace tandrel
