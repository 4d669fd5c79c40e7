/*
 * Wraps std::regex behind a pointer to a type defined only here, so users of the header do not
 * need <regex>.
 */
#include "support/pattern.hpp"

#include <regex>

namespace tandrel::test_support {

struct Pattern::Compiled {
    std::regex expression;
};

// An invalid expression throws std::regex_error.
Pattern::Pattern(const std::string& expression) : compiled_(new Compiled{std::regex(expression)}) {}
Pattern::~Pattern() = default;

std::optional<std::vector<std::string>> Pattern::match_whole(const std::string& text) const {
    std::smatch m;
    if (!std::regex_match(text, m, compiled_->expression)) return std::nullopt;
    // Groups that took no part become empty strings.
    return std::vector<std::string>(m.begin(), m.end());
}

std::string Pattern::replace_all(const std::string& text, const std::string& with) const {
    // In `with`, $1 or $& insert matched text.
    return std::regex_replace(text, compiled_->expression, with);
}

}  // namespace tandrel::test_support
