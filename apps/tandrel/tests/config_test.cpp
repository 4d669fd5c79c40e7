/*
 * Checks how TOML text becomes the daemon's configuration, and which fault is reported when it
 * can't. A parameterised table feeds faulty texts to parse_config_text and compares the kind and
 * the start of the message; the tests after it cover faults that need a real file, then successful
 * loads with their defaults, limits and unchanged strings. Most inputs are built by appending to
 * one valid base text, so a case shows only the keys it is about. Files on disk go through
 * load_config, which adds the Read kind of error to the Parse and Invalid kinds seen in the table.
 */
#include "config.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/temp_dir.hpp"

namespace tandrel {
namespace {

// Holds just the three required keys, opens no section and ends with a newline. A test can
// therefore append either more top-level keys or a section. Top-level keys must come before any
// section header, because TOML gives every key after a header to that section.
const std::string kBase = "relay_url = \"ws://relay\"\nauth_token = \"t\"\ndevice_id = \"d\"\n";

struct ErrorCase {
    // Becomes the last part of the gtest test name, so it must be unique in the table and use only
    // letters, digits and underscores.
    const char* name;
    std::string text;
    // Parse covers bad TOML, wrong types and missing keys; Invalid covers text that parsed but
    // holds a value the checks refuse, such as a blank token.
    ConfigError::Kind kind;
    std::string expected;  // the display text begins with this
};

class ConfigErrorTable : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ConfigErrorTable, ReportsTheFirstFaultWithItsText) {
    const auto& c = GetParam();
    auto loaded = parse_config_text(c.text);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, c.kind);
    EXPECT_TRUE(loaded.error().text.starts_with(c.expected)) << loaded.error().text;
}

using K = ConfigError::Kind;

// The body lands inside the first [[adapter]] element. It may open a second [[adapter]] or a
// subtable such as [[adapter.usages]] itself, and whatever follows then belongs there.
std::string entry(const std::string& body) { return kBase + "[[adapter]]\n" + body; }

