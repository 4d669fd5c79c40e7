/*
 * Finds the daemon by listing the candidate folders and testing each with stat; the first hit
 * wins, so the order of the list decides which copy runs.
 */
#include "lib/sidecar.hpp"

#include <sys/stat.h>

namespace velmora_desktop_lib {

std::vector<std::filesystem::path> sidecar_candidates(const AppHandle& app) {
    std::vector<std::filesystem::path> folders;
    if (app.resource_dir) folders.push_back(*app.resource_dir);
    if (app.executable_path && app.executable_path->has_parent_path()) {
        folders.push_back(app.executable_path->parent_path());
    }
    folders.insert(folders.end(), app.build_output_dirs.begin(), app.build_output_dirs.end());
    return folders;
}

std::expected<std::filesystem::path, SidecarError> find_sidecar(const AppHandle& app) {
    for (const auto& folder : sidecar_candidates(app)) {
        auto candidate = folder / kSidecarFileName;
        struct stat st {};
        // A dangling link fails stat and counts as absent, so the search moves on.
        if (::stat(candidate.c_str(), &st) == 0) return candidate;
    }
    return std::unexpected(SidecarError{kSidecarNotFound});
}

}  // namespace velmora_desktop_lib
