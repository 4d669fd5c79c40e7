#include "webview/updater_facility.hpp"

#include <atomic>
#include <memory>
#include <thread>

#include <glib.h>

#include "updater/updater.hpp"

namespace webview {
namespace {

namespace up = velmora_updater;
using Json = nlohmann::ordered_json;

// Network work runs on a worker thread while this thread keeps serving the event loop,
// so the window stays alive during a long download.
template <class Work>
auto off_the_loop(Work work) {
    std::optional<decltype(work())> result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result.emplace(work());
        done = true;
        g_main_context_wakeup(nullptr);
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    worker.join();
    return std::move(*result);
}

// What one page load has been offered and has downloaded.
struct Offer {
    bool busy = false;  // a call is under way; calls arriving meanwhile are refused
    int next_rid = 1;
    int rid = 0;
    std::optional<up::Release> release;
    std::optional<std::string> package;  // verified
};

std::expected<up::Settings, std::string> settings_of(AppHandle& app) {
    const auto exe = app.executable_path();
    if (!exe) return std::unexpected(std::string("updater: the program's own path is unknown"));
    auto s = up::settings_from_manifest(app.context().manifest, app.context().version, exe->parent_path());
    if (!s) return std::unexpected("updater: " + s.error());
    return s;
}

Reply offered_release(Offer& offer, const nlohmann::json& args) {
    if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_integer()) {
        return std::unexpected(std::string("invalid args for the updater: rid must be an integer"));
    }
    if (!offer.release || args["rid"].get<int>() != offer.rid) {
        return std::unexpected(std::string("updater: no such release; check again"));
    }
    return Json(nullptr);
}

Reply download_into(AppHandle& app, Offer& offer, Json& events) {
    auto settings = settings_of(app);
    if (!settings) return std::unexpected(settings.error());
    up::FetchProgress progress;
    progress.started = [&](std::optional<std::uint64_t> length) {
        Json data = Json::object();
        if (length) data["contentLength"] = *length;
        events.push_back({{"event", "Started"}, {"data", data}});
    };
    progress.chunk = [&](std::size_t n) { events.push_back({{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); };
    auto package = off_the_loop([&] { return up::download(*settings, *offer.release, progress); });
    if (!package) return std::unexpected(package.error());
    offer.package = std::move(*package);
    return Json(nullptr);
}

Reply install_downloaded(AppHandle& app, Offer& offer) {
    if (!offer.package) return std::unexpected(std::string("updater: nothing downloaded to install"));
    auto settings = settings_of(app);
    if (!settings) return std::unexpected(settings.error());
    if (auto ok = up::install(*settings, *offer.package); !ok) return std::unexpected(ok.error());
    offer.package.reset();
    return Json(nullptr);
}

}  // namespace

// Refuses a call that arrives while another is under way (the event loop runs meanwhile).
Operation one_at_a_time(std::shared_ptr<Offer> offer, Operation op) {
    return [offer, op = std::move(op)](AppHandle& app, const nlohmann::json& args) -> Reply {
        if (offer->busy) return std::unexpected(std::string("updater: another update call is under way"));
        offer->busy = true;
        auto reply = op(app, args);
        offer->busy = false;
        return reply;
    };
}

Facility updater_facility() {
    auto offer = std::make_shared<Offer>();
    Facility f{"updater", {}};
    f.operations["check"] = [offer](AppHandle& app, const nlohmann::json&) -> Reply {
        auto settings = settings_of(app);
        if (!settings) return std::unexpected(settings.error());
        auto release = off_the_loop([&] { return up::check(*settings); });
        if (!release) return std::unexpected(release.error());
        offer->package.reset();
        offer->release = std::move(*release);
        if (!offer->release) return Json(nullptr);
        offer->rid = offer->next_rid++;
        const auto& r = *offer->release;
        Json answer = {{"rid", offer->rid}, {"version", r.version}, {"currentVersion", r.current_version}};
        answer["date"] = r.date ? Json(*r.date) : Json(nullptr);
        answer["body"] = r.body;
        return answer;
    };
    f.operations["download"] = [offer](AppHandle& app, const nlohmann::json& args) -> Reply {
        if (auto ok = offered_release(*offer, args); !ok) return ok;
        Json events = Json::array();
        if (auto ok = download_into(app, *offer, events); !ok) return ok;
        return Json{{"events", events}};
    };
    f.operations["install"] = [offer](AppHandle& app, const nlohmann::json& args) -> Reply {
        if (auto ok = offered_release(*offer, args); !ok) return ok;
        return install_downloaded(app, *offer);
    };
    f.operations["download_and_install"] = [offer](AppHandle& app, const nlohmann::json& args) -> Reply {
        if (auto ok = offered_release(*offer, args); !ok) return ok;
        Json events = Json::array();
        if (auto ok = download_into(app, *offer, events); !ok) return ok;
        if (auto ok = install_downloaded(app, *offer); !ok) return ok;
        events.push_back({{"event", "Finished"}});
        return Json{{"events", events}};
    };
    for (auto& [name, op] : f.operations) op = one_at_a_time(offer, std::move(op));
    return f;
}

}  // namespace webview
