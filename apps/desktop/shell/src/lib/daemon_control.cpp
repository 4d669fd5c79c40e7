#include "lib/daemon_control.hpp"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "lib/config_path.hpp"
#include "lib/text.hpp"

namespace velmora_desktop_lib {
namespace {

namespace proc = velmora_process;

std::string display(const std::filesystem::path& path) { return decode_utf8_lossy(path.native()); }

std::string failure(proc::OsError e) { return os_error_text(e.code); }

std::vector<std::string> daemon_args(const char* command) { return {command, "--config", config_file_path().native()}; }

// Killing a group whose members have all ended can answer ESRCH (or EPERM on some
// systems); that counts as stopped when the process can still be waited for.
std::expected<void, std::string> terminate(const proc::Child& child) {
    auto killed = proc::kill_group(child);
    if (killed) return {};
    const int code = killed.error().code;
    if ((code == ESRCH || code == EPERM) && proc::try_wait(child)) return {};
    return std::unexpected(failure(killed.error()));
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
    const auto child = *guard->slot();
    guard->slot().reset();
    (void)proc::kill_group(child);
    (void)proc::wait(child);
}

bool is_running(TandrelState& state) {
    auto guard = state.lock();
    if (!guard || !guard->slot()) return false;
    auto ended = proc::try_wait(*guard->slot());
    if (!ended) return false;  // the wait failed: the slot keeps the handle
    if (*ended) {
        guard->slot().reset();
        return false;
    }
    return true;
}

std::expected<TandrelStatus, std::string> start_child(const AppHandle& app, TandrelState& state) {
    if (!is_running(state)) {
        auto program = find_sidecar(app);
        if (!program) return std::unexpected(program.error());
        auto child = proc::spawn_detached(*program, daemon_args("start"), app.daemon_environment);
        if (!child) return std::unexpected(failure(child.error()));
        auto guard = state.lock();
        // A poisoned lock leaves the new daemon running, unwatched.
        if (!guard) return std::unexpected(std::string(kPoisonedLock));
        // A handle still held (its wait failed) is released, its process left alone.
        guard->slot() = *child;
    }
    return build_status(app, state);
}

std::expected<void, std::string> stop_child(TandrelState& state) {
    auto guard = state.lock();
    if (!guard) return std::unexpected(std::string(kPoisonedLock));
    if (!guard->slot()) return {};
    const auto child = *guard->slot();
    guard->slot().reset();
    auto terminated = terminate(child);
    if (!terminated) return terminated;
    (void)proc::wait(child);
    return {};
}

TandrelStatus build_status(const AppHandle& app, TandrelState& state) {
    TandrelStatus status;
    status.running = is_running(state);
    if (auto program = find_sidecar(app)) {
        status.available = true;
        status.exe_path = display(*program);
    } else {
        status.error = program.error();
    }
    status.config_path = display(config_file_path());
    return status;
}

std::expected<TandrelDoctorResult, std::string> run_doctor(const AppHandle& app) {
    auto program = find_sidecar(app);
    if (!program) return std::unexpected(program.error());
    // The daemon colours its lines even into a pipe; the page shows them as plain text.
    auto environment = app.daemon_environment;
    environment.push_back("NO_COLOR=1");
    auto run = proc::run_captured(*program, daemon_args("doctor"), environment);
    if (!run) return std::unexpected(failure(run.error()));
    return TandrelDoctorResult{run->exit.code == 0, decode_utf8_lossy(run->out), decode_utf8_lossy(run->err)};
}

}  // namespace velmora_desktop_lib
