// The invocation pipeline end to end through the scripted relay: gate and audit, trust scopes with
// confirm-once grants, signed approvals and each way they fail, cancellation wherever the invocation
// stands, and output forwarding.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <sqlite3.h>
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <mutex>

#include "adapter/builtin.hpp"
#include "approval.hpp"
#include "fixtures/temp_dir.hpp"
#include "gate/audit.hpp"
#include "gate/mod.hpp"
#include "gate/rate_limit.hpp"
#include "pipeline.hpp"
#include "platform/process.hpp"
#include "support/approval_signer.hpp"
#include "support/key_server.hpp"
#include "support/log_capture.hpp"
#include "support/process_probe.hpp"
#include "support/relay_task_runner.hpp"
#include "support/test_relay.hpp"
#include "sync/task.hpp"
#include "util/base64.hpp"
#include "util/sha256.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test_support::ApprovalSigner;
using test_support::LogCapture;
using test_support::TestHttpReply;
using test_support::TestRelay;
using test_support::TestRelayConnection;

// The daemon's wall clock starts at this fixed value and moves only when a test moves it, so
// expiry times can be compared exactly.
constexpr std::int64_t kStartMs = 1'800'000'000'000;
constexpr std::int64_t kHourMs = 3'600'000;

// Starts `sleep 300` in its own process group, reports it, and waits for it to end.
class SleeperAdapter final : public Adapter {
public:
    // Only a reference to the pid is kept, so the fixture's atomic has to outlive the adapter.
    explicit SleeperAdapter(std::string id, std::atomic<int>& pid) : Adapter(std::move(id)), pid_(pid) {}
    std::string_view kind() const override { return "test:sleeper"; }
    asio::awaitable<HealthReport> health() const override { co_return HealthReport{}; }
    asio::awaitable<InvokeResult> invoke(InvokeRequest request, OutputSender output) const override {
        platform::SpawnSpec plan;
        plan.path = "/bin/sleep";
        plan.argv = {"sleep", "300"};
        plan.environment = platform::current_environment();
        auto pid = platform::spawn_child(plan);
        if (!pid) co_return std::unexpected(AdapterError::failed(pid.error().text));
        // Reports the pid as soon as the child exists; a cancel needs it to find the process group
        // to kill.
        request.child->started(static_cast<std::uint32_t>(*pid), "");
        // Stored before "started" is sent, so a test that has seen that output can rely on reading
        // a valid pid.
        pid_ = *pid;
        co_await emit(output, OutputItem::out("started\n"));
        const int child = *pid;
        // Waiting for the child blocks a thread, so it is done on the blocking pool and not on the
        // thread that runs the coroutine. The lambda takes its own copies of the pid and the child
        // handle.
        co_await sync::run_blocking(*request.services->blocking_pool, [child, watch = request.child] {
            // WNOWAIT reports the exit but leaves the zombie in place, so the system cannot reuse
            // the pid yet. Only after exited() has been called does wait_child reap it; in the
            // opposite order a late kill could hit an unrelated process with the same number.
            siginfo_t info{};
            (void)::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
            watch->exited();  // before the reaping, as the contract asks
            return platform::wait_child(child);
        });
        co_await emit(output, OutputItem::end());
        co_return InvokeResult{};
    }

private:
    std::atomic<int>& pid_;
};

// Writes two chunks (one empty), then fails; a send after its End is never forwarded.
class FailingAdapter final : public Adapter {
public:
    using Adapter::Adapter;
    std::string_view kind() const override { return "test:failing"; }
    asio::awaitable<HealthReport> health() const override { co_return HealthReport{}; }
    // Should give exactly three frames: "partial" on stdout, an empty one on stderr, and the end
    // of output. The error returned after End can no longer reach the relay as output and is
    // expected in the log.
    asio::awaitable<InvokeResult> invoke(InvokeRequest, OutputSender output) const override {
        co_await emit(output, OutputItem::out("partial"));
        co_await emit(output, OutputItem::err(""));
        co_await emit(output, OutputItem::end());
        co_await emit(output, OutputItem::out("after the end"));
        co_return std::unexpected(AdapterError::failed("tool broke"));
    }
};

// Sends output and then drops its sender without an End.
class DroppingAdapter final : public Adapter {
public:
    using Adapter::Adapter;
    std::string_view kind() const override { return "test:dropping"; }
    asio::awaitable<HealthReport> health() const override { co_return HealthReport{}; }
    asio::awaitable<InvokeResult> invoke(InvokeRequest, OutputSender output) const override {
        // The numbered pieces make a lost or reordered one visible when the output is compared as
        // a single string. The missing End means the pipeline has to treat the closed channel as
        // the end.
        for (int i = 0; i < 100; ++i) co_await emit(output, OutputItem::out(std::to_string(i) + ","));
        co_return InvokeResult{};
    }
};

// Writes a line, then throws what its prompt names: a standard exception, an aborted operation of its
// own (not a cancel of the invocation), or something that is no exception class at all.
class ThrowingAdapter final : public Adapter {
public:
    using Adapter::Adapter;
    std::string_view kind() const override { return "test:throwing"; }
    asio::awaitable<HealthReport> health() const override { co_return HealthReport{}; }
    asio::awaitable<InvokeResult> invoke(InvokeRequest request, OutputSender output) const override {
        co_await emit(output, OutputItem::out("before\n"));
        // Asio reports a cancelled operation with this same error code, so the pipeline must not
        // take it for a cancel of the invocation. The test expects the reason "done" and not
        // "cancelled".
        if (request.prompt == "aborted operation") throw boost::system::system_error(asio::error::operation_aborted);
        // An int is not derived from std::exception, so only a catch-all handler can stop it.
        if (request.prompt == "no exception class") throw 42;
        throw std::runtime_error("broken");
    }
};

// Builds just the configuration side of an adapter. Whether a runnable adapter of that id exists
// is settled separately by the registry in start().
AdapterConfig entry(std::string id, TrustScope scope, std::string kind = "builtin") {
    AdapterConfig config;
    config.id = std::move(id);
    config.kind = std::move(kind);
    config.trust_scope = scope;
    return config;
}

