// The daemon's modules (a header and its .cpp under src/, named by their path without the extension)
// include each other without a cycle: every include points down, so each module can be read, built
// and tested on top of the ones it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {
namespace {

namespace fs = std::filesystem;

using Graph = std::map<std::string, std::set<std::string>>;

std::string module_of(const fs::path& relative) { return (relative.parent_path() / relative.stem()).generic_string(); }

// The file named by `#include "..."` on this line, if it is such a line.
std::optional<std::string> quoted_include(std::string_view line) {
    auto skip_blanks = [&] { line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size())); };
    skip_blanks();
    if (!line.starts_with('#')) return std::nullopt;
    line.remove_prefix(1);
    skip_blanks();
    if (!line.starts_with("include")) return std::nullopt;
    line.remove_prefix(7);
    skip_blanks();
    if (!line.starts_with('"')) return std::nullopt;
    const auto end = line.find('"', 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(1, end - 1));
}

// Module -> the other modules its files include with quotes, resolved against `root`.
Graph include_graph(const fs::path& root) {
    Graph graph;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto extension = entry.path().extension();
        if (!entry.is_regular_file() || (extension != ".hpp" && extension != ".cpp")) continue;
        const std::string from = module_of(fs::relative(entry.path(), root));
        auto& edges = graph[from];
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            const auto name = quoted_include(line);
            if (!name) continue;
            const fs::path included = *name;
            if (!fs::exists(root / included)) continue;
            const std::string to = module_of(included);
            if (to != from) edges.insert(to);
        }
    }
    return graph;
}

// Each cycle found by a depth-first walk, as "a -> b -> a".
std::vector<std::string> cycles_of(const Graph& graph) {
    std::vector<std::string> cycles;
    std::map<std::string, int> state;  // 1: on the walk's path, 2: done
    std::vector<std::string> path;
    std::function<void(const std::string&)> visit = [&](const std::string& node) {
        state[node] = 1;
        path.push_back(node);
        if (auto it = graph.find(node); it != graph.end()) {
            for (const auto& next : it->second) {
                if (state[next] == 1) {
                    std::string text;
                    for (auto at = std::find(path.begin(), path.end(), next); at != path.end(); ++at)
                        text += *at + " -> ";
                    cycles.push_back(text + next);
                } else if (state[next] == 0) {
                    visit(next);
                }
            }
        }
        path.pop_back();
        state[node] = 2;
    };
    for (const auto& [node, edges] : graph)
        if (state[node] == 0) visit(node);
    return cycles;
}

TEST(IncludeGraph, FindsACycleWhereOneExists) {
    const Graph graph = {{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}, {"d", {"a"}}};
    EXPECT_EQ(cycles_of(graph), std::vector<std::string>{"a -> b -> c -> a"});
    EXPECT_TRUE(cycles_of({{"a", {"b", "c"}}, {"b", {"c"}}, {"c", {}}}).empty());
}

TEST(IncludeGraph, DaemonModulesIncludeEachOtherWithoutCycles) {
    const Graph graph = include_graph(fs::path(TANDREL_SOURCE_DIR) / "apps" / "tandrel" / "src");
    ASSERT_GT(graph.size(), 20u);
    ASSERT_TRUE(graph.contains("relay/client"));
    const auto cycles = cycles_of(graph);
    std::string shown;
    for (const auto& cycle : cycles) shown += "\n  " + cycle;
    EXPECT_TRUE(cycles.empty()) << "include cycles:" << shown;
}

}  // namespace
}  // namespace tandrel
