// Ending a program together with everything it started. A program in a pseudo-terminal leads a session
// of its own, but what it starts need not stay in its process group: a job-control shell puts each job in
// a group of its own, `setsid` leaves the session, and a double fork leaves an orphan whose parent is
// gone. Signalling the group alone misses all of these.
#pragma once
#include <cstdint>
#include <string_view>

namespace tandrel::platform {

// SIGKILL to `root` and to every process of its run: the members of its session, the processes that
// hold its terminal (`terminal`, the device path; empty for none) open, and every descendant of any of
// these. `root` must still be unreaped (alive or a zombie), so that its id is still its own. Blocks
// for a few scans of /proc. Refuses 0, 1 and ids beyond the pid range. False when nothing was
// signalled. The killed processes are reaped by their parents, or by whoever adopts them.
bool kill_process_tree(std::uint32_t root, std::string_view terminal);

}  // namespace tandrel::platform
