// The real daemon as its peers find it: a cli program given quoted forms of a path outside the
// sandbox, HTTP servers that send interim answers first, audit files of another shape or removed while
// it runs, a flood of terminal input, and a log reader that goes away.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "fixtures/temp_dir.hpp"
#include "gate/audit.hpp"
#include "platform/process.hpp"
#include "support/daemon_child.hpp"
#include "support/http_script_server.hpp"
#include "support/relay_registration.hpp"
#include "support/test_relay.hpp"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::chunk;
using test_support::chunked_head;
using test_support::http_response;
using test_support::HttpScript;
using test_support::HttpStep;
using test_support::kInterimHeads;
using test_support::kLastChunk;
using test_support::read_invocation;
using test_support::RecordedRequest;
using test_support::ScriptedHttpServer;
using test_support::TestRelay;
using velmora_test::TempDir;

// A cli adapter whose program writes each argument it was given on a line of its own, as "<arg>".
std::string argument_printer(const std::string& id) {
    return "[[adapter]]\nid = \"" + id +
           "\"\nkind = \"cli\"\ncommand = \"/bin/sh\"\n"
           "args = [\"-c\", \"for a; do printf '<%s>\\\\n' \\\"$a\\\"; done\", \"sh\"]\n\n";
}

// The gate judges the words the program is given, so no quoting hands it a path outside the allowed
// roots; prompts whose program gets no such path pass as before, with the arguments they always had.
TEST(DaemonPeers, QuotedFormsOfAnOutsidePathAreDeniedAndTheRestReachTheProgramAsBefore) {
    TempDir home;
    fs::create_directories(home / "ws");
    fs::create_directories(home / "outside");
    std::ofstream(home / "ws/notes.txt") << "notes";
    std::ofstream(home / "outside/secret.txt") << "SECRET";
    const std::string ws = (home / "ws").string();
    const std::string outside = (home / "outside").string();
    const std::string secret = outside + "/secret.txt";
    TestRelay relay;
    const auto config = test_support::write_daemon_config(home, relay.url(), argument_printer("args"),
                                                          "allowed_paths = [\"" + ws + "\"]\nrate_per_min = 1000\n");
    test_support::DaemonChild daemon(config, home.path());
    auto conn = test_support::accept_registration(relay, daemon);
    ASSERT_TRUE(conn);

    const std::string denied = "[gate] denied: path outside sandbox: " + secret + "\n";
    struct Case {
        std::string prompt;
        std::string out;  // what the program printed; empty when denied
        std::string err;
    };
    const std::vector<Case> cases = {
        {"-- " + secret, "", denied},
        {"-- '" + secret + "'", "", denied},
        {"-- \\" + secret, "", denied},
        {"-- \"" + outside + "/\"secret.txt", "", denied},
        {"-- ''" + secret, "", denied},
        {"run \"" + secret + "\"", "", denied},
        {"-n x'" + secret + "' '" + secret + "'", "", denied},
        // Passed today and still: no argument is an absolute path outside the roots.
        {"-- '" + ws + "/notes.txt'", "<-->\r\n<" + ws + "/notes.txt>\r\n", ""},
        {"say '" + secret + "'", "<say '" + secret + "'>\r\n", ""},
        {"'" + secret + "'", "<'" + secret + "'>\r\n", ""},
        {"-- '\"" + secret + "\"'", "<-->\r\n<\"" + secret + "\">\r\n", ""},
        {"-- x" + secret, "<-->\r\n<x" + secret + ">\r\n", ""},
        {"run it now", "<run>\r\n<it>\r\n<now>\r\n", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "inv-" + std::to_string(++n);
        conn->send_text(test_support::invoke_frame(id, "args", c.prompt));
        const auto outcome = read_invocation(*conn, id);
        EXPECT_FALSE(outcome.reason.empty()) << c.prompt << "\n" << daemon.log();
        EXPECT_EQ(outcome.out, c.out) << c.prompt;
        EXPECT_EQ(outcome.err, c.err) << c.prompt;
        EXPECT_EQ(outcome.out.find("SECRET"), std::string::npos) << c.prompt;
    }
}

// A service that sends 100 Continue and 103 Early Hints before every answer, in each mode of the HTTP
// adapter: the runs see only the final answers.
TEST(DaemonPeers, InterimAnswersBeforeTheReplyAreSkippedInEveryHttpMode) {
    TempDir home;
    TestRelay relay;
    ScriptedHttpServer service([](const RecordedRequest& request) -> HttpScript {
        const HttpStep interim = HttpStep::send(std::string(kInterimHeads));
        if (request.target == "/plain")
            return {interim, HttpStep::send(http_response(200, "OK", R"({"response":"plain"})"))};
        if (request.target == "/stream")
            return {interim, HttpStep::send(chunked_head()),
                    HttpStep::send(chunk("data: {\"choices\":[{\"delta\":{\"content\":\"streamed\"}}]}\n\n")),
                    HttpStep::send(chunk("data: [DONE]\n\n")), HttpStep::send(std::string(kLastChunk))};
        if (request.target == "/chat")
            return {interim, HttpStep::send(http_response(200, "OK", test_support::echo_tool_chat_body(request)))};
        return {interim, HttpStep::send(http_response(425, "Too Early", "again later"))};
    });
    const std::string adapters = "[[adapter]]\nid = \"plain\"\nkind = \"http\"\nurl = \"" + service.url("/plain") +
                                 "\"\nresponse_path = \"response\"\n\n"
                                 "[[adapter]]\nid = \"stream\"\nkind = \"http\"\nurl = \"" +
                                 service.url("/stream") +
                                 "\"\nstream = true\nstream_format = \"openai-sse\"\n\n"
                                 "[[adapter]]\nid = \"agent\"\nkind = \"http\"\nurl = \"" +
                                 service.url("/chat") +
                                 "\"\ntools = [\"echo-builtin\"]\nmodel = \"m\"\n\n"
                                 "[[adapter]]\nid = \"early\"\nkind = \"http\"\nurl = \"" +
                                 service.url("/early") + "\"\n";
    const auto config = test_support::write_daemon_config(home, relay.url(), adapters, "rate_per_min = 100\n");
    test_support::DaemonChild daemon(config, home.path());
    auto conn = test_support::accept_registration(relay, daemon);
    ASSERT_TRUE(conn);

    test_support::expect_runs(*conn, daemon,
                              {
                                  {"plain", "plain\n", ""},
                                  {"stream", "streamed\n", ""},
                                  {"agent", "tool said hi\n", "→ 调用工具 echo_builtin({\"text\":\"hi\"})\n  ← hi\n\n"},
                                  {"early", "", "[http] HTTP 425 Too Early: again later\n"},
                              });
}

// Runs one statement list on the database file, or reads one column of a query's rows.
void sql_exec(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}
std::vector<std::string> sql_column(const fs::path& file, const std::string& sql) {
    std::vector<std::string> values;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW)
                values.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return values;
}

