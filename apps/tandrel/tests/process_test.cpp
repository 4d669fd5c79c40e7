// Starting programs by argv with both pipes captured, in a group or a session of their own, and stopping a
// process group; real /bin/sh runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "support/process_probe.hpp"

namespace tandrel::platform {
namespace {

TEST(Process, ReadsBothPipesTogetherAndReportsTheExitCode) {
    velmora_test::TempDir dir;
    // 300 KB on stderr before anything on stdout: a reader of one pipe at a time would stall the child.
    auto run = run_captured("sh", {"-c", "head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero; pwd >&2; exit 3"},
                            dir.path());
    ASSERT_TRUE(run.has_value()) << run.error().text;
    EXPECT_EQ(run->out.size(), 200000u);
    ASSERT_EQ(run->err.size(), 300000u + dir.path().string().size() + 1);
    EXPECT_EQ(run->err.substr(300000), dir.path().string() + "\n");
    EXPECT_EQ(run->status.code, 3u);
}

TEST(Process, FailsWithTheSystemTextForAMissingProgramOrFolder) {
    velmora_test::TempDir dir;
    auto missing = run_captured("no-such-program-tandrel", {}, dir.path());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text, "program not found: no-such-program-tandrel");

    auto no_folder = run_captured("sh", {"-c", "true"}, dir / "absent");
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_EQ(no_folder.error().text, "No such file or directory (os error 2)");
}

TEST(Process, ChildKeepsOnlyItsStandardDescriptors) {
    velmora_test::TempDir dir;
    // A descriptor the daemon forgot to mark close-on-exec must still not reach the child.
    UniqueFd leaky(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(leaky);
    ASSERT_EQ(::dup2(leaky.get(), 57), 57);
    UniqueFd leaky_high(57);
    auto run = run_captured("ls", {"/proc/self/fd"}, dir.path());
    ASSERT_TRUE(run.has_value()) << run.error().text;
    EXPECT_EQ(run->out, "0\n1\n2\n3\n");  // 3 is the listing's own folder handle
}

TEST(Process, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    velmora_test::TempDir dir;
    auto run = run_captured("printf", {"[%s]", "a b", "$HOME", "*", "'q'"}, dir.path());
    ASSERT_TRUE(run.has_value()) << run.error().text;
    EXPECT_EQ(run->out, "[a b][$HOME][*]['q']");
}

TEST(Process, StandardInputIsTheNullDevice) {
    velmora_test::TempDir dir;
    auto run = run_captured("sh", {"-c", "readlink /proc/$$/fd/0; cat"}, dir.path());
    ASSERT_TRUE(run.has_value()) << run.error().text;
    EXPECT_EQ(run->out, "/dev/null\n");
    EXPECT_EQ(run->status.code, 0u);
}

TEST(Process, ExtraEntriesAreAddedOrReplaceWhatTheEnvironmentHas) {
    velmora_test::ScopedEnv mine("VELMORA_TEST_MINE", "ours");
    velmora_test::ScopedEnv replaced("VELMORA_TEST_REPLACED", "old");
    SpawnSpec plan;
    plan.path = "/bin/sh";
    plan.argv = {"sh", "-c",
                 "echo \"$VELMORA_TEST_MINE $VELMORA_TEST_REPLACED $VELMORA_TEST_ADDED\";"
                 "env | grep -c '^VELMORA_TEST_REPLACED='"};
    plan.environment = with_entries(current_environment(), {"VELMORA_TEST_REPLACED=new", "VELMORA_TEST_ADDED=added"});
    auto run = run_captured(plan);
    ASSERT_TRUE(run.has_value()) << run.error().text;
    EXPECT_EQ(run->out, "ours new added\n1\n");
}

// With a parent-death signal the child is set up by hand, not by posix_spawn; its failures read the same.
TEST(Process, AMissingProgramOrFolderIsTheSystemsText) {
    for (const int parent_death_signal : {0, SIGTERM}) {
        velmora_test::TempDir dir;
        SpawnSpec plan;
        plan.path = "/nonexistent/tandrel";
        plan.argv = {plan.path};
        plan.parent_death_signal = parent_death_signal;
        auto pid = spawn_child(plan);
        ASSERT_FALSE(pid.has_value()) << parent_death_signal;
        EXPECT_EQ(pid.error().text, "No such file or directory (os error 2)") << parent_death_signal;
        plan.path = "/bin/true";
        plan.cwd = dir / "absent";
        pid = spawn_child(plan);
        ASSERT_FALSE(pid.has_value()) << parent_death_signal;
        EXPECT_EQ(pid.error().text, "No such file or directory (os error 2)") << parent_death_signal;
    }
}

TEST(Process, ExitStatusTexts) {
    EXPECT_EQ(exit_status_text({0u, 0}), "exit code: 0");
    EXPECT_EQ(exit_status_text({128u, 0}), "exit code: 128");
    EXPECT_EQ(exit_status_text({0x80000003u, 0}), "exit code: 0x80000003");
    EXPECT_EQ(exit_status_text({0xC0000005u, 0}), "exit code: 0xc0000005");
    EXPECT_EQ(exit_status_text({std::nullopt, 9}), "signal: 9");
}

TEST(Process, EnvironmentVariablesAreReplacedAndAppendedInOrder) {
    auto env = with_variables({"A=1", "TERM=dumb", "B=2", "TERM=x"}, {{"TERM", "xterm-256color"}, {"C", "3"}});
    EXPECT_EQ(env, (std::vector<std::string>{"A=1", "B=2", "TERM=xterm-256color", "C=3"}));
}

TEST(Process, FindsProgramsLikeExecDoes) {
    velmora_test::TempDir dir;
    const auto tool = dir / "tool";
    std::ofstream(tool) << "#!/bin/sh\n";
    const auto plain = dir / "plain";
    std::ofstream(plain) << "data\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    std::filesystem::create_directory(dir / "sub");
    std::filesystem::create_directory(dir / "sub" / "plain");  // a folder is never a program

    const std::vector<std::string> env{"PATH=" + (dir / "sub").string() + ":" + dir.path().string()};
    EXPECT_EQ(find_program("tool", env).value(), tool.string());
    EXPECT_EQ(find_program("plain", env).error().text, "program not found: plain");
    EXPECT_EQ(find_program("./relative/x", env).value(), "./relative/x");
    EXPECT_EQ(find_program("", env).error().text, "program not found: ");
}

// `sh -c script` in a group of its own; the script prints the pid of a grandchild first.
struct ShellWithGrandchild {
    int pid = 0;
    int grandchild = 0;
};
ShellWithGrandchild start_shell_with_grandchild(const std::string& script, bool own_session = false) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    SpawnSpec plan;
    plan.path = "/bin/sh";
    plan.argv = {"sh", "-c", script};
    plan.environment = current_environment();
    plan.stdout_fd = write_end.get();
    plan.own_session = own_session;
    auto pid = spawn_child(plan);
    if (!pid) return {};
    write_end.reset();
    std::string line;
    char c;
    while (::read(read_end.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    return {*pid, std::atoi(line.c_str())};
}

void expect_killed_with_its_grandchild(const ShellWithGrandchild& shell) {
    auto status = wait_child(shell.pid);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_TRUE(test_support::becomes_dead(shell.grandchild));
}

TEST(Process, KillingTheGroupStopsTheChildAndItsBackgroundGrandchild) {
    const auto shell = start_shell_with_grandchild("sleep 30 & echo $!; wait");
    ASSERT_GT(shell.grandchild, 0);
    EXPECT_FALSE(kill_process_group(0));
    EXPECT_FALSE(kill_process_group(1));
    EXPECT_FALSE(kill_process_group(0x80000000u));
    EXPECT_TRUE(kill_process_group(static_cast<std::uint32_t>(shell.pid)));
    expect_killed_with_its_grandchild(shell);
}

TEST(Process, TryWaitSeesAChildRunThenEnd) {
    const auto shell = start_shell_with_grandchild("sleep 30 & echo $!; wait");
    ASSERT_GT(shell.grandchild, 0);
    auto running = try_wait_child(shell.pid);
    ASSERT_TRUE(running.has_value()) << running.error().text;
    EXPECT_FALSE(running->has_value());
    ASSERT_TRUE(kill_process_group(static_cast<std::uint32_t>(shell.pid)));
    std::optional<ExitStatus> ended;
    for (int i = 0; i < 2000 && !ended; ++i) {
        auto seen = try_wait_child(shell.pid);
        ASSERT_TRUE(seen.has_value()) << seen.error().text;
        ended = *seen;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->signal, SIGKILL);
    EXPECT_FALSE(try_wait_child(shell.pid).has_value());  // reaped: nothing is left to wait for
    EXPECT_TRUE(test_support::becomes_dead(shell.grandchild));
}

// Reads /proc/PID/fd until it settles: a starting program may hold a file open for a moment (its locale
// data), an inherited descriptor stays for good.
std::set<std::string> settled_descriptors(const std::filesystem::path& proc_dir) {
    std::set<std::string> fds;
    for (int i = 0; i < 300; ++i) {
        fds.clear();
        for (const auto& entry : std::filesystem::directory_iterator(proc_dir / "fd")) {
            fds.insert(entry.path().filename().string());
        }
        if (fds == std::set<std::string>{"0", "1", "2"}) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fds;
}

// A signal mask line of /proc/PID/status ("SigBlk", "SigIgn"), standard signals only: the C library keeps
// its own real-time signals 32 and 33.
unsigned long long standard_signals(const std::string& status, const std::string& key) {
    const auto at = status.find(key + ":\t");
    if (at == std::string::npos) return ~0ull;
    return std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16) & 0x7fffffffull;
}

// What the desktop program starts its daemon with: a session of its own, /dev/null for the three standard
// streams, none of the parent's ignored or blocked signals, and no descriptor the parent left inheritable;
// the same whether posix_spawn sets the child up or, for a parent-death signal, this layer does.
class SessionChild : public ::testing::TestWithParam<int> {};

TEST_P(SessionChild, GetsNullStreamsDefaultSignalsAndNothingElse) {
    UniqueFd leaked(::open("/dev/null", O_RDONLY));  // not close-on-exec, as a careless library might
    ASSERT_TRUE(leaked);
    ::signal(SIGINT, SIG_IGN);
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old);
    SpawnSpec plan;
    plan.path = "/bin/sleep";
    plan.argv = {"sleep", "300"};
    plan.environment = current_environment();
    plan.own_session = true;
    plan.parent_death_signal = GetParam();
    auto pid = spawn_child(plan);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ASSERT_TRUE(pid.has_value()) << pid.error().text;

    const std::filesystem::path proc_dir = "/proc/" + std::to_string(*pid);
    const std::string sleep_cmdline(
        "sleep\0"
        "300\0",
        10);
    std::string cmdline;
    for (int i = 0; i < 3000 && cmdline != sleep_cmdline; ++i) {
        std::ifstream in(proc_dir / "cmdline");
        cmdline.assign(std::istreambuf_iterator<char>(in), {});
        if (cmdline != sleep_cmdline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(cmdline, sleep_cmdline);

    EXPECT_EQ(settled_descriptors(proc_dir), (std::set<std::string>{"0", "1", "2"}));
    for (const char* fd : {"0", "1", "2"}) {
        EXPECT_EQ(std::filesystem::read_symlink(proc_dir / "fd" / fd), "/dev/null") << fd;
    }
    const auto fields = test_support::stat_fields(*pid);
    ASSERT_GE(fields.size(), 4u);
    EXPECT_EQ(fields[2], std::to_string(*pid));  // its own process group
    EXPECT_EQ(fields[3], std::to_string(*pid));  // and its own session
    std::ifstream status_file(proc_dir / "status");
    const std::string status(std::istreambuf_iterator<char>(status_file), {});
    EXPECT_EQ(standard_signals(status, "SigBlk"), 0u) << status;
    EXPECT_EQ(standard_signals(status, "SigIgn"), 0u) << status;

    EXPECT_TRUE(kill_process_group(static_cast<std::uint32_t>(*pid)));
    auto ended = wait_child(*pid);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->signal, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Process, SessionChild, ::testing::Values(0, SIGTERM),
                         [](const auto& info) { return info.param == 0 ? "Spawned" : "WithParentDeathSignal"; });

// The signal follows the thread that started the child: when it ends, so does the child, as it would
// with the whole program.
TEST(Process, AChildWithAParentDeathSignalGetsItWhenItsStarterEnds) {
    std::expected<int, ProcessError> pid = std::unexpected(ProcessError{"not started"});
    std::thread starter([&] {
        SpawnSpec plan;
        plan.path = "/bin/sleep";
        plan.argv = {"sleep", "300"};
        plan.environment = current_environment();
        plan.own_session = true;
        plan.parent_death_signal = SIGTERM;
        pid = spawn_child(plan);
    });
    starter.join();
    ASSERT_TRUE(pid.has_value()) << pid.error().text;
    const bool died = test_support::becomes_dead(*pid);
    if (!died) ::kill(*pid, SIGKILL);
    auto ended = wait_child(*pid);
    ASSERT_TRUE(ended.has_value()) << ended.error().text;
    EXPECT_TRUE(died);
    EXPECT_EQ(ended->signal, SIGTERM);
}

TEST(ProcessTree, RefusesIdsThatWouldNameTheCallersGroupOrEveryProcess) {
    EXPECT_FALSE(kill_process_tree(0, ""));
    EXPECT_FALSE(kill_process_tree(1, ""));
    EXPECT_FALSE(kill_process_tree(0x80000000u, ""));
}

// A grandchild in a session of its own is outside the program's group, not outside its tree.
TEST(ProcessTree, KillsTheProgramAndADescendantThatLeftItsGroup) {
    const auto shell = start_shell_with_grandchild("setsid sleep 300 & echo $!; wait");
    ASSERT_GT(shell.grandchild, 0);
    EXPECT_TRUE(kill_process_tree(static_cast<std::uint32_t>(shell.pid), ""));
    expect_killed_with_its_grandchild(shell);
}

// Ending a child as a tree: SIGTERM and the grace first, then whatever is left. The programs print the
// pid of the grandchild they started; a program that exits on SIGTERM leaves it behind in its session.
TEST(ProcessTree, EndingAChildLetsItEndByItselfThenKillsWhatIsLeft) {
    struct Case {
        const char* what;
        const char* script;
        bool own_session;
        std::optional<std::uint32_t> code;
        int signal;
    } cases[] = {
        {"ends on SIGTERM, its child left in its session", "sleep 300 & echo $!; exec sleep 300", true, std::nullopt,
         SIGTERM},
        {"exits on SIGTERM with a code", "trap 'exit 4' TERM; sleep 300 & echo $!; wait", true, 4u, 0},
        {"ignores SIGTERM, its child in a session of its own", "trap '' TERM; setsid sleep 300 & echo $!; wait", false,
         std::nullopt, SIGKILL},
    };
    for (const auto& c : cases) {
        const auto shell = start_shell_with_grandchild(c.script, c.own_session);
        ASSERT_GT(shell.grandchild, 0) << c.what;
        const auto start = std::chrono::steady_clock::now();
        constexpr auto kGrace = std::chrono::seconds(3);
        auto ended = end_process_tree(shell.pid, kGrace);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(ended.has_value()) << c.what << ": " << ended.error().text;
        EXPECT_EQ(ended->code, c.code) << c.what;
        EXPECT_EQ(ended->signal, c.signal) << c.what;
        EXPECT_TRUE(test_support::becomes_dead(shell.grandchild)) << c.what;
        EXPECT_FALSE(try_wait_child(shell.pid).has_value()) << c.what << ": reaped";
        if (c.signal == SIGKILL) {
            EXPECT_GE(took, kGrace) << c.what << ": it had its grace";
        } else {
            EXPECT_LT(took, kGrace) << c.what << ": nothing waits once it has ended";
        }
    }
}

TEST(ProcessTree, EndingRefusesAProcessThatIsNoChildAndSignalsNothing) {
    const auto shell = start_shell_with_grandchild("sleep 300 & echo $!; wait", false);
    ASSERT_GT(shell.grandchild, 0);
    auto refused = end_process_tree(shell.grandchild, std::chrono::milliseconds(100));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "No child processes (os error 10)");
    EXPECT_FALSE(test_support::process_is_dead(shell.grandchild));
    EXPECT_FALSE(end_process_tree(1, std::chrono::milliseconds(100)).has_value());
    ASSERT_TRUE(kill_process_tree(static_cast<std::uint32_t>(shell.pid), ""));
    expect_killed_with_its_grandchild(shell);
}

}  // namespace
}  // namespace tandrel::platform
