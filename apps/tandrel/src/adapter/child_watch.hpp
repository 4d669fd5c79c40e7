// The program that an invocation's run starts, as the invocation's cancel and the daemon's stop see it.
// The run reports the program once it has started and withdraws it once it has exited, before it is
// reaped, so that its process id is never signalled after it may have passed to another process. A
// stop is remembered: one that comes before the program has started ends it as soon as it starts.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tandrel {

class ChildWatch {
public:
    // The run's program has started: `pid` leads its session, `terminal` is the device it runs on.
    // After a stop, it is killed at once.
    void started(std::uint32_t pid, std::string terminal);
    // The program has exited and is about to be reaped.
    void exited();
    // Kills the program and everything it started, now or when it starts; the program's id when
    // one was running.
    std::optional<std::uint32_t> stop();

private:
    std::mutex mutex_;  // held while killing, so that the program cannot be reaped meanwhile
    std::optional<std::uint32_t> pid_;
    std::string terminal_;
    bool stopped_ = false;
};

// The watches of the invocations that are still running, so that the daemon's stop can end their
// programs before it waits for the runs.
class ChildWatches {
public:
    // A new watch, already stopped once `stop_all` has run.
    std::shared_ptr<ChildWatch> watch();
    // Stops every watch there is and every later one.
    void stop_all();

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<ChildWatch>> watches_;  // guarded by mutex_
    bool stopping_ = false;                           // likewise
};

}  // namespace tandrel
