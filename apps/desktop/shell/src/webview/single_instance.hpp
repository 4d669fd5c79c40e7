// One window per user, keyed by the application id on the session bus (the desktop's usual rule for
// a single instance): the first launch owns the id; a later one asks the running program to bring
// its window to the front, passing on its startup notification, and ends without a window or a
// daemon of its own. Without a session bus each launch is on its own.
#pragma once
#include <memory>
#include <string>

namespace webview {

class SingleInstance {
public:
    enum class Launch {
        first,   // this process runs the window
        again,   // the running program was asked to raise its window: end now
        failed,  // the running program holds the id and did not answer
    };

    // Claims application_id; on the main thread, before the event loop runs.
    explicit SingleInstance(const std::string& application_id);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Launch launch() const { return launch_; }
    // Why the claim failed, or why the program runs on its own (no session bus); empty otherwise.
    const std::string& note() const { return note_; }

    // From now on a later launch brings the program's window to the front: the top-level window
    // shown when this is called, right after the application is built (as long as it lives).
    void raise_on_launch();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
    Launch launch_ = Launch::first;
    std::string note_;
};

}  // namespace webview
