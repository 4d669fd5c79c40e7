/*
 * Finds the current user's home directory and puts it in place of a leading tilde. expand_tilde
 * asks profile_folder only when the text starts with a tilde form, and keeps the text as it is
 * when no usable folder comes back.
 */
#include "util/profile.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "util/text.hpp"

namespace tandrel {

std::optional<std::string> profile_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit, hence the fallback size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || *found->pw_dir == '\0') {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

std::string expand_tilde(const std::string& text) {
    const bool leading_tilde = text == "~" || text.starts_with("~/") || text.starts_with("~\\");
    if (!leading_tilde) return text;
    const auto home = profile_folder();
    if (!home || !is_valid_utf8(*home)) return text;
    return *home + text.substr(1);
}

}  // namespace tandrel
