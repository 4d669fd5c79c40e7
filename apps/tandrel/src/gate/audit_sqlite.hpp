// The audit file's SQLite connection: opening it in write-ahead-log mode with its schema applied,
// refusing a table of another shape, committing a batch of rows in one transaction with the prepared
// insert, and opening the file anew when it was removed or replaced meanwhile.
// Used by one thread at a time; the audit log's writer owns it.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gate/audit_row.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tandrel {

using AuditWrite = std::expected<void, AuditError>;

class AuditConnection {
public:
    // Opens the file read-write, creating it (mode 0600) and its folders when missing. An `invocations`
    // table already there must be one the insert can fill: all six columns it names, and no other column
    // that is NOT NULL without a default; else "audit table invocations in {file} does not fit: {what}",
    // and nothing in the file has changed. Then asks for write-ahead logging with a flush at every commit
    // (a file where that mode is not available keeps its journal) and applies `schema`, statements
    // separated by ";". Other errors are SQLite's own text, "sqlite: ...".
    static std::expected<std::unique_ptr<AuditConnection>, AuditError> open(const std::filesystem::path& file,
                                                                            std::string_view schema);
    ~AuditConnection();
    AuditConnection(const AuditConnection&) = delete;
    AuditConnection& operator=(const AuditConnection&) = delete;

    // One statement without parameters, stepped to its end.
    AuditWrite execute(std::string_view sql);

    // Inserts the rows in order in one transaction and commits it: a row reported written is durable.
    // One result per row. A row whose own insert fails is left out with its error and the others are
    // committed; a failure of the transaction as a whole (the file gone, read-only or full) fails every
    // row. While another connection holds the file's write lock past the busy timeout, `keep_waiting`
    // decides: true waits again, false gives up with SQLite's "database is locked". A file removed or
    // replaced since the last batch is opened anew first (created when gone), with one WARN saying so;
    // while that fails, every row fails with the reason.
    std::vector<AuditWrite> insert_all(std::span<const AuditRow> rows, const std::function<bool()>& keep_waiting);

private:
    AuditConnection(sqlite3* db, std::filesystem::path file, std::string_view schema)
        : db_(db), file_(std::move(file)), schema_(schema) {}

    struct Step {
        int rc;  // SQLite's result code: SQLITE_DONE when the statement ran to its end
        AuditWrite written;
    };
    Step execute_step(std::string_view sql);
    AuditWrite insert(const AuditRow& row);
    // Steps a one-shot statement (BEGIN, COMMIT) again while the file stays locked and `keep_waiting` says so.
    AuditWrite execute_waiting_out_locks(std::string_view sql, const std::function<bool()>& keep_waiting);
    bool file_was_moved();
    std::expected<void, AuditError> check_table_fits();
    std::expected<void, AuditError> apply_schema();
    AuditWrite reopen();

    struct StatementDeleter {
        void operator()(sqlite3_stmt* statement) const;
    };
    sqlite3* db_;  // null after a reopen that failed
    std::filesystem::path file_;
    std::string schema_;
    std::unique_ptr<sqlite3_stmt, StatementDeleter> insert_;  // prepared on first use
};

}  // namespace tandrel
