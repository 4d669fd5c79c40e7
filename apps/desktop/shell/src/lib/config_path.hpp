// Where the desktop program writes the daemon's configuration file.
#pragma once
#include <filesystem>

namespace velmora_desktop_lib {

// HOME (taken unchanged, even when empty), else USERPROFILE, else "."; then
// ".velmora" and "tandrel.toml". Never fails.
std::filesystem::path config_file_path();

}  // namespace velmora_desktop_lib
