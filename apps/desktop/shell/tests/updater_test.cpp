// The updater against real things: keys and signatures made by the minisign
// program, archives written with libarchive's writer, and a loopback HTTP server on
// plain sockets serving the update manifest and the package.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"
#include "support/update_server.hpp"
#include "updater/extract.hpp"
#include "updater/minisign.hpp"
#include "updater/updater.hpp"
#include "webview/updater_facility.hpp"

namespace {

namespace fs = std::filesystem;
namespace up = velmora_updater;
using shell_test::read_file;
using shell_test::write_file;
using velmora_test::TempDir;

// Keeps the shell that std::system starts from splitting or expanding the path. The path must hold
// no single quote itself, since that would end the quoting.
std::string shell_quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// GLib's encoder, another than our own, whose decoder the updater reads keys and signatures with.
std::string base64(std::string_view bytes) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    // g_base64_encode returns a zero-terminated string that the caller owns, so it is copied and
    // then freed.
    std::string out(text);
    g_free(text);
    return out;
}

// A key pair made by the minisign program for this test run.
struct KeyPair {
    explicit KeyPair(const fs::path& dir) : pub(dir / "key.pub"), sec(dir / "key.sec") {
        fs::create_directories(dir);
        // -W makes a secret key without a password, so neither this call nor a later sign stops to
        // ask for one.
        const auto cmd = std::string(VELMORA_MINISIGN) + " -G -W -p " + shell_quoted(pub) + " -s " + shell_quoted(sec) +
                         " >/dev/null";
        // EXPECT and not ASSERT: a fatal assertion returns from the function, which GoogleTest
        // does not support in a constructor.
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    // The signature file's text for file.
    std::string sign(const fs::path& file, const std::string& flags = "") const {
        // The signature file lies beside the signed file under a fixed name, so signing the same
        // file again replaces it. The text is returned, which lets a test hold several signatures
        // of one file.
        const auto sig = file.string() + ".minisig";
        // flags goes in unquoted so that it can carry several arguments with quotes of their own,
        // as -t 'release 0.0.3' does.
        const auto cmd = std::string(VELMORA_MINISIGN) + " -S " + flags + " -s " + shell_quoted(sec) + " -m " +
                         shell_quoted(file) + " -x " + shell_quoted(sig) + " >/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return read_file(sig);
    }
    up::PublicKey key() const { return up::parse_public_key(read_file(pub)).value(); }
    // The whole public key file, comment line included, in base64: the form in which the settings
    // carry the key.
    std::string manifest_text() const { return base64(read_file(pub)); }
    fs::path pub, sec;
};

// One member of a test archive. A hard link has the type of a regular file, so hard is what tells
// the two apart; link stays empty for files, folders and fifos.
struct Entry {
    std::string name;
    std::string data;
    mode_t type;
    std::string link;  // symlink or hardlink target
    bool hard;
};
Entry file(std::string name, std::string data) { return {std::move(name), std::move(data), AE_IFREG, "", false}; }
Entry folder(std::string name) { return {std::move(name), "", AE_IFDIR, "", false}; }
Entry symlink(std::string name, std::string to) { return {std::move(name), "", AE_IFLNK, std::move(to), false}; }
Entry hardlink(std::string name, std::string to) { return {std::move(name), "", AE_IFREG, std::move(to), true}; }
Entry fifo(std::string name) { return {std::move(name), "", AE_IFIFO, "", false}; }

// Writes the entries in the order given and checks none of them, so a test can place a link before
// or after the entries that lead through it, repeat a name or use a path that leaves the target.
// The result is the bytes of a gzipped tar, or of a zip.
std::string make_archive(const std::vector<Entry>& entries, bool zip = false) {
    archive* a = archive_write_new();
    if (zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_set_format_pax_restricted(a);
        archive_write_add_filter_gzip(a);
    }
    // The archive has to fit into this 1 MiB buffer. libarchive counts the bytes written in used,
    // and the return cuts the buffer there.
    std::vector<char> buf(1 << 20);
    size_t used = 0;
    archive_write_open_memory(a, buf.data(), buf.size(), &used);
    for (const auto& e : entries) {
        archive_entry* ent = archive_entry_new();
        archive_entry_set_pathname(ent, e.name.c_str());
        archive_entry_set_filetype(ent, e.type);
        archive_entry_set_perm(ent, e.type == AE_IFDIR ? 0755 : 0644);
        // Asked before the type, because a hard link also has AE_IFREG and would otherwise be
        // written as an empty file.
        if (e.hard) {
            archive_entry_set_hardlink(ent, e.link.c_str());
        } else if (e.type == AE_IFLNK) {
            archive_entry_set_symlink(ent, e.link.c_str());
        } else if (e.type == AE_IFREG) {
            // The size goes into the header, so it has to be set before archive_write_header; the
            // data that follows must match it.
            archive_entry_set_size(ent, static_cast<la_int64_t>(e.data.size()));
        }
        archive_write_header(a, ent);
        if (e.type == AE_IFREG && !e.hard) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(ent);
    }
    // Closing writes out what the compressor still holds and the end of the archive, so used is
    // final only after it.
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buf.data(), used);
}

