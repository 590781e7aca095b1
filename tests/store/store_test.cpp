/*
 * Runs the store against real SQLite files and checks both what its calls return and what ends up
 * on disk. A test usually acts through Store, then reads or alters the same file through RawDb, a
 * separate connection that can also plant old schemas, malformed rows, triggers and locks. The
 * StoreTest fixture opens both on first use, so a test can prepare the file before the store sees
 * it. The tests move from opening and migration through retention, spans, rules and drafts to
 * fatal reads and failed writes, where a full disk, a read-only file and a held lock are produced
 * for real.
 */
#include "store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "common/fatal.h"
#include "common/log.h"
#include "support.h"
#include "test_log.h"

namespace corvane {
namespace {

using testing::log_file;
using testing::TempDir;
using testing::TmpfsMount;

// One day in milliseconds: 24 * 60 * 60 * 1000.
constexpr int64_t kDay = 86400000;

// A second connection to the same file, standing in for another program or an older
// version of this one.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file) {
    // sqlite3_open creates a missing file but not a missing folder, so tests that plant an old
    // database create the directory first.
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open raw db");
    // A statement here waits up to 5 seconds for a lock held by the store's connection instead of
    // failing at once.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  // The object owns its handle; a copy would close the same connection a second time.
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    // SQLite allocates the error text, so it is copied into a string and freed before the throw.
    // The SQL may hold several statements separated by semicolons, and sqlite3_exec runs them in
    // turn until one fails.
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg ? msg : "?";
      sqlite3_free(msg);
      throw std::runtime_error(sql + ": " + text);
    }
  }

  // The first column of every row, as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    std::vector<std::string> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // SQLite converts numbers to text here, which is why the tests compare counts and timestamps
      // with strings such as "1". The text belongs to the statement and is copied before the next
      // step.
      const unsigned char* t = sqlite3_column_text(stmt, 0);
      out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // Runs `sql` with `texts` bound to ?1, ?2, … as they are.
  void exec_bound(const std::string& sql, const std::vector<std::string>& texts) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    for (size_t i = 0; i < texts.size(); ++i) {
      // SQL parameters count from 1, the vector from 0. The byte length is passed explicitly, and
      // SQLITE_TRANSIENT makes SQLite take its own copy.
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), texts[i].data(),
                        static_cast<int>(texts[i].size()), SQLITE_TRANSIENT);
    }
    // The result is kept until the statement has been finalized, so the throw leaks nothing. A
    // statement that returns a row is an error here, because only SQLITE_DONE is accepted.
    int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error(sql + ": step failed");
  }

  // Throws unless the query gives exactly one row, so a missing or doubled row fails the test
  // instead of being read as a value.
  std::string one(const std::string& sql) {
    auto rows = column(sql);
    if (rows.size() != 1) throw std::runtime_error(sql + ": not one row");
    return rows[0];
  }
  int64_t count(const std::string& table) {
    // A table name cannot be a bound parameter, so it is joined into the text.
    return std::stoll(one("SELECT COUNT(*) FROM " + table));
  }

 private:
  sqlite3* db_ = nullptr;
};

// Used where the row order is not part of the expectation, such as queries without ORDER BY.
// Duplicates collapse, so it does not prove how many rows there were.
std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Gives each test its own temporary folder, with a store and a raw connection that open on first
// use. Calling store() at a chosen point decides when schema creation and migration run.
class StoreTest : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return tmp_.path() / "data"; }
  std::filesystem::path file() const { return dir() / "activity.db"; }
  Store& store() {
    if (!store_) store_ = open_store(dir());
    return *store_;
  }
  // Drops the fixture's reference, so the next store() call goes through open_store again. The raw
  // connection, if already open, stays open.
  void close() { store_.reset(); }
  RawDb& raw() {
    // Opening the raw connection before the store would create an empty database file, provided
    // the folder exists.
    if (!raw_) raw_ = std::make_unique<RawDb>(file());
    return *raw_;
  }

  // Members are destroyed in reverse order, so the raw connection and the store reference go
  // before the temporary folder that holds their file.
  TempDir tmp_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<RawDb> raw_;
};

// Expects `body` to throw a FatalError with `message` and a non-empty detail.
void expect_fatal(const std::function<void()>& body, const std::string& message) {
  // Only FatalError is caught. Any other exception passes through to the test framework and fails
  // the test there.
  try {
    body();
    ADD_FAILURE() << "no fatal error, expected " << message;
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), message);
    EXPECT_FALSE(e.detail().empty()) << message;
  }
}

// Fills the fields a test does not care about with fixed values. The window of 1000 to 2000 ms is
// not derived from duration_min, so a test about windows sets its own times.
Draft make_draft(std::string id, std::string day, std::string status, int64_t duration_min) {
  Draft d;
  d.id = std::move(id);
  d.day = std::move(day);
  d.candidate_id = "p1";
  d.start_ts = 1000;
  d.end_ts = 2000;
  d.duration_min = duration_min;
  d.confidence = 0.5;
  d.source = "rule";
  d.status = std::move(status);
  d.signal_keys = {"code::main.rs"};
  d.evidence = {{"code", "main.rs", duration_min}};
  return d;
}

// Keeps the order of the drafts, so it can check sorting as well as membership.
std::vector<std::string> ids_of(const std::vector<Draft>& drafts) {
  std::vector<std::string> ids;
  for (const Draft& d : drafts) ids.push_back(d.id);
  return ids;
}

// ---- Open, schema and migrations ----

TEST_F(StoreTest, NewFolderGetsFileAndFullSchema) {
  // Neither level of the folder exists yet, so open_store has to create the parents as well.
  std::filesystem::path nested = tmp_.path() / "a" / "b";
  auto s = open_store(nested);
  ASSERT_TRUE(s);
  EXPECT_TRUE(std::filesystem::is_regular_file(nested / "activity.db"));

  RawDb db(nested / "activity.db");
  // The sets must match exactly, so an extra table fails the test just as a missing one does.
  EXPECT_EQ(as_set(db.column("SELECT name FROM sqlite_master WHERE type = 'table'")),
            (std::set<std::string>{"spans", "rules", "drafts", "settings", "presence", "llm_skips",
                                   "llm_assignments"}));
  // The filter leaves out the indexes that SQLite itself creates for primary keys and unique
  // constraints.
  EXPECT_EQ(as_set(db.column("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT "
                             "LIKE 'sqlite_autoindex_%'")),
            (std::set<std::string>{"spans_day", "drafts_day", "presence_day", "web_span_unique"}));
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM pragma_table_info('drafts') WHERE name = 'end_ts'"), "1");
  // WAL mode is recorded in the database file, so a second connection reports it too.
  EXPECT_EQ(db.one("PRAGMA journal_mode"), "wal");
}