// Several rows hold two faults and fix which one wins. A wrong value beats a missing key: without
// relay_url but with rate_per_min = -1, the -1 is reported. Among missing or blank keys, relay_url
// comes before auth_token, and id before kind. Blank includes Unicode spaces such as U+3000 and
// U+00A0, while the scheme check is case-sensitive and does not trim. A date as an adapter element
// is reported as a missing id, not as a wrong type. The repeated_key and syntax_error rows compare
// only the prefix, leaving the rest of the message open.
INSTANTIATE_TEST_SUITE_P(
    Causes, ConfigErrorTable,
    ::testing::Values(
        ErrorCase{"empty_file", "", K::Parse, "parse toml: missing field `relay_url`"},
        ErrorCase{"missing_relay_and_device", "auth_token = \"t\"\n", K::Parse,
                  "parse toml: missing field `relay_url`"},
        ErrorCase{"missing_auth_token", "relay_url = \"ws://x\"\ndevice_id = \"d\"\n", K::Parse,
                  "parse toml: missing field `auth_token`"},
        ErrorCase{"missing_device_id", "relay_url = \"ws://x\"\nauth_token = \"t\"\n", K::Parse,
                  "parse toml: missing field `device_id`"},
        ErrorCase{"relay_url_number", "relay_url = 5\nauth_token = \"t\"\ndevice_id = \"d\"\n", K::Parse,
                  "parse toml: invalid type: integer `5`, expected a string"},
        ErrorCase{"rate_negative", kBase + "[gate]\nrate_per_min = -1\n", K::Parse,
                  "parse toml: invalid value: integer `-1`, expected u32"},
        ErrorCase{"rate_too_big", kBase + "[gate]\nrate_per_min = 4294967296\n", K::Parse,
                  "parse toml: invalid value: integer `4294967296`, expected u32"},
        ErrorCase{"rate_float", kBase + "[gate]\nrate_per_min = 1.5\n", K::Parse,
                  "parse toml: invalid type: floating point `1.5`, expected u32"},
        ErrorCase{"gate_string", kBase + "gate = \"x\"\n", K::Parse,
                  "parse toml: invalid type: string \"x\", expected struct GateConfig"},
        ErrorCase{"allowed_paths_string", kBase + "[gate]\nallowed_paths = \"~/a\"\n", K::Parse,
                  "parse toml: invalid type: string \"~/a\", expected a sequence"},
        ErrorCase{"audit_db_bool", kBase + "[gate]\naudit_db = false\n", K::Parse,
                  "parse toml: invalid type: boolean `false`, expected a string"},
        ErrorCase{"rooms_item_number", kBase + "join_rooms = [\"a\", 1]\n", K::Parse,
                  "parse toml: invalid type: integer `1`, expected a string"},
        ErrorCase{"device_name_table", kBase + "device_name = {}\n", K::Parse,
                  "parse toml: invalid type: map, expected a string"},
        ErrorCase{"bad_gate_before_missing_key", "auth_token = \"t\"\ndevice_id = \"d\"\n[gate]\nrate_per_min = -1\n",
                  K::Parse, "parse toml: invalid value: integer `-1`, expected u32"},
        ErrorCase{"trust_scope_capital", entry("id = \"a\"\nkind = \"cli\"\ntrust_scope = \"Auto\"\n"), K::Parse,
                  "parse toml: unknown variant `Auto`, expected one of `auto`, `confirm-each`, `confirm-once`, `deny`"},
        ErrorCase{"trust_scope_number", entry("id = \"a\"\nkind = \"cli\"\ntrust_scope = 1\n"), K::Parse,
                  "parse toml: wanted string or table"},
        ErrorCase{"usage_without_template", entry("id = \"a\"\nkind = \"cli\"\nusages = [{ label = \"l\" }]\n"),
                  K::Parse, "parse toml: missing field `template`"},
        ErrorCase{"usage_without_label", entry("id = \"a\"\nkind = \"cli\"\n[[adapter.usages]]\ntemplate = \"t\"\n"),
                  K::Parse, "parse toml: missing field `label`"},
        ErrorCase{"usage_string", entry("id = \"a\"\nkind = \"cli\"\nusages = [\"u\"]\n"), K::Parse,
                  "parse toml: invalid type: string \"u\", expected struct UsageOption"},
        ErrorCase{"usages_table", entry("id = \"a\"\nkind = \"cli\"\nusages = { label = \"l\" }\n"), K::Parse,
                  "parse toml: invalid type: map, expected a sequence"},
        ErrorCase{"entry_without_id", entry("kind = \"cli\"\n"), K::Parse, "parse toml: missing field `id`"},
        ErrorCase{"entry_without_id_and_kind", entry("command = \"x\"\n"), K::Parse, "parse toml: missing field `id`"},
        ErrorCase{"entry_without_kind", entry("id = \"a\"\n"), K::Parse, "parse toml: missing field `kind`"},
        ErrorCase{"wrong_type_beats_missing_id", entry("kind = \"cli\"\nstream = 1\n"), K::Parse,
                  "parse toml: invalid type: integer `1`, expected a boolean"},
        ErrorCase{"single_adapter_table", kBase + "[adapter]\nid = \"a\"\nkind = \"cli\"\n", K::Parse,
                  "parse toml: invalid type: map, expected a sequence"},
        ErrorCase{"adapter_string_element", kBase + "adapter = [\"echo\"]\n", K::Parse,
                  "parse toml: invalid type: string \"echo\", expected struct AdapterConfig"},
        ErrorCase{"adapter_date_element", kBase + "adapter = [1979-05-27]\n", K::Parse,
                  "parse toml: missing field `id`"},
        ErrorCase{"stream_string", entry("id = \"a\"\nkind = \"http\"\nstream = \"true\"\n"), K::Parse,
                  "parse toml: invalid type: string \"true\", expected a boolean"},
        ErrorCase{"done_value_bool", entry("id = \"a\"\nkind = \"ws\"\ndone_value = true\n"), K::Parse,
                  "parse toml: invalid type: boolean `true`, expected a string"},
        ErrorCase{"args_string", entry("id = \"a\"\nkind = \"cli\"\nargs = \"-x\"\n"), K::Parse,
                  "parse toml: invalid type: string \"-x\", expected a sequence"},
        ErrorCase{"tools_item_bool", entry("id = \"a\"\nkind = \"http\"\ntools = [true]\n"), K::Parse,
                  "parse toml: invalid type: boolean `true`, expected a string"},
        ErrorCase{"header_value_number", entry("id = \"a\"\nkind = \"http\"\nheaders = { x = 5 }\n"), K::Parse,
                  "parse toml: invalid type: integer `5`, expected a string"},
        ErrorCase{"headers_array", entry("id = \"a\"\nkind = \"http\"\nheaders = []\n"), K::Parse,
                  "parse toml: invalid type: sequence, expected a map"},
        ErrorCase{"max_iterations_negative", entry("id = \"a\"\nkind = \"http\"\nmax_iterations = -1\n"), K::Parse,
                  "parse toml: invalid value: integer `-1`, expected u32"},
        ErrorCase{"max_iterations_too_big", entry("id = \"a\"\nkind = \"http\"\nmax_iterations = 4294967296\n"),
                  K::Parse, "parse toml: invalid value: integer `4294967296`, expected u32"},
        ErrorCase{"history_window_float", entry("id = \"a\"\nkind = \"http\"\nhistory_window = 2.5\n"), K::Parse,
                  "parse toml: invalid type: floating point `2.5`, expected u32"},
        ErrorCase{"timeout_negative", entry("id = \"a\"\nkind = \"http\"\ntimeout_seconds = -5\n"), K::Parse,
                  "parse toml: invalid value: integer `-5`, expected u64"},
        ErrorCase{"repeated_key", kBase + "device_id = \"e\"\n", K::Parse, "parse toml: "},
        ErrorCase{"syntax_error", "relay_url = \n", K::Parse, "parse toml: "},
        ErrorCase{"relay_url_empty", "relay_url = \"\"\nauth_token = \"t\"\ndevice_id = \"d\"\n", K::Invalid,
                  "invalid config: relay_url 不能为空"},
        ErrorCase{"relay_url_unicode_blank", "relay_url = \" \u3000\t\"\nauth_token = \"t\"\ndevice_id = \"d\"\n",
                  K::Invalid, "invalid config: relay_url 不能为空"},
        ErrorCase{"relay_and_token_blank", "relay_url = \" \"\nauth_token = \"\"\ndevice_id = \"d\"\n", K::Invalid,
                  "invalid config: relay_url 不能为空"},
        ErrorCase{"relay_url_http", "relay_url = \"http://x\"\nauth_token = \"t\"\ndevice_id = \"d\"\n", K::Invalid,
                  "invalid config: relay_url 必须以 ws:// 或 wss:// 开头，实际：http://x"},
        ErrorCase{"relay_url_capitals", "relay_url = \"WSS://x\"\nauth_token = \"t\"\ndevice_id = \"d\"\n", K::Invalid,
                  "invalid config: relay_url 必须以 ws:// 或 wss:// 开头，实际：WSS://x"},
        ErrorCase{"relay_url_leading_space", "relay_url = \" ws://x\"\nauth_token = \"t\"\ndevice_id = \"d\"\n",
                  K::Invalid, "invalid config: relay_url 必须以 ws:// 或 wss:// 开头，实际： ws://x"},
        ErrorCase{"auth_token_blank", "relay_url = \"ws://x\"\nauth_token = \"\u00a0\"\ndevice_id = \"d\"\n",
                  K::Invalid, "invalid config: auth_token 不能为空"},
        ErrorCase{"device_id_blank", "relay_url = \"ws://x\"\nauth_token = \"t\"\ndevice_id = \"\"\n", K::Invalid,
                  "invalid config: device_id 不能为空"},
        ErrorCase{"adapter_kind_space", entry("id = \"a\"\nkind = \"cli\"\n[[adapter]]\nid = \"b\"\nkind = \" \"\n"),
                  K::Invalid, "invalid config: adapter.id / kind 不能为空"},
        ErrorCase{"adapter_id_empty", entry("id = \"\"\nkind = \"cli\"\n"), K::Invalid,
                  "invalid config: adapter.id / kind 不能为空"}),
    [](const auto& info) { return std::string(info.param.name); });