// Paths relative to root, folders included. They are sorted because a directory iterator promises
// no order. A symlink to a folder is listed but not entered, so share/up adds one name and nothing
// below it.
std::vector<std::string> tree_of(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root))
        names.push_back(e.path().lexically_relative(root).string());
    std::sort(names.begin(), names.end());
    return names;
}

// Parts compare as numbers, so 0.10.0 is above 0.9.9, though as text it would be below. A missing
// part counts as 0, which makes 1.2 equal to 1.2.0. A part counts by its leading digits: "2-beta"
// is 2, "x" is 0, and a number too large to hold is 0 as well.
TEST(UpdaterVersions, CompareByLeadingNumbersOfEachPart) {
    struct Case {
        const char *a, *b;
        int want;
    } cases[] = {
        {"0.0.3", "0.0.2", 1},  {"0.0.2", "0.0.3", -1},
        {"1.2", "1.2.0", 0},    {"0.0.2-beta", "0.0.2", 0},
        {"0.10.0", "0.9.9", 1}, {"1.0.0", "1", 0},
        {"x.1", "0.1", 0},      {"2.0.0.1", "2.0.0", 1},
        {"", "0", 0},           {"99999999999999999999999.1", "0.1", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(up::compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(UpdaterEndpoint, PlaceholdersPlainAndPercentEncodedAreReplaced) {
    const up::Platform p{"linux", "x86_64", "tar"};
    EXPECT_EQ(
        up::expand_endpoint(
            "https://h/api/updater/latest.json?platform={{target}}&arch={{arch}}&current_version={{current_version}}",
            p, "0.0.2"),
        "https://h/api/updater/latest.json?platform=linux&arch=x86_64&current_version=0.0.2");
    // Braces written as %7B and %7D are recognised too. A value is percent-encoded when it goes
    // in: "1.0 &x" becomes 1.0%20%26x, so its & cannot begin another query parameter.
    EXPECT_EQ(up::expand_endpoint("https://h/%7B%7Btarget%7D%7D/{{bundle_type}}?v={{current_version}}", p, "1.0 &x"),
              "https://h/linux/tar?v=1.0%20%26x");
}

TEST(UpdaterSignature, VerifiesMinisignFilesAndRefusesEveryAlteration) {
    TempDir dir;
    KeyPair keys(dir.path());
    KeyPair other(dir / "other");
    write_file(dir / "pkg", "the package bytes");
    // minisign signs a hash of the file by default and the file itself with -l, and the updater
    // has to accept both. -t sets the trusted comment that a case below edits.
    const auto prehashed = keys.sign(dir / "pkg", "-t 'release 0.0.3'");
    const auto legacy = keys.sign(dir / "pkg", "-l");
    const auto data = read_file(dir / "pkg");

    // Replaces one line of a signature file, counted from 0: the untrusted comment, the signature,
    // the trusted comment, then the signature that covers the trusted comment. Splitting relies on
    // a newline after each line, and the line asked for must exist.
    auto edited_line = [](std::string sig, int line, const std::string& replacement) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = sig.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(sig.substr(start, end - start));
        }
        lines[line] = replacement;
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    };
    EXPECT_TRUE(up::verify_signature(data, prehashed, keys.key()));
    EXPECT_TRUE(up::verify_signature(data, legacy, keys.key()));
    // The untrusted comment is not signed: changing it changes nothing.
    EXPECT_TRUE(
        up::verify_signature(data, edited_line(prehashed, 0, "untrusted comment: anything at all"), keys.key()));

    // Each row changes one thing against the calls that passed above, so a refusal can be put down
    // to that change.
    struct Refused {
        const char* what;
        std::string data, sig;
        up::PublicKey key;
    } refused[] = {
        {"tampered package", data + "!", prehashed, keys.key()},
        {"tampered package, legacy", "The package bytes", legacy, keys.key()},
        {"wrong key", data, prehashed, other.key()},
        {"trusted comment edited", data, edited_line(prehashed, 2, "trusted comment: release 9.9.9"), keys.key()},
        {"signature line garbled", data, edited_line(prehashed, 1, "@@@@"), keys.key()},
        {"not a signature file", data, "hello", keys.key()},
    };
    for (const auto& r : refused) {
        const auto result = up::verify_signature(r.data, r.sig, r.key);
        // Fatal, because a result that holds a value has no error to read on the next line.
        ASSERT_FALSE(result) << r.what;
        // The round-trip tests look for the same word to tell this refusal from other download
        // failures.
        EXPECT_NE(result.error().text.find("signature"), std::string::npos) << r.what << ": " << result.error().text;
    }
    EXPECT_FALSE(up::parse_public_key_base64("not base64!"));
    // The base64 form from the settings and the key file itself must give the same key.
    EXPECT_EQ(up::parse_public_key_base64(keys.manifest_text())->key, keys.key().key);
}

TEST(UpdaterExtract, UnpacksFilesFoldersAndInnerLinks) {
    TempDir dir;
    const auto target = dir / "staging";
    // share/up is read from the folder share, so ../bin leads to bin inside the target. The hard
    // link names current, which is itself a link, and so has to come after it.
    const auto result = up::extract_archive(
        make_archive({file("bin/app", "new program"), folder("share"), file("share/notes.txt", "notes"),
                      symlink("current", "bin/app"), symlink("share/up", "../bin"), hardlink("also", "current")}),
        target);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(read_file(target / "bin/app"), "new program");
    EXPECT_EQ(read_file(target / "current"), "new program");
    EXPECT_EQ(read_file(target / "also"), "new program");  // a hard link to a link that stays inside
    // The whole tree is compared, so a temporary file left behind by the extraction would fail
    // here.
    EXPECT_EQ(tree_of(target),
              (std::vector<std::string>{"also", "bin", "bin/app", "current", "share", "share/notes.txt", "share/up"}));
}

TEST(UpdaterExtract, LinksThroughLinksThatStayInsideAreKept) {
    TempDir dir;
    const auto target = dir / "staging";
    const auto result = up::extract_archive(
        make_archive({file("bin/app", "new program"), symlink("here", "."), symlink("app", "here/bin/../bin/app"),
                      folder("share"), symlink("share/up", ".."), symlink("again", "share/up/here/bin/app")}),
        target);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(read_file(target / "app"), "new program");
    EXPECT_EQ(read_file(target / "again"), "new program");
    // Both sides are made canonical because the path of the temporary folder may itself contain
    // links.
    EXPECT_EQ(fs::canonical(target / "share/up"), fs::canonical(target));
}

TEST(UpdaterExtract, RefusesEntriesLeavingTheTargetAndWritesNothing) {
    // Two cases traced: with l2 pointing to ".", the text l2/../outside seems to name a file
    // inside, but l2 is the target, so the ".." is its parent. The link a/b/up with ../x means a/x
    // where it stands; the same link at the top means x beside the target.
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        bool zip;
    } cases[] = {
        {"dot-dot path", {file("ok.txt", "fine"), file("../escaped.txt", "bad")}, false},
        {"dot-dot inside", {file("a/../../escaped.txt", "bad")}, false},
        {"absolute path", {file("ok.txt", "fine"), file("/tmp/velmora-updater-absolute.txt", "bad")}, false},
        {"symlink leaving", {file("ok.txt", "fine"), symlink("sub/link", "../../escaped.txt")}, false},
        {"absolute symlink", {symlink("link", "/etc"), file("link/passwd", "bad")}, false},
        {"hardlink leaving", {hardlink("hard", "../escaped.txt")}, false},
        {"special file", {fifo("fifo")}, false},
        {"zip with dot-dot", {file("ok.txt", "fine"), file("../escaped.txt", "bad")}, true},
        // A link's ".." is read where the links before it lead, not where its text points.
        {"through a link to here", {symlink("l2", "."), symlink("e", "l2/../outside")}, false},
        {"through a link made after it", {symlink("e", "l2/../outside"), symlink("l2", ".")}, false},
        {"through a chain of links",
         {folder("a"), symlink("a/here", "."), symlink("b", "a/here/here/../.."), file("ok.txt", "fine")},
         false},
        {"through a link to a sub-folder's parent",
         {folder("sub"), symlink("sub/up", ".."), symlink("e", "sub/up/../x")},
         false},
        {"zip through a link", {symlink("l2", "."), symlink("e", "l2/../outside")}, true},
        {"links in a loop", {symlink("a", "b"), symlink("b", "a")}, false},
        {"file written through a link", {folder("sub"), symlink("l", "sub"), file("l/f", "bad")}, false},
        {"link replaced by one that leaves", {symlink("l", "."), symlink("l", "..")}, false},
        // A hard link to a link is that link again, read from where the hard link stands.
        {"hard link to a link, made higher up",
         {folder("a/b"), symlink("a/b/up", "../x"), hardlink("top", "a/b/up")},
         false},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case, so nothing written by one can show up in the next.
        TempDir dir;
        // The target lies two levels down, so a path that climbs one level out of it still lands
        // inside dir, where tree_of would list it.
        const auto target = dir / "out" / "staging";
        const auto result = up::extract_archive(make_archive(c.entries, c.zip), target);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().text.rfind("update package: ", 0), 0u) << c.what << ": " << result.error().text;
        EXPECT_FALSE(fs::exists(target)) << c.what << ": nothing is written, not even the target";
        // Not even the folder out exists. Several cases begin with a good ok.txt, so this also
        // shows that the whole archive is judged before the first file is written.
        EXPECT_EQ(tree_of(dir.path()), std::vector<std::string>{}) << c.what;
    }
    // This path lies outside each case's temporary folder, so tree_of could not have seen it.
    EXPECT_FALSE(fs::exists("/tmp/velmora-updater-absolute.txt"));
    // The temporary folder lives until the end of the full expression, so it still exists while
    // the call runs.
    EXPECT_FALSE(up::extract_archive("not an archive at all", TempDir().path() / "x"));
}

