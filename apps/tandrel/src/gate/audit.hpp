// The audit database: one append-only row per gated invocation in the SQLite table `invocations`.
// One writer thread owns the file's only connection and commits every row waiting at that moment in
// one transaction, so an insert never blocks the async runtime and rows never compete for the file's
// write lock; every statement is a prepared one.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "gate/audit_row.hpp"

namespace tandrel {

// Executed at every open; "IF NOT EXISTS" lets an existing file be reopened unchanged.
inline constexpr std::string_view kAuditSchema =
    "\n"
    "CREATE TABLE IF NOT EXISTS invocations (\n"
    "  id      INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  ts      INTEGER NOT NULL,\n"
    "  caller  TEXT NOT NULL,\n"
    "  adapter TEXT NOT NULL,\n"
    "  prompt  TEXT NOT NULL,\n"
    "  outcome TEXT NOT NULL,\n"
    "  reason  TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_inv_ts ON invocations(ts);\n"
    "CREATE INDEX IF NOT EXISTS idx_inv_caller ON invocations(caller);\n";

class AuditLog;

// `path` is the configured audit_db text: "~" is expanded, the parent folder created (a failure there is
// ignored), the file created when missing (mode 0600), an existing table checked for its shape, the
// connection opened and the schema applied (AuditConnection::open). The error is the SQLite layer's own
// text, without added context. A file removed or replaced later is opened anew by the writer.
std::expected<std::shared_ptr<AuditLog>, AuditError> open_audit_log(const std::filesystem::path& path);

// Appends one row, ts = the system clock in Unix milliseconds at the insert, and waits until the
// transaction holding it is committed to disk; a cancelled wait lets the row be written all the same.
// A file locked by another program is waited for while the log is open, with a WARN at each busy timeout.
// A row that cannot be written gives SQLite's error here and a WARN in the log, at most one line per
// interval with the count of rows lost.
// Pass a named row, not a temporary (g++ 12 and coroutines, CONTRIBUTING.md).
boost::asio::awaitable<std::expected<void, AuditError>> audit_record(std::shared_ptr<AuditLog> log, AuditRow row);

}  // namespace tandrel
