// The local road as scripts/run.sh brings it up: scripts/local-road.sh starts the stand-in
// on loopback over TLS and the local flavour's window (its test-hook build) under a private
// Xvfb; a script in the program's own page signs up, saves the daemon's configuration,
// starts the daemon from the daemon settings section and summons echo-builtin.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"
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

// Beside the basics every script gets waiting, and a person's clicks and typing.
const char* kHelpers = R"JS(
const until = async (what, probe, ms = 60000) => {
  const end = Date.now() + ms;
  for (;;) {
    const found = probe();
    if (found) return found;
    if (Date.now() > end) throw new Error("timed out waiting for " + what + " on " + location.href);
    await sleep(100);
  }
};
const find = (selector, text) =>
  [...document.querySelectorAll(selector)].find((e) => text === undefined || e.textContent.includes(text));
const click = async (what, selector, text) => {
  const el = await until(what, () => { const e = find(selector, text); return e && !e.disabled ? e : null; });
  el.click();
  await sleep(50);
};
const type = async (what, selector, value) => {
  const el = await until(what, () => find(selector));
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value").set.call(el, value);
  el.dispatchEvent(new Event("input", { bubbles: true }));
  await sleep(50);
  return el;
};
const press = async (el, key) => {
  el.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
  el.dispatchEvent(new KeyboardEvent("keyup", { key, bubbles: true }));
  await sleep(100);
};
)JS";

const char* kWholeRoad = R"JS(
await click("the sign-up switch", "button", "还没账号？立刻注册");
await type("the e-mail field", "input[type=email]", "road@example.com");
await type("the password field", "input[type=password]", "abcd1234");
await click("the sign-up button", "button[type=submit]", "注册");
await until("the room list", () => location.hash.startsWith("#/rooms"));
await until("the default room", () => find(".room-list a, .room-list button, .room-list li", "主会话"));
report("signed_up", location.hash);

location.hash = "#/settings";
await click("the built-in tools template", ".adapter-config__template", "内置工具");
await click("the add button", ".adapter-config__form button", "添加并应用");
await until("the daemon started by the section", () => find(".adapter-config__status", "Tandrel 运行中"));
report("applied");
await click("the stop button", ".adapter-config button", "停止");
await until("the daemon stopped", () => find(".adapter-config__status", "Tandrel 未运行"));
await click("the start button", ".adapter-config button", "启动");
await until("the daemon started again", () => find(".adapter-config__status", "Tandrel 运行中"));
report("started");

location.hash = "#/rooms/default";
await until("the relay link", () => find(".room-header__meta", "WS 在线"));
await until("the daemon's adapters in the room", () => find(".room-member--agent", "echo-builtin"));
const field = await type("the composer", ".composer textarea", "@echo-builtin hello from the road");
await press(field, "Escape");
await press(field, "Enter");
const screen = await until("the reply in the terminal block", () => {
  const block = [...document.querySelectorAll("li.bubble--term")].find((b) => b.querySelector(".bubble__sender")?.textContent.includes("echo-builtin"));
  const rows = block?.querySelector(".term-host .xterm-rows");
  return rows && rows.innerText.includes("hello from the road") ? rows.innerText : null;
});
report("reply", screen.replace(/\u00a0/g, " ").split("\n").map((l) => l.trimEnd()).filter((l) => l !== ""));
)JS";

// The second run: the road's folder is found again, the account and its session with it, and
// the daemon's configuration.
const char* kSecondRun = R"JS(
const I = window.__VELMORA_INTERNAL__;
await until("the room list, signed in from the last run", () => find(".room-list a, .room-list button, .room-list li", "主会话"));
report("signed_in", location.hash);
report("start", await I.invoke("tandrel_start"));
await sleep(200000);
)JS";

// The road of scripts/run.sh in the window's own web view: signed up, the daemon started with
// CONFIG, the room open with the daemon's bash in it; relayAddress is the page's relay address.
const char* kBashRoad = R"JS(
await click("the sign-up switch", "button", "还没账号？立刻注册");
await type("the e-mail field", "input[type=email]", "term@example.com");
await type("the password field", "input[type=password]", "abcd1234");
await click("the sign-up button", "button[type=submit]", "注册");
await until("the room list", () => find(".room-list a, .room-list button, .room-list li", "主会话"));
report("save", await I.invoke("tandrel_save_config", { toml: CONFIG }));
report("start", await I.invoke("tandrel_start"));

// What reaches the page from the relay: every frame's arrival, so a stall shows where bytes wait.
const arrivals = { frames: 0, last: 0 };
let relayAddress = "";
const Native = window.WebSocket;
window.WebSocket = class extends Native {
  constructor(...args) {
    super(...args);
    relayAddress = String(args[0]);
    this.addEventListener("message", () => { arrivals.frames += 1; arrivals.last = performance.now(); });
  }
};

