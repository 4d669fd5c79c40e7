#include "gate/sandbox.hpp"

#include <algorithm>
#include <system_error>

#include "util/profile.hpp"
#include "util/text.hpp"

namespace tandrel {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> canonical_of(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::error_code ec;
    fs::path resolved = fs::canonical(fs::path(text), ec);
    if (ec) return std::nullopt;
    return resolved;
}

// Components as compared for coverage: empty pieces (a trailing separator) and "." carry no meaning.
std::vector<std::string> components_of(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
        const std::string& text = part.native();
        if (text.empty() || text == ".") continue;
        parts.push_back(text);
    }
    return parts;
}

// A root without components (an empty configured text) covers nothing, rather than everything.
bool covers(const fs::path& root, const fs::path& path) {
    const auto root_parts = components_of(root);
    const auto path_parts = components_of(path);
    if (root_parts.empty() || root_parts.size() > path_parts.size()) return false;
    return std::equal(root_parts.begin(), root_parts.end(), path_parts.begin());
}

bool covered_by_any(const std::vector<fs::path>& roots, const fs::path& path) {
    return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return covers(root, path); });
}

// Strips one pair of enclosing double quotes; nothing when the token is only quote marks or is opened and
// never closed, which leaves it unexamined.
std::optional<std::string_view> unquote_token(std::string_view token) {
    if (token.front() != '"') return token;
    if (token.size() <= 2 || token.back() != '"') return std::nullopt;
    return token.substr(1, token.size() - 2);
}

// One absolute path as written: nothing when a root covers it, else its canonical form (or the text as
// written when nothing exists there).
std::optional<std::string> uncovered_path(const std::vector<fs::path>& roots, const std::string& written) {
    const auto resolved = canonical_of(written);
    const fs::path compared = resolved ? *resolved : fs::path(written).lexically_normal();
    if (covered_by_any(roots, compared)) return std::nullopt;
    return resolved ? resolved->string() : written;
}

}  // namespace

std::vector<fs::path> normalize_allowed_paths(const std::vector<std::string>& configured) {
    std::vector<fs::path> roots;
    roots.reserve(configured.size());
    for (const auto& text : configured) {
        const std::string expanded = expand_tilde(text);
        if (auto resolved = canonical_of(expanded)) {
            roots.push_back(std::move(*resolved));
        } else {
            roots.push_back(fs::path(expanded).lexically_normal());
        }
    }
    return roots;
}

std::optional<std::string> check_prompt_paths(const std::vector<fs::path>& allowed_roots, std::string_view prompt) {
    for (const std::string_view raw : split_unicode_whitespace(prompt)) {
        const auto token = unquote_token(raw);
        if (!token || !token->starts_with('/')) continue;
        if (auto outside = uncovered_path(allowed_roots, std::string(*token))) return outside;
    }
    return std::nullopt;
}

std::optional<std::string> check_argument_paths(const std::vector<fs::path>& allowed_roots,
                                                const std::vector<std::string>& words) {
    for (const std::string& word : words) {
        if (!word.starts_with('/')) continue;
        if (auto outside = uncovered_path(allowed_roots, word)) return outside;
    }
    return std::nullopt;
}

std::expected<void, SandboxError> check_path_allowed(const std::vector<fs::path>& allowed_roots,
                                                     std::string_view path) {
    const std::string expanded = expand_tilde(std::string(path));
    const auto resolved = canonical_of(expanded);
    if (!resolved) return std::unexpected(SandboxError::outside(expanded));
    if (!covered_by_any(allowed_roots, *resolved)) return std::unexpected(SandboxError::outside(resolved->string()));
    return {};
}

}  // namespace tandrel
