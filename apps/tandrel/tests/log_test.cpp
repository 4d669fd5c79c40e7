/*
 * Checks logging from the filter text down to the bytes written. The first tests call the pure
 * parts directly: parsing of filter and colour settings, line layout, and the escaping of field
 * values. The sink tests then install a process-wide sink and log through the public calls, either
 * into a vector by way of capture or into a file put in place of standard output. Because the sink
 * is shared by the whole process, each of those tests puts the default one back through SinkScope
 * before the next begins.
 */
#include "log.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixtures/temp_dir.hpp"
#include "support/pattern.hpp"

namespace tandrel::log {
namespace {

// Restores the plain default sink after a test that replaced it.
struct SinkScope {
    // Being a destructor, this also runs when a failed ASSERT leaves the scope early.
    ~SinkScope() { install_sink(Filter::info(), false); }
};

// Runs body with a sink that appends to a local vector, then returns the lines. The callback holds
// that vector by reference, so the sink must not stay installed past this call, which is what
// restore sees to.
std::vector<std::string> capture(Filter filter, bool color, const std::function<void()>& body) {
    SinkScope restore;
    std::vector<std::string> lines;
    install_sink(std::move(filter), color, [&lines](std::string_view line) { lines.emplace_back(line); });
    body();
    return lines;
}

// One row: with the variable set to value, passes says whether a record of this level and target
// is let through.
struct FilterCase {
    const char* value;  // nullptr: the variable is unset
    Level level;
    std::string_view target;
    bool passes;
};

TEST(LogFilter, ValuesOfTheVariable) {
    const std::string_view relay = kRelay, runtime = kRuntime, main = kMain;
    // The unset variable and the empty one differ: unset falls back to info, while "" parses to a
    // filter with no directives and lets nothing through. A malformed value falls back to info as
    // well, so "debug,loud" passes Info but not Debug. The target kMain is "tandrel", which
    // velmora_tandrel directives do not match; under "velmora_tandrel=off,error" it therefore
    // follows the bare error level.
    const FilterCase cases[] = {
        {nullptr, Level::Info, main, true},
        {nullptr, Level::Error, relay, true},
        {nullptr, Level::Debug, runtime, false},
        {"debug", Level::Debug, runtime, true},
        {"debug", Level::Trace, runtime, false},
        {"WARN", Level::Info, main, false},
        {"WARN", Level::Warn, main, true},
        {"info,velmora_tandrel::relay_client=debug", Level::Debug, relay, true},
        {"info,velmora_tandrel::relay_client=debug", Level::Debug, runtime, false},
        {"info,velmora_tandrel::relay_client=debug", Level::Info, main, true},
        // the most specific prefix decides, wherever it stands
        {"velmora_tandrel::runtime=trace,velmora_tandrel=warn", Level::Trace, runtime, true},
        {"velmora_tandrel::runtime=trace,velmora_tandrel=warn", Level::Info, relay, false},
        {"velmora_tandrel=off,error", Level::Error, relay, false},
        {"velmora_tandrel=off,error", Level::Error, main, true},
        // targets without a matching directive and no bare level see nothing
        {"velmora_tandrel=info", Level::Error, main, false},
        {"", Level::Error, main, false},
        {"off", Level::Error, main, false},
        {"info,", Level::Info, main, true},
        // one malformed directive discards the whole value
        {"debug,loud", Level::Debug, main, false},
        {"debug,loud", Level::Info, main, true},
        {"velmora_tandrel=", Level::Info, main, true},
        {"=debug", Level::Debug, main, false},
        {"a=b=debug", Level::Info, main, true},
        {"de\xffug", Level::Info, main, true},
    };
    for (const auto& c : cases) {
        // The message replaces a null value by "(unset)", because streaming a null char pointer is
        // undefined.
        EXPECT_EQ(filter_from_value(c.value).allows(c.level, c.target), c.passes)
            << (c.value ? c.value : "(unset)") << " " << static_cast<int>(c.level) << " " << c.target;
    }
    // parse itself reports the malformed value, and the fallback to info is added by
    // filter_from_value.
    EXPECT_FALSE(Filter::parse("debug,loud"));
    EXPECT_TRUE(Filter::parse(""));
}

TEST(LogFilter, NoColorNeedsANonEmptyUnicodeValue) {
    EXPECT_TRUE(color_from_no_color(nullptr));
    EXPECT_TRUE(color_from_no_color(""));
    // A lone 0xFF byte is not valid UTF-8 and counts as if the variable were unset, so colour
    // stays on.
    EXPECT_TRUE(color_from_no_color("\xff"));
    EXPECT_FALSE(color_from_no_color("1"));
    // The content is not read as a switch: "0" turns colour off just as "1" does.
    EXPECT_FALSE(color_from_no_color("0"));
}

TEST(LogLine, PlainLayout) {
    using namespace std::chrono;
    const auto when = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + microseconds{678901};
    const Field fields[] = {text("id", "a\nb"), unsigned_number("adapters", 2), list("rooms", {"x", "y\"z"})};
    // The level is right-aligned in five columns, which gives two spaces before INFO and one
    // before ERROR. The line break in the id value comes out as backslash and n, so the record
    // stays on one line.
    EXPECT_EQ(format_line(when, Level::Info, kRuntime, "tandrel running", fields, false),
              "2026-01-02T03:04:05.678901Z  INFO velmora_tandrel::runtime: tandrel running id=a\\nb adapters=2 "
              "rooms=[\"x\", \"y\\\"z\"]\n");
    EXPECT_EQ(format_line(sys_days{year{2026} / 1 / 2}, Level::Error, kMain, "m", {}, false),
              "2026-01-02T00:00:00.000000Z ERROR tandrel: m\n");
    const std::string levels[] = {format_line(when, Level::Trace, "t", "", {}, false),
                                  format_line(when, Level::Debug, "t", "", {}, false),
                                  format_line(when, Level::Warn, "t", "", {}, false)};
    // The time stamp takes 27 characters and a space follows, so the level begins at offset 28.
    // Six characters cover the padded level and the space after it.
    EXPECT_EQ(levels[0].substr(28, 6), "TRACE ");
    EXPECT_EQ(levels[1].substr(28, 6), "DEBUG ");
    EXPECT_EQ(levels[2].substr(28, 6), " WARN ");
}

TEST(LogLine, ColouredLineIsThePlainOneWithEscapes) {
    // Both lines are formatted from this one instant, so the current time is good enough for
    // comparing them.
    const auto when = std::chrono::system_clock::now();
    const Field fields[] = {text("error", "boom"), number("n", -3)};
    const std::string coloured = format_line(when, Level::Warn, kRelay, "failed", fields, true);
    const std::string plain = format_line(when, Level::Warn, kRelay, "failed", fields, false);
    EXPECT_NE(coloured.find('\x1b'), std::string::npos);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    EXPECT_EQ(test_support::Pattern("\x1b\\[[0-9;]*m").replace_all(coloured, ""), plain);
}

TEST(LogFields, DurationsAndTexts) {
    using namespace std::chrono_literals;
    // A duration is written in the largest unit in which it is at least one, with trailing zeros
    // dropped: 1500 ms is 1.5s, 800 ms stays 800ms, and one second plus one nanosecond needs nine
    // decimals.
    EXPECT_EQ(duration("d", 1500ms).value, "1.5s");
    EXPECT_EQ(duration("d", 800ms).value, "800ms");
    EXPECT_EQ(duration("d", 2s).value, "2s");
    EXPECT_EQ(duration("d", 1s + 1ns).value, "1.000000001s");
    EXPECT_EQ(duration("d", 1250us).value, "1.25ms");
    EXPECT_EQ(duration("d", 12us).value, "12µs");
    EXPECT_EQ(duration("d", 0ns).value, "0ns");
    EXPECT_EQ(text("p", "\x1b[31mred\r").value, "\\x1b[31mred\\r");
    EXPECT_EQ(list("l", {}).value, "[]");
    EXPECT_EQ(list("l", {"a\nb", "\x1b", "\x7f\u009b"}).value, "[\"a\\nb\", \"\\x1b\", \"\\x7f\\u{9b}\"]");
}

TEST(LogSink, FilterDecidesWhatIsWritten) {
    // The runtime target follows its own debug directive, and main and relay fall back to the bare
    // warn level. Hence Trace is hidden for runtime and Info is disabled for relay.
    auto lines = capture(*Filter::parse("warn,velmora_tandrel::runtime=debug"), false, [] {
        info(kMain, "hidden");
        warn(kMain, "shown", {text("kind", "HTTP")});
        debug(kRuntime, "detail");
        trace(kRuntime, "hidden");
        EXPECT_TRUE(enabled(Level::Debug, kRuntime));
        EXPECT_FALSE(enabled(Level::Info, kRelay));
    });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" WARN tandrel: shown kind=HTTP\n")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("DEBUG velmora_tandrel::runtime: detail\n")) << lines[1];
}

