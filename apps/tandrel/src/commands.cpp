/*
 * Checks an existing configuration and writes a starter one, both by way of the default or given
 * path. The check loads the file into a Config, has doctor_config_checks turn that into rows, and
 * only then formats and prints them, so the rows can be had without any output. The starter text
 * is built once and handed to the private-file writer. Failures are returned as records and not
 * printed, so the caller decides how to show them.
 */
#include "commands.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include "platform/private_file.hpp"
#include "util/profile.hpp"

namespace tandrel {

namespace fs = std::filesystem;

namespace {

// The three required keys are filled in and the placeholder token is not blank, so validation lets
// the sample pass before it is edited.
std::string build_sample_config() {
    const std::string host = VELMORA_SERVICE_HOST;
    std::string text;
    text += "# Velmora Tandrel 配置示例\n";
    text += "# 文档：https://docs." + host + "  (E 系列设计文档)\n";
    text += "\n";
    text += "# Relay 连接（E2 反向拨号）\n";
    text += "relay_url   = \"wss://" + host + "/agent/connect\"\n";
    text += "auth_token  = \"REPLACE_ME\"        # H3 session 或 H5+ agent_token\n";
    text += "device_id   = \"studio-mac-m2\"\n";
    text += "device_name = \"Studio 的 Mac\"\n";
    text += "\n";
    text += "# 加入哪些 Room（E2 capability-register 上报）\n";
    text += "join_rooms = [\"ai-pair\"]\n";
    text += "\n";
    text += "# 本机 Agent 适配器（E3 才真起 CLI；E1 仅校验 schema）\n";
    text += "[[adapter]]\n";
    text += "id   = \"default-cli\"\n";
    text += "kind = \"cli\"\n";
    text += "# command + args 在 E3 接 PTY 时启用\n";
    text += "# command = \"/usr/local/bin/your-ai-cli\"\n";
    text += "# args    = [\"--mode\", \"chat\"]\n";
    text += "\n";
    text += "# 主人闸门（E4 才执行；E1 仅校验）\n";
    text += "[gate]\n";
    text += "allowed_paths = [\"~/velmora-workspace\"]\n";
    text += "rate_per_min  = 10\n";
    text += "audit_db      = \"~/.velmora/audit.db\"\n";
    return text;
}

// Flushed at once so that the "checking" line is out before the load that follows it, even when
// output goes to a pipe.
void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The daemon's own wording of a system error: the message alone.
std::string os_error(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

fs::path default_config_path() { return fs::path(expand_tilde("~/.velmora/tandrel.toml")); }

const std::string& sample_config() {
    // Built on the first call; the reference stays good until the program ends.
    static const std::string text = build_sample_config();
    return text;
}

std::vector<DoctorCheck> doctor_config_checks(const Config& config) {
    std::vector<DoctorCheck> rows;
    rows.push_back({"config.relay_url", config.relay_url});
    rows.push_back({"config.device_id", config.device_id});
    // Counts bytes: the sample's untouched REPLACE_ME shows as len=10.
    rows.push_back({"config.auth_token", fmt::format("(set, len={})", config.auth_token.size())});
    rows.push_back({"config.adapters", fmt::format("{} declared", config.adapter.size())});
    for (const auto& path : config.gate.allowed_paths) {
        rows.push_back({"gate.allowed_path", path + " → " + expand_tilde(path)});
    }
    return rows;
}

std::expected<void, ConfigError> doctor(const fs::path& path) {
    print("checking " + path.string() + "\n");
    auto config = load_config(path);
    if (!config) return std::unexpected(config.error());
    std::string out;
    for (const auto& row : doctor_config_checks(*config)) {
        // Pads the name to 24 columns so that the details line up.
        out += fmt::format("  {} {:<24} {}\n", row.mark, row.name, row.detail);
    }
    out += "\nOK · config is valid\n";
    print(out);
    return {};
}

std::expected<void, InitError> init(bool force) {
    const fs::path target = default_config_path();
    struct stat existing {};
    // lstat does not follow links, so a symbolic link whose target is gone still counts as
    // existing. If lstat fails for another reason, the write goes ahead and reports its own error.
    if (!force && ::lstat(target.c_str(), &existing) == 0) {
        return std::unexpected(InitError{InitError::Kind::Exists, target.string() + " 已存在；加 --force 覆盖"});
    }
    // The file carries the device's credential.
    if (auto written = platform::write_private_file(target, sample_config()); !written)
        return std::unexpected(InitError{InitError::Kind::Write, os_error(written.error().code)});
    print("✓ wrote sample config to " + target.string() + "\n  请编辑里面的 auth_token / device_id 字段后再 start\n");
    return {};
}

}  // namespace tandrel
