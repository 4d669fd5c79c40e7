#include "gate/audit_sqlite.hpp"

#include <sqlite3.h>

#include "util/unix_time.hpp"

namespace tandrel {

namespace {

// How long one statement waits for another connection's write lock before the caller is asked whether
// to go on waiting.
constexpr int kBusyTimeoutMs = 5000;
constexpr std::string_view kInsertSql =
    "INSERT INTO invocations (ts, caller, adapter, prompt, outcome, reason) VALUES (?, ?, ?, ?, ?, ?)";

std::string sqlite_error(sqlite3* db, int rc) {
    const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return std::string("sqlite: ") + message + " (code " + std::to_string(rc) + ")";
}

// A zero-length text binds as the empty text, never NULL: the pointer must not be null.
void bind_text(sqlite3_stmt* s, int index, std::string_view text) {
    sqlite3_bind_text64(s, index, text.empty() ? "" : text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

void AuditConnection::StatementDeleter::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

std::expected<std::unique_ptr<AuditConnection>, std::string> AuditConnection::open(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string error = sqlite_error(db, rc);
        sqlite3_close(db);
        return std::unexpected(std::move(error));
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    std::unique_ptr<AuditConnection> connection(new AuditConnection(db));
    // Neither is a condition of the open: a file that cannot switch (not a database, read-only, on a file
    // system without shared memory) keeps its journal, and the schema that follows reports what is wrong.
    (void)connection->execute("PRAGMA journal_mode=WAL");
    (void)connection->execute("PRAGMA synchronous=FULL");
    return connection;
}

AuditConnection::~AuditConnection() {
    insert_.reset();
    sqlite3_close(db_);
}

AuditWrite AuditConnection::execute(std::string_view sql) { return execute_step(sql).written; }

AuditConnection::Step AuditConnection::execute_step(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, StatementDeleter> statement(raw);
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {}
        if (rc == SQLITE_DONE) return {rc, {}};
    }
    return {rc, std::unexpected(sqlite_error(db_, rc))};
}

AuditWrite AuditConnection::execute_waiting_out_locks(std::string_view sql, const std::function<bool()>& keep_waiting) {
    for (;;) {
        auto step = execute_step(sql);
        if (step.rc != SQLITE_BUSY || !keep_waiting()) return std::move(step.written);
    }
}

// In write-ahead-log mode SQLite goes on writing to a file that was removed or replaced after it was
// opened, which would take rows into a file nobody can read; the journal mode refuses that itself.
bool AuditConnection::file_was_moved() {
    int moved = 0;
    return sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
}

AuditWrite AuditConnection::insert(const AuditRow& row) {
    if (!insert_) {
        sqlite3_stmt* raw = nullptr;
        const int rc = sqlite3_prepare_v2(db_, kInsertSql.data(), static_cast<int>(kInsertSql.size()), &raw, nullptr);
        insert_.reset(raw);  // null when the prepare failed
        if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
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
    const int rc = sqlite3_step(s);
    AuditWrite done;
    if (rc != SQLITE_DONE) done = std::unexpected(sqlite_error(db_, rc));
    sqlite3_reset(s);
    return done;
}

std::vector<AuditWrite> AuditConnection::insert_all(std::span<const AuditRow> rows,
                                                    const std::function<bool()>& keep_waiting) {
    auto every_row_failed = [&](const std::string& error) {
        return std::vector<AuditWrite>(rows.size(), std::unexpected(error));
    };
    if (file_was_moved()) return every_row_failed("sqlite: the database file was moved or removed");
    // IMMEDIATE takes the write lock at once, so a locked file is waited out here, before any row is in.
    if (auto begun = execute_waiting_out_locks("BEGIN IMMEDIATE", keep_waiting); !begun) {
        return every_row_failed(begun.error());
    }
    std::vector<AuditWrite> results;
    results.reserve(rows.size());
    for (const AuditRow& row : rows) {
        results.push_back(insert(row));
        // Some failures (disk full, I/O) roll the whole transaction back, the rows already in included.
        if (!results.back() && sqlite3_get_autocommit(db_) != 0) return every_row_failed(results.back().error());
    }
    if (auto committed = execute_waiting_out_locks("COMMIT", keep_waiting); !committed) {
        if (sqlite3_get_autocommit(db_) == 0) (void)execute("ROLLBACK");
        return every_row_failed(committed.error());
    }
    return results;
}

}  // namespace tandrel
