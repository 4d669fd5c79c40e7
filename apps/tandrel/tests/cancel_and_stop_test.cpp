// The real daemon on the test relay, where a run, its cancel and the daemon's own stop race: cancels at
// random moments from the program's start on leave no program, descriptor or thread behind; every kind
// of grandchild dies with its run; Ctrl-C with work in flight always exits 0, also under
// AddressSanitizer.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "fixtures/temp_dir.hpp"
#include "support/daemon_child.hpp"
#include "support/process_probe.hpp"
#include "support/relay_registration.hpp"
#include "support/test_relay.hpp"
#include "util/base64.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::TestRelay;
using test_support::TestRelayConnection;

// A shell for one-shot programs (the prompt is its script), /bin/echo, and the built-in echo, also
// held for an approval.
constexpr std::string_view kAdapters =
    "[[adapter]]\nid = \"sh\"\nkind = \"cli\"\ncommand = \"/bin/sh\"\nargs = [\"-c\"]\n\n"
    "[[adapter]]\nid = \"echo\"\nkind = \"cli\"\ncommand = \"/bin/echo\"\n\n"
    "[[adapter]]\nid = \"echo-builtin\"\nkind = \"builtin\"\n\n"
    "[[adapter]]\nid = \"echo-each\"\nkind = \"builtin\"\ntrust_scope = \"confirm-each\"\n";

void invoke(TestRelayConnection& conn, const std::string& id, const std::string& adapter, const std::string& prompt) {
    conn.send_text(test_support::invoke_frame(id, adapter, prompt));
}

void cancel(TestRelayConnection& conn, const std::string& id) {
    conn.send_text(nlohmann::json{{"op", "cancel_invocation"}, {"invocation_id", id}}.dump());
}

struct Frames {
    std::string out;
    std::string err;
    std::optional<std::string> reason;  // of its output_eof
};

// The frames of many invocations at once, sorted by invocation id as they arrive.
class Runs {
public:
    explicit Runs(TestRelayConnection& conn) : conn_(conn) {}

    // Takes one frame if one comes within `wait`.
    void take(std::chrono::milliseconds wait) {
        auto frame = conn_.next_json(wait);
        if (!frame || !frame->contains("invocation_id")) return;
        Frames& run = runs_[(*frame)["invocation_id"].get<std::string>()];
        const std::string op = frame->value("op", "");
        if (op == "output") {
            const auto bytes = base64_decode_strict((*frame)["data"].get<std::string>()).value_or("<bad base64>");
            ((*frame)["stream"] == "stdout" ? run.out : run.err) += bytes;
        } else if (op == "output_eof") {
            run.reason = (*frame)["reason"].get<std::string>();
        }
    }
    // Takes frames until `done` holds for the run of `id`; false when `limit` passed first.
    template <class Done>
    bool wait_for(const std::string& id, Done done, std::chrono::milliseconds limit = 20s) {
        const auto deadline = Clock::now() + limit;
        while (!done(runs_[id])) {
            if (Clock::now() > deadline) return false;
            take(100ms);
        }
        return true;
    }
    bool wait_end(const std::string& id, std::chrono::milliseconds limit = 20s) {
        return wait_for(
            id, [](const Frames& run) { return run.reason.has_value(); }, limit);
    }
    bool ended(const std::string& id) { return runs_[id].reason.has_value(); }
    Frames& operator[](const std::string& id) { return runs_[id]; }

private:
    TestRelayConnection& conn_;
    std::map<std::string, Frames> runs_;
};

// "pid:N" in a run's output, as the programs below print it.
std::optional<int> printed_pid(const std::string& out) {
    const auto at = out.find("pid:");
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(out.c_str() + at + 4);
}

// What the kernel shows of a process: its children (zombies included), descriptors and threads.
std::vector<int> children_of(int parent) {
    std::vector<int> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto fields = test_support::stat_fields(std::stoi(name));
        if (fields.size() > 1 && std::stoi(fields[1]) == parent) children.push_back(std::stoi(name));
    }
    return children;
}
std::size_t entries_in(const std::filesystem::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}
// What each descriptor of the process names, for a failure's message.
std::string descriptors_of(int pid) {
    std::string all;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        all += it->path().filename().string() + " -> " + std::filesystem::read_symlink(it->path(), ec).string() + "\n";
    return all;
}
struct Footprint {
    std::size_t fds = 0;
    std::size_t threads = 0;
    std::size_t children = 0;
};
Footprint footprint(int pid) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    return {entries_in(proc / "fd"), entries_in(proc / "task"), children_of(pid).size()};
}
// The daemon at rest: no child left, then a moment for the last runs' threads to end.
Footprint at_rest(int pid) {
    for (int i = 0; i < 300 && !children_of(pid).empty(); ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(300ms);
    return footprint(pid);
}
// Waits for the daemon to come back to `level` (descriptors and threads at most that, no child left).
Footprint settles_to(int pid, Footprint level, std::chrono::seconds limit = 15s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const Footprint now = footprint(pid);
        if ((now.fds <= level.fds && now.threads <= level.threads && now.children == 0) || Clock::now() > deadline)
            return now;
        std::this_thread::sleep_for(50ms);
    }
}

