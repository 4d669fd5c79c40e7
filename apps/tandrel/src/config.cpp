/*
 * Turns TOML text into a validated Config: bytes are read, checked as UTF-8, parsed into a tree,
 * mapped onto records and then validated. The mapping functions take one node each and return a
 * value or a MapError, which travels up unchanged until parse_config_text words it for the user.
 * Each table is walked in file order, so the first value in it that does not fit is the one
 * reported, and missing required keys are looked for only after that walk. Keys that no record
 * names are ignored. The tree is only borrowed during mapping; the finished records own their
 * texts.
 */
#include "config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <toml++/toml.h>

#include "util/text.hpp"

namespace tandrel {

namespace {

// A value that does not fit its record, with the place it stands in the file.
struct MapError {
    // Holds neither prefix nor position; parse_config_text adds both.
    std::string cause;
    toml::source_position where{};
};

template <class T>
using Mapped = std::expected<T, MapError>;

std::string at_position(const toml::source_position& where) {
    if (where.line == 0) return {};
    return fmt::format(" at line {}, column {}", where.line, where.column);
}

ConfigError read_error(std::string message) { return {ConfigError::Kind::Read, "read config: " + message}; }
ConfigError parse_error(std::string message) { return {ConfigError::Kind::Parse, "parse toml: " + message}; }
ConfigError invalid(std::string message) { return {ConfigError::Kind::Invalid, "invalid config: " + message}; }

std::string float_text(double value) {
    // NaN and infinity are handled first because "inf" has neither "." nor "e" and would come out
    // as "inf.0" below.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    std::string text = fmt::format("{}", value);
    // Keeps a whole number recognisable as a float: 3.0 may format as "3" and becomes "3.0", while
    // "1e+20" is left alone.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// How a cause names the value it found.
std::string found_text(const toml::node& node) {
    // Scalars show their value, arrays and tables only their shape. The type is tested first, so
    // the as_ calls here cannot return null.
    switch (node.type()) {
        case toml::node_type::string: return "string " + json_string_literal(node.as_string()->get());
        case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
        case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::array: return "sequence";
        default: return "map";  // tables, and dates and times, which read as tables
    }
}

// For a node of the wrong type: stream = 1 gives "invalid type: integer `1`, expected a boolean".
MapError invalid_type(const toml::node& node, std::string_view expected) {
    return {fmt::format("invalid type: {}, expected {}", found_text(node), expected), node.source().begin};
}

// For the right type with a value out of range: rate_per_min = -1 gives "invalid value: integer
// `-1`, expected u32".
MapError invalid_value(const toml::node& node, std::string_view expected) {
    return {fmt::format("invalid value: {}, expected {}", found_text(node), expected), node.source().begin};
}

// An absent key has no position of its own, so the error points at the table that lacks it.
MapError missing_field(std::string_view name, const toml::node& table) {
    return {fmt::format("missing field `{}`", name), table.source().begin};
}

bool is_date_or_time(const toml::node& node) { return node.is_date() || node.is_time() || node.is_date_time(); }

// The keys of a table in the order they stand in the file (the table itself keeps them sorted).
std::vector<std::pair<std::string_view, const toml::node*>> keys_in_file_order(const toml::table& table) {
    // Keys and nodes are borrowed from the table, so the returned list must not outlive it.
    struct Entry {
        toml::source_position where;
        std::string_view key;
        const toml::node* node;
    };
    std::vector<Entry> entries;
    for (auto&& [key, node] : table) entries.push_back({key.source().begin, key.str(), &node});
    // The column matters only for keys on one line: in { z = 1, a = 2 } it puts z before a.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.where.line != b.where.line ? a.where.line < b.where.line : a.where.column < b.where.column;
    });
    std::vector<std::pair<std::string_view, const toml::node*>> ordered;
    for (const auto& entry : entries) ordered.emplace_back(entry.key, entry.node);
    return ordered;
}

// Nothing is converted: device_id = 42 is an error, not the text "42".
Mapped<std::string> map_string(const toml::node& node) {
    if (const auto* value = node.as_string()) return value->get();
    return std::unexpected(invalid_type(node, "a string"));
}

Mapped<bool> map_bool(const toml::node& node) {
    if (const auto* value = node.as_boolean()) return value->get();
    return std::unexpected(invalid_type(node, "a boolean"));
}

template <class Unsigned>
Mapped<Unsigned> map_unsigned(const toml::node& node, std::string_view name) {
    const auto* value = node.as_integer();
    if (value == nullptr) return std::unexpected(invalid_type(node, name));
    const std::int64_t number = value->get();
    // The sign is tested before the cast, because -1 cast to 64 unsigned bits is the largest u64
    // and would pass as one. For u32, 4294967295 passes and 4294967296 fails. TOML integers are
    // signed, so a u64 field can hold at most 9223372036854775807.
    if (number < 0 || static_cast<std::uint64_t>(number) > std::numeric_limits<Unsigned>::max()) {
        return std::unexpected(invalid_value(node, name));
    }
    return static_cast<Unsigned>(number);
}

// An array whose elements are each read by `map_element`; the first that does not fit fails.
template <class MapElement>
auto map_list(const toml::node& node, MapElement map_element)
    -> Mapped<std::vector<typename std::invoke_result_t<MapElement, const toml::node&>::value_type>> {
    const auto* array = node.as_array();
    // A lone value is not taken as a list of one: args = "x" fails, while args = [] gives an empty
    // list.
    if (array == nullptr) return std::unexpected(invalid_type(node, "a sequence"));
    std::vector<typename std::invoke_result_t<MapElement, const toml::node&>::value_type> items;
    for (const auto& element : *array) {
        auto item = map_element(element);
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
    }
    return items;
}

Mapped<std::vector<std::string>> map_string_list(const toml::node& node) { return map_list(node, map_string); }

Mapped<std::map<std::string, std::string>> map_string_map(const toml::node& node) {
    std::map<std::string, std::string> entries;
    // A date or time in place of the table gives an empty map, not an error.
    if (is_date_or_time(node)) return entries;
    const auto* table = node.as_table();
    if (table == nullptr) return std::unexpected(invalid_type(node, "a map"));
    // The result is sorted by name whatever the order here; file order only settles which misfit
    // is reported first.
    for (const auto& [name, value] : keys_in_file_order(*table)) {
        auto text = map_string(*value);
        if (!text) return std::unexpected(text.error());
        entries.emplace(std::string(name), std::move(*text));
    }
    return entries;
}

// The names in this message are written out by hand and must be kept in step with
// parse_trust_scope.
MapError unknown_trust_scope(const toml::node& node, std::string_view text) {
    return {fmt::format("unknown variant `{}`, expected one of `auto`, `confirm-each`, `confirm-once`, `deny`", text),
            node.source().begin};
}

// A string naming the scope, or a table of one key naming it with an empty table as its value.
Mapped<TrustScope> map_trust_scope(const toml::node& node) {
    // Both trust_scope = "deny" and trust_scope = { deny = {} } give Deny.
    if (const auto* text = node.as_string()) {
        if (auto scope = parse_trust_scope(text->get())) return *scope;
        return std::unexpected(unknown_trust_scope(node, text->get()));
    }
    const auto* table = node.as_table();
    // Dates and times fail here, unlike in record_table, where they count as empty tables.
    if (table == nullptr) return std::unexpected(MapError{"wanted string or table", node.source().begin});
    // Must come before the first entry is read below, since an empty table has none.
    if (table->size() != 1) {
        return std::unexpected(
            MapError{fmt::format("wanted exactly 1 element, found {} elements", table->size()), node.source().begin});
    }
    const auto only = table->cbegin();
    const std::string name(only->first.str());
    auto scope = parse_trust_scope(name);
    // The name is judged before its value, so { maybe = 1 } is reported as an unknown variant, not
    // as a bad value.
    if (!scope) return std::unexpected(unknown_trust_scope(node, name));
    const auto* unit = only->second.as_table();
    // Only an empty table may follow the name: { deny = 1 } and { deny = { x = 1 } } both fail.
    if (unit == nullptr || !unit->empty()) return std::unexpected(invalid_type(only->second, "unit variant"));
    return *scope;
}

// Records read from tables; a date or time reads as a table without keys.
const toml::table& empty_table() {
    // Static, because record_table hands out a pointer to it that must outlast the call.
    static const toml::table table;
    return table;
}

// On success the pointer is never null and borrows from the node or from the static empty table. A
// date given as an adapter therefore fails later for its missing id, while one given as gate
// yields the defaults.
Mapped<const toml::table*> record_table(const toml::node& node, std::string_view record) {
    if (const auto* table = node.as_table()) return table;
    if (is_date_or_time(node)) return &empty_table();
    return std::unexpected(invalid_type(node, record));
}

// Assigns `mapped` to `field` or hands back the failure.
template <class T, class F>
std::optional<MapError> take(T& field, Mapped<F> mapped) {
    // On failure the field keeps the value it had.
    if (!mapped) return mapped.error();
    // The field may be an optional of the mapped type, so a key written with an empty string still
    // counts as present, and an absent key leaves the optional empty.
    field = std::move(*mapped);
    // Nothing means success here, the reverse of Mapped, where holding a value is success.
    return std::nullopt;
}

Mapped<UsageOption> map_usage(const toml::node& node) {
    auto table = record_table(node, "struct UsageOption");
    if (!table) return std::unexpected(table.error());
    // Required texts wait in optionals, because an empty string in the record could not tell an
    // absent key from one written as "".
    std::optional<std::string> label, template_text;
    UsageOption usage;
    for (const auto& [key, value] : keys_in_file_order(**table)) {
        std::optional<MapError> failed;
        if (key == "label") failed = take(label, map_string(*value));
        else if (key == "template") failed = take(template_text, map_string(*value));
        else if (key == "description") failed = take(usage.description, map_string(*value));
        if (failed) return std::unexpected(*failed);
    }
    // Runs after the whole table is read, so a misfit in any known key is reported ahead of a
    // missing label, and a missing label ahead of a missing template.
    if (!label) return std::unexpected(missing_field("label", node));
    if (!template_text) return std::unexpected(missing_field("template", node));
    usage.label = std::move(*label);
    usage.template_text = std::move(*template_text);
    return usage;
}

// Handles the adapter keys that may be left out; map_adapter keeps id and kind to itself because
// it must know whether they were present. An unknown key returns the same nothing as success, and
// the entry keeps its defaults.
std::optional<MapError> map_adapter_key(AdapterConfig& entry, std::string_view key, const toml::node& value) {
    if (key == "command") return take(entry.command, map_string(value));
    if (key == "args") return take(entry.args, map_string_list(value));
    if (key == "url") return take(entry.url, map_string(value));
    if (key == "method") return take(entry.method, map_string(value));
    if (key == "headers") return take(entry.headers, map_string_map(value));
    if (key == "body_template") return take(entry.body_template, map_string(value));
    if (key == "response_path") return take(entry.response_path, map_string(value));
    if (key == "stream") return take(entry.stream, map_bool(value));
    if (key == "stream_format") return take(entry.stream_format, map_string(value));
    if (key == "stream_path") return take(entry.stream_path, map_string(value));
    if (key == "done_path") return take(entry.done_path, map_string(value));
    if (key == "done_value") return take(entry.done_value, map_string(value));
    if (key == "tools") return take(entry.tools, map_string_list(value));
    if (key == "model") return take(entry.model, map_string(value));
    // The type name is only text for the error message and must be kept equal to the template
    // argument by hand.
    if (key == "max_iterations") return take(entry.max_iterations, map_unsigned<std::uint32_t>(value, "u32"));
    if (key == "history_window") return take(entry.history_window, map_unsigned<std::uint32_t>(value, "u32"));
    if (key == "timeout_seconds") return take(entry.timeout_seconds, map_unsigned<std::uint64_t>(value, "u64"));
    if (key == "trust_scope") return take(entry.trust_scope, map_trust_scope(value));
    if (key == "description") return take(entry.description, map_string(value));
    // Each usage is a record of its own, so an error inside one carries the position of that usage
    // or of its value.
    if (key == "usages") return take(entry.usages, map_list(value, map_usage));
    return std::nullopt;  // a key no record names
}

Mapped<AdapterConfig> map_adapter(const toml::node& node) {
    auto table = record_table(node, "struct AdapterConfig");
    if (!table) return std::unexpected(table.error());
    AdapterConfig entry;
    std::optional<std::string> id, kind;
    for (const auto& [key, value] : keys_in_file_order(**table)) {
        std::optional<MapError> failed;
        if (key == "id") failed = take(id, map_string(*value));
        else if (key == "kind") failed = take(kind, map_string(*value));
        else failed = map_adapter_key(entry, key, *value);
        if (failed) return std::unexpected(*failed);
    }
    // Only presence is tested here; id = "" passes and is refused later by validate_config.
    if (!id) return std::unexpected(missing_field("id", node));
    if (!kind) return std::unexpected(missing_field("kind", node));
    entry.id = std::move(*id);
    entry.kind = std::move(*kind);
    return entry;
}

Mapped<GateConfig> map_gate(const toml::node& node) {
    auto table = record_table(node, "struct GateConfig");
    if (!table) return std::unexpected(table.error());
    // Starts from the defaults, so a gate table with only rate_per_min = 5 keeps the default paths
    // and database. A list that is given replaces the default one: allowed_paths = [] leaves no
    // paths.
    GateConfig gate = default_gate_config();
    for (const auto& [key, value] : keys_in_file_order(**table)) {
        std::optional<MapError> failed;
        if (key == "allowed_paths") failed = take(gate.allowed_paths, map_string_list(*value));
        else if (key == "rate_per_min") failed = take(gate.rate_per_min, map_unsigned<std::uint32_t>(*value, "u32"));
        else if (key == "audit_db") failed = take(gate.audit_db, map_string(*value));
        if (failed) return std::unexpected(*failed);
    }
    return gate;
}

Mapped<Config> map_config(const toml::table& root) {
    Config config;
    // Covers a file with no gate table, since a plain GateConfig has no paths and an empty
    // audit_db.
    config.gate = default_gate_config();
    std::optional<std::string> relay_url, auth_token, device_id;
    for (const auto& [key, value] : keys_in_file_order(root)) {
        std::optional<MapError> failed;
        // The adapter key needs the double-bracket form, which parses as an array; a single
        // [adapter] table fails with "invalid type: map, expected a sequence".
        if (key == "relay_url") failed = take(relay_url, map_string(*value));
        else if (key == "auth_token") failed = take(auth_token, map_string(*value));
        else if (key == "device_id") failed = take(device_id, map_string(*value));
        else if (key == "device_name") failed = take(config.device_name, map_string(*value));
        else if (key == "join_rooms") failed = take(config.join_rooms, map_string_list(*value));
        else if (key == "adapter") failed = take(config.adapter, map_list(*value, map_adapter));
        else if (key == "gate") failed = take(config.gate, map_gate(*value));
        if (failed) return std::unexpected(*failed);
    }
    // Tested in a fixed order, so a file lacking all three keys reports relay_url alone.
    if (!relay_url) return std::unexpected(missing_field("relay_url", root));
    if (!auth_token) return std::unexpected(missing_field("auth_token", root));
    if (!device_id) return std::unexpected(missing_field("device_id", root));
    config.relay_url = std::move(*relay_url);
    config.auth_token = std::move(*auth_token);
    config.device_id = std::move(*device_id);
    return config;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    // Close-on-exec keeps the descriptor from programs the daemon starts. On Linux and macOS a
    // directory opens without error here and fails at the first read instead.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A read interrupted by a signal before it got any data is simply repeated.
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(error)));
        }
        // Zero is the end of the file; a short read is not, so the loop goes on after one.
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

}  // namespace

