/*
 * Writes a text to a file with mode 0600, first making the missing folders above it.
 * write_private_file has create_folders build the path from the top down, narrows the file's own
 * folder, opens the file and hands the text to write_all. The first step that fails ends the call
 * with its errno and a kind telling folder from file, and whatever earlier steps did stays in
 * place.
 */
#include "platform/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.hpp"

namespace tandrel::platform {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

std::unexpected<PrivateFileError> failed(PrivateFileError::Kind kind, int code) {
    return std::unexpected(PrivateFileError{kind, code, os_error_text(code)});
}

// Creates the folder and every missing one above it, each private to the user.
std::expected<void, PrivateFileError> create_folders(const fs::path& folder) {
    std::error_code ec;
    // The recursion stops at an existing folder or at an empty path: with nothing there yet, "a/b"
    // leads to "a" and then to "".
    if (folder.empty() || fs::is_directory(folder, ec)) return {};
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        if (auto made = create_folders(folder.parent_path()); !made) return made;
    }
    // Something else may create the folder after the check above, so EEXIST passes here; the check
    // below then turns down anything that is not a folder.
    if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST)
        return failed(PrivateFileError::Kind::Folder, errno);
    if (!fs::is_directory(folder, ec)) return failed(PrivateFileError::Kind::Folder, ENOTDIR);
    return {};
}

std::expected<void, PrivateFileError> write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(PrivateFileError::Kind::File, errno);
        }
        // write may take only part of the text, so the next round starts after the bytes already
        // taken.
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

std::expected<void, PrivateFileError> write_private_file(const fs::path& file, std::string_view text) {
    const fs::path folder = file.parent_path();
    if (!folder.empty()) {
        if (auto made = create_folders(folder); !made) return made;
        if (::chmod(folder.c_str(), kFolderMode) != 0) return failed(PrivateFileError::Kind::Folder, errno);
    }
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
    if (!fd) return failed(PrivateFileError::Kind::File, errno);
    // A file that existed before keeps its old mode through O_CREAT.
    if (::fchmod(fd.get(), kFileMode) != 0) return failed(PrivateFileError::Kind::File, errno);
    if (auto written = write_all(fd.get(), text); !written) return written;
    // Closed by hand because the destructor drops close's result, and a write error may show up
    // only here. release() keeps the destructor from closing the same number again.
    if (::close(fd.release()) != 0) return failed(PrivateFileError::Kind::File, errno);
    return {};
}

}  // namespace tandrel::platform
