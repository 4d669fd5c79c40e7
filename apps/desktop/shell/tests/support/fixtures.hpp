// Small fixtures for the desktop shell's tests: temporary folders, environment
// overrides, files and executable scripts.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace shell_test {

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) one environment variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);
// Writes a bash script and makes it executable.
void write_script(const std::filesystem::path& p, const std::string& body);

// Processes whose command line is exactly argv (read from /proc).
std::vector<int> processes_with_cmdline(const std::vector<std::string>& argv);

}  // namespace shell_test
