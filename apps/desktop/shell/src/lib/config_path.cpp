/*
 * Builds the path from the environment afresh on every call and does not touch the disk or create
 * folders.
 */
#include "lib/config_path.hpp"

#include <cstdlib>

namespace velmora_desktop_lib {

std::filesystem::path config_file_path() {
    std::filesystem::path base = ".";
    if (const char* home = std::getenv("HOME")) {
        base = home;
    } else if (const char* profile = std::getenv("USERPROFILE")) {
        base = profile;
    }
    return base / ".velmora" / "tandrel.toml";
}

}  // namespace velmora_desktop_lib
