// The audit database on a real SQLite file: schema byte for byte, rows written and read back, reopening,
// concurrent inserts through the pool, lock waits, and paths that cannot be opened.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <sqlite3.h>

#include <fstream>
#include <thread>

#include "gate/audit.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "util/unix_time.hpp"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::run_async;
using testing::TempDir;

// Written out here independently of the code's copy.
constexpr std::string_view kExpectedSchema =
    "\nCREATE TABLE IF NOT EXISTS invocations (\n"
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

// A plain connection of the test's own, for reading back what the log wrote.
class Reader {
public:
    explicit Reader(const fs::path& file) { EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK); }
    ~Reader() { sqlite3_close(db_); }

    // Each row's columns joined with "|", NULL shown as "<null>".
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                if (i) row += "|";
                const auto* text = sqlite3_column_text(s, i);
                row += text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(s, i)) : "<null>";
            }
            out.push_back(row);
        }
        sqlite3_finalize(s);
        return out;
    }
    void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

private:
    sqlite3* db_ = nullptr;
};

std::expected<void, std::string> record(const std::shared_ptr<AuditLog>& log, AuditRow row) {
    return run_async([&] { return audit_record(log, row); });
}

TEST(AuditLog, CreatesFoldersAndAppliesTheSchemaByteForByte) {
    TempDir tmp;
    ASSERT_EQ(kAuditSchema, kExpectedSchema);
    ASSERT_EQ(kAuditSchema.size(), 357u);
    const fs::path file = tmp / "one/two/audit.db";
    auto log = open_audit_log(file);
    ASSERT_TRUE(log) << log.error();
    ASSERT_TRUE(fs::is_regular_file(file));

    // SQLite keeps each statement's text, dropping only its "IF NOT EXISTS"; rebuilding the schema from it
    // must give the original text.
    Reader reader(file);
    const auto stored = reader.rows("SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
    ASSERT_EQ(stored.size(), 3u);
    std::string rebuilt = "\n";
    for (const auto& row : stored) {
        const auto kind_end = row.find('|');
        const auto sql = row.substr(row.find('|', kind_end + 1) + 1);
        const std::string keyword = row.substr(0, kind_end) == "table" ? "CREATE TABLE " : "CREATE INDEX ";
        ASSERT_TRUE(sql.starts_with(keyword)) << sql;
        rebuilt += keyword + "IF NOT EXISTS " + sql.substr(keyword.size()) + ";\n";
    }
    EXPECT_EQ(rebuilt, kExpectedSchema);
    EXPECT_EQ(stored[1].substr(0, 17), "index|idx_inv_ts|");
    EXPECT_EQ(stored[2].substr(0, 21), "index|idx_inv_caller|");
}

TEST(AuditLog, RowsHoldTheDecisionAndTheWholePromptUnchanged) {
    TempDir tmp;
    auto log = open_audit_log(tmp / "audit.db");
    ASSERT_TRUE(log) << log.error();
    const auto before = unix_millis_now();
    const std::string long_prompt = "line one\nline two\t中文　全角\n" + std::string(100'000, 'x');
    ASSERT_TRUE(record(*log, {"dev-a", "echo-builtin", long_prompt, std::nullopt}));
    ASSERT_TRUE(record(*log, {"dev-b", "fs-read", "", "path outside sandbox: /etc/passwd"}));
    ASSERT_TRUE(record(*log, {"dev-c", "now", "x", "rate limited (>10/min for dev-c)"}));
    const auto after = unix_millis_now();

    Reader reader(tmp / "audit.db");
    EXPECT_EQ(reader.rows("SELECT id, caller, adapter, outcome, reason, typeof(prompt), length(CAST(prompt AS BLOB)) FROM invocations"),
              (std::vector<std::string>{
                  "1|dev-a|echo-builtin|allowed|<null>|text|" + std::to_string(long_prompt.size()),
                  "2|dev-b|fs-read|denied|path outside sandbox: /etc/passwd|text|0",
                  "3|dev-c|now|denied|rate limited (>10/min for dev-c)|text|1",
              }));
    EXPECT_EQ(reader.rows("SELECT prompt FROM invocations WHERE id = 1"), std::vector<std::string>{long_prompt});
    const auto ts = reader.rows("SELECT min(ts), max(ts), typeof(ts) FROM invocations");
    ASSERT_EQ(ts.size(), 1u);
    const auto first_bar = ts[0].find('|'), second_bar = ts[0].rfind('|');
    EXPECT_GE(std::stoll(ts[0].substr(0, first_bar)), before);
    EXPECT_LE(std::stoll(ts[0].substr(first_bar + 1, second_bar - first_bar - 1)), after);
    EXPECT_EQ(ts[0].substr(second_bar + 1), "integer");
}

TEST(AuditLog, ReopeningKeepsRowsAndIdsGoOnFromTheHighestEverAssigned) {
    TempDir tmp;
    const fs::path file = tmp / "audit.db";
    {
        auto log = open_audit_log(file);
        ASSERT_TRUE(log) << log.error();
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(record(*log, {"d", "a", std::to_string(i), std::nullopt}));
    }
    Reader(file).exec("DELETE FROM invocations WHERE id = 3");
    auto log = open_audit_log(file);
    ASSERT_TRUE(log) << log.error();
    ASSERT_TRUE(record(*log, {"d", "a", "again", std::nullopt}));
    EXPECT_EQ(Reader(file).rows("SELECT id, prompt FROM invocations ORDER BY id"),
              (std::vector<std::string>{"1|0", "2|1", "4|again"}));
}

TEST(AuditLog, ConcurrentInsertsShareTheTwoConnectionsAndAllLand) {
    TempDir tmp;
    auto log = open_audit_log(tmp / "audit.db");
    ASSERT_TRUE(log) << log.error();
    constexpr int kInserts = 60;
    std::atomic<int> ok{0};
    run_async([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < kInserts; ++i) {
            asio::co_spawn(
                executor,
                [&, i]() -> asio::awaitable<void> {
                    AuditRow row{"caller-" + std::to_string(i % 3), "now", std::to_string(i), std::nullopt};
                    auto done = co_await audit_record(*log, std::move(row));
                    if (done) ++ok;
                },
                asio::detached);
        }
        co_return;
    });
    EXPECT_EQ(ok.load(), kInserts);
    EXPECT_EQ(Reader(tmp / "audit.db").rows("SELECT count(*), count(DISTINCT prompt), max(id) FROM invocations"),
              std::vector<std::string>{"60|60|60"});
}

TEST(AuditLog, InsertWaitsOutAnotherWritersLock) {
    TempDir tmp;
    auto log = open_audit_log(tmp / "audit.db");
    ASSERT_TRUE(log) << log.error();
    Reader holder(tmp / "audit.db");
    holder.exec("BEGIN EXCLUSIVE");
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the lock is what is under test
        holder.exec("COMMIT");
    });
    const auto done = record(*log, {"d", "a", "p", std::nullopt});
    release.join();
    EXPECT_TRUE(done) << done.error();
    EXPECT_EQ(Reader(tmp / "audit.db").rows("SELECT count(*) FROM invocations"), std::vector<std::string>{"1"});
}

TEST(AuditLog, UnopenablePathsGiveAnErrorValue) {
    TempDir tmp;
    fs::create_directories(tmp / "a-folder");
    std::ofstream(tmp / "plain-file") << "x";
    std::ofstream(tmp / "not-sqlite.db") << std::string(4096, 'g');
    for (const fs::path& bad : {tmp / "a-folder", tmp / "plain-file/audit.db", tmp / "not-sqlite.db"}) {
        auto log = open_audit_log(bad);
        ASSERT_FALSE(log) << bad;
        EXPECT_TRUE(log.error().starts_with("sqlite: ")) << log.error();
    }
    EXPECT_FALSE(record(nullptr, {"d", "a", "p", std::nullopt}));
}

}  // namespace
}  // namespace tandrel
