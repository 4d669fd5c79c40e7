// A stand-in daemon program for tests of the daemon control: "start" logs its pid and
// arguments, then waits on a child it started (or exits with 1 when told to); on SIGTERM
// it logs that it drained and exits, leaving that child behind, unless told to ignore
// SIGTERM, when it also starts a grandchild in a session of its own. "doctor" prints
// like the daemon and exits with the code it is told. Every process of the fake carries
// a marker of its own in its environment.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "lib/sidecar.hpp"
#include "support/fixtures.hpp"

namespace shell_test {

class FakeTandrel {
public:
    FakeTandrel();
    ~FakeTandrel();

    // The desktop program's view: the fake lies beside the program; HOME is the
    // fake's folder, so the configuration path lies inside it.
    velmora_desktop_lib::AppHandle app() const;
    std::filesystem::path config_path() const { return dir_ / "home" / ".velmora" / "tandrel.toml"; }
    std::filesystem::path program() const { return dir_ / "bin" / "tandrel"; }

    void start_exits_at_once(bool yes);
    void start_ignores_sigterm(bool yes);
    void doctor_exit_code(int code);
    // One "pid args..." line per run of the fake.
    std::vector<std::string> calls() const;
    // Pids of the fake's "start" runs that are still alive (not zombies).
    std::vector<int> live_daemons() const;
    // Pids of the "start" runs that ended on SIGTERM by themselves.
    std::vector<int> drained() const;
    // Every live process of the fake, daemons and what they started.
    std::vector<MarkedProcess> live_processes() const { return processes_marked(marker_); }

private:
    velmora_test::TempDir dir_holder_;
    std::filesystem::path dir_ = dir_holder_.path();
    velmora_test::ScopedEnv home_;
    std::string marker_ = unique_marker();
};

bool process_alive(int pid);

}  // namespace shell_test
