/*
 * Turns configured tool names into the function list offered to a model, and a model's call back
 * into the one input string a built-in takes. Both directions read the same catalogue entry, so
 * the argument name published in the schema is the one later looked up in the call.
 */
#include "adapter/tools.hpp"

#include "adapter/builtin.hpp"
#include "adapter/stream_format.hpp"

namespace tandrel {

using nlohmann::json;

namespace {

// A configured tool name picks the built-in with that id or that tool name.
const BuiltinTool* find_configured(std::string_view configured) {
    // The first match in catalogue order wins.
    for (const auto& builtin : builtin_tools())
        if (builtin.id == configured || builtin.tool_name == configured) return &builtin;
    return nullptr;
}

// A built-in has at most one argument, and it is a required string. Without one, the schema has no
// properties and an empty required list.
json parameters_of(const BuiltinTool& builtin) {
    // Made an object explicitly: a default json value would be sent as null instead of {}.
    json properties = json::object();
    json required = json::array();
    if (!builtin.argument.empty()) {
        json property = {{"type", "string"}};
        if (!builtin.argument_description.empty()) property["description"] = std::string(builtin.argument_description);
        properties[std::string(builtin.argument)] = std::move(property);
        required.push_back(std::string(builtin.argument));
    }
    return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

}  // namespace

std::vector<ToolDefinition> tool_definitions(const std::vector<std::string>& names) {
    std::vector<ToolDefinition> definitions;
    for (const auto& configured : names) {
        const BuiltinTool* builtin = find_configured(configured);
        if (builtin == nullptr) continue;
        definitions.push_back({std::string(builtin->tool_name), std::string(builtin->description),
                               parameters_of(*builtin), std::string(builtin->id)});
    }
    return definitions;
}

json tools_json(const std::vector<ToolDefinition>& definitions) {
    json tools = json::array();
    for (const auto& d : definitions) {
        tools.push_back(
            {{"type", "function"},
             {"function", {{"name", d.name}, {"description", d.description}, {"parameters", d.parameters}}}});
    }
    return tools;
}

std::expected<std::string, ToolCallError> builtin_input_from_args(std::string_view builtin_id,
                                                                  std::string_view arguments) {
    using Kind = ToolCallError::Kind;
    // Parsed before the built-in is looked up, so malformed text is refused even for a built-in
    // that takes no argument.
    auto parsed = parse_json(arguments);
    if (!parsed) return std::unexpected(ToolCallError{Kind::Unreadable, "args 不是合法 JSON: " + parsed.error().text});
    const json& document = *parsed;
    const BuiltinTool* builtin = find_builtin(builtin_id);
    if (builtin == nullptr)
        return std::unexpected(ToolCallError{Kind::UnknownBuiltin, "unsupported builtin: " + std::string(builtin_id)});
    // Whatever the document holds is ignored here.
    if (builtin->argument.empty()) return std::string();
    const std::string argument(builtin->argument);
    // For an argument named "q", {"q":"hi","n":1} gives "hi" and an empty string is accepted,
    // while {"q":5}, {} and ["hi"] all end as MissingArgument.
    if (document.is_object()) {
        auto it = document.find(argument);
        if (it != document.end() && it->is_string()) return it->get<std::string>();
    }
    return std::unexpected(ToolCallError{Kind::MissingArgument, "missing required arg: " + argument});
}

}  // namespace tandrel