TEST_F(StoreTest, RollbackJournalWhenWalIsOff) {
  auto s = open_store(dir(), StoreOptions{.wal = false});
  // "delete" is SQLite's name for its default rollback journal mode.
  EXPECT_EQ(raw().one("PRAGMA journal_mode"), "delete");
}

TEST_F(StoreTest, ReopeningChangesNothing) {
  // One row goes into each of the seven tables, so a table that is emptied or recreated on
  // reopening shows up as a count other than 1.
  store().insert_span("d", "code", "t", "code::t", 1, 2);
  store().insert_presence("d", 1, 2);
  store().learn_rule("k", "p1", 5);
  store().set_setting("firstRunTs", "5");
  store().put_llm_skips("d", {{"k", 3}}, 5);
  store().put_llm_assignments("d", {{"k", "p1", 0.5}}, 5);
  store().replace_pending_drafts("d", {make_draft("d:p1", "d", "pending", 3)});
  // The text of the whole schema is compared before and after, which also catches an object that
  // was added or rebuilt. Automatic indexes have a NULL sql value, which group_concat passes over.
  const std::string schema = raw().one("SELECT group_concat(sql, ';') FROM sqlite_master");
  close();

  // The fixture's reference was reset above, so this call opens the existing file again and runs
  // the schema setup a second time.
  store();
  for (const char* table :
       {"spans", "presence", "rules", "settings", "llm_skips", "llm_assignments", "drafts"}) {
    EXPECT_EQ(raw().count(table), 1) << table;
  }
  EXPECT_EQ(raw().one("SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
  EXPECT_EQ(store().drafts_by_status("d", "pending").size(), 1u);
}

// The planted llm_skips has no day column. Opening the store drops that table with its rows and
// creates the new form, while settings and spans keep theirs.
TEST_F(StoreTest, OldSkipTableIsReplacedOtherTablesKeepRows) {
  std::filesystem::create_directories(dir());
  {
    // The inner scope closes this connection before the store opens the file.
    RawDb old(file());
    old.exec(
        "CREATE TABLE llm_skips (signal_key TEXT PRIMARY KEY, minutes INTEGER NOT NULL, ts "
        "INTEGER NOT NULL);"
        "INSERT INTO llm_skips VALUES ('k', 3, 5);"
        "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT INTO settings VALUES ('trackingEnabled', '1');"
        "CREATE TABLE spans (id INTEGER PRIMARY KEY, day TEXT NOT NULL, app TEXT NOT NULL, title "
        "TEXT NOT NULL, signal_key TEXT NOT NULL, start_ts INTEGER NOT NULL, end_ts INTEGER NOT "
        "NULL);"
        "INSERT INTO spans (day, app, title, signal_key, start_ts, end_ts) VALUES ('d', 'a', 't', "
        "'a::t', 1, 2);");
  }
  store();
  EXPECT_EQ(raw().count("llm_skips"), 0);
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM pragma_table_info('llm_skips') WHERE name = 'day'"),
            "1");
  EXPECT_EQ(store().get_setting("trackingEnabled"), "1");
  EXPECT_EQ(store().count_spans("d"), 1);
  // Shows that the new table takes and returns rows by day, beyond merely having the column.
  store().put_llm_skips("d", {{"k", 4}}, 6);
  EXPECT_EQ(store().get_llm_skips("d", {"k"}).at("k").minutes, 4);
}

// The planted drafts table lacks end_ts. The migration adds the column with default 0, so rows
// from before it carry an end that lies before their start.
TEST_F(StoreTest, OldDraftsTableGainsEndTsZero) {
  std::filesystem::create_directories(dir());
  {
    RawDb old(file());
    old.exec(
        "CREATE TABLE drafts (id TEXT PRIMARY KEY, day TEXT NOT NULL, candidate_id TEXT NOT NULL, "
        "start_ts INTEGER NOT NULL, duration_min INTEGER NOT NULL, confidence REAL NOT NULL, "
        "source TEXT NOT NULL, status TEXT NOT NULL, signal_keys TEXT NOT NULL, evidence TEXT NOT "
        "NULL);"
        "INSERT INTO drafts VALUES ('d:p1', 'd', 'p1', 1000, 5, 0.9, 'rule', 'accepted', "
        "'[\"k\"]', '[]');");
  }
  store();
  EXPECT_EQ(raw().one("SELECT end_ts FROM drafts WHERE id = 'd:p1'"), "0");
  auto windows = store().resolved_windows("d");
  ASSERT_EQ(windows.size(), 1u);
  // An end of 0 is not after the start of 1000, so the window falls back to start plus duration:
  // 1000 + 5 * 60000 = 301000.
  EXPECT_EQ(windows[0].end_ts, 1000 + 5 * 60000);
}

TEST_F(StoreTest, UnopenablePathFails) {
  const std::filesystem::path blocker = tmp_.path() / "plain-file";
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // path below it is tried.
  std::ofstream(blocker) << "x";
  expect_fatal([&] { open_store(blocker / "sub"); }, "open activity db");
  // The explicit length of 3 keeps the NUL and the character after it in the string; built from
  // the plain literal, the name would be just "a".
  expect_fatal([&] { open_store(tmp_.path() / std::string("a\0b", 3)); }, "open activity db");
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "a"));  // no folder cut at the NUL
}

TEST_F(StoreTest, SchemaThatCannotBeCompletedFails) {
  std::filesystem::create_directories(dir());
  // A view named like a table makes CREATE INDEX on it fail.
  RawDb(file()).exec("CREATE VIEW spans AS SELECT 1 AS day;");
  expect_fatal([&] { open_store(dir()); }, "init activity db schema");
}

