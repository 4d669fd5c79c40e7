// Which facility operations a window's page may call. Operations are named
// "facility.operation" ("process.exit", "window.set_title"); a window is granted
// whole permission sets, and only for its own local content.
#pragma once
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace webview {

// The one failure of reading the grants: a manifest entry of the wrong shape, as its text.
struct GrantsError {
    std::string text;
};

class Grants {
public:
    // From the manifest's "permissionSets" (set name -> operations) and "grants"
    // (window label -> set names). Unknown set names are an error.
    static std::expected<Grants, GrantsError> from_manifest(const nlohmann::json& manifest);

    // True when window holds a set with op and the calling content is local.
    bool allows(std::string_view window, bool local_content, std::string_view op) const;

    // The rejection a refused call receives.
    static std::string refusal(std::string_view window, std::string_view op);

private:
    std::map<std::string, std::set<std::string>, std::less<>> window_ops_;
};

}  // namespace webview
