// Files that hold a credential (the daemon's configuration, written by `init` and by the desktop
// program): only their owner may read them. write_private_file creates the missing folders above the
// file with mode 0700, sets the file's own folder to 0700, and writes the whole text over whatever the
// file held, which ends with mode 0600 even if it existed with a wider one. Not atomic: the file is
// truncated and written in place.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tandrel::platform {

struct PrivateFileError {
    enum class Kind {
        Folder,  // creating the folders or narrowing the file's folder
        File,    // opening, narrowing, writing or closing the file
    };
    Kind kind = Kind::File;
    int code = 0;      // the errno value
    std::string text;  // os_error_text(code), e.g. "Is a directory (os error 21)"
};

std::expected<void, PrivateFileError> write_private_file(const std::filesystem::path& file, std::string_view text);

}  // namespace tandrel::platform