// ---- Retention and settings ----

TEST_F(StoreTest, PurgeKeepsRowsUpToTheCutOffs) {
  // With now at day 1000 and a retention of 7 days, spans, presence and the two llm tables are cut
  // at day 993, and drafts at day 979, which is 21 days back.
  const int64_t now = 1000 * kDay;
  const int64_t short_cut = now - 7 * kDay;
  const int64_t long_cut = now - 21 * kDay;
  // Rows exactly at the cut-off stay and rows one millisecond older go, because the deletes
  // compare with a strict less-than. Spans go by their end, so a start of 0 does not matter.
  store().insert_span("d", "a", "kept", "a::kept", 0, short_cut);
  store().insert_span("d", "a", "gone", "a::gone", 0, short_cut - 1);
  store().insert_presence("d", 0, short_cut);
  store().insert_presence("d", 1, short_cut - 1);
  // Drafts go by their start alone, whatever their status.
  std::vector<Draft> drafts;
  std::set<std::string> kept_drafts;
  // Two drafts per status sit on either side of the long cut-off. Only the start differs within a
  // pair; both ends are 2000, which would be far too old if the end were used.
  for (const char* status : {"pending", "pushed", "removed", "accepted", "dismissed"}) {
    Draft kept = make_draft(std::string("kept-") + status, "d", status, 1);
    kept.start_ts = long_cut;
    Draft gone = make_draft(std::string("gone-") + status, "d", status, 1);
    gone.start_ts = long_cut - 1;
    drafts.push_back(kept);
    drafts.push_back(gone);
    kept_drafts.insert(kept.id);
  }
  // Despite its name, the method stores drafts of whatever status they carry, so many tests use it
  // to load rows directly.
  store().replace_pending_drafts("d", drafts);
  store().put_llm_skips("d", {{"kept", 1}}, short_cut);
  store().put_llm_skips("d", {{"gone", 1}}, short_cut - 1);
  store().put_llm_assignments("d", {{"kept", "p", 1.0}}, short_cut);
  store().put_llm_assignments("d", {{"gone", "p", 1.0}}, short_cut - 1);
  // The rule and the setting carry time 0 and still survive, since the purge does not touch their
  // tables.
  store().learn_rule("k", "p", 0);
  store().set_setting("firstRunTs", "0");

  store().purge_old_rows(7, now);

  EXPECT_EQ(raw().column("SELECT title FROM spans"), std::vector<std::string>{"kept"});
  EXPECT_EQ(raw().column("SELECT end_ts FROM presence"),
            std::vector<std::string>{std::to_string(short_cut)});
  EXPECT_EQ(as_set(raw().column("SELECT id FROM drafts")), kept_drafts);
  EXPECT_EQ(raw().column("SELECT signal_key FROM llm_skips"), std::vector<std::string>{"kept"});
  EXPECT_EQ(raw().column("SELECT signal_key FROM llm_assignments"),
            std::vector<std::string>{"kept"});
  EXPECT_EQ(raw().count("rules"), 1);
  EXPECT_EQ(store().get_setting("firstRunTs"), "0");
}

TEST_F(StoreTest, Settings) {
  // A missing key gives nullopt, which is distinct from the empty string stored further down.
  EXPECT_EQ(store().get_setting("bridgeKey"), std::nullopt);
  store().set_setting("bridgeKey", "one");
  store().set_setting("bridgeKey", "two");
  EXPECT_EQ(store().get_setting("bridgeKey"), "two");
  // The second write replaced the first instead of adding a row.
  EXPECT_EQ(raw().count("settings"), 1);
  store().set_setting("empty", "");
  EXPECT_EQ(store().get_setting("empty"), "");

  // The first value is text that is not valid UTF-8, the second a blob that a TEXT column stores
  // unchanged. Both read as absent rather than as damaged text.
  raw().exec("INSERT INTO settings VALUES ('bad', CAST(X'C328' AS TEXT)), ('blob', X'31')");
  EXPECT_EQ(store().get_setting("bad"), std::nullopt);
  EXPECT_EQ(store().get_setting("blob"), std::nullopt);
}

// ---- Spans and presence ----

TEST_F(StoreTest, SpansAreReturnedByStartAndKeptAsGiven) {
  // Rows go in out of order and with another day among them, so the result has to come from the
  // ORDER BY and the day filter. The store neither corrects nor rejects an end before the start.
  store().insert_span("d", "code", "b", "code::b", 300, 400);
  store().insert_span("d", "code", "", "code", 100, 50);  // end before start, empty title
  store().insert_span("d", "term", "c", "term::c", 200, 250);
  store().insert_span("other", "code", "x", "code::x", 150, 160);

  auto spans = store().spans_for_day("d");
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].title, "");
  EXPECT_EQ(spans[0].signal_key, "code");
  EXPECT_EQ(spans[0].start_ts, 100);
  EXPECT_EQ(spans[0].end_ts, 50);
  EXPECT_EQ(spans[1].app, "term");
  EXPECT_EQ(spans[2].start_ts, 300);
  EXPECT_EQ(store().count_spans("d"), 3);
  EXPECT_TRUE(store().spans_for_day("none").empty());
  EXPECT_EQ(store().count_spans("none"), 0);
}

// The partial unique index covers signal_key and start_ts for rows whose app is 'web'. The second
// web span has the same key and start, so it is dropped although its title and end differ; the
// third starts one millisecond later and is kept. The count of 4 is two web spans plus two
// identical code spans.
TEST_F(StoreTest, WebSpanIsStoredOnceWindowSpansAreNotConstrained) {
  store().insert_span("d", "web", "Page", "web::a.com", 100, 200);
  store().insert_span("d", "web", "Page again", "web::a.com", 100, 300);
  store().insert_span("d", "web", "Page", "web::a.com", 101, 200);
  store().insert_span("d", "code", "t", "code::t", 100, 200);
  store().insert_span("d", "code", "t", "code::t", 100, 200);

  EXPECT_EQ(raw().column("SELECT title FROM spans WHERE app = 'web' ORDER BY start_ts"),
            (std::vector<std::string>{"Page", "Page"}));
  EXPECT_EQ(store().count_spans("d"), 4);
}

