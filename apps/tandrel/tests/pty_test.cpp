// Our pseudo-terminal layer on its own, driven with real /bin/sh scripts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixtures/temp_dir.hpp"
#include "platform/pty.hpp"
#include "support/process_probe.hpp"

namespace tandrel::platform {
namespace {

using namespace std::chrono_literals;

// Holds everything a test needs from one started program, so a test that only reads still keeps
// the control side and the program handle until it returns. Members are destroyed in reverse
// order: reader, program, control.
struct Running {
    PtyControl control;
    PtyProgram program;
    PtyReader reader;
};

// argv must not be empty: its first entry is the program, the rest are its arguments. Failures
// throw because gtest's ASSERT macros cannot be used in a function that returns a value; gtest
// then reports the exception as a failed test.
Running start(const std::vector<std::string>& argv, std::vector<std::string> env = current_environment()) {
    auto pair = open_pty({30, 120});
    if (!pair) throw std::runtime_error(pair.error().text);
    auto program = spawn_in_pty(std::move(pair->program_end), argv.front(), {argv.begin() + 1, argv.end()}, env);
    if (!program) throw std::runtime_error(program.error().text);
    // The reader is made from both the control side and the program, so it can only be asked for
    // after the spawn has succeeded.
    auto reader = pair->control.reader(*program);
    if (!reader) throw std::runtime_error(reader.error().text);
    return Running{std::move(pair->control), std::move(*program), std::move(*reader)};
}

// Reads until the end of output, or until `until` shows up when it is given.
std::string read_output(PtyReader& reader, std::string_view until = {}) {
    std::string out;
    char buffer[4096];
    for (;;) {
        auto n = reader.read(buffer, sizeof buffer);
        if (!n) throw std::runtime_error(n.error().text);
        // A read of 0 bytes is the end of output. This also returns when `until` was never seen,
        // so callers still check the text.
        if (*n == 0) return out;
        out.append(buffer, *n);
        // Searches all text gathered so far, so a marker split over two reads, such as "30 1" and
        // "20", is still found. Bytes that came after it in the same read are returned too.
        if (!until.empty() && out.find(until) != std::string::npos) return out;
    }
}

// Splits on any white space, so the \r that the terminal puts before each \n never ends up in a
// word.
std::vector<std::string> words_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

TEST(Pty, OpensAtItsSizeAndResizes) {
    // The shell's `read line` holds it between the two `stty size` calls until the test sends a
    // newline, which leaves a fixed point for the resize.
    auto run = start({"/bin/sh", "-c", "stty size; read line; stty size"});
    // Waiting for the first size proves that the first stty has run. Resizing earlier could make
    // it report 40 100 already.
    const auto before = read_output(run.reader, "30 120");
    EXPECT_NE(before.find("30 120"), std::string::npos) << before;
    ASSERT_TRUE(run.control.resize({40, 100}).has_value());
    auto writer = run.control.writer();
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->write_all("\n").has_value());
    const auto after = read_output(run.reader);
    EXPECT_NE(after.find("40 100"), std::string::npos) << after;
    EXPECT_EQ(run.program.wait().value().code, 0u);
}

TEST(Pty, ProgramLeadsItsSessionWithTheTerminalAsControllingTerminal) {
    // `$$` is the shell's own pid and `read` is built in, so the line describes the shell itself.
    // Opening /dev/tty fails in a process without a controlling terminal, and then ctty-ok is not
    // printed.
    auto run = start({"/bin/sh", "-c", "read -r stat < /proc/$$/stat; echo \"$stat\"; : </dev/tty && echo ctty-ok"});
    const auto out = read_output(run.reader);
    // Counted from 0, the stat line holds the pid at 0, the process group at 4 and the session at
    // 5. Splitting on blanks keeps these places because the shell's name, at 1, has no blank in
    // it.
    const auto fields = words_of(out);
    ASSERT_GE(fields.size(), 7u) << out;
    const auto pid = std::to_string(run.program.pid());
    EXPECT_EQ(fields[0], pid);
    EXPECT_EQ(fields[4], pid) << "process group";
    EXPECT_EQ(fields[5], pid) << "session";
    EXPECT_NE(out.find("ctty-ok"), std::string::npos) << out;
}

TEST(Pty, ProgramGetsExactlyTheGivenEnvironment) {
    // Runs env directly, since a shell in between could add variables of its own. The whole list
    // is compared, so an extra variable, a lost one or a changed order fails the test.
    auto run = start({"env"}, {"PATH=/usr/bin:/bin", "ONLY_THIS=1"});
    const auto out = read_output(run.reader);
    EXPECT_EQ(words_of(out), (std::vector<std::string>{"PATH=/usr/bin:/bin", "ONLY_THIS=1"})) << out;
}

TEST(Pty, InputReachesTheProgramInOrder) {
    auto run = start({"cat"});
    auto writer = run.control.writer();
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->write_all("first\n").has_value());
    // In the terminal's line mode ^D means end of input only at the start of a line, so it has to
    // follow the newline.
    ASSERT_TRUE(writer->write_all("second\n\x04").has_value());  // ^D ends cat's input
    const auto out = read_output(run.reader);
    // The terminal writes line ends as \r\n. A line may show up twice, as echo and as cat's copy;
    // find takes the first of them.
    const auto first = out.find("first\r\n");
    const auto second = out.find("second\r\n");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, second);
}

