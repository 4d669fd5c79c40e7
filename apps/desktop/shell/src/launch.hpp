// Start-up of the desktop program: its command line (help and version), the one window per user,
// facilities, managed state, the command dispatcher, the application built from the embedded
// context, and its event loop.
#pragma once
#include <string_view>
#include <vector>

namespace velmora_desktop_lib {

// args: the command line without the program's name. Returns the program's exit code once the
// application has ended, at once for --help and --version and when another launch runs the window.
int launch_app(const std::vector<std::string_view>& args);

}  // namespace velmora_desktop_lib
