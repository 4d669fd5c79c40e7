/*
 * Flattens the manifest's permission sets into one set of operation names per window, so that
 * allows needs two lookups and no set names. Reading stops at the first bad entry and returns an
 * error, not partial grants. Entries of a set that no window is granted are not checked.
 */
#include "webview/grants.hpp"

#include <nlohmann/json.hpp>

namespace webview {

std::expected<Grants, GrantsError> Grants::from_manifest(const nlohmann::json& manifest) {
    const auto sets = manifest.find("permissionSets");
    const auto grants = manifest.find("grants");
    if (sets == manifest.end() || !sets->is_object() || grants == manifest.end() || !grants->is_object()) {
        return std::unexpected(GrantsError{"manifest: permissionSets and grants must be objects"});
    }
    Grants out;
    for (const auto& [window, set_names] : grants->items()) {
        auto& ops = out.window_ops_[window];
        if (!set_names.is_array())
            return std::unexpected(GrantsError{"manifest: grants of window " + window + " must be a list"});
        for (const auto& name : set_names) {
            // A name that is not text gets the same end iterator as a missing set, so one error
            // covers both.
            const auto set = name.is_string() ? sets->find(name.get<std::string>()) : sets->end();
            if (set == sets->end() || !set->is_array()) {
                return std::unexpected(
                    GrantsError{"manifest: window " + window + " names an unknown permission set " + name.dump()});
            }
            for (const auto& op : *set) {
                if (!op.is_string())
                    return std::unexpected(
                        GrantsError{"manifest: permission set " + name.dump() + " holds a non-text entry"});
                // Sets granted to the same window may overlap; a repeated operation is stored
                // once.
                ops.insert(op.get<std::string>());
            }
        }
    }
    return out;
}

bool Grants::allows(std::string_view window, bool local_content, std::string_view op) const {
    if (!local_content) return false;
    // Names match as exact text, and an unknown window is refused just like one with an empty
    // list.
    const auto it = window_ops_.find(window);
    return it != window_ops_.end() && it->second.contains(std::string(op));
}

std::string Grants::refusal(std::string_view window, std::string_view op) {
    return std::string(op) + " not allowed on window " + std::string(window);
}

}  // namespace webview
