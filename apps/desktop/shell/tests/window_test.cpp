// The real window under its own Xvfb, the embedded page, and the real daemon beside
// the program, driven from scripts that run in the page.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"
#include "support/notification_service.hpp"
#include "support/session_bus.hpp"
#include "support/test_relay.hpp"
#include "support/update_server.hpp"
#include "support/window_run.hpp"
#include "support/x_display.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using shell_test::read_file;
using shell_test::RunningShell;
using shell_test::ShellOutcome;
using shell_test::tag_of;
using shell_test::value_of;

namespace {

const std::string kNotFound = "未找到 tandrel sidecar；请先构建 velmora-tandrel";

// Beside the basics every script gets I (the page's channel) and
// attempt(name, args) -> {ok: value} | {err: text, type}.
const char* kHelpers = R"JS(
const I = window.__VELMORA_INTERNAL__;
const attempt = async (name, args) => {
  try { return { ok: await I.invoke(name, args) }; } catch (e) { return { err: e, type: typeof e }; }
};
)JS";

// Google Test builds a new fixture for each test, so a test starts with its own display, temporary
// folder and empty home. Daemons are told apart by their command line, which holds the
// configuration path inside that folder; a daemon of another test therefore does not match here.
class WindowTest : public ::testing::Test {
protected:
    shell_test::Xvfb xvfb;
    velmora_test::TempDir dir;
    fs::path home = dir / "home";
    // This path serves three ends: the program is expected to save here, daemon_argv() looks for
    // it on the command lines, and tests check the file itself. If the program chose another
    // place, the daemon searches would find nothing, so change it only together with the program.
    fs::path config = home / ".velmora" / "tandrel.toml";

    // Just the home folder is made. The .velmora folder in it is left for the program to create on
    // its first save, which is why a test can check that folder's mode and why a refused save
    // leaves no configuration file behind.
    void SetUp() override { fs::create_directories(home); }

    // Fill this in before calling run(), which reads it once per call. Entries set in one pass of
    // a loop stay for the next, so a loop that starts a new server has to overwrite its address.
    std::map<std::string, std::string> extra_env;

    // Entries of extra_env win over those of base_env(). Empty values are still in the returned
    // map: run() takes them out, but a test that hands env() on by itself gets them as they are.
    std::map<std::string, std::string> env() const {
        auto all = base_env();
        for (const auto& [k, v] : extra_env) all[k] = v;
        return all;
    }
    std::map<std::string, std::string> base_env() const {
        return shell_test::window_environment(xvfb, home, dir.path());
    }

    // Blocks until the program has ended, calling on_report for the page's reports meanwhile;
    // checks of a live daemon therefore belong in on_report, and checks after run() see the state
    // the ended program left. It can be called repeatedly in one test: script.js is overwritten,
    // while the home folder keeps what earlier runs saved.
    ShellOutcome run(const std::string& body,
                     const std::function<void(const std::string&, RunningShell&)>& on_report = {}, bool wrapped = true,
                     const fs::path& program = VELMORA_TESTSHELL) {
        const auto script = dir / "script.js";
        shell_test::write_file(script, wrapped ? shell_test::page_script(kHelpers, body) : body);
        auto environment = env();
        std::erase_if(environment, [](const auto& kv) { return kv.second.empty(); });  // "" drops a variable
        auto outcome = shell_test::run_shell(program, script, environment, on_report);
        shell_test::expect_ran_through(outcome);
        return outcome;
    }

    // The daemon processes started from this test's configuration path.
    std::vector<std::string> daemon_argv() const {
        // The word start keeps doctor runs out of the match, and the configuration path keeps out
        // daemons of other homes. The order of the arguments must equal the one the program uses
        // when it starts its daemon.
        return {VELMORA_SIDECAR_LINK, "start", "--config", config.string()};
    }
    // This is a single look at the process table, for checks that must hold at that moment, such
    // as no daemon after a stop was answered. Use await_daemons() where a new daemon may still be
    // on its way up.
    std::vector<int> daemons() const { return shell_test::processes_with_cmdline(daemon_argv()); }
    std::vector<int> await_daemons(std::size_t count) const {
        return shell_test::await_processes(daemon_argv(), count);
    }

    // The token is six ASCII characters and two Chinese ones of three UTF-8 bytes each, 6 + 2 * 3
    // = 12 bytes, which is the len=12 in the expected doctor output. The non-ASCII text also makes
    // the byte-for-byte comparison of the saved file cover the encoding.
    std::string good_config() const {
        return "relay_url = \"ws://127.0.0.1:9/agent/connect\"\n"
               "auth_token = \"token-秘密\"\n"
               "device_id = \"ci-box\"\n"
               "join_rooms = [\"default\"]\n\n"
               "[gate]\n"
               "allowed_paths = [\"" +
               (dir / "workspace").string() +
               "\"]\n"
               "audit_db = \"" +
               (dir / "audit.db").string() + "\"\n";
    }
};

// Every process named tandrel, for failure messages: pid, state, parent, command line.
std::string describe_tandrel_processes() {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        // Process folders in /proc have names of digits alone. Other entries, such as meminfo or
        // self, contain some other character and are skipped.
        if (e.path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = read_file(e.path() / "stat");
        if (stat.find("(tandrel)") == std::string::npos) continue;
        auto cmdline = read_file(e.path() / "cmdline");
        // The kernel separates the arguments in cmdline with NUL bytes; as spaces they print on
        // one readable line.
        for (auto& c : cmdline) c = c ? c : ' ';
        // The search for a space starts 12 characters after the closing parenthesis, so the cut
        // never splits a number. For "1234 (tandrel) S 1 1234 1234 0" the parenthesis is at 13,
        // the search starts at 25 and finds the space at 28: pid, name, state, parent and the two
        // ids after it are kept.
        out += stat.substr(0, stat.find(' ', stat.find(')') + 3 + 1 + 8)) + " [" + cmdline + "]\n";
    }
    return out.empty() ? "no tandrel process\n" : out;
}

// Reads width and height straight from the file's header, without an image library. A PNG has an
// 8-byte signature, then the length and type of its first chunk, 4 bytes each, so the width begins
// at byte 16 and the height at byte 20.
std::pair<int, int> png_size(const fs::path& file) {
    const auto bytes = read_file(file);
    // Byte 24 is the end of the height, so a shorter file cannot be read. Such a file, or one
    // without the letters PNG at bytes 1 to 3, gives {0, 0}, which fails the size comparison
    // instead of reading past the end.
    if (bytes.size() < 24 || bytes.substr(1, 3) != "PNG") return {0, 0};
    auto be32 = [&](std::size_t at) {
        // The casts matter because char may be signed. A width of 1200 is stored as 00 00 04 B0;
        // taken as a negative char, B0 would set all the higher bits and spoil the result, while
        // unsigned it gives 4 * 256 + 176 = 1200.
        return (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16) |
               (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
    };
    return {be32(16), be32(20)};
}

}  // namespace

