/*
 * Reads and writes the tests' files and finds processes by scanning /proc. Both scans go through
 * the numeric folders there and compare raw bytes of cmdline or environ, in which the kernel ends
 * each entry with a NUL. They rest on read_file, which gives an empty string for what it cannot
 * open, so a process that vanishes during a scan simply fails to match.
 */
#include "support/fixtures.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>

namespace shell_test {

std::string read_file(const std::filesystem::path& p) {
    // Plain reads: files under /proc vanish mid-read, which iostreams report by throwing.
    std::string out;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void write_script(const std::filesystem::path& p, const std::string& body) {
    write_file(p, "#!/bin/bash\n" + body);
    ::chmod(p.c_str(), 0755);
}

std::vector<int> processes_with_cmdline(const std::vector<std::string>& argv) {
    std::string wanted;
    // The kernel's form is rebuilt here: {"sleep", "300"} becomes sleep, NUL, 300, NUL. Comparing
    // whole strings rules out extra arguments.
    for (const auto& a : argv) wanted += a + '\0';
    std::vector<int> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        // Skips entries such as "self", on which stoi would throw.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (read_file(entry.path() / "cmdline") == wanted) pids.push_back(std::stoi(name));
    }
    return pids;
}

// Pid and clock tell test runs apart, and the counter tells apart calls within one process.
std::string unique_marker() {
    static std::atomic<int> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return "VELMORA_TEST_RUN_MARK=" + std::to_string(::getpid()) + "-" + std::to_string(now) + "-" +
           std::to_string(++counter);
}

std::vector<MarkedProcess> processes_marked(const std::string& entry) {
    // The NULs on both sides force a whole entry to match: A=1 is found neither in BA=1 nor in
    // A=12. The first entry has no NUL before it, so one is put in front of environ below.
    const std::string wanted = '\0' + entry + '\0';
    std::vector<MarkedProcess> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (('\0' + read_file(e.path() / "environ")).find(wanted) == std::string::npos) continue;
        const auto stat = read_file(e.path() / "stat");
        // The command name stands in parentheses and may itself hold spaces or a parenthesis, so
        // the state letter is looked for after the last one: in "42 (a) b) S 1" it is S.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.substr(close + 2, 1) == "Z") continue;
        auto cmdline = read_file(e.path() / "cmdline");
        // The last argument's NUL turns into a space as well, so cmdline ends with one: "sleep 300
        // ".
        for (auto& c : cmdline) c = c ? c : ' ';
        found.push_back({std::stoi(name), cmdline});
    }
    return found;
}

}  // namespace shell_test
