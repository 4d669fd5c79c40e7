// The user's profile folder and the daemon's one rule for a leading "~".
#pragma once
#include <optional>
#include <string>

namespace tandrel {

// $HOME when set and non-empty, else the passwd entry of the current user.
std::optional<std::string> profile_folder();

// "~", "~/…" and "~\…" become the profile folder followed by the rest; anything else is returned unchanged.
std::string expand_tilde(const std::string& text);

}  // namespace tandrel
