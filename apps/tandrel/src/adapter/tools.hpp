// The fixed catalogue of built-in tools an HTTP adapter in tool mode offers a model.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

struct ToolDefinition {
    std::string name;           // function name offered to (and called by) the model
    std::string description;    // sent to the model
    nlohmann::json parameters;  // JSON schema of the arguments
    std::string builtin_id;     // the built-in's id (make_builtin_adapter)

    bool operator==(const ToolDefinition&) const = default;
};

// One definition per configured name found in the catalogue, in the given order; unknown names are
// dropped silently, duplicates stay. May be empty.
std::vector<ToolDefinition> tool_definitions(const std::vector<std::string>& names);

// The request's "tools" array: {"function":{"description","name","parameters"},"type":"function"}.
nlohmann::json tools_json(const std::vector<ToolDefinition>& definitions);

// Why a tool call's arguments give the built-in no input; `text` is handed to the model.
struct ToolCallError {
    enum class Kind {
        Unreadable,       // "args 不是合法 JSON: {}"
        UnknownBuiltin,   // "unsupported builtin: {}"
        MissingArgument,  // "missing required arg: {}"
    };
    Kind kind = Kind::Unreadable;
    std::string text;
};

// The built-in's prompt taken from a tool call's arguments text.
std::expected<std::string, ToolCallError> builtin_input_from_args(std::string_view builtin_id,
                                                                  std::string_view arguments);

}  // namespace tandrel
