// The private-file writer of the platform layer: modes of the file and its folders, whatever they were
// before, and the errors of a path that cannot hold the file.
#include "platform/private_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "fixtures/temp_dir.hpp"

namespace tandrel::platform {
namespace {

namespace fs = std::filesystem;

// Gives the permission bits, or 0 when stat fails, so a missing path fails a comparison with 0600
// or 0700 instead of passing.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // The mask drops the file type and keeps setuid, setgid and sticky with the rwx bits: a
    // regular file's 0100600 becomes 0600.
    return st.st_mode & 07777;
}

// A file that cannot be opened reads as "", just like an empty one; binary mode keeps every byte
// as stored.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(PrivateFile, CreatesTheFileAndEveryMissingFolderPrivately) {
    velmora_test::TempDir dir;
    const fs::path file = dir / "a" / "b" / "tandrel.toml";
    // Multi-byte characters, a CRLF and a control byte would show any escaping or newline
    // translation on the way to disk.
    const std::string text = "auth_token = \"秘密\"\r\n\x01\n";
    ASSERT_TRUE(write_private_file(file, text));
    EXPECT_EQ(read_file(file), text);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(dir / "a"), 0700u);
}

TEST(PrivateFile, NarrowsAWiderFileAndFolderAndReplacesTheText) {
    velmora_test::TempDir dir;
    const fs::path folder = dir / "conf";
    const fs::path file = folder / "tandrel.toml";
    fs::create_directory(folder);
    // The temporary stream closes at the end of this statement, so the old text is on file before
    // the write below; its greater length would leave a tail behind "short\n" if the file were not
    // cut.
    std::ofstream(file) << "a much longer text than the one written over it\n";
    // Set explicitly, since the modes given at creation depend on the umask.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);

    ASSERT_TRUE(write_private_file(file, "short\n"));
    EXPECT_EQ(read_file(file), "short\n");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(dir.path()), 0700u);  // made so by mkdtemp, left as it is

    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    ASSERT_TRUE(write_private_file(file, ""));
    EXPECT_EQ(read_file(file), "");
    // Also proves that the file exists, which the empty text above cannot.
    EXPECT_EQ(mode_of(file), 0600u);
}

TEST(PrivateFile, APathThatCannotHoldTheFileIsAnErrorWithItsStep) {
    velmora_test::TempDir dir;
    fs::create_directory(dir / "taken");
    std::ofstream(dir / "plain") << "x";
    struct Case {
        fs::path file;
        PrivateFileError::Kind kind;
        int code;
        std::string text;
    };
    // The first path is itself a folder, so the File step fails; the other two need a folder at or
    // below a regular file, so the Folder step fails before any file is opened.
    const std::vector<Case> cases = {
        {dir / "taken", PrivateFileError::Kind::File, EISDIR, "Is a directory (os error 21)"},
        {dir / "plain" / "tandrel.toml", PrivateFileError::Kind::Folder, ENOTDIR, "Not a directory (os error 20)"},
        {dir / "plain" / "deeper" / "tandrel.toml", PrivateFileError::Kind::Folder, ENOTDIR,
         "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        auto written = write_private_file(c.file, "x");
        ASSERT_FALSE(written) << c.file;
        EXPECT_EQ(written.error().kind, c.kind) << c.file;
        EXPECT_EQ(written.error().code, c.code) << c.file;
        EXPECT_EQ(written.error().text, c.text) << c.file;
    }
    // The failed writes must leave what stood in their way untouched.
    EXPECT_EQ(read_file(dir / "plain"), "x");
    EXPECT_TRUE(fs::is_directory(dir / "taken"));
}

}  // namespace
}  // namespace tandrel::platform