// Serves fixed answers per path, one request per connection; remembers what it was asked.
class LoopbackServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
    };
    LoopbackServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, which lets the kernel pick a free one; getsockname reads it back
        // below. Tests running side by side therefore do not collide.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started in the body, when the mutex and the maps declared below thread_ have been built.
        // The socket listens already, so a client that connects before the first accept waits in
        // the queue.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag first, then shutdown, which on Linux makes a blocked accept
    // return with an error, then the join. The descriptor is closed last, so its number cannot be
    // given to something else while the thread still uses it.
    ~LoopbackServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Replaces an earlier answer for the path, so a test can change what the server says between
    // two calls. path is without a query, since requests are matched without theirs.
    void set(const std::string& path, Answer a) {
        std::lock_guard lock(mu_);
        answers_[path] = std::move(a);
    }
    // Returns a copy, as the server's thread may append while the test looks at it.
    std::vector<std::string> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string req;
            char buf[4096];
            // Reads up to the blank line that ends the headers, which may take several reads. The
            // requests carry no body, so nothing after it is awaited.
            while (req.find("\r\n\r\n") == std::string::npos) {
                const auto n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            const auto first = req.substr(0, req.find("\r\n"));
            // Cuts the target out of the request line, where 4 is the length of "GET ". For "GET
            // /a?x=1 HTTP/1.1" the last space is at 10, so six characters are taken: "/a?x=1". The
            // path used for the lookup is then "/a".
            const auto target = first.substr(4, first.rfind(' ') - 4);
            const auto path = target.substr(0, target.find('?'));
            const auto accept_at = req.find("\r\nAccept: ");
            // 10 is the length of the line break plus "Accept: ". The search for the end starts at
            // accept_at + 2, past that first line break, or it would find the same one again.
            const auto accept = accept_at == std::string::npos
                                    ? ""
                                    : req.substr(accept_at + 10, req.find("\r\n", accept_at + 2) - accept_at - 10);
            // What a path without a set answer gets.
            Answer a{404, ""};
            {
                std::lock_guard lock(mu_);
                // The query and the Accept value are recorded as well, so tests can check how
                // placeholders were filled in. The lock is released before the reply goes out, so
                // set and requests do not wait for a slow client.
                requests_.push_back(target + " " + accept);
                if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
            }
            std::string reply = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nConnection: close\r\n";
            // In HTTP a 204 reply has no body and must not carry a Content-Length.
            if (a.status != 204) reply += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
            reply += "\r\n" + (a.status == 204 ? "" : a.body);
            // A write may take just part of the reply, so it goes on from off until the rest is
            // out or the client has gone.
            for (std::size_t off = 0; off < reply.size();) {
                const auto n = ::write(c, reply.data() + off, reply.size() - off);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            ::close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    // Set by the test's thread and read by the server's, hence atomic; the maps and lists both
    // threads use are guarded by mu_.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> requests_;
};

// Gives each test an install folder with an old program, a signed package served over loopback and
// settings that point at both. The manifest is missing until a test calls offer; a check before
// that gets a 404.
class UpdaterRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(install_);
        write_file(install_ / "velmora_desktop", "old program");
        // Not part of the package, so it shows whether an install leaves other files alone.
        write_file(install_ / "keep.txt", "untouched");
        write_file(dir_ / "pkg.tar.gz",
                   make_archive({file("velmora_desktop", "new program"), file("tandrel", "new daemon")}));
        package_ = read_file(dir_ / "pkg.tar.gz");
        signature_ = base64(keys_.sign(dir_ / "pkg.tar.gz"));
        // The placeholders stay in the address, so the tests also cover their replacement on the
        // way to the server.
        settings_.endpoints = {
            server_.origin() +
            "/api/updater/latest.json?platform={{target}}&arch={{arch}}&current_version={{current_version}}"};
        settings_.pubkey = keys_.manifest_text();
        settings_.current_version = "0.0.2";
        settings_.install_dir = install_;
        settings_.platform = {"linux", "x86_64", "tar"};
        server_.set("/pkg.tar.gz", {200, package_});
    }
    // Publishes a release under the key linux-x86_64, without the bundle type. The settings name
    // the bundle tar, so the lookup has to fall back from linux-x86_64-tar to this key.
    void offer(const std::string& version, const std::string& signature) {
        nlohmann::json doc = {
            {"version", version},
            {"notes", "min_version: 0.0.1"},
            {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms", {{"linux-x86_64", {{"url", server_.origin() + "/pkg.tar.gz"}, {"signature", signature}}}}}};
        server_.set("/api/updater/latest.json", {200, doc.dump()});
    }
    // The order of the members counts: install_ and keys_ are built from dir_, so it has to come
    // before them. It is also destroyed after them, when the server has stopped.
    TempDir dir_;
    fs::path install_ = dir_ / "install";
    KeyPair keys_{dir_.path()};
    LoopbackServer server_;
    up::Settings settings_;
    std::string package_, signature_;
};

TEST_F(UpdaterRoundTrip, ChecksDownloadsVerifiesAndInstallsASignedPackage) {
    offer("0.0.3", signature_);
    auto release = up::check(settings_);
    ASSERT_TRUE(release) << release.error().text;
    // The result says whether the check worked, the optional inside it whether there is an update.
    // Both are needed before the release can be used.
    ASSERT_TRUE(release->has_value());
    EXPECT_EQ((*release)->version, "0.0.3");
    EXPECT_EQ((*release)->current_version, "0.0.2");
    EXPECT_EQ((*release)->date, "2026-12-01T00:00:00Z");
    EXPECT_EQ((*release)->body, "min_version: 0.0.1");

    std::optional<std::uint64_t> announced;
    std::size_t received = 0;
    // The first callback gets the announced length, which may be unknown and is therefore
    // optional; the second gets the size of each piece. The pieces have to add up to the package.
    up::FetchProgress progress{[&](std::optional<std::uint64_t> n) { announced = n; },
                               [&](std::size_t n) { received += n; }};
    auto package = up::download(settings_, **release, progress);
    ASSERT_TRUE(package) << package.error().text;
    EXPECT_EQ(announced, package_.size());
    EXPECT_EQ(received, package_.size());
    ASSERT_TRUE(up::install(settings_, *package));
    EXPECT_EQ(read_file(install_ / "velmora_desktop"), "new program");
    EXPECT_EQ(read_file(install_ / "tandrel"), "new daemon");
    EXPECT_EQ(read_file(install_ / "keep.txt"), "untouched");
    // Nothing but the two new files and the old keep.txt: a staging folder or a backup of the old
    // program left behind would fail here.
    EXPECT_EQ(tree_of(install_), (std::vector<std::string>{"keep.txt", "tandrel", "velmora_desktop"}));

    const auto asked = server_.requests();
    // One check and one download. Installing works from the bytes handed over and asks the server
    // for nothing.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], "/api/updater/latest.json?platform=linux&arch=x86_64&current_version=0.0.2 application/json");
    EXPECT_EQ(asked[1], "/pkg.tar.gz application/octet-stream");
}

TEST_F(UpdaterRoundTrip, ABadSignatureOrTamperedPackageInstallsNothing) {
    offer("0.0.3", signature_);
    // A well-formed archive with the right file name, so the signature, made for the other
    // package, is the one thing that does not fit.
    server_.set("/pkg.tar.gz", {200, make_archive({file("velmora_desktop", "evil program")})});
    auto release = up::check(settings_);
    ASSERT_TRUE(release && release->has_value());
    auto tampered = up::download(settings_, **release);
    ASSERT_FALSE(tampered);
    EXPECT_NE(tampered.error().text.find("signature"), std::string::npos) << tampered.error().text;

    // The real package is back, so the refusal that follows comes from the key alone.
    server_.set("/pkg.tar.gz", {200, package_});
    auto wrong_key = settings_;
    // The key pair object is gone after this line, but its text is all that is needed here.
    wrong_key.pubkey = KeyPair(dir_ / "other").manifest_text();
    auto refused = up::download(wrong_key, **release);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("signature"), std::string::npos) << refused.error().text;

    // A signature that cannot even be decoded must be reported as a signature problem, like one
    // that does not match.
    auto garbled = **release;
    garbled.signature = "!!";
    EXPECT_NE(up::download(settings_, garbled).error().text.find("signature"), std::string::npos);
    EXPECT_EQ(read_file(install_ / "velmora_desktop"), "old program");
    // install was not called in this test, so the tree shows that refused downloads leave nothing
    // in the program folder.
    EXPECT_EQ(tree_of(install_), (std::vector<std::string>{"keep.txt", "velmora_desktop"}));
}

