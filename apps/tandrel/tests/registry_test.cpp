/*
 * Checks which adapters a configuration text produces, with which settings, and which log events
 * the building leaves behind. Tests put together [[adapter]] sections as TOML text and pass them
 * to a helper that parses them, records log lines while the registry is built, and returns both
 * results together. Settings are then read through a typed lookup by position. Two outcomes for
 * bad input are told apart throughout: the entry is left out of the registry, or it stays in a
 * simpler mode. The log sink is the state the builds share, so it is put back after each
 * successful one.
 */
#include "registry.hpp"

#include <gtest/gtest.h>

#include "adapter/builtin.hpp"
#include "adapter/cli.hpp"
#include "adapter/http.hpp"
#include "adapter/websocket.hpp"
#include "log.hpp"

namespace tandrel {
namespace {

// Returned by build. References taken from its adapters stay valid only as long as the registry
// lives, so tests that keep a reference to settings also keep the Built in a named variable.
struct Built {
    std::shared_ptr<const AdapterRegistry> registry;
    std::vector<std::string> events;  // log lines without their time stamp

    // The index is a place in the registry, not in the configuration: skipped entries take up
    // none. A wrong class throws with the index instead of handing a null pointer to the test.
    template <class T>
    const T& at(std::size_t i) const {
        const auto* adapter = dynamic_cast<const T*>(registry->at(i).get());
        if (adapter == nullptr) throw std::runtime_error("adapter " + std::to_string(i) + " is of another class");
        return *adapter;
    }
};

// Builds the registry from [[adapter]] sections, capturing its log events.
Built build(const std::string& adapters) {
    // The top-level keys come before the adapters because in TOML a key written after an
    // [[adapter]] header belongs to that section.
    auto config = parse_config_text("relay_url = \"ws://r\"\nauth_token = \"t\"\ndevice_id = \"d\"\n" + adapters);
    if (!config) throw std::runtime_error(config.error().text);
    Built built;
    // The trace filter lets every level through, so a test that expects no events really means
    // none at any level.
    log::install_sink(*log::Filter::parse("trace"), false, [&built](std::string_view line) {
        // Drops the line's closing character so that events compare with plain texts.
        line.remove_suffix(1);
        // Cuts behind the "Z " that ends the time stamp. What is left starts with the level,
        // padded to five characters, which is why expected texts begin with " WARN" or " INFO" but
        // with "ERROR" unpadded.
        built.events.emplace_back(line.substr(line.find("Z ") + 2));
    });
    built.registry = build_registry(*config);
    // The capturing sink refers to the local `built`, so it has to be replaced before this
    // function returns.
    log::install_sink(log::Filter::info(), false);
    return built;
}

// The given keys land in the same section, each ending in its own newline. They must not repeat
// id, kind or url, since TOML refuses a key defined twice.
std::string http(const std::string& keys) {
    return "[[adapter]]\nid = \"h\"\nkind = \"http\"\nurl = \"http://x\"\n" + keys;
}
std::string ws(const std::string& keys) { return "[[adapter]]\nid = \"w\"\nkind = \"ws\"\nurl = \"ws://x\"\n" + keys; }

// The log target that stands between the level and the message in each expected event.
const std::string kRt = "velmora_tandrel::runtime: ";

TEST(Registry, UnknownKindsAreSkippedWithAWarning) {
    // Kinds are compared exactly: other capitals, a leading blank or a plural are all unknown, and
    // none is corrected to the nearest match.
    for (const std::string kind : {"HTTP", "Cli", " cli", "websockets"}) {
        auto built = build("[[adapter]]\nid = \"x\"\nkind = \"" + kind + "\"\n");
        EXPECT_TRUE(built.registry->empty());
        ASSERT_EQ(built.events.size(), 1u);
        EXPECT_EQ(built.events[0], " WARN " + kRt + "unknown adapter kind; skipped id=x kind=" + kind);
    }
    // A configuration without adapters gives an empty registry, not an error.
    EXPECT_TRUE(build("").registry->empty());
}

TEST(Registry, KindsAndTheirTexts) {
    // The second entry has an empty url and is still built; only an absent url leaves an http
    // adapter out, as HttpWithoutUrlIsLeftOut shows.
    auto built = build(
        "[[adapter]]\nid = \"c\"\nkind = \"cli\"\n"
        "[[adapter]]\nid = \"h\"\nkind = \"http\"\nurl = \"\"\n"
        "[[adapter]]\nid = \"w1\"\nkind = \"websocket\"\nurl = \"ws://a\"\n"
        "[[adapter]]\nid = \"w2\"\nkind = \"ws\"\nurl = \"ws://b\"\n"
        "[[adapter]]\nid = \"now\"\nkind = \"builtin\"\n"
        "[[adapter]]\nid = \"echo-builtin\"\nkind = \"builtin\"\n"
        "[[adapter]]\nid = \"fs-read\"\nkind = \"builtin\"\n"
        "[[adapter]]\nid = \"git-status\"\nkind = \"builtin\"\n");
    std::vector<std::string> kinds;
    for (const auto& adapter : *built.registry) kinds.emplace_back(adapter->kind());
    // Both spellings, "websocket" and "ws", report the same kind. A builtin's kind is not always
    // its id: echo-builtin reports builtin:echo.
    EXPECT_EQ(kinds, (std::vector<std::string>{"cli", "http", "websocket", "websocket", "builtin:now", "builtin:echo",
                                               "builtin:fs-read", "builtin:git-status"}));
    // Of these kinds only the builtins log their registration, in the order of the configuration.
    EXPECT_EQ(built.events, (std::vector<std::string>{" INFO " + kRt + "builtin adapter registered id=now",
                                                      " INFO " + kRt + "builtin adapter registered id=echo-builtin",
                                                      " INFO " + kRt + "builtin adapter registered id=fs-read",
                                                      " INFO " + kRt + "builtin adapter registered id=git-status"}));
}

TEST(Registry, UnknownBuiltinIdsAreLeftOut) {
    // Ids are matched exactly, so "Now" fails on its capital and "fs_read" on its underscore. The
    // tools list of an http adapter, in contrast, does take fs_read.
    auto built =
        build("[[adapter]]\nid = \"Now\"\nkind = \"builtin\"\n[[adapter]]\nid = \"fs_read\"\nkind = \"builtin\"\n");
    EXPECT_TRUE(built.registry->empty());
    ASSERT_EQ(built.events.size(), 2u);
    EXPECT_EQ(built.events[0],
              "ERROR " + kRt +
                  "未知 builtin id; skipped id=Now known=[\"now\", \"git-status\", \"fs-read\", \"echo-builtin\"]");
}

TEST(Registry, CliDefaults) {
    auto built = build(
        "[[adapter]]\nid = \"a\"\nkind = \"cli\"\n"
        "[[adapter]]\nid = \"b\"\nkind = \"cli\"\ncommand = \"\"\nargs = [\"-x\", \"y\"]\nurl = \"u\"\n");
    // The default stands in only for an absent command. The second entry gives an empty one, and
    // that is kept as it is.
    EXPECT_EQ(built.at<CliAdapter>(0).command(), "/bin/echo");
    EXPECT_TRUE(built.at<CliAdapter>(0).args().empty());
    EXPECT_EQ(built.at<CliAdapter>(1).command(), "");
    EXPECT_EQ(built.at<CliAdapter>(1).args(), (std::vector<std::string>{"-x", "y"}));
    // The url given to the second cli adapter has no use there and passes without an event.
    EXPECT_TRUE(built.events.empty());
}

TEST(Registry, HttpDefaults) {
    auto built = build(http("command = \"ignored\"\nheaders = { b = \"2\", A = \"1\" }\n"));
    ASSERT_EQ(built.registry->size(), 1u);
    const auto& s = built.at<HttpAdapter>(0).settings();
    EXPECT_EQ(s.url, "http://x");
    // The raw string keeps the quotes as written. The inner {prompt} has none around it, so
    // whatever replaces it has to bring its own. The length, 19, guards against stray characters.
    EXPECT_EQ(s.body_template, R"({"prompt":{prompt}})");
    EXPECT_EQ(s.body_template.size(), 19u);
    EXPECT_EQ(s.response_path, "response");
    EXPECT_EQ(s.method, HttpMethod::Post);
    // "b" is written first in the configuration, yet "A" comes first here: headers are ordered by
    // name, not by where they were written.
    EXPECT_EQ(s.headers.begin()->first, "A");
    EXPECT_EQ(s.timeout_seconds, 60u);
    EXPECT_FALSE(s.streaming);
    EXPECT_FALSE(s.tool_mode);
    EXPECT_FALSE(s.history);
    EXPECT_TRUE(built.events.empty());
}

TEST(Registry, HttpMethodsAreUpperCasedThenChecked) {
    // Upper-casing follows Unicode, not just ASCII: the long s makes a valid POST, and the sharp s
    // grows into two letters. An empty method is refused and does not fall back to the default
    // POST.
    const std::pair<std::string, std::optional<HttpMethod>> cases[] = {
        {"patch", HttpMethod::Patch},    {"get", HttpMethod::Get},      {"Put", HttpMethod::Put},
        {"po\u017ft", HttpMethod::Post},  // the long s upper-cases to S
        {"delete", std::nullopt},        {"stra\u00dfe", std::nullopt}, {"", std::nullopt}};
    for (const auto& [method, expected] : cases) {
        auto built = build(http("method = \"" + method + "\"\n"));
        if (expected) {
            ASSERT_EQ(built.registry->size(), 1u) << method;
            EXPECT_EQ(built.at<HttpAdapter>(0).settings().method, *expected) << method;
        } else {
            EXPECT_TRUE(built.registry->empty()) << method;
        }
    }
    auto del = build(http("method = \"delete\"\n"));
    // The error names the method after upper-casing, so "delete" in the configuration is reported
    // as DELETE.
    EXPECT_EQ(del.events, std::vector<std::string>{"ERROR " + kRt +
                                                   "http adapter build failed; skipped id=h error=invocation failed: "
                                                   "unsupported http method: DELETE"});
    auto sharp = build(http("method = \"stra\u00dfe\"\n"));
    EXPECT_TRUE(sharp.events.at(0).ends_with("unsupported http method: STRASSE")) << sharp.events.at(0);
}

TEST(Registry, HttpWithoutUrlIsLeftOut) {
    auto built = build("[[adapter]]\nid = \"h\"\nkind = \"http\"\n[[adapter]]\nid = \"w\"\nkind = \"websocket\"\n");
    EXPECT_TRUE(built.registry->empty());
    EXPECT_EQ(built.events, (std::vector<std::string>{"ERROR " + kRt + "http adapter 缺 url; skipped id=h",
                                                      "ERROR " + kRt + "websocket adapter 缺 url; skipped id=w"}));
}

// One row for the timeout test: the keys added to the section, the timeout expected from them, and
// whether streaming is on afterwards.
struct TimeoutCase {
    std::string keys;
    std::uint64_t timeout;
    bool streams;
};

TEST(Registry, HttpTimeoutIsRaisedToTheModesMinimum) {
    // The minimum is 5 s for plain requests and 300 s for streaming, and larger values stay. So 2
    // becomes 5, or 300 with streaming, and the default of 60 is raised to 300 when streaming. A
    // timeout of 0 is raised like any small number and does not mean unlimited. In the last row
    // tools switch streaming off, so its minimum no longer applies and 60 remains.
    const TimeoutCase cases[] = {
        {"", 60, false},
        {"timeout_seconds = 2\n", 5, false},
        {"timeout_seconds = 0\n", 5, false},
        {"timeout_seconds = 2\nstream = true\n", 300, true},
        {"timeout_seconds = 900\nstream = true\n", 900, true},
        {"stream = true\n", 300, true},
        {"stream = true\ntools = [\"now\"]\n", 60, false},
    };
    for (const auto& c : cases) {
        auto built = build(http(c.keys));
        ASSERT_EQ(built.registry->size(), 1u) << c.keys;
        const auto& s = built.at<HttpAdapter>(0).settings();
        EXPECT_EQ(s.timeout_seconds, c.timeout) << c.keys;
        EXPECT_EQ(s.streaming.has_value(), c.streams) << c.keys;
    }
}

TEST(Registry, HttpStreamFormats) {
    auto sse = build(http("stream = true\n"));
    EXPECT_EQ(sse.at<HttpAdapter>(0).settings().streaming->format, StreamFormat::OpenAiSse);
    // Without a stream_path the default depends on the format: this one for OpenAI events,
    // "response" for ollama's lines.
    EXPECT_EQ(sse.at<HttpAdapter>(0).settings().streaming->stream_path, "choices.0.delta.content");

    auto ollama = build(http("stream = true\nstream_format = \"ollama\"\n"));
    EXPECT_EQ(ollama.at<HttpAdapter>(0).settings().streaming->format, StreamFormat::Ndjson);
    EXPECT_EQ(ollama.at<HttpAdapter>(0).settings().streaming->stream_path, "response");

    auto anthropic = build(http("stream = true\nstream_format = \"anthropic\"\nstream_path = \"\"\n"));
    EXPECT_EQ(anthropic.at<HttpAdapter>(0).settings().streaming->format, StreamFormat::AnthropicSse);
    // An empty stream_path that is written out is kept and not replaced by the format's default.
    EXPECT_EQ(anthropic.at<HttpAdapter>(0).settings().streaming->stream_path, "");

    auto bad = build(http("stream = true\nstream_format = \"SSE\"\n"));
    ASSERT_EQ(bad.registry->size(), 1u);
    // A bad format costs only the streaming: the adapter stays, and its timeout is the plain 60 s
    // instead of the 300 s minimum for streams.
    EXPECT_FALSE(bad.at<HttpAdapter>(0).settings().streaming);
    EXPECT_EQ(bad.at<HttpAdapter>(0).settings().timeout_seconds, 60u);
    EXPECT_EQ(bad.events,
              std::vector<std::string>{"ERROR " + kRt +
                                       "stream_format 无效; 退化为非流式 id=h error=unknown stream_format: SSE"});

    auto off = build(http("stream_format = \"SSE\"\n"));  // not streaming: the format is never looked at
    EXPECT_TRUE(off.events.empty());
}

TEST(Registry, HttpToolMode) {
    // "nope" is dropped without an event because two known tools remain. Tool mode also takes
    // precedence over `stream = true`, which is why streaming is off below.
    auto tools = build(http("tools = [\"now\", \"fs_read\", \"nope\"]\nstream = true\n"));
    const auto& s = tools.at<HttpAdapter>(0).settings();
    ASSERT_TRUE(s.tool_mode);
    EXPECT_EQ(s.tool_mode->model, "gpt-4o");
    EXPECT_EQ(s.tool_mode->definitions.size(), 2u);
    EXPECT_EQ(s.tool_mode->max_iterations, 5u);
    EXPECT_EQ(s.tool_mode->history_window, 0u);
    // A history window of 0, the default, means no history at all; the window of 3 further down
    // switches it on.
    EXPECT_FALSE(s.history);
    EXPECT_FALSE(s.streaming);
    EXPECT_TRUE(tools.events.empty());

    auto window = build(http("tools = [\"now\"]\nmodel = \"m\"\nmax_iterations = 2\nhistory_window = 3\n"));
    const auto& w = window.at<HttpAdapter>(0).settings();
    EXPECT_EQ(w.tool_mode->model, "m");
    EXPECT_EQ(w.tool_mode->max_iterations, 2u);
    EXPECT_EQ(w.tool_mode->history_window, 3u);
    EXPECT_TRUE(w.history);

    // Neither name is known, so tool mode is given up with an error event. The `stream = true` it
    // would have overridden then takes effect, with the 300 s minimum.
    auto invalid = build(http("tools = [\"Now\", \"x\"]\nstream = true\n"));
    const auto& i = invalid.at<HttpAdapter>(0).settings();
    EXPECT_FALSE(i.tool_mode);
    ASSERT_TRUE(i.streaming);
    EXPECT_EQ(i.streaming->format, StreamFormat::OpenAiSse);
    EXPECT_EQ(i.timeout_seconds, 300u);
    EXPECT_EQ(invalid.events,
              std::vector<std::string>{"ERROR " + kRt +
                                       "tools 全部 invalid; 退化为非 tool 模式 id=h tools=[\"Now\", \"x\"]"});

    // an event of an earlier step stays logged when a later one leaves the entry out
    auto both = build(http("tools = [\"x\"]\nmethod = \"trace\"\n"));
    EXPECT_TRUE(both.registry->empty());
    // The first event is about the invalid tools, the second about the method TRACE, which is what
    // leaves the entry out.
    ASSERT_EQ(both.events.size(), 2u);
    EXPECT_TRUE(both.events[1].starts_with("ERROR " + kRt + "http adapter build failed; skipped"));
}

TEST(Registry, WebSocketSettings) {
    auto plain = build(ws(""));
    const auto& p = plain.at<WebSocketAdapter>(0).settings();
    EXPECT_EQ(p.url, "ws://x");
    EXPECT_EQ(p.send_template, R"({"prompt":{prompt}})");
    EXPECT_EQ(p.stream_format, StreamFormat::Ndjson);
    EXPECT_EQ(p.stream_path, "response");
    EXPECT_FALSE(p.done_test);
    EXPECT_EQ(p.timeout_seconds, 120u);

    // WebSocket adapters default to 120 s and have a minimum of 30 s: 10 and 0 are raised to 30,
    // while 45 is kept.
    const std::pair<std::string, std::uint64_t> timeouts[] = {
        {"timeout_seconds = 10\n", 30}, {"timeout_seconds = 45\n", 45}, {"timeout_seconds = 0\n", 30}};
    for (const auto& [keys, expected] : timeouts) {
        // The temporary Built lives until the end of the whole statement, so reading the settings
        // in one chain is valid; a reference kept for a later line would dangle.
        EXPECT_EQ(build(ws(keys)).at<WebSocketAdapter>(0).settings().timeout_seconds, expected) << keys;
    }

    // The done test needs both a path and a value. Either one alone leaves it unset, with the
    // adapter still built.
    EXPECT_FALSE(build(ws("done_path = \"done\"\n")).at<WebSocketAdapter>(0).settings().done_test);
    EXPECT_FALSE(build(ws("done_value = \"true\"\n")).at<WebSocketAdapter>(0).settings().done_test);
    auto done = build(ws("done_path = \"done\"\ndone_value = \"true\"\nbody_template = \"{prompt}\"\n"));
    const auto& d = done.at<WebSocketAdapter>(0).settings();
    ASSERT_TRUE(d.done_test);
    EXPECT_EQ(d.done_test->path, "done");
    EXPECT_EQ(d.done_test->value, "true");
    // The template to send is taken from the same body_template key that http adapters use.
    EXPECT_EQ(d.send_template, "{prompt}");

    auto openai = build(ws("stream_format = \"openai\"\n"));
    EXPECT_EQ(openai.at<WebSocketAdapter>(0).settings().stream_format, StreamFormat::OpenAiSse);
    EXPECT_EQ(openai.at<WebSocketAdapter>(0).settings().stream_path, "choices.0.delta.content");

    // Here an unknown format leaves the whole adapter out, unlike http, which carries on without
    // streaming.
    auto capitals = build(ws("stream_format = \"NDJSON\"\n"));
    EXPECT_TRUE(capitals.registry->empty());
    EXPECT_EQ(capitals.events, std::vector<std::string>{"ERROR " + kRt +
                                                        "websocket stream_format 无效; skipped id=w error=unknown "
                                                        "stream_format: NDJSON"});
}

TEST(Registry, SameIdTwiceKeepsBothAndLookupTakesTheFirst) {
    auto built = build(
        "[[adapter]]\nid = \"a\"\nkind = \"cli\"\ncommand = \"first\"\n"
        "[[adapter]]\nid = \"a\"\nkind = \"cli\"\ncommand = \"second\"\n"
        "[[adapter]]\nid = \"b\"\nkind = \"nope\"\n");
    // Repeated ids are neither merged nor refused; the size of 2 counts both "a" entries, while
    // "b" is missing because its kind is unknown.
    ASSERT_EQ(built.registry->size(), 2u);
    const auto* found = find_adapter(*built.registry, "a");
    ASSERT_NE(found, nullptr);
    // The first entry in configuration order wins, so the second "a" can be reached by index but
    // not by its id.
    EXPECT_EQ(dynamic_cast<const CliAdapter*>(found)->command(), "first");
    EXPECT_EQ(find_adapter(*built.registry, "b"), nullptr);
    // Looking up an id is case-sensitive, and an id that is not there gives a null pointer.
    EXPECT_EQ(find_adapter(*built.registry, "A"), nullptr);
}

}  // namespace
}  // namespace tandrel
