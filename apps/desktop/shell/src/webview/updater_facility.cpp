#include "webview/updater_facility.hpp"

#include <memory>
#include <thread>

#include <gio/gio.h>

#include "updater/updater.hpp"
#include "webview/main_loop.hpp"

namespace webview {
namespace {

namespace up = velmora_updater;
using Json = nlohmann::ordered_json;

// What the program has been offered and has downloaded, and the one call under way.
struct Offer {
    Offer() : cancel(g_cancellable_new()) {}
    ~Offer() {
        g_cancellable_cancel(cancel);
        if (worker.joinable()) worker.join();
        g_object_unref(cancel);
    }
    Offer(const Offer&) = delete;
    Offer& operator=(const Offer&) = delete;

    bool busy = false;  // a call is under way; calls arriving meanwhile are refused
    int next_rid = 1;
    int rid = 0;
    std::optional<up::Release> release;
    std::optional<std::string> package;  // verified
    GCancellable* cancel;                // cancelled when the facility goes
    std::thread worker;                  // the thread of the last call
};

// Runs work(cancel) on the offer's worker thread, then done(offer, result) on the event
// loop's thread, unless the facility has gone by then.
template <class Result>
void off_the_loop(const std::shared_ptr<Offer>& offer, std::function<Result(GCancellable*)> work,
                  std::function<void(Offer&, Result)> done) {
    if (offer->worker.joinable()) offer->worker.join();  // that call has handed over its answer
    std::weak_ptr<Offer> weak = offer;
    // done goes over to the loop's thread whole: what it holds (the page's reply) is let go there.
    offer->worker =
        std::thread([weak, cancel = offer->cancel, work = std::move(work), done = std::move(done)]() mutable {
            auto result = std::make_shared<Result>(work(cancel));
            run_on_loop([weak, done = std::move(done), result] {
                if (auto o = weak.lock()) done(*o, std::move(*result));
            });
        });
}

std::expected<up::Settings, std::string> settings_of(AppHandle& app) {
    const auto exe = app.executable_path();
    if (!exe) return std::unexpected(std::string("updater: the program's own path is unknown"));
    auto s = up::settings_from_manifest(app.context().manifest, app.context().version, exe->parent_path());
    if (!s) return std::unexpected("updater: " + s.error().text);
    return std::move(*s);
}

Reply offered_release(const Offer& offer, const nlohmann::json& args) {
    if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_integer()) {
        return std::unexpected(std::string("invalid args for the updater: rid must be an integer"));
    }
    if (!offer.release || args["rid"].get<int>() != offer.rid) {
        return std::unexpected(std::string("updater: no such release; check again"));
    }
    if (args.contains("onEvent") && !args["onEvent"].is_number_integer()) {
        return std::unexpected(std::string("invalid args for the updater: onEvent must be a channel id"));
    }
    return Json(nullptr);
}

// Sends events to the page's channel named in args, from any thread, in order; none
// without a channel.
std::function<void(Json)> event_sender(AppHandle& app, const std::shared_ptr<Offer>& offer,
                                       const nlohmann::json& args) {
    if (!args.contains("onEvent")) return [](Json) {};
    std::weak_ptr<Offer> weak = offer;
    return [weak, send = app.channel(args["onEvent"].get<std::int64_t>())](Json event) {
        run_on_loop([weak, send, event = std::move(event)] {
            if (weak.lock()) send(event);
        });
    };
}

up::FetchProgress progress_events(const std::function<void(Json)>& emit) {
    up::FetchProgress progress;
    progress.started = [emit](std::optional<std::uint64_t> length) {
        Json data = Json::object();
        if (length) data["contentLength"] = *length;
        emit({{"event", "Started"}, {"data", data}});
    };
    progress.chunk = [emit](std::size_t n) { emit({{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); };
    return progress;
}

using Downloaded = std::expected<std::string, up::UpdateError>;
using Installed = std::expected<void, up::UpdateError>;

Reply as_reply(const Installed& done) {
    if (!done) return std::unexpected(done.error().text);
    return Json(nullptr);
}

void check(const std::shared_ptr<Offer>& offer, AppHandle& app, const nlohmann::json&, const Respond& respond) {
    auto settings = settings_of(app);
    if (!settings) return respond(std::unexpected(settings.error()));
    using Checked = std::expected<std::optional<up::Release>, up::UpdateError>;
    off_the_loop<Checked>(
        offer, [settings = *settings](GCancellable* cancel) { return up::check(settings, cancel); },
        [respond](Offer& o, Checked release) {
            if (!release) return respond(std::unexpected(release.error().text));
            o.package.reset();
            o.release = std::move(*release);
            if (!o.release) return respond(Json(nullptr));
            o.rid = o.next_rid++;
            const auto& r = *o.release;
            Json answer = {{"rid", o.rid}, {"version", r.version}, {"currentVersion", r.current_version}};
            answer["date"] = r.date ? Json(*r.date) : Json(nullptr);
            answer["body"] = r.body;
            respond(answer);
        });
}

void download(const std::shared_ptr<Offer>& offer, AppHandle& app, const nlohmann::json& args, const Respond& respond) {
    if (auto ok = offered_release(*offer, args); !ok) return respond(ok);
    auto settings = settings_of(app);
    if (!settings) return respond(std::unexpected(settings.error()));
    off_the_loop<Downloaded>(
        offer,
        [settings = *settings, release = *offer->release, progress = progress_events(event_sender(app, offer, args))](
            GCancellable* cancel) { return up::download(settings, release, progress, cancel); },
        [respond](Offer& o, Downloaded package) {
            if (!package) return respond(std::unexpected(package.error().text));
            o.package = std::move(*package);
            respond(Json(nullptr));
        });
}

void install(const std::shared_ptr<Offer>& offer, AppHandle& app, const nlohmann::json& args, const Respond& respond) {
    if (auto ok = offered_release(*offer, args); !ok) return respond(ok);
    if (!offer->package) return respond(std::unexpected(std::string("updater: nothing downloaded to install")));
    auto settings = settings_of(app);
    if (!settings) return respond(std::unexpected(settings.error()));
    off_the_loop<Installed>(
        offer,
        [settings = *settings, package = *offer->package](GCancellable*) { return up::install(settings, package); },
        [respond](Offer& o, Installed done) {
            if (done) o.package.reset();
            respond(as_reply(done));
        });
}

void download_and_install(const std::shared_ptr<Offer>& offer, AppHandle& app, const nlohmann::json& args,
                          const Respond& respond) {
    if (auto ok = offered_release(*offer, args); !ok) return respond(ok);
    auto settings = settings_of(app);
    if (!settings) return respond(std::unexpected(settings.error()));
    const auto emit = event_sender(app, offer, args);
    off_the_loop<Installed>(
        offer,
        [settings = *settings, release = *offer->release, emit](GCancellable* cancel) -> Installed {
            auto package = up::download(settings, release, progress_events(emit), cancel);
            if (!package) return std::unexpected(package.error());
            // Once the package is verified the install runs to its end: a half-replaced
            // program folder would be worse than a late exit.
            if (auto ok = up::install(settings, *package); !ok) return ok;
            emit({{"event", "Finished"}});
            return {};
        },
        [respond](Offer&, Installed done) { respond(as_reply(done)); });
}

using Step = void (*)(const std::shared_ptr<Offer>&, AppHandle&, const nlohmann::json&, const Respond&);

// Refuses a call that arrives while another is under way (the event loop runs meanwhile).
DeferredOperation one_at_a_time(std::shared_ptr<Offer> offer, Step step) {
    return [offer, step](AppHandle& app, const nlohmann::json& args, Respond respond) {
        if (offer->busy) return respond(std::unexpected(std::string("updater: another update call is under way")));
        offer->busy = true;
        std::weak_ptr<Offer> weak = offer;
        step(offer, app, args, [weak, respond](Reply reply) {
            if (auto o = weak.lock()) o->busy = false;
            respond(std::move(reply));
        });
    };
}

}  // namespace

Facility updater_facility() {
    auto offer = std::make_shared<Offer>();
    Facility f{"updater", {}, {}};
    f.deferred["check"] = one_at_a_time(offer, &check);
    f.deferred["download"] = one_at_a_time(offer, &download);
    f.deferred["install"] = one_at_a_time(offer, &install);
    f.deferred["download_and_install"] = one_at_a_time(offer, &download_and_install);
    return f;
}

}  // namespace webview
