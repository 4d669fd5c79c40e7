#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/daemon_control.hpp"
#include "support/fake_tandrel.hpp"

using namespace velmora_desktop_lib;
using shell_test::FakeTandrel;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kNotFound = "未找到 tandrel sidecar；请先构建 velmora-tandrel";

// The fake's start is asynchronous to us: wait until it has logged itself.
void wait_for_calls(const FakeTandrel& fake, std::size_t n) {
    for (int i = 0; i < 3000 && fake.calls().size() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Waits until the fake has this many live processes; they start after start_child has answered. The
// count begins once the fake has logged its call: before that, the short-lived subshell of the command
// substitution at the script's top counts as one more process.
void wait_for_processes(const FakeTandrel& fake, std::size_t n) {
    wait_for_calls(fake, 1);
    for (int i = 0; i < 3000 && fake.live_processes().size() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The fake's processes still alive 2 s after a stop, for the failure message; empty once all are gone.
std::string survivors_after_two_seconds(const FakeTandrel& fake) {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (!fake.live_processes().empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string out;
    for (const auto& p : fake.live_processes()) out += std::to_string(p.pid) + " " + p.cmdline + "\n";
    return out;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

TEST(TandrelStatusJson, KeepsFieldOrderAndWritesNulls) {
    TandrelStatus missing{false, false, "/h/.velmora/tandrel.toml", std::nullopt, kNotFound};
    EXPECT_EQ(
        to_json(missing).dump(),
        R"({"available":false,"running":false,"config_path":"/h/.velmora/tandrel.toml","exe_path":null,"error":")" +
            kNotFound + "\"}");
    TandrelStatus found{true, true, "c", "/bin/tandrel", std::nullopt};
    EXPECT_EQ(to_json(found).dump(),
              R"({"available":true,"running":true,"config_path":"c","exe_path":"/bin/tandrel","error":null})");
    EXPECT_EQ(to_json(TandrelDoctorResult{false, "out\n", "err"}).dump(),
              R"({"ok":false,"stdout":"out\n","stderr":"err"})");
}

TEST(DaemonControl, StatusWithoutDaemonProgram) {
    FakeTandrel fake;
    TandrelState state;
    AppHandle nowhere{std::nullopt, std::nullopt, {}, {}};
    const auto status = build_status(nowhere, state);
    EXPECT_FALSE(status.available);
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.exe_path, std::nullopt);
    EXPECT_EQ(status.error, kNotFound);
    EXPECT_EQ(status.config_path, fake.config_path().string());
    EXPECT_EQ(start_child(nowhere, state).error().text, kNotFound);
    EXPECT_EQ(run_doctor(nowhere).error().text, kNotFound);
}

TEST(DaemonControl, StartRunsOneDaemonWithStartAndConfigPath) {
    FakeTandrel fake;
    TandrelState state;
    auto status = start_child(fake.app(), state);
    ASSERT_TRUE(status) << status.error().text;
    EXPECT_TRUE(status->available);
    EXPECT_TRUE(status->running);
    EXPECT_EQ(status->exe_path, fake.program().string());
    EXPECT_EQ(status->error, std::nullopt);

    // A second start while it runs starts nothing.
    auto again = start_child(fake.app(), state);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->running);
    wait_for_calls(fake, 1);
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(fake.calls()[0].substr(fake.calls()[0].find(' ') + 1), "start --config " + fake.config_path().string());
    ASSERT_EQ(fake.live_daemons().size(), 1u);

    ASSERT_TRUE(stop_child(state));
    EXPECT_TRUE(fake.live_daemons().empty());
    EXPECT_FALSE(is_running(state));
    // Stopping with nothing held succeeds and kills nothing.
    EXPECT_TRUE(stop_child(state));
}

// A daemon that drains on SIGTERM ends by itself and is not made to wait out the grace; a child it
// left behind goes with it. One that ignores SIGTERM is killed after the grace, with a grandchild
// that moved to a session of its own. Dropping the state stops the same way.
TEST(DaemonControl, StopLetsTheDaemonDrainThenEndsEverythingItStarted) {
    struct Case {
        const char* what;
        bool ignores_sigterm;
        bool by_drop;
        std::size_t processes;  // the daemon and what it started
    } cases[] = {
        {"draining, stopped", false, false, 2},
        {"draining, state dropped", false, true, 2},
        {"ignoring SIGTERM, stopped", true, false, 3},
        {"ignoring SIGTERM, state dropped", true, true, 3},
    };
    for (const auto& c : cases) {
        FakeTandrel fake;
        fake.start_ignores_sigterm(c.ignores_sigterm);
        auto state = std::make_unique<TandrelState>();
        ASSERT_TRUE(start_child(fake.app(), *state)) << c.what;
        wait_for_processes(fake, c.processes);
        ASSERT_EQ(fake.live_processes().size(), c.processes) << c.what;
        const auto daemon = fake.live_daemons();
        const auto stopping = Clock::now();
        if (c.by_drop) {
            state.reset();
        } else {
            ASSERT_TRUE(stop_child(*state)) << c.what;
            EXPECT_FALSE(is_running(*state)) << c.what;
        }
        const double took = seconds_since(stopping);
        EXPECT_EQ(survivors_after_two_seconds(fake), "") << c.what;
        if (c.ignores_sigterm) {
            EXPECT_TRUE(fake.drained().empty()) << c.what;
            EXPECT_GE(took, 4.5) << c.what << ": the daemon had its grace";
        } else {
            EXPECT_EQ(fake.drained(), daemon) << c.what << ": the daemon had its SIGTERM";
            EXPECT_LT(took, 4.0) << c.what << ": nothing waits once the daemon has ended";
        }
    }
}

TEST(DaemonControl, DaemonThatEndedByItselfShowsOnlyAsNotRunning) {
    FakeTandrel fake;
    TandrelState state;
    fake.start_exits_at_once(true);
    ASSERT_TRUE(start_child(fake.app(), state));
    wait_for_calls(fake, 1);
    for (int i = 0; i < 3000 && is_running(state); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto status = build_status(fake.app(), state);
    EXPECT_FALSE(status.running);
    EXPECT_TRUE(status.available);
    EXPECT_EQ(status.error, std::nullopt);

    // The next start starts a new daemon.
    fake.start_exits_at_once(false);
    auto started = start_child(fake.app(), state);
    ASSERT_TRUE(started);
    EXPECT_TRUE(started->running);
    wait_for_calls(fake, 2);
    EXPECT_EQ(fake.calls().size(), 2u);
}

TEST(DaemonControl, StopSucceedsForADaemonThatEndedButIsStillHeld) {
    FakeTandrel fake;
    TandrelState state;
    fake.start_exits_at_once(true);
    ASSERT_TRUE(start_child(fake.app(), state));
    wait_for_calls(fake, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it end unobserved
    EXPECT_TRUE(stop_child(state));
    EXPECT_FALSE(is_running(state));
}

TEST(DaemonControl, DroppingTheStateKillsTheHeldDaemon) {
    FakeTandrel fake;
    {
        TandrelState state;
        ASSERT_TRUE(start_child(fake.app(), state));
        wait_for_calls(fake, 1);
        ASSERT_EQ(fake.live_daemons().size(), 1u);
    }
    EXPECT_TRUE(fake.live_daemons().empty());
}

TEST(DaemonControl, DoctorCapturesOutputAndOkFollowsExitCodeOnly) {
    FakeTandrel fake;
    TandrelState state;
    ASSERT_TRUE(start_child(fake.app(), state));
    wait_for_calls(fake, 1);
    const auto daemon = fake.live_daemons();

    auto ok = run_doctor(fake.app());
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_TRUE(ok->ok);
    EXPECT_EQ(ok->stdout_text, "checking " + fake.config_path().string() + "\nbad \xEF\xBF\xBD byte\n");
    EXPECT_EQ(ok->stderr_text, "doctor warning\n");

    fake.doctor_exit_code(2);
    auto bad = run_doctor(fake.app());
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->ok);
    EXPECT_EQ(bad->stdout_text, ok->stdout_text);

    // The daemon is left alone and the doctor run never enters the slot.
    EXPECT_EQ(fake.live_daemons(), daemon);
    EXPECT_TRUE(is_running(state));
}

TEST(DaemonControl, PoisonedLockIsReportedAndNeverCleared) {
    FakeTandrel fake;
    TandrelState state;
    try {
        auto guard = state.lock();
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {}
    EXPECT_FALSE(is_running(state));
    EXPECT_EQ(stop_child(state).error().text, "poisoned lock: another task failed inside");
    // The started daemon runs on unwatched; the test's fake cleans it up.
    EXPECT_EQ(start_child(fake.app(), state).error().text, "poisoned lock: another task failed inside");
    wait_for_calls(fake, 1);
    EXPECT_EQ(fake.live_daemons().size(), 1u);
    EXPECT_EQ(stop_child(state).error().text, "poisoned lock: another task failed inside");
    EXPECT_FALSE(build_status(fake.app(), state).running);
}