// Each planted row has one column of the wrong kind: invalid UTF-8, a blob title, and a start of
// 7.5 that an INTEGER column keeps as a real. spans_for_day leaves such rows out, while
// count_spans counts rows in SQL and looks at no column but the day, hence 1 against 4.
TEST_F(StoreTest, SpanWithUnreadableColumnIsSkippedButCounted) {
  store().insert_span("d", "code", "good", "code::good", 1, 2);
  raw().exec(
      "INSERT INTO spans (day, app, title, signal_key, start_ts, end_ts) VALUES "
      "('d', 'code', CAST(X'FF41' AS TEXT), 'code::bad', 3, 4),"
      "('d', 'code', X'41', 'code::blob', 5, 6),"
      "('d', 'code', 'real', 'code::real', 7.5, 8)");
  auto spans = store().spans_for_day("d");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].title, "good");
  EXPECT_EQ(store().count_spans("d"), 4);
}

// The ranges 100 to 600 and 500 to 900 overlap and still come back as two entries. The planted
// start 'x' cannot become an integer, so that row is left out.
TEST_F(StoreTest, PresenceInStartOrderWithoutMerging) {
  store().insert_presence("d", 500, 900);
  store().insert_presence("d", 100, 600);
  store().insert_presence("e", 0, 1);
  raw().exec("INSERT INTO presence (day, start_ts, end_ts) VALUES ('d', 'x', 2)");
  auto p = store().presence_for_day("d");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].start_ts, 100);
  EXPECT_EQ(p[0].end_ts, 600);
  EXPECT_EQ(p[1].start_ts, 500);
}

TEST_F(StoreTest, ConcurrentWritersAndReadersShareTheConnection) {
  // The fixture opens the store lazily and without a lock, so it must be open before the threads
  // start; otherwise several of them could assign store_ at once.
  store();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes t while earlier threads are
    // still running.
    threads.emplace_back([&, t] {
      for (int64_t i = 0; i < 100; ++i) {
        store().insert_span("d", "app", "t", "app::" + std::to_string(t), i, i + 1);
        store().spans_for_day("d");
      }
    });
  }
  // The threads must be joined before counting. Four threads with 100 inserts each give 400 rows,
  // so no write was lost among the interleaved reads.
  for (auto& th : threads) th.join();
  EXPECT_EQ(store().count_spans("d"), 400);
}

// ---- Rules and the assignment cache ----

TEST_F(StoreTest, RulesCountHitsAndDisappearAtZero) {
  // Goes through one(), which throws when the rule is gone, so the later checks for absence use
  // count() instead.
  auto hits = [&] { return raw().one("SELECT hits FROM rules WHERE signal_key = 'k'"); };
  store().learn_rule("k", "p1", 10);
  EXPECT_EQ(hits(), "1");
  store().learn_rule("k", "p1", 20);
  // Learning another candidate for a known key replaces the candidate but keeps the count running:
  // hits go 1, 2, 3 and the last candidate wins.
  store().learn_rule("k", "p2", 30);
  EXPECT_EQ(hits(), "3");
  EXPECT_EQ(raw().one("SELECT candidate_id || ',' || last_used FROM rules"), "p2,30");

  // The count falls 3, 2, 1, 0, and the third call deletes the row as it reaches 0. Unlearning a
  // key without a rule changes nothing.
  store().unlearn_rule("k");
  EXPECT_EQ(hits(), "2");
  store().unlearn_rule("k");
  store().unlearn_rule("k");
  EXPECT_EQ(raw().count("rules"), 0);
  store().unlearn_rule("never");
  EXPECT_EQ(raw().count("rules"), 0);
}

TEST_F(StoreTest, RulesForKeys) {
  store().learn_rule("a", "p1", 1);
  store().learn_rule("b", "p2", 1);
  EXPECT_TRUE(store().rules_for_keys({}).empty());
  // A repeated key gives one entry, and a key without a rule is simply absent from the map.
  auto rules = store().rules_for_keys({"a", "missing", "a", "b"});
  EXPECT_EQ(rules, (std::unordered_map<std::string, std::string>{{"a", "p1"}, {"b", "p2"}}));
}

TEST_F(StoreTest, SkipsAndAssignmentsByDayAndKey) {
  store().put_llm_skips("d1", {{"k", 10}, {"j", 20}}, 100);
  // The second write for the same day and key replaces minutes and time together. The raw count of
  // 3 is k and j for d1 plus only-d2, which a query for d1 does not return.
  store().put_llm_skips("d1", {{"k", 30}}, 200);
  store().put_llm_skips("d2", {{"only-d2", 5}}, 100);
  auto skips = store().get_llm_skips("d1", {"k", "j", "only-d2"});
  ASSERT_EQ(skips.size(), 2u);
  EXPECT_EQ(skips.at("k").minutes, 30);
  EXPECT_EQ(skips.at("k").ts, 200);
  EXPECT_EQ(skips.at("j").minutes, 20);
  EXPECT_EQ(raw().count("llm_skips"), 3);

  // The same key appears twice in one call; the later entry wins, as with separate calls.
  store().put_llm_assignments("d1", {{"k", "p1", 0.25}, {"k", "p2", 0.75}}, 100);
  // A whole-number confidence is accepted and reads as 1.0. The word 'high' stays text in the
  // column, so that row is left out of the result.
  raw().exec(
      "INSERT INTO llm_assignments VALUES ('d1', 'int', 'p3', 1, 1),"
      "('d1', 'text', 'p4', 'high', 1)");
  auto a = store().get_llm_assignments("d1", {"k", "int", "text", "none"});
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a.at("k").candidate_id, "p2");
  EXPECT_EQ(a.at("k").confidence, 0.75);
  EXPECT_EQ(a.at("int").confidence, 1.0);
  EXPECT_TRUE(store().get_llm_assignments("d2", {"k"}).empty());
}

// ---- Drafts ----