location.hash = "#/rooms/default";
await until("the relay link", () => find(".room-header__meta", "WS 在线"));
await until("the daemon's bash in the room", () => find(".room-member--agent", "bash"));
)JS";

// The run block on that road: bash summoned in terminal mode and its prompt shown; typeLine(line)
// types a line into the block.
const char* kBashRunBlock = R"JS(
const field = await type("the composer", ".composer textarea", "@bash terminal");
await press(field, "Escape");
await press(field, "Enter");
const block = await until("the run block", () => [...document.querySelectorAll("li.bubble--term")].find((b) => b.querySelector(".bubble__sender")?.textContent.includes("bash")));
const rows = () => (block.querySelector(".term-host .xterm-rows")?.innerText ?? "").replace(/\u00a0/g, " ").split("\n").map((l) => l.trimEnd()).join("\n");
await until("the prompt", () => /[$#]$/m.test(rows()));
const widgetInput = block.querySelector(".xterm-helper-textarea");
const typeLine = (line) => {
  widgetInput.focus();
  widgetInput.dispatchEvent(new InputEvent("input", { inputType: "insertText", data: line + "\r", bubbles: true }));
};
// Bursts of varying size and pauses, then a long one, then round k's marker; the marker is
// computed, so only the program's output shows it.
const bursts = (k) => `for n in 1 37 900 4000 1 25000; do seq 1 $n; sleep 0.$((RANDOM % 3)); done; seq 1 ${LONG}; echo END$((700 + ${k}))`;
)JS";

// With the bash block: rounds of output bursts, each round's end on the screen without a key
// pressed; text inserted after composed text sent once; and the keyboard focus left where the
// person put it while output streams.
const char* kTerminalInUse = R"JS(
const rounds = [];
for (let k = 1; k <= ROUNDS; k += 1) {
  const marker = "END" + (700 + k);
  const started = performance.now();
  typeLine(bursts(k));
  let shownAfter = null;
  const deadline = started + STALL_MS;
  while (performance.now() < deadline) {
    if (rows().split("\n").some((l) => l.trimEnd() === marker)) { shownAfter = performance.now() - started; break; }
    await sleep(50);
  }
  rounds.push({ shownAfter: shownAfter === null ? null : Math.round(shownAfter), framesSinceLast: Math.round(performance.now() - arrivals.last), frames: arrivals.frames });
  if (shownAfter === null) {
    typeLine("");
    await until("the round's end after a key", () => rows().includes(marker), 120000);
  }
  await sleep(200 + (k % 3) * 400);
}
report("rounds", rounds);

// Composed text, then an insertion in the same moment, through the input bridge.
typeLine("read -r line; printf 'got=[%s]\\n' \"$line\"");
await sleep(300);
const bridge = block.querySelector(".ime-bridge");
bridge.focus();
const insert = (data, inputType = "insertText") => {
  bridge.value += data;
  bridge.dispatchEvent(new InputEvent("input", { inputType, data, bubbles: true }));
};
bridge.dispatchEvent(new CompositionEvent("compositionstart", { bubbles: true }));
bridge.value = "中文字";
bridge.dispatchEvent(new CompositionEvent("compositionend", { data: "中文字", bubbles: true }));
insert("中文字");
insert(" é");
await sleep(50);
insert(" x");
insert("😀");
insert("y");
report("bridge_left", bridge.value);
typeLine("");
const got = await until("the line bash read", () => rows().split("\n").map((l) => /^got=\[(.*)\]$/.exec(l.trimEnd())).find((m) => m));
report("bridge", got[1]);

// The composer focused while output streams: the block keeps its hands off the keyboard.
typeLine("for i in $(seq 1 20); do seq 1 3000; sleep 0.1; done; echo STREAM$((40+2))");
await sleep(500);
block.querySelector(".term-titlebar").dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
document.querySelector(".composer textarea").focus();
const focusSeen = [];
for (let i = 0; i < 20; i += 1) {
  await sleep(100);
  focusSeen.push(document.activeElement?.matches(".composer textarea") ? "composer" : document.activeElement?.className ?? "none");
}
report("focus", [...new Set(focusSeen)]);
await until("the streaming end", () => rows().includes("STREAM42"), 120000);
)JS";

