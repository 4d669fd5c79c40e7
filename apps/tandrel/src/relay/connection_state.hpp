// What one relay connection shares with the invocations it starts: the configuration, the writer and four
// maps, each behind its own mutex, created empty per connection and released with the connection and the
// last of its invocation tasks; and the read loop's own budget for the WARN of dropped terminal input.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "adapter/adapter.hpp"
#include "config.hpp"
#include "log_throttle.hpp"
#include "relay/cancel_switch.hpp"
#include "relay/grant_cache.hpp"
#include "relay/invocation_map.hpp"
#include "relay/writer.hpp"
#include "sync/channel.hpp"
#include "sync/oneshot.hpp"

namespace tandrel {

// The part of an approval response that goes to the waiting invocation.
struct ApprovalReply {
    std::string decision;
    std::string payload_b64;
    std::string signature_b64;
    std::string pubkey_b64;
};

using PendingApprovals = InvocationMap<sync::OneshotSender<ApprovalReply>>;
using CancelSenders = InvocationMap<CancelSender>;
using TerminalSenders = InvocationMap<sync::Sender<TerminalEvent>>;

// The configuration, the writer and the four maps, created in this order for every connection attempt.
// (Each invocation watches the program of its run itself: see ChildWatch.)
struct ConnectionState {
    std::shared_ptr<const Config> config;  // the relay task's, read by every invocation and copied by none
    RelayWriterPtr writer;
    std::shared_ptr<PendingApprovals> pending_approvals = std::make_shared<PendingApprovals>();
    std::shared_ptr<GrantCache> grant_cache = std::make_shared<GrantCache>();
    std::shared_ptr<CancelSenders> cancel_senders = std::make_shared<CancelSenders>();
    std::shared_ptr<TerminalSenders> terminal_senders = std::make_shared<TerminalSenders>();
    // Terminal input for a run whose channel is full: a few lines per window, then one with the count.
    // Used by the read loop alone.
    std::shared_ptr<ThrottledWarning> dropped_input = std::make_shared<ThrottledWarning>(
        log::kRelay, "terminal input dropped: channel full", "terminal input dropped: channel full; lines skipped", 5,
        std::chrono::seconds(10));
};

}  // namespace tandrel
