// Control of the daemon `tandrel` as the desktop program's child process: start it
// with "start", tell whether it runs, stop it, report its status, and run it once
// with "doctor" (NO_COLOR set: plain lines) capturing what it prints. Stopping ends the
// daemon together with every program its runs started: SIGTERM lets it drain, and a few
// seconds later whatever is left is killed as a tree. A started daemon also drains when
// the thread that started it ends, with the whole program when that is the main thread.
#pragma once
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "lib/sidecar.hpp"

namespace velmora_desktop_lib {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// The one failure of the daemon control, whatever step failed: the text the page receives.
struct DaemonControlError {
    std::string text;
};

// The status record the page receives; available exactly when exe_path is set and
// error is empty.
struct TandrelStatus {
    bool available = false;
    bool running = false;
    std::string config_path;
    std::optional<std::string> exe_path;
    std::optional<std::string> error;
};

struct TandrelDoctorResult {
    bool ok = false;
    std::string stdout_text;
    std::string stderr_text;
};

// Field names in order, no key left out; dump() gives the page's JSON form.
nlohmann::ordered_json to_json(const TandrelStatus& status);
nlohmann::ordered_json to_json(const TandrelDoctorResult& result);

// One mutex around one slot: the process id of the daemon started last, if still held. A
// holder that fails (throws) while holding the lock leaves it poisoned for good.
// Destroying the state stops a daemon the slot still holds, as stop_child does.
class TandrelState {
public:
    TandrelState() = default;
    ~TandrelState();
    TandrelState(const TandrelState&) = delete;
    TandrelState& operator=(const TandrelState&) = delete;

    class Guard {
    public:
        explicit Guard(TandrelState& s) : state_(&s), lock_(s.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guard(Guard&&) = default;
        ~Guard() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) state_->poisoned_ = true;
        }
        std::optional<int>& slot() { return state_->slot_; }

    private:
        TandrelState* state_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // The guard, or nullopt when the lock is poisoned (it is then released at once).
    std::optional<Guard> lock();

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    std::optional<int> slot_;
};

bool is_running(TandrelState& state);
std::expected<TandrelStatus, DaemonControlError> start_child(const AppHandle& app, TandrelState& state);
std::expected<void, DaemonControlError> stop_child(TandrelState& state);
TandrelStatus build_status(const AppHandle& app, TandrelState& state);
std::expected<TandrelDoctorResult, DaemonControlError> run_doctor(const AppHandle& app);

}  // namespace velmora_desktop_lib
