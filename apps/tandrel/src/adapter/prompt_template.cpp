/*
 * Fills the prompt into a configured request template and checks that the result is JSON.
 */
#include "adapter/prompt_template.hpp"

#include <nlohmann/json.hpp>

#include "adapter/stream_format.hpp"
#include "util/text.hpp"

namespace tandrel {

std::string fill_prompt_template(std::string_view template_text, std::string_view prompt) {
    static constexpr std::string_view kPlaceholder = "{prompt}";
    // The literal includes quotes and escapes, so the prompt a"b turns [{prompt}] into ["a\"b"].
    const std::string literal = json_string_literal(prompt);
    std::string out;
    out.reserve(template_text.size() + literal.size());
    for (;;) {
        std::size_t at = template_text.find(kPlaceholder);
        if (at == std::string_view::npos) break;
        out.append(template_text.substr(0, at));
        out += literal;
        // The search resumes in the template behind the placeholder, so a prompt that itself
        // contains "{prompt}" cannot cause a further replacement.
        template_text.remove_prefix(at + kPlaceholder.size());
    }
    out.append(template_text);
    return out;
}

std::optional<std::string> json_syntax_error(std::string_view text) {
    auto parsed = parse_json(text);
    if (parsed) return std::nullopt;
    return std::move(parsed.error().text);
}

}  // namespace tandrel