// What call answers for a user who may not change folder. Root may change any folder, so as root
// the call runs as "nobody" (the effective user alone, given back after it); any other user gets the
// folder read-only.
std::string as_user_who_cannot_change(const fs::path& folder, const std::function<std::string()>& call) {
    if (::geteuid() != 0) {
        // Write permission is given back after the call, or the temporary folder could not be
        // emptied at the end of the test.
        fs::permissions(folder, fs::perms::owner_write, fs::perm_options::remove);
        auto answer = call();
        fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
        return answer;
    }
    const uid_t nobody = 65534;
    // The real and the saved user stay root, which is what lets seteuid(0) work afterwards. On
    // failure the text returned matches no expected answer, so the test fails instead of passing
    // as root.
    if (::seteuid(nobody) != 0) return "seteuid failed";
    auto answer = call();
    if (::seteuid(0) != 0) std::abort();  // the rest of the tests would run as nobody
    return answer;
}

// A system install: the program folder belongs to root and its package manager. The update stops
// with the install failure before it downloads or changes anything.
TEST_F(UpdaterRoundTrip, AProgramFolderThisUserCannotChangeStopsTheUpdateFirst) {
    offer("0.0.3", signature_);
    auto release = up::check(settings_);
    ASSERT_TRUE(release && release->has_value());
    // Both calls run within one change of user, and their texts come back as one string with a
    // line each. install gets the package directly, since the refused download has none to give.
    const auto answers = as_user_who_cannot_change(install_, [&] {
        auto downloaded = up::download(settings_, **release);
        auto installed = up::install(settings_, package_);
        return (downloaded ? std::string("downloaded") : downloaded.error().text) + "\n" +
               (installed ? std::string("installed") : installed.error().text);
    });
    const auto refusal = "install: the program folder " + install_.string() +
                         " cannot be changed by this user (Permission denied); a program installed for the whole "
                         "system is updated by its package manager";
    // The same text twice: download and install refuse for the same reason and before any other.
    EXPECT_EQ(answers, refusal + "\n" + refusal);
    EXPECT_EQ(server_.requests().size(), 1u) << "only the check, no download";
    EXPECT_EQ(read_file(install_ / "velmora_desktop"), "old program");
    EXPECT_EQ(tree_of(install_), (std::vector<std::string>{"keep.txt", "velmora_desktop"}));
    // Back with the usual rights the same folder is accepted, so the refusal came from the user
    // and not from the folder.
    EXPECT_TRUE(up::check_install_dir(install_));
}

