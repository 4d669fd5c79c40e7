#include "adapter/tools.hpp"

#include <array>
#include <optional>

#include "adapter/stream_format.hpp"

namespace tandrel {

using nlohmann::json;

namespace {

struct CatalogueRow {
    std::array<std::string_view, 2> configured_names;  // second may be empty
    std::string_view name;
    std::string_view description;
    std::string_view argument;              // empty: none
    std::string_view argument_description;  // empty: none
    std::string_view builtin_id;
};

constexpr std::array<CatalogueRow, 4> kCatalogue{{
    {{"now", ""}, "now", "返回当前 unix 时间戳 (毫秒和秒)", "", "", "now"},
    {{"fs-read", "fs_read"},
     "fs_read",
     "读取一个本地文件的内容 (最多 64KB)",
     "path",
     "文件路径, 支持 ~ 展开",
     "fs-read"},
    {{"git-status", "git_status"},
     "git_status",
     "运行 git status --short 在指定路径",
     "cwd",
     "本地 git 仓库路径, 支持 ~ 展开",
     "git-status"},
    {{"echo-builtin", "echo_builtin"}, "echo_builtin", "返回输入的 text (测试用)", "text", "", "echo-builtin"},
}};

const CatalogueRow* find_row(std::string_view configured) {
    for (const auto& row : kCatalogue)
        for (auto name : row.configured_names)
            if (!name.empty() && name == configured) return &row;
    return nullptr;
}

json parameters_of(const CatalogueRow& row) {
    json properties = json::object();
    json required = json::array();
    if (!row.argument.empty()) {
        json property = {{"type", "string"}};
        if (!row.argument_description.empty()) property["description"] = std::string(row.argument_description);
        properties[std::string(row.argument)] = std::move(property);
        required.push_back(std::string(row.argument));
    }
    return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

std::optional<std::string_view> argument_of(std::string_view builtin_id) {
    if (builtin_id == "fs-read") return "path";
    if (builtin_id == "git-status") return "cwd";
    if (builtin_id == "echo-builtin") return "text";
    return std::nullopt;
}

}  // namespace

std::vector<ToolDefinition> tool_definitions(const std::vector<std::string>& names) {
    std::vector<ToolDefinition> definitions;
    for (const auto& configured : names) {
        const CatalogueRow* row = find_row(configured);
        if (row == nullptr) continue;
        definitions.push_back(
            {std::string(row->name), std::string(row->description), parameters_of(*row), std::string(row->builtin_id)});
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

std::expected<std::string, std::string> builtin_input_from_args(std::string_view builtin_id,
                                                                std::string_view arguments) {
    auto parsed = parse_json(arguments);
    if (!parsed) return std::unexpected("args 不是合法 JSON: " + parsed.error());
    const json& document = *parsed;
    if (builtin_id == "now") return std::string();
    auto argument = argument_of(builtin_id);
    if (!argument) return std::unexpected("unsupported builtin: " + std::string(builtin_id));
    if (document.is_object()) {
        auto it = document.find(std::string(*argument));
        if (it != document.end() && it->is_string()) return it->get<std::string>();
    }
    return std::unexpected("missing required arg: " + std::string(*argument));
}

}  // namespace tandrel
