// Makes a folder the process's current folder for a scope and puts the old one back.
#pragma once
#include <filesystem>

namespace tandrel::test_support {

class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& to) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(to);
    }
    ~ScopedCwd() { std::filesystem::current_path(old_); }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::filesystem::path old_;
};

}  // namespace tandrel::test_support
