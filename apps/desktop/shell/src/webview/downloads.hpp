// Where the page's downloads ("下载" of an attachment) go, and the sign of it: each file is saved
// in the user's download folder (the home folder when there is none) under its own name, never
// over an existing file ("name (1).ext" and so on), and a box over the window says where it went,
// or that it failed and why.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "webview/dialogs.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace webview {

// The file a download suggested as suggested lands in, inside folder: the last part of the
// suggested name ("download" when nothing usable is left), numbered past the files already there.
std::filesystem::path download_target(const std::filesystem::path& folder, std::string_view suggested);

// Every download of the context's views from now on, with its notice in place.
void save_downloads_in_folder(WebKitWebContext* context, BoxPlace place);

}  // namespace webview
