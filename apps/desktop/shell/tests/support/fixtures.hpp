// Small fixtures for the desktop shell's tests: files, executable scripts and processes; the
// temporary folder and the environment override are the tree's shared ones.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"

namespace shell_test {

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);
// Writes a bash script and makes it executable.
void write_script(const std::filesystem::path& p, const std::string& body);

// Processes whose command line is exactly argv (read from /proc).
std::vector<int> processes_with_cmdline(const std::vector<std::string>& argv);

// A "NAME=value" environment entry that no other test run on this machine carries: given to the
// programs a test starts, it finds them and whatever they start in turn, and nobody else's.
std::string unique_marker();
// Live processes (zombies left out) whose environment holds exactly `entry`, with their command lines.
struct MarkedProcess {
    int pid;
    std::string cmdline;  // arguments separated by spaces
};
std::vector<MarkedProcess> processes_marked(const std::string& entry);

}  // namespace shell_test
