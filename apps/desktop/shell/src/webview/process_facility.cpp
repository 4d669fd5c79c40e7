/*
 * Offers the page two operations that pass to the AppHandle and reply null when its call returns.
 */
#include "webview/process_facility.hpp"

namespace webview {

Facility process_facility() {
    Facility f{"process", {}, {}};
    f.operations["exit"] = [](AppHandle& app, const nlohmann::json& args) -> Reply {
        int code = 0;
        // Without a code the program exits with 0. Text such as "2" and a fraction such as 2.0 are
        // refused before exit is called.
        if (args.is_object() && args.contains("code")) {
            const auto& c = args["code"];
            if (!c.is_number_integer())
                return std::unexpected(std::string("invalid args for process.exit: code must be an integer"));
            code = c.get<int>();
        }
        app.exit(code);
        return nlohmann::ordered_json(nullptr);
    };
    f.operations["restart"] = [](AppHandle& app, const nlohmann::json&) -> Reply {
        app.restart();
        return nlohmann::ordered_json(nullptr);
    };
    return f;
}

}  // namespace webview