// With the bash block: rounds in which the test sends the window away while the output streams
// (another window over it, unmapped, or another window holding the keyboard) and brings it back.
// Each round's output ends with a bar of its own colour (green, then red, by turns), which the
// test looks for on the screen; then bash waits for the test's file SEEN_DIR/seen-k, so that the
// next round's output leaves the bar alone until the test has looked.
const char* kTerminalBehindOtherWindows = R"JS(
const box = block.querySelector(".term-host").getBoundingClientRect();
const rect = [box.left, box.top, box.width, box.height].map(Math.round);
for (let k = 1; k <= ROUNDS; k += 1) {
  report("round", { k, rect });
  await sleep(100);
  const bar = `printf '\\e[4${k % 2 === 1 ? 2 : 1}m%70s\\e[0m\\n' ''`;
  typeLine(`${bursts(k)}; ${bar}; until [ -e '${SEEN_DIR}/seen-${k}' ]; do sleep 0.05; done; echo SEEN$((700 + ${k}))`);
  await until(`the test's look at round ${k}`, () => rows().split("\n").includes("SEEN" + (700 + k)), 60000);
}
)JS";

// With the bash block: each of SEQUENCES typed at the real keyboard (the test types it with X
// input once the script reports "type"), and the bytes bash read of it, in hex. What the widget
// sent and saw is reported beside, for a failure to show where text went twice.
const char* kTypedSequences = R"JS(
const seen = [];
for (const type of ["keydown", "compositionstart", "compositionupdate", "compositionend", "beforeinput", "input"])
  widgetInput.addEventListener(type, (e) => seen.push([type, e.key ?? e.data ?? null, e.keyCode ?? e.inputType ?? null, widgetInput.value]), true);
const sent = [];
const nativeSend = WebSocket.prototype.send;
WebSocket.prototype.send = function (data) {
  try { const f = JSON.parse(data); if (f.kind === "terminal-input") sent.push(f.data); } catch {}
  return nativeSend.call(this, data);
};
const typed = [];
for (let k = 0; k < SEQUENCES.length; k += 1) {
  typeLine(`IFS= read -r line; echo "got${k}=$(printf '%s' "$line" | od -An -tx1 | tr -d ' \\n')"`);
  await sleep(300);
  widgetInput.focus();
  seen.length = 0;
  sent.length = 0;
  report("type", k);
  await T.go();
  const pattern = new RegExp(`^got${k}=([0-9a-f]*)$`);
  const got = await until(`the bytes of sequence ${k}`, () => rows().split("\n").map((l) => pattern.exec(l.trim())).find((m) => m), 30000);
  typed.push({ hex: got[1], sent: [...sent], seen: seen.slice(0, 80) });
}
report("typed", typed);
)JS";

// With the bash block: while a flood of output streams into it, the person types the end of a
// line into the block, clicks the composer and types there at once (the test does it with real X
// input once the script reports "switch", with the composer's place in the window). After the
// flood, bash reads whatever reached it.
const char* kKeysWhereThePersonPutsThem = R"JS(
const results = [];
const order = [];
for (const type of ["keydown", "mousedown"])
  document.addEventListener(type, (e) => order.push([type, e.key ?? "", Math.round(e.timeStamp), Math.round(performance.now()), e.target.className.slice(0, 20)]), true);
for (let k = 0; k < ROUNDS; k += 1) {
  order.length = 0;
  typeLine(`clear; seq 1 ${FLOOD}; IFS= read -r -t 4 -n 64 rest; echo "leak${k}=[$rest]"`);
  await until("the flood", () => /^\d{3,}$/m.test(rows()) && !rows().includes("leak"), 30000);
  widgetInput.focus();
  const composer = await type("the composer", ".composer textarea", "");
  const box = composer.getBoundingClientRect();
  report("switch", { k, x: Math.round(box.left + 20), y: Math.round(box.top + box.height / 2) });
  await T.go();
  const pattern = new RegExp(`^leak${k}=\\[(.*)\\]$`);
  const leak = await until(`what bash read after flood ${k}`, () => rows().split("\n").map((l) => pattern.exec(l.trim())).find((m) => m), 120000).catch((e) => {
    throw new Error(`${e.message}; the screen: ${rows().slice(-400)}; sent ${JSON.stringify(arrivals)}`);
  });
  await sleep(300);
  results.push({ shell: leak[1], composer: composer.value, order: [...order] });
  report("round", results[k]);
}
report("keys", results);
)JS";

// On the road, with another member of the room on a link of its own: what this page's person
// types at the keyboard (the test types each step's xdotool arguments once the script reports
// "x") while the other member's terminal run appears, after the person's own one-shot run, and
// after their own interactive summon.
const char* kKeysAmongMembers = R"JS(
const composer = document.querySelector(".composer textarea");
const x = async (...args) => { report("x", args); await T.go(); };
const blocks = () => [...document.querySelectorAll("li.bubble--term")];
const screenOf = (b) => (b.querySelector(".term-host .xterm-rows")?.innerText ?? "").replace(/\u00a0/g, " ").split("\n").map((l) => l.trimEnd()).join("\n");
const settle = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));

