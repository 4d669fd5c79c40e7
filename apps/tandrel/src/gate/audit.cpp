#include "gate/audit.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gate/audit_sqlite.hpp"
#include "log.hpp"
#include "sync/oneshot.hpp"
#include "util/profile.hpp"
#include "util/text.hpp"

namespace tandrel {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "velmora_tandrel::gate::audit";
constexpr auto kLossReportInterval = std::chrono::seconds(10);

// Rows that could not be written, told with a WARN: the first failure at once, then at most one line per
// interval carrying the count since the previous line, so a full disk does not write a line per row.
// Rows still untold are told by the first insert, failed or not, after the interval, or at the close.
class LossReport {
public:
    void lost(std::size_t rows, const std::string& error) {
        untold_ += rows;
        last_error_ = error;
        tell_when_due();
    }
    void written() {
        if (untold_ > 0) tell_when_due();
    }
    void closed() {
        if (untold_ > 0) tell();
    }

private:
    void tell_when_due() {
        if (last_line_ && std::chrono::steady_clock::now() - *last_line_ < kLossReportInterval) return;
        tell();
    }
    void tell() {
        log::warn(kLogTarget, "audit insert failed",
                  {log::unsigned_number("rows", untold_), log::text("error", last_error_)});
        untold_ = 0;
        last_line_ = std::chrono::steady_clock::now();
    }

    std::optional<std::chrono::steady_clock::time_point> last_line_;
    std::uint64_t untold_ = 0;
    std::string last_error_;
};

}  // namespace

// Why one writer that commits every waiting row at once, in write-ahead-log mode.
// A row is on disk before its invocation goes on, so each commit waits for a flush of the disk, and the
// flush, not SQLite, sets the pace: from a fraction of a millisecond on a quiet disk to several beside
// a neighbour that writes synchronously. In rollback-journal mode a commit flushes four times and
// creates and removes a journal file, and two pooled connections racing for the file's write lock made
// inserts give up at the busy timeout, losing rows. With the write-ahead log and synchronous=FULL a
// commit is one flush of the log, which is rewritten in place after each checkpoint (cheaper to flush
// than a growing file); the database file itself is flushed only at checkpoints. One writer never
// contends with itself, and each of its transactions takes every row that queued up during the previous
// flush, so 32 invocations in flight share a flush rather than queue for 32, and one in flight pays for
// exactly one. The pool's second connection could only contend for the same lock, so it is never opened.
// Measured with bench/pipeline_bench (audit file on ext4 beside one synchronous writer, against tmpfs,
// on a loaded machine): before, 1 in flight 54 invocations/s (p50 19 ms) against 802/s (p50 0.9 ms) and
// 32 in flight 78/s against 1,883/s; now 200-260/s (p50 3.3 ms) against 900-1,360/s (p50 0.7-0.9 ms)
// and 1,800-2,200/s against 1,900-2,500/s. Without the neighbour, 1 in flight has p50 1.3 ms against
// 0.65 ms. Keeping checkpoints out of the writer's commits was tried and gained nothing: the log then
// only grows, and each flush of it costs more. The bench also times a bare 16 KiB write and flush beside
// the audit file: next to that neighbour it alone takes 2.5-2.9 ms at a random moment (a write issued
// during the neighbour's flush waits for it), four times a whole invocation on tmpfs, which is what keeps
// 1 in flight at 5-7 times the tmpfs p50.
class AuditLog : public std::enable_shared_from_this<AuditLog> {
public:
    explicit AuditLog(std::unique_ptr<AuditConnection> connection) : connection_(std::move(connection)) {
        writer_ = std::thread([this] { write_until_closed(); });
    }
    // Rows queued before the close are written first.
    ~AuditLog() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        queued_.notify_one();
        writer_.join();
        report_.closed();
    }
    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;

    // Queues a row; the writer is woken by wake_for_batch, once per batch.
    void enqueue(AuditRow row, sync::OneshotSender<AuditWrite> done) {
        std::lock_guard lock(mutex_);
        rows_.push_back(std::move(row));
        waiting_.push_back(std::move(done));
    }

    // The rows that the tasks of one round of an executor's work queue up go into one transaction: the
    // first of them asks for a wake-up at the end of that round, when the others have queued theirs.
    void wake_for_batch(const boost::asio::any_io_executor& executor) {
        if (wake_asked_.exchange(true)) return;
        boost::asio::post(executor, [self = shared_from_this()] { self->wake_writer(); });
    }

private:
    void wake_writer() {
        wake_asked_.store(false);  // before the look at the rows: a row queued after it asks anew
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            wake = writer_waiting_ && !rows_.empty();
        }
        if (wake) queued_.notify_one();
    }

    void write_until_closed() {
        for (;;) {
            std::vector<AuditRow> rows;
            std::vector<sync::OneshotSender<AuditWrite>> waiting;
            {
                std::unique_lock lock(mutex_);
                writer_waiting_ = true;
                queued_.wait(lock, [&] { return closing_ || !rows_.empty(); });
                writer_waiting_ = false;
                if (rows_.empty()) return;
                rows.swap(rows_);
                waiting.swap(waiting_);
            }
            auto results = connection_->insert_all(rows, [this] { return keep_waiting_for_lock(); });
            report(results);
            for (std::size_t i = 0; i < results.size(); ++i) waiting[i].send(std::move(results[i]));
        }
    }

    void report(const std::vector<AuditWrite>& results) {
        std::size_t failed = 0;
        const AuditError* error = nullptr;
        for (const auto& result : results) {
            if (result) continue;
            ++failed;
            error = &result.error();
        }
        if (failed > 0) report_.lost(failed, error->text);
        else report_.written();
    }

    // Another program holds the file's write lock past the busy timeout: rows are never given up for
    // that while the log is open, but the wait is told.
    bool keep_waiting_for_lock() {
        {
            std::lock_guard lock(mutex_);
            if (closing_) return false;
        }
        log::warn(kLogTarget, "audit database locked by another connection; still waiting");
        return true;
    }

    std::unique_ptr<AuditConnection> connection_;
    LossReport report_;  // the writer's, and the destructor's once the writer has ended
    std::mutex mutex_;
    std::condition_variable queued_;
    std::vector<AuditRow> rows_;                            // guarded by mutex_, in arrival order
    std::vector<sync::OneshotSender<AuditWrite>> waiting_;  // guarded by mutex_, one per row
    bool closing_ = false;                                  // guarded by mutex_
    bool writer_waiting_ = false;                           // guarded by mutex_: the writer is in its wait
    std::atomic<bool> wake_asked_{false};                   // a wake_writer is on its way
    std::thread writer_;
};

std::expected<std::shared_ptr<AuditLog>, AuditError> open_audit_log(const fs::path& path) {
    auto connection = AuditConnection::open(fs::path(expand_tilde(path.string())), kAuditSchema);
    if (!connection) return std::unexpected(std::move(connection.error()));
    return std::make_shared<AuditLog>(std::move(*connection));
}

boost::asio::awaitable<std::expected<void, AuditError>> audit_record(std::shared_ptr<AuditLog> log, AuditRow row) {
    if (!log) co_return std::unexpected(AuditError{"audit log not open"});
    auto channel = sync::make_oneshot<AuditWrite>();
    log->enqueue(std::move(row), std::move(channel.first));
    log->wake_for_batch(co_await boost::asio::this_coro::executor);
    auto written = co_await channel.second.recv();
    // `log` is held across the wait, so the writer is still there to answer.
    if (!written) co_return std::unexpected(AuditError{"audit log closed"});
    co_return std::move(*written);
}

}  // namespace tandrel
