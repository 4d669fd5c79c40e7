// The install layout and the packages, from this build's own programs: `cmake --install` into a
// temporary prefix, the installed programs run from there (the window under its own Xvfb), and
// scripts/package.sh with dpkg-deb and lintian on its Debian package.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"
#include "support/window_run.hpp"
#include "updater/extract.hpp"

// Last: Xlib's macros (None, Bool, Status) would change the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using nlohmann::json;
using shell_test::read_file;
using shell_test::value_of;

namespace {

// These three are initialised in order of declaration before main, so the manifest must stay above
// the strings read from it. Text that is not JSON throws here and ends the program before any test
// runs.
const json kManifest = json::parse(read_file(VELMORA_MANIFEST));
const std::string kIdentifier = kManifest["identifier"];
const std::string kVersion = kManifest["version"];

// Single quotes keep the shell from splitting or expanding a path with spaces or dollar signs. A
// path that itself holds a single quote would end the quoting early, so none may.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The exit code stays -1 when the pipe cannot be opened or the shell did not exit normally, so a
// comparison with 0 fails in both cases.
struct Ran {
    int exit_code = -1;
    std::string output;  // standard output and error
};

// Runs a command line of the test's own making (every path in it quoted).
Ran run(const std::string& command) {
    Ran ran;
    // The redirection is appended to the text and so binds to the last command only: pass one
    // simple command, since in "a && b" the errors of a would not be captured.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return ran;
    char buf[4096];
    // Reads to the end of the stream before pclose, so that a command with much output is not cut
    // off by a closed pipe. Appending by length keeps null bytes.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) ran.output.append(buf, n);
    const int status = ::pclose(pipe);
    ran.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// "path" for files, "path -> target" for links, below root, sorted.
std::vector<std::string> layout_of(const fs::path& root) {
    std::vector<std::string> entries;
    // The iterator does not descend into linked directories, and empty directories leave no entry
    // in the result.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const auto name = e.path().lexically_relative(root).string();
        // Links are tested first because is_directory follows them: a link to a directory would
        // otherwise be dropped from the list.
        if (e.is_symlink()) {
            entries.push_back(name + " -> " + fs::read_symlink(e.path()).string());
        } else if (!e.is_directory()) {
            entries.push_back(name);
        }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The value of "Key=" in a desktop entry.
std::string entry_value(const std::string& entry, const std::string& key) {
    // The newline before the key and the "=" after it make the match exact: "Name" finds neither
    // "GenericName=" nor "Name[de]=". A key on the very first line is not found; in a desktop
    // entry the group header stands there.
    const auto at = entry.find("\n" + key + "=");
    if (at == std::string::npos) return {};
    // Skips the newline, the key and the "=": for "Exec" found at 20 the value starts at 26.
    const auto from = at + key.size() + 2;
    // On a last line without a newline, find gives npos; the length is then larger than what is
    // left, and substr stops at the end of the text.
    return entry.substr(from, entry.find('\n', from) - from);
}

// Looks for the section's name in the raw bytes: an ELF file keeps its section names as text, and
// stripping removes this one together with the section. A program that held the same text as data
// would count as unstripped.
bool has_debug_info(const fs::path& program) { return read_file(program).find(".debug_info") != std::string::npos; }

class InstallTest : public ::testing::Test {
protected:
    // The paths below are built from dir in order of declaration, so it must stay the first
    // member. Each test gets a fixture of its own, and with it a fresh folder and a fresh install.
    velmora_test::TempDir dir;
    fs::path prefix = dir / "usr";
    fs::path programs = prefix / "lib" / "velmora";
    fs::path home = dir / "home";

    void SetUp() override {
        fs::create_directories(home);
        const auto installed = run("cmake --install " + quoted(VELMORA_BUILD_DIR) + " --prefix " + quoted(prefix));
        // A fatal failure in SetUp keeps the test's body from running, so the tests can rely on a
        // finished install.
        ASSERT_EQ(installed.exit_code, 0) << installed.output;
    }

    std::string with_home(const std::string& command) const {
        // Starting from an empty environment keeps the caller's own variables and home folder out
        // of the run. NO_COLOR asks for plain text, since the output is searched for exact words.
        return "env -i PATH=/usr/bin:/bin HOME=" + quoted(home) + " NO_COLOR=1 " + command;
    }
};

// A top-level window of the display, as a desktop's window list sees it.
struct ShownWindow {
    std::string name, instance, class_name;
    std::size_t colours = 0;  // distinct colours of its content, one pixel in 16 on each axis
};

// A window that goes away while it is looked at is no failure of the test.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Each call opens and closes a connection of its own, so the polling thread shares no Display with
// other code. A display that cannot be opened gives an empty list, which the caller treats as
// nothing shown yet.
std::vector<ShownWindow> shown_windows(const std::string& display) {
    std::vector<ShownWindow> shown;
    Display* x = XOpenDisplay(display.c_str());
    if (!x) return shown;
    // Xlib's default handler ends the process on an error, and a window can vanish between the
    // listing and the queries below. The handler holds for the whole process and stays set after
    // this function returns.
    XSetErrorHandler(&ignore_x_error);
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attrs;
        // Only direct children of the root are looked at. A window that is gone, or not mapped, is
        // skipped.
        if (!XGetWindowAttributes(x, children[i], &attrs) || attrs.map_state != IsViewable) continue;
        ShownWindow w;
        if (char* name = nullptr; XFetchName(x, children[i], &name) && name) {
            w.name = name;
            XFree(name);
        }
        if (XClassHint hint{}; XGetClassHint(x, children[i], &hint)) {
            w.instance = hint.res_name ? hint.res_name : "";
            w.class_name = hint.res_class ? hint.res_class : "";
            // Xlib allocates both strings, and the caller has to free them; the copies above are
            // taken first.
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
        // Without an image, for instance because the window has just gone, colours stays 0 and the
        // window still enters the list.
        if (XImage* image = XGetImage(x, children[i], 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap)) {
            std::set<unsigned long> colours;
            // An 800 by 600 window gives 50 samples across and 38 down, 1900 in all: enough to
            // tell a drawn page from a blank one without reading every pixel.
            for (int py = 0; py < attrs.height; py += 16) {
                for (int px = 0; px < attrs.width; px += 16) colours.insert(XGetPixel(image, px, py));
            }
            w.colours = colours.size();
            XDestroyImage(image);
        }
        shown.push_back(w);
    }
    if (children) XFree(children);
    XCloseDisplay(x);
    return shown;
}

}  // namespace

TEST_F(InstallTest, LaysOutOneProgramFolderWithTheLinksEntryIconsAndMetainfo) {
    const std::string icon = "/apps/" + kIdentifier + ".png";
    // The whole list is compared, so an extra file fails as well as a missing one. The expected
    // names must stand in byte order, as layout_of sorts them: 256x256 comes before 32x32.
    EXPECT_EQ(layout_of(prefix), (std::vector<std::string>{
                                     "bin/tandrel -> ../lib/velmora/tandrel",
                                     "bin/velmora -> ../lib/velmora/velmora_desktop",
                                     "lib/velmora/tandrel",
                                     "lib/velmora/velmora_desktop",
                                     "share/applications/" + kIdentifier + ".desktop",
                                     "share/icons/hicolor/128x128" + icon,
                                     "share/icons/hicolor/256x256" + icon,
                                     "share/icons/hicolor/32x32" + icon,
                                     "share/icons/hicolor/512x512" + icon,
                                     "share/metainfo/" + kIdentifier + ".metainfo.xml",
                                 }));
    for (const char* program : {"velmora_desktop", "tandrel"}) {
        EXPECT_EQ(::access((programs / program).c_str(), X_OK), 0) << program;
        EXPECT_FALSE(has_debug_info(programs / program)) << program << " is installed stripped";
    }
    // Without this check the stripped test above would also pass for a build that never had debug
    // information.
    EXPECT_TRUE(has_debug_info(VELMORA_RELEASE_PROGRAM)) << "the build keeps the debug information";

    const auto entry_file = prefix / "share/applications" / (kIdentifier + ".desktop");
    const auto validated = run("desktop-file-validate " + quoted(entry_file));
    EXPECT_EQ(validated.exit_code, 0) << validated.output;
    // The validator can print warnings and still exit with 0, so its output must be empty too.
    EXPECT_EQ(validated.output, "");
    const auto entry = read_file(entry_file);
    EXPECT_EQ(entry_value(entry, "Name"), "Velmora");
    EXPECT_EQ(entry_value(entry, "Exec"), "velmora");
    EXPECT_EQ(entry_value(entry, "Icon"), kIdentifier);
    EXPECT_EQ(entry_value(entry, "StartupWMClass"), kIdentifier);

    const auto metainfo = prefix / "share/metainfo" / (kIdentifier + ".metainfo.xml");
    // The option keeps the check from reaching for the network, so the result does not depend on a
    // connection.
    const auto checked = run("appstreamcli validate --no-net " + quoted(metainfo));
    EXPECT_EQ(checked.exit_code, 0) << checked.output;
}

TEST_F(InstallTest, TheInstalledDaemonAnswersItsVersionAndChecksTheSampleConfiguration) {
    // The daemon is run both through its link and by its real path, so a dangling link fails here.
    for (const auto& tandrel : {prefix / "bin/tandrel", programs / "tandrel"}) {
        const auto version = run(quoted(tandrel) + " --version");
        EXPECT_EQ(version.exit_code, 0) << version.output;
        EXPECT_EQ(version.output, "tandrel " + kVersion + "\n");
    }
    // Init runs through the link and doctor by the real path, both with the same temporary home:
    // doctor checks the file that init has just written.
    const auto init = run(with_home(quoted(prefix / "bin/tandrel") + " init"));
    ASSERT_EQ(init.exit_code, 0) << init.output;
    const auto config = home / ".velmora" / "tandrel.toml";
    ASSERT_TRUE(fs::exists(config));
    const auto doctor = run(with_home(quoted(programs / "tandrel") + " doctor --config " + quoted(config)));
    EXPECT_EQ(doctor.exit_code, 0) << doctor.output;
    EXPECT_NE(doctor.output.find("OK · config is valid"), std::string::npos) << doctor.output;
}

// The installed window, started by its launcher, shows the page under the class that its desktop
// entry names. What it finds of the daemon is asked through the page of the test build, placed in the
// installed program folder: the program that ships answers its page alone.
TEST_F(InstallTest, TheInstalledWindowOpensAndFindsTheDaemonOfItsProgramFolder) {
    shell_test::Xvfb xvfb;
    const auto env = shell_test::window_environment(xvfb, home, dir.path());
    const auto entry = read_file(prefix / "share/applications" / (kIdentifier + ".desktop"));
    const auto wm_class = entry_value(entry, "StartupWMClass");
    const auto launcher = prefix / "bin/velmora";

    // Written by the watcher thread and read here only after the join, so it needs no lock.
    std::optional<ShownWindow> seen;
    std::thread watcher([&] {
        // Shorter than the 120 handed to run_shell below, so the watcher gives up and ends the
        // window first.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& w : shown_windows(xvfb.display())) {
                // A page drawn with its text has many colours; an empty web view has one.
                if (w.name == "Velmora" && w.colours >= 16) seen = w;
            }
            if (seen) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        // Reached with or without a window seen: the launched program has to be ended in both
        // cases, since run_shell below waits for it.
        for (int pid : shell_test::processes_with_cmdline({launcher.string()})) ::kill(pid, SIGTERM);
    });
    const auto script = dir / "unused.js";  // the program that ships runs no script
    shell_test::write_file(script, "");
    const auto shown = shell_test::run_shell(launcher, script, env, {}, 120);
    watcher.join();
    ASSERT_TRUE(seen) << "no window titled Velmora showed its page; the program said:\n" << shown.stderr_text;
    EXPECT_EQ(seen->instance, wm_class);
    EXPECT_EQ(seen->class_name, wm_class);
    // SIGTERM is 15 on Linux, so the expected code is 143.
    EXPECT_EQ(shown.exit_code, 128 + SIGTERM) << "the orderly end on SIGTERM\n" << shown.stderr_text;

    const auto testshell = programs / "velmora_desktop_testshell";
    fs::copy_file(VELMORA_TESTSHELL, testshell);
    const auto config = home / ".velmora" / "tandrel.toml";
    const std::string good_config =
        "relay_url = \"ws://127.0.0.1:9/agent/connect\"\nauth_token = \"t\"\ndevice_id = \"ci\"\n";
    std::vector<int> daemons;
    // The page asks for the status, saves the configuration, and then starts the daemon on it.
    // T.go holds it between start and stop until the test has looked at the running process.
    // Dumping the configuration as JSON turns it into a script string with its quotes and newlines
    // escaped.
    const auto script_body = R"JS(
const I = window.__VELMORA_INTERNAL__;
report("status", await I.invoke("tandrel_status"));
await I.invoke("tandrel_save_config", { toml: )JS" +
                             json(good_config).dump() + R"JS( });
report("start", await I.invoke("tandrel_start"));
await T.go();
report("stop", await I.invoke("tandrel_stop"));
)JS";
    shell_test::write_file(script, shell_test::page_script("", script_body));
    const auto asked =
        shell_test::run_shell(testshell, script, env, [&](const std::string& report, shell_test::RunningShell& shell) {
            if (shell_test::tag_of(report) == "start") {
                // The full argument list is matched, so a daemon started from another folder or
                // with another configuration does not count.
                daemons = shell_test::await_processes(
                    {(programs / "tandrel").string(), "start", "--config", config.string()}, 1);
                shell.send("go");
            }
        });
    shell_test::expect_ran_through(asked);
    const auto status = value_of(asked, "status");
    EXPECT_EQ(status["available"], true);
    EXPECT_EQ(status["exe_path"], (programs / "tandrel").string());
    EXPECT_EQ(status["config_path"], config.string());
    EXPECT_EQ(value_of(asked, "start")["running"], true);
    EXPECT_EQ(daemons.size(), 1u) << "the installed tandrel runs with the configuration the window wrote";
    EXPECT_EQ(read_file(config), good_config);
    // The mask drops the set-id and sticky bits. What remains must be exactly 0600, as the file
    // holds the authentication token.
    EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(value_of(asked, "stop")["running"], false);
}

// The release's two packages, made by scripts/package.sh from this build's programs.
TEST_F(InstallTest, PackagesTheDebianPackageAndTheUpdatePackage) {
    const auto out = dir / "packages";
    const auto made = run(quoted(VELMORA_SOURCE_DIR "/scripts/package.sh") + " --from " + quoted(VELMORA_BUILD_DIR) +
                          " " + quoted(out));
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const std::string name = kManifest["package"]["name"];
    // Cuts the newline off a command's output, as it goes into a file name: "amd64\n" becomes
    // "amd64". Output without a newline is kept whole.
    const auto first_line = [](const std::string& command) {
        const auto text = run(command).output;
        return text.substr(0, text.find('\n'));
    };
    // The two names take the machine from different commands because the spellings differ: where
    // dpkg says amd64, uname says x86_64.
    const auto deb = out / (name + "_" + kVersion + "_" + first_line("dpkg --print-architecture") + ".deb");
    const auto update = out / (name + "_" + kVersion + "_linux-" + first_line("uname -m") + ".tar.gz");
    ASSERT_TRUE(fs::exists(deb)) << made.output;
    ASSERT_TRUE(fs::exists(update)) << made.output;

    const auto info = run("dpkg-deb --info " + quoted(deb));
    EXPECT_EQ(info.exit_code, 0) << info.output;
    // The trailing newline makes the version match in full: 1.2 is not found in a line that says
    // 1.2.1.
    EXPECT_NE(info.output.find(" Version: " + kVersion + "\n"), std::string::npos) << info.output;
    // Dependencies from the programs' libraries: the web view's and the C library's among them.
    EXPECT_NE(info.output.find(" Depends: "), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("libwebkit2gtk-4.1-0"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("libc6"), std::string::npos) << info.output;
    const auto contents = run("dpkg-deb --contents " + quoted(deb)).output;
    // The listing shows a link as "name -> target", so the arrow in the third entry also proves
    // that the launcher was packed as a link.
    for (const char* path : {"./usr/lib/velmora/velmora_desktop", "./usr/lib/velmora/tandrel", "./usr/bin/velmora ->",
                             "./usr/share/doc/velmora-desktop/copyright"}) {
        EXPECT_NE(contents.find(path), std::string::npos) << path << "\n" << contents;
    }
    const auto lint = run("lintian --fail-on error --tag-display-limit 0 " + quoted(deb));
    EXPECT_EQ(lint.exit_code, 0) << lint.output;
    // The newline put in front lets a tag on the very first line match as well.
    EXPECT_EQ(("\n" + lint.output).find("\nE: "), std::string::npos) << lint.output;

    // The update package in the form the updater installs: the program folder's files at its top.
    const auto unpacked = dir / "unpacked";
    const auto extracted = velmora_updater::extract_archive(read_file(update), unpacked);
    ASSERT_TRUE(extracted) << extracted.error().text;
    // Two bare names mean that the archive has no enclosing folder and carries neither links nor
    // desktop files.
    EXPECT_EQ(layout_of(unpacked), (std::vector<std::string>{"tandrel", "velmora_desktop"}));
    EXPECT_EQ(run(quoted(unpacked / "tandrel") + " --version").output, "tandrel " + kVersion + "\n");
}