// The other member: its chat and the output of the runs, as it receives them.
const other = new WebSocket(relayAddress.replace(/device=[^&]*/, "device=member-b"));
const heard = { chat: [], output: new Map() };
other.onmessage = (e) => {
  const text = String(e.data);
  if (!text.startsWith("{")) return heard.chat.push(text);
  const f = JSON.parse(text);
  if (f.kind !== "agent-output") return;
  const bytes = Uint8Array.from(atob(f.data_b64), (c) => c.charCodeAt(0));
  heard.output.set(f.invocation_id, (heard.output.get(f.invocation_id) ?? "") + new TextDecoder().decode(bytes));
};
await until("the other member's link", () => other.readyState === WebSocket.OPEN);
await sleep(500);

// The other member's interactive run appears while this page's person is typing a chat line.
composer.focus();
await x("type", "--delay", "60", "alice says hello");
other.send("@bash terminal");
const theirs = await until("the other member's block", () => blocks()[0]);
await until("the other member's prompt", () => /[$#]$/m.test(screenOf(theirs)));
await settle();
await x("type", "--delay", "60", " to everyone");
await x("key", "Return");
await until("the chat line at the other member", () => heard.chat.includes("alice says hello to everyone"), 20000);
const theirId = await until("the other member's run", () => [...heard.output.keys()][0]);
other.send(JSON.stringify({ kind: "terminal-input", invocation_id: theirId, data: "echo MARK$((40 + 2))\r" }));
await until("the other member's marker", () => heard.output.get(theirId).includes("MARK42"), 30000);
report("their_run", { composer: composer.value, shell: heard.output.get(theirId) });

// One's own one-shot run: what is typed next stays in the composer.
await x("type", "--delay", "60", "@bash -c 'echo once-ran'");
await x("key", "Escape", "Return");
const once = await until("the one-shot block", () => blocks()[1]);
await until("its output", () => screenOf(once).includes("once-ran"), 30000);
await settle();
await x("type", "--delay", "60", "still mine");
await sleep(300);
report("one_shot", { composer: composer.value });
await type("the composer", ".composer textarea", "");

// One's own interactive summon: its block takes the keyboard, and what is typed goes to its shell.
await x("type", "--delay", "60", "@bash terminal");
await x("key", "Escape", "Return");
const mine = await until("the own block", () => blocks()[2]);
await until("the own prompt", () => /[$#]$/m.test(screenOf(mine)));
await settle();
const focused = mine.contains(document.activeElement);
await x("type", "--delay", "60", "echo typed=$((40 + 2))");
await x("key", "Return");
await until("what the own shell ran", () => /^typed=42$/m.test(screenOf(mine)), 30000).catch(() => null);
report("own_terminal", { focused, ran: /^typed=42$/m.test(screenOf(mine)), composer: composer.value });
other.close();
)JS";

class LocalRoadTest : public ::testing::Test {
protected:
    shell_test::Xvfb xvfb;
    velmora_test::TempDir dir;
    fs::path road = dir / "road";
    fs::path config = road / ".velmora" / "tandrel.toml";

    std::map<std::string, std::string> env(const std::string& program) const {
        auto all = shell_test::window_environment(xvfb);
        all["VELMORA_LOCAL_HOME"] = road.string();
        all["VELMORA_LOCAL_PROGRAM"] = program;
        return all;
    }

    ShellOutcome run(const std::string& body,
                     const std::function<void(const std::string&, RunningShell&)>& on_report = {},
                     const std::string& program = VELMORA_LOCAL_TESTSHELL) {
        const auto script = dir / "script.js";
        shell_test::write_file(script, std::string("const ROAD = ") +
                                           json("https://" VELMORA_LOCAL_SERVICE_HOST).dump() + ";\n" +
                                           shell_test::page_script(kHelpers, body));
        auto outcome = shell_test::run_shell(VELMORA_LOCAL_ROAD_SCRIPT, script, env(program), on_report, 300);
        shell_test::expect_ran_through(outcome);
        return outcome;
    }

    // A script with the bash block before body, on a daemon whose one adapter is bash.
    ShellOutcome run_in_bash_block(const std::string& consts, const char* body,
                                   const std::function<void(const std::string&, RunningShell&)>& on_report = {}) {
        return run_on_bash_road(consts, std::string(kBashRunBlock) + body, on_report);
    }

    // A script with the road before body, on a daemon whose one adapter is bash.
    ShellOutcome run_on_bash_road(const std::string& consts, const std::string& body,
                                  const std::function<void(const std::string&, RunningShell&)>& on_report = {}) {
        const std::string toml = "relay_url = \"wss://" VELMORA_LOCAL_SERVICE_HOST
                                 "/agent/connect\"\n"
                                 "auth_token = \"vusk\"\n"
                                 "device_id = \"term-box\"\n"
                                 "join_rooms = [\"default\"]\n\n"
                                 "[gate]\n"
                                 "rate_per_min = 1000\n"
                                 "allowed_paths = [\"" +
                                 (road / "velmora-workspace").string() +
                                 "\"]\n"
                                 "audit_db = \"" +
                                 (road / "audit.db").string() +
                                 "\"\n\n"
                                 "[[adapter]]\n"
                                 "id = \"bash\"\n"
                                 "kind = \"cli\"\n"
                                 "command = \"/bin/bash\"\n";
        // WebKit's stack texts leave the message out, so the script's errors are thrown again as texts.
        return run("const CONFIG = " + json(toml).dump() + ";\nconst I = window.__VELMORA_INTERNAL__;\n" + consts +
                       "try {\n" + kBashRoad + body + "} catch (e) {\n  throw new Error(String(e));\n}\n",
                   on_report);
    }

    std::vector<std::string> daemon_argv() const {
        return {VELMORA_SIDECAR_LINK, "start", "--config", config.string()};
    }
    std::vector<int> daemons() const { return shell_test::processes_with_cmdline(daemon_argv()); }
    std::vector<int> await_daemons(std::size_t count) const {
        return shell_test::await_processes(daemon_argv(), count);
    }

    // Nothing the road started is left: no stand-in holding the port, no daemon.
    void expect_all_ended() const {
        EXPECT_FALSE(fs::exists(road / "standin.pid"));
        EXPECT_TRUE(daemons().empty());
        EXPECT_TRUE(port_is_free()) << "port of " VELMORA_LOCAL_SERVICE_HOST " still taken";
    }

    static bool port_is_free() {
        const std::string host_port = VELMORA_LOCAL_SERVICE_HOST;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(std::stoi(host_port.substr(host_port.rfind(':') + 1))));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return free;
    }
};

}  // namespace

TEST_F(LocalRoadTest, SignsUpStartsTheDaemonFromThePageAndSummonsEchoThenASecondRunFindsItsOwnThings) {
    if (!port_is_free()) {
        GTEST_SKIP() << VELMORA_LOCAL_SERVICE_HOST " is taken (a local road runs here)";
    }
    auto first = run(kWholeRoad, [&](const std::string& report, RunningShell&) {
        if (tag_of(report) == "started") {
            EXPECT_EQ(await_daemons(1).size(), 1u) << "the daemon runs from the page's start";
        }
    });
    EXPECT_EQ(first.exit_code, 0) << first.stderr_text;
    EXPECT_EQ(value_of(first, "signed_up"), "#/rooms");
    const auto reply = value_of(first, "reply");
    ASSERT_TRUE(reply.is_array()) << first.stderr_text;
    EXPECT_NE(std::find(reply.begin(), reply.end(), json("hello from the road")), reply.end()) << reply;

    // What the page saved is the local flavour's file, and the daemon took it.
    const auto saved = read_file(config);
    EXPECT_NE(saved.find("relay_url   = \"wss://" VELMORA_LOCAL_SERVICE_HOST "/agent/connect\"\n"), std::string::npos)
        << saved;
    EXPECT_NE(saved.find("id          = \"echo-builtin\"\nkind        = \"builtin\"\n"), std::string::npos) << saved;
    // The built-in tools give this account's daemon its own device id, not the shared default.
    EXPECT_NE(saved.find("device_id   = \"local-usr_"), std::string::npos) << saved;
    // The stand-in kept the account for the next run, without a usable session token.
    const auto state = road / "standin-state.json";
    EXPECT_NE(read_file(state).find("road@example.com"), std::string::npos);
    EXPECT_EQ(read_file(state).find("ses_"), std::string::npos) << "a session token in the clear";
    EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    expect_all_ended();

    // The certificate made on the first run is the one the second run uses, the account is
    // still there, the port is free again; Ctrl-C (SIGINT to the road) ends the window, its
    // daemon and the stand-in.
    const auto cert = read_file(road / "tls" / "cert.pem");
    ASSERT_NE(cert.find("BEGIN CERTIFICATE"), std::string::npos);
    auto second = run(kSecondRun, [&](const std::string& report, RunningShell& shell) {
        if (tag_of(report) != "start") return;
        EXPECT_EQ(await_daemons(1).size(), 1u);
        ::kill(shell.pid, SIGINT);
    });
    EXPECT_EQ(value_of(second, "signed_in"), "#/rooms");
    EXPECT_EQ(value_of(second, "start")["running"], true);
    EXPECT_EQ(value_of(second, "start")["config_path"], config.string());
    EXPECT_EQ(read_file(road / "tls" / "cert.pem"), cert);
    EXPECT_NE(second.exit_code.value_or(0), 0) << "ended by the signal, not by the page";
    expect_all_ended();
}

// The same road with the production flavour (its test-hook build) in place of the local one:
// its web view takes no certificate that nobody signed, so the stand-in cannot be reached.
TEST_F(LocalRoadTest, TheProductionFlavourDoesNotTrustTheStandInsCertificate) {
    if (!port_is_free()) {
        GTEST_SKIP() << VELMORA_LOCAL_SERVICE_HOST " is taken (a local road runs here)";
    }
    auto outcome = run(R"JS(
let answer;
try {
  answer = { status: (await fetch(ROAD + "/auth/me")).status };
} catch (e) {
  answer = { failed: String(e) };
}
report("account_server", answer);
)JS",
                       {}, VELMORA_TESTSHELL);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    EXPECT_TRUE(value_of(outcome, "account_server").contains("failed")) << value_of(outcome, "account_server");
    expect_all_ended();
}

