// The gate: per-caller rate limit, path sandbox over prompts and single paths, and Gate::check with its
// audit row, on a real temporary tree with symbolic links and a real SQLite file.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "gate/audit.hpp"
#include "gate/mod.hpp"
#include "gate/rate_limit.hpp"
#include "gate/sandbox.hpp"
#include "support/run_async.hpp"
#include "support/scoped_cwd.hpp"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::run_async;
using test_support::ScopedCwd;
using velmora_test::ScopedEnv;
using velmora_test::TempDir;

// A monotonic clock that only moves when the test says so.
struct ManualClock {
    // The count sits behind a shared pointer so that a limiter's clock function and this object
    // read the same value, and advance reaches limiters built earlier. Starting at 1,000,000 ms
    // lets a test step back 90 s and stay above zero.
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
    RateLimiter::Clock clock() const {
        // Captures a copy of the pointer rather than this object, so the function stays valid
        // wherever the limiter keeps it.
        return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
    }
    // Const because it changes the shared count, not the pointer. A negative step moves time
    // backwards.
    void advance(std::chrono::milliseconds by) const { *ms += by.count(); }
};

// One limiter decision: "" for a pass, else the refusal text.
std::string decide(RateLimiter& limiter, const std::string& caller) {
    auto result = run_async([&]() { return limiter.check(caller); }, 1);
    return result ? "" : result.error().text;
}

// With the window opening at t = 0, the calls at 30 s and 59.999 s are refused and the one at 60 s
// passes. If a refusal restarted the window, the call at 60 s would still be refused.
TEST(RateLimiter, FixedWindowOpensAtFirstCallAndRefillsAfterSixtySeconds) {
    ManualClock clock;
    RateLimiter limiter(10, clock.clock());
    for (int i = 0; i < 10; ++i) ASSERT_EQ(decide(limiter, "dev-a"), "") << "call " << i;
    EXPECT_EQ(decide(limiter, "dev-a"), "rate limited (>10/min for dev-a)");
    clock.advance(30s);
    EXPECT_EQ(decide(limiter, "dev-a"), "rate limited (>10/min for dev-a)");  // refusals do not move the window
    clock.advance(29'999ms);
    EXPECT_NE(decide(limiter, "dev-a"), "");
    clock.advance(1ms);  // exactly 60 s after the window opened
    EXPECT_EQ(decide(limiter, "dev-a"), "");
    // The call just above already took the first of the ten new tokens, so nine more pass and the
    // next is refused.
    for (int i = 0; i < 9; ++i) ASSERT_EQ(decide(limiter, "dev-a"), "") << "new window, call " << i;
    EXPECT_EQ(decide(limiter, "dev-a"), "rate limited (>10/min for dev-a)");
}

// After 120 s a limit of zero has had two windows' worth of time to refill, and it refills to
// zero.
TEST(RateLimiter, ZeroRateRefusesEveryCallAndCallersNeverShareTokens) {
    ManualClock clock;
    RateLimiter closed(0, clock.clock());
    EXPECT_EQ(decide(closed, "x"), "rate limited (>0/min for x)");
    clock.advance(120s);
    EXPECT_EQ(decide(closed, "x"), "rate limited (>0/min for x)");

    // Two tokens per caller: alice runs out on her third call, while bob and the two
    // near-identical spellings each start with a full count.
    RateLimiter limiter(2, clock.clock());
    EXPECT_EQ(decide(limiter, "alice"), "");
    EXPECT_EQ(decide(limiter, "alice"), "");
    EXPECT_EQ(decide(limiter, "alice"), "rate limited (>2/min for alice)");
    EXPECT_EQ(decide(limiter, "bob"), "");
    EXPECT_EQ(decide(limiter, "Alice"), "");  // keys are compared byte for byte
    EXPECT_EQ(decide(limiter, "alice "), "");
}

// The clock falls from 1,000,000 to 910,000 ms. Taking the size of that gap as elapsed time would
// give 90 s, open a new window and let the second call through.
TEST(RateLimiter, ClockReadingEarlierThanWindowStartCountsAsNoTimePassed) {
    ManualClock clock;
    RateLimiter limiter(1, clock.clock());
    EXPECT_EQ(decide(limiter, "c"), "");
    clock.advance(-90s);
    EXPECT_NE(decide(limiter, "c"), "");
}

// Uses the limiter's default clock, so the exact counts hold only while all 200 calls fall inside
// one 60 s window.
TEST(RateLimiter, ConcurrentChecksOfOneCallerEachTakeTheirOwnToken) {
    RateLimiter limiter(50);
    std::atomic<int> passed{0}, refused{0};
    // Nothing here waits on the collected futures, so the counts read afterwards rely on run_async
    // returning only once the spawned coroutines are done. Those coroutines refer to the limiter
    // and counters by reference, which therefore live in the test body.
    run_async(
        [&]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            std::vector<std::future<void>> done;
            for (int i = 0; i < 200; ++i) {
                done.push_back(asio::co_spawn(
                    executor,
                    [&]() -> asio::awaitable<void> {
                        auto r = co_await limiter.check("shared");
                        (r ? passed : refused)++;
                    },
                    asio::use_future));
            }
            co_return;
        },
        4);
    // If two calls could take the same token, more than 50 would pass.
    EXPECT_EQ(passed.load(), 50);
    EXPECT_EQ(refused.load(), 150);
}

