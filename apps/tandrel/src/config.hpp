// The daemon's configuration records: one TOML file, read once at start-up, never changed afterwards.
// Texts are held exactly as written (no trimming, no "~" expansion); optional keys stay distinct from empty ones.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tandrel {

enum class TrustScope { Auto, ConfirmEach, ConfirmOnce, Deny };

// "auto", "confirm-each", "confirm-once", "deny".
const char* trust_scope_text(TrustScope scope);
std::optional<TrustScope> parse_trust_scope(const std::string& text);

struct UsageOption {
    std::string label;
    std::string template_text;  // the TOML key is "template"
    std::optional<std::string> description;
};

// One [[adapter]] entry, keys in declaration order.
struct AdapterConfig {
    std::string id;
    std::string kind;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::optional<std::string> url;
    std::optional<std::string> method;
    std::map<std::string, std::string> headers;  // ordered by name, byte for byte
    std::optional<std::string> body_template;
    std::optional<std::string> response_path;
    bool stream = false;
    std::optional<std::string> stream_format;
    std::optional<std::string> stream_path;
    std::optional<std::string> done_path;
    std::optional<std::string> done_value;
    std::vector<std::string> tools;
    std::optional<std::string> model;
    std::optional<std::uint32_t> max_iterations;
    std::optional<std::uint32_t> history_window;
    std::optional<std::uint64_t> timeout_seconds;
    TrustScope trust_scope = TrustScope::Auto;
    std::optional<std::string> description;
    std::vector<UsageOption> usages;
};

struct GateConfig {
    std::vector<std::string> allowed_paths;
    std::uint32_t rate_per_min = 10;
    std::string audit_db;
};

struct Config {
    std::string relay_url;
    std::string auth_token;
    std::string device_id;
    std::optional<std::string> device_name;
    std::vector<std::string> join_rooms;
    std::vector<AdapterConfig> adapter;
    GateConfig gate;
};

// A failure of load_config; `text` is the display text ("read config: …", "parse toml: …", "invalid config: …").
struct ConfigError {
    enum class Kind { Read, Parse, Invalid } kind;
    std::string text;
};

GateConfig default_gate_config();
std::expected<Config, ConfigError> load_config(const std::filesystem::path& path);
// Loads from text already in memory (the checks of load_config from the TOML step on).
std::expected<Config, ConfigError> parse_config_text(std::string_view text);
std::expected<void, ConfigError> validate_config(const Config& config);
// Records are plain values, so copies are deep.
inline Config clone_config(const Config& config) { return config; }

}  // namespace tandrel
