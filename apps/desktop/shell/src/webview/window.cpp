// The GTK 3 / WebKitGTK side of the application layer: the window, the velmora://
// scheme, the script message channel and the page's channels, the navigation and
// permission policies, the built-in app, window and webview operations, signals,
// teardown and restart.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <linux/close_range.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "webview/application.hpp"
#include "webview/assets.hpp"
#include "webview/dialogs.hpp"
#include "webview/document_window.hpp"
#include "webview/downloads.hpp"
#include "webview/flavour.hpp"
#include "webview/navigation.hpp"
#include "webview/web_process_watch.hpp"

namespace webview {
namespace {

constexpr const char* kScheme = "velmora";
constexpr const char* kEmbeddedOrigin = "velmora://localhost";
constexpr const char* kMainWindow = "main";

std::optional<std::filesystem::path> own_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> args;
    std::string current;
    for (char c : all) {
        if (c == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return args;
}

std::string start_url(const Flavour& flavour, const AppContext& ctx, const WindowConfig& window) {
    if (flavour.dev_server) return ctx.dev_url;
    return std::string(kEmbeddedOrigin) + "/" + (window.url == "index.html" ? "" : window.url);
}

std::vector<std::string> allowed_origins(const Flavour& flavour, const AppContext& ctx) {
    std::vector<std::string> origins{kEmbeddedOrigin};
    if (flavour.dev_server) origins.push_back(origin_of(ctx.dev_url));
    return origins;
}

// "127.0.0.1:8788" -> "127.0.0.1", "[::1]:8788" -> "::1".
std::string host_of(const std::string& service_host) {
    if (service_host.starts_with('[')) return service_host.substr(1, service_host.find(']') - 1);
    return service_host.substr(0, service_host.find(':'));
}

// The stand-in's certificate is made on this machine and signed by nobody: the web view
// takes exactly that certificate, for the stand-in's host and no other.
void trust_local_road(WebKitWebContext* web, const LocalRoad& road) {
    if (!road.certificate) {
        std::fprintf(stderr,
                     "velmora: started without the certificate of the stand-in at %s (scripts/run.sh names it)\n",
                     road.service_host.c_str());
        return;
    }
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_file(road.certificate->c_str(), &error);
    if (!cert) {
        std::fprintf(stderr, "velmora: cannot read the stand-in's certificate %s: %s\n", road.certificate->c_str(),
                     error ? error->message : "unknown error");
        g_clear_error(&error);
        return;
    }
    webkit_web_context_allow_tls_certificate_for_host(web, cert, host_of(road.service_host).c_str());
    g_object_unref(cert);
}

std::string data_folder(const char* base, const std::string& identifier) {
    return (std::filesystem::path(base) / identifier).string();
}

// One page call waiting for its answer: the reply WebKit handed us, kept until answered.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* js)
        : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
    ~PendingReply() {
        g_object_unref(js_);
        webkit_script_message_reply_unref(reply_);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(const Reply& reply) {
        if (std::exchange(answered_, true)) return;
        JSCValue* value = jsc_value_new_string(js_, reply_text(reply).c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* js_;
    bool answered_ = false;
};

// The page's own origins start with the notification permission granted, so that
// Notification.permission reads "granted" in every run, not only after a request.
void allow_notifications(WebKitWebContext* web, const std::vector<std::string>* origins) {
    auto initialize = +[](WebKitWebContext* context, gpointer o) {
        GList* allowed = nullptr;
        for (const auto& origin : *static_cast<const std::vector<std::string>*>(o)) {
            allowed = g_list_append(allowed, webkit_security_origin_new_for_uri(origin.c_str()));
        }
        webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
        g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
    };
    g_signal_connect(web, "initialize-notification-permissions", G_CALLBACK(initialize),
                     const_cast<std::vector<std::string>*>(origins));
}

bool is_granted_to_the_page(WebKitPermissionRequest* request) {
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return true;
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return false;
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    return webkit_user_media_permission_is_for_audio_device(media) &&
           !webkit_user_media_permission_is_for_video_device(media) &&
           !webkit_user_media_permission_is_for_display_device(media);
}

class App final : public Application, public AppHandle {
public:
    App(AppContext ctx, std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states,
        std::vector<Facility> facilities, CommandHandler handler)
        : flavour_(flavour()),
          ctx_(std::move(ctx)),
          states_(std::move(states)),
          facilities_(std::move(facilities)),
          handler_(std::move(handler)),
          policy_origins_(allowed_origins(flavour_, ctx_)),
          policy_(policy_origins_),
          token_(new_channel_token()),
          saved_exe_(own_executable()),
          saved_args_(own_arguments()) {
        if (flavour_.updater_endpoint) {
            ctx_.manifest["updater"]["endpoints"] = nlohmann::json::array({*flavour_.updater_endpoint});
        }
        facilities_.push_back(app_facility());
        facilities_.push_back(window_facility());
        facilities_.push_back(webview_facility());
    }

    ~App() override {
        teardown();
        if (window_) gtk_widget_destroy(window_);
    }

    std::expected<void, ApplicationError> create_window();
    int run() override;

    const AppContext& context() const override { return ctx_; }
    std::optional<std::filesystem::path> executable_path() const override { return own_executable(); }
    std::optional<std::filesystem::path> resource_dir() const override {
        auto exe = own_executable();
        if (!exe || !exe->has_parent_path()) return std::nullopt;
        return exe->parent_path().parent_path() / "lib" / ctx_.package_name;
    }
    void exit(int code) override {
        exit_code_ = code;
        gtk_main_quit_once();
    }
    void restart() override {
        restart_ = true;
        gtk_main_quit_once();
    }
    ChannelSender channel(std::int64_t id) override;

protected:
    void* state_ptr(std::type_index type) override {
        for (auto& [t, p] : states_) {
            if (t == type) return p.get();
        }
        return nullptr;
    }

private:
    void gtk_main_quit_once() {
        if (!quitting_ && gtk_main_level() > 0) gtk_main_quit();
        quitting_ = true;
    }

    // Managed state goes in reverse order of registration, before the window.
    void teardown() {
        while (!states_.empty()) states_.pop_back();
    }

    // After the web process died: the page it showed, or the start page when that was not ours.
    void load_page_again() {
        if (main_frame_is_local()) return webkit_web_view_reload(view_);
        webkit_web_view_load_uri(view_, start_url(flavour_, ctx_, *config_).c_str());
    }

    void route(const PageCall& call, const Respond& respond);
    void handle_message(std::string_view text, const Respond& respond);
    bool main_frame_is_local() const {
        const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
        return uri && policy_.is_allowed_origin(uri);
    }

    void open_document(const char* uri) const {
        open_document_window(uri, ctx_.product_name, config_->width, config_->height);
    }

    Facility app_facility();
    Facility window_facility();
    Facility webview_facility();

    static void serve_scheme(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_sigterm(gpointer self);
    static gboolean on_sigint(gpointer self);

    Flavour flavour_;
    AppContext ctx_;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
    std::vector<Facility> facilities_;
    CommandHandler handler_;
    std::vector<std::string> policy_origins_;
    NavigationPolicy policy_;
    std::string token_;
    std::optional<std::filesystem::path> saved_exe_;
    std::vector<std::string> saved_args_;
    const WindowConfig* config_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // Counts the main frame's page loads, so that channel messages reach only the page
    // that opened the channel.
    std::uint64_t page_load_ = 0;
    int exit_code_ = 0;
    bool restart_ = false;
    bool quitting_ = false;
};

void App::route(const PageCall& call, const Respond& respond) {
    const auto not_found = [&] { respond(std::unexpected("command " + call.name + " not found")); };
    const auto dot = call.name.find('.');
    if (dot == std::string::npos) {
        if (handler_) {
            if (auto reply = handler_(*this, call.name, call.args)) return respond(*reply);
        }
        return not_found();
    }
    if (!ctx_.grants.allows(config_->label, main_frame_is_local(), call.name)) {
        return respond(std::unexpected(Grants::refusal(config_->label, call.name)));
    }
    const auto facility = std::string_view(call.name).substr(0, dot);
    const auto op = std::string_view(call.name).substr(dot + 1);
    for (auto& f : facilities_) {
        if (f.name != facility) continue;
        if (auto it = f.operations.find(op); it != f.operations.end()) return respond(it->second(*this, call.args));
        if (auto it = f.deferred.find(op); it != f.deferred.end()) return it->second(*this, call.args, respond);
    }
    not_found();
}

void App::handle_message(std::string_view text, const Respond& respond) {
    // The token proves the call came through the main frame's injected global; the
    // main frame must still be showing our own page.
    auto call = parse_page_call(text, token_);
    if (call && !main_frame_is_local()) {
        call = std::unexpected(not_from_main_frame());
    }
    if (!call) return respond(std::unexpected(call.error().text));
    try {
        route(*call, respond);
    } catch (const std::exception& e) {
        // Nothing a page sends may take the program down.
        respond(std::unexpected("command " + call->name + " failed: " + e.what()));
    }
}

gboolean App::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
    auto* app = static_cast<App*>(self);
    std::string text;
    if (jsc_value_is_string(value)) {
        gchar* s = jsc_value_to_string(value);
        text = s;
        g_free(s);
    }
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    app->handle_message(text, [pending](Reply answer) { pending->answer(answer); });
    return TRUE;
}

ChannelSender App::channel(std::int64_t id) {
    return [this, id, load = page_load_](const nlohmann::ordered_json& message) {
        if (!view_ || page_load_ != load || !main_frame_is_local()) return;
        const auto text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        GVariantDict args;
        g_variant_dict_init(&args, nullptr);
        g_variant_dict_insert(&args, "key", "s", token_.c_str());
        g_variant_dict_insert(&args, "id", "d", static_cast<double>(id));
        g_variant_dict_insert(&args, "text", "s", text.c_str());
        webkit_web_view_call_async_javascript_function(view_, kDeliverScript, -1, g_variant_dict_end(&args), nullptr,
                                                       nullptr, nullptr, nullptr, nullptr);
    };
}

void App::serve_scheme(WebKitURISchemeRequest* request, gpointer self) {
    auto* app = static_cast<App*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<ServedAsset> asset;
    if (origin_of(uri) == kEmbeddedOrigin)
        asset = lookup_asset(app->ctx_.assets, webkit_uri_scheme_request_get_path(request));
    const int status = asset ? 200 : 404;
    if (!asset) asset = ServedAsset{"not found", "text/plain"};
    auto* bytes = g_bytes_new(asset->body.data(), asset->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
    // Scripts read the type from the headers (fetch, module loading checks).
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
    soup_message_headers_append(headers, "Content-Length", std::to_string(asset->body.size()).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean App::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer self) {
    auto* app = static_cast<App*>(self);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (app->policy_.allows_navigation(uri ? uri : "")) return FALSE;
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(r));
            if (!webkit_response_policy_decision_is_main_frame_main_resource(r) ||
                app->policy_.is_allowed_origin(uri ? uri : "")) {
                return FALSE;
            }
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        default: return FALSE;
    }
}

// The embedded page may show notifications, as a desktop program's own page expects
// (WebKit hands them to the desktop's notification service), and record voice notes from
// the microphone. Every other request (a camera, the screen, a microphone together with
// either), and any request while the main frame shows something else, is refused.
gboolean App::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer self) {
    if (is_granted_to_the_page(request) && static_cast<App*>(self)->main_frame_is_local()) {
        webkit_permission_request_allow(request);
    } else {
        webkit_permission_request_deny(request);
    }
    return TRUE;
}

// No page gets a window of its own (window.open answers null); a document that the embedded
// page opens on the person's click ("打开") gets one of ours.
GtkWidget* App::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    auto* app = static_cast<App*>(self);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && is_document_address(uri) && webkit_navigation_action_is_user_gesture(action) &&
        app->main_frame_is_local()) {
        app->open_document(uri);
    }
    return nullptr;
}

void App::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<App*>(self)->page_load_;
}

void App::on_destroy(GtkWidget*, gpointer self) {
    auto* app = static_cast<App*>(self);
    app->window_ = nullptr;
    app->view_ = nullptr;
    app->gtk_main_quit_once();
}

// A signal ends the program like a closed window, so the teardown kills the daemon.
gboolean App::on_sigterm(gpointer self) {
    static_cast<App*>(self)->exit(128 + SIGTERM);
    return G_SOURCE_CONTINUE;
}

gboolean App::on_sigint(gpointer self) {
    static_cast<App*>(self)->exit(128 + SIGINT);
    return G_SOURCE_CONTINUE;
}

Facility App::app_facility() {
    Facility f{"app", {}, {}};
    auto text = [this](std::string AppContext::*field) {
        return
            [this, field](AppHandle&, const nlohmann::json&) -> Reply { return nlohmann::ordered_json(ctx_.*field); };
    };
    f.operations["name"] = text(&AppContext::product_name);
    f.operations["version"] = text(&AppContext::version);
    f.operations["identifier"] = text(&AppContext::identifier);
    return f;
}

Facility App::window_facility() {
    Facility f{"window", {}, {}};
    auto window = [this] { return GTK_WINDOW(window_); };
    f.operations["title"] = [=](AppHandle&, const nlohmann::json&) -> Reply {
        const char* t = gtk_window_get_title(window());
        return nlohmann::ordered_json(t ? t : "");
    };
    f.operations["inner_size"] = [this](AppHandle&, const nlohmann::json&) -> Reply {
        GtkWidget* v = GTK_WIDGET(view_);
        return nlohmann::ordered_json{{"width", gtk_widget_get_allocated_width(v)},
                                      {"height", gtk_widget_get_allocated_height(v)}};
    };
    f.operations["is_maximized"] = [=](AppHandle&, const nlohmann::json&) -> Reply {
        return nlohmann::ordered_json(static_cast<bool>(gtk_window_is_maximized(window())));
    };
    f.operations["is_focused"] = [=](AppHandle&, const nlohmann::json&) -> Reply {
        return nlohmann::ordered_json(static_cast<bool>(gtk_window_is_active(window())));
    };
    f.operations["scale_factor"] = [this](AppHandle&, const nlohmann::json&) -> Reply {
        return nlohmann::ordered_json(gtk_widget_get_scale_factor(window_));
    };
    f.operations["internal_toggle_maximize"] = [=](AppHandle&, const nlohmann::json&) -> Reply {
        if (gtk_window_is_maximized(window())) {
            gtk_window_unmaximize(window());
        } else {
            gtk_window_maximize(window());
        }
        return nlohmann::ordered_json(nullptr);
    };
    // Present so that the grants, not their absence, are what keep the page from them.
    f.operations["set_title"] = [=](AppHandle&, const nlohmann::json& args) -> Reply {
        if (!args.is_object() || !args.value("title", nlohmann::json()).is_string()) {
            return std::unexpected(std::string("invalid args for window.set_title: title must be a text"));
        }
        gtk_window_set_title(window(), args["title"].get<std::string>().c_str());
        return nlohmann::ordered_json(nullptr);
    };
    f.operations["set_size"] = [=](AppHandle&, const nlohmann::json& args) -> Reply {
        if (!args.is_object() || !args.value("width", nlohmann::json()).is_number_integer() ||
            !args.value("height", nlohmann::json()).is_number_integer()) {
            return std::unexpected(std::string("invalid args for window.set_size: width and height must be integers"));
        }
        gtk_window_resize(window(), args["width"].get<int>(), args["height"].get<int>());
        return nlohmann::ordered_json(nullptr);
    };
    return f;
}

Facility App::webview_facility() {
    Facility f{"webview", {}, {}};
    f.operations["internal_toggle_devtools"] = [this](AppHandle&, const nlohmann::json&) -> Reply {
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
        if (webkit_web_inspector_get_web_view(inspector)) {
            webkit_web_inspector_close(inspector);
        } else {
            webkit_web_inspector_show(inspector);
        }
        return nlohmann::ordered_json(nullptr);
    };
    f.operations["clear_all_browsing_data"] = [this](AppHandle&, const nlohmann::json&) -> Reply {
        auto* manager = webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view_));
        webkit_website_data_manager_clear(manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, nullptr, nullptr);
        return nlohmann::ordered_json(nullptr);
    };
    return f;
}