TEST_F(WindowTest, ShowsTheEmbeddedPageAt1200By800TitledVelmora) {
    const auto snapshot = dir / "window.png";
    // Values from C++ enter the script through json(...).dump(): a JSON string is also a valid
    // JavaScript literal, quotes and line breaks included. The scripts below are put together in
    // the same way.
    auto outcome = run(R"JS(
report("where", { href: location.href, origin: location.origin, secure: isSecureContext, internal: typeof I,
                  invoke: typeof I.invoke, title: document.title });
const icon = await fetch("./favicon.png?v=2");
report("favicon", { status: icon.status, type: icon.headers.get("content-type"), size: (await icon.arrayBuffer()).byteLength });
report("window", await T.windowInfo());
report("snapshot", await T.snapshot()JS" +
                       json(snapshot.string()).dump() + R"JS());
report("version", await attempt("app.version"));
)JS");
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    const auto where = value_of(outcome, "where");
    EXPECT_EQ(where["href"], "velmora://localhost/");
    // The page comes from a scheme of the program's own, so a proper origin and a secure context
    // are not a given; storage and several web interfaces depend on them.
    EXPECT_EQ(where["origin"], "velmora://localhost");
    EXPECT_EQ(where["secure"], true);
    EXPECT_EQ(where["internal"], "object");
    EXPECT_EQ(where["invoke"], "function");
    EXPECT_EQ(where["title"], "Velmora");
    const auto favicon = value_of(outcome, "favicon");
    EXPECT_EQ(favicon["status"], 200);
    EXPECT_EQ(favicon["type"], "image/png");
    EXPECT_GT(favicon["size"].get<int>(), 0);
    EXPECT_EQ(value_of(outcome, "window"), (json{{"title", "Velmora"}, {"width", 1200}, {"height", 800}}));
    EXPECT_EQ(value_of(outcome, "snapshot")["written"], true);
    // The size is checked twice, as the window states it and as pixels of the picture actually
    // drawn, so a page that fills just part of the window would be noticed.
    EXPECT_EQ(png_size(snapshot), (std::pair<int, int>{1200, 800}));
    EXPECT_EQ(value_of(outcome, "version"), (json{{"ok", "0.0.2"}}));
}

// Covers four outcomes of a call: refused for lack of a grant, granted and answered, granted but
// failed inside the facility, and unknown by name. The distinct error texts show how far a call
// got.
TEST_F(WindowTest, FacilityCallsPassOnlyThroughTheWindowsGrants) {
    auto outcome = run(R"JS(
report("set_title", await attempt("window.set_title", { title: "pwned" }));
report("set_size", await attempt("window.set_size", { width: 300, height: 200 }));
report("clear", await attempt("webview.clear_all_browsing_data"));
report("title", await attempt("window.title"));
report("after", await T.windowInfo());
report("updater", await attempt("updater.install", { rid: 1 }));
report("devtools", await attempt("webview.internal_toggle_devtools"));
report("unknown", await attempt("Tandrel_status"));
report("bad_args", await attempt("tandrel_save_config", { text: "x" }));
)JS");
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    // Comparing the whole object also fixes the type: the page receives the error as a plain
    // string, not as an Error object, and code in the page may depend on that.
    EXPECT_EQ(value_of(outcome, "set_title"),
              (json{{"err", "window.set_title not allowed on window main"}, {"type", "string"}}));
    EXPECT_EQ(value_of(outcome, "set_size")["err"], "window.set_size not allowed on window main");
    EXPECT_EQ(value_of(outcome, "clear")["err"], "webview.clear_all_browsing_data not allowed on window main");
    EXPECT_EQ(value_of(outcome, "title"), (json{{"ok", "Velmora"}}));
    // Title and size are read again after the refused calls, so a call that reported a refusal and
    // took effect anyway would fail here.
    EXPECT_EQ(value_of(outcome, "after"), (json{{"title", "Velmora"}, {"width", 1200}, {"height", 800}}));
    // Granted: the call reaches the facility, which has offered nothing yet.
    EXPECT_EQ(value_of(outcome, "updater")["err"], "updater: no such release; check again");
    EXPECT_EQ(value_of(outcome, "devtools"), (json{{"ok", nullptr}}));  // the inspector opens in this build
    // Differs from the real command tandrel_status by its capital letter alone, so names are
    // matched with regard to case.
    EXPECT_EQ(value_of(outcome, "unknown")["err"], "command Tandrel_status not found");
    EXPECT_EQ(value_of(outcome, "bad_args")["type"], "string");
    // The save was called with the key text where toml is expected. It has to fail before anything
    // is written, so no configuration file may exist.
    EXPECT_FALSE(fs::exists(config));
}

// Page and test move in turns: the page reports a step and waits in T.go(), the callback looks at
// the real processes, then sends "go". Without these waits the page could already be stopping a
// daemon while the test was still looking for it.
TEST_F(WindowTest, StartsChecksRestartsAndStopsTheRealDaemonFromThePage) {
    const auto blank =
        std::string("relay_url = \"ws://127.0.0.1:9/agent/connect\"\nauth_token = \"t\"\ndevice_id = \"  \"\n");
    // These process ids are kept across callbacks so that a daemon that was left alone can be told
    // from one that was replaced; both show a count of one.
    std::vector<int> first, second;
    auto outcome = run(R"JS(
const CONFIG = )JS" + json(good_config()).dump() +
                           R"JS(;
const BLANK = )JS" + json(blank).dump() +
                           R"JS(;
report("status", await attempt("tandrel_status"));
report("save", await attempt("tandrel_save_config", { toml: CONFIG }));
report("start", await attempt("tandrel_start"));
await T.go();
report("start_again", await attempt("tandrel_start"));
await T.go();
report("doctor", await attempt("tandrel_doctor"));
report("restart", await attempt("tandrel_restart"));
await T.go();
report("stop", await attempt("tandrel_stop"));
await T.go();
// Only with no daemon running: a daemon still reading its file would see this text.
await attempt("tandrel_save_config", { toml: BLANK });
report("doctor_blank", await attempt("tandrel_doctor"));
await attempt("tandrel_save_config", { toml: CONFIG });
report("start_last", await attempt("tandrel_start"));
await T.go();
)JS",
                       [&](const std::string& report, RunningShell& shell) {
                           const auto tag = tag_of(report);
                           if (tag == "start") {
                               // Waits for the process instead of looking once, so that a daemon
                               // which appears in the process table slightly later than the page's
                               // answer is still found.
                               first = await_daemons(1);
                               EXPECT_EQ(first.size(), 1u) << "a tandrel start --config <path> process exists";
                           } else if (tag == "start_again") {
                               // The same process id as before means that the second start neither
                               // added a daemon nor replaced the running one.
                               EXPECT_EQ(daemons(), first) << "no second daemon";
                           } else if (tag == "restart") {
                               second = await_daemons(1);
                               EXPECT_EQ(second.size(), 1u) << report << "\n" << describe_tandrel_processes();
                               // A count of one alone would also hold if the restart had done
                               // nothing; the changed process id shows that the old daemon is gone
                               // and a new one runs.
                               EXPECT_NE(second, first);
                           } else if (tag == "stop") {
                               // Looks once, without waiting: when the page has its answer to the
                               // stop, the daemon must already have ended.
                               EXPECT_TRUE(daemons().empty());
                           } else if (tag == "start_last") {
                               EXPECT_EQ(await_daemons(1).size(), 1u) << describe_tandrel_processes();
                           }
                           // The script does not wait after these four reports. The other five,
                           // start, start_again, restart, stop and start_last, are each followed
                           // by T.go(), so exactly those get a "go"; keep this list in step with
                           // the script.
                           if (tag != "status" && tag != "save" && tag != "doctor" && tag != "doctor_blank")
                               shell.send("go");
                       });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;

    const auto status = value_of(outcome, "status")["ok"];
    EXPECT_EQ(status["available"], true);
    // The status was asked before the first save and start, so it describes a fresh home: a daemon
    // program is found, none is running, and the path is already known although the file does not
    // exist yet.
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["config_path"], config.string());
    EXPECT_EQ(status["exe_path"], VELMORA_SIDECAR_LINK);
    EXPECT_TRUE(status["error"].is_null());
    std::vector<std::string> keys;
    for (const auto& [k, v] : status.items()) keys.push_back(k);
    // The five values read above are the whole answer; a key added to it fails here and has to be
    // considered on purpose.
    EXPECT_EQ(keys.size(), 5u);

    EXPECT_EQ(value_of(outcome, "save"), (json{{"ok", config.string()}}));
    EXPECT_EQ(value_of(outcome, "start")["ok"]["running"], true);
    EXPECT_EQ(value_of(outcome, "start_again")["ok"]["running"], true);
    EXPECT_EQ(value_of(outcome, "restart")["ok"]["running"], true);
    EXPECT_EQ(value_of(outcome, "stop")["ok"]["running"], false);
    EXPECT_EQ(value_of(outcome, "start_last")["ok"]["running"], true);

    // There are two levels of "ok" here: the outer one comes from attempt() and says the call was
    // answered, the inner one is the doctor's own verdict.
    const auto doctor = value_of(outcome, "doctor")["ok"];
    EXPECT_EQ(doctor["ok"], true);
    // The output is compared as a whole, so it also shows that the token appears by its length and
    // not by its text. The column spacing counts as well.
    EXPECT_EQ(doctor["stdout"], "checking " + config.string() +
                                    "\n"
                                    "  ✓ config.relay_url         ws://127.0.0.1:9/agent/connect\n"
                                    "  ✓ config.device_id         ci-box\n"
                                    "  ✓ config.auth_token        (set, len=12)\n"
                                    "  ✓ config.adapters          0 declared\n"
                                    "  ✓ gate.allowed_path        " +
                                    (dir / "workspace").string() + " → " + (dir / "workspace").string() +
                                    "\n"
                                    "\nOK · config is valid\n");
    EXPECT_EQ(doctor["stderr"], "");

    const auto blank_doctor = value_of(outcome, "doctor_blank")["ok"];
    // A configuration with errors is a result, not a failed call: the call still resolves, and the
    // verdict inside it is false. The device id in this file is two spaces, so blank text is
    // treated like an empty one.
    EXPECT_EQ(blank_doctor["ok"], false);
    EXPECT_NE(blank_doctor["stdout"].get<std::string>().find("device_id 不能为空"), std::string::npos) << blank_doctor;

    // The window closed: no daemon is left behind.
    EXPECT_TRUE(daemons().empty());
    // The file the page saved last, byte for byte, private.
    EXPECT_EQ(read_file(config), good_config());
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries. The file holds the token, so
    // nobody but its owner may read it, and the folder checked next is closed to others in the
    // same way.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(config.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The script tries to get out in three ways, by a new window, by setting location and by a clicked