// One audit row as the tests compare it. The reason is optional, so a NULL column stays distinct
// from an empty text.
struct AuditEntry {
    std::string caller, adapter, prompt, outcome;
    std::optional<std::string> reason;
    friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

// Reads through a separate read-only connection while the daemon's own log stays open. If the file
// cannot be opened the result is empty, the same as for a log without rows.
std::vector<AuditEntry> read_audit(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    std::vector<AuditEntry> rows;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return rows;
    sqlite3_stmt* stmt = nullptr;
    // Ordering by id returns the rows in the order they were written, which the comparisons depend
    // on.
    sqlite3_prepare_v2(db, "SELECT caller, adapter, prompt, outcome, reason FROM invocations ORDER BY id", -1, &stmt,
                       nullptr);
    auto text = [&](int column) {
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)));
    };
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        AuditEntry row{text(0), text(1), text(2), text(3), std::nullopt};
        // The type is checked first because sqlite3_column_text returns null for a NULL column,
        // and building a std::string from a null pointer is undefined.
        if (sqlite3_column_type(stmt, 4) != SQLITE_NULL) row.reason = text(4);
        rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// The frames of one invocation, up to and including its "output_eof".
struct InvocationFrames {
    // The frames are kept as received, while out and err hold the decoded data of the output
    // frames joined per stream.
    std::vector<json> frames;
    std::optional<json> approval_request;
    std::string out, err;
    std::string eof_reason;
};

class PipelineTest : public ::testing::Test {
protected:
    // Prepares configuration and keys but starts nothing, so a test can still add key replies or
    // choose its own limits before it calls start().
    void SetUp() override {
        audit_ = open_audit_log(dir_ / "audit.db").value();
        config_ = test_support::relay_test_config("");
        // The two ghost ids are configured here but never put in the registry, which lets a test
        // tell the trust decision from the adapter lookup.
        for (auto [id, scope] : std::vector<std::pair<std::string, TrustScope>>{
                 {"echo-each", TrustScope::ConfirmEach},
                 {"echo-once", TrustScope::ConfirmOnce},
                 {"echo-deny", TrustScope::Deny},
                 {"ghost-deny", TrustScope::Deny},
                 {"ghost-each", TrustScope::ConfirmEach},
                 {"sleeper", TrustScope::Auto},
                 {"failing", TrustScope::Auto},
                 {"dropping", TrustScope::Auto},
                 {"throwing", TrustScope::Auto},
             })
            config_.adapter.push_back(entry(id, scope));
        // Registers the signer's public key for user-1, the default caller, so approvals signed
        // with signer_ verify unless a test changes something.
        set_keys("user-1", TestHttpReply{200, "OK", test_support::KeyServer::keys_body({signer_.public_key_b64()})});
    }

    void set_keys(const std::string& user, TestHttpReply reply) {
        // The relay's HTTP handler takes the same mutex, so replies can be added or replaced while
        // the relay is running.
        std::lock_guard lock(keys_mutex_);
        key_replies_["/auth/users/" + user + "/pubkeys"] = std::move(reply);
    }

    // Starts the relay and the relay task, and registers the connection.
    void start(std::uint32_t rate_per_min = 1000, std::chrono::milliseconds approval_wait = 10s) {
        test_support::TestRelayOptions relay_options;
        relay_options.http = [this](const std::string& target) {
            std::lock_guard lock(keys_mutex_);
            auto it = key_replies_.find(target);
            // A path without an entry gets the default reply, which the approval test sees as 404
            // Not Found.
            return it == key_replies_.end() ? TestHttpReply{} : it->second;
        };
        relay_ = std::make_unique<TestRelay>(relay_options);
        // The address is known only once the test relay exists, so it has to be filled in before
        // the daemon is built from config_.
        config_.relay_url = relay_->url();

        auto registry = std::make_shared<AdapterRegistry>();
        for (const char* id : {"echo-builtin", "echo-each", "echo-once", "echo-deny"})
            registry->push_back(std::make_shared<EchoAdapter>(id));
        registry->push_back(std::make_shared<SleeperAdapter>("sleeper", sleeper_pid_));
        registry->push_back(std::make_shared<FailingAdapter>("failing"));
        registry->push_back(std::make_shared<DroppingAdapter>("dropping"));
        registry->push_back(std::make_shared<ThrowingAdapter>("throwing"));

        auto gate = std::make_shared<Gate>();
        // Only paths under the temporary directory pass the gate; /etc/passwd serves as the path
        // outside.
        gate->allowed_roots = {dir_.path()};
        gate->limiter = std::make_shared<RateLimiter>(rate_per_min);
        gate->audit = audit_;

        RelayOptions options = test_support::fast_relay_options();
        options.timings.approval_wait = approval_wait;
        // Approval expiry, time windows and grants read now_ms_, so a test can jump an hour ahead
        // without waiting.
        options.wall_clock_ms = [this] { return now_ms_.load(); };
        daemon_ = std::make_unique<test_support::RelayTaskRunner>(config_, options, registry, gate,
                                                                  std::vector<std::filesystem::path>{dir_.path()});
        conn_ = relay_->accept();
        ASSERT_TRUE(conn_);
        // The daemon's first frame is read and dropped here; the reply after it completes the
        // registration, and only then do tests send invocations.
        ASSERT_TRUE(conn_->next_json());
        conn_->send_text(R"({"op":"registered","conn_id":1})");
    }

    void invoke(const std::string& id, const std::string& adapter, const std::string& prompt,
                const std::string& caller = "user-1") {
        conn_->send_text(test_support::invoke_frame(id, adapter, prompt, caller));
    }

