// Finding the daemon program that ships beside the desktop program.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora_desktop_lib {

inline constexpr const char* kSidecarFileName = "tandrel";
inline constexpr const char* kSidecarNotFound = "未找到 tandrel sidecar；请先构建 velmora-tandrel";

// What the daemon control needs of the application: its resource folder, its own
// program, and the build output folders of the tree it was built from (fixed at build
// time; they exist only on a development machine).
struct AppHandle {
    std::optional<std::filesystem::path> resource_dir;
    std::optional<std::filesystem::path> executable_path;
    std::vector<std::filesystem::path> build_output_dirs;
    // NAME=value entries that the daemon's processes get on top of the program's own environment.
    std::vector<std::string> daemon_environment;
};

// The one failure of the lookup: no candidate folder holds the program (text kSidecarNotFound).
struct SidecarError {
    std::string text;
};

// The folders searched, in order: resource folder, the executable's folder, the
// build output folders. A folder that cannot be had is left out.
std::vector<std::filesystem::path> sidecar_candidates(const AppHandle& app);

// The first candidate folder's "tandrel" that exists (any kind of entry, links
// followed), searched afresh on every call; else the not-found text.
std::expected<std::filesystem::path, SidecarError> find_sidecar(const AppHandle& app);

}  // namespace velmora_desktop_lib