// link, and tries to reach the program from a frame. All attempts aim at a listener of the test,
// which can tell whether a request was sent.
TEST_F(WindowTest, OnlyTheMainFrameReachesTheProgramAndItCannotLeaveTheEmbeddedOrigin) {
    // A listener that a navigation away would have to reach first.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname() then
    // tells which. A fixed port could clash with another program on the machine.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string away = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

    // The frame is made from srcdoc and so shares the page's origin, which lets the script reach
    // into its window. That is the strongest case: a frame of the same origin that holds the
    // message handler and still must be refused.
    auto outcome = run(R"JS(
const AWAY = )JS" + json(away).dump() +
                       R"JS(;
const frame = document.createElement("iframe");
frame.srcdoc = "<p>frame</p>";
await new Promise((r) => { frame.onload = r; document.body.appendChild(frame); });
const w = frame.contentWindow;
report("frame_global", typeof w.__VELMORA_INTERNAL__);
let direct;
try {
  direct = { ok: await w.webkit.messageHandlers.velmora.postMessage(JSON.stringify({ cmd: "tandrel_start", args: {} })) };
} catch (e) { direct = { err: String(e) }; }
report("frame_direct", direct);
report("opened", window.open(AWAY) === null);
location.href = AWAY;
await sleep(1500);
const link = document.createElement("a");
link.href = AWAY;
document.body.appendChild(link);
link.click();
await sleep(1500);
report("still_here", { href: location.href, internal: typeof window.__VELMORA_INTERNAL__ });
report("status", await attempt("tandrel_status"));
)JS");
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    EXPECT_EQ(value_of(outcome, "frame_global"), "undefined");
    const auto direct = value_of(outcome, "frame_direct");
    // The promise resolves, since the program did answer; the refusal is inside the answer, which
    // is a JSON text of its own and has to be parsed first.
    EXPECT_EQ(json::parse(direct["ok"].get<std::string>()),
              (json{{"ok", false}, {"error", "page calls are answered only for the main frame of the embedded page"}}));
    EXPECT_TRUE(daemons().empty());
    // Reaching this report at all shows that the page survived, because leaving it would have
    // ended the script before the report.
    EXPECT_EQ(value_of(outcome, "still_here")["href"], "velmora://localhost/");
    // Asked while the window was still open, so it shows that the frame's start call had no
    // effect, apart from the teardown that ends daemons when the window closes.
    EXPECT_EQ(value_of(outcome, "status")["ok"]["running"], false);
    // WebKit may open a speculative connection when a link is clicked, before the
    // policy answers; no request may ever be sent on it.
    for (int peer; (peer = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
        char buf[256];
        // The connection does not block, so an idle one returns -1 at once and one closed by its
        // peer returns 0. Both mean that no byte was sent and both pass; a positive count is the
        // start of a request.
        const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
        // The length is set to 0 for a negative result, because -1 turned into an unsigned size
        // would ask for an enormous string.
        EXPECT_LE(n, 0) << "the page sent a request to " << away << ": " << std::string(buf, n > 0 ? n : 0);
        ::close(peer);
    }
    ::close(listener);
}

TEST_F(WindowTest, SigtermAndSigintTearDownAndKillTheDaemon) {
    // Both passes use the same home, so the second also starts in a home where a run has been
    // ended by a signal before.
    for (int signo : {SIGTERM, SIGINT}) {
        auto outcome = run(R"JS(
await attempt("tandrel_save_config", { toml: )JS" +
                               json(good_config()).dump() + R"JS( });
report("start", await attempt("tandrel_start"));
// The event loop must stay free for the signal to be seen.
await sleep(200000);
)JS",
                           [&](const std::string& report, RunningShell& shell) {
                               if (tag_of(report) != "start") return;
                               // The daemon must be up before the signal goes out; otherwise the
                               // check for no daemons afterwards would pass without anything
                               // having been ended.
                               EXPECT_EQ(await_daemons(1).size(), 1u);
                               ::kill(shell.pid, signo);
                           });
        // The program has to catch the signal, clean up and exit by itself with 128 plus its
        // number: 143 for SIGTERM (15), 130 for SIGINT (2). A program killed by the signal would
        // have no exit code at all.
        EXPECT_EQ(outcome.exit_code, 128 + signo) << outcome.stderr_text;
        EXPECT_TRUE(daemons().empty()) << signo;
    }
}

// Uses the steady clock, so a correction of the system time during a test cannot distort the
// measured span.
double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Runs in flight on the daemon that a window started: three programs of the kinds that outlive a
// terminal's hang-up, on a test relay. Each run exports the test's marker, so the runs' processes, and
// nothing else on the machine, carry it.
class RunsInFlight {
public:
    // The relay is up as soon as the object exists, because config() needs its address before the
    // daemon starts. The order of use is: construct, save config(), start the daemon, then call
    // start(), which waits for that daemon to connect.
    explicit RunsInFlight(const fs::path& dir) : relay_(relay_options()), workspace_(dir / "workspace") {
        fs::create_directories(workspace_);
    }

    // The adapter id sh must match the one start() names in its requests. With /bin/sh -c as the
    // command, the text of a request is run as a shell script.
    std::string config(const fs::path& dir) const {
        return "relay_url = \"" + relay_.url() +
               "\"\n"
               "auth_token = \"tok\"\n"
               "device_id = \"ci-box\"\n"
               "join_rooms = [\"default\"]\n\n"
               "[gate]\n"
               "allowed_paths = [\"" +
               workspace_.string() + "\"]\naudit_db = \"" + (dir / "audit.db").string() +
               "\"\n\n"
               "[[adapter]]\nid = \"sh\"\nkind = \"cli\"\ncommand = \"/bin/sh\"\nargs = [\"-c\"]\n";
    }