// A tree with a workspace root, a sibling whose name extends the root's, an outside folder, and links
// that stay inside or lead out.
class SandboxTree : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp / "ws/sub");
        fs::create_directories(tmp / "wsx");
        fs::create_directories(tmp / "outside");
        std::ofstream(tmp / "ws/file.txt") << "inside";
        std::ofstream(tmp / "ws/sub/deep.txt") << "deep";
        std::ofstream(tmp / "outside/secret.txt") << "secret";
        std::ofstream(tmp / "wsx/a") << "a";
        // Relative link targets are resolved from the folder holding the link: ws/escape leads to
        // the sibling outside, ws/inner to ws/sub, and ws-link to ws.
        fs::create_directory_symlink("../outside", tmp / "ws/escape");
        fs::create_directory_symlink("sub", tmp / "ws/inner");
        fs::create_directory_symlink("ws", tmp / "ws-link");
        // Comes last because a root is made canonical only if it exists at the time of the call.
        roots = normalize_allowed_paths({(tmp / "ws").string()});
    }
    // Joins without normalising, so dot segments in the argument reach the code under test as
    // written. The argument must be relative, since joining an absolute path would replace the
    // temporary folder.
    std::string at(const std::string& rest) const { return (tmp.path() / rest).string(); }

    // Expected values are built from this path and compared with canonical results, so it must not
    // itself run through a symbolic link.
    TempDir tmp;
    std::vector<fs::path> roots;
};

TEST_F(SandboxTree, RootsAreCanonicalWhenTheyExistAndWrittenFormOtherwise) {
    // Points the home folder at the tree, so that "~/ws" names the same folder as the workspace
    // root.
    ScopedEnv home("HOME", tmp.path().string());
    const auto got =
        normalize_allowed_paths({at("ws-link"), "~/ws", "~", at("missing/./a/../b/"), "~user/x", at("ws"), ""});
    // Output matches input one to one and in order; the blank entry and the repeated one both keep
    // their place.
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0], tmp / "ws");
    EXPECT_EQ(got[1], tmp / "ws");
    EXPECT_EQ(got[2], tmp.path());
    // The dot segments fold away and the trailing slash stays. It matters to the comparison,
    // because a path with a trailing slash has an extra empty last element.
    EXPECT_EQ(got[3], fs::path(at("missing/b/")));
    // A tilde is expanded when it stands alone or is followed by a slash; a user name after it
    // leaves the text untouched.
    EXPECT_EQ(got[4], fs::path("~user/x"));
    EXPECT_EQ(got[5], tmp / "ws");  // duplicates are kept
    EXPECT_EQ(got[6], fs::path());
}