std::expected<void, ApplicationError> App::create_window() {
    for (const auto& w : ctx_.windows) {
        if (w.label == kMainWindow) config_ = &w;
    }
    if (!config_) return std::unexpected(ApplicationError{"the manifest has no window \"main\""});
    // The desktop entry is named by the identifier, and so are the window's class and application
    // id, whatever name the program was started by (the launcher on the PATH is a link to it).
    g_set_prgname(ctx_.identifier.c_str());
    g_set_application_name(ctx_.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(ApplicationError{"cannot open the display"});
    gdk_set_program_class(ctx_.identifier.c_str());

    // A fixed folder named by the identifier keeps local storage and databases from
    // one version to the next.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_folder(g_get_user_data_dir(), ctx_.identifier).c_str(), "base-cache-directory",
        data_folder(g_get_user_cache_dir(), ctx_.identifier).c_str(), nullptr);
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    if (flavour_.local_road) trust_local_road(web, *flavour_.local_road);
    webkit_web_context_register_uri_scheme(web, kScheme, &App::serve_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    allow_notifications(web, &policy_origins_);
    save_downloads_in_folder(web, {&window_, ctx_.product_name});

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandler, nullptr);
    g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                     G_CALLBACK(&App::on_message), this);
    // Injected only into the main frame, and only while it shows our own page.
    const auto script = bridge_script(token_);
    std::vector<std::string> patterns;
    // Script patterns carry no port; the message check still compares whole origins.
    for (const auto& origin : policy_origins_) {
        const auto host_start = origin.find("://") + 3;
        const auto port = origin.find(':', host_start);
        patterns.push_back(origin.substr(0, port) + "/*");
    }
    std::vector<const char*> allow;
    for (const auto& p : patterns) allow.push_back(p.c_str());
    allow.push_back(nullptr);
    WebKitUserScript* bridge =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
    webkit_user_content_manager_add_script(ucm, bridge);
    webkit_user_script_unref(bridge);

    view_ =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", ucm, nullptr));
    if (flavour_.install_test_hooks) flavour_.install_test_hooks(ucm, view_, &window_);
    g_object_unref(web);
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, config_->devtools);
    webkit_settings_set_enable_javascript(settings, TRUE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&App::on_decide_policy), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(&App::on_permission_request), this);
    show_script_dialogs_in_window(view_, {&window_, ctx_.product_name});
    g_signal_connect(view_, "create", G_CALLBACK(&App::on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&App::on_load_changed), this);
    watch_web_process(view_, [this] { load_page_again(); });

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), config_->title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), config_->width, config_->height);
    gtk_window_set_resizable(GTK_WINDOW(window_), config_->resizable);
    if (!ctx_.window_icon_png.empty()) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        const auto* icon = reinterpret_cast<const guchar*>(ctx_.window_icon_png.data());
        if (gdk_pixbuf_loader_write(loader, icon, ctx_.window_icon_png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            gtk_window_set_icon(GTK_WINDOW(window_), gdk_pixbuf_loader_get_pixbuf(loader));
        }
        g_object_unref(loader);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(&App::on_destroy), this);
    webkit_web_view_load_uri(view_, start_url(flavour_, ctx_, *config_).c_str());
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    return {};
}

int App::run() {
    g_unix_signal_add(SIGTERM, &App::on_sigterm, this);
    g_unix_signal_add(SIGINT, &App::on_sigint, this);
    if (!quitting_) gtk_main();
    teardown();
    if (window_) {
        GtkWidget* w = std::exchange(window_, nullptr);
        view_ = nullptr;
        gtk_widget_destroy(w);
    }
    if (restart_ && saved_exe_) {
        std::vector<char*> argv;
        for (auto& a : saved_args_) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The restarted program gets only its standard streams, like every child.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execv(saved_exe_->c_str(), argv.data());
        std::perror("restart failed");
        return 1;
    }
    return exit_code_;
}

}  // namespace

std::expected<std::unique_ptr<Application>, ApplicationError> Builder::build(AppContext context) {
    auto app =
        std::make_unique<App>(std::move(context), std::move(states_), std::move(facilities_), std::move(handler_));
    if (auto created = app->create_window(); !created) return std::unexpected(std::move(created.error()));
    return app;
}

}  // namespace webview