    // Takes the daemon's connection and starts the three runs; false (with a test failure) unless all
    // three programs are up.
    bool start() {
        // The connection is kept in a member, so it is held for as long as the runs are watched.
        // If it were dropped when start() returns, the runs could end for that reason and not
        // because of the daemon's end.
        conn_ = relay_.accept(std::chrono::seconds(30));
        // The relay answers the registration itself; runs are asked for once it has.
        if (!conn_ || !conn_->wait_for_op("register", std::chrono::seconds(10))) {
            ADD_FAILURE() << "the daemon never registered at the relay";
            return false;
        }
        // An exported variable is inherited by child processes and survives exec and setsid, so it
        // still identifies a program that has left its parent's session or process group.
        const std::string mark = "export " + marker_ + "; ";
        // The first run ignores the hang-up signal, and an ignored signal stays ignored across
        // exec. The second moves its sleep into a new session, out of reach of signals to the
        // shell's process group. The third does neither. The different sleep times act as names by
        // which all_up() recognises the programs.
        const std::pair<const char*, std::string> runs[] = {
            {"hup-ignoring", mark + "trap '' HUP; echo up; exec sleep 91"},
            {"setsid-helper", mark + "setsid sleep 92 & echo up; wait"},
            {"plain", mark + "echo up; exec sleep 93"},
        };
        for (const auto& [id, prompt] : runs) conn_->send_text(tandrel::test_support::invoke_frame(id, "sh", prompt));
        // Polls up to 3000 times at 10 ms, about 30 s, and leaves as soon as all three programs
        // are found.
        for (int i = 0; i < 3000 && !all_up(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(all_up()) << describe();
        return all_up();
    }

    // The runs' processes alive `later`, for a failure message; empty when there are none.
    std::string alive_after(std::chrono::seconds later) const {
        // Sleeps for the full time before its single look, so programs get that long to end and
        // one that appears late is seen too. Use alive_within() where an early end should finish
        // the wait.
        std::this_thread::sleep_for(later);
        return shell_test::processes_marked(marker_).empty() ? "" : describe();
    }
    // The same, but as soon as all are gone, within `limit`.
    std::string alive_within(std::chrono::seconds limit) const {
        // Polls until nothing carries the marker or the limit has passed. The look after the loop
        // decides the result, so programs that end just at the deadline still count as gone.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!shell_test::processes_marked(marker_).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return shell_test::processes_marked(marker_).empty() ? "" : describe();
    }

    ~RunsInFlight() {
        // Ends what a failed check left over. SIGKILL is used because one of the programs ignores
        // the hang-up signal on purpose.
        for (const auto& p : shell_test::processes_marked(marker_)) ::kill(p.pid, SIGKILL);
    }

private:
    static tandrel::test_support::TestRelayOptions relay_options() {
        tandrel::test_support::TestRelayOptions options;
        options.auto_register = true;
        options.answer_pings = true;
        return options;
    }
    bool all_up() const {
        std::string all;
        for (const auto& p : shell_test::processes_marked(marker_)) all += p.cmdline + "\n";
        // The space and line break tie the match to the end of a command line. The shell of the
        // second run has "sleep 92 & echo up; wait" in its text, which does not match; the sleep
        // itself ends in "sleep 92 " and does.
        return all.find("sleep 91 \n") != std::string::npos && all.find("sleep 92 \n") != std::string::npos &&
               all.find("sleep 93 \n") != std::string::npos;
    }
    std::string describe() const {
        std::string out;
        for (const auto& p : shell_test::processes_marked(marker_))
            out += std::to_string(p.pid) + " " + p.cmdline + "\n";
        return out.empty() ? "no process of the runs\n" : out;
    }

    tandrel::test_support::TestRelay relay_;
    fs::path workspace_;
    std::string marker_ = shell_test::unique_marker();
    std::shared_ptr<tandrel::test_support::TestRelayConnection> conn_;
};

// However the daemon's work ends, no program of a run outlives it: a stop or a restart from the page,
// the window closed, or the window program itself killed (its daemon drains and ends as on a stop).
TEST_F(WindowTest, StopRestartCloseAndAKilledWindowEndEveryProgramOfTheDaemonsRuns) {
    struct Case {
        const char* what;
        const char* script;  // after the runs are up
    } cases[] = {
        {"stop", R"JS(report("ended", await attempt("tandrel_stop")); await T.go();)JS"},
        {"restart", R"JS(report("ended", await attempt("tandrel_restart")); await T.go();)JS"},
        {"window closed", ""},
        {"window program killed", R"JS(await sleep(200000);)JS"},
    };
    // A pass has its own relay, marker and workspace object, so leftovers of one case are neither
    // counted in the next nor kept alive past the destructor. The configuration is saved again
    // because the relay's address has changed.
    for (const auto& c : cases) {
        RunsInFlight runs(dir.path());
        // The string_view makes this a comparison of the text; comparing the two character
        // pointers directly would compare addresses.
        const bool killed = std::string_view(c.what) == "window program killed";
        bool up = false;
        std::vector<int> daemon;
        auto outcome = run(R"JS(
await attempt("tandrel_save_config", { toml: )JS" +
                               json(runs.config(dir.path())).dump() +
                               R"JS( });
report("start", await attempt("tandrel_start"));
await T.go();
)JS" + c.script,
                           [&](const std::string& report, RunningShell& shell) {
                               const auto tag = tag_of(report);
                               if (tag == "start") {
                                   daemon = await_daemons(1);
                                   up = runs.start();
                                   // SIGKILL cannot be caught, so the window program does no
                                   // teardown of its own and the daemon has to notice its end. No
                                   // "go" follows, since the program it would go to is gone.
                                   if (killed) return (void)::kill(shell.pid, SIGKILL);
                               } else if (tag == "ended") {
                                   // The page is still waiting in T.go(), so the window is open
                                   // and its closing cannot be what ended the programs. After a
                                   // restart a new daemon is running, and it must not have kept or
                                   // revived them.
                                   EXPECT_EQ(runs.alive_after(std::chrono::seconds(2)), "") << c.what;
                               }
                               // In the "window closed" case nothing follows the wait, so this
                               // message lets the script finish and the window close with the runs
                               // still active.
                               shell.send("go");
                           });
        // Without this, a case whose programs never started would pass, as the later checks merely
        // ask that none are alive.
        ASSERT_TRUE(up) << c.what << "\n" << outcome.stderr_text;
        if (killed) {
            // An empty exit code means that a signal ended the program, which confirms that the
            // kill was what stopped it.
            EXPECT_EQ(outcome.exit_code, std::nullopt) << c.what;
            // The daemon's own drain ends its runs; it is given a few seconds.
            EXPECT_EQ(runs.alive_within(std::chrono::seconds(10)), "") << c.what;
            // Nobody has waited for the daemon here, so it gets up to 1000 * 10 ms, about 10 s, to
            // finish its own ending before the check below.
            for (int i = 0; i < 1000 && !daemons().empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else {
            EXPECT_EQ(outcome.exit_code, 0) << c.what << "\n" << outcome.stderr_text;
            EXPECT_EQ(runs.alive_after(std::chrono::seconds(2)), "") << c.what;
        }
        EXPECT_TRUE(daemons().empty()) << c.what << "\n" << describe_tandrel_processes();
        EXPECT_EQ(daemon.size(), 1u) << c.what;
    }
}

// The web processes of the window `window`: its own children that run WebKitWebProcess.
std::vector<int> web_processes_of(int window) {
    // Looks at direct children alone, so web processes of other WebKit programs or of another
    // window under test are not returned and cannot be killed by mistake.
    std::vector<int> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = read_file(e.path() / "stat");
        // The name in parentheses may contain a parenthesis itself, so the last one marks its end.
        // In ") S 1234" the state is two characters further and the parent's id four, where atoi
        // reads up to the next space.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || std::atoi(stat.c_str() + close + 4) != window) continue;
        const auto program = read_file(e.path() / "cmdline");  // the name in stat is cut to 15 characters
        // The first argument ends at the first NUL byte and is the program's path.
        // "WebKitWebProcess" has 16 characters, one more than stat can show, so comparing the name
        // from stat would never match.
        if (fs::path(program.substr(0, program.find('\0'))).filename() == "WebKitWebProcess")
            found.push_back(std::stoi(name));
    }
    return found;
}

// A killed web process leaves no dead window: the page loads again, live (a script runs in it and the
// program answers it; the daemon runs on), each time within 15 s. The third death within a short time
// stops the reloading and shows the message instead.
TEST_F(WindowTest, AWebProcessThatDiesIsReplacedUntilItDiesTooOftenThenTheWindowSaysSo) {
    // With this set the script runs on every load of a page, and load counts those loads. That is
    // how a reloaded page can report itself and how the closing message can be read.
    extra_env["VELMORA_TEST_SCRIPT_EVERY_LOAD"] = "1";
    const auto script = dir / "script.js";
    // The protocol tells the message apart from the real page. The first load alone starts the
    // daemon, so a running daemon on loads 2 and 3 must be that first one. The page waits for its
    // login view for up to 200 * 50 ms, 10 s, before it reports.
    shell_test::write_file(script, shell_test::page_script(kHelpers, R"JS(
if (location.protocol === "about:") {
  report("message", { load, text: document.body.innerText, internal: typeof window.__VELMORA_INTERNAL__ });
} else {
  for (let i = 0; i < 200 && !document.querySelector(".page--login"); ++i) await sleep(50);
  if (load === 1) {
    await attempt("tandrel_save_config", { toml: )JS" + json(good_config()).dump() +
                                                                         R"JS( });
    await attempt("tandrel_start");
  }
  report("page", { load, login: !!document.querySelector(".page--login"), status: await attempt("tandrel_status") });
  await sleep(200000);
}
)JS"));
    auto environment = env();
    std::vector<std::chrono::steady_clock::time_point> kills;
    std::vector<double> back_after;
    std::vector<int> daemon;
    // Calls run_shell() directly, so the outcome is judged by the checks below, which allow for
    // scripts cut off by the kills.
    auto outcome = shell_test::run_shell(VELMORA_TESTSHELL, script, environment,
                                         [&](const std::string& report, RunningShell& shell) {
                                             if (tag_of(report) != "page") return;
                                             // Must come before the new kill is recorded, since it
                                             // measures from the previous one. Three page reports
                                             // thus give three kills but two times of return.
                                             if (!kills.empty()) back_after.push_back(seconds_since(kills.back()));
                                             if (kills.empty()) daemon = await_daemons(1);
                                             std::vector<int> web;
                                             // The web process is looked for anew each time,
                                             // because a reload brings another one; up to 500 * 10
                                             // ms, 5 s, are allowed for it.
                                             for (int i = 0; i < 500 && web.empty(); ++i) {
                                                 web = web_processes_of(shell.pid);
                                                 if (web.empty())
                                                     std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                             }
                                             ASSERT_FALSE(web.empty()) << "no web process of the window";
                                             kills.push_back(std::chrono::steady_clock::now());
                                             for (int pid : web) ::kill(pid, SIGKILL);
                                         });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    EXPECT_FALSE(outcome.timed_out);
    std::vector<json> pages;
    for (const auto& r : outcome.reports) {
        // The report reads "page " followed by JSON; the first five characters are skipped.
        if (tag_of(r) == "page") pages.push_back(json::parse(r.substr(5)));
        // A script whose web process was killed under it ends with an error; nothing else may fail.
        EXPECT_NE(r.rfind("ERROR", 0), 0u) << r;
    }
    // The third kill is answered with the message, not with another page: loads 1 to 3 are pages
    // and load 4 is the message.
    ASSERT_EQ(pages.size(), 3u) << outcome.stderr_text;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(pages[i]["load"], i + 1) << pages[i];
        EXPECT_EQ(pages[i]["login"], true) << pages[i];
        // The program starts the daemon, not the web process, so the death of the page must not
        // touch it.
        EXPECT_EQ(pages[i]["status"]["ok"]["running"], true) << pages[i];
    }
    ASSERT_EQ(back_after.size(), 2u);
    for (const double took : back_after) EXPECT_LT(took, 15.0) << "the page came back, but late";
    EXPECT_EQ(daemon.size(), 1u);
    const auto message = value_of(outcome, "message");
    EXPECT_EQ(message["load"], 4);
    EXPECT_EQ(message["text"],
              "页面接连意外退出\n\n显示 Velmora 界面的网页进程在短时间内多次意外退出，已停止自动重新加载。请关闭"
              "窗口后重新打开 Velmora。");
    // The message page has no channel to the program. It is text to read, and closing the window
    // is the one step it offers.
    EXPECT_EQ(message["internal"], "undefined");
    // The window closed from the message: its daemon went with it.
    EXPECT_TRUE(daemons().empty()) << describe_tandrel_processes();
}

// On a desktop's session bus: the restarted program takes over the id the ended one held.
TEST_F(WindowTest, ProcessFacilityRestartsTheProgramWithItsStorageAndExitsWithTheCode) {
    shell_test::SessionBus bus;
    extra_env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    // Without the usual prelude: the script runs twice, once per program start.
    auto outcome = run(R"JS(
const T = window.__VELMORA_TEST__;
const I = window.__VELMORA_INTERNAL__;
const runs = Number(localStorage.getItem("velmora.test.runs") || "0") + 1;
localStorage.setItem("velmora.test.runs", String(runs));
await T.report("run " + runs);
if (runs === 1) {
  await I.invoke("tandrel_save_config", { toml: )JS" +
                           json(good_config()).dump() + R"JS( });
  await I.invoke("tandrel_start");
  await T.report("started");
  await T.go();
  await I.invoke("process.restart");
} else {
  await T.report("daemons_after_restart");
  await T.go();
  await I.invoke("process.exit", { code: 7 });
}
)JS",
                       [&](const std::string& report, RunningShell& shell) {
                           if (report == "started") {
                               EXPECT_EQ(await_daemons(1).size(), 1u);
                           }
                           if (report == "daemons_after_restart") {
                               // The configuration file is still there, but the restarted program
                               // must not have inherited a daemon from the one before it.
                               EXPECT_TRUE(daemons().empty()) << "the restart tore the state down";
                           }
                           if (report == "started" || report == "daemons_after_restart") shell.send("go");
                       },
                       false);
    EXPECT_EQ(outcome.reports, (std::vector<std::string>{"run 1", "started", "run 2", "daemons_after_restart"}));
    // The first program ended by restarting and the code 7 is asked for in the second, so the
    // observed exit code comes from the restarted program.
    EXPECT_EQ(outcome.exit_code, 7) << outcome.stderr_text;
}

struct Printed {
    // Stays at -1 when the command could not be started or was ended by a signal, a value that no
    // expected exit code equals.
    int exit_code = -1;
    std::string out, err;
};

// The program with args and env (and nothing else of this process's environment), ended after a
// minute when it does not end by itself.
Printed run_program(const fs::path& program, const std::string& args, const std::map<std::string, std::string>& env,
                    const fs::path& dir) {
    // The line goes through a shell. Variables and paths are put in single quotes and so must not
    // contain one; args is left unquoted on purpose, so that "--version extra" arrives as two
    // arguments.
    std::string command = "env -i";
    for (const auto& [k, v] : env) command += " '" + k + "=" + v + "'";
    const auto err = dir / "stderr.txt";
    // The error output goes to a file because popen() hands back a single stream. When timeout has
    // to end the program it exits with 124, which differs from the codes expected here, so a
    // program that keeps running shows up as a failure.
    command += " timeout 60 '" + program.string() + "' " + args + " 2>'" + err.string() + "'";
    Printed printed;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return printed;
    char buf[4096];
    // Reads to the end of the output before pclose(): a program with much to print could otherwise
    // stay blocked on a full pipe.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) printed.out.append(buf, n);
    const int status = ::pclose(pipe);
    printed.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    printed.err = read_file(err);
    return printed;
}

// The command line is read first: with a display at hand, help and version print and end the
// program before any window (a window would keep it running, and its script would report); any
// other argument is refused, exit status 2, as the daemon refuses one.
TEST_F(WindowTest, HelpAndVersionPrintAndEndWithoutAWindow) {
    const std::string version = json::parse(read_file(VELMORA_MANIFEST))["version"];
    const auto script = dir / "script.js";
    // The script would report at once if a window opened, which makes the window visible in the
    // printed output.
    shell_test::write_file(script, shell_test::page_script("", "report(\"opened\", true);"));
    auto environment = env();
    environment["VELMORA_TEST_SCRIPT"] = script.string();
    // The environment starts out empty, so the search path has to be given for env to find
    // timeout.
    environment["PATH"] = "/usr/bin:/bin";
    struct Case {
        std::string args;
        int exit_code;
        // An empty out means that the output is not compared, as for --version with --help, where
        // just the exit code counts. err_start is a prefix of the error output, and an empty one
        // matches anything.
        std::string out, err_start;
    };
    const std::string usage = "Usage: velmora [OPTIONS]\n";
    const Case cases[] = {
        {"--version", 0, "velmora " + version + "\n", ""},
        {"-V", 0, "velmora " + version + "\n", ""},
        {"--version --help", 0, "", ""},
        {"--bogus", 2, "", "error: unexpected argument '--bogus'\n\n" + usage},
        {"--version extra", 2, "", "error: unexpected argument 'extra'\n\n" + usage},
    };
    for (const auto& c : cases) {
        const auto printed = run_program(VELMORA_TESTSHELL, c.args, environment, dir.path());
        EXPECT_EQ(printed.exit_code, c.exit_code) << c.args << "\n" << printed.err;
        EXPECT_EQ(printed.err.substr(0, c.err_start.size()), c.err_start) << c.args;
        EXPECT_EQ(printed.out.find("REPORT"), std::string::npos) << c.args << ": a window ran\n" << printed.out;
        if (!c.out.empty()) {
            EXPECT_EQ(printed.out, c.out) << c.args;
        }
    }
    for (const char* help : {"--help", "-h"}) {
        const auto printed = run_program(VELMORA_TESTSHELL, help, environment, dir.path());
        EXPECT_EQ(printed.exit_code, 0) << printed.err;
        EXPECT_EQ(printed.err, "");
        for (const auto& line : {usage, std::string("  -h,--help "), std::string("  -V,--version ")}) {
            // Looks for three fragments instead of the full help text, so wording and layout
            // around them can change freely.
            EXPECT_NE(printed.out.find(line), std::string::npos) << line << "\n" << printed.out;
        }
    }
}

// One window per user: on the same session bus a second launch brings the running window to the
// front and ends, before it shows a window or starts a daemon of its own. The first window's script
// waits without blocking its event loop (T.go() would), so that it can answer the second launch.
TEST_F(WindowTest, ASecondLaunchRaisesTheRunningWindowAndEnds) {
    shell_test::SessionBus bus;
    extra_env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    std::optional<shell_test::XDisplay> x;
    ShellOutcome second;
    bool hidden = false, raised = false;
    std::size_t daemons_after = 0;
    // The order is: daemon up, window covered and without focus, "away" reported, second program
    // run to its end, then focus seen by the page. The loop allows 600 * 100 ms, 60 s, for the
    // focus to arrive.
    auto first = run(R"JS(
await I.invoke("tandrel_save_config", { toml: )JS" +
                         json(good_config()).dump() + R"JS( });
report("started", await I.invoke("tandrel_start"));
await T.go();
report("away", await I.invoke("window.is_focused"));
let focused = false;
for (let i = 0; i < 600 && !focused; ++i) {
  await sleep(100);
  focused = await I.invoke("window.is_focused");
}
report("focused", focused);
await T.go();
report("stopped", await I.invoke("tandrel_stop"));
)JS",
                     [&](const std::string& report, RunningShell& shell) {
                         const auto tag = tag_of(report);
                         if (tag == "started") {
                             EXPECT_EQ(await_daemons(1).size(), 1u);
                             x.emplace(xvfb.display());
                             ASSERT_TRUE(x->find_window("Velmora"));
                             x->send_away(shell_test::WindowAway::covered);
                             // Covering and taking the focus are separate steps, because a window
                             // can have the keyboard while hidden, or be visible without it. The
                             // second launch has to undo both.
                             x->send_away(shell_test::WindowAway::unfocused);
                             hidden = !x->in_front();
                             shell.send("go");
                         } else if (tag == "away") {
                             const auto script = dir / "second.js";
                             shell_test::write_file(script, shell_test::page_script(kHelpers, R"JS(
report("second", await I.invoke("tandrel_start"));
)JS"));
                             // Runs the second program to its end inside the callback of the
                             // first, on the same home and session bus. Its script has its own
                             // file and would report if its page ever ran.
                             second = shell_test::run_shell(VELMORA_TESTSHELL, script, env(), {}, 120);
                             for (int i = 0; i < 400 && !raised; ++i) {
                                 // The window may come forward a little after the second program
                                 // has ended, so this looks again for up to 400 * 50 ms, 20 s.
                                 raised = x->in_front();
                                 if (!raised) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                             }
                             daemons_after = daemons().size();
                         } else if (tag == "focused") {
                             shell.send("go");
                         }
                     });
    EXPECT_EQ(value_of(first, "started")["running"], true);
    // The page itself saw that it had lost the focus, so the later "focused" is a change caused by
    // the second launch and not the state from the beginning.
    EXPECT_EQ(value_of(first, "away"), false);
    EXPECT_TRUE(hidden) << "the test's own windows covered the first and took the focus";
    EXPECT_EQ(second.exit_code, 0) << second.stderr_text;
    // Google Test evaluates the streamed text only when the check fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(second.reports.empty()) << "the second launch showed a page: " << second.reports.front();
    EXPECT_TRUE(raised) << "the first window came to the front";
    EXPECT_EQ(value_of(first, "focused"), true) << "the first window has the keyboard";
    EXPECT_EQ(daemons_after, 1u) << describe_tandrel_processes();
    EXPECT_EQ(value_of(first, "stopped")["running"], false);
}

// An update manifest offering 0.0.3, its package at /pkg.tar.gz of the server.
std::string offer_of(const shell_test::UpdateServer& server) {
    // The version has to be above the running 0.0.2 for the check to offer it, and the address is
    // built at run time because it contains the server's own port.
    return json{{"version", "0.0.3"}, {"url", server.origin() + "/pkg.tar.gz"}, {"signature", "c2lnbmF0dXJl"}}.dump();
}

TEST_F(WindowTest, UpdateEventsReachThePageAsTheDownloadRunsAndAFailedDownloadKeepsThem) {
    // The package comes in two parts, the second only once the page has seen progress;
    // then the connection is cut, so the download fails after its progress.
    shell_test::UpdateServer server;
    const std::string package(200000, 'p');
    server.set("/api/updater/latest.json", {200, offer_of(server)});
    // The first 100000 of the 200000 bytes are sent at once and the rest is held back until
    // release(). This half is the number that the sum of progress below has to reach.
    server.set("/pkg.tar.gz", {200, package, false, 100000, true});
    extra_env["VELMORA_TEST_UPDATER_ENDPOINT"] = server.origin() + "/api/updater/latest.json?v={{current_version}}";
    // The check's answer carries an id, rid, by which the download names the release; the
    // channel's id tells the program where to send its events. Download and check are therefore
    // tied to this order.
    auto outcome = run(R"JS(
const offer = await attempt("updater.check");
report("offer", offer);
const events = I.channel((e) => void T.report("event " + JSON.stringify(e)));
report("done", await attempt("updater.download_and_install", { rid: offer.ok.rid, onEvent: events.id }));
events.close();
)JS",
                       [&](const std::string& report, RunningShell&) {
                           // Releasing on progress proves that events arrive during the download.
                           // If they came in one batch at the end, the server would wait until its
                           // time limit, which is checked below.
                           if (report.starts_with("event ") && report.find("Progress") != std::string::npos)
                               server.release();
                       });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    EXPECT_FALSE(server.released_by_time_limit()) << "no progress reached the page while the download ran";
    EXPECT_EQ(value_of(outcome, "offer")["ok"]["version"], "0.0.3");
    std::vector<json> events;
    for (const auto& r : outcome.reports) {
        if (tag_of(r) == "event") events.push_back(json::parse(r.substr(6)));
    }
    ASSERT_GE(events.size(), 2u);
    // The announced length is the full 200000 bytes although half of it will arrive, so the page
    // can show progress against the real total.
    EXPECT_EQ(events[0], (json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
    std::size_t received = 0;
    for (std::size_t i = 1; i < events.size(); ++i) {
        // Whatever follows the start must be progress, so an event announcing completion would
        // fail here: a download that was cut off must not look finished.
        EXPECT_EQ(events[i]["event"], "Progress") << events[i];
        received += events[i]["data"]["chunkLength"].get<std::size_t>();
    }
    // How the bytes are split into chunks depends on the network, so the sum is checked and not
    // the number of events.
    EXPECT_EQ(received, 100000u);
    // Cut short, the package fails (its check, at the latest); the progress stays with the page.
    EXPECT_TRUE(value_of(outcome, "done")["err"].is_string()) << value_of(outcome, "done");
    // The endpoint was given a query with the version, while the recorded requests show the path
    // alone. The exact list also rules out a second attempt after the failure.
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"/api/updater/latest.json", "/pkg.tar.gz"}));
}

TEST_F(WindowTest, ClosingOrSigtermEndsProgramDaemonAndUpdateWorkAtOnce) {
    // A check the server never answers, ended by SIGTERM; a download it never finishes,
    // ended by closing the window.
    struct Case {
        const char* what;
        const char* script;
        int exit_code;
    } cases[] = {
        {"sigterm during a check", R"JS(
I.invoke("updater.check").then((r) => T.report("answered " + JSON.stringify(r)), (e) => T.report("answered " + JSON.stringify(e)));
report("waiting");
await sleep(200000);
)JS",
         128 + SIGTERM},
        {"closed during a download", R"JS(
const offer = await I.invoke("updater.check");
const progress = new Promise((r) => {
  const events = I.channel((e) => { if (e.event === "Progress") r(); });
  I.invoke("updater.download_and_install", { rid: offer.rid, onEvent: events.id }).finally(() => T.report("answered"));
});
await Promise.race([progress, sleep(3000)]);
report("waiting");
await T.go();
)JS",
         0},
    };
    for (const auto& c : cases) {
        shell_test::UpdateServer server(std::chrono::seconds(30));
        // The table's exit code also selects the way of ending: a signal for 128 + 15 = 143,
        // closing the window for 0.
        const bool sigterm = c.exit_code != 0;
        if (sigterm) {
            server.set("/api/updater/latest.json", {200, "", true});
        } else {
            server.set("/api/updater/latest.json", {200, offer_of(server)});
            server.set("/pkg.tar.gz", {200, std::string(300000, 'p'), false, 70000, false});
        }
        // The server is new in each pass and its address with it, so the entry from the pass
        // before must be replaced.
        extra_env["VELMORA_TEST_UPDATER_ENDPOINT"] = server.origin() + "/api/updater/latest.json";
        std::chrono::steady_clock::time_point ending;
        auto outcome = run(R"JS(
await attempt("tandrel_save_config", { toml: )JS" +
                               json(good_config()).dump() + R"JS( });
await attempt("tandrel_start");
)JS" + std::string(c.script),
                           [&](const std::string& report, RunningShell& shell) {
                               if (tag_of(report) != "waiting") return;
                               EXPECT_EQ(await_daemons(1).size(), 1u) << c.what;
                               // Waits up to 500 * 10 ms, 5 s, until the server has seen a
                               // request. Without it the program might be ended before any update
                               // work was under way.
                               for (int i = 0; i < 500 && server.requests().empty(); ++i)
                                   std::this_thread::sleep_for(std::chrono::milliseconds(10));
                               ending = std::chrono::steady_clock::now();
                               // A closing page waits for the test to have seen its daemon, then ends its
                               // script and closes the window.
                               if (sigterm) ::kill(shell.pid, SIGTERM);
                               else shell.send("close");
                           });
        const double took = seconds_since(ending);
        // The clock starts just before the signal or the close and is read after run() has
        // returned, so two seconds have to cover the daemon, the update work and the program's own
        // exit.
        EXPECT_LT(took, 2.0) << c.what;
        EXPECT_EQ(outcome.exit_code, c.exit_code) << c.what << "\n" << outcome.stderr_text;
        EXPECT_TRUE(daemons().empty()) << c.what;
        for (const auto& r : outcome.reports) EXPECT_FALSE(r.starts_with("answered")) << c.what << ": " << r;
        EXPECT_FALSE(server.requests().empty()) << c.what;
    }
}

TEST_F(WindowTest, ThePageMayShowNotificationsThroughTheDesktopsNotificationService) {
    shell_test::NotificationService service;
    extra_env["DBUS_SESSION_BUS_ADDRESS"] = service.address();
    // The promise settles on whichever comes first, shown, error or 15 s without an answer, so a
    // silent service gives a readable failure and not a script that hangs.
    auto outcome = run(R"JS(
report("permission", Notification.permission);
report("asked", await Notification.requestPermission());
const n = new Notification("@echo 完成", { body: "# lobby", tag: "velmora-lobby" });
report("outcome", await new Promise((r) => {
  n.onshow = () => r("shown");
  n.onerror = () => r("error");
  setTimeout(() => r("no answer"), 15000);
}));
)JS");
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    EXPECT_EQ(value_of(outcome, "permission"), "granted");
    EXPECT_EQ(value_of(outcome, "asked"), "granted");
    EXPECT_EQ(value_of(outcome, "outcome"), "shown");
    const auto shown = service.notices();
    // Exactly one notice: the text must reach the service once and unchanged, including characters
    // such as @ and # that have a meaning elsewhere.
    ASSERT_EQ(shown.size(), 1u) << outcome.stderr_text;
    EXPECT_EQ(shown[0].summary, "@echo 完成");
    EXPECT_EQ(shown[0].body, "# lobby");
}

// A window the program opened beside its main one, as the test hooks report it.
json toplevel_of(const std::string& report) { return json::parse(report.substr(report.find(' ') + 1)); }

// Waits for the box over the program's window and answers it with real key presses.
void answer_box(shell_test::XDisplay& x, const std::vector<std::string>& keys) {
    bool found = false;
    // Looks up to 400 times at 25 ms, 10 s. Keys sent before the box exists would go to the window
    // beneath it.
    for (int i = 0; i < 400 && !(found = x.find_dialog("Velmora")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(found) << "no box over the window";
    x.press_keys(keys);
}

TEST_F(WindowTest, ThePagesConfirmPromptAndAlertBoxesAreTheWindowsOwnInThePagesLanguage) {
    shell_test::XDisplay x(xvfb.display());
    // One entry per box, in the order in which the script opens them: confirm, decline, type "ok"
    // and confirm, cancel, dismiss. Adding a box to the script needs an entry here and one in
    // want.
    const std::vector<std::vector<std::string>> keys = {
        {"Return"}, {"Escape"}, {"o", "k", "Return"}, {"Escape"}, {"Return"}};
    std::vector<json> boxes;
    auto outcome = run(R"JS(
report("confirm_yes", confirm("撤销后链接立即失效，已通过此链接加入的人不受影响。继续？"));
report("confirm_no", confirm("再确认一次"));
report("prompt_typed", prompt("复制下面这段链接：", "https://example.invalid/i/t"));
report("prompt_cancelled", prompt("再来一次", "x"));
alert("撤销失败：gone");
report("alerted", true);
)JS",
                       [&](const std::string& report, RunningShell&) {
                           // The second condition keeps the index within keys: an unexpected sixth
                           // box is left unanswered instead of reading past the end.
                           if (tag_of(report) != "toplevel" || boxes.size() >= keys.size()) return;
                           boxes.push_back(toplevel_of(report));
                           // The box has just been added, so its keys are at size minus one. No
                           // "go" is needed: the page's script stands still until the box is
                           // answered.
                           answer_box(x, keys[boxes.size() - 1]);
                       });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    EXPECT_EQ(value_of(outcome, "confirm_yes"), true);
    EXPECT_EQ(value_of(outcome, "confirm_no"), false);
    // The prompt opened with a link as its default text, yet the result is exactly "ok": the
    // default is selected when the box opens, and typing replaces it.
    EXPECT_EQ(value_of(outcome, "prompt_typed"), "ok");
    // A cancelled prompt gives null, not an empty text, so the page can tell the two apart.
    EXPECT_EQ(value_of(outcome, "prompt_cancelled"), nullptr);
    EXPECT_EQ(value_of(outcome, "alerted"), true);
    ASSERT_EQ(boxes.size(), 5u);
    const json choice = {"取消", "确定"};
    const json only_ok = {"确定"};
    const std::vector<std::pair<std::string, json>> want = {
        {"撤销后链接立即失效，已通过此链接加入的人不受影响。继续？", choice},
        {"再确认一次", choice},
        {"复制下面这段链接：", choice},
        {"再来一次", choice},
        {"撤销失败：gone", only_ok}};
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const auto& box = boxes[i];
        EXPECT_EQ(box["title"], "Velmora") << box;
        EXPECT_EQ(box["modal"], true) << box;
        EXPECT_EQ(box["over_main"], true) << box;
        EXPECT_EQ(box["texts"], json::array({want[i].first})) << box;
        EXPECT_EQ(box["buttons"], want[i].second) << box;
    }
    // Reported when the box opened, before the keys were pressed, so it still shows the default
    // text.
    EXPECT_EQ(boxes[2]["entry"], "https://example.invalid/i/t");
}

TEST_F(WindowTest, ThePageMayRecordFromTheMicrophoneAndNothingElse) {
    extra_env["VELMORA_TEST_MOCK_CAPTURE"] = "1";
    // ask() gives the list of track kinds when access was granted and the error's name when it was
    // refused. The tracks are stopped at once, so no earlier recording is active during the next
    // request.
    auto outcome = run(R"JS(
const ask = async (constraints) => {
  try {
    const stream = await navigator.mediaDevices.getUserMedia(constraints);
    const kinds = stream.getTracks().map((t) => t.kind);
    stream.getTracks().forEach((t) => t.stop());
    return kinds;
  } catch (e) { return e.name; }
};
report("audio", await ask({ audio: true }));
report("video", await ask({ video: true }));
report("both", await ask({ audio: true, video: true }));
report("screen", await navigator.mediaDevices.getDisplayMedia({ video: true }).then(() => "granted", (e) => e.name));
)JS");
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    EXPECT_EQ(value_of(outcome, "audio"), json::array({"audio"}));
    EXPECT_EQ(value_of(outcome, "video"), "NotAllowedError");
    // A request for sound and picture together is refused as a whole; it is not reduced to the
    // permitted sound.
    EXPECT_EQ(value_of(outcome, "both"), "NotAllowedError");
    EXPECT_NE(value_of(outcome, "screen"), "granted");
}

TEST_F(WindowTest, OpenShowsTheDocumentInAWindowOfItsOwnThatCannotReachTheProgram) {
    shell_test::XDisplay x(xvfb.display());
    // The document tries what a hostile one would: run a script, move the main page, call the
    // program and offer a form. The checks below look for traces of it in the title, the address
    // and the daemon.
    const std::string document =
        "<!doctype html><title>doc</title><p>document</p>"
        "<script>document.title = 'ran'; top.location = 'http://127.0.0.1:9/';"
        "webkit.messageHandlers.velmora.postMessage('{\"cmd\":\"tandrel_start\",\"args\":{}}');</script>"
        "<form action='http://127.0.0.1:9/'><input name='q'></form>";
    std::vector<json> windows;
    bool closed = false;
    // TextEncoder turns the text into bytes first, because btoa() accepts only characters up to
    // 255. The wait at the end uses T.poll() with pauses, up to 600 * 50 ms, 30 s, so the page
    // stays responsive for the click and the new window.
    auto outcome = run(R"JS(
const DOC = )JS" + json(document).dump() +
                           R"JS(;
const bytes = new TextEncoder().encode(DOC);
const url = "data:text/html;base64," + btoa(String.fromCharCode(...bytes));
report("far", window.open("http://127.0.0.1:9/", "_blank") === null);
// As "打开" does it: on a click, which the test makes with the pointer.
const open = document.createElement("button");
open.style.cssText = "position:fixed;inset:0;width:100%;height:100%;z-index:9999";
open.onclick = () => { report("clicked"); window.open(url, "_blank", "noopener,noreferrer"); };
document.body.appendChild(open);
report("ready");
for (let i = 0; i < 600 && (await T.poll()) === null; i++) await sleep(50);
report("after", { href: location.href, status: await attempt("tandrel_status") });
)JS",
                       [&](const std::string& report, RunningShell& shell) {
                           if (tag_of(report) == "ready") {
                               EXPECT_TRUE(x.find_window("Velmora"));
                               // The button covers the entire page, so the middle of the window is
                               // sure to hit it wherever the page's own elements are.
                               x.click_middle();
                           } else if (tag_of(report) == "toplevel") {
                               windows.push_back(toplevel_of(report));
                               // Closed as a window manager's close button does, and gone.
                               EXPECT_TRUE(x.close_other_window("Velmora"));
                               for (int i = 0; i < 200 && !closed; ++i) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(25));
                                   // The call gives false once there is no other window left,
                                   // which is the sign that the close took effect. The loop allows
                                   // 200 * 25 ms, 5 s.
                                   closed = !x.close_other_window("Velmora");
                               }
                               shell.send("go");
                           }
                       });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    EXPECT_EQ(value_of(outcome, "far"), true);
    ASSERT_EQ(windows.size(), 1u) << outcome.stderr_text << json(outcome.reports).dump(1);
    const auto& shown = windows[0];
    // The document's script would have set the title to "ran", and its own title is "doc"; neither
    // shows up on the window.
    EXPECT_EQ(shown["title"], "Velmora");
    EXPECT_EQ(shown["over_main"], false);
    const auto& page = shown["page"];
    EXPECT_EQ(page["href"], "about:blank") << shown;
    EXPECT_EQ(page["internal"], "undefined") << shown;
    EXPECT_EQ(page["handler"], "undefined") << shown;
    EXPECT_EQ(page["hooks"], "undefined") << shown;
    ASSERT_EQ(page["frames"].size(), 1u) << shown;
    // An empty sandbox attribute applies all of the restrictions HTML defines for frames: no
    // scripts, no forms, no move of the top page. The document sits in this frame, inside a blank
    // page without access to the program.
    EXPECT_EQ(page["frames"][0]["sandbox"], "") << shown;
    EXPECT_TRUE(page["frames"][0]["src"].get<std::string>().starts_with("data:text/html;base64,")) << shown;
    EXPECT_TRUE(closed);
    const auto after = value_of(outcome, "after");
    EXPECT_EQ(after["href"], "velmora://localhost/");
    // Asked while the program was still running, so it shows that the document's start call did
    // not get through.
    EXPECT_EQ(after["status"]["ok"]["running"], false);
    EXPECT_TRUE(daemons().empty());
}

