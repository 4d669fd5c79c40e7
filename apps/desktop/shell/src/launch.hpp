// Start-up of the desktop program: facilities, managed state, the command dispatcher,
// the application built from the embedded context, and its event loop.
#pragma once

namespace velmora_desktop_lib {

// Returns the program's exit code once the application has ended.
int launch_app();

}  // namespace velmora_desktop_lib
