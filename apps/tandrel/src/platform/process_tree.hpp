// Ending a program together with everything it started. A program in a pseudo-terminal leads a session
// of its own, but what it starts need not stay in its process group: a job-control shell puts each job in
// a group of its own, `setsid` leaves the session, and a double fork leaves an orphan whose parent is
// gone. Signalling the group alone misses all of these.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include "platform/process.hpp"

namespace tandrel::platform {

// SIGKILL to `root` and to every process of its run: the members of its session, the processes that
// hold its terminal (`terminal`, the device path; empty for none) open, and every descendant of any of
// these. `root` must still be unreaped (alive or a zombie), so that its id is still its own. Blocks
// for a few scans of /proc. Refuses 0, 1 and ids beyond the pid range. False when nothing was
// signalled. The killed processes are reaped by their parents, or by whoever adopts them.
bool kill_process_tree(std::uint32_t root, std::string_view terminal);

// Ends `child`, a child of this program, and whatever it started, letting it end its own work first:
// SIGTERM, up to `grace` for it to exit, then kill_process_tree over what is left (the child itself
// when it is still running, the members of its session, every descendant still linked to it), then
// the child is reaped. Blocks for at most `grace` and a few scans. How the child ended, or the
// system's error when it is no child of this program.
std::expected<ExitStatus, ProcessError> end_process_tree(int child, std::chrono::milliseconds grace);

}  // namespace tandrel::platform
