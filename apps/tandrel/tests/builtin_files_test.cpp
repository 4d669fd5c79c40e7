// fs-read and git-status on real temporary trees and real git repositories.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "adapter/builtin.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/process.hpp"
#include "support/run_async.hpp"
#include "sync/blocking_pool.hpp"
#include "util/text.hpp"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using Kind = OutputItem::Kind;

// The part of an OutputItem the tests compare. The defaulted equality lets a whole run be checked
// as one vector, so a missing, extra or reordered item fails as surely as wrong bytes.
struct Item {
    Kind kind;
    std::string bytes;
    bool operator==(const Item&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Item& item) {
    // Indexed by the numeric value of kind, so the order here must follow the order of the
    // enumerators.
    const char* names[] = {"Stdout", "Stderr", "End"};
    out << names[static_cast<int>(item.kind)] << "(" << item.bytes.size() << " bytes";
    // Payloads of 200 bytes or more print as a size only, which keeps a failed 64 KiB comparison
    // readable.
    if (item.bytes.size() < 200) out << ": " << item.bytes;
    return out << ")";
}

// A temporary tree that is the gate's only allowed root, and a pool for the adapters' blocking work.
class BuiltinFiles : public ::testing::Test {
protected:
    BuiltinFiles() {
        services_->allowed_roots = {tree.path()};
        services_->blocking_pool = &pool_;
    }

    // Invokes the adapter to its end, then drains the channel. Nothing receives while invoke runs,
    // so an adapter's whole output has to fit in kOutputChannelCapacity items. The invocation must
    // succeed even when the adapter refuses the prompt: refusals arrive as Stderr items, not as an
    // error result.
    std::vector<Item> run(const Adapter& adapter, std::string prompt, bool with_services = true) {
        return test_support::run_async([&]() -> asio::awaitable<std::vector<Item>> {
            auto [tx, rx] = sync::make_channel<OutputItem>(kOutputChannelCapacity);
            InvokeRequest request;
            request.prompt = std::move(prompt);
            if (with_services) request.services = services_;
            auto result = co_await adapter.invoke(std::move(request), std::move(tx));
            EXPECT_TRUE(result.has_value());
            std::vector<Item> items;
            while (auto item = rx.try_recv()) items.push_back({item->kind, std::move(item->bytes)});
            co_return items;
        });
    }
    std::vector<Item> read(std::string prompt) { return run(FsReadAdapter("fs-read"), std::move(prompt)); }
    std::vector<Item> git_status(std::string prompt) { return run(GitStatusAdapter("git-status"), std::move(prompt)); }

