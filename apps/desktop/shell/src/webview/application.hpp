// Our web view application layer: one window from the application context, the
// embedded page on velmora://localhost/, named calls from the page (the program's own
// commands, and facility operations behind the window's grants, answered at once or
// later), channels on which operations send the page messages, managed state torn
// down in reverse order of registration, and the event loop.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "webview/bridge.hpp"
#include "webview/context.hpp"

namespace webview {

// Sends one message to a channel the page opened; on the event loop's thread only. A
// message for a page that has since been left or reloaded goes nowhere.
using ChannelSender = std::function<void(const nlohmann::ordered_json& message)>;

// What commands and facility operations see of the running application.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    virtual const AppContext& context() const = 0;
    // The folder beside the program that packages put its resources in; nullopt when
    // the program's own path cannot be had.
    virtual std::optional<std::filesystem::path> resource_dir() const = 0;
    virtual std::optional<std::filesystem::path> executable_path() const = 0;
    // End the event loop; after the teardown the program exits with code.
    virtual void exit(int code) = 0;
    // End the event loop; after the teardown the program saved at start-up runs again.
    virtual void restart() = 0;
    // The sender to the page's channel with this id (the page's `channel(...).id`).
    virtual ChannelSender channel(std::int64_t id) = 0;

    // State registered with Builder::manage.
    template <class T>
    T& state() {
        return *static_cast<T*>(state_ptr(typeid(T)));
    }

protected:
    virtual void* state_ptr(std::type_index type) = 0;
};

using Operation = std::function<Reply(AppHandle&, const nlohmann::json& args)>;

// Answers a deferred call, on the event loop's thread; only the first answer counts.
using Respond = std::function<void(Reply)>;
// An operation that returns at once and answers later through respond, so that the
// event loop runs on (and can end) while its work goes on elsewhere.
using DeferredOperation = std::function<void(AppHandle&, const nlohmann::json& args, Respond respond)>;

// A named set of operations the page calls as "name.operation".
struct Facility {
    std::string name;
    std::map<std::string, Operation, std::less<>> operations;
    std::map<std::string, DeferredOperation, std::less<>> deferred;
};

// The program's own commands; nullopt means the name is not one of them.
using CommandHandler =
    std::function<std::optional<Reply>(AppHandle&, std::string_view name, const nlohmann::json& args)>;

class Application {
public:
    virtual ~Application() = default;
    // Runs the event loop until the window closes, an exit or restart is asked for,
    // or SIGTERM/SIGINT arrives; tears the managed state down; answers the exit code.
    virtual int run() = 0;
};

// The one failure of building the application: why its window could not be made (no window "main"
// in the manifest, no display), as the text the program ends with.
struct ApplicationError {
    std::string text;
};

class Builder {
public:
    template <class T, class... Args>
    Builder& manage(Args&&... args) {
        states_.emplace_back(typeid(T), std::make_shared<T>(std::forward<Args>(args)...));
        return *this;
    }
    Builder& facility(Facility f) {
        facilities_.push_back(std::move(f));
        return *this;
    }
    Builder& invoke_handler(CommandHandler h) {
        handler_ = std::move(h);
        return *this;
    }
    // Creates the window "main" of the context; the error describes what failed.
    std::expected<std::unique_ptr<Application>, ApplicationError> build(AppContext context);

private:
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
    std::vector<Facility> facilities_;
    CommandHandler handler_;
};

}  // namespace webview