TEST_F(StoreTest, VisibleDraftsOrderPendingBeforePushedOnTies) {
  // Longest first, with pending ahead of pushed where durations are equal: pend30, push30, pend10.
  // The 50-minute rows would lead the list if their status or day were let through.
  store().replace_pending_drafts(
      "d", {make_draft("pend10", "d", "pending", 10), make_draft("push30", "d", "pushed", 30),
            make_draft("pend30", "d", "pending", 30), make_draft("acc", "d", "accepted", 50),
            make_draft("dis", "d", "dismissed", 50), make_draft("rem", "d", "removed", 50),
            make_draft("other", "e", "pending", 50)});
  EXPECT_EQ(ids_of(store().visible_drafts("d")),
            (std::vector<std::string>{"pend30", "push30", "pend10"}));
  EXPECT_TRUE(store().visible_drafts("none").empty());
}

// Checks the stored JSON text as well as the values read back, because rows already on disk depend
// on this exact form.
TEST_F(StoreTest, DraftRoundTripAndJsonColumns) {
  Draft d = make_draft("d:p1", "d", "pending", 7);
  d.signal_keys = {"a::\"x\"", "b"};
  d.evidence = {{"code", "", 3}, {"web", "Ünï\n", 4}};
  d.confidence = 1.0;
  store().replace_pending_drafts("d", {d});

  EXPECT_EQ(raw().one("SELECT signal_keys FROM drafts"), R"(["a::\"x\"","b"])");
  // Inside the raw literal, \n is a backslash and the letter n, so the line break must be stored
  // as a JSON escape while the accented letters stay as they are.
  EXPECT_EQ(raw().one("SELECT evidence FROM drafts"),
            R"([{"app":"code","title":"","minutes":3},{"app":"web","title":"Ünï\n","minutes":4}])");
  auto got = store().drafts_by_status("d", "pending");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "d:p1");
  EXPECT_EQ(got[0].start_ts, 1000);
  EXPECT_EQ(got[0].end_ts, 2000);
  EXPECT_EQ(got[0].confidence, 1.0);
  EXPECT_EQ(got[0].source, "rule");
  EXPECT_EQ(got[0].signal_keys, d.signal_keys);
  ASSERT_EQ(got[0].evidence.size(), 2u);
  EXPECT_EQ(got[0].evidence[1].title, "Ünï\n");
  EXPECT_EQ(got[0].evidence[1].minutes, 4);
}

