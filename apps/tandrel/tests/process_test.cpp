// Starting programs by argv with both pipes captured, and stopping a process group; real /bin/sh runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "support/process_probe.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::platform {
namespace {

TEST(Process, ReadsBothPipesTogetherAndReportsTheExitCode) {
    test_support::TempDir dir;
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
    test_support::TempDir dir;
    auto missing = run_captured("no-such-program-tandrel", {}, dir.path());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text, "program not found: no-such-program-tandrel");

    auto no_folder = run_captured("sh", {"-c", "true"}, dir / "absent");
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_EQ(no_folder.error().text, "No such file or directory (os error 2)");
}

TEST(Process, ChildKeepsOnlyItsStandardDescriptors) {
    test_support::TempDir dir;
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
    test_support::TempDir dir;
    auto run = run_captured("printf", {"[%s]", "a b", "$HOME", "*", "'q'"}, dir.path());
    ASSERT_TRUE(run.has_value()) << run.error().text;
    EXPECT_EQ(run->out, "[a b][$HOME][*]['q']");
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
    test_support::TempDir dir;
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
ShellWithGrandchild start_shell_with_grandchild(const std::string& script) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    SpawnSpec plan;
    plan.path = "/bin/sh";
    plan.argv = {"sh", "-c", script};
    plan.environment = current_environment();
    plan.stdout_fd = write_end.get();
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

}  // namespace
}  // namespace tandrel::platform