// A running daemon registered at its own relay.
struct Daemon {
    velmora_test::TempDir home;
    TestRelay relay;
    std::unique_ptr<test_support::DaemonChild> child;
    std::shared_ptr<TestRelayConnection> conn;

    explicit Daemon(std::string program = TANDREL_BIN) {
        const auto config = test_support::write_daemon_config(home, relay.url(), kAdapters, "rate_per_min = 100000\n");
        auto launch = test_support::daemon_launch(config, home.path());
        launch.program = std::move(program);
        launch.set.push_back({"ASAN_OPTIONS", "halt_on_error=1:detect_leaks=0:detect_stack_use_after_return=0"});
        child = std::make_unique<test_support::DaemonChild>(launch);
        conn = test_support::accept_registration(relay, *child);
    }
};

// Any invocation answered straight away: the pool is not held by runs that were cancelled.
void expect_prompt_answer(Daemon& daemon, Runs& runs, const std::string& id) {
    const auto asked = Clock::now();
    invoke(*daemon.conn, id, "echo", "still answering");
    ASSERT_TRUE(runs.wait_end(id, 10s)) << daemon.child->log().substr(0, 4000);
    EXPECT_EQ(runs[id].out, "still answering\r\n");
    EXPECT_LT(Clock::now() - asked, 5s);
}