TEST_F(WindowTest, ADownloadLandsInTheHomeFolderUnderItsOwnNameAndSaysWhere) {
    shell_test::XDisplay x(xvfb.display());
    std::vector<json> notices;
    // The second link is clicked only after the first notice has been answered, so the first file
    // already exists when the second download with the same name needs a place.
    auto outcome = run(R"JS(
for (const i of [1, 2]) {
  const link = document.createElement("a");
  link.href = "data:text/plain;base64," + btoa("hello " + i);
  link.download = "notes.txt";
  document.body.appendChild(link);
  link.click();
  for (let i = 0; i < 600 && (await T.poll()) === null; i++) await sleep(50);
}
)JS",
                       [&](const std::string& report, RunningShell& shell) {
                           if (tag_of(report) != "toplevel") return;
                           notices.push_back(toplevel_of(report));
                           answer_box(x, {"Return"});
                           shell.send("go");
                       });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    ASSERT_EQ(notices.size(), 2u) << outcome.stderr_text;
    EXPECT_EQ(read_file(home / "notes.txt"), "hello 1");
    // The number goes before the extension, and the first file keeps its content; a download must
    // not overwrite a file in the home folder.
    EXPECT_EQ(read_file(home / "notes (1).txt"), "hello 2");
    for (const auto& [notice, file] :
         {std::pair{notices[0], home / "notes.txt"}, {notices[1], home / "notes (1).txt"}}) {
        EXPECT_EQ(notice["title"], "Velmora");
        EXPECT_EQ(notice["texts"], json::array({"文件已下载到：\n" + file.string()})) << notice;
        EXPECT_EQ(notice["buttons"], json::array({"确定"})) << notice;
    }
}