// A token is judged when it starts with a slash. An offender that exists is reported in canonical
// form, so ws/escape/secret.txt comes back as outside/secret.txt; a missing one is judged by its
// normalised text but reported as written.
TEST_F(SandboxTree, PromptTokensOutsideTheRootsAreReportedFirstOffenderOnly) {
    struct Case {
        std::string prompt;
        std::optional<std::string> offender;
    };
    const std::string secret = at("outside/secret.txt");
    const std::vector<Case> cases = {
        {"read " + at("ws/file.txt") + " please", std::nullopt},
        {at("ws"), std::nullopt},
        {at("ws/inner/deep.txt"), std::nullopt},
        {at("ws/not-yet/made.txt"), std::nullopt},  // missing, written form under the root
        {"hello world, relative/path ~/x ~root/y C:\\x \\\\server\\s https://h/p", std::nullopt},
        {"", std::nullopt},
        {secret, secret},
        {at("ws/escape/secret.txt"), secret},                                  // link out of the root
        {at("ws/../outside/secret.txt"), secret},                              // exists: canonical form
        {at("ws/missing/../../outside/x"), at("ws/missing/../../outside/x")},  // missing: normalised, as written
        {at("ws/../../etc/x"), at("ws/../../etc/x")},
        {at("wsx/a"), at("wsx/a")},  // /a/b does not cover /a/bc
        {"/", "/"},
        {"\"" + secret + "\"", secret},              // wrapped in quotes: unwrapped
        {"\"" + secret, std::nullopt},               // opened, never closed: skipped
        {secret + "\"", secret + "\""},              // trailing quote is part of the path
        {"\"\" \" '" + secret + "'", std::nullopt},  // single quotes are ordinary: not a slash token
        {at("ws/file.txt") + "\t/nope/one\n" + secret, "/nope/one"},
        {at("ws/file.txt") + "\xE3\x80\x80" + secret, secret},        // U+3000 separates
        {at("ws/file.txt") + "\xC2\xA0" + "/nope/two", "/nope/two"},  // U+00A0 separates
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_prompt_paths(roots, c.prompt), c.offender) << c.prompt;
    }
}

TEST_F(SandboxTree, PromptCheckWithEmptyMissingOrBlankRoots) {
    // With no roots a prompt still passes as long as it holds no absolute path; the next line
    // shows that one such path is enough to refuse it.
    EXPECT_EQ(check_prompt_paths({}, "no paths here"), std::nullopt);
    EXPECT_EQ(check_prompt_paths({}, "see " + at("ws/file.txt")), at("ws/file.txt"));
    // An empty configured text is not a root that covers everything.
    EXPECT_EQ(check_prompt_paths(normalize_allowed_paths({""}), at("ws/file.txt")), at("ws/file.txt"));

    // The root does not exist yet, so it stays in written form, and paths below it are matched by
    // text until it is created.
    const auto missing = normalize_allowed_paths({at("later")});
    EXPECT_EQ(check_prompt_paths(missing, at("later/notes.md")), std::nullopt);
    // Nothing exists at a path through a missing folder, so it is judged by its normalised text.
    EXPECT_EQ(check_prompt_paths(missing, at("later/../ws/file.txt")), at("later/../ws/file.txt"));
    EXPECT_EQ(check_prompt_paths(missing, at("later/../../x")), at("later/../../x"));
}

// Stricter than the prompt check: a missing path is refused even under a root. On the other hand,
// relative paths and "~/" are resolved here rather than ignored.
TEST_F(SandboxTree, SinglePathMustExistInsideARoot) {
    ScopedEnv home("HOME", tmp.path().string());
    // The relative cases start from ws/sub, so "../file.txt" is ws/file.txt and
    // "../../outside/secret.txt" leaves the root.
    ScopedCwd cwd(tmp / "ws/sub");
    const std::string secret = at("outside/secret.txt");
    struct Case {
        std::string path;
        std::string refusal;  // "" = passes
    };
    // The refusal names the resolved file when there is one. The path ws/missing/../file.txt is
    // refused although its normalised text is an existing file in the root, because the lookup
    // goes through a folder that is not there.
    const std::vector<Case> cases = {
        {at("ws/file.txt"), ""},
        {at("ws"), ""},
        {"~/ws/file.txt", ""},
        {"deep.txt", ""},  // relative to the current folder
        {"../file.txt", ""},
        {at("ws/inner/deep.txt"), ""},
        {at("ws-link/file.txt"), ""},
        {secret, "path outside sandbox: " + secret},
        {at("ws/escape/secret.txt"), "path outside sandbox: " + secret},
        {at("ws/../outside/secret.txt"), "path outside sandbox: " + secret},
        {"../../outside/secret.txt", "path outside sandbox: " + secret},
        {"~/outside/secret.txt", "path outside sandbox: " + secret},
        {at("wsx/a"), "path outside sandbox: " + at("wsx/a")},
        {"~/ws/nope.txt", "path outside sandbox: " + at("ws/nope.txt")},  // missing: the expanded text
        {at("ws/missing/../file.txt"), "path outside sandbox: " + at("ws/missing/../file.txt")},
        {"", "path outside sandbox: "},
    };
    for (const auto& c : cases) {
        const auto result = check_path_allowed(roots, c.path);
        EXPECT_EQ(result ? "" : result.error().text, c.refusal) << c.path;
    }
    const auto none = check_path_allowed({}, at("ws/file.txt"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, "path outside sandbox: " + at("ws/file.txt"));
}

// Rows of the audit file as "outcome|reason|caller|adapter|prompt", in id order.
std::vector<std::string> audit_rows(const fs::path& file) {
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    // Read-only mode does not create the file, so a missing audit file gives an empty list instead
    // of a new, empty database.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        // A NULL column comes back from SQLite as a null pointer, which must not be appended to a
        // string; coalesce turns a missing reason into the word NULL.
        sqlite3_prepare_v2(
            db, "SELECT outcome, coalesce(reason,'NULL'), caller, adapter, prompt FROM invocations ORDER BY id", -1, &s,
            nullptr);
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < 5; ++i) {
                if (i) row += "|";
                // The text belongs to SQLite and is valid only until the next step, so it is
                // copied into the row at once.
                row += reinterpret_cast<const char*>(sqlite3_column_text(s, i));
            }
            rows.push_back(row);
        }
        // The statement has to go before the connection, as sqlite3_close refuses to close while
        // one is still open.
        sqlite3_finalize(s);
    }
    // Outside the branch because a failed open can still leave a handle to release; closing a null
    // handle does nothing.
    sqlite3_close(db);
    return rows;
}