    // The temporary stream is destroyed at the end of its statement, so the bytes are flushed and
    // the file closed before the path is handed to an adapter.
    std::string write(const std::string& name, const std::string& bytes) {
        const auto path = tree / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    velmora_test::TempDir tree;
    // Not among allowed_roots, so paths that lead here must be denied.
    velmora_test::TempDir outside;

private:
    // Declared before services_, which keeps its address: members are destroyed in reverse order,
    // so the fixture drops its services before the pool goes.
    sync::BlockingPool pool_{4};
    std::shared_ptr<AdapterServices> services_ = std::make_shared<AdapterServices>();
};

const Item kEnd{Kind::End, ""};
Item out(std::string bytes) { return {Kind::Stdout, std::move(bytes)}; }
Item err(std::string bytes) { return {Kind::Stderr, std::move(bytes)}; }
// The notice gives the size of the whole file, not of the part sent: 65537 for a file that is one
// byte over.
std::string note(std::size_t size) {
    return "\n[fs-read truncated at 64KB / 全文 " + std::to_string(size) + " 字节]\n";
}

TEST_F(BuiltinFiles, FsReadCutsAt64KiBOnACharacterBoundary) {
    const std::string exact(65536, 'a');
    const std::string one_over(65537, 'b');
    // "中" is three bytes at offsets 65535..65537: the 65,537th byte is its second byte.
    const std::string split = std::string(65535, 'c') + "中" + "tail";
    std::string big;
    for (int i = 0; i < 40000; ++i) big += "行" + std::to_string(i) + "\n";  // far beyond one read chunk

    EXPECT_EQ(read(write("exact", exact)), (std::vector<Item>{out(exact), kEnd}));
    EXPECT_EQ(read(write("over", one_over)),
              (std::vector<Item>{out(one_over.substr(0, 65536)), err(note(65537)), kEnd}));
    // A cut at 65536 would keep one byte of the three-byte character, so it moves back to 65535.
    // The notice still counts everything: 65535 + 3 + 4 = 65542.
    EXPECT_EQ(read(write("split", split)),
              (std::vector<Item>{out(split.substr(0, 65535)), err(note(split.size())), kEnd}));
    const auto big_items = read(write("big", big));
    ASSERT_EQ(big_items.size(), 3u);
    // The file has 348,890 bytes. Byte 65536 falls between two digits of the line numbered 8330,
    // so here the boundary is the limit itself.
    EXPECT_EQ(big_items[0], out(big.substr(0, utf8_floor_boundary(big, 65536))));
    EXPECT_EQ(big_items[1], err(note(big.size())));
    // An empty file still gives a Stdout item, with no bytes, before End.
    EXPECT_EQ(read(write("empty", "")), (std::vector<Item>{out(""), kEnd}));
}

TEST_F(BuiltinFiles, FsReadRefusesWhatIsNotUtf8TextInARegularFile) {
    const auto bad = write("bad", "fine\xff");
    EXPECT_EQ(read(bad), (std::vector<Item>{err("[fs-read] file is not valid UTF-8: " + bad + "\n"), kEnd}));
    // The whole file is checked, not only the part that is sent.
    const auto late = write("late", std::string(100000, 'x') + "\xe4\xb8");
    EXPECT_EQ(read(late), (std::vector<Item>{err("[fs-read] file is not valid UTF-8: " + late + "\n"), kEnd}));

    fs::create_directory(tree / "folder");
    const auto folder = (tree / "folder").string();
    EXPECT_EQ(read(folder), (std::vector<Item>{err("[fs-read] Is a directory (os error 21): " + folder + "\n"), kEnd}));

    const auto fifo = (tree / "fifo").string();
    // Nobody opens the writing end, so an adapter that did a plain blocking open before checking
    // the file type would hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(read(fifo), (std::vector<Item>{err("[fs-read] not a regular file: " + fifo + "\n"), kEnd}));
}

TEST_F(BuiltinFiles, FsReadStaysInsideTheSandbox) {
    const auto secret = outside / "secret.txt";
    std::ofstream(secret) << "secret";
    fs::create_symlink(secret, tree / "escape");
    fs::create_symlink(tree / "inside.txt", tree / "alias");
    write("inside.txt", "inside");
    const auto denied = [](const std::string& path) {
        return std::vector<Item>{err("[gate] denied: path outside sandbox: " + path + "\n"), kEnd};
    };

    // The denial names the link's target, not the link: the path is resolved before it is judged.
    EXPECT_EQ(read((tree / "escape").string()), denied(secret.string()));
    EXPECT_EQ(read(secret.string()), denied(secret.string()));
    // Climbs out with ".." and down into the other folder, which works because both temporary
    // folders have the same parent.
    EXPECT_EQ(read((tree / ".." / outside.path().filename() / "secret.txt").string()), denied(secret.string()));
    // A missing file gets the same denial as one outside the roots, not a "not found" message.
    EXPECT_EQ(read((tree / "missing").string()), denied((tree / "missing").string()));
    EXPECT_EQ(read("  " + (tree / "alias").string() + "\t"), (std::vector<Item>{out("inside"), kEnd}));
    // Without services there are no allowed roots, so even a file inside the tree is denied.
    EXPECT_EQ(run(FsReadAdapter("fs-read"), (tree / "inside.txt").string(), false),
              denied((tree / "inside.txt").string()));
    // U+3000, the ideographic space, is trimmed like ASCII blanks, which leaves an empty prompt
    // and so the usage line.
    EXPECT_EQ(read(" \u3000 "), (std::vector<Item>{err("用法: @fs-read <path>\n"), kEnd}));
}

TEST_F(BuiltinFiles, FsReadExpandsTildeAgainstHome) {
    velmora_test::ScopedEnv home("HOME", tree.path().string());
    write("notes.txt", "notes");
    fs::create_directory(tree / "folder");
    EXPECT_EQ(read(" ~/notes.txt "), (std::vector<Item>{out("notes"), kEnd}));
    // Notices name the path as written; the gate names the expanded one.
    EXPECT_EQ(read("~/folder"), (std::vector<Item>{err("[fs-read] Is a directory (os error 21): ~/folder\n"), kEnd}));
    EXPECT_EQ(
        read("~/absent"),
        (std::vector<Item>{err("[gate] denied: path outside sandbox: " + (tree / "absent").string() + "\n"), kEnd}));
}

// git with a fixed identity and no user or system configuration.
void git(const fs::path& repo, std::vector<std::string> args) {
    // These are options of git itself and must come before the subcommand, which is the first of
    // args.
    std::vector<std::string> full = {
        "-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c", "init.defaultBranch=main"};
    full.insert(full.end(), args.begin(), args.end());
    auto run = platform::run_captured("git", full, repo);
    // A failed ASSERT leaves only this helper; the calling test records the failure and carries
    // on.
    ASSERT_TRUE(run.has_value()) << run.error().text;
    ASSERT_EQ(run->status.code, 0u) << run->err;
}

TEST_F(BuiltinFiles, GitStatusPassesGitsOutputAndExitCodeOn) {
    velmora_test::ScopedEnv no_system("GIT_CONFIG_NOSYSTEM", "1");
    // Keeps the user's own ~/.gitconfig out and also makes "~/proj" below name the repository.
    velmora_test::ScopedEnv home("HOME", tree.path().string());
    const auto repo = tree / "proj";
    fs::create_directory(repo);
    git(repo, {"init", "-q"});
    std::ofstream(repo / "file.txt") << "one\n";
    git(repo, {"add", "file.txt"});
    git(repo, {"commit", "-q", "-m", "first"});

    EXPECT_EQ(git_status("  ~/proj  "), (std::vector<Item>{kEnd}));
    // The new text is as long as the old, so the file size alone does not give the change away.
    // The leading blank in " M" means modified but not staged, and must not be trimmed from git's
    // output.
    std::ofstream(repo / "file.txt") << "two\n";
    EXPECT_EQ(git_status(repo.string()), (std::vector<Item>{out(" M file.txt\n"), kEnd}));

    fs::create_directory(tree / "plain");
    const auto not_repo = git_status((tree / "plain").string());
    ASSERT_EQ(not_repo.size(), 3u);
    EXPECT_EQ(not_repo[0].kind, Kind::Stderr);
    // Only the start is compared, as the rest of git's message is its own wording.
    EXPECT_TRUE(not_repo[0].bytes.starts_with("fatal: not a git repository")) << not_repo[0];
    EXPECT_EQ(not_repo[1], err("\n[git-status] exit exit code: 128\n"));
    EXPECT_EQ(not_repo[2], kEnd);
}

TEST_F(BuiltinFiles, GitStatusNoticesWhenGitCannotRun) {
    const auto file = write("file.txt", "x");
    // The file passes the gate because it lies inside the tree; the failure comes from using it as
    // git's working directory.
    EXPECT_EQ(git_status(file),
              (std::vector<Item>{err("[git-status] spawn 失败: Not a directory (os error 20)\n"), kEnd}));
    EXPECT_EQ(
        git_status((tree / "absent").string()),
        (std::vector<Item>{err("[gate] denied: path outside sandbox: " + (tree / "absent").string() + "\n"), kEnd}));
    EXPECT_EQ(git_status(outside.path().string()),
              (std::vector<Item>{err("[gate] denied: path outside sandbox: " + outside.path().string() + "\n"), kEnd}));
    EXPECT_EQ(git_status("\t"), (std::vector<Item>{err("用法: @git-status <repo path>\n"), kEnd}));
    fs::create_directory(tree / "empty-bin");
    // With one empty folder as the whole PATH, git cannot be found. This stays in force to the end
    // of the test, so checks that need git belong above it.
    velmora_test::ScopedEnv path("PATH", (tree / "empty-bin").string());
    EXPECT_EQ(git_status(tree.path().string()),
              (std::vector<Item>{err("[git-status] spawn 失败: program not found: git\n"), kEnd}));
}

}  // namespace
}  // namespace tandrel
