#include "lib/daemon_control.hpp"

#include <signal.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "lib/config_path.hpp"
#include "lib/text.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"

namespace velmora_desktop_lib {
namespace {

namespace platform = tandrel::platform;

std::string display(const std::filesystem::path& path) { return decode_utf8_lossy(path.native()); }

std::vector<std::string> daemon_args(const char* command) { return {command, "--config", config_file_path().native()}; }

// The daemon with one command, by argv, with the extra environment on top of the program's own.
platform::SpawnSpec daemon_plan(const std::filesystem::path& program, const char* command,
                                const std::vector<std::string>& extra_environment) {
    platform::SpawnSpec plan;
    plan.path = program.native();
    plan.argv = {program.native()};
    for (auto& arg : daemon_args(command)) plan.argv.push_back(std::move(arg));
    plan.environment = platform::with_entries(platform::current_environment(), extra_environment);
    return plan;
}

// How long a stopped daemon has to end its runs and its relay link by itself.
constexpr std::chrono::seconds kDrainGrace{5};

// The daemon drains on SIGTERM; what is left after the grace, the daemon included, is killed as a tree,
// so that no program of any run outlives it. Ends with the daemon reaped.
std::expected<void, DaemonControlError> terminate(int pid) {
    if (auto ended = platform::end_process_tree(pid, kDrainGrace); !ended)
        return std::unexpected(DaemonControlError{ended.error().text});
    return {};
}

}  // namespace

nlohmann::ordered_json to_json(const TandrelStatus& s) {
    nlohmann::ordered_json j;
    j["available"] = s.available;
    j["running"] = s.running;
    j["config_path"] = s.config_path;
    j["exe_path"] = s.exe_path ? nlohmann::ordered_json(*s.exe_path) : nlohmann::ordered_json(nullptr);
    j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
    return j;
}

nlohmann::ordered_json to_json(const TandrelDoctorResult& r) {
    nlohmann::ordered_json j;
    j["ok"] = r.ok;
    j["stdout"] = r.stdout_text;
    j["stderr"] = r.stderr_text;
    return j;
}

std::optional<TandrelState::Guard> TandrelState::lock() {
    Guard guard(*this);
    if (poisoned_) return std::nullopt;
    return guard;
}

TandrelState::~TandrelState() {
    auto guard = lock();
    if (!guard || !guard->slot()) return;
    const int pid = *guard->slot();
    guard->slot().reset();
    (void)terminate(pid);
}

bool is_running(TandrelState& state) {
    auto guard = state.lock();
    if (!guard || !guard->slot()) return false;
    auto ended = platform::try_wait_child(*guard->slot());
    if (!ended) return false;  // the wait failed: the slot keeps the handle
    if (*ended) {
        guard->slot().reset();
        return false;
    }
    return true;
}

std::expected<TandrelStatus, DaemonControlError> start_child(const AppHandle& app, TandrelState& state) {
    if (!is_running(state)) {
        auto program = find_sidecar(app);
        if (!program) return std::unexpected(DaemonControlError{program.error().text});
        // In a session of its own, so that it outlives the terminal the window was started from, but not
        // the window: it drains as on a stop when this program ends, however it ends. Its standard
        // streams are /dev/null.
        auto plan = daemon_plan(*program, "start", app.daemon_environment);
        plan.own_session = true;
        plan.parent_death_signal = SIGTERM;
        auto pid = platform::spawn_child(plan);
        if (!pid) return std::unexpected(DaemonControlError{pid.error().text});
        auto guard = state.lock();
        // A poisoned lock leaves the new daemon running, unwatched.
        if (!guard) return std::unexpected(DaemonControlError{kPoisonedLock});
        // A handle still held (its wait failed) is released, its process left alone.
        guard->slot() = *pid;
    }
    return build_status(app, state);
}

std::expected<void, DaemonControlError> stop_child(TandrelState& state) {
    auto guard = state.lock();
    if (!guard) return std::unexpected(DaemonControlError{kPoisonedLock});
    if (!guard->slot()) return {};
    const int pid = *guard->slot();
    guard->slot().reset();
    return terminate(pid);
}

TandrelStatus build_status(const AppHandle& app, TandrelState& state) {
    TandrelStatus status;
    status.running = is_running(state);
    if (auto program = find_sidecar(app)) {
        status.available = true;
        status.exe_path = display(*program);
    } else {
        status.error = program.error().text;
    }
    status.config_path = display(config_file_path());
    return status;
}

std::expected<TandrelDoctorResult, DaemonControlError> run_doctor(const AppHandle& app) {
    auto program = find_sidecar(app);
    if (!program) return std::unexpected(DaemonControlError{program.error().text});
    // The daemon colours its lines even into a pipe; the page shows them as plain text.
    auto environment = app.daemon_environment;
    environment.push_back("NO_COLOR=1");
    auto run = platform::run_captured(daemon_plan(*program, "doctor", environment));
    if (!run) return std::unexpected(DaemonControlError{run.error().text});
    return TandrelDoctorResult{run->status.code == 0u, decode_utf8_lossy(run->out), decode_utf8_lossy(run->err)};
}

}  // namespace velmora_desktop_lib
