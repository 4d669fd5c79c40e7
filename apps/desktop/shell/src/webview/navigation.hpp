// Which addresses the window's main frame may show: the embedded origin (and, in a
// development build, the development server), nothing else.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace webview {

// "scheme://host[:port]" of an absolute URI, scheme and host lower-cased; empty
// when the URI has no authority (about:, data:, blob: ...).
std::string origin_of(std::string_view uri);

class NavigationPolicy {
public:
    explicit NavigationPolicy(std::vector<std::string> allowed_origins) : allowed_(std::move(allowed_origins)) {}

    // The main frame's document (and every page call) must come from here.
    bool is_allowed_origin(std::string_view uri) const;

    // A navigation request in any frame: anything that leaves for another origin is
    // blocked; frames' own documents (about:blank, about:srcdoc, data:, blob:) stay
    // in the page.
    bool allows_navigation(std::string_view uri) const;

private:
    std::vector<std::string> allowed_;
};

}  // namespace webview
