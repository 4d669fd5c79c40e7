#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "process/child_process.hpp"
#include "support/fixtures.hpp"

namespace fs = std::filesystem;
namespace proc = velmora_process;
using shell_test::read_file;
using shell_test::TempDir;
using shell_test::write_script;

namespace {

// Waits for a file the child writes last; generous for a loaded machine.
bool wait_for_file(const fs::path& p) {
    for (int i = 0; i < 3000; ++i) {
        if (fs::exists(p)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string proc_state(int pid) {
    const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos ? "" : stat.substr(close + 2, 1);
}

}  // namespace

TEST(SpawnDetached, StartsInOwnSessionWithNullStreamsAndNothingElseOpen) {
    TempDir dir;
    const auto script = dir / "probe";
    // The probe becomes a plain sleep, so what the test reads in /proc is what the
    // child was given, not what a shell did afterwards.
    write_script(script, "exec sleep 300\n");
    // A descriptor left inheritable, as a careless library might, and an ignored
    // signal, as GLib and WebKit set up.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    ::signal(SIGINT, SIG_IGN);
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old);
    auto child = proc::spawn_detached(script, {"two words", "三"});
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::close(leaked);
    ASSERT_TRUE(child) << child.error().code;

    const auto proc_dir = fs::path("/proc") / std::to_string(child->pid);
    for (int i = 0; i < 3000 && read_file(proc_dir / "cmdline") != std::string("sleep\0"
                                                                               "300\0",
                                                                               10);
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(read_file(proc_dir / "cmdline"), std::string("sleep\0"
                                                           "300\0",
                                                           10));

    // sleep itself may hold a file open for a moment as it starts (its locale data); an inherited
    // descriptor stays for good, so the set is read until it settles.
    const auto open_fds = [&] {
        std::set<std::string> fds;
        for (const auto& e : fs::directory_iterator(proc_dir / "fd")) fds.insert(e.path().filename().string());
        return fds;
    };
    const std::set<std::string> standard{"0", "1", "2"};
    auto fds = open_fds();
    for (int i = 0; i < 300 && fds != standard; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fds = open_fds();
    }
    EXPECT_EQ(fds, standard);
    for (const char* fd : {"0", "1", "2"}) EXPECT_EQ(fs::read_symlink(proc_dir / "fd" / fd), "/dev/null") << fd;

    const auto stat = read_file(proc_dir / "stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state, ppid, pgrp, session;
    fields >> state >> ppid >> pgrp >> session;
    EXPECT_EQ(pgrp, std::to_string(child->pid));
    EXPECT_EQ(session, std::to_string(child->pid));

    // Standard signals only: the C library keeps its own real-time signals 32 and 33.
    const auto status = read_file(proc_dir / "status");
    auto mask_of = [&](const std::string& key) {
        const auto at = status.find(key + ":\t");
        return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16);
    };
    EXPECT_EQ(mask_of("SigBlk") & 0x7fffffffull, 0u) << status;
    EXPECT_EQ(mask_of("SigIgn") & 0x7fffffffull, 0u) << status;

    ASSERT_TRUE(proc::kill_group(*child));
    ASSERT_TRUE(proc::wait(*child));
}

TEST(SpawnDetached, TryWaitSeesTheEndAndKillGroupTakesGrandchildren) {
    TempDir dir;
    const auto script = dir / "tree";
    write_script(script, "sleep 300 &\necho $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"\nwait\n");
    auto child = proc::spawn_detached(script, {(dir / "grandchild").string()});
    ASSERT_TRUE(child);
    ASSERT_TRUE(wait_for_file(dir / "grandchild"));
    const int grandchild = std::stoi(read_file(dir / "grandchild"));

    auto running = proc::try_wait(*child);
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->has_value());

    ASSERT_TRUE(proc::kill_group(*child));
    auto ended = proc::wait(*child);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->code.has_value());
    EXPECT_EQ(ended->signal, SIGKILL);
    // The grandchild is gone too, or at most a zombie waiting for its new parent.
    for (int i = 0; i < 3000 && !proc_state(grandchild).empty() && proc_state(grandchild) != "Z"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto state = proc_state(grandchild);
    EXPECT_TRUE(state.empty() || state == "Z") << state;
}

TEST(SpawnDetached, MissingProgramIsAnOsError) {
    auto child = proc::spawn_detached("/nonexistent/tandrel", {});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().code, ENOENT);
}

TEST(RunCaptured, ReadsBothPipesTogetherWhateverOrderTheChildWrites) {
    TempDir dir;
    const auto script = dir / "noisy";
    // A full mebibyte to standard error before anything to standard output: a reader
    // that waited on one pipe alone would stall the child for good.
    write_script(script, R"SH(head -c 1048576 /dev/zero | tr '\0' e >&2
head -c 1048576 /dev/zero | tr '\0' o
printf '%s|' "$@"
exit 3
)SH");
    auto run = proc::run_captured(script, {"doctor", "--config", "/a b/c"});
    ASSERT_TRUE(run) << run.error().code;
    EXPECT_EQ(run->exit.code, 3);
    ASSERT_EQ(run->err.size(), 1048576u);
    EXPECT_EQ(run->err, std::string(1048576, 'e'));
    EXPECT_EQ(run->out, std::string(1048576, 'o') + "doctor|--config|/a b/c|");
}

TEST(RunCaptured, StandardInputIsTheNullDevice) {
    TempDir dir;
    const auto script = dir / "reader";
    write_script(script, "readlink /proc/$$/fd/0; cat\n");
    auto run = proc::run_captured(script, {});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->out, "/dev/null\n");
    EXPECT_EQ(run->exit.code, 0);
}

TEST(RunCaptured, ExtraEnvironmentIsAddedOrReplacesWhatTheProgramHas) {
    shell_test::ScopedEnv mine("VELMORA_TEST_MINE", "ours");
    shell_test::ScopedEnv replaced("VELMORA_TEST_REPLACED", "old");
    const std::string show =
        "echo \"$VELMORA_TEST_MINE $VELMORA_TEST_REPLACED $VELMORA_TEST_ADDED\";"
        "env | grep -c '^VELMORA_TEST_REPLACED='";
    auto run = proc::run_captured("/bin/sh", {"-c", show}, {"VELMORA_TEST_REPLACED=new", "VELMORA_TEST_ADDED=added"});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->out, "ours new added\n1\n");
}
