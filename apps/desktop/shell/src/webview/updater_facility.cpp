#include "webview/updater_facility.hpp"

namespace webview {

Facility updater_facility() {
    Facility f{"updater", {}};
    for (const char* op : {"check", "download", "install", "download_and_install"}) {
        f.operations[op] = [](AppHandle&, const nlohmann::json&) -> Reply {
            return std::unexpected(std::string("updater: not available in this build"));
        };
    }
    return f;
}

}  // namespace webview