TEST_F(WindowTest, TheDoctorRunPrintsPlainLinesWhileTheDaemonKeepsTheProgramsEnvironment) {
    // The program runs without NO_COLOR, as on a desktop.
    velmora_test::ScopedEnv no_color("NO_COLOR", std::nullopt);
    // The empty value makes run() remove the variable from the program's environment, whatever
    // base_env() supplies.
    extra_env["NO_COLOR"] = "";
    // Serves as a counter-check: finding this mark shows that the environment was really read and
    // passed on, so the absence of NO_COLOR below means something.
    extra_env["VELMORA_TEST_MARK"] = "kept";
    const auto blank =
        std::string("relay_url = \"ws://127.0.0.1:9/agent/connect\"\nauth_token = \"t\"\ndevice_id = \"  \"\n");
    std::string daemon_environment;
    auto outcome = run(R"JS(
await attempt("tandrel_save_config", { toml: )JS" +
                           json(blank).dump() + R"JS( });
report("doctor", await attempt("tandrel_doctor"));
await attempt("tandrel_save_config", { toml: )JS" +
                           json(good_config()).dump() + R"JS( });
report("start", await attempt("tandrel_start"));
await T.go();
)JS",
                       [&](const std::string& report, RunningShell& shell) {
                           if (tag_of(report) != "start") return;
                           const auto found = await_daemons(1);
                           // Read before "go" is sent, because the daemon and its /proc entry
                           // disappear with the window. The leading line break lets the first
                           // variable be found by the same pattern as the others.
                           if (found.size() == 1)
                               daemon_environment = "\n" + read_file("/proc/" + std::to_string(found[0]) + "/environ");
                           shell.send("go");
                       });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    const auto doctor = value_of(outcome, "doctor")["ok"];
    const auto text = doctor["stdout"].get<std::string>() + doctor["stderr"].get<std::string>();
    EXPECT_NE(text.find("device_id 不能为空"), std::string::npos) << doctor;
    // Colour codes for terminals begin with the escape character, so its absence from both streams
    // shows plain text.
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << doctor;
    // The kernel separates the variables with NUL bytes. As line breaks they allow a search for a
    // complete entry, so a longer name that merely ends in the same text does not match.
    for (auto& c : daemon_environment) c = c ? c : '\n';
    EXPECT_EQ(value_of(outcome, "start")["ok"]["running"], true) << value_of(outcome, "start");
    EXPECT_NE(daemon_environment.find("\nVELMORA_TEST_MARK=kept\n"), std::string::npos) << daemon_environment;
    EXPECT_EQ(daemon_environment.find("NO_COLOR"), std::string::npos)
        << "the start run keeps the program's environment";
}

// The development server's stand-in on its fixed port: every GET gets one small page.
class DevServer {
public:
    // On failure the object stays usable with fd_ at -1 and no thread; the test asks listening()
    // and skips. The thread is started last, when the socket is ready for it.
    DevServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The development program looks for its page at this port, as the origin expected in the
        // test shows, so a free port chosen by the kernel would not do.
        addr.sin_port = htons(5173);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~DevServer() {
        if (fd_ < 0) return;
        // The order matters: the flag is set, shutdown() wakes the thread from accept4(), join()
        // waits for it, and the socket is closed last. Closing it earlier would let its number be
        // reused while the thread still uses it.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    bool listening() const { return fd_ >= 0; }
    int requests() const { return requests_; }

private:
    void serve() {
        while (!stop_) {
            const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept is how the thread learns of the shutdown, so it leaves the loop
            // instead of trying again.
            if (peer < 0) break;
            std::string request;
            char buf[2048];
            ssize_t n;
            // A request may arrive in several pieces, so this reads until the empty line that ends
            // the headers, or until the peer closes or fails. A body is not expected, as the page
            // is fetched with GET.
            while (request.find("\r\n\r\n") == std::string::npos && (n = ::recv(peer, buf, sizeof buf, 0)) > 0) {
                request.append(buf, static_cast<std::size_t>(n));
            }
            ++requests_;
            const std::string body =
                "<!doctype html><html><head><meta charset=\"utf-8\"><title>Velmora</title></head>"
                "<body><div id=\"root\">dev</div></body></html>";
            const std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body;
            (void)!::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(peer);
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    // Written by the serving thread and read by the test while that thread may still run, hence
    // atomic.
    std::atomic<int> requests_{0};
    std::thread thread_;
};

TEST_F(WindowTest, DevelopmentBuildShowsTheDevelopmentServerAndAnswersItsPage) {
    DevServer server;
    // The fixed port may belong to a real development server, whose page would not give the
    // expected answers; the test then skips instead of failing.
    if (!server.listening()) GTEST_SKIP() << "port 5173 is taken (a development server runs here)";
    auto outcome = run(R"JS(
report("where", { origin: location.origin, internal: typeof I });
report("status", await attempt("tandrel_status"));
report("version", await attempt("app.version"));
location.href = "http://127.0.0.1:9/";
await sleep(1500);
report("still_here", location.origin);
)JS",
                       {}, true, VELMORA_DEV_TESTSHELL);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    EXPECT_GE(server.requests(), 1);
    // The page comes from a web server here and not from the program, yet it must have the same
    // channel to the program as the embedded one.
    EXPECT_EQ(value_of(outcome, "where"), (json{{"origin", "http://localhost:5173"}, {"internal", "object"}}));
    EXPECT_EQ(value_of(outcome, "status")["ok"]["available"], true);
    EXPECT_EQ(value_of(outcome, "version"), (json{{"ok", "0.0.2"}}));
    // The limit on leaving holds for this origin too: the script went on running after it had set
    // another address.
    EXPECT_EQ(value_of(outcome, "still_here"), "http://localhost:5173");
}

// Uses no fixture, because the fixture would bring a display. The program gets HOME as its single
// variable here, so there is no display named for it to find.
TEST(WindowFatal, WithoutADisplayTheProgramEndsWithTheFatalError) {
    velmora_test::TempDir dir;
    const auto script = dir / "never.js";
    shell_test::write_file(script, "await window.__VELMORA_TEST__.report('ran');");
    auto outcome = shell_test::run_shell(VELMORA_TESTSHELL, script, {{"HOME", dir.path().string()}});
    EXPECT_EQ(outcome.exit_code, 101);
    // No report means that no page ever ran; the program has to stop at the missing display with a
    // distinct exit code and exactly one line of explanation.
    EXPECT_TRUE(outcome.reports.empty());
    EXPECT_EQ(outcome.stderr_text, "error while running Velmora desktop: cannot open the display\n");
}
