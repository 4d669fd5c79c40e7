// The request text an HTTP or WebSocket adapter builds from its configured template.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

// Every "{prompt}" in the template replaced, left to right, by the prompt written as a JSON string
// literal; inserted text is not searched again.
std::string fill_prompt_template(std::string_view template_text, std::string_view prompt);

// Nothing when the text is one JSON document (white space around it allowed), else the JSON
// reader's error text.
std::optional<std::string> json_syntax_error(std::string_view text);

}  // namespace tandrel
