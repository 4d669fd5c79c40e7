/*
 * Links each run to whoever may stop it: both classes change their state and a lasting stop flag
 * under one mutex, so a start and a stop end in a kill whichever comes first.
 */
#include "adapter/child_watch.hpp"

#include <utility>

#include "platform/process_tree.hpp"

namespace tandrel {

void ChildWatch::started(std::uint32_t pid, std::string terminal) {
    std::lock_guard lock(mutex_);
    pid_ = pid;
    terminal_ = std::move(terminal);
    if (stopped_) platform::kill_process_tree(pid, terminal_);
}

void ChildWatch::exited() {
    std::lock_guard lock(mutex_);
    pid_.reset();
    terminal_.clear();
}

std::optional<std::uint32_t> ChildWatch::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (pid_) platform::kill_process_tree(*pid_, terminal_);
    // Still set until exited() clears it, so a repeated stop() kills again and returns the same
    // id.
    return pid_;
}

std::shared_ptr<ChildWatch> ChildWatches::watch() {
    auto watch = std::make_shared<ChildWatch>();
    std::lock_guard lock(mutex_);
    if (stopping_) {
        watch->stop();  // nothing runs yet: this only marks it
        return watch;
    }
    // Finished runs leave expired entries; without this the list would grow with every invocation.
    std::erase_if(watches_, [](const std::weak_ptr<ChildWatch>& entry) { return entry.expired(); });
    watches_.push_back(watch);
    return watch;
}

void ChildWatches::stop_all() {
    std::vector<std::shared_ptr<ChildWatch>> live;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (const auto& entry : watches_)
            if (auto watch = entry.lock()) live.push_back(std::move(watch));
        watches_.clear();
    }
    // Runs outside the registry's lock, so slow kills don't block watch(); `live` keeps each watch
    // alive meanwhile.
    for (const auto& watch : live) watch->stop();
}

}  // namespace tandrel