    // Frames for `id` until its end of output; the approval request, if one comes first, is answered
    // by `on_request` (nothing is answered when it is empty).
    InvocationFrames collect(const std::string& id, std::function<void(const json&)> on_request = {}) {
        // Reads frames until the end of output for id. Frames of other invocations met on the way
        // are dropped for good, so concurrent invocations cannot be collected one after the other.
        InvocationFrames run;
        for (;;) {
            auto frame = conn_->next_json(20s);
            // After 20 s without a frame the test is marked as failed and the partial run
            // returned, so a missing end of output does not hang the suite.
            if (!frame) {
                ADD_FAILURE() << "no end of output for " << id;
                return run;
            }
            if (frame->value("invocation_id", "") != id) continue;
            run.frames.push_back(*frame);
            const std::string op = (*frame)["op"];
            if (op == "approval_request") {
                run.approval_request = *frame;
                if (on_request) on_request(*frame);
            } else if (op == "output") {
                // Each frame's data is base64 of its own and is decoded separately before being
                // joined.
                const auto data = base64_decode_strict((*frame)["data"].get<std::string>()).value();
                ((*frame)["stream"] == "stdout" ? run.out : run.err) += data;
            } else if (op == "output_eof") {
                run.eof_reason = (*frame)["reason"];
                return run;
            }
        }
    }