// Compares the whole message, including the position that the table leaves out.
TEST(ConfigErrors, MappingFaultsNameTheirPlace) {
    auto loaded = parse_config_text("relay_url = 5\nauth_token = \"t\"\ndevice_id = \"d\"\n");
    ASSERT_FALSE(loaded);
    // The position is that of the value, not the key, and counts from 1: "relay_url" fills columns
    // 1 to 9, then come a space, the equals sign and a space, so the 5 is at column 13.
    EXPECT_EQ(loaded.error().text, "parse toml: invalid type: integer `5`, expected a string at line 1, column 13");
}

TEST(ConfigErrors, FileFaultsAreReadErrors) {
    velmora_test::TempDir dir;
    auto missing = load_config(dir / "nope.toml");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, K::Read);
    // The words after the prefix are the system's own text for ENOENT, so this comparison depends
    // on the platform's wording.
    EXPECT_EQ(missing.error().text, "read config: No such file or directory");
    // Loading must not create the file it failed to find.
    EXPECT_FALSE(std::filesystem::exists(dir / "nope.toml"));

    // A directory exists, so a check for existence alone would let it through; the expected text
    // is the system's message for EISDIR.
    auto folder = load_config(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text, "read config: Is a directory");

    // The byte 0xE9 is é in Latin-1, but in UTF-8 it starts a three-byte sequence, and the quote
    // after it cannot continue one. The temporary stream is destroyed at the end of the statement,
    // which flushes and closes the file before load_config opens it.
    std::ofstream(dir / "latin1.toml") << kBase << "device_name = \"caf\xe9\"\n";
    auto latin1 = load_config(dir / "latin1.toml");
    ASSERT_FALSE(latin1);
    // Bad encoding counts as a Read error, not a Parse error, although the file itself could be
    // opened.
    EXPECT_EQ(latin1.error().kind, K::Read);
    EXPECT_EQ(latin1.error().text, "read config: stream did not contain valid UTF-8");
}