TEST(Pty, ProgramInheritsNoDescriptorOfTheDaemon) {
    int leaky = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
    // A copy made by dup2 does not carry close-on-exec, so 58 would survive a plain fork and exec
    // unless the spawn closes it.
    ASSERT_EQ(::dup2(leaky, 58), 58);
    ::close(leaky);
    auto run = start({"ls", "-1", "/proc/self/fd"});
    const auto out = read_output(run.reader);
    ::close(58);
    // 0, 1 and 2 are the standard streams, and 3 is the handle ls itself opens to list the
    // directory. An inherited 58 would appear as a fifth entry.
    EXPECT_EQ(words_of(out), (std::vector<std::string>{"0", "1", "2", "3"})) << out;
}

TEST(Pty, MissingProgramIsAnErrorAtStart) {
    auto pair = open_pty({30, 120});
    ASSERT_TRUE(pair.has_value());
    // The failed start has to come back from the spawn call itself, not later as an exit status of
    // a child.
    auto program = spawn_in_pty(std::move(pair->program_end), "no-such-program-tandrel", {}, current_environment());
    ASSERT_FALSE(program.has_value());
    EXPECT_EQ(program.error().text, "program not found: no-such-program-tandrel");

    velmora_test::TempDir dir;
    const auto data = (dir / "data").string();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // spawn. It is created without execute permission, which is what makes the start fail with
    // error 13.
    std::ofstream(data) << "not a program\n";
    auto pair2 = open_pty({30, 120});
    auto not_executable = spawn_in_pty(std::move(pair2->program_end), data, {}, current_environment());
    ASSERT_FALSE(not_executable.has_value());
    EXPECT_EQ(not_executable.error().text, "cannot start " + data + ": Permission denied (os error 13)");
}

TEST(Pty, OutputEndsWhenTheProgramExitsAndYieldsItsStatus) {
    // printf writes no newline and the shell exits right after it, so the exact comparison shows
    // that the last bytes before an exit are neither lost nor added to.
    auto run = start({"/bin/sh", "-c", "printf 'hello'; exit 7"});
    EXPECT_EQ(read_output(run.reader), "hello");
    EXPECT_EQ(run.program.wait().value().code, 7u);
}

TEST(Pty, OutputEndsAfterTheProgramExitsEvenWhileAGrandchildHoldsTheTerminal) {
    // The grandchild inherits the ignored hang-up and keeps the terminal open for 30 s.
    auto run = start({"/bin/sh", "-c", "trap '' HUP; sleep 30 & echo started $!"});
    const auto started = std::chrono::steady_clock::now();
    const auto out = read_output(run.reader);
    // The limit lies below the 30 s of the sleep, so passing shows that reading ended because the
    // program exited, not because the grandchild let go of the terminal.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    const auto fields = words_of(out);
    ASSERT_EQ(fields.size(), 2u) << out;
    EXPECT_EQ(fields[0], "started");
    const int grandchild = std::stoi(fields[1]);
    // The program leads its process group, so its pid is also the group's id. A non-interactive
    // shell leaves background jobs in its own group, which puts the sleep there too.
    const auto group = run.program.pid();
    EXPECT_EQ(run.program.wait().value().code, 0u);

    // The process group outlives its leader; killing it stops the grandchild.
    EXPECT_FALSE(test_support::process_is_dead(grandchild));
    EXPECT_TRUE(kill_process_group(group));
    EXPECT_TRUE(test_support::becomes_dead(grandchild));
}

TEST(Pty, OutputEndsAfterTheProgramExitsEvenWhileAGrandchildWritesWithoutPause) {
    // `yes` keeps refilling the terminal, so the reader cannot count on finding it empty to notice
    // that the shell has exited.
    auto run = start({"/bin/sh", "-c", "trap '' HUP; yes flood & echo started"});
    const auto group = run.program.pid();
    const auto started = std::chrono::steady_clock::now();
    const auto out = read_output(run.reader);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_NE(out.find("started"), std::string::npos);
    EXPECT_EQ(run.program.wait().value().code, 0u);
    // Stops `yes`, which ignores the hang-up and is still in the shell's group.
    EXPECT_TRUE(kill_process_group(group));
}