TEST_F(LocalRoadTest, TheRunBlockShowsEveryRoundsEndWithoutAKeySendsBridgeTextOnceAndLeavesTheFocusAlone) {
    if (!port_is_free()) {
        GTEST_SKIP() << VELMORA_LOCAL_SERVICE_HOST " is taken (a local road runs here)";
    }
    auto outcome =
        run_in_bash_block("const ROUNDS = 6;\nconst LONG = 60000;\nconst STALL_MS = 30000;\n", kTerminalInUse);
    for (const auto& r : outcome.reports) std::cout << "REPORT " << r << "\n";
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    EXPECT_EQ(value_of(outcome, "start")["running"], true) << value_of(outcome, "start");
    const auto rounds = value_of(outcome, "rounds");
    ASSERT_TRUE(rounds.is_array()) << outcome.stderr_text;
    EXPECT_EQ(rounds.size(), 6u);
    for (const auto& r : rounds)
        EXPECT_FALSE(r["shownAfter"].is_null()) << "a round's end waited for a key: " << rounds;
    std::cout << "rounds in the window: " << rounds.dump() << "\n";
    EXPECT_EQ(value_of(outcome, "bridge_left"), "");
    EXPECT_EQ(value_of(outcome, "bridge"), "中文字 é x😀y");
    EXPECT_EQ(value_of(outcome, "focus"), json::array({"composer"}));
    expect_all_ended();
}

