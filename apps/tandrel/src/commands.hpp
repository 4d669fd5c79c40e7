// The `doctor` and `init` commands and the sample configuration that `init` writes. Both run on
// the calling thread, print on standard output and touch neither the network nor the audit database.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "config.hpp"

namespace tandrel {

// The default configuration path: "~/.velmora/tandrel.toml" with "~" expanded.
std::filesystem::path default_config_path();

// The sample configuration, 25 lines; its relay host is the build's service host.
const std::string& sample_config();

struct DoctorCheck {
    std::string name;
    std::string detail;
    std::string mark = "✓";
};

// The checklist rows of a loaded configuration; the token itself is never shown.
std::vector<DoctorCheck> doctor_config_checks(const Config& config);

// Prints "checking {path}", loads the configuration and prints its checklist.
std::expected<void, ConfigError> doctor(const std::filesystem::path& path);

// Writes the sample at the default path; refuses an existing one unless forced.
// The error is the operating system's text or "{path} 已存在；加 --force 覆盖".
// A failure of init: the file is there and force was not given, or it could not be written.
struct InitError {
    enum class Kind { Exists, Write } kind;
    std::string text;  // "{path} 已存在；加 --force 覆盖", or the system's message, e.g. "Is a directory"
};

std::expected<void, InitError> init(bool force);

}  // namespace tandrel