TEST_F(UpdaterRoundTrip, NoUpdateAndFailedChecks) {
    offer("0.0.2", signature_);
    // True only for a check that worked and found nothing. A failed check gives false, so it
    // cannot pass for "no update".
    auto no_update = [&] {
        const auto r = up::check(settings_);
        return r && !r->has_value();
    };
    EXPECT_TRUE(no_update());  // the same version is no update
    server_.set("/api/updater/latest.json", {204, ""});
    EXPECT_TRUE(no_update());
    // An error status and a body that is not JSON must both be failures, unlike the 204 before
    // them.
    server_.set("/api/updater/latest.json", {500, "oops"});
    EXPECT_FALSE(up::check(settings_));
    server_.set("/api/updater/latest.json", {200, "{not json"});
    EXPECT_FALSE(up::check(settings_));

    // Plain http is accepted for the loopback address, as the other tests show, but refused for
    // this host.
    auto insecure = settings_;
    insecure.endpoints = {"http://velmora.example/api/updater/latest.json"};
    EXPECT_EQ(up::check(insecure).error().text, "the update endpoint must use https");
}

// The running program as the facility sees it: its manifest, its path inside install_dir,
// and the page's channels, whose messages it keeps in the order they came.
class FakeApp : public webview::AppHandle {
public:
    // The manifest comes from the test; the version is fixed at 0.0.2, the same as in the
    // fixture's settings.
    FakeApp(nlohmann::json manifest, fs::path exe) : exe_(std::move(exe)) {
        ctx_.manifest = std::move(manifest);
        ctx_.version = "0.0.2";
    }
    const webview::AppContext& context() const override { return ctx_; }
    std::optional<fs::path> resource_dir() const override { return exe_.parent_path(); }
    std::optional<fs::path> executable_path() const override { return exe_; }
    // Does nothing, like restart, so a facility that asks for either cannot end the test program.
    void exit(int) override {}
    void restart() override {}
    webview::ChannelSender channel(std::int64_t id) override {
        // The sender keeps a pointer to this object, so the FakeApp must outlive whatever holds
        // one. Each message is stored as the channel's id, a space and the JSON, for example 7
        // {"event":"Finished"}; ordered_json keeps the fields in order, so tests can compare exact
        // text.
        return [this, id](const nlohmann::ordered_json& m) { received.push_back(std::to_string(id) + " " + m.dump()); };
    }
    std::vector<std::string> received;

private:
    void* state_ptr(std::type_index) override { return nullptr; }
    webview::AppContext ctx_;
    fs::path exe_;
};