// A room opened by its address in the window's own web view: once its link is online, what the
// person types on the keyboard (real key presses on the X display) lands in the message field.
TEST_F(LocalRoadTest, TheMessageFieldHasTheKeyboardOnceTheRoomIsOnline) {
    if (!port_is_free()) {
        GTEST_SKIP() << VELMORA_LOCAL_SERVICE_HOST " is taken (a local road runs here)";
    }
    shell_test::XDisplay x(xvfb.display());
    auto outcome = run(R"JS(
await click("the sign-up switch", "button", "还没账号？立刻注册");
await type("the e-mail field", "input[type=email]", "focus@example.com");
await type("the password field", "input[type=password]", "abcd1234");
await click("the sign-up button", "button[type=submit]", "注册");
await until("the default room", () => find(".room-list a, .room-list button, .room-list li", "主会话"));
location.hash = "#/rooms/typed-at-once";
await until("the relay link", () => find(".room-header__meta", "WS 在线"));
report("online");
for (let i = 0; i < 600 && (await T.poll()) === null; i++) await sleep(50);
report("field", document.querySelector(".composer textarea").value);
)JS",
                       [&](const std::string& report, RunningShell& shell) {
                           if (tag_of(report) != "online") return;
                           ASSERT_TRUE(x.find_window("Velmora"));
                           x.type_keys({"h", "i"});
                           std::this_thread::sleep_for(std::chrono::milliseconds(500));
                           shell.send("go");
                       });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    EXPECT_EQ(value_of(outcome, "field"), "hi");
    expect_all_ended();
}

