/*
 * Builds a bash script that plays the daemon, and reads back what its runs did. Script and test
 * talk through files beside the script: the test creates switch files that a run looks at, and the
 * runs append to logs that the test parses. Processes are found by the marker in their environment
 * or by the pids in the log.
 */
#include "support/fake_tandrel.hpp"

#include <signal.h>

#include <fstream>
#include <sstream>

namespace shell_test {

// HOME is computed from dir_holder_, which is declared, and so built, before home_.
FakeTandrel::FakeTandrel() : home_("HOME", (dir_holder_.path() / "home").string()) {
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "home");
    // The sleep runs in the background because bash handles a trapped signal at once during wait,
    // but only after a foreground command has ended. An ignored SIGTERM is inherited, so with
    // ignore-term the children ignore it too.
    write_script(program(), R"SH(dir=$(dirname "$0")
echo "$$ $*" >> "$dir/calls"
case "$1" in
  start)
    [ -f "$dir/exit-at-once" ] && exit 1
    if [ -f "$dir/ignore-term" ]; then
      trap '' TERM
      setsid sleep 301 &
    else
      trap 'echo $$ >> "$dir/drained"; exit 0' TERM
    fi
    sleep 300 &
    wait ;;
  doctor)
    printf 'checking %s\n' "$3"
    printf 'bad \xff byte\n'
    printf 'doctor warning\n' >&2
    exit "$(cat "$dir/doctor-exit" 2>/dev/null || echo 0)" ;;
esac
exit 2
)SH");
}

// SIGKILL also ends runs that ignore SIGTERM and the sleeps that a drained run left behind.
FakeTandrel::~FakeTandrel() {
    for (const auto& process : live_processes()) ::kill(process.pid, SIGKILL);
}

// The resource folder named here is not created by the fixture, so the search goes on to the
// program's folder, where the script lies.
velmora_desktop_lib::AppHandle FakeTandrel::app() const {
    return {dir_ / "no-resources", dir_ / "bin" / "velmora_desktop", {}, {marker_}};
}

void FakeTandrel::start_ignores_sigterm(bool yes) {
    if (yes) {
        write_file(dir_ / "bin" / "ignore-term", "");
    } else {
        // Removing a file that is not there is no error, so switching off twice is fine.
        std::filesystem::remove(dir_ / "bin" / "ignore-term");
    }
}

std::vector<int> FakeTandrel::drained() const {
    std::istringstream in(read_file(dir_ / "bin" / "drained"));
    std::vector<int> pids;
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids;
}

void FakeTandrel::start_exits_at_once(bool yes) {
    if (yes) {
        write_file(dir_ / "bin" / "exit-at-once", "");
    } else {
        std::filesystem::remove(dir_ / "bin" / "exit-at-once");
    }
}

void FakeTandrel::doctor_exit_code(int code) { write_file(dir_ / "bin" / "doctor-exit", std::to_string(code)); }

std::vector<std::string> FakeTandrel::calls() const {
    std::istringstream in(read_file(dir_ / "bin" / "calls"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A process that is gone gives an empty stat and counts as dead, as does a zombie, whose state is
// Z.
bool process_alive(int pid) {
    const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.substr(close + 2, 1) != "Z";
}

std::vector<int> FakeTandrel::live_daemons() const {
    std::vector<int> pids;
    for (const auto& line : calls()) {
        std::istringstream in(line);
        int pid = 0;
        std::string command;
        in >> pid >> command;
        // A log line such as "123 doctor" is passed over; "123 start" counts while 123 is alive.
        if (command == "start" && process_alive(pid)) pids.push_back(pid);
    }
    return pids;
}

}  // namespace shell_test