// Calls a deferred operation and runs the event loop until it answers; what the page's
// channels received by then is recorded before the answer, as "answer".
webview::Reply call_and_wait(webview::Facility& facility, FakeApp& app, const char* op, const nlohmann::json& args) {
    std::optional<webview::Reply> answer;
    // The callback may run within this call or from a later turn of the loop; either way the loop
    // below ends once answer is set. It refers to locals of this function, which is fine as the
    // function does not return before it has run.
    facility.deferred.at(op)(app, args, [&](webview::Reply r) {
        app.received.push_back("answer");
        answer = std::move(r);
    });
    while (!answer) g_main_context_iteration(nullptr, TRUE);
    return *answer;
}

TEST_F(UpdaterRoundTrip, TheFacilityOffersInstallsAndSendsItsEventsBeforeItsAnswer) {
    offer("0.0.3", signature_);
    nlohmann::json manifest = {{"updater", {{"endpoints", settings_.endpoints}, {"pubkey", settings_.pubkey}}}};
    FakeApp app(manifest, install_ / "velmora_desktop");
    auto facility = webview::updater_facility();
    // Clears the messages first, so received holds just what the latest call sent.
    auto call = [&](const char* op, const nlohmann::json& args = nlohmann::json::object()) {
        app.received.clear();
        return call_and_wait(facility, app, op, args);
    };

    // No check has been made yet, so the id 1 is unknown.
    EXPECT_EQ(call("install", {{"rid", 1}}).error(), "updater: no such release; check again");
    // The event loop keeps running while the facility waits on the network.
    bool loop_ran = false;
    // The comma expression sets the flag and returns G_SOURCE_REMOVE, so the source runs once. It
    // fires during the check only if that check leaves the loop free.
    g_idle_add([](gpointer flag) { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; }, &loop_ran);
    auto offered = call("check");
    ASSERT_TRUE(offered) << offered.error();
    EXPECT_TRUE(loop_ran);
    // Compared as text, so the order of the fields is part of what is tested.
    EXPECT_EQ(
        offered->dump(),
        R"({"rid":1,"version":"0.0.3","currentVersion":"0.0.2","date":"2026-12-01T00:00:00Z","body":"min_version: 0.0.1"})");
    // The release's id must be a number; the same digit as a string is refused. The next line asks
    // the same of the channel's id.
    EXPECT_FALSE(call("download_and_install", {{"rid", "1"}}));
    EXPECT_FALSE(call("download_and_install", {{"rid", 1}, {"onEvent", "7"}}));
    auto done = call("download_and_install", {{"rid", 1}, {"onEvent", 7}});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, nlohmann::ordered_json(nullptr));
    const auto& got = app.received;
    // At least Started, one Progress, Finished and the answer; the lines below index into the list
    // on that basis.
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[0], R"(7 {"event":"Started","data":{"contentLength":)" + std::to_string(package_.size()) + "}}");
    EXPECT_EQ(got[got.size() - 2], R"(7 {"event":"Finished"})");
    EXPECT_EQ(got.back(), "answer");
    std::size_t received = 0;
    // Skips Started at 0 and the last two, Finished and the answer. With four messages just index
    // 1 is looked at. How the package is cut into pieces is not fixed, so their sum is compared.
    for (std::size_t i = 1; i + 2 < got.size(); ++i) {
        // Drops "7 ", the channel's id and the space.
        const auto event = nlohmann::json::parse(got[i].substr(2));
        ASSERT_EQ(event["event"], "Progress") << got[i];
        received += event["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(received, package_.size());
    EXPECT_EQ(read_file(install_ / "velmora_desktop"), "new program");

    // Without a channel the same work sends nothing.
    EXPECT_TRUE(call("download", {{"rid", 1}}));
    EXPECT_EQ(app.received, std::vector<std::string>{"answer"});
    EXPECT_TRUE(call("install", {{"rid", 1}}));
    // The install before this one used up the downloaded package, so a second one needs a new
    // download.
    EXPECT_EQ(call("install", {{"rid", 1}}).error(), "updater: nothing downloaded to install");

    server_.set("/api/updater/latest.json", {204, ""});
    EXPECT_EQ(call("check"), webview::Reply(nlohmann::ordered_json(nullptr)));
    // A check that finds no update also forgets the earlier release, so its id is unknown again.
    EXPECT_EQ(call("download", {{"rid", 1}}).error(), "updater: no such release; check again");
}

TEST_F(UpdaterRoundTrip, ASecondCallWhileOneRunsIsRefusedAndTheFacilityCancelsItsWorkWhenItGoes) {
    // A server that takes the request and never answers.
    shell_test::UpdateServer silent;
    // The third field is held: the request is taken and no reply comes.
    silent.set("/latest.json", {200, "", true});
    const auto endpoint = silent.origin() + "/latest.json";
    FakeApp app({{"updater", {{"endpoints", {endpoint}}, {"pubkey", settings_.pubkey}}}}, install_ / "velmora_desktop");

    // Declared outside the block, so a callback that came after the facility had gone would still
    // write to a living variable and be noticed.
    bool answered = false;
    std::chrono::steady_clock::time_point dropped;
    {
        auto facility = webview::updater_facility();
        // Starts a check that cannot finish. The loop is not run for it here, so it is still under
        // way when the next line makes a second call.
        facility.deferred.at("check")(app, nlohmann::json::object(), [&](webview::Reply) { answered = true; });
        EXPECT_EQ(call_and_wait(facility, app, "check", nlohmann::json::object()).error(),
                  "updater: another update call is under way");
        // Waits up to 500 times 10 ms, about five seconds, for the request to arrive, so the
        // facility is dropped in the middle of its work and not before it began. The iterations do
        // not block, or the loop could stay in one with nothing to do.
        for (int i = 0; i < 500 && silent.requests().empty(); ++i) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Taken just before the end of the block, so the difference below is the time the
        // facility's destructor needs.
        dropped = std::chrono::steady_clock::now();
    }
    // The silent server would hold the check for the whole I/O time limit (30 s).
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, std::chrono::seconds(2));
    // Runs whatever is still queued, so an answer on its way would arrive before the check below.
    while (g_main_context_iteration(nullptr, FALSE)) {}
    EXPECT_FALSE(answered) << "a call of a facility that has gone is never answered";
    // One request: the call that was refused did not reach the server.
    EXPECT_EQ(silent.requests(), std::vector<std::string>{"/latest.json"});
}

