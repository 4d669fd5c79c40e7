// Looks at other processes from a test or a benchmark: is one gone yet, what does the kernel say of it?
#pragma once
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tandrel::test_support {

// The fields of /proc/PID/stat that follow the program's name, the state (the third field) first; none
// once the process is gone.
inline std::vector<std::string> stat_fields(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(line.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(std::move(field));
    return fields;
}

// A size field of /proc/PID/status in KiB ("VmRSS", "VmHWM", ...); -1 when the process or the field is
// not there.
inline long status_kib(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = field + ":";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

// True once the process is gone, or is only a zombie left for a parent that may never reap it.
inline bool process_is_dead(int pid) {
    const auto fields = stat_fields(pid);
    return fields.empty() || fields[0] == "Z";
}

// Waits (generously, for a loaded machine) for the process to die.
inline bool becomes_dead(int pid, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!process_is_dead(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace tandrel::test_support