std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The audit file removed, then replaced by another database, while the daemon runs: each time the
// daemon says so once and the next invocation's row is in the file now at the path.
TEST(DaemonPeers, AnAuditFileRemovedOrReplacedWhileRunningIsOpenedAnewAndRowsResume) {
    TempDir home;
    TestRelay relay;
    const fs::path audit = home / "audit.db";
    const auto config = test_support::write_daemon_config(home, relay.url(), argument_printer("args"));
    test_support::DaemonChild daemon(config, home.path());
    auto conn = test_support::accept_registration(relay, daemon);
    ASSERT_TRUE(conn);
    auto invoke = [&](const std::string& id) {
        conn->send_text(test_support::invoke_frame(id, "args", "-- " + id));
        EXPECT_EQ(read_invocation(*conn, id).out, "<-->\r\n<" + id + ">\r\n") << daemon.log();
    };
    const std::string rows_sql = "SELECT prompt FROM invocations ORDER BY id";

    invoke("first");
    EXPECT_EQ(sql_column(audit, rows_sql), std::vector<std::string>{"-- first"});
    for (const std::string suffix : {"", "-wal", "-shm"}) fs::remove(audit.string() + suffix);
    invoke("after-removal");
    EXPECT_EQ(sql_column(audit, rows_sql), std::vector<std::string>{"-- after-removal"});

    const fs::path other = home / "other.db";
    sql_exec(other, std::string(kAuditSchema) +
                        "INSERT INTO invocations (ts, caller, adapter, prompt, outcome) "
                        "VALUES (1, 'c', 'a', 'restored', 'allowed');");
    fs::rename(other, audit);
    invoke("after-replacement");
    EXPECT_EQ(sql_column(audit, rows_sql), (std::vector<std::string>{"restored", "-- after-replacement"}));
    EXPECT_EQ(count_of(daemon.log(), "audit file was removed or replaced; opened it anew"), 2u) << daemon.log();
    EXPECT_EQ(count_of(daemon.log(), "audit insert failed"), 0u) << daemon.log();
}