const char* trust_scope_text(TrustScope scope) {
    // There is no default case, so a compiler that checks enum switches can point out a scope
    // added without its text.
    switch (scope) {
        case TrustScope::Auto: return "auto";
        case TrustScope::ConfirmEach: return "confirm-each";
        case TrustScope::ConfirmOnce: return "confirm-once";
        case TrustScope::Deny: return "deny";
    }
    return "auto";
}

// The reverse of trust_scope_text, so a new scope needs a line in both. The match is exact: "Auto"
// or " auto" gives nothing.
std::optional<TrustScope> parse_trust_scope(const std::string& text) {
    if (text == "auto") return TrustScope::Auto;
    if (text == "confirm-each") return TrustScope::ConfirmEach;
    if (text == "confirm-once") return TrustScope::ConfirmOnce;
    if (text == "deny") return TrustScope::Deny;
    return std::nullopt;
}

// Values follow the declaration order of GateConfig. The "~" stays in the texts, as it does in
// values read from a file.
GateConfig default_gate_config() { return GateConfig{{"~/velmora-workspace"}, 10, "~/.velmora/audit.db"}; }

// Stops at the first failure. It needs no TOML tree, so it also works on a Config built in code,
// and its messages carry no position.
std::expected<void, ConfigError> validate_config(const Config& config) {
    if (is_blank(config.relay_url)) return std::unexpected(invalid("relay_url 不能为空"));
    if (!config.relay_url.starts_with("ws://") && !config.relay_url.starts_with("wss://")) {
        return std::unexpected(invalid("relay_url 必须以 ws:// 或 wss:// 开头，实际：" + config.relay_url));
    }
    if (is_blank(config.auth_token)) return std::unexpected(invalid("auth_token 不能为空"));
    if (is_blank(config.device_id)) return std::unexpected(invalid("device_id 不能为空"));
    for (const auto& entry : config.adapter) {
        // One message serves both fields and does not say which entry failed.
        if (is_blank(entry.id) || is_blank(entry.kind)) return std::unexpected(invalid("adapter.id / kind 不能为空"));
    }
    return {};
}

std::expected<Config, ConfigError> parse_config_text(std::string_view text) {
    // Declared outside the try block because the mapping below still reads from it.
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& error) {
        // The description is copied into a string here, while the exception that owns it is still
        // alive.
        return std::unexpected(parse_error(std::string(error.description()) + at_position(error.source().begin)));
    }
    auto config = map_config(root);
    // A misfit counts as a Parse error like bad syntax, and only the later validation yields
    // Invalid.
    if (!config) return std::unexpected(parse_error(config.error().cause + at_position(config.error().where)));
    if (auto valid = validate_config(*config); !valid) return std::unexpected(valid.error());
    // The explicit move avoids a copy, since the local result has a different error type from the
    // one returned.
    return std::move(*config);
}

// The path is opened as given; "~" is expanded by default_config_path, not here.
std::expected<Config, ConfigError> load_config(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(read_error(bytes.error()));
    // Tested before the parser sees the text, so bad bytes are reported as a Read failure without
    // a position, not as a Parse one.
    if (!is_valid_utf8(*bytes)) return std::unexpected(read_error("stream did not contain valid UTF-8"));
    return parse_config_text(*bytes);
}

}  // namespace tandrel
