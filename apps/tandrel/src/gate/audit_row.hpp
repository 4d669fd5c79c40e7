// One row of the audit table, as the gate hands it to the audit log and the log's writer to SQLite, and
// the error of a row, or of the file, that could not be written.
#pragma once
#include <optional>
#include <string>

namespace tandrel {

struct AuditRow {
    std::string caller;                 // the invocation's caller_device
    std::string adapter;                // the invocation's adapter_id
    std::string prompt;                 // the whole prompt, unchanged
    std::optional<std::string> reason;  // set when the gate refused: outcome "denied", else "allowed"
};

// SQLite's own text ("sqlite: ..."), or the audit log's when the file or the log is gone.
struct AuditError {
    std::string text;
};

}  // namespace tandrel