// Terminal input for a program that does not read it: the dropped events are told in a few lines and a
// count, however many come.
TEST(DaemonPeers, AFloodOfTerminalInputForAProgramThatDoesNotReadKeepsTheLogSmall) {
    TempDir home;
    TestRelay relay;
    const auto config = test_support::write_daemon_config(
        home, relay.url(),
        "[[adapter]]\nid = \"sleeper\"\nkind = \"cli\"\ncommand = \"/bin/sh\"\nargs = [\"-c\", \"sleep 60\", "
        "\"sh\"]\n");
    test_support::DaemonChild daemon(config, home.path());
    auto conn = test_support::accept_registration(relay, daemon);
    ASSERT_TRUE(conn);
    conn->send_text(test_support::invoke_frame("flood", "sleeper", "wait"));
    ASSERT_TRUE(daemon.wait_for_output("relay_client: invoke received"));
    const std::string input =
        R"({"op":"terminal_input","invocation_id":"flood","data":")" + std::string(200, 'y') + R"(\n"})";
    constexpr int kFrames = 20'000;
    for (int i = 0; i < kFrames; ++i) conn->send_text(input);
    // The relay link reads in order, so an answered query means every input frame has been handled.
    conn->send_text(R"({"op":"invocation_list_query"})");
    ASSERT_TRUE(conn->wait_for_op("invocation_list", 60s)) << daemon.log();
    conn->send_text(R"({"op":"cancel_invocation","invocation_id":"flood"})");
    EXPECT_FALSE(read_invocation(*conn, "flood").reason.empty());
    conn->drop();
    ASSERT_TRUE(daemon.wait_for_output("terminal input dropped: channel full; lines skipped")) << daemon.log();

    const std::string log = daemon.log();
    const std::size_t full_lines = count_of(log, "terminal input dropped: channel full invocation_id=flood");
    EXPECT_GE(full_lines, 1u) << "the flood never filled the channel";
    EXPECT_LE(full_lines, 15u);
    std::uint64_t skipped = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("terminal input dropped: channel full; lines skipped count=");
        if (at != std::string::npos) skipped += std::stoull(line.substr(line.rfind('=') + 1));
    }
    EXPECT_GT(skipped, 0u);
    EXPECT_LE(full_lines + skipped, std::uint64_t{kFrames});
    EXPECT_LT(log.size(), 64u * 1024) << "the log grew with the flood";
}

// A reader of the daemon's output that goes away (a pipe into a program that has ended) costs the log
// its lines, and nothing else: the next invocation is answered.
TEST(DaemonPeers, ALogPipeWhoseReaderClosedDoesNotEndTheDaemon) {
    TempDir home;
    TestRelay relay;
    const auto config = test_support::write_daemon_config(home, relay.url(), argument_printer("args"));
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    platform::SpawnSpec launch;
    launch.path = TANDREL_BIN;
    launch.argv = {"tandrel", "start", "--config", config.string()};
    launch.environment = platform::with_variables(
        platform::current_environment(), {{"HOME", home.path().string()}, {"TANDREL_LOG", "info"}, {"NO_COLOR", "1"}});
    launch.stdout_fd = ends[1];
    launch.stderr_fd = ends[1];
    auto pid = platform::spawn_child(launch);
    ::close(ends[1]);
    ASSERT_TRUE(pid) << pid.error().text;

    auto conn = relay.accept(30s);
    ASSERT_TRUE(conn && conn->wait_for_op("register", 10s));
    // The reader takes what came so far and goes away.
    char some[4096];
    EXPECT_GT(::read(ends[0], some, sizeof some), 0);
    ::close(ends[0]);
    conn->send_text(R"({"op":"registered","conn_id":1})");
    for (const std::string id : {"one", "two"}) {
        conn->send_text(test_support::invoke_frame(id, "args", "-- " + id));
        const auto outcome = read_invocation(*conn, id);
        EXPECT_EQ(outcome.out, "<-->\r\n<" + id + ">\r\n");
        EXPECT_EQ(outcome.reason, "done");
    }
    auto still = platform::try_wait_child(*pid);
    ASSERT_TRUE(still);
    EXPECT_EQ(*still, std::nullopt) << "the daemon ended, signal " << (*still ? (*still)->signal : 0);
    platform::kill_process_group(*pid);
    (void)platform::wait_child(*pid);
}

}  // namespace
}  // namespace tandrel
