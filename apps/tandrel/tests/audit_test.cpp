// The audit database on a real SQLite file: schema byte for byte, rows written and read back, reopening
// and restarting from what a crash leaves, concurrent gated invocations on a real disk beside a
// synchronous writer, lock waits, a file made read-only, removed or replaced mid-run, tables of another
// shape, the file's mode, and paths that cannot be opened.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "fixtures/temp_dir.hpp"
#include "gate/audit.hpp"
#include "gate/mod.hpp"
#include "gate/rate_limit.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/sync_write_neighbour.hpp"
#include "util/unix_time.hpp"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using test_support::disk_folder;
using test_support::in_memory_file_system;
using test_support::LogCapture;
using test_support::run_async;
using test_support::SyncWriteNeighbour;
using velmora_test::TempDir;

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

std::expected<void, AuditError> record(const std::shared_ptr<AuditLog>& log, AuditRow row) {
    return run_async([&] { return audit_record(log, row); });
}

// Runs body(0) .. body(n - 1) as concurrent coroutines; returns once all have ended.
void run_concurrently(int n, const std::function<asio::awaitable<void>(int)>& body) {
    run_async([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < n; ++i) asio::co_spawn(executor, body(i), asio::detached);
        co_return;
    });
}

TEST(AuditLog, CreatesFoldersAndAppliesTheSchemaByteForByte) {
    TempDir tmp;
    ASSERT_EQ(kAuditSchema, kExpectedSchema);
    ASSERT_EQ(kAuditSchema.size(), 357u);
    const fs::path file = tmp / "one/two/audit.db";
    auto log = open_audit_log(file);
    ASSERT_TRUE(log) << log.error().text;
    ASSERT_TRUE(fs::is_regular_file(file));

    // SQLite keeps each statement's text, dropping only its "IF NOT EXISTS"; rebuilding the schema from it
    // must give the original text.
    Reader reader(file);
    const auto stored =
        reader.rows("SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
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
    ASSERT_TRUE(log) << log.error().text;
    const auto before = unix_millis_now();
    const std::string long_prompt = "line one\nline two\t中文　全角\n" + std::string(100'000, 'x');
    ASSERT_TRUE(record(*log, {"dev-a", "echo-builtin", long_prompt, std::nullopt}));
    ASSERT_TRUE(record(*log, {"dev-b", "fs-read", "", "path outside sandbox: /etc/passwd"}));
    ASSERT_TRUE(record(*log, {"dev-c", "now", "x", "rate limited (>10/min for dev-c)"}));
    const auto after = unix_millis_now();

    Reader reader(tmp / "audit.db");
    EXPECT_EQ(reader.rows("SELECT id, caller, adapter, outcome, reason, typeof(prompt), length(CAST(prompt AS BLOB)) "
                          "FROM invocations"),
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

// The files of the database as they are on disk at this moment, the write-ahead log included: what a
// daemon killed between two inserts leaves behind.
void copy_database_files(const fs::path& from, const fs::path& to) {
    for (const std::string suffix : {"", "-wal"}) {
        const fs::path file = from.string() + suffix;
        if (fs::exists(file)) fs::copy_file(file, to.string() + suffix);
    }
}

TEST(AuditLog, RestartKeepsRowsAndIdsGoOnFromTheHighestEverAssigned) {
    struct Case {
        std::string name;
        bool closed_before_restart;  // false: restarted from a copy taken while the log was open
    };
    for (const Case& c : {Case{"clean close", true}, Case{"crash image", false}}) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        fs::path file = tmp / "audit.db";
        {
            auto log = open_audit_log(file);
            ASSERT_TRUE(log) << log.error().text;
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(record(*log, {"d", "a", std::to_string(i), std::nullopt}));
            if (!c.closed_before_restart) {
                copy_database_files(file, tmp / "crashed.db");
                file = tmp / "crashed.db";
            }
        }
        Reader(file).exec("DELETE FROM invocations WHERE id = 3");
        auto log = open_audit_log(file);
        ASSERT_TRUE(log) << log.error().text;
        ASSERT_TRUE(record(*log, {"d", "a", "again", std::nullopt}));
        EXPECT_EQ(Reader(file).rows("SELECT id, prompt FROM invocations ORDER BY id"),
                  (std::vector<std::string>{"1|0", "2|1", "4|again"}));
    }
}

TEST(AuditLog, ConcurrentInsertsAllLand) {
    TempDir tmp;
    auto log = open_audit_log(tmp / "audit.db");
    ASSERT_TRUE(log) << log.error().text;
    constexpr int kInserts = 60;
    std::atomic<int> ok{0};
    run_concurrently(kInserts, [&](int i) -> asio::awaitable<void> {
        AuditRow row{"caller-" + std::to_string(i % 3), "now", std::to_string(i), std::nullopt};
        auto done = co_await audit_record(*log, std::move(row));
        if (done) ++ok;
    });
    EXPECT_EQ(ok.load(), kInserts);
    EXPECT_EQ(Reader(tmp / "audit.db").rows("SELECT count(*), count(DISTINCT prompt), max(id) FROM invocations"),
              std::vector<std::string>{"60|60|60"});
}

TEST(AuditLog, InsertWaitsOutAnotherWritersLock) {
    TempDir tmp;
    auto log = open_audit_log(tmp / "audit.db");
    ASSERT_TRUE(log) << log.error().text;
    Reader holder(tmp / "audit.db");
    holder.exec("BEGIN EXCLUSIVE");
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the lock is what is under test
        holder.exec("COMMIT");
    });
    const auto done = record(*log, {"d", "a", "p", std::nullopt});
    release.join();
    EXPECT_TRUE(done) << done.error().text;
    EXPECT_EQ(Reader(tmp / "audit.db").rows("SELECT count(*) FROM invocations"), std::vector<std::string>{"1"});
}

// `callers` callers run `each` gated invocations each, one after another, all callers at once. Caller c's
// k-th invocation has caller device "caller-c" and prompt "k". `finished` is called after every check with
// the number of checks finished so far. Gives the number the gate let through.
int run_gated_invocations(
    const std::shared_ptr<AuditLog>& log, int callers, int each,
    const std::function<void(int)>& finished = [](int) {}) {
    const Gate gate{{}, std::make_shared<RateLimiter>(1'000'000), log};
    std::atomic<int> done{0}, passed{0};
    run_concurrently(callers, [&](int c) -> asio::awaitable<void> {
        const std::string caller = "caller-" + std::to_string(c);
        for (int k = 0; k < each; ++k) {
            auto reason = co_await gate.check(caller, "echo-builtin", std::to_string(k));
            if (!reason) ++passed;
            finished(++done);
        }
    });
    return passed.load();
}

// Rows in id order: ids only grow, and each caller's rows come in the order its invocations were made.
// Gives the number of rows.
std::size_t expect_rows_in_invocation_order(const fs::path& file) {
    const auto rows = Reader(file).rows("SELECT id, caller, prompt FROM invocations ORDER BY id");
    long previous_id = 0;
    std::map<std::string, long> previous_k;
    for (const auto& row : rows) {
        const auto bar = row.find('|'), second = row.rfind('|');
        const long id = std::stol(row.substr(0, bar));
        const std::string caller = row.substr(bar + 1, second - bar - 1);
        const long k = std::stol(row.substr(second + 1));
        EXPECT_GT(id, previous_id) << row;
        const auto seen = previous_k.find(caller);
        if (seen != previous_k.end()) {
            EXPECT_GT(k, seen->second) << row;
        }
        previous_id = id;
        previous_k[caller] = k;
    }
    return rows.size();
}

TEST(AuditLog, NoRowIsLostAmong32ConcurrentCallersOnADiskBesideASynchronousWriter) {
    TempDir tmp(disk_folder());
    ASSERT_FALSE(in_memory_file_system(tmp.path())) << tmp.path();
    SyncWriteNeighbour neighbour(tmp.path());
    ASSERT_EQ(neighbour.running(), 1u);
    LogCapture logs;
    constexpr int kCallers = 32, kEach = 200;
    {
        auto log = open_audit_log(tmp / "audit.db");
        ASSERT_TRUE(log) << log.error().text;
        EXPECT_EQ(run_gated_invocations(*log, kCallers, kEach), kCallers * kEach);
    }
    EXPECT_EQ(expect_rows_in_invocation_order(tmp / "audit.db"), std::size_t{kCallers * kEach});
    // With nothing lost, the ids are 1..n without a gap.
    EXPECT_EQ(Reader(tmp / "audit.db").rows("SELECT min(id), max(id) FROM invocations"),
              std::vector<std::string>{"1|" + std::to_string(kCallers * kEach)});
    EXPECT_EQ(logs.count({"WARN"}), 0u);
}

// What happens to the audit file while the daemon writes to it, and how it is put right (if it can be).
struct FileMishap {
    std::string name;
    // Given the database file; false when this machine does not allow it.
    std::function<bool(const fs::path&)> strike;
    std::function<void(const fs::path&)> mend;  // empty: stays broken
    // Where the rows written before and after can be read once the log is closed.
    std::function<fs::path(const fs::path&)> readable_copy;
};

void PrintTo(const FileMishap& mishap, std::ostream* out) { *out << mishap.name; }

bool set_immutable(const fs::path& file, bool on) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

fs::path sibling(const fs::path& file, const std::string& suffix) { return file.string() + suffix; }

const FileMishap kMishaps[] = {
    // Nothing may change the file or its log any more, not even through descriptors already open: as
    // when its file system goes read-only. Then it is writable again.
    {"read_only",
     [](const fs::path& file) { return set_immutable(file, true) && set_immutable(sibling(file, "-wal"), true); },
     [](const fs::path& file) {
         set_immutable(file, false);
         set_immutable(sibling(file, "-wal"), false);
     },
     [](const fs::path& file) { return file; }},
};

class AuditFileMishap : public ::testing::TestWithParam<FileMishap> {};

// Invocations go on as if the rows were written; the rows lost are told in a few WARN lines whose counts
// add up to exactly what is missing from the file.
TEST_P(AuditFileMishap, MidRunInvocationsGoOnAndTheLostRowsAreToldRateLimited) {
    const FileMishap& mishap = GetParam();
    TempDir tmp(disk_folder());
    const fs::path file = tmp / "db/audit.db";
    constexpr int kCallers = 32, kEach = 30, kStrikeAt = 200, kMendAt = 500;
    LogCapture logs;
    std::atomic<bool> struck{false}, allowed{true};
    {
        auto log = open_audit_log(file);
        ASSERT_TRUE(log) << log.error().text;
        const int passed = run_gated_invocations(*log, kCallers, kEach, [&](int finished) {
            if (finished == kStrikeAt) {
                allowed = mishap.strike(file);
                struck = true;
            }
            if (finished == kMendAt && mishap.mend) mishap.mend(file);
        });
        EXPECT_EQ(passed, kCallers * kEach);
    }
    ASSERT_TRUE(struck);
    if (!allowed) {
        if (mishap.mend) mishap.mend(file);
        GTEST_SKIP() << "this machine does not let the test do that to a file";
    }

    const auto lines = logs.matching({" WARN velmora_tandrel::gate::audit: audit insert failed rows="});
    std::size_t told = 0;
    for (const auto& line : lines) told += std::stoul(line.substr(line.find("rows=") + 5));
    const std::size_t written = expect_rows_in_invocation_order(mishap.readable_copy(file));
    EXPECT_EQ(written + told, std::size_t{kCallers * kEach});
    // Between the strike and the mend there are more finished invocations than two full batches.
    EXPECT_GE(told, std::size_t{kMendAt - kStrikeAt - 2 * kCallers});
    // A line per interval (plus one at the close), not one per row: far fewer lines than rows even on a
    // machine slow enough to spread the run over several intervals.
    EXPECT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size() * 10, told);
    // After the mend only the batch under way at that moment can still fail.
    if (mishap.mend) {
        EXPECT_GE(written, std::size_t{kCallers * kEach - kMendAt - kCallers});
    }
}