    // Asks for the invocation list until it is empty, as the last task's clean-up ends; false if it never is.
    bool none_active() {
        // Polling is needed because the end of output may arrive before the task has removed its
        // entries. It makes up to 200 attempts with 10 ms pauses, about two seconds plus the
        // replies.
        for (int i = 0; i < 200; ++i) {
            conn_->send_text(R"({"op":"invocation_list_query"})");
            auto list = conn_->wait_for_op("invocation_list");
            if (!list) return false;
            if ((*list)["active"].empty()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Builds the payload that should be accepted for this request: identity fields and prompt hash
    // copied from it, decision "approve", time stamp now. Tests change one field at a time to
    // reach a particular check.
    ApprovalPayload payload_for(const json& request) const {
        ApprovalPayload payload;
        payload.invocation_id = request["invocation_id"];
        payload.caller_user_id = request["caller_user_id"];
        payload.room_id = request["room_id"];
        payload.adapter_id = request["adapter_id"];
        payload.prompt_sha256 = request["prompt_sha256"];
        payload.decision = "approve";
        payload.ts = now_ms_.load();
        return payload;
    }

    // The decision given here is a frame field outside the signed payload, so a test can send
    // "deny" together with a correctly signed "approve".
    void respond(const json& request, const test_support::SignedTexts& signed_texts,
                 const std::string& decision = "approve") {
        conn_->send_text(json{{"op", "approval_response"},
                              {"invocation_id", request["invocation_id"]},
                              {"decision", decision},
                              {"payload_b64", signed_texts.payload_b64},
                              {"signature_b64", signed_texts.signature_b64},
                              {"pubkey_b64", signed_texts.pubkey_b64},
                              {"caller_device", request["caller_user_id"]}}
                             .dump());
    }

    // Approves the request with a valid signature of the caller's registered key.
    std::function<void(const json&)> approve() {
        // The payload is built only when the request arrives, so it carries that request's ids and
        // the clock value of that moment.
        return [this](const json& request) {
            respond(request, test_support::sign_approval(signer_, payload_for(request)));
        };
    }

    velmora_test::TempDir dir_;
    std::shared_ptr<AuditLog> audit_;
    Config config_;
    ApprovalSigner signer_ = ApprovalSigner::from_byte(7);
    // Atomic because tests change it while the running daemon reads it.
    std::atomic<std::int64_t> now_ms_{kStartMs};
    std::atomic<int> sleeper_pid_{0};
    std::mutex keys_mutex_;
    std::map<std::string, TestHttpReply> key_replies_;
    // Members are destroyed in reverse order: the connection goes first, then the daemon, then the
    // relay it talks to. The pid, keys and clock declared above are used by both and go after
    // them.
    std::unique_ptr<TestRelay> relay_;
    std::unique_ptr<test_support::RelayTaskRunner> daemon_;
    std::shared_ptr<TestRelayConnection> conn_;
};

TEST_F(PipelineTest, GateDecidesTheAuditRowBeforeAnyFrame) {
    LogCapture logs;
    // With three passes a minute, g-1, g-2 and g-3 use up the window even though g-2 is denied for
    // its path. A refusal by the path check therefore costs a pass too.
    start(/*rate_per_min=*/3);
    invoke("g-1", "echo-builtin", "cat " + (dir_ / "notes.txt").string());
    InvocationFrames allowed = collect("g-1");
    EXPECT_EQ(allowed.out, "cat " + (dir_ / "notes.txt").string() + "\n");
    EXPECT_EQ(allowed.eof_reason, "done");

    invoke("g-2", "echo-builtin", "cat /etc/passwd");
    InvocationFrames outside = collect("g-2");
    // The notice goes to the error stream and the empty output shows that the echo adapter was not
    // run. The reason is still "done", since a denial is a normal end.
    EXPECT_EQ(outside.err, "[gate] denied: path outside sandbox: /etc/passwd\n");
    EXPECT_EQ(outside.out, "");
    EXPECT_EQ(outside.eof_reason, "done");

    invoke("g-3", "echo-builtin", "fine");
    EXPECT_EQ(collect("g-3").eof_reason, "done");
    // The fourth in the minute is refused by the rate limit, which comes before the path check.
    invoke("g-4", "echo-builtin", "cat /etc/passwd");
    InvocationFrames limited = collect("g-4");
    // g-4 names the same forbidden path as g-2, so getting this notice and not the path one proves
    // which check runs first.
    EXPECT_EQ(limited.err, "[gate] denied: rate limited (>3/min for user-1)\n");
    // Another caller has a window of its own.
    invoke("g-5", "echo-builtin", "hi", "user-2");
    EXPECT_EQ(collect("g-5").out, "hi\n");

    // Five invocations give five rows, denied ones included, each holding the full prompt and, for
    // a denial, the reason without the "[gate] denied: " prefix.
    const std::vector<AuditEntry> expected = {
        {"user-1", "echo-builtin", "cat " + (dir_ / "notes.txt").string(), "allowed", std::nullopt},
        {"user-1", "echo-builtin", "cat /etc/passwd", "denied", "path outside sandbox: /etc/passwd"},
        {"user-1", "echo-builtin", "fine", "allowed", std::nullopt},
        {"user-1", "echo-builtin", "cat /etc/passwd", "denied", "rate limited (>3/min for user-1)"},
        {"user-2", "echo-builtin", "hi", "allowed", std::nullopt},
    };
    EXPECT_EQ(read_audit(dir_ / "audit.db"), expected);
    // wait_for gives an empty string when no matching line turns up, hence the comparison with "".
    EXPECT_NE(logs.wait_for({"WARN", "gate denied invocation", "adapter_id=echo-builtin", "caller_device=user-1",
                             "reason=rate limited (>3/min for user-1)"}),
              "");
}

TEST_F(PipelineTest, TrustScopeIsDecidedBeforeTheAdapterIsLookedUp) {
    LogCapture logs;
    start();
    invoke("d-1", "echo-deny", "x");
    InvocationFrames denied = collect("d-1");
    EXPECT_EQ(denied.err, "[approval] adapter echo-deny is denied by config\n");
    EXPECT_EQ(denied.out, "");
    EXPECT_FALSE(denied.approval_request);

    invoke("d-2", "ghost-deny", "x");
    // This id has no adapter in the registry, yet the notice is the configured denial, so the
    // lookup cannot have come first.
    EXPECT_EQ(collect("d-2").err, "[approval] adapter ghost-deny is denied by config\n");

    // Not configured at all: auto, and no adapter either: the end of output alone.
    invoke("d-3", "never-configured", "x");
    InvocationFrames missing = collect("d-3");
    ASSERT_EQ(missing.frames.size(), 1u);
    // nlohmann::json sorts object keys, so the dump has a fixed alphabetical order whatever order
    // the frame was sent in.
    EXPECT_EQ(missing.frames[0].dump(),
              R"({"adapter_id":"never-configured","invocation_id":"d-3","op":"output_eof","reason":"done"})");
    EXPECT_NE(logs.wait_for({"WARN", "no such adapter; send eof", "adapter_id=never-configured"}), "");

    // Configured confirm-each but absent from the registry: approval first, then the end alone.
    invoke("d-4", "ghost-each", "x");
    InvocationFrames ghost = collect("d-4", approve());
    ASSERT_TRUE(ghost.approval_request);
    // The two frames are the approval request and the end of output. No error frame tells the
    // caller that the adapter is missing.
    EXPECT_EQ(ghost.frames.size(), 2u);
    EXPECT_EQ(ghost.eof_reason, "done");

    EXPECT_NE(logs.wait_for({"WARN", "trust_scope=deny, refusing", "adapter_id=echo-deny"}), "");
    // Refusals of the trust scope are audited as allowed: the row records the gate's decision.
    for (const auto& row : read_audit(dir_ / "audit.db")) EXPECT_EQ(row.outcome, "allowed");
}

TEST_F(PipelineTest, ConfirmEachAsksForASignedApprovalEveryTime) {
    LogCapture logs;
    start();
    // Quotes and non-ASCII text make sure that the hash covers the prompt's raw bytes and not its
    // escaped JSON form.
    const std::string prompt = "deploy \"prod\" 现在";
    // The same prompt runs twice and must ask twice, because confirm-each keeps no grant between
    // invocations.
    for (const std::string id : {"e-1", "e-2"}) {
        invoke(id, "echo-each", prompt);
        InvocationFrames run = collect(id, approve());
        ASSERT_TRUE(run.approval_request);
        const json& request = *run.approval_request;
        std::vector<std::string> keys;  // as written, not as a sorted map reads them
        // The raw frame texts are parsed again with ordered_json, which keeps the order as sent.
        // The frame that collect returned has already lost it.
        for (const auto& text : conn_->texts_so_far()) {
            auto frame = nlohmann::ordered_json::parse(text);
            if (frame["op"] != "approval_request" || frame["invocation_id"] != id) continue;
            for (const auto& [key, value] : frame.items()) keys.push_back(key);
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"op", "invocation_id", "caller_user_id", "room_id", "adapter_id",
                                                  "prompt", "prompt_sha256", "expires_at"}));
        EXPECT_EQ(request["caller_user_id"], "user-1");
        EXPECT_EQ(request["room_id"], "room-1");
        EXPECT_EQ(request["prompt"], prompt);
        EXPECT_EQ(request["prompt_sha256"], sha256_hex(prompt));
        // The expiry is the clock at the request plus the approval wait, here the default 10 s of
        // start().
        EXPECT_EQ(request["expires_at"], kStartMs + 10'000);
        EXPECT_EQ(run.out, prompt + "\n");
        EXPECT_EQ(run.err, "");
    }
    EXPECT_NE(logs.wait_for(
                  {"INFO", "approval-request sent, awaiting response", "invocation_id=e-2", "caller_device=user-1"}),
              "");
    EXPECT_NE(logs.wait_for({"INFO", "approval verified, proceeding", "invocation_id=e-2"}), "");
    // Two fetches for two approvals: the key list is asked for anew each time, so a key withdrawn
    // in between would be noticed.
    EXPECT_EQ(relay_->http_targets(),
              (std::vector<std::string>{"/auth/users/user-1/pubkeys", "/auth/users/user-1/pubkeys"}));
}

TEST_F(PipelineTest, ConfirmOnceGrantLastsAnHourPerCallerAndAdapter) {
    LogCapture logs;
    start();
    invoke("o-1", "echo-once", "a");
    InvocationFrames first = collect("o-1", approve());
    ASSERT_TRUE(first.approval_request);
    EXPECT_EQ(first.out, "a\n");
    EXPECT_NE(logs.wait_for({"INFO", "confirm-once: grant 已颁发 (1h)", "adapter_id=echo-once", "caller_device=user-1",
                             "new_exp=" + std::to_string(kStartMs + kHourMs)}),
              "");

    // The clock moves 3,540,001 ms ahead, leaving 59,999 ms of the hour. Both displays round down,
    // to "0m" in the notice and 59 in the log.
    now_ms_ += kHourMs - 59'999;  // 59,999 ms left: 0 minutes, 59 seconds
    invoke("o-2", "echo-once", "b");
    InvocationFrames cached = collect("o-2");
    EXPECT_FALSE(cached.approval_request);
    EXPECT_EQ(cached.err, "[approval] confirm-once 缓存放行 (剩余 0m)\n");
    EXPECT_EQ(cached.out, "b\n");
    EXPECT_NE(logs.wait_for({"INFO", "confirm-once: grant 命中, 跳过审批", "expires_in_s=59"}), "");

    // Another caller, or another scope on the same caller, asks again.
    set_keys("user-2", TestHttpReply{200, "OK", test_support::KeyServer::keys_body({signer_.public_key_b64()})});
    // The grant held by user-1 must not cover user-2, although both adapter and signing key are
    // the same.
    invoke("o-3", "echo-once", "c", "user-2");
    EXPECT_TRUE(collect("o-3", approve()).approval_request);

    // A grant whose expiry equals now is not live; a failed approval leaves the expired grant in place.
    now_ms_ = kStartMs + kHourMs;
    // The grant ran from kStartMs for one hour, so now equals its expiry to the millisecond and
    // approval must be asked for again.
    invoke("o-4", "echo-once", "d");
    InvocationFrames refused = collect("o-4", [this](const json& request) {
        respond(request, test_support::sign_approval(signer_, payload_for(request)), "deny");
    });
    ASSERT_TRUE(refused.approval_request);
    EXPECT_EQ(refused.err, "[approval] rejected (decision=deny)\n");
    // Asking once more shows that the refused attempt did not create or renew a grant.
    invoke("o-5", "echo-once", "e");
    InvocationFrames renewed = collect("o-5", approve());
    ASSERT_TRUE(renewed.approval_request);
    EXPECT_EQ(renewed.out, "e\n");
    // The grant from o-5 started at the new clock value, so after 30 minutes another 30 of its 60
    // remain.
    now_ms_ += 30 * 60'000;
    invoke("o-6", "echo-once", "f");
    EXPECT_EQ(collect("o-6").err, "[approval] confirm-once 缓存放行 (剩余 30m)\n");
}

TEST_F(PipelineTest, EveryApprovalFaultRefusesTheRun) {
    LogCapture logs;
    set_keys("nokeys", TestHttpReply{200, "OK", test_support::KeyServer::keys_body({})});
    set_keys("garbage", TestHttpReply{200, "OK", "<html>not json</html>", "text/html"});
    // Valid JSON behind a byte-order mark. The strict reader refuses it, so the key list counts as
    // unreadable although a valid key is in it.
    set_keys("bom",
             TestHttpReply{200, "OK", "\xEF\xBB\xBF" + test_support::KeyServer::keys_body({signer_.public_key_b64()})});
    // A key pair that is in none of the key lists; what it signs is correctly signed but by an
    // unknown key.
    const ApprovalSigner stranger = ApprovalSigner::from_byte(9);
    // One second keeps the "no reply" case short and is the figure shown in its notice. The high
    // rate limit keeps the gate out of the way.
    start(1000, /*approval_wait=*/1s);

    // An empty answer means that nobody replies to the request, which leads to the timeout.
    struct Case {
        std::string name;
        std::string caller = "user-1";
        std::function<void(const json&)> answer;
        std::string notice;  // after "[approval] "
    };
    // Makes an answer that alters the payload before signing it. The signature is thus valid for
    // the altered content, and the refusal has to come from the field check under test. Without a
    // key argument the registered signer is used; a key passed in must outlive the cases.
    auto signed_with = [this](std::function<void(ApprovalPayload&)> change, const ApprovalSigner* key = nullptr) {
        return [this, change, key](const json& request) {
            ApprovalPayload payload = payload_for(request);
            change(payload);
            respond(request, test_support::sign_approval(key ? *key : signer_, payload));
        };
    };
    // The refusals fall in three groups: the plain decision of the frame, which must be exactly
    // "approve" with case counting; the fetch of the caller's keys; and the checks on the signed
    // payload. Both time cases lie 60,001 ms from the daemon's clock, one on each side, so the
    // window holds for the future as well as the past.
    const std::vector<Case> cases = {
        {"refused", "user-1",
         [this](const json& r) { respond(r, test_support::sign_approval(signer_, payload_for(r)), "deny"); },
         "rejected (decision=deny)"},
        {"case matters", "user-1",
         [this](const json& r) { respond(r, test_support::sign_approval(signer_, payload_for(r)), "Approve"); },
         "rejected (decision=Approve)"},
        {"no reply", "user-1", {}, "timeout after 1s"},
        {"keys 404", "missing", signed_with([](ApprovalPayload&) {}), "fetch pubkeys: http: status 404 Not Found"},
        {"no keys", "nokeys", signed_with([](ApprovalPayload&) {}),
         "caller nokeys has no registered pubkey; cannot approve"},
        {"bad base64", "user-1",
         [this](const json& r) {
             auto texts = test_support::sign_approval(signer_, payload_for(r));
             texts.payload_b64 = "not base64!";
             respond(r, texts);
         },
         "verify: signature/pubkey base64 invalid"},
        {"unregistered key", "user-1", signed_with([](ApprovalPayload&) {}, &stranger),
         "verify: issuer 没有此 pubkey 或已被撤销"},
        {"other caller", "user-1", signed_with([](ApprovalPayload& p) { p.caller_user_id = "user-2"; }),
         "verify: caller_user_id 不匹配 invocation 来源"},
        {"other invocation", "user-1", signed_with([](ApprovalPayload& p) { p.invocation_id = "other"; }),
         "verify: payload.invocation_id mismatch"},
        {"other room", "user-1", signed_with([](ApprovalPayload& p) { p.room_id = "room-9"; }),
         "verify: payload.room_id mismatch"},
        {"other adapter", "user-1", signed_with([](ApprovalPayload& p) { p.adapter_id = "echo-builtin"; }),
         "verify: payload.adapter_id mismatch"},
        {"other prompt", "user-1", signed_with([](ApprovalPayload& p) { p.prompt_sha256 = sha256_hex("other"); }),
         "verify: prompt sha256 mismatch (replay or wrong prompt)"},
        {"stale", "user-1", signed_with([this](ApprovalPayload& p) { p.ts = now_ms_.load() - 60'001; }),
         "verify: ts out of acceptable window"},
        {"future", "user-1", signed_with([this](ApprovalPayload& p) { p.ts = now_ms_.load() + 60'001; }),
         "verify: ts out of acceptable window"},
        {"signed refusal", "user-1", signed_with([](ApprovalPayload& p) { p.decision = "deny"; }),
         "verify: decision != approve"},
        {"payload after a byte-order mark", "user-1",
         [this](const json& r) {
             // The signature is made over the bytes including the mark, so it is genuine and the
             // refusal comes from the strict decoding of the payload.
             const std::string bytes = "\xEF\xBB\xBF" + test_support::canonical_payload_json(payload_for(r));
             respond(
                 r, test_support::SignedTexts{base64_encode(bytes), signer_.sign_b64(bytes), signer_.public_key_b64()});
         },
         "verify: payload decode failed"},
        {"key list after a byte-order mark", "bom", signed_with([](ApprovalPayload&) {}),
         "fetch pubkeys: http: response body could not be decoded"},
        {"tampered", "user-1",
         [this](const json& r) {
             // The signature belongs to the first payload, but the payload sent has a time stamp
             // one millisecond later. That is still well inside the window, so only the signature
             // can give the change away.
             auto texts = test_support::sign_approval(signer_, payload_for(r));
             ApprovalPayload other = payload_for(r);
             other.ts += 1;
             texts.payload_b64 = base64_encode(test_support::canonical_payload_json(other));
             respond(r, texts);
         },
         "verify: ed25519 verify failed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Numbering follows the table, so the third case, "no reply", is f-3. The late answer sent
        // after the loop relies on that id, so rows put before it would break the link.
        const std::string id = "f-" + std::to_string(++n);
        invoke(id, "echo-each", "run it", c.caller);
        InvocationFrames run = collect(id, c.answer);
        // The request goes out in each case, even for callers whose keys are missing or
        // unreadable, so a key problem does not prevent the question from being asked.
        ASSERT_TRUE(run.approval_request);
        EXPECT_EQ(run.err, "[approval] " + c.notice + "\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.eof_reason, "done");
        EXPECT_NE(logs.wait_for({"WARN", "approval failed", "adapter_id=echo-each", "reason=" + c.notice}), "");
    }
    // A reply after the wait ran out finds nothing.
    conn_->send_text(R"({"op":"approval_response","invocation_id":"f-3","decision":"approve","payload_b64":"",)"
                     R"("signature_b64":"","pubkey_b64":""})");
    EXPECT_NE(logs.wait_for({"DEBUG", "approval response for unknown invocation (race / not us)", "invocation_id=f-3"}),
              "");
    // The garbage key answer fails the fetch as well.
    invoke("f-g", "echo-each", "run it", "garbage");
    InvocationFrames garbage = collect("f-g", signed_with([](ApprovalPayload&) {}));
    // Only the start is compared, because the rest is the wording of the decoding fault.
    EXPECT_EQ(garbage.err.rfind("[approval] fetch pubkeys: http: ", 0), 0u) << garbage.err;
}

TEST_F(PipelineTest, CancelEndsTheInvocationWhereverItStands) {
    LogCapture logs;
    start();
    // During the approval wait.
    invoke("c-1", "echo-each", "x");
    // The cancel is sent in answer to the approval request, which makes sure that the invocation
    // is in its approval wait when the cancel arrives.
    InvocationFrames waiting = collect(
        "c-1", [this](const json&) { conn_->send_text(R"({"op":"cancel_invocation","invocation_id":"c-1"})"); });
    ASSERT_TRUE(waiting.approval_request);
    EXPECT_EQ(waiting.err, "[cancel] 已取消\n");
    EXPECT_EQ(waiting.eof_reason, "cancelled");
    EXPECT_NE(logs.wait_for({"INFO", "cancel signal delivered", "invocation_id=c-1"}), "");
    EXPECT_NE(logs.wait_for({"INFO", "invocation cancel signal received", "invocation_id=c-1"}), "");

    // During a run: the program it started is killed with its process group.
    invoke("c-2", "sleeper", "");
    // Takes the "started" frame off the connection. The pid is stored before that output is sent,
    // so it can be read right after; collect later sees only what follows the cancel.
    auto started = conn_->wait_for_op("output");
    ASSERT_TRUE(started);
    const int pid = sleeper_pid_.load();
    ASSERT_GT(pid, 0);
    // Confirms that the child is alive first, since otherwise its death after the cancel would
    // prove nothing.
    EXPECT_FALSE(test_support::process_is_dead(pid));
    conn_->send_text(R"({"op":"cancel_invocation","invocation_id":"c-2"})");
    InvocationFrames running = collect("c-2");
    EXPECT_EQ(running.err, "[cancel] 已取消\n");
    EXPECT_EQ(running.eof_reason, "cancelled");
    // The end of output may come before the kill has taken effect, so this check waits for the
    // process to die.
    EXPECT_TRUE(test_support::becomes_dead(pid));
    EXPECT_NE(logs.wait_for({"INFO", "cancel: kill process group", "inv_id=c-2", "pid=" + std::to_string(pid)}), "");

    // Nothing of either is left: not listed, a second cancel is unknown.
    EXPECT_TRUE(none_active());
    conn_->send_text(R"({"op":"cancel_invocation","invocation_id":"c-2"})");
    EXPECT_NE(logs.wait_for({"DEBUG", "cancel for unknown invocation", "invocation_id=c-2"}), "");
    // The approval wait that the cancel abandoned left no entry behind.
    conn_->send_text(R"({"op":"approval_response","invocation_id":"c-1","decision":"approve","payload_b64":"",)"
                     R"("signature_b64":"","pubkey_b64":""})");
    EXPECT_NE(logs.wait_for({"DEBUG", "approval response for unknown invocation (race / not us)", "invocation_id=c-1"}),
              "");
    // The late approval for c-1 must not be logged as delivered, which would mean that a waiter
    // for it had been left behind.
    EXPECT_EQ(logs.count({"approval response delivered", "invocation_id=c-1"}), 0u);
}

TEST_F(PipelineTest, OutputGoesOutInOrderAndEndsWithDone) {
    LogCapture logs;
    start();
    invoke("p-1", "failing", "");
    InvocationFrames failed = collect("p-1");
    // Two output frames and the end; a fourth would mean that the text sent after End had leaked
    // out.
    ASSERT_EQ(failed.frames.size(), 3u);
    EXPECT_EQ(failed.frames[0]["stream"], "stdout");
    EXPECT_EQ(failed.frames[0]["data"], base64_encode("partial"));
    EXPECT_EQ(failed.frames[1]["stream"], "stderr");
    // An empty chunk is still sent as a frame of its own and not dropped.
    EXPECT_EQ(failed.frames[1]["data"], "");
    EXPECT_EQ(failed.eof_reason, "done");
    // The adapter's error goes to the log alone; the caller sees "done" and no notice.
    EXPECT_NE(logs.wait_for({"WARN", "adapter invoke failed", "error=invocation failed: tool broke"}), "");

    invoke("p-2", "dropping", "");
    InvocationFrames dropped = collect("p-2");
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += std::to_string(i) + ",";
    EXPECT_EQ(dropped.out, expected);
    EXPECT_EQ(dropped.eof_reason, "done");
}

TEST_F(PipelineTest, AnAdapterThatThrowsStillEndsItsInvocationOnceAndLeavesNothing) {
    LogCapture logs;
    start();
    // The prompt selects what is thrown, and the second text is what the log must show. The
    // aborted operation has to appear as an adapter failure, and the int, which has no message, as
    // "unknown exception".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"standard exception", "error=invocation failed: broken"},
        {"aborted operation", "error=invocation failed: Operation canceled"},
        {"no exception class", "error=invocation failed: unknown exception"},
    };
    int n = 0;
    for (const auto& [prompt, logged] : cases) {
        SCOPED_TRACE(prompt);
        const std::string id = "t-" + std::to_string(++n);
        invoke(id, "throwing", prompt);
        InvocationFrames run = collect(id);
        EXPECT_EQ(run.out, "before\n");
        EXPECT_EQ(run.eof_reason, "done");
        EXPECT_NE(logs.wait_for({"WARN", "adapter invoke failed", logged}), "");
    }
    // Nothing is left of them: not listed, a cancel finds nothing, and each ended exactly once.
    EXPECT_TRUE(none_active());
    for (int i = 1; i <= n; ++i) {
        const std::string id = "t-" + std::to_string(i);
        conn_->send_text(json{{"op", "cancel_invocation"}, {"invocation_id", id}}.dump());
        EXPECT_NE(logs.wait_for({"DEBUG", "cancel for unknown invocation", "invocation_id=" + id}), "");
        // Counts over the texts received so far on the connection and not only those collect read,
        // so a second end sent later by the clean-up would be found.
        std::size_t ends = 0;
        for (const auto& text : conn_->texts_so_far()) {
            auto frame = json::parse(text);
            if (frame.value("op", "") == "output_eof" && frame.value("invocation_id", "") == id) ++ends;
        }
        EXPECT_EQ(ends, 1u) << id;
    }
    // The exceptions must be turned into adapter failures at the adapter call; an ERROR line here
    // would mean that one had escaped to the level of the whole invocation.
    EXPECT_EQ(logs.count({"ERROR", "invocation failed"}), 0u);
}

// A frame sink that records what the writer sends.
class RecordingSink final : public FrameSink {
public:
    explicit RecordingSink(asio::any_io_executor executor) : executor_(std::move(executor)) {}
    // Reports success at once, so the writer never waits on a slow peer. The mutex is needed
    // because the test thread reads the frames while the io thread adds them.
    asio::awaitable<RelaySendResult> write_text(std::string_view text) override {
        std::lock_guard lock(mutex_);
        frames_.emplace_back(text);
        changed_.notify_all();
        co_return RelaySendResult{};
    }
    bool write_text_now(std::string_view) override { return false; }
    void abort() override {}
    asio::any_io_executor executor() override { return executor_; }
    // Returns a copy of the frames recorded so far once there are n of them, or after 20 s with
    // fewer, so callers check the size themselves. With n = 0 it returns at once and acts as a
    // snapshot.
    std::vector<std::string> wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 20s, [&] { return frames_.size() >= n; });
        return frames_;
    }

private:
    asio::any_io_executor executor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> frames_;
};

TEST(InvocationTask, ACancelThatFiresBeforeTheHandlerStartsRunsNothing) {
    velmora_test::TempDir dir;
    auto audit = open_audit_log(dir / "audit.db").value();
    asio::io_context io;
    // Keeps io.run() from returning while there is nothing to do, so the worker is ready when the
    // first task is spawned.
    auto work = asio::make_work_guard(io);
    std::thread worker([&] { io.run(); });

    auto gate = std::make_shared<Gate>();
    // One pass a minute makes the limiter a probe: had the cancelled invocation taken it, the
    // second one would be refused.
    gate->limiter = std::make_shared<RateLimiter>(1);
    gate->audit = audit;
    Config config = test_support::relay_test_config("ws://127.0.0.1:1/");
    auto shared_config = std::make_shared<const Config>(config);
    auto sink = std::make_shared<RecordingSink>(asio::make_strand(io));
    ConnectionState state;
    state.writer = start_relay_writer(sink, 5s);
    RelayServices services{build_registry(config), gate, nullptr, std::make_shared<const RelayOptions>(),
                           std::make_shared<sync::Workers>(std::vector<asio::any_io_executor>{io.get_executor()})};

    auto invocation = [&](std::string id) {
        return inbound::Invoke{std::move(id), "user-1", "room-1", "echo-builtin", "hello"};
    };
    // The task waits for the terminal map; the relay's cancel reaches its entry meanwhile.
    state.terminal_senders->with_entries([&](auto&) {
        // This runs on the test thread while it holds the terminal map. The task on the worker
        // enters itself in the cancel map and then has to wait for the terminal map, so it stands
        // still before its handler for as long as this callback lasts.
        InvocationContext context{services, state};
        spawn_detached(io.get_executor(), invocation_task(shared_config, invocation("early"), std::move(context)),
                       "test");
        for (int i = 0; i < 2000; ++i) {
            // Does what a relay cancel does: find the entry, fire it and erase it. The entry
            // appears only when the worker gets that far, so this retries for about two seconds;
            // if it never does, the task runs without a cancel and the frame checks below fail.
            const bool cancelled = state.cancel_senders->with_entries([](auto& cancels) {
                auto it = cancels.find("early");
                if (it == cancels.end()) return false;
                it->second.send(sync::Unit{});
                cancels.erase(it);
                return true;
            });
            if (cancelled) break;
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto frames = sink->wait_for(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(json::parse(frames[0])["data"], base64_encode("[cancel] 已取消\n"));
    EXPECT_EQ(frames[1],
              R"({"adapter_id":"echo-builtin","invocation_id":"early","op":"output_eof","reason":"cancelled"})");
    // An empty audit log shows that the cancel took effect before the gate was asked.
    EXPECT_TRUE(read_audit(dir / "audit.db").empty());

    // No rate-limit token was taken: the caller's one pass of the minute is still there.
    InvocationContext context{services, state};
    spawn_detached(io.get_executor(), invocation_task(shared_config, invocation("later"), std::move(context)), "test");
    // The sink keeps the first two frames, so the second invocation's output and end are numbers
    // three and four.
    const auto more = sink->wait_for(4);
    ASSERT_EQ(more.size(), 4u);
    EXPECT_EQ(json::parse(more[2])["data"], base64_encode("hello\n"));
    EXPECT_EQ(json::parse(more[3])["reason"], "done");
    auto empty = [](auto& map) { return map.with_entries([](const auto& entries) { return entries.empty(); }); };
    // The final frame can be seen before the task has removed its entries, so this waits up to
    // about two seconds before both maps are checked.
    for (int i = 0; i < 2000 && !empty(*state.terminal_senders); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(empty(*state.cancel_senders));
    EXPECT_TRUE(empty(*state.terminal_senders));

    work.reset();
    // Stops the loop even if the writer still has work waiting; otherwise the join could hang.
    io.stop();
    worker.join();
}

// Pieces of a terminal's output that queued up while the pump was busy travel together, in order, up to
// 1 MiB of bytes per frame; every other item stays a frame of its own, and so does a piece after one.
TEST(OutputPump, QueuedPiecesOfATerminalsOutputShareAFrameUpToItsLimit) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto sink = std::make_shared<RecordingSink>(asio::make_strand(io));
    auto writer = start_relay_writer(sink, 5s);
    auto [output_tx, output_rx] = sync::make_channel<OutputItem>(kOutputChannelCapacity);
    // Each piece is 409,600 bytes. The first two make 819,200 and fit under the 1,048,576 limit;
    // the third would bring 1,228,800, so it has to open a new frame.
    const std::string a(400 * 1024, 'a'), b(400 * 1024, 'b'), c(400 * 1024, 'c');
    // Queued before the pump starts, as when they arrive while it sends.
    for (OutputItem item :
         {OutputItem::stream_piece("one "), OutputItem::stream_piece("two"), OutputItem::out("own"),
          OutputItem::stream_piece("three"), OutputItem::err("e1"), OutputItem::err("e2"), OutputItem::stream_piece(a),
          OutputItem::stream_piece(b), OutputItem::stream_piece(c), OutputItem::stream_piece("after the end"),
          OutputItem::end(), OutputItem::stream_piece("never")})
        ASSERT_TRUE(output_tx.try_send(std::move(item)));
    // Only queued at this point: no thread runs the loop until the worker starts, so the pump
    // finds the twelve items already waiting.
    spawn_detached(io.get_executor(), output_pump("inv-1", "cli-1", std::move(output_rx), writer), "test");
    std::thread worker([&] { io.run(); });

    // "own" separates "three" from the pieces before it, and e1 and e2 stay apart although both
    // are error output. The large pieces split as a + b and then c, which has room left for "after
    // the end". "never" follows End and must not appear.
    const std::vector<std::pair<std::string, std::string>> expected = {{"stdout", "one two"},
                                                                       {"stdout", "own"},
                                                                       {"stdout", "three"},
                                                                       {"stderr", "e1"},
                                                                       {"stderr", "e2"},
                                                                       {"stdout", a + b},
                                                                       {"stdout", c + "after the end"}};
    const auto frames = sink->wait_for(expected.size());
    ASSERT_EQ(frames.size(), expected.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const auto frame = json::parse(frames[i]);
        EXPECT_EQ(frame["invocation_id"], "inv-1");
        EXPECT_EQ(frame["stream"], expected[i].first);
        EXPECT_EQ(base64_decode_strict(frame["data"].get<std::string>()).value(), expected[i].second);
    }
    // The absence of a frame cannot be waited for, so the pump gets a short time in which a stray
    // one would show up before the count is taken again.
    std::this_thread::sleep_for(50ms);  // nothing after End
    EXPECT_EQ(sink->wait_for(0).size(), expected.size());

    work.reset();
    io.stop();
    worker.join();
}

}  // namespace
}  // namespace tandrel