TEST_F(StoreTest, StoredJsonColumnsAreReadStrictly) {
  struct Case {
    const char* signal_keys;
    const char* evidence;
    std::vector<std::string> want_keys;
    size_t want_items;
  };
  // Whitespace, any key order, extra keys and evidence items in array form are accepted. A missing
  // or repeated field, a fractional or exponent number, a short array or text that does not parse
  // empties the whole list: the valid item before the stray 5 is lost too. The two columns are
  // judged separately, so bad keys do not empty good evidence.
  const Case cases[] = {
      {R"( ["a", "b"] )", R"( [ {"minutes": 2, "title": "t", "app": "a"} ] )", {"a", "b"}, 1},
      {"not json", R"([["a","t",2]])", {}, 1},
      {R"(["a"] x)", R"([{"app":"a","title":"t","minutes":2,"extra":1}])", {}, 1},
      {R"(["a", 1])", R"([{"app":"a","title":"t"}])", {}, 0},
      {R"({"a":1})", R"([{"app":"a","title":"t","minutes":2.5}])", {}, 0},
      {R"([])", R"([{"app":"a","title":"t","minutes":1,"minutes":2}])", {}, 0},
      {R"([])", R"([["a","t"]])", {}, 0},
      {R"([])", R"([{"app":"a","title":"t","minutes":1}, 5])", {}, 0},
      {R"([])", R"([{"app":"a","title":"t","minutes":1e2}])", {}, 0},
      {R"([])", "", {}, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    store();  // the schema must exist before the raw insert
    // The texts are bound rather than joined into the SQL, so quotes and the empty string reach
    // the columns unchanged.
    raw().exec_bound(
        "INSERT INTO drafts VALUES (?1, 'd', 'p', 1, 2, 3, 0.5, 'ai', 'pushed', ?2, ?3)",
        {"c" + std::to_string(n++), c.signal_keys, c.evidence});
  }
  auto drafts = store().drafts_by_status("d", "pushed");
  // Unreadable JSON empties a list but does not drop the draft, so the number of drafts must equal
  // the number of cases.
  ASSERT_EQ(drafts.size(), std::size(cases));
  for (const Draft& d : drafts) {
    // The rows share one duration, so their order is not fixed; the case number is taken from the
    // id instead, for example "c3" gives 3.
    const Case& c = cases[std::stoi(d.id.substr(1))];
    SCOPED_TRACE(std::string(c.signal_keys) + " / " + c.evidence);
    EXPECT_EQ(d.signal_keys, c.want_keys);
    EXPECT_EQ(d.evidence.size(), c.want_items);
    EXPECT_EQ(d.candidate_id, "p");
    EXPECT_EQ(d.duration_min, 3);
  }
}

// A column of the wrong type drops the whole draft, unlike JSON text that does not parse. An
// integer confidence still counts as a number, so 'intconf' stays. The blob in 'blobkeys' is
// refused for its type, whatever its bytes hold.
TEST_F(StoreTest, DraftRowWithUnreadableColumnIsSkipped) {
  store().replace_pending_drafts("d", {make_draft("good", "d", "pending", 1)});
  raw().exec(
      "INSERT INTO drafts VALUES ('intconf', 'd', 'p', 1, 2, 3, 1, 'ai', 'pending', '[]', '[]'),"
      "('textconf', 'd', 'p', 1, 2, 3, 'x', 'ai', 'pending', '[]', '[]'),"
      "('realdur', 'd', 'p', 1, 2, 3.5, 0.5, 'ai', 'pending', '[]', '[]'),"
      "('blobkeys', 'd', 'p', 1, 2, 3, 0.5, 'ai', 'pending', X'5B5D', '[]')");
  auto drafts = store().drafts_by_status("d", "pending");
  EXPECT_EQ(as_set(ids_of(drafts)), (std::set<std::string>{"good", "intconf"}));
}

TEST_F(StoreTest, ReplacePendingDrafts) {
  store().replace_pending_drafts(
      "d", {make_draft("d:old", "d", "pending", 1), make_draft("d:acc", "d", "accepted", 2),
            make_draft("d:push", "d", "pushed", 3), make_draft("e:pend", "e", "pending", 4)});

  // Only the argument day's pending rows go; a new draft over the accepted row replaces it
  // whole, and a draft of another day is stored under its own day.
  Draft over = make_draft("d:acc", "d", "pending", 9);
  over.candidate_id = "p9";
  store().replace_pending_drafts("d", {over, make_draft("f:new", "f", "pending", 5)});

  EXPECT_EQ(
      as_set(raw().column("SELECT id || '=' || status FROM drafts")),
      (std::set<std::string>{"d:acc=pending", "d:push=pushed", "e:pend=pending", "f:new=pending"}));
  EXPECT_EQ(raw().one("SELECT candidate_id FROM drafts WHERE id = 'd:acc'"), "p9");
  // The accepted row was the only resolved draft of the day. Replacing it with a pending one
  // removes its keys and window from the resolved results as well.
  EXPECT_TRUE(store().resolved_signal_keys("d").empty());
  EXPECT_TRUE(store().resolved_windows("d").empty());

  // An empty list still clears the day's pending rows. Here that removes d:acc, which became
  // pending above, while the pushed row and those of other days remain.
  store().replace_pending_drafts("d", {});
  EXPECT_EQ(as_set(raw().column("SELECT id FROM drafts")),
            (std::set<std::string>{"d:push", "e:pend", "f:new"}));
}

TEST_F(StoreTest, StatusChangesTouchOnlyTheirStatus) {
  store().replace_pending_drafts(
      "d", {make_draft("pend", "d", "pending", 1), make_draft("acc", "d", "accepted", 1),
            make_draft("push", "d", "pushed", 1), make_draft("rem", "d", "removed", 1)});
  // The accepted draft is not pushed, since the update requires the status 'pending'; an unknown
  // id is ignored.
  store().mark_pending_pushed({"pend", "acc", "nope"});
  // The pushed draft survives although its id is listed, since the delete requires the status
  // 'removed'.
  store().delete_removed_drafts({"push", "rem", "nope"});
  EXPECT_EQ(as_set(raw().column("SELECT id || '=' || status FROM drafts")),
            (std::set<std::string>{"pend=pushed", "acc=accepted", "push=pushed"}));
}

TEST_F(StoreTest, SetDraftStatus) {
  Draft d = make_draft("x", "d", "removed", 1);
  d.signal_keys = {"k1", "k2"};
  store().replace_pending_drafts("d", {d});

  // The result holds the candidate and signal keys of the draft that was found, so the caller
  // needs no second lookup. This method changes the status whatever it was before, here from
  // removed to accepted.
  FoundDraft before = store().set_draft_status("x", "accepted").value();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->first, "p1");
  EXPECT_EQ(before->second, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(raw().one("SELECT status FROM drafts"), "accepted");

  // An unknown id is a success with no draft, not an error, and no row is created for it.
  EXPECT_EQ(store().set_draft_status("missing", "accepted").value(), std::nullopt);
  EXPECT_EQ(raw().count("drafts"), 1);

  // Keys that are not valid JSON come back empty; the update still happens.
  raw().exec("UPDATE drafts SET signal_keys = 'oops'");
  before = store().set_draft_status("x", "pushed").value();
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(before->second.empty());
  EXPECT_EQ(raw().one("SELECT status FROM drafts"), "pushed");
}

TEST_F(StoreTest, MarkMissingPushedRemovedReturnsAllRemovedOfTheDay) {
  store().replace_pending_drafts(
      "d", {make_draft("keep", "d", "pushed", 1), make_draft("drop", "d", "pushed", 1),
            make_draft("earlier", "d", "removed", 1), make_draft("pend", "d", "pending", 1),
            make_draft("acc", "d", "accepted", 1), make_draft("dis", "d", "dismissed", 1),
            make_draft("other", "e", "pushed", 1)});

  // The list names the ids still present: keep stays pushed and drop becomes removed. The result
  // also holds earlier, which was removed before the call, and an unknown id in the list does no
  // harm.
  auto removed = store().mark_missing_pushed_removed("d", {"keep", "KEEP-not-it"}).value();
  EXPECT_EQ(as_set(removed), (std::set<std::string>{"drop", "earlier"}));

  // An empty list means that nothing is left, so keep is now marked as well. The ids reported by
  // the first call come back again because their rows are still there as removed.
  removed = store().mark_missing_pushed_removed("d", {}).value();
  EXPECT_EQ(as_set(removed), (std::set<std::string>{"keep", "drop", "earlier"}));
  // Only pushed drafts of the given day were changed; other statuses and the pushed draft of day e
  // keep theirs.
  EXPECT_EQ(
      as_set(raw().column("SELECT id || '=' || status FROM drafts WHERE status <> "
                          "'removed'")),
      (std::set<std::string>{"pend=pending", "acc=accepted", "dis=dismissed", "other=pushed"}));
}

TEST_F(StoreTest, ResolvedKeysAndWindows) {
  // The candidate is set to the id so that each window can be recognised below, as ResolvedWindow
  // is matched by its candidate_id.
  auto resolved = [&](std::string id, std::string status, int64_t start, int64_t end,
                      int64_t minutes, std::vector<std::string> keys) {
    Draft d = make_draft(id, "d", std::move(status), minutes);
    d.candidate_id = id;
    d.start_ts = start;
    d.end_ts = end;
    d.signal_keys = std::move(keys);
    return d;
  };
  store().replace_pending_drafts("d", {resolved("zero", "accepted", 1000, 0, 5, {"a", "b"}),
                                       resolved("equal", "dismissed", 1000, 1000, 5, {"a"}),
                                       resolved("after", "accepted", 1000, 1001, 5, {}),
                                       resolved("before", "accepted", 1000, -5, 1, {}),
                                       resolved("pushed", "pushed", 1000, 0, 5, {"c"}),
                                       resolved("other-day", "accepted", 1000, 0, 5, {"c"})});
  raw().exec("UPDATE drafts SET day = 'e' WHERE id = 'other-day'");
  // The key list lacks its closing bracket, so it reads as empty, yet the row still has to give a
  // window.
  raw().exec(
      "INSERT INTO drafts VALUES ('badjson', 'd', 'badjson', 0, 0, 1, 0.5, 'ai', 'accepted', "
      "'[\"a\"', '[]')");

  auto keys = store().resolved_signal_keys("d");
  std::sort(keys.begin(), keys.end());
  // Keys of accepted and dismissed drafts are joined without removing duplicates, so "a" appears
  // twice. The key "c" is absent because it belongs to a pushed draft and to another day.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a", "b"}));

  std::map<std::string, std::pair<int64_t, size_t>> got;
  for (const ResolvedWindow& w : store().resolved_windows("d")) {
    got[w.candidate_id] = {w.end_ts, w.signal_keys.size()};
  }
  // An end after the start is used as it is, even by one millisecond: 1001. Otherwise the end is
  // the start plus the minutes: 1000 + 5 * 60000 = 301000 for zero and equal, 1000 + 60000 = 61000
  // for before, and 0 + 60000 = 60000 for badjson.
  const std::map<std::string, std::pair<int64_t, size_t>> want = {
      {"zero", {301000, 2}},  {"equal", {301000, 1}},  {"after", {1001, 0}},
      {"before", {61000, 0}}, {"badjson", {60000, 0}},
  };
  EXPECT_EQ(got, want);
}

// ---- Fatal errors of the readers ----

TEST_F(StoreTest, ReadersFailFatallyWhenTheirTableIsGone) {
  struct Case {
    const char* table;
    const char* message;
    std::function<void(Store&)> call;
  };
  // Several calls pass an empty key list and still must fail, so these readers prepare their query
  // before looking at the keys.
  const Case cases[] = {
      {"spans", "prepare spans query", [](Store& s) { s.spans_for_day("d"); }},
      {"presence", "prepare presence query", [](Store& s) { s.presence_for_day("d"); }},
      {"rules", "prepare rule query", [](Store& s) { s.rules_for_keys({}); }},
      {"llm_assignments", "prepare llm assignment query",
       [](Store& s) { s.get_llm_assignments("d", {}); }},
      {"llm_skips", "prepare llm skip query", [](Store& s) { s.get_llm_skips("d", {}); }},
      {"drafts", "prepare drafts query", [](Store& s) { s.visible_drafts("d"); }},
      {"drafts", "prepare pushed ids query",
       [](Store& s) { s.mark_missing_pushed_removed("d", {}); }},
      {"drafts", "prepare resolved keys query", [](Store& s) { s.resolved_signal_keys("d"); }},
      {"drafts", "prepare resolved windows query", [](Store& s) { s.resolved_windows("d"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir tmp;
    // Each case gets a fresh database because it destroys one table.
    auto s = open_store(tmp.path());
    s->set_setting("x", "y");
    RawDb(tmp.path() / "activity.db").exec(std::string("DROP TABLE ") + c.table);
    // The store's connection sees the changed schema at its next statement.
    EXPECT_EQ(s->get_setting("x"), "y");
    // The lookup just above made the store's connection notice the dropped table, so the failure
    // now comes from preparing the query, as the expected messages say.
    expect_fatal([&] { c.call(*s); }, c.message);
    // The lock was released: the store stays usable.
    EXPECT_EQ(s->get_setting("x"), "y");
    // Writes report nothing, whatever table they miss.
    s->insert_span("d", "a", "t", "a::t", 1, 2);
    s->replace_pending_drafts("d", {make_draft("d:p", "d", "pending", 1)});
  }
}

TEST_F(StoreTest, SingleValueLookupsReportAbsenceWhenTheirTableIsGone) {
  store().set_setting("x", "y");
  store().insert_presence("d", 0, 1);
  // The tables are dropped through the other connection while the store is open, so its view of
  // the schema is out of date at the next call.
  raw().exec("DROP TABLE spans; DROP TABLE drafts; DROP TABLE settings");
  // The first call meets the changed schema while stepping, the second while preparing.
  EXPECT_EQ(store().count_spans("d"), 0);
  EXPECT_EQ(store().count_spans("d"), 0);
  // The lookup finds nothing; the update that follows it fails and says so.
  Result<FoundDraft> status = store().set_draft_status("x", "accepted");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "no such table: drafts");
  EXPECT_EQ(store().get_setting("x"), std::nullopt);
  // A failing delete does not stop the ones after it.
  store().purge_old_rows(7, 30 * kDay);
  EXPECT_EQ(raw().count("presence"), 0);
}

// ---- Failed writes ----

// How many lines of the log file contain `text`.
int log_lines_with(const std::string& text) {
  std::ifstream in(log_file());
  int n = 0;
  // The comparison adds 0 or 1, so a line counts once even if the text occurs in it several times.
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

TEST(StoreFailedWrites, FullDiskFailsWritesWithSqliteTextAndLogsOncePerKind) {
  log_file();
  TmpfsMount disk(1 << 20);
  if (!disk.ok()) GTEST_SKIP() << disk.error();
  auto store = open_store(disk.path());
  // These writes are asserted so that the failures below can be put down to the filled disk alone.
  // They also leave rows to look for at the end.
  ASSERT_TRUE(store->insert_span("d", "code", "before", "code::before", 1, 2).ok());
  ASSERT_TRUE(store->set_setting("bridgeKey", "before").ok());

  disk.fill();
  const std::string full = "database or disk is full";
  for (int i = 0; i < 3; ++i) {
    // The same kind of write fails three times, and each call reports the error to its caller. The
    // log must hold a single line for it, while presence and setting failures each get a line of
    // their own.
    Result<void> span = store->insert_span("d", "code", "t", "code::t", 10 + i, 20);
    ASSERT_FALSE(span.ok());
    EXPECT_EQ(span.error(), full);
  }
  Result<void> presence = store->insert_presence("d", 1, 2);
  ASSERT_FALSE(presence.ok());
  EXPECT_EQ(presence.error(), full);
  Result<void> setting = store->set_setting("bridgeKey", "after");
  ASSERT_FALSE(setting.ok());
  EXPECT_EQ(setting.error(), full);

  EXPECT_EQ(log_lines_with("[app_lib::store][WARN] insert span failed: " + full), 1);
  EXPECT_EQ(log_lines_with("[app_lib::store][WARN] insert presence failed: " + full), 1);
  EXPECT_EQ(log_lines_with("[app_lib::store][WARN] write setting failed: " + full), 1);

  // Nothing stored before is lost, and writes work again once there is room.
  disk.free_space();
  EXPECT_TRUE(store->insert_span("d", "code", "after", "code::after", 30, 40).ok());
  std::vector<std::string> titles;
  for (const Span& span : store->spans_for_day("d")) titles.push_back(span.title);
  // The failed inserts left no rows behind, so only the spans from before and after the full disk
  // are listed.
  EXPECT_EQ(titles, (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(store->get_setting("bridgeKey"), "before");
}

TEST(StoreFailedWrites, ReadOnlyDatabaseIsReadButNotWritten) {
  log_file();
  // On a read-only mount even root cannot write; without the right to mount, a file
  // without write permission does the same for anyone but root.
  TmpfsMount disk(1 << 20);
  TempDir plain;
  const std::filesystem::path dir = disk.ok() ? disk.path() : plain.path();
  {
    // A rollback journal is chosen because a WAL database normally needs a writable shared-memory
    // file beside it even for reading. The inner scope releases the store before the remount,
    // which the system refuses while a file is open for writing.
    auto store = open_store(dir, StoreOptions{.wal = false});
    store->insert_span("d", "code", "kept", "code::kept", 1, 2);
    Draft d;
    d.id = "x";
    d.day = "d";
    // A pushed draft shows in visible_drafts and gives mark_missing_pushed_removed a row to
    // change.
    d.status = "pushed";
    store->replace_pending_drafts("d", {d});
  }
  if (disk.ok()) {
    auto failed = disk.remount_read_only();
    ASSERT_FALSE(failed) << *failed;
  } else {
    if (geteuid() == 0) GTEST_SKIP() << disk.error() << "; root ignores file permissions";
    std::filesystem::permissions(dir / "activity.db", std::filesystem::perms::owner_read);
  }

  // Opening must succeed although nothing can be written, which includes the schema and journal
  // settings.
  auto store = open_store(dir);
  ASSERT_EQ(store->spans_for_day("d").size(), 1u);
  const std::string read_only = "attempt to write a readonly database";
  struct Case {
    const char* what;
    // Each entry wraps one write so that the loop can demand the same error from them all. Some
    // match no row, such as unlearn_rule without a rule, and still fail, because SQLite refuses to
    // start the write.
    std::function<Result<void>()> write;
  } cases[] = {
      {"insert_span", [&] { return store->insert_span("d", "code", "t", "code::t", 5, 6); }},
      {"insert_presence", [&] { return store->insert_presence("d", 5, 6); }},
      {"set_setting", [&] { return store->set_setting("trackingEnabled", "1"); }},
      {"learn_rule", [&] { return store->learn_rule("k", "p", 1); }},
      {"unlearn_rule", [&] { return store->unlearn_rule("k"); }},
      {"put_llm_assignments", [&] { return store->put_llm_assignments("d", {{"k", "p", 1}}, 1); }},
      {"put_llm_skips", [&] { return store->put_llm_skips("d", {{"k", 1}}, 1); }},
      {"mark_pending_pushed", [&] { return store->mark_pending_pushed({"x"}); }},
      {"delete_removed_drafts", [&] { return store->delete_removed_drafts({"x"}); }},
      {"replace_pending_drafts", [&] { return store->replace_pending_drafts("d", {}); }},
      {"mark_missing_pushed_removed",
       [&]() -> Result<void> {
         // This method returns ids on success, so its result is reduced to the error or an empty
         // success to fit the table.
         auto removed = store->mark_missing_pushed_removed("d", {});
         if (!removed.ok()) return err(removed.error());
         return {};
       }},
  };
  for (const Case& c : cases) {
    Result<void> r = c.write();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), read_only) << c.what;
  }
  // The draft is found, since reading works, but the failed update must be reported instead of the
  // draft.
  Result<FoundDraft> status = store->set_draft_status("x", "accepted");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), read_only);
  EXPECT_EQ(log_lines_with("update draft status failed: " + read_only), 1);
  EXPECT_EQ(store->visible_drafts("d").size(), 1u);
}

TEST_F(StoreTest, WebSpanHeldByTheUniqueIndexIsSuccessOtherConstraintsAreNot) {
  ASSERT_TRUE(store().insert_span("d", "web", "P", "web::a.com", 100, 200).ok());
  // The row is not stored, but the caller gets a success: a web span already held under the same
  // key and start needs no second copy.
  EXPECT_TRUE(store().insert_span("d", "web", "P", "web::a.com", 100, 300).ok());
  // The trigger raises a constraint error of another kind. The store must tell it apart from the
  // unique index and not treat it as a success.
  raw().exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON spans WHEN NEW.title = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
  // A different signal key keeps the unique index out of play, so the trigger alone can refuse
  // this row.
  Result<void> refused = store().insert_span("d", "web", "refused", "web::b.com", 100, 200);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "refused by trigger");
  EXPECT_EQ(store().count_spans("d"), 1);
}

TEST_F(StoreTest, BusyTimeoutWaitsForAnotherWriterThenDropsTheSpan) {
  store().insert_span("d", "code", "first", "code::first", 1, 2);
  // BEGIN IMMEDIATE takes the write lock at once, without having to change a row.
  raw().exec("BEGIN IMMEDIATE");  // another connection holds the write lock
  const auto start = std::chrono::steady_clock::now();
  Result<void> r = store().insert_span("d", "code", "second", "code::second", 3, 4);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lock is released before the assertions, because a failing ASSERT leaves the test at that
  // point.
  raw().exec("ROLLBACK");

  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "database is locked");
  // The busy timeout is 5 s; the wait must have been of that order, not an instant refusal.
  EXPECT_GE(waited, std::chrono::seconds(4));
  EXPECT_EQ(raw().column("SELECT title FROM spans"), std::vector<std::string>{"first"});
  // The timeout does no lasting harm: the same connection writes again once the lock is gone.
  EXPECT_TRUE(store().insert_span("d", "code", "third", "code::third", 5, 6).ok());
}

}  // namespace
}  // namespace corvane
