// Looks at other processes from a test: is one gone yet?
#pragma once
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tandrel::testing {

// True once the process is gone, or is only a zombie left for a parent that may never reap it.
inline bool process_is_dead(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || line.substr(close + 2, 1) == "Z";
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

}  // namespace tandrel::testing