TEST_F(SandboxTree, CheckLimitsFirstThenPathsAndWritesOneRowPerDecision) {
    // SetUp makes no db folder, so opening the log has to create it.
    auto audit = open_audit_log(tmp / "db/audit.db");
    ASSERT_TRUE(audit) << audit.error().text;
    Gate gate{roots, std::make_shared<RateLimiter>(2), *audit};
    const std::string secret = at("outside/secret.txt");
    const std::vector<std::string> prompts = {"cat " + at("ws/file.txt"), "cat " + secret, "cat " + secret};
    // The calls are awaited one after another, which fixes the row order. The second call is
    // refused by the sandbox yet has used up a token, and that is why the third exceeds a rate of
    // two.
    auto reasons = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        for (const auto& prompt : prompts) {
            auto reason = co_await gate.check("dev-1", "fs-read", prompt);
            out.push_back(reason.value_or("pass"));
        }
        co_return out;
    });
    // The third call is over the rate, which is reported even though its prompt also leaves the sandbox.
    EXPECT_EQ(reasons,
              (std::vector<std::string>{"pass", "path outside sandbox: " + secret, "rate limited (>2/min for dev-1)"}));
    // Reads through a second connection while the log is still open, so each row must be committed
    // by the time the checks have returned.
    EXPECT_EQ(audit_rows(tmp / "db/audit.db"),
              (std::vector<std::string>{
                  "allowed|NULL|dev-1|fs-read|cat " + at("ws/file.txt"),
                  "denied|path outside sandbox: " + secret + "|dev-1|fs-read|cat " + secret,
                  "denied|rate limited (>2/min for dev-1)|dev-1|fs-read|cat " + secret,
              }));
}

TEST_F(SandboxTree, FailedAuditInsertLeavesTheDecisionUnchanged) {
    const fs::path file = tmp / "audit.db";
    auto audit = open_audit_log(file);
    ASSERT_TRUE(audit) << audit.error().text;
    {
        // Drops the table through a separate connection after the log is open, so opening succeeds
        // and the later inserts fail. The connection is closed before the gate runs and holds no
        // lock.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "DROP TABLE invocations", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    Gate gate{roots, std::make_shared<RateLimiter>(1), *audit};
    auto reasons = run_async([&]() -> asio::awaitable<std::vector<std::optional<std::string>>> {
        std::vector<std::optional<std::string>> out;
        out.push_back(co_await gate.check("d", "now", "hi"));
        out.push_back(co_await gate.check("d", "now", "hi"));
        co_return out;
    });
    // Same answers as with a working log: the single token passes the first call and the second is
    // over the rate.
    EXPECT_EQ(reasons[0], std::nullopt);
    EXPECT_EQ(reasons[1], "rate limited (>1/min for d)");

    // A null limiter and a null log switch those steps off, leaving the sandbox check alone to
    // refuse the root folder.
    Gate without_audit{roots, nullptr, nullptr};
    EXPECT_EQ(run_async([&] { return without_audit.check("d", "now", "/"); }), "path outside sandbox: /");
}

}  // namespace
}  // namespace tandrel