INSTANTIATE_TEST_SUITE_P(AuditLog, AuditFileMishap, ::testing::ValuesIn(kMishaps),
                         [](const ::testing::TestParamInfo<FileMishap>& info) { return info.param.name; });

// The file under the daemon's feet: removed with its log and folder, or replaced by another database.
// A hard link made first keeps the old file readable: the rows still in its log when the writer notices
// are moved into it then.
struct FileSwap {
    std::string name;
    std::function<void(const fs::path& file, const fs::path& kept)> strike;
};

const FileSwap kSwaps[] = {
    {"removed",
     [](const fs::path& file, const fs::path& kept) {
         fs::create_hard_link(file, kept);
         fs::remove_all(file.parent_path());
     }},
    // Only the file itself: its log stays where it was, beside the newcomer.
    {"replaced",
     [](const fs::path& file, const fs::path& kept) {
         fs::create_hard_link(file, kept);
         const fs::path other = file.parent_path() / "other.db";
         Reader(other).exec(std::string(kExpectedSchema).c_str());
         fs::rename(other, file);
     }},
};

class AuditFileSwap : public ::testing::TestWithParam<FileSwap> {};

// The writer notices, says so once, and records every later row in the file now at the path; no row is
// lost, none is written twice, and the old file keeps all it had.
TEST_P(AuditFileSwap, TheFileIsOpenedAnewOnceAndRowsResumeWithNoneLost) {
    TempDir tmp(disk_folder());
    const fs::path file = tmp / "db/audit.db";
    const fs::path kept = tmp / "kept.db";
    constexpr int kCallers = 32, kEach = 30, kStrikeAt = 200;
    LogCapture logs;
    {
        auto log = open_audit_log(file);
        ASSERT_TRUE(log) << log.error().text;
        const int passed = run_gated_invocations(*log, kCallers, kEach, [&](int finished) {
            if (finished == kStrikeAt) GetParam().strike(file, kept);
        });
        EXPECT_EQ(passed, kCallers * kEach);
    }
    EXPECT_EQ(logs.count({" WARN velmora_tandrel::gate::audit: audit file was removed or replaced; opened it anew "
                          "path=" +
                          file.string()}),
              1u);
    EXPECT_EQ(logs.count({"audit insert failed"}), 0u);
    const std::size_t before = expect_rows_in_invocation_order(kept);
    const std::size_t after = expect_rows_in_invocation_order(file);
    EXPECT_EQ(before + after, std::size_t{kCallers * kEach});
    EXPECT_GE(before, std::size_t{kStrikeAt});
    // Every caller's last invocation came after the strike.
    EXPECT_EQ(Reader(file).rows("SELECT count(DISTINCT caller) FROM invocations WHERE prompt = '" +
                                std::to_string(kEach - 1) + "'"),
              std::vector<std::string>{std::to_string(kCallers)});
    EXPECT_EQ(Reader(file).rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(Reader(kept).rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

INSTANTIATE_TEST_SUITE_P(AuditLog, AuditFileSwap, ::testing::ValuesIn(kSwaps),
                         [](const ::testing::TestParamInfo<FileSwap>& info) { return info.param.name; });

// Its folder and file are made for the owner alone (the file holds every prompt), and so are the log
// files SQLite makes beside it.
TEST(AuditLog, TheFileAndItsLogAreCreatedForTheOwnerOnly) {
    TempDir tmp;
    const fs::path file = tmp / "audit.db";
    auto log = open_audit_log(file);
    ASSERT_TRUE(log) << log.error().text;
    ASSERT_TRUE(record(*log, {"d", "a", "p", std::nullopt}));
    for (const std::string suffix : {"", "-wal", "-shm"}) {
        const fs::path made = sibling(file, suffix);
        ASSERT_TRUE(fs::exists(made)) << made;
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << made;
    }
}

// Tables of another shape than the schema's: refused at the open, with the file unchanged, when the
// insert cannot fill a row; taken as they are when it can.
TEST(AuditLog, AnExistingTableMustBeOneTheInsertCanFill) {
    const std::string kFilled =
        "ts INTEGER NOT NULL, caller TEXT NOT NULL, adapter TEXT NOT NULL, prompt TEXT NOT NULL, "
        "outcome TEXT NOT NULL";
    struct Case {
        std::string name;
        std::string sql;
        std::string misfit;  // empty: fits
    };
    const std::vector<Case> cases = {
        {"no reason", "CREATE TABLE invocations (id INTEGER PRIMARY KEY, " + kFilled + ")", "no column reason"},
        {"no prompt", "CREATE TABLE invocations (ts INTEGER, caller TEXT, adapter TEXT, outcome TEXT, reason TEXT)",
         "no column prompt"},
        {"NOT NULL room", "CREATE TABLE invocations (" + kFilled + ", reason TEXT, room TEXT NOT NULL)",
         "column room is NOT NULL without a default, and no row fills it"},
        {"text key", "CREATE TABLE invocations (id TEXT PRIMARY KEY NOT NULL, " + kFilled + ", reason TEXT)",
         "column id is NOT NULL without a default, and no row fills it"},
        {"a view",
         "CREATE TABLE t (ts, caller, adapter, prompt, outcome, reason); CREATE VIEW invocations AS SELECT * FROM t",
         "cannot modify invocations because it is a view"},
        {"one more nullable column", "CREATE TABLE invocations (" + kFilled + ", reason TEXT, room TEXT)", ""},
        {"NOT NULL with a default",
         "CREATE TABLE invocations (" + kFilled + ", reason TEXT, room TEXT NOT NULL DEFAULT 'r')", ""},
        {"upper-case names, no id",
         "CREATE TABLE invocations (TS INTEGER, CALLER TEXT, ADAPTER TEXT, PROMPT TEXT, "
         "OUTCOME TEXT, REASON TEXT)",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path file = tmp / "audit.db";
        Reader(file).exec(c.sql.c_str());
        std::ifstream in(file, std::ios::binary);
        const std::string before(std::istreambuf_iterator<char>(in), {});
        auto log = open_audit_log(file);
        if (!c.misfit.empty()) {
            ASSERT_FALSE(log);
            EXPECT_EQ(log.error().text, "audit table invocations in " + file.string() + " does not fit: " + c.misfit);
            std::ifstream again(file, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), before);
            continue;
        }
        ASSERT_TRUE(log) << log.error().text;
        ASSERT_TRUE(record(*log, {"d", "a", "p", std::nullopt}));
        EXPECT_EQ(Reader(file).rows("SELECT caller, prompt, outcome FROM invocations"),
                  std::vector<std::string>{"d|p|allowed"});
    }
}

TEST(AuditLog, UnopenablePathsGiveAnErrorValue) {
    TempDir tmp;
    fs::create_directories(tmp / "a-folder");
    std::ofstream(tmp / "plain-file") << "x";
    std::ofstream(tmp / "not-sqlite.db") << std::string(4096, 'g');
    for (const fs::path& bad : {tmp / "a-folder", tmp / "plain-file/audit.db", tmp / "not-sqlite.db"}) {
        auto log = open_audit_log(bad);
        ASSERT_FALSE(log) << bad;
        EXPECT_TRUE(log.error().text.starts_with("sqlite: ")) << log.error().text;
    }
    EXPECT_FALSE(record(nullptr, {"d", "a", "p", std::nullopt}));
}

}  // namespace
}  // namespace tandrel