// A read takes what the terminal has at hand after its first call. A terminal stands in here as a packet
// socket, which hands over one written piece per call, as the kernel's terminal hands over what its line
// buffer holds: each case's pieces are written before the reads, and each read's size is checked.
TEST(Pty, ReadGathersShortPiecesUntilTheTerminalIsEmptyOrAPieceComesFull) {
    struct Case {
        const char* name;
        std::vector<std::size_t> pieces;
        std::size_t read_size;
        std::vector<std::size_t> reads;  // what each read yields; the writer has closed, so 0 ends them
    };
    // A piece of 4095 bytes counts as full: 300 + 4095 = 4395 ends one read and leaves the last
    // 300 to the next. In the last case 5 x 300 = 1500 bytes are cut by the size asked into 900
    // and 600.
    const std::vector<Case> cases = {
        {"short pieces make one chunk", {300, 300, 300}, 32768, {900, 0}},
        {"a full piece ends the chunk", {300, 4095, 300}, 32768, {4395, 300, 0}},
        {"a full first piece goes alone", {4095, 300}, 32768, {4095, 300, 0}},
        {"never beyond the size asked", {300, 300, 300, 300, 300}, 900, {900, 600, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        // SOCK_SEQPACKET keeps the bounds between written pieces, where a stream socket could
        // merge them. Being non-blocking, an empty socket gives an error at once instead of
        // holding the call.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        UniqueFd writer(fds[1]);
        std::string written;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            // Each piece is filled with its own letter, from 'a' on, so a lost or swapped piece
            // shows when the joined reads are compared with what was written.
            const std::string piece(c.pieces[i], static_cast<char>('a' + i));
            ASSERT_EQ(::write(writer.get(), piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
            written += piece;
        }
        // Closed before the first read, so that after the queued pieces the socket reports its end
        // and the last expected read is 0.
        writer.reset();
        int never_ready[2];  // an exit watch that stays quiet: its writing end is held to the end
        ASSERT_EQ(::pipe2(never_ready, O_CLOEXEC), 0);
        UniqueFd hold(never_ready[1]);
        PtyReader reader(UniqueFd(fds[0]), UniqueFd(never_ready[0]), -1);

        std::string out;
        std::vector<char> buffer(c.read_size);
        for (const std::size_t expected : c.reads) {
            auto n = reader.read(buffer.data(), buffer.size());
            ASSERT_TRUE(n.has_value()) << n.error().text;
            EXPECT_EQ(*n, expected);
            out.append(buffer.data(), *n);
        }
        EXPECT_EQ(out, written);
    }
}

// A read without the wait answers an empty terminal at once; the read after that answer waits for the
// bytes that come next and loses none of them.
TEST(Pty, ReadAtHandAnswersAnEmptyTerminalAtOnceAndTheNextReadStillGetsWhatComes) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd writer(fds[1]);
    int never_ready[2];  // an exit watch that stays quiet: its writing end is held to the end
    ASSERT_EQ(::pipe2(never_ready, O_CLOEXEC), 0);
    UniqueFd hold(never_ready[1]);
    PtyReader reader(UniqueFd(fds[0]), UniqueFd(never_ready[0]), -1);
    std::vector<char> buffer(32768);
    // A failed ASSERT here leaves only the lambda, not the test around it.
    const auto write_piece = [&](const std::string& piece) {
        ASSERT_EQ(::write(writer.get(), piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    };

    auto empty = reader.read_at_hand(buffer.data(), buffer.size());
    ASSERT_TRUE(empty.has_value()) << empty.error().text;
    // The outer result tells failure from success; the empty optional inside means that nothing is
    // at hand yet.
    EXPECT_FALSE(empty->has_value());
    EXPECT_FALSE(reader.read_at_hand(buffer.data(), buffer.size()).value().has_value());  // asked again, still empty

    write_piece("abc");
    auto waited = reader.read(buffer.data(), buffer.size());
    ASSERT_TRUE(waited.has_value()) << waited.error().text;
    EXPECT_EQ(std::string(buffer.data(), *waited), "abc");

    write_piece(std::string(300, 'x'));
    auto at_hand = reader.read_at_hand(buffer.data(), buffer.size());
    ASSERT_TRUE(at_hand.has_value() && at_hand->has_value());
    EXPECT_EQ(**at_hand, 300u);

    EXPECT_FALSE(reader.read_at_hand(buffer.data(), buffer.size()).value().has_value());
    write_piece("tail");
    // "tail" is still queued when the writer closes, so the next read must deliver it before the
    // end is reported.
    writer.reset();
    auto last = reader.read(buffer.data(), buffer.size());
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(std::string(buffer.data(), *last), "tail");
    // At the end the optional holds 0, unlike the empty optional for a terminal that may still
    // send more.
    EXPECT_EQ(reader.read_at_hand(buffer.data(), buffer.size()).value(), std::optional<std::size_t>(0));
}

}  // namespace
}  // namespace tandrel::platform
