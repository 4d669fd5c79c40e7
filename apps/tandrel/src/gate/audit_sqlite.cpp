#include "gate/audit_sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <system_error>

#include "log.hpp"
#include "util/text.hpp"
#include "util/unix_time.hpp"

namespace tandrel {

namespace {

// How long one statement waits for another connection's write lock before the caller is asked whether
// to go on waiting.
constexpr int kBusyTimeoutMs = 5000;
constexpr std::string_view kInsertSql =
    "INSERT INTO invocations (ts, caller, adapter, prompt, outcome, reason) VALUES (?, ?, ?, ?, ?, ?)";
// The columns the insert fills, in its order.
constexpr std::array<std::string_view, 6> kFilledColumns = {"ts", "caller", "adapter", "prompt", "outcome", "reason"};
constexpr std::string_view kLogTarget = "velmora_tandrel::gate::audit";

AuditError sqlite_error(sqlite3* db, int rc) {
    const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return {std::string("sqlite: ") + message + " (code " + std::to_string(rc) + ")"};
}

// A zero-length text binds as the empty text, never NULL: the pointer must not be null.
void bind_text(sqlite3_stmt* s, int index, std::string_view text) {
    sqlite3_bind_text64(s, index, text.empty() ? "" : text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

std::string ascii_lowercase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::string column_text(sqlite3_stmt* s, int index) {
    const auto* text = sqlite3_column_text(s, index);
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(s, index))
                           : std::string();
}

// The file holds every prompt: only its owner may read it. A file already there keeps its mode; one
// that cannot be made here is left to SQLite's open, whose error says why.
void create_private_file(const std::filesystem::path& file) {
    if (file.has_parent_path()) {
        std::error_code ignored;
        std::filesystem::create_directories(file.parent_path(), ignored);
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

// One column of an existing table, as `PRAGMA table_info` tells it.
struct ColumnInfo {
    std::string name;
    std::string type;
    bool not_null = false;
    bool has_default = false;
    int key_position = 0;  // 0: not part of the primary key
};

// The one INTEGER PRIMARY KEY column is the row id, which SQLite fills itself.
bool is_row_id(const ColumnInfo& column, const std::vector<ColumnInfo>& all) {
    const auto keys = std::count_if(all.begin(), all.end(), [](const ColumnInfo& c) { return c.key_position > 0; });
    return column.key_position > 0 && keys == 1 && ascii_lowercase(column.type) == "integer";
}

// Why an insert of the six columns cannot fill a row of a table with these columns, or nothing.
std::optional<std::string> misfit(const std::vector<ColumnInfo>& columns) {
    for (const std::string_view wanted : kFilledColumns) {
        const bool present = std::any_of(columns.begin(), columns.end(),
                                         [&](const ColumnInfo& c) { return ascii_lowercase(c.name) == wanted; });
        if (!present) return "no column " + std::string(wanted);
    }
    for (const ColumnInfo& column : columns) {
        const bool filled = std::find(kFilledColumns.begin(), kFilledColumns.end(), ascii_lowercase(column.name)) !=
                            kFilledColumns.end();
        if (filled || !column.not_null || column.has_default || is_row_id(column, columns)) continue;
        return "column " + column.name + " is NOT NULL without a default, and no row fills it";
    }
    return std::nullopt;
}

}  // namespace

void AuditConnection::StatementDeleter::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

std::expected<std::unique_ptr<AuditConnection>, AuditError> AuditConnection::open(const std::filesystem::path& file,
                                                                                  std::string_view schema) {
    create_private_file(file);
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        AuditError error = sqlite_error(db, rc);
        sqlite3_close(db);
        return std::unexpected(std::move(error));
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    std::unique_ptr<AuditConnection> connection(new AuditConnection(db, file, schema));
    // Read only, before anything is written: a table that does not fit leaves the file as it was.
    if (auto fits = connection->check_table_fits(); !fits) return std::unexpected(std::move(fits.error()));
    // Neither is a condition of the open: a file that cannot switch (not a database, read-only, on a file
    // system without shared memory) keeps its journal, and the schema that follows reports what is wrong.
    (void)connection->execute("PRAGMA journal_mode=WAL");
    (void)connection->execute("PRAGMA synchronous=FULL");
    if (auto applied = connection->apply_schema(); !applied) return std::unexpected(std::move(applied.error()));
    return connection;
}

std::expected<void, AuditError> AuditConnection::check_table_fits() {
    sqlite3_stmt* raw = nullptr;
    constexpr std::string_view kColumnsSql = "PRAGMA table_info(invocations)";
    int rc = sqlite3_prepare_v2(db_, kColumnsSql.data(), static_cast<int>(kColumnsSql.size()), &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, StatementDeleter> statement(raw);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
    std::vector<ColumnInfo> columns;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        columns.push_back({column_text(raw, 1), column_text(raw, 2), sqlite3_column_int(raw, 3) != 0,
                           sqlite3_column_type(raw, 4) != SQLITE_NULL, sqlite3_column_int(raw, 5)});
    }
    if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db_, rc));
    if (columns.empty()) return {};  // no table yet: the schema creates it
    auto why = misfit(columns);
    if (!why) {
        // What the column list cannot show (a view of that name, say) fails the insert's own preparation.
        sqlite3_stmt* insert = nullptr;
        rc = sqlite3_prepare_v2(db_, kInsertSql.data(), static_cast<int>(kInsertSql.size()), &insert, nullptr);
        insert_.reset(insert);
        if (rc == SQLITE_OK) return {};
        why = sqlite3_errmsg(db_);
    }
    return std::unexpected(AuditError{"audit table invocations in " + file_.string() + " does not fit: " + *why});
}

std::expected<void, AuditError> AuditConnection::apply_schema() {
    std::string_view rest = schema_;
    while (!rest.empty()) {
        const auto cut = rest.find(';');
        const std::string_view statement = trim_unicode(rest.substr(0, cut));
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        if (statement.empty()) continue;
        if (auto done = execute(statement); !done) return std::unexpected(std::move(done.error()));
    }
    return {};
}

AuditConnection::~AuditConnection() {
    insert_.reset();
    sqlite3_close(db_);
}

// The rows committed to the old file's log are first checkpointed into the old file (still open, so they
// reach whatever name it has now, if any) and its log emptied, so that no page of it can be taken for
// part of the file now at the path. Without a connection (an earlier attempt failed) it only opens.
AuditWrite AuditConnection::reopen() {
    if (db_ != nullptr) {
        (void)execute("PRAGMA wal_checkpoint(TRUNCATE)");
        insert_.reset();
        sqlite3_close(db_);
        db_ = nullptr;
    }
    auto fresh = open(file_, schema_);
    if (!fresh)
        return std::unexpected(
            AuditError{"audit file " + file_.string() +
                       " was removed or replaced, and opening it anew failed: " + fresh.error().text});
    std::swap(db_, (*fresh)->db_);
    insert_ = std::move((*fresh)->insert_);
    log::warn(kLogTarget, "audit file was removed or replaced; opened it anew", {log::text("path", file_.string())});
    return {};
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
    auto every_row_failed = [&](const AuditError& error) {
        return std::vector<AuditWrite>(rows.size(), std::unexpected(error));
    };
    if (db_ == nullptr || file_was_moved()) {
        if (auto reopened = reopen(); !reopened) return every_row_failed(reopened.error());
    }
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