TEST(ConfigLoad, MinimalFileTakesEveryDefault) {
    velmora_test::TempDir dir;
    std::ofstream(dir / "t.toml") << kBase;
    auto config = load_config(dir / "t.toml");
    // The streamed part is evaluated only when the assertion fails, so error() is not touched
    // after a successful load.
    ASSERT_TRUE(config) << config.error().text;
    EXPECT_EQ(config->relay_url, "ws://relay");
    EXPECT_FALSE(config->device_name);
    EXPECT_TRUE(config->join_rooms.empty());
    EXPECT_TRUE(config->adapter.empty());
    // The tilde is still in the loaded value, so code that uses these paths has to expand it. The
    // same holds for audit_db.
    EXPECT_EQ(config->gate.allowed_paths, std::vector<std::string>{"~/velmora-workspace"});
    EXPECT_EQ(config->gate.rate_per_min, 10u);
    EXPECT_EQ(config->gate.audit_db, "~/.velmora/audit.db");
}

// Each missing gate key gets its own default even when the section is present; writing one key
// does not reset or require the others.
TEST(ConfigLoad, GateKeysDefaultOneByOne) {
    auto only_rate = parse_config_text(kBase + "[gate]\nrate_per_min = 5\n");
    ASSERT_TRUE(only_rate);
    EXPECT_EQ(only_rate->gate.rate_per_min, 5u);
    EXPECT_EQ(only_rate->gate.allowed_paths, std::vector<std::string>{"~/velmora-workspace"});
    EXPECT_EQ(only_rate->gate.audit_db, "~/.velmora/audit.db");

    // An empty list and a zero are values in their own right: they must not be replaced by the
    // default path or the default rate of 10.
    auto empty_paths = parse_config_text(kBase + "gate = { allowed_paths = [], rate_per_min = 0 }\n");
    ASSERT_TRUE(empty_paths);
    EXPECT_TRUE(empty_paths->gate.allowed_paths.empty());
    EXPECT_EQ(empty_paths->gate.rate_per_min, 0u);

    // The largest u32, 2^32 - 1, is accepted; the rate_too_big row shows that one more is refused.
    auto top = parse_config_text(kBase + "[gate]\nrate_per_min = 4294967295\n");
    ASSERT_TRUE(top);
    EXPECT_EQ(top->gate.rate_per_min, 4294967295u);
}