// The person sends the window away while a run's output streams, as on a desktop: another window
// over it, minimised, or another window holding the keyboard; then comes back to it. A web view
// that is not on the screen runs no animation frames and slows its timers, and the widget draws in
// animation frames: the run's end must reach the screen once the window is back, without a key.
TEST_F(LocalRoadTest, TheRunBlockShowsEachRoundsEndOnTheScreenOnceTheWindowIsBackWithoutAKey) {
    if (!port_is_free()) {
        GTEST_SKIP() << VELMORA_LOCAL_SERVICE_HOST " is taken (a local road runs here)";
    }
    using shell_test::WindowAway;
    constexpr WindowAway kAways[] = {WindowAway::covered, WindowAway::unmapped, WindowAway::unfocused};
    // Back before the output ends, about when it ends, and after it has ended.
    constexpr int kAwayMs[] = {300, 1200, 2500};
    constexpr int kRounds = 9;
    constexpr int kShownWithinMs = 10000;
    // The bars' colours, as the dark and the light theme draw them.
    const std::vector<std::uint32_t> green = {0x86efac, 0x16a34a}, red = {0xf87171, 0xdc2626};

    shell_test::XDisplay x(xvfb.display());
    json rounds = json::array();
    auto outcome = run_in_bash_block(
        "const ROUNDS = " + std::to_string(kRounds) +
            ";\nconst LONG = 60000;\nconst SEEN_DIR = " + json(road.string()).dump() + ";\n",
        kTerminalBehindOtherWindows, [&](const std::string& report, RunningShell&) {
            if (tag_of(report) != "round") return;
            const auto round = json::parse(report.substr(report.find(' ') + 1));
            const int k = round["k"];
            const auto& r = round["rect"];
            const shell_test::ScreenRect rect{r[0], r[1], r[2], r[3]};
            const WindowAway away = kAways[(k - 1) % 3];
            const int away_ms = kAwayMs[((k - 1) / 3) % 3];
            ASSERT_TRUE(x.find_window("Velmora"));
            x.send_away(away);
            std::this_thread::sleep_for(std::chrono::milliseconds(away_ms));
            x.bring_back(away);
            const auto back = std::chrono::steady_clock::now();
            const auto& colours = k % 2 == 1 ? green : red;
            json shown_after = nullptr;
            for (auto waited = std::chrono::milliseconds(0); waited.count() < kShownWithinMs;
                 waited =
                     std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back)) {
                std::size_t seen = 0;
                for (const auto colour : colours) seen += x.pixels_of(rect, colour);
                if (seen > 200) {
                    shown_after = waited.count();
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            rounds.push_back(
                {{"away", shell_test::name_of(away)}, {"away_ms", away_ms}, {"shown_after_back_ms", shown_after}});
            shell_test::write_file(road / ("seen-" + std::to_string(k)), "");
        });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    std::cout << "rounds behind other windows: " << rounds.dump() << "\n";
    ASSERT_EQ(rounds.size(), static_cast<std::size_t>(kRounds)) << outcome.stderr_text;
    for (const auto& r : rounds)
        EXPECT_FALSE(r["shown_after_back_ms"].is_null()) << "a round's end stayed off the screen: " << r;
    expect_all_ended();
}

// Text typed at the real keyboard after text that is not ASCII reaches the program exactly once:
// characters that no key of the keyboard carries come through the X server's keyboard as they do
// from an input method's commit, one at a time, at a person's pace.
TEST_F(LocalRoadTest, TheRunBlockSendsTextTypedAtTheKeyboardExactlyOnce) {
    if (!port_is_free()) {
        GTEST_SKIP() << VELMORA_LOCAL_SERVICE_HOST " is taken (a local road runs here)";
    }
    const std::vector<std::string> sequences = {"字 😀",     "テキスト👍",   "a😀b😀c",
                                                "👍🏽", "plain ascii", "中文 mixed 文"};
    shell_test::XDisplay keyboard(xvfb.display());
    for (const auto& text : sequences) keyboard.bind_keys_for(text);
    auto outcome = run_in_bash_block(
        "const SEQUENCES = " + json(sequences).dump() + ";\n", kTypedSequences,
        [&](const std::string& report, RunningShell& shell) {
            if (tag_of(report) != "type") return;
            const int k = json::parse(report.substr(report.find(' ') + 1));
            const auto file = dir / "typed.txt";
            shell_test::write_file(file, sequences.at(k));
            const std::string x = "DISPLAY=" + xvfb.display() + " xdotool ";
            const std::string command = x + "search --sync --onlyvisible --name '^Velmora$' windowfocus --sync && " +
                                        x + "type --delay 250 --file '" + file.string() + "' && " + x + "key Return";
            EXPECT_EQ(std::system(command.c_str()), 0) << command;
            shell.send("go");
        });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    const auto typed = value_of(outcome, "typed");
    ASSERT_TRUE(typed.is_array()) << outcome.stderr_text;
    ASSERT_EQ(typed.size(), sequences.size());
    for (std::size_t k = 0; k < sequences.size(); ++k) {
        std::string hex;
        for (const unsigned char c : sequences[k]) {
            static const char* digits = "0123456789abcdef";
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        EXPECT_EQ(typed[k]["hex"], hex) << sequences[k] << ": " << typed[k].dump();
    }
    expect_all_ended();
}

// A key goes to the element that has the keyboard focus when it is pressed, in the order typed,
// however busy the page is with a flood of output: the end of a line typed into the block goes to
// the shell, and the first key after a click in the composer goes to the composer.
TEST_F(LocalRoadTest, KeysTypedDuringAFloodGoWhereTheFocusWasWhenEachWasPressed) {
    if (!port_is_free()) {
        GTEST_SKIP() << VELMORA_LOCAL_SERVICE_HOST " is taken (a local road runs here)";
    }
    constexpr int kRounds = 4;
    auto outcome = run_in_bash_block(
        "const ROUNDS = " + std::to_string(kRounds) + ";\nconst FLOOD = 2000000;\n", kKeysWhereThePersonPutsThem,
        [&](const std::string& report, RunningShell& shell) {
            if (tag_of(report) != "switch") return;
            const auto at = json::parse(report.substr(report.find(' ') + 1));
            const std::string x = "DISPLAY=" + xvfb.display() + " xdotool ";
            const std::string window = "$(" + x + "search --sync --onlyvisible --name '^Velmora$' | head -n 1)";
            const std::string command = "w=" + window + " && " + x + "windowfocus --sync $w && " + x +
                                        "type --delay 0 tail && " + x + "mousemove --window $w " +
                                        std::to_string(at["x"].get<int>()) + " " + std::to_string(at["y"].get<int>()) +
                                        " click 1 && " + x + "type --delay 0 head";
            const auto script = dir / "switch.sh";
            shell_test::write_file(script, command + "\n");
            EXPECT_EQ(std::system(("bash " + script.string()).c_str()), 0) << command;
            shell.send("go");
        });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    const auto keys = value_of(outcome, "keys");
    std::cout << "keys during floods: " << keys.dump() << "\n";
    ASSERT_TRUE(keys.is_array()) << outcome.stderr_text;
    ASSERT_EQ(keys.size(), static_cast<std::size_t>(kRounds));
    for (const auto& round : keys) {
        EXPECT_EQ(round["shell"], "tail") << keys;
        EXPECT_EQ(round["composer"], "head") << keys;
    }
    expect_all_ended();
}

// The keyboard stays where the person puts it among the room's members, with real X input: another
// member's new run never takes it, nor one's own one-shot run; one's own interactive summon does.
TEST_F(LocalRoadTest, ANewRunBlockTakesTheKeyboardOnlyForItsOwnUsersInteractiveSummon) {
    if (!port_is_free()) {
        GTEST_SKIP() << VELMORA_LOCAL_SERVICE_HOST " is taken (a local road runs here)";
    }
    auto outcome = run_on_bash_road("", kKeysAmongMembers, [&](const std::string& report, RunningShell& shell) {
        if (tag_of(report) != "x") return;
        std::string args;
        for (const auto& a : json::parse(report.substr(report.find(' ') + 1)))
            args += " '" + a.get<std::string>() + "'";
        const std::string x = "DISPLAY=" + xvfb.display() + " xdotool ";
        const auto script = dir / "x.sh";
        shell_test::write_file(script, x + "search --sync --onlyvisible --name '^Velmora$' windowfocus --sync && " + x +
                                           args.substr(1) + "\n");
        EXPECT_EQ(std::system(("bash " + script.string()).c_str()), 0) << args;
        shell.send("go");
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    const auto theirs = value_of(outcome, "their_run");
    EXPECT_EQ(theirs["composer"], "") << theirs;
    EXPECT_NE(theirs["shell"].dump().find("MARK42"), std::string::npos) << theirs;
    const std::string shell = theirs["shell"].is_string() ? theirs["shell"].get<std::string>() : "";
    EXPECT_EQ(shell.find("everyone"), std::string::npos) << shell;
    EXPECT_EQ(shell.find("alice"), std::string::npos) << shell;
    EXPECT_EQ(value_of(outcome, "one_shot")["composer"], "still mine");
    const auto own = value_of(outcome, "own_terminal");
    EXPECT_EQ(own["focused"], true) << own;
    EXPECT_EQ(own["ran"], true) << own;
    EXPECT_EQ(own["composer"], "") << own;
    expect_all_ended();
}