TEST(UpdaterManifest, PlatformLookupAndMissingFieldsHaveTheirTexts) {
    up::Settings s;
    s.current_version = "0.0.2";
    s.platform = {"linux", "x86_64", "tar"};
    auto parse = [&](const nlohmann::json& doc) { return up::parse_update_manifest(doc.dump(), s); };
    const nlohmann::json where = {{"url", "https://h/p"}, {"signature", "c2ln"}};
    // Both keys are present and the more specific one, with the bundle type, wins.
    EXPECT_EQ(
        parse({{"version", "0.0.3"},
               {"platforms", {{"linux-x86_64-tar", where}, {"linux-x86_64", {{"url", "other"}, {"signature", "x"}}}}}})
            .value()
            ->url,
        "https://h/p");
    // A manifest may also give the url and signature at its top level, with no platforms object.
    EXPECT_EQ(parse({{"version", "0.0.3"}, {"url", "https://h/q"}, {"signature", "c2ln"}}).value()->url, "https://h/q");
    // The text lists the keys that were tried, in the order of the lookup.
    EXPECT_EQ(parse({{"version", "0.0.3"}, {"platforms", {{"windows-x86_64", where}}}}).error().text,
              "None of the fallback platforms `linux-x86_64-tar, linux-x86_64` were found in the response `platforms` "
              "object");
    EXPECT_EQ(parse({{"version", "0.0.3"}, {"signature", "c2ln"}}).error().text,
              "the `url` field was not set on the updater response");
    EXPECT_EQ(parse({{"version", "0.0.3"}, {"url", "u"}}).error().text,
              "the `signature` field was not set on the updater response");
    // Without a version there is nothing to compare with the current one, so the manifest is
    // refused. So is a document whose top level is not an object.
    EXPECT_FALSE(parse({{"url", "u"}, {"signature", "s"}}));
    EXPECT_FALSE(parse(nlohmann::json::array()));
}

}  // namespace