TEST(ConfigLoad, TextsAreKeptExactlyAsWritten) {
    // Only blankness and the scheme are checked, so the trailing space in relay_url and the spaces
    // around the token pass and must survive. The unknown key and the unknown section are ignored
    // without an error, even though the [[adapters]] element has no kind.
    auto config = parse_config_text(
        "relay_url = \"ws://x \"\nauth_token = \" t \"\ndevice_id = \"~/d\"\n"
        "join_rooms = [\"b\", \"a\", \"b\"]\nunknown = 1\n[[adapters]]\nid = \"x\"\n");
    ASSERT_TRUE(config) << config.error().text;
    EXPECT_EQ(config->relay_url, "ws://x ");
    EXPECT_EQ(config->auth_token, " t ");
    EXPECT_EQ(config->device_id, "~/d");
    // Rooms keep their written order and their duplicates; sorting or merging them would fail
    // here.
    EXPECT_EQ(config->join_rooms, (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_TRUE(config->adapter.empty());  // "adapters" in the plural names nothing
    EXPECT_TRUE(parse_config_text("relay_url = \"ws://\"\nauth_token = \"t\"\ndevice_id = \"d\"\n"));
}

TEST(ConfigLoad, EntryWithOnlyIdAndKindHasNothingElse) {
    // The kind is not compared with a list of known kinds, so "HTTP" loads and keeps its capitals.
    // The key timeout is unknown and ignored, which is why timeout_seconds must still be unset
    // below.
    auto config = parse_config_text(entry("id = \"a\"\nkind = \"HTTP\"\ntimeout = 5\n"));
    ASSERT_TRUE(config) << config.error().text;
    ASSERT_EQ(config->adapter.size(), 1u);
    const auto& a = config->adapter[0];
    EXPECT_EQ(a.kind, "HTTP");
    // These fields are optional, so each operand asks whether a value is present, not what it
    // holds. A new optional field has to be added to this chain by hand.
    EXPECT_FALSE(a.command || a.url || a.method || a.body_template || a.response_path || a.stream_format ||
                 a.stream_path || a.done_path || a.done_value || a.model || a.max_iterations || a.history_window ||
                 a.timeout_seconds || a.description);
    EXPECT_TRUE(a.args.empty() && a.headers.empty() && a.tools.empty() && a.usages.empty());
    EXPECT_FALSE(a.stream);
    // Without a trust_scope key an adapter gets Auto, not one of the confirming scopes.
    EXPECT_EQ(a.trust_scope, TrustScope::Auto);
}

TEST(ConfigLoad, EntryKeysReadInFull) {
    // The values are chosen at the edges: empty strings, zeros, repeated arguments, the largest
    // integers and header names that differ only in case. The second element reuses the id "h" to
    // show that duplicates are not refused here.
    auto config = parse_config_text(entry(
        "id = \"h\"\nkind = \"http\"\ncommand = \"\"\nargs = [\"-a\", \"-a\"]\nurl = \"\"\nmethod = \"patch\"\n"
        "headers = { x-b = \"3\", X-A = \"1\", x-a = \"2\" }\nstream = true\nstream_format = \"ollama\"\n"
        "tools = [\"now\", \"nope\"]\nmodel = \"m\"\nmax_iterations = 4294967295\nhistory_window = 0\n"
        "timeout_seconds = 0\ntrust_scope = \"confirm-once\"\ndescription = \"d\"\n"
        "usages = [{ label = \"l\", template = \"t\" }, { label = \"l2\", template = \"t2\", description = \"x\" }]\n"
        "[[adapter]]\nid = \"h\"\nkind = \"ws\"\ntimeout_seconds = 9223372036854775807\n"));
    ASSERT_TRUE(config) << config.error().text;
    ASSERT_EQ(config->adapter.size(), 2u);
    const auto& a = config->adapter[0];
    // Comparing an optional with "" is true only if it holds an empty string, so this tells a key
    // written as "" from a missing key. The zeros below are told apart from missing numbers in the
    // same way.
    EXPECT_EQ(a.command, "");
    EXPECT_EQ(a.args, (std::vector<std::string>{"-a", "-a"}));
    EXPECT_EQ(a.url, "");
    EXPECT_EQ(a.method, "patch");
    std::vector<std::string> names;
    for (const auto& [name, value] : a.headers) names.push_back(name);
    // Iteration follows byte order, not the order of writing: 'X' (0x58) sorts before 'x' (0x78),
    // and "x-a" before "x-b". X-A and x-a stay two separate entries, so names are not folded by
    // case.
    EXPECT_EQ(names, (std::vector<std::string>{"X-A", "x-a", "x-b"}));
    EXPECT_TRUE(a.stream);
    EXPECT_EQ(a.tools, (std::vector<std::string>{"now", "nope"}));
    EXPECT_EQ(a.max_iterations, 4294967295u);
    EXPECT_EQ(a.history_window, 0u);
    EXPECT_EQ(a.timeout_seconds, 0u);
    EXPECT_EQ(a.trust_scope, TrustScope::ConfirmOnce);
    ASSERT_EQ(a.usages.size(), 2u);
    EXPECT_FALSE(a.usages[0].description);
    // The TOML key is template, which is a C++ keyword and so cannot be the field's name.
    EXPECT_EQ(a.usages[1].template_text, "t2");
    EXPECT_EQ(a.usages[1].description, "x");
    EXPECT_EQ(config->adapter[1].id, "h");
    // 2^63 - 1 is the top of TOML's signed 64-bit integer range, so it is the largest timeout a
    // file can express although the field is described as u64.
    EXPECT_EQ(config->adapter[1].timeout_seconds, 9223372036854775807u);
}

// In TOML, [adapter.headers] belongs to the latest [[adapter]] element, and keys below it stay in
// that table until the next header. An adapter key written there, such as body_template, becomes a
// header and leaves the adapter's own field unset, with no error.
TEST(ConfigLoad, KeysBelowAHeadersSectionAreHeaders) {
    auto config = parse_config_text(
        entry("id = \"h\"\nkind = \"http\"\n[adapter.headers]\nbody_template = \"b\"\nAuthorization = \"x\"\n"));
    ASSERT_TRUE(config) << config.error().text;
    const auto& a = config->adapter[0];
    EXPECT_FALSE(a.body_template);
    EXPECT_EQ(a.headers.at("body_template"), "b");
    EXPECT_EQ(a.headers.at("Authorization"), "x");
}

TEST(ConfigLoad, TrustScopeTexts) {
    // Each scope must survive the trip to text and back. The list is written by hand, so a new
    // scope is covered only once it is added here.
    for (const auto scope : {TrustScope::Auto, TrustScope::ConfirmEach, TrustScope::ConfirmOnce, TrustScope::Deny}) {
        EXPECT_EQ(parse_trust_scope(trust_scope_text(scope)), scope);
    }
    // The text must match exactly; the trailing space is not trimmed.
    EXPECT_FALSE(parse_trust_scope("deny "));
    // A scope may also be written as a table whose single key names it, here with an empty table
    // as the value; the result equals that of the string "deny".
    auto table_form = parse_config_text(entry("id = \"a\"\nkind = \"cli\"\ntrust_scope = { deny = {} }\n"));
    ASSERT_TRUE(table_form) << table_form.error().text;
    EXPECT_EQ(table_form->adapter[0].trust_scope, TrustScope::Deny);
}

}  // namespace
}  // namespace tandrel
