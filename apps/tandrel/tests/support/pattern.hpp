// Regular expressions (ECMAScript) for the tests. They are compiled in this one file of the test-support
// library: a test file that includes <regex> itself costs about four seconds more to build.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::test_support {

class Pattern {
public:
    explicit Pattern(const std::string& expression);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // The groups when the pattern matches the whole of `text` ([0] is the whole match), else nothing.
    std::optional<std::vector<std::string>> match_whole(const std::string& text) const;
    // `text` with every match replaced by `with`.
    std::string replace_all(const std::string& text, const std::string& with) const;

private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

}  // namespace tandrel::test_support
