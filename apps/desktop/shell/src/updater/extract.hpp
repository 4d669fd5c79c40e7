// Unpacking a verified update package (tar, optionally compressed, or zip) into a
// staging folder, and moving the staged files over the installed ones. The whole
// archive is checked before anything is written: an entry with "..", an absolute
// path, a link whose target leaves the folder (followed through the archive's other
// links), an entry written through a link, or a special file refuses it all.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "updater/error.hpp"

namespace velmora_updater {

std::expected<void, UpdateError> extract_archive(std::string_view archive, const std::filesystem::path& target);

// Moves each top-level entry of staging into install_dir, replacing what is there;
// a failure puts the replaced entries back.
std::expected<void, UpdateError> install_staged(const std::filesystem::path& staging,
                                                const std::filesystem::path& install_dir);

}  // namespace velmora_updater
