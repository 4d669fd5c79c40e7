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

}  // namespace
}  // namespace tandrel