TEST(CancelAtRandomMoments, EndsEveryProgramAndLeavesNothingBehind) {
    Daemon daemon;
    ASSERT_TRUE(daemon.conn);
    const int pid = daemon.child->pid();
    Runs runs(*daemon.conn);
    std::mt19937 random(20261217);
    // A program that reports its pid and would run for a minute, and a terminal-mode shell, which never
    // ends by itself. The first cancels come at once, the rest after up to 20 ms.
    auto pair = [&](int n, std::chrono::microseconds delay) {
        const std::string id = "r-" + std::to_string(n);
        if (n % 2 == 0) invoke(*daemon.conn, id, "sh", "echo pid:$$; exec sleep 51.7");
        else invoke(*daemon.conn, id, "sh", "terminal");
        std::this_thread::sleep_for(delay);
        cancel(*daemon.conn, id);
        return id;
    };
    // The same mix first, so that the daemon has grown whatever it keeps for such runs.
    std::vector<std::string> warm;
    for (int n = 0; n < 16; ++n) warm.push_back(pair(-1 - n, std::chrono::microseconds(random() % 20'000)));
    for (const auto& id : warm) ASSERT_TRUE(runs.wait_end(id)) << id;
    const Footprint level = at_rest(pid);
    const std::string descriptors = descriptors_of(pid);

    constexpr int kPairs = 100;
    constexpr std::size_t kAtOnce = 4;
    std::vector<std::string> open;
    std::vector<int> printed;
    for (int n = 0; n < kPairs; ++n) {
        const auto delay = n < 10 ? 0us : std::chrono::microseconds(random() % 20'000);
        open.push_back(pair(n, delay));
        while (open.size() >= kAtOnce) {
            runs.take(100ms);
            std::erase_if(open, [&](const std::string& id) { return runs.ended(id); });
        }
    }
    for (const auto& id : open) ASSERT_TRUE(runs.wait_end(id)) << id;
    for (int n = 0; n < kPairs; ++n) {
        Frames& run = runs["r-" + std::to_string(n)];
        EXPECT_EQ(run.reason, "cancelled") << n;
        EXPECT_EQ(run.err, "[cancel] 已取消\n") << n;
        if (auto reported = printed_pid(run.out)) printed.push_back(*reported);
    }
    EXPECT_FALSE(printed.empty());
    for (const int program : printed) EXPECT_TRUE(test_support::becomes_dead(program)) << program;

    const Footprint after = settles_to(pid, level);
    EXPECT_EQ(after.children, 0u) << "programs left running";
    EXPECT_LE(after.fds, level.fds) << "before:\n" << descriptors << "after:\n" << descriptors_of(pid);
    EXPECT_LE(after.threads, level.threads);
    expect_prompt_answer(daemon, runs, "after");
}

// The second invoke replaces the first one's entries, which cancels the first; the first one's clean-up
// then takes the second one's entries away, which cancels the second, whose program may not have
// started yet.
TEST(CancelAtRandomMoments, ASecondInvokeUnderTheSameIdLeavesNeitherProgramRunning) {
    Daemon daemon;
    ASSERT_TRUE(daemon.conn);
    const int pid = daemon.child->pid();
    std::mt19937 random(31);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Runs runs(*daemon.conn);
        const std::string id = "twice-" + std::to_string(round);
        invoke(*daemon.conn, id, "sh", "echo pid:$$; exec sleep 51.7");
        ASSERT_TRUE(runs.wait_for(id, [](const Frames& run) { return printed_pid(run.out).has_value(); }));
        const int first = *printed_pid(runs[id].out);
        invoke(*daemon.conn, id, "sh", "echo pid:$$; exec sleep 51.7");
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20'000));
        cancel(*daemon.conn, id);
        EXPECT_TRUE(test_support::becomes_dead(first));
        ASSERT_EQ(at_rest(pid).children, 0u) << "a program of the second invoke is left";
    }
}

// Each script prints "pid:N" for a grandchild that is still running when the cancel comes.
struct Grandchild {
    const char* kind;
    const char* script;
};
constexpr Grandchild kGrandchildren[] = {
    {"in the program's group", "sleep 300 & echo pid:$!; wait"},
    {"orphaned by a double fork", "(sleep 300 & echo pid:$!); exec sleep 300"},
    {"in a session of its own, orphaned, holding the terminal", "(setsid sleep 300 & echo pid:$!); exec sleep 300"},
    {"in a job-control group of its own", "set -m; sleep 300 & echo pid:$!; wait"},
};

TEST(CancelKillsEveryDescendant, WhateverGroupOrSessionItMovedTo) {
    Daemon daemon;
    ASSERT_TRUE(daemon.conn);
    Runs runs(*daemon.conn);
    int n = 0;
    for (const auto& grandchild : kGrandchildren) {
        SCOPED_TRACE(grandchild.kind);
        const std::string id = "g-" + std::to_string(n++);
        invoke(*daemon.conn, id, "sh", grandchild.script);
        ASSERT_TRUE(runs.wait_for(id, [](const Frames& run) { return printed_pid(run.out).has_value(); }));
        const int pid = *printed_pid(runs[id].out);
        ASSERT_FALSE(test_support::process_is_dead(pid));
        cancel(*daemon.conn, id);
        ASSERT_TRUE(runs.wait_end(id));
        EXPECT_EQ(runs[id].reason, "cancelled");
        EXPECT_TRUE(test_support::becomes_dead(pid));
    }
}

// Ctrl-C 0 to 50 ms after 32 invocations (the built-in echo, one waiting for its approval, and a program
// in a terminal), many times over: the daemon exits 0 each time, and none of its programs outlives it.
class StopWithWorkInFlight : public ::testing::TestWithParam<const char*> {};

TEST_P(StopWithWorkInFlight, AlwaysExitsZero) {
    std::mt19937 random(7);
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Daemon daemon(GetParam());
        ASSERT_TRUE(daemon.conn);
        for (int i = 0; i < 32; ++i) {
            const std::string id = "s-" + std::to_string(i);
            if (i % 4 == 0) invoke(*daemon.conn, id, "echo-builtin", "hi");
            else if (i % 4 == 2) invoke(*daemon.conn, id, "echo-each", "hi");
            else
                invoke(*daemon.conn, id, "sh",
                       "echo pid:$$; i=0; while [ $i -lt 200 ]; do echo $i; i=$((i+1)); done; exec sleep 30");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 51));
        const std::vector<int> programs = children_of(daemon.child->pid());
        daemon.child->interrupt();
        const auto code = daemon.child->wait_exit(20s);
        ASSERT_TRUE(code) << daemon.child->log().substr(0, 4000);
        EXPECT_EQ(*code, 0) << daemon.child->log();
        EXPECT_EQ(daemon.child->log().find("AddressSanitizer"), std::string::npos) << daemon.child->log();
        for (const int program : programs) EXPECT_TRUE(test_support::becomes_dead(program)) << program;
    }
}

INSTANTIATE_TEST_SUITE_P(Daemon, StopWithWorkInFlight, ::testing::Values(TANDREL_BIN, TANDREL_ASAN_BIN),
                         [](const auto& info) { return info.index == 0 ? "Plain" : "AddressSanitizer"; });

}  // namespace
}  // namespace tandrel
