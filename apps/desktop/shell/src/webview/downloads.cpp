/*
 * Follows each download of a web context through the signals of its download object. One Running
 * record per download carries the chosen path and the failure flag from handler to handler, and is
 * freed with the download object. The BoxPlace is shared by the context's downloads and belongs to
 * the signal connection that save_downloads_in_folder makes.
 */
#include "webview/downloads.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace webview {
namespace {

constexpr const char* kSavedTo = "文件已下载到：\n";
constexpr const char* kFailed = "下载失败：";

// One running download: where it goes, and whether it failed (WebKit says "finished" after that too).
struct Running {
    // Borrowed from the download-started connection, which frees it.
    const BoxPlace* place;
    std::string path;
    bool failed = false;
};

std::filesystem::path download_folder() {
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    // A configured folder that does not exist falls back to the home folder, like one that is not
    // configured.
    if (folder && *folder && std::filesystem::is_directory(folder)) return folder;
    return g_get_home_dir();
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* running = static_cast<Running*>(data);
    // Kept in the record because on_finished names this path in its notice.
    running->path = download_target(download_folder(), suggested ? suggested : "").string();
    gchar* uri = g_filename_to_uri(running->path.c_str(), nullptr, nullptr);
    if (uri) webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
    auto* running = static_cast<Running*>(data);
    // Set before the cancel test, so that on_finished stays silent after a cancelled download too.
    running->failed = true;
    // A download the page or the user cancelled is no failure to report.
    if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) return;
    show_notice(*running->place, std::string(kFailed) + (error ? error->message : "unknown error"));
}

void on_finished(WebKitDownload*, gpointer data) {
    auto* running = static_cast<Running*>(data);
    if (!running->failed) show_notice(*running->place, kSavedTo + running->path);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* running = new Running{.place = static_cast<const BoxPlace*>(data), .path = {}, .failed = false};
    g_signal_connect(download, "decide-destination", G_CALLBACK(&on_decide_destination), running);
    g_signal_connect(download, "failed", G_CALLBACK(&on_failed), running);
    g_signal_connect(download, "finished", G_CALLBACK(&on_finished), running);
    g_object_weak_ref(
        G_OBJECT(download), +[](gpointer r, GObject*) { delete static_cast<Running*>(r); }, running);
}

}  // namespace

std::filesystem::path download_target(const std::filesystem::path& folder, std::string_view suggested) {
    // Both kinds of slash end a folder part: "a/b\c.txt" gives "c.txt", and "a/" leaves nothing
    // and becomes "download".
    std::string name(suggested.substr(
        suggested.find_last_of("/\\") == std::string_view::npos ? 0 : suggested.find_last_of("/\\") + 1));
    if (name.empty() || name == "." || name == "..") name = "download";
    const std::filesystem::path first(name);
    // Only the last extension stays behind the number: "a.tar.gz" becomes "a.tar (1).gz".
    const auto stem = first.stem().string();
    const auto extension = first.extension().string();
    std::error_code ec;
    auto target = folder / first;
    // exists follows links and reports false for a dangling one, so is_symlink keeps that name
    // from being taken. With ec, an error counts as "not there" instead of throwing.
    for (int n = 1; std::filesystem::exists(target, ec) || std::filesystem::is_symlink(target, ec); ++n) {
        target = folder / (stem + " (" + std::to_string(n) + ")" + extension);
    }
    return target;
}

void save_downloads_in_folder(WebKitWebContext* context, BoxPlace place) {
    auto* downloads = new BoxPlace(std::move(place));
    g_signal_connect_data(
        context, "download-started", G_CALLBACK(&on_download_started), downloads,
        +[](gpointer d, GClosure*) { delete static_cast<BoxPlace*>(d); }, GConnectFlags{});
}

}  // namespace webview