TEST(LogSink, LibraryRecordsPassTheSameFilter) {
    // Records logged through spdlog appear under the target "log". The bare info level would let
    // "quiet" through, so its absence shows that log=warn was applied to it.
    auto lines = capture(*Filter::parse("info,log=warn"), false, [] {
        spdlog::info("quiet");
        spdlog::warn("library said {}", "x\ny");
    });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" WARN log: library said x\\ny\n")) << lines[0];
}

// Lines written from many threads at once to the real standard output stay whole.
TEST(LogSink, ManyThreadsWriteWholeLines) {
    velmora_test::TempDir dir;
    const auto file = dir / "out.txt";
    // Flushes what is already buffered, so earlier test output does not end up in the file once
    // descriptor 1 points there.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    FILE* target = std::fopen(file.c_str(), "w");
    ASSERT_NE(target, nullptr);
    ::dup2(::fileno(target), STDOUT_FILENO);
    {
        // This inner scope ends before standard output is put back, so the default sink returns
        // only after the threads have been joined.
        SinkScope restore;
        install_sink(Filter::info(), true);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < 300; ++i) info(kRelay, "tick", {number("thread", t), number("i", i)});
            });
        }
        for (auto& thread : threads) thread.join();
    }
    // Pushes the lines still held in the stdio buffer into the file before descriptor 1 is
    // switched back; otherwise they would reach the real output and the count would fall short.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::fclose(target);

    std::ifstream in(file);
    // The whole line has to match, so two records mixed on one line fail at the time stamp or
    // level. The gaps around the field names are loose because colour escapes stand there.
    const test_support::Pattern shape(
        "\x1b\\[2m\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z\x1b\\[0m \x1b\\[32m INFO\x1b\\[0m "
        "\x1b\\[2mvelmora_tandrel::relay_client:\x1b\\[0m tick .*thread.*=.*\\d+.*i.*=.*\\d+");
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        ASSERT_TRUE(shape.match_whole(line)) << line;
    }
    // Eight threads with 300 lines each make 2400, so a lost line is noticed as well as a torn
    // one.
    EXPECT_EQ(count, 8 * 300);
}

}  // namespace
}  // namespace tandrel::log
