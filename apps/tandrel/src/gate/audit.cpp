#include "gate/audit.hpp"

#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <system_error>
#include <vector>

#include "sync/blocking_pool.hpp"
#include "util/profile.hpp"
#include "util/text.hpp"
#include "util/unix_time.hpp"

namespace tandrel {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxConnections = 2;
constexpr int kBusyTimeoutMs = 5000;
constexpr auto kConnectionWaitLimit = std::chrono::seconds(30);
constexpr std::string_view kInsertSql =
    "INSERT INTO invocations (ts, caller, adapter, prompt, outcome, reason) VALUES (?, ?, ?, ?, ?, ?)";

std::string sqlite_error(sqlite3* db, int rc) {
    const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return std::string("sqlite: ") + message + " (code " + std::to_string(rc) + ")";
}

struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

std::expected<Statement, std::string> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(raw);
        return std::unexpected(sqlite_error(db, rc));
    }
    return Statement(raw);
}

std::expected<void, std::string> step_to_done(sqlite3* db, sqlite3_stmt* statement) {
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {}
    if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
    return {};
}

// One pooled connection with its insert statement, prepared on first use.
class Connection {
public:
    static std::expected<std::unique_ptr<Connection>, std::string> open(const fs::path& file) {
        sqlite3* db = nullptr;
        const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                       nullptr);
        if (rc != SQLITE_OK) {
            std::string error = sqlite_error(db, rc);
            sqlite3_close(db);
            return std::unexpected(std::move(error));
        }
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        return std::unique_ptr<Connection>(new Connection(db));
    }
    ~Connection() {
        insert_.reset();
        sqlite3_close(db_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::expected<void, std::string> execute(std::string_view sql) {
        auto statement = prepare(db_, sql);
        if (!statement) return std::unexpected(std::move(statement.error()));
        return step_to_done(db_, statement->get());
    }

    std::expected<void, std::string> insert(const AuditRow& row) {
        if (!insert_) {
            auto statement = prepare(db_, kInsertSql);
            if (!statement) return std::unexpected(std::move(statement.error()));
            insert_ = std::move(*statement);
        }
        sqlite3_stmt* s = insert_.get();
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        const std::string_view outcome = row.reason ? "denied" : "allowed";
        sqlite3_bind_int64(s, 1, unix_millis_now());
        bind_text(s, 2, row.caller);
        bind_text(s, 3, row.adapter);
        bind_text(s, 4, row.prompt);
        bind_text(s, 5, outcome);
        if (row.reason) bind_text(s, 6, *row.reason);
        else sqlite3_bind_null(s, 6);
        auto done = step_to_done(db_, s);
        sqlite3_reset(s);
        return done;
    }

private:
    explicit Connection(sqlite3* db) : db_(db) {}

    // A zero-length text binds as the empty text, never NULL: the pointer must not be null.
    static void bind_text(sqlite3_stmt* s, int index, std::string_view text) {
        sqlite3_bind_text64(s, index, text.empty() ? "" : text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }

    sqlite3* db_;
    Statement insert_;
};

}  // namespace

class AuditLog {
public:
    AuditLog(fs::path file, std::unique_ptr<Connection> first) : file_(std::move(file)) {
        idle_.push_back(std::move(first));
        opened_ = 1;
    }
    // Queued inserts finish before the connections close.
    ~AuditLog() { workers_.join(); }

    sync::BlockingPool& workers() { return workers_; }

    // Runs on a worker thread. With as many workers as connections, a worker always finds one idle or
    // may open one.
    std::expected<void, std::string> insert(const AuditRow& row, std::chrono::steady_clock::time_point queued) {
        if (std::chrono::steady_clock::now() - queued > kConnectionWaitLimit) {
            return std::unexpected("sqlite: timed out waiting for a free connection");
        }
        auto connection = check_out();
        if (!connection) return std::unexpected(std::move(connection.error()));
        auto done = (*connection)->insert(row);
        check_in(std::move(*connection));
        return done;
    }

private:
    std::expected<std::unique_ptr<Connection>, std::string> check_out() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                auto connection = std::move(idle_.back());
                idle_.pop_back();
                return connection;
            }
            if (opened_ >= kMaxConnections) return std::unexpected("sqlite: no free connection");
            ++opened_;
        }
        auto connection = Connection::open(file_);
        if (!connection) {
            std::lock_guard lock(mutex_);
            --opened_;
        }
        return connection;
    }

    void check_in(std::unique_ptr<Connection> connection) {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(connection));
    }

    fs::path file_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::size_t opened_ = 0;
    sync::BlockingPool workers_{kMaxConnections};  // last member: joined before the connections go
};

std::expected<std::shared_ptr<AuditLog>, std::string> open_audit_log(const fs::path& path) {
    const fs::path file(expand_tilde(path.string()));
    if (file.has_parent_path()) {
        std::error_code ignored;  // a folder really missing makes the open below fail
        fs::create_directories(file.parent_path(), ignored);
    }
    auto first = Connection::open(file);
    if (!first) return std::unexpected(std::move(first.error()));
    std::string_view rest = kAuditSchema;
    while (!rest.empty()) {
        const auto cut = rest.find(';');
        const std::string_view statement = trim_unicode(rest.substr(0, cut));
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        if (statement.empty()) continue;
        if (auto done = (*first)->execute(statement); !done) return std::unexpected(std::move(done.error()));
    }
    return std::make_shared<AuditLog>(file, std::move(*first));
}

boost::asio::awaitable<std::expected<void, std::string>> audit_record(std::shared_ptr<AuditLog> log, AuditRow row) {
    if (!log) co_return std::unexpected("audit log not open");
    const auto queued = std::chrono::steady_clock::now();
    AuditLog* target = log.get();
    // Named, not a temporary inside the co_await: g++ 12 may destroy such a temporary twice.
    auto job = [target, row = std::move(row), queued] { return target->insert(row, queued); };
    co_return co_await sync::run_blocking(log->workers(), std::move(job));
}

}  // namespace tandrel
