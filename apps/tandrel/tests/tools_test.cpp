// The built-in tool catalogue: definitions, the request's tools array and tool-call arguments.
#include <gtest/gtest.h>

#include "adapter/tools.hpp"
#include "support/deep_json.hpp"
#include "util/json_reader.hpp"

namespace tandrel {
namespace {

// Checks how configured names become tool definitions, how definitions become the tools array of a
// request, and how the argument text of a call becomes the input of a built-in. A definition
// carries two names: the model sees the one with underscores, and builtin_input_from_args selects
// by the one with hyphens. Unknown names are dropped without an error, while repeated ones stay,
// in the order given. Failed arguments come back as an error with a kind and a text.
TEST(ToolCatalogue, KeepsKnownNamesInOrderAndDropsOthers) {
    auto defs = tool_definitions({"fs-read", "shell", "now", "FS-READ", "fs_read", "git_status", "echo-builtin"});
    std::vector<std::string> names;
    std::vector<std::string> builtins;
    for (const auto& d : defs) {
        names.push_back(d.name);
        builtins.push_back(d.builtin_id);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"fs_read", "now", "fs_read", "git_status", "echo_builtin"}));
    EXPECT_EQ(builtins, (std::vector<std::string>{"fs-read", "now", "fs-read", "git-status", "echo-builtin"}));
    EXPECT_EQ(defs[0], defs[2]);
    EXPECT_TRUE(tool_definitions({"FS-READ", " now"}).empty());
}

TEST(ToolCatalogue, ToolsArrayIsCompactWithSortedKeys) {
    // The array follows the order of the names passed in; only the keys inside each object are
    // sorted.
    auto tools = tools_json(tool_definitions({"now", "echo_builtin", "fs-read"}));
    EXPECT_EQ(tools.dump(),
              R"j([{"function":{"description":"返回当前 unix 时间戳 (毫秒和秒)","name":"now","parameters":)j"
              R"j({"properties":{},"required":[],"type":"object"}},"type":"function"},)j"
              R"j({"function":{"description":"返回输入的 text (测试用)","name":"echo_builtin","parameters":)j"
              R"j({"properties":{"text":{"type":"string"}},"required":["text"],"type":"object"}},"type":"function"},)j"
              R"j({"function":{"description":"读取一个本地文件的内容 (最多 64KB)","name":"fs_read","parameters":)j"
              R"j({"properties":{"path":{"description":"文件路径, 支持 ~ 展开","type":"string"}},"required":["path"],)j"
              R"j("type":"object"}},"type":"function"}])j");
    auto git = tools_json(tool_definitions({"git-status"}));
    EXPECT_EQ(git[0]["function"]["parameters"]["properties"]["cwd"]["description"], "本地 git 仓库路径, 支持 ~ 展开");
    EXPECT_EQ(git[0]["function"]["description"], "运行 git status --short 在指定路径");
}

// The input, or the error's text in place of the error.
std::expected<std::string, std::string> input_or_text(std::string_view builtin, std::string_view args) {
    auto input = builtin_input_from_args(builtin, args);
    // Dropping the kind lets a table row compare a success or a failure with a single EXPECT_EQ.
    if (!input) return std::unexpected(input.error().text);
    return *input;
}

TEST(ToolCatalogue, BuiltinInputFromArguments) {
    struct Case {
        const char* builtin;
        const char* args;
        std::expected<std::string, std::string> want;
    };
    // Other keys are ignored, while a wrong type, a null or a value that is no object counts as a
    // missing argument. An empty string is a valid value. The key depends on the tool, path or
    // cwd, and now reads none, so even null will do.
    const std::vector<Case> cases = {
        {"fs-read", R"({"path":"~/notes.txt","x":1})", "~/notes.txt"},
        {"fs-read", R"({"path":5})", std::unexpected("missing required arg: path")},
        {"fs-read", R"(["~/a"])", std::unexpected("missing required arg: path")},
        {"fs-read", R"({"path":null})", std::unexpected("missing required arg: path")},
        {"git-status", R"({"cwd":"/repo"})", "/repo"},
        {"git-status", R"({"path":"/repo"})", std::unexpected("missing required arg: cwd")},
        {"echo-builtin", R"({"text":""})", ""},
        {"now", "{}", ""},
        {"now", "null", ""},
        {"other", "{}", std::unexpected("unsupported builtin: other")},
    };
    // The object is itself one level, so one array fewer than the limit just fits. The nest counts
    // although the tool does not use "x".
    const std::string at_the_limit = R"({"text":"deep","x":)" + test_support::nested_arrays(kMaxJsonDepth - 1) + "}";
    EXPECT_EQ(builtin_input_from_args("echo-builtin", at_the_limit), "deep");
    // Both depths stop at the same place: 19 bytes stand before the arrays, and the 127th bracket
    // after them is column 146.
    for (std::size_t levels : {kMaxJsonDepth, std::size_t{200'000}}) {
        const std::string too_deep = R"({"text":"deep","x":)" + test_support::nested_arrays(levels) + "}";
        EXPECT_EQ(input_or_text("echo-builtin", too_deep),
                  std::unexpected(std::string("args 不是合法 JSON: recursion limit exceeded at line 1 column 146")))
            << levels;
    }
    for (const auto& c : cases) EXPECT_EQ(input_or_text(c.builtin, c.args), c.want) << c.builtin << " " << c.args;
    using Kind = ToolCallError::Kind;
    // The arguments are parsed before anything else is decided: empty text is Unreadable even for
    // now, which needs no argument.
    for (const auto& [builtin, args, kind] :
         {std::tuple{"other", "{}", Kind::UnknownBuiltin}, std::tuple{"fs-read", "{}", Kind::MissingArgument},
          std::tuple{"now", "", Kind::Unreadable}})
        EXPECT_EQ(builtin_input_from_args(builtin, args).error().kind, kind) << builtin << " " << args;
    // Text after a NUL, or a byte-order mark before the value, makes the arguments unreadable.
    using namespace std::string_literals;
    // The s suffix keeps the bytes after the NUL. As plain literals the first two rows would end
    // there and look like valid objects.
    const std::vector<std::pair<const char*, std::string>> unreadable = {
        {"echo-builtin", "{\"text\":\"x\"}\0{\"text\":\"y\"}"s},
        {"now", "{\"a\":1}\0garbage"s},
        {"echo-builtin", "\xEF\xBB\xBF{\"text\":\"x\"}"s},
    };
    for (const auto& [builtin, args] : unreadable) {
        auto bad = builtin_input_from_args(builtin, args);
        ASSERT_FALSE(bad) << ::testing::PrintToString(args) << " gave " << *bad;
        EXPECT_TRUE(bad.error().text.starts_with("args 不是合法 JSON: ")) << bad.error().text;
    }
    // Empty text gives the parse error for an unknown built-in as well, not the error about its
    // name.
    for (const char* builtin : {"now", "fs-read", "other"}) {
        auto bad = builtin_input_from_args(builtin, "");
        ASSERT_FALSE(bad);
        EXPECT_TRUE(bad.error().text.starts_with("args 不是合法 JSON: ")) << bad.error().text;
    }
}

}  // namespace
}  // namespace tandrel
