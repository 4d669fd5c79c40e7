/*
 * Compares origins as text: origin_of reduces an address to a lower-cased scheme and authority,
 * which must equal an entry of the allowed list. The entries are compared as given, so they must
 * already have that form. An address without an authority has an empty origin and is judged by its
 * scheme.
 */
#include "webview/navigation.hpp"

#include <algorithm>
#include <cctype>

namespace webview {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view scheme_of(std::string_view uri) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    const auto scheme = uri.substr(0, colon);
    const bool valid = std::all_of(scheme.begin(), scheme.end(),
                                   [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
    return valid ? scheme : std::string_view{};
}

}  // namespace

std::string origin_of(std::string_view uri) {
    const auto scheme = scheme_of(uri);
    if (scheme.empty()) return {};
    const auto rest = uri.substr(scheme.size() + 1);
    if (rest.substr(0, 2) != "//") return {};
    auto authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    // Credentials in the authority never make an address look like ours.
    if (authority.find('@') != std::string_view::npos || authority.empty()) return {};
    return lower(scheme) + "://" + lower(authority);
}

bool NavigationPolicy::is_allowed_origin(std::string_view uri) const {
    const auto origin = origin_of(uri);
    return !origin.empty() && std::find(allowed_.begin(), allowed_.end(), origin) != allowed_.end();
}

bool NavigationPolicy::allows_navigation(std::string_view uri) const {
    if (is_allowed_origin(uri)) return true;
    const auto scheme = lower(scheme_of(uri));
    if (scheme == "about") return uri == "about:blank" || uri == "about:srcdoc";
    return scheme == "data" || scheme == "blob";
}

}  // namespace webview
