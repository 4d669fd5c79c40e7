/*
 * Checks the search for the sidecar on real temporary folder trees. Each test builds an AppHandle
 * from the folders it wants searched, puts a file, folder or link named tandrel into some of them,
 * and compares the path that find_sidecar answers. The handle only carries paths, so the desktop
 * program itself need not exist.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/sidecar.hpp"
#include "support/fixtures.hpp"

namespace fs = std::filesystem;
using namespace velmora_desktop_lib;
using shell_test::write_script;
using velmora_test::TempDir;

namespace {

struct Layout {
    TempDir root;
    // The three folders are built from root, so root must stay declared before them.
    fs::path resources = root / "resources";
    fs::path bin = root / "bin";
    fs::path build = root / "build";
    Layout() {
        for (const auto& d : {resources, bin, build}) fs::create_directories(d);
    }
    AppHandle app() const { return AppHandle{resources, bin / "velmora_desktop", {build}, {}}; }
};

}  // namespace

// The candidates appear in reverse order of priority, so each new file has to win over those
// already there.
TEST(FindSidecar, SearchesResourceFolderThenProgramFolderThenBuildFolder) {
    Layout l;
    EXPECT_EQ(find_sidecar(l.app()).error().text, "未找到 tandrel sidecar；请先构建 velmora-tandrel");

    write_script(l.build / "tandrel", "exit 0\n");
    EXPECT_EQ(find_sidecar(l.app()).value(), l.build / "tandrel");

    write_script(l.bin / "tandrel", "exit 0\n");
    EXPECT_EQ(find_sidecar(l.app()).value(), l.bin / "tandrel");

    write_script(l.resources / "tandrel", "exit 0\n");
    EXPECT_EQ(find_sidecar(l.app()).value(), l.resources / "tandrel");

    // Searched afresh on every call.
    fs::remove(l.resources / "tandrel");
    EXPECT_EQ(find_sidecar(l.app()).value(), l.bin / "tandrel");
}

TEST(FindSidecar, AnyExistingEntryCountsAndLinksAreFollowed) {
    Layout l;
    fs::create_directory(l.resources / "tandrel");  // a folder counts as found
    EXPECT_EQ(find_sidecar(l.app()).value(), l.resources / "tandrel");

    fs::remove(l.resources / "tandrel");
    // The other two folders are empty here, so a skipped link leaves nothing to find.
    fs::create_symlink(l.root / "missing", l.resources / "tandrel");  // a dangling link does not
    EXPECT_FALSE(find_sidecar(l.app()).has_value());

    write_script(l.root / "real", "exit 0\n");
    fs::remove(l.resources / "tandrel");
    fs::create_symlink(l.root / "real", l.resources / "tandrel");
    // The answer is the link's own path, not the path of the file it leads to.
    EXPECT_EQ(find_sidecar(l.app()).value(), l.resources / "tandrel");
}

TEST(FindSidecar, LeavesOutFoldersThatCannotBeHad) {
    Layout l;
    write_script(l.bin / "tandrel", "exit 0\n");
    AppHandle app{std::nullopt, l.bin / "velmora_desktop", {}, {}};
    EXPECT_EQ(sidecar_candidates(app), std::vector<fs::path>{l.bin});
    EXPECT_EQ(find_sidecar(app).value(), l.bin / "tandrel");

    // A bare file name has an empty parent path, which must not become a candidate.
    AppHandle bare{std::nullopt, fs::path("velmora_desktop"), {}, {}};  // no parent folder
    EXPECT_TRUE(sidecar_candidates(bare).empty());
    EXPECT_FALSE(find_sidecar(AppHandle{}).has_value());
}
