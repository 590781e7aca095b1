#include "store/store.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <unordered_set>

#include "common/fatal.h"
#include "common/log.h"
#include "common/text.h"

namespace corvane {

// A statement that the database refused: the extended result code and SQLite's text.
struct WriteError {
  int code = 0;
  std::string text;
};

namespace {

constexpr int64_t kDayMs = 86400000;
constexpr int64_t kMinuteMs = 60000;
constexpr std::string_view kLogTarget = "app_lib::store";
constexpr auto kWarnInterval = std::chrono::minutes(1);

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

// One prepared statement, finalised when it goes out of scope.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  // Prepares `sql` on `db`; false on failure (the error is sqlite3_errmsg(db)).
  bool prepare(sqlite3* db, std::string_view sql) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK || stmt_ == nullptr) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
      return false;
    }
    return true;
  }

  bool bind(int index, std::string_view value) {
    // A null data pointer would bind SQL NULL; an empty text must stay text.
    const char* data = value.data() != nullptr ? value.data() : "";
    return sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) ==
           SQLITE_OK;
  }
  bool bind(int index, int64_t value) {
    return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
  }
  bool bind(int index, double value) {
    return sqlite3_bind_double(stmt_, index, value) == SQLITE_OK;
  }

  // Binds the arguments to ?1, ?2, … in order; false when one of them fails.
  template <typename... Args>
  bool bind_all(const Args&... args) {
    int index = 0;
    return (bind(++index, args) && ...);
  }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }

  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  // Column readers: absent when the column does not hold the expected type. A text must be
  // valid UTF-8; a float column also takes an integer.
  std::optional<std::string> text(int col) {
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::nullopt;
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    std::string_view s =
        p != nullptr ? std::string_view(reinterpret_cast<const char*>(p), n) : std::string_view();
    if (!text::is_valid_utf8(s)) return std::nullopt;
    return std::string(s);
  }
  std::optional<int64_t> integer(int col) {
    if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(stmt_, col);
  }
  std::optional<double> real(int col) {
    int type = sqlite3_column_type(stmt_, col);
    if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, col));
    if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, col);
    return std::nullopt;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

std::string errmsg(sqlite3* db) { return sqlite3_errmsg(db); }

// Prepares a list reader's statement and binds its parameters, failing fatally with
// `prepare_msg` or `run_msg`.
template <typename... Args>
void prepare_query(sqlite3* db, Statement& stmt, std::string_view sql, const char* prepare_msg,
                   const char* run_msg, const Args&... args) {
  if (!stmt.prepare(db, sql)) fatal(prepare_msg, errmsg(db));
  if (!stmt.bind_all(args...)) fatal(run_msg, errmsg(db));
}

WriteError write_error(sqlite3* db) { return WriteError{sqlite3_extended_errcode(db), errmsg(db)}; }

// Runs one write statement; absent on success.
template <typename... Args>
std::optional<WriteError> run_write(sqlite3* db, std::string_view sql, const Args&... args) {
  Statement stmt;
  if (!stmt.prepare(db, sql)) return write_error(db);
  if (!stmt.bind_all(args...)) return write_error(db);
  const int rc = stmt.step();
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return std::nullopt;
  return write_error(db);
}

// Keeps the first failure of a list of writes.
void keep_first(std::optional<WriteError>& first, std::optional<WriteError> e) {
  if (e && !first) first = std::move(e);
}

// Runs statements without parameters; false on failure.
bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS spans (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  day TEXT NOT NULL,\n"
    "  app TEXT NOT NULL,\n"
    "  title TEXT NOT NULL,\n"
    "  signal_key TEXT NOT NULL,\n"
    "  start_ts INTEGER NOT NULL,\n"
    "  end_ts INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS spans_day ON spans(day);\n"
    "CREATE TABLE IF NOT EXISTS rules (\n"
    "  signal_key TEXT PRIMARY KEY,\n"
    "  candidate_id TEXT NOT NULL,\n"
    "  hits INTEGER NOT NULL DEFAULT 1,\n"
    "  last_used INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS drafts (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  day TEXT NOT NULL,\n"
    "  candidate_id TEXT NOT NULL,\n"
    "  start_ts INTEGER NOT NULL,\n"
    "  end_ts INTEGER NOT NULL DEFAULT 0,\n"
    "  duration_min INTEGER NOT NULL,\n"
    "  confidence REAL NOT NULL,\n"
    "  source TEXT NOT NULL,\n"
    "  status TEXT NOT NULL,\n"
    "  signal_keys TEXT NOT NULL,\n"
    "  evidence TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS drafts_day ON drafts(day);\n"
    "CREATE TABLE IF NOT EXISTS settings (\n"
    "  key TEXT PRIMARY KEY,\n"
    "  value TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS presence (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  day TEXT NOT NULL,\n"
    "  start_ts INTEGER NOT NULL,\n"
    "  end_ts INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS presence_day ON presence(day);\n"
    "CREATE TABLE IF NOT EXISTS llm_skips (\n"
    "  day TEXT NOT NULL,\n"
    "  signal_key TEXT NOT NULL,\n"
    "  minutes INTEGER NOT NULL,\n"
    "  ts INTEGER NOT NULL,\n"
    "  PRIMARY KEY (day, signal_key)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS llm_assignments (\n"
    "  day TEXT NOT NULL,\n"
    "  signal_key TEXT NOT NULL,\n"
    "  candidate_id TEXT NOT NULL,\n"
    "  confidence REAL NOT NULL,\n"
    "  ts INTEGER NOT NULL,\n"
    "  PRIMARY KEY (day, signal_key)\n"
    ");\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS web_span_unique ON spans(signal_key, start_ts) "
    "WHERE app = 'web';\n";

std::string write_json(const json::Out& value) {
  try {
    return json::write(value);
  } catch (...) {
    return std::string();
  }
}

std::string signal_keys_json(const std::vector<std::string>& keys) {
  json::Out arr = json::Out::array();
  for (const std::string& k : keys) arr.push_back(k);
  return write_json(arr);
}

std::string evidence_json(const std::vector<EvidenceItem>& items) {
  json::Out arr = json::Out::array();
  for (const EvidenceItem& item : items) arr.push_back(evidence_item_json(item));
  return write_json(arr);
}

// A JSON array of strings; anything else reads as an error.
std::optional<std::vector<std::string>> read_signal_keys(std::string_view text) {
  Result<json::Value> v = json::parse(text);
  if (!v.ok()) return std::nullopt;
  Result<std::vector<std::string>> keys = json::read_list<std::string>(*v, json::read_string);
  if (!keys.ok()) return std::nullopt;
  return std::move(keys.value());
}

std::vector<std::string> signal_keys_or_empty(std::string_view text) {
  auto keys = read_signal_keys(text);
  return keys ? std::move(*keys) : std::vector<std::string>();
}

std::vector<EvidenceItem> evidence_or_empty(std::string_view text) {
  Result<json::Value> v = json::parse(text);
  if (!v.ok()) return {};
  Result<std::vector<EvidenceItem>> items =
      json::read_list<EvidenceItem>(*v, [](const json::Value& e) { return read_evidence_item(e); });
  if (!items.ok()) return {};
  return std::move(items.value());
}

// Reads the ids of the statement's rows; unreadable rows are skipped and a stepping
// failure ends the list.
std::vector<std::string> read_ids(Statement& stmt) {
  std::vector<std::string> ids;
  while (stmt.step() == SQLITE_ROW) {
    if (auto id = stmt.text(0)) ids.push_back(std::move(*id));
  }
  return ids;
}

}  // namespace

Store::Store(sqlite3* db) : db_(db) {}

Error Store::write_failed(std::string_view kind, std::string text) {
  const auto now = std::chrono::steady_clock::now();
  auto [it, fresh] = warned_.try_emplace(kind, now);
  if (fresh || now - it->second >= kWarnInterval) {
    it->second = now;
    log::warn(kLogTarget, std::string(kind) + " failed: " + text);
  }
  return err(std::move(text));
}

Result<void> Store::reported(std::string_view kind, std::optional<WriteError> e) {
  if (!e) return {};
  return write_failed(kind, std::move(e->text));
}

Store::~Store() { sqlite3_close_v2(db_); }

std::shared_ptr<Store> open_store(const std::filesystem::path& dir, StoreOptions options) {
  const std::string path = (dir / "activity.db").string();
  // Checked before the folder is made: the system calls would cut such a path at the NUL.
  if (path.find('\0') != std::string::npos) {
    fatal("open activity db", "path contains a NUL byte");
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // failures show at the open below

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK) {
    fatal("open activity db", db ? errmsg(db.get()) : std::string(sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  if (sqlite3_busy_timeout(db.get(), 5000) != SQLITE_OK) {
    fatal("open activity db", errmsg(db.get()));
  }
  if (options.wal) {
    // Each statement commits by itself; with WAL and synchronous=NORMAL a commit does not
    // wait for an fsync. A database that refuses either keeps its current mode.
    exec(db.get(), "PRAGMA journal_mode=WAL");
    exec(db.get(), "PRAGMA synchronous=NORMAL");
  }

  // An llm_skips table without the column day is from an earlier layout: drop it, the
  // schema below creates the current one.
  std::optional<int64_t> day_columns;
  {
    Statement stmt;
    if (stmt.prepare(db.get(),
                     "SELECT COUNT(*) FROM pragma_table_info('llm_skips') WHERE name = 'day'") &&
        stmt.step() == SQLITE_ROW) {
      day_columns = stmt.integer(0);
    }
  }  // finalised here: an unfinished read would keep the drop below from running
  if (!day_columns || *day_columns == 0) exec(db.get(), "DROP TABLE IF EXISTS llm_skips");
  // Succeeds only on a drafts table from before end_ts existed.
  exec(db.get(), "ALTER TABLE drafts ADD COLUMN end_ts INTEGER NOT NULL DEFAULT 0");

  if (!exec(db.get(), kSchema)) fatal("init activity db schema", errmsg(db.get()));

  return std::shared_ptr<Store>(new Store(db.release()));
}

// ---- Settings and retention ----

void Store::purge_old_rows(int64_t days, Timestamp now) {
  std::lock_guard lock(mu_);
  const int64_t cut_short = sat_sub(now, sat_mul(days, kDayMs));
  const int64_t cut_long = sat_sub(now, sat_mul(days, 3 * kDayMs));
  const std::pair<const char*, int64_t> deletes[] = {
      {"DELETE FROM spans WHERE end_ts < ?1", cut_short},
      {"DELETE FROM presence WHERE end_ts < ?1", cut_short},
      {"DELETE FROM drafts WHERE start_ts < ?1", cut_long},
      {"DELETE FROM llm_skips WHERE ts < ?1", cut_short},
      {"DELETE FROM llm_assignments WHERE ts < ?1", cut_short},
  };
  for (const auto& [sql, cut] : deletes) {
    reported("purge old rows", run_write(db_, sql, cut));
  }
}

std::optional<std::string> Store::get_setting(std::string_view key) {
  std::lock_guard lock(mu_);
  Statement stmt;
  if (!stmt.prepare(db_, "SELECT value FROM settings WHERE key = ?1")) return std::nullopt;
  if (!stmt.bind_all(key)) return std::nullopt;
  if (stmt.step() != SQLITE_ROW) return std::nullopt;
  return stmt.text(0);
}

Result<void> Store::set_setting(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  return reported(
      "write setting",
      run_write(db_, "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key, value));
}

// ---- Spans and presence ----

Result<void> Store::insert_span(std::string_view day, std::string_view app, std::string_view title,
                                std::string_view signal_key, Timestamp start_ts, Timestamp end_ts) {
  std::lock_guard lock(mu_);
  auto e = run_write(db_,
                     "INSERT INTO spans (day, app, title, signal_key, start_ts, end_ts) VALUES "
                     "(?1, ?2, ?3, ?4, ?5, ?6)",
                     day, app, title, signal_key, start_ts, end_ts);
  // web_span_unique is the one unique index of spans: the span is stored already.
  if (e && e->code == SQLITE_CONSTRAINT_UNIQUE) e.reset();
  return reported("insert span", std::move(e));
}

Result<void> Store::insert_presence(std::string_view day, Timestamp start_ts, Timestamp end_ts) {
  std::lock_guard lock(mu_);
  return reported("insert presence",
                  run_write(db_, "INSERT INTO presence (day, start_ts, end_ts) VALUES (?1, ?2, ?3)",
                            day, start_ts, end_ts));
}

std::vector<Span> Store::spans_for_day(std::string_view day) {
  std::lock_guard lock(mu_);
  Statement stmt;
  prepare_query(db_, stmt,
                "SELECT app, title, signal_key, start_ts, end_ts FROM spans WHERE day = ?1 ORDER "
                "BY start_ts",
                "prepare spans query", "run spans query", day);
  std::vector<Span> spans;
  while (stmt.step() == SQLITE_ROW) {
    auto app = stmt.text(0);
    auto title = stmt.text(1);
    auto key = stmt.text(2);
    auto start = stmt.integer(3);
    auto end = stmt.integer(4);
    if (!app || !title || !key || !start || !end) continue;
    spans.push_back(Span{std::move(*app), std::move(*title), std::move(*key), *start, *end});
  }
  return spans;
}

int64_t Store::count_spans(std::string_view day) {
  std::lock_guard lock(mu_);
  Statement stmt;
  if (!stmt.prepare(db_, "SELECT COUNT(*) FROM spans WHERE day = ?1")) return 0;
  if (!stmt.bind_all(day)) return 0;
  if (stmt.step() != SQLITE_ROW) return 0;
  return stmt.integer(0).value_or(0);
}

std::vector<PresenceInterval> Store::presence_for_day(std::string_view day) {
  std::lock_guard lock(mu_);
  Statement stmt;
  prepare_query(db_, stmt, "SELECT start_ts, end_ts FROM presence WHERE day = ?1 ORDER BY start_ts",
                "prepare presence query", "run presence query", day);
  std::vector<PresenceInterval> out;
  while (stmt.step() == SQLITE_ROW) {
    auto start = stmt.integer(0);
    auto end = stmt.integer(1);
    if (!start || !end) continue;
    out.push_back(PresenceInterval{*start, *end});
  }
  return out;
}

// ---- Rules and the assignment cache ----

Result<void> Store::learn_rule(std::string_view signal_key, std::string_view candidate_id,
                               Timestamp now) {
  std::lock_guard lock(mu_);
  return reported("learn rule",
                  run_write(db_,
                            "INSERT INTO rules (signal_key, candidate_id, hits, last_used) VALUES "
                            "(?1, ?2, 1, ?3)\n\t\t\t ON CONFLICT(signal_key) DO UPDATE SET "
                            "candidate_id = ?2, hits = hits + 1, last_used = ?3",
                            signal_key, candidate_id, now));
}

Result<void> Store::unlearn_rule(std::string_view signal_key) {
  std::lock_guard lock(mu_);
  auto first = run_write(db_, "UPDATE rules SET hits = hits - 1 WHERE signal_key = ?1", signal_key);
  auto second = run_write(db_, "DELETE FROM rules WHERE signal_key = ?1 AND hits <= 0", signal_key);
  keep_first(first, std::move(second));
  return reported("unlearn rule", std::move(first));
}

std::unordered_map<std::string, std::string> Store::rules_for_keys(
    const std::vector<std::string>& keys) {
  std::lock_guard lock(mu_);
  Statement stmt;
  if (!stmt.prepare(db_, "SELECT candidate_id FROM rules WHERE signal_key = ?1")) {
    fatal("prepare rule query", errmsg(db_));
  }
  std::unordered_map<std::string, std::string> out;
  for (const std::string& key : keys) {
    stmt.reset();
    if (!stmt.bind_all(key) || stmt.step() != SQLITE_ROW) continue;
    if (auto candidate = stmt.text(0)) out.insert_or_assign(key, std::move(*candidate));
  }
  return out;
}

std::unordered_map<std::string, StoredAssignment> Store::get_llm_assignments(
    std::string_view day, const std::vector<std::string>& keys) {
  std::lock_guard lock(mu_);
  Statement stmt;
  if (!stmt.prepare(db_,
                    "SELECT candidate_id, confidence FROM llm_assignments WHERE day = ?1 AND "
                    "signal_key = ?2")) {
    fatal("prepare llm assignment query", errmsg(db_));
  }
  std::unordered_map<std::string, StoredAssignment> out;
  for (const std::string& key : keys) {
    stmt.reset();
    if (!stmt.bind_all(day, key) || stmt.step() != SQLITE_ROW) continue;
    auto candidate = stmt.text(0);
    auto confidence = stmt.real(1);
    if (!candidate || !confidence) continue;
    out.insert_or_assign(key, StoredAssignment{std::move(*candidate), *confidence});
  }
  return out;
}

std::unordered_map<std::string, LlmSkip> Store::get_llm_skips(
    std::string_view day, const std::vector<std::string>& keys) {
  std::lock_guard lock(mu_);
  Statement stmt;
  if (!stmt.prepare(db_, "SELECT minutes, ts FROM llm_skips WHERE day = ?1 AND signal_key = ?2")) {
    fatal("prepare llm skip query", errmsg(db_));
  }
  std::unordered_map<std::string, LlmSkip> out;
  for (const std::string& key : keys) {
    stmt.reset();
    if (!stmt.bind_all(day, key) || stmt.step() != SQLITE_ROW) continue;
    auto minutes = stmt.integer(0);
    auto ts = stmt.integer(1);
    if (!minutes || !ts) continue;
    out.insert_or_assign(key, LlmSkip{*minutes, *ts});
  }
  return out;
}

Result<void> Store::put_llm_assignments(std::string_view day,
                                        const std::vector<Assignment>& assignments, Timestamp ts) {
  std::lock_guard lock(mu_);
  std::optional<WriteError> first;
  for (const Assignment& a : assignments) {
    keep_first(first,
               run_write(db_,
                         "INSERT OR REPLACE INTO llm_assignments (day, signal_key, candidate_id, "
                         "confidence, ts) VALUES (?1, ?2, ?3, ?4, ?5)",
                         day, a.key, a.candidate_id, a.confidence, ts));
  }
  return reported("write llm assignments", std::move(first));
}

Result<void> Store::put_llm_skips(std::string_view day,
                                  const std::vector<std::pair<std::string, int64_t>>& items,
                                  Timestamp ts) {
  std::lock_guard lock(mu_);
  std::optional<WriteError> first;
  for (const auto& [key, minutes] : items) {
    keep_first(first,
               run_write(db_,
                         "INSERT OR REPLACE INTO llm_skips (day, signal_key, minutes, ts) VALUES "
                         "(?1, ?2, ?3, ?4)",
                         day, key, minutes, ts));
  }
  return reported("write llm skips", std::move(first));
}

// ---- Drafts ----

std::vector<Draft> Store::drafts_by_status(std::string_view day, std::string_view status) {
  std::lock_guard lock(mu_);
  Statement stmt;
  prepare_query(db_, stmt,
                "SELECT id, day, candidate_id, start_ts, end_ts, duration_min, confidence, source, "
                "status, signal_keys, evidence\n\t\t\t\t FROM drafts WHERE day = ?1 AND status = "
                "?2 ORDER BY duration_min DESC",
                "prepare drafts query", "run drafts query", day, status);
  std::vector<Draft> out;
  while (stmt.step() == SQLITE_ROW) {
    auto id = stmt.text(0);
    auto row_day = stmt.text(1);
    auto candidate = stmt.text(2);
    auto start = stmt.integer(3);
    auto end = stmt.integer(4);
    auto duration = stmt.integer(5);
    auto confidence = stmt.real(6);
    auto source = stmt.text(7);
    auto row_status = stmt.text(8);
    auto keys = stmt.text(9);
    auto evidence = stmt.text(10);
    if (!id || !row_day || !candidate || !start || !end || !duration || !confidence || !source ||
        !row_status || !keys || !evidence) {
      continue;
    }
    Draft d;
    d.id = std::move(*id);
    d.day = std::move(*row_day);
    d.candidate_id = std::move(*candidate);
    d.start_ts = *start;
    d.end_ts = *end;
    d.duration_min = *duration;
    d.confidence = *confidence;
    d.source = std::move(*source);
    d.status = std::move(*row_status);
    d.signal_keys = signal_keys_or_empty(*keys);
    d.evidence = evidence_or_empty(*evidence);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<Draft> Store::visible_drafts(std::string_view day) {
  std::vector<Draft> drafts = drafts_by_status(day, "pending");
  std::vector<Draft> pushed = drafts_by_status(day, "pushed");
  drafts.insert(drafts.end(), std::make_move_iterator(pushed.begin()),
                std::make_move_iterator(pushed.end()));
  std::stable_sort(drafts.begin(), drafts.end(),
                   [](const Draft& a, const Draft& b) { return a.duration_min > b.duration_min; });
  return drafts;
}

Result<FoundDraft> Store::set_draft_status(std::string_view id, std::string_view status) {
  std::lock_guard lock(mu_);
  std::optional<std::pair<std::string, std::string>> found;
  {
    Statement stmt;
    if (stmt.prepare(db_, "SELECT candidate_id, signal_keys FROM drafts WHERE id = ?1") &&
        stmt.bind_all(id) && stmt.step() == SQLITE_ROW) {
      auto candidate = stmt.text(0);
      auto keys = stmt.text(1);
      if (candidate && keys) found.emplace(std::move(*candidate), std::move(*keys));
    }
  }
  if (auto e = run_write(db_, "UPDATE drafts SET status = ?2 WHERE id = ?1", id, status)) {
    return write_failed("update draft status", std::move(e->text));
  }
  if (!found) return FoundDraft();
  return FoundDraft(std::in_place, std::move(found->first), signal_keys_or_empty(found->second));
}

Result<void> Store::mark_pending_pushed(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  std::optional<WriteError> first;
  for (const std::string& id : ids) {
    keep_first(
        first,
        run_write(db_, "UPDATE drafts SET status = 'pushed' WHERE id = ?1 AND status = 'pending'",
                  id));
  }
  return reported("mark drafts pushed", std::move(first));
}

Result<void> Store::delete_removed_drafts(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  std::optional<WriteError> first;
  for (const std::string& id : ids) {
    keep_first(first,
               run_write(db_, "DELETE FROM drafts WHERE id = ?1 AND status = 'removed'", id));
  }
  return reported("delete removed drafts", std::move(first));
}

Result<void> Store::replace_pending_drafts(std::string_view day, const std::vector<Draft>& drafts) {
  std::lock_guard lock(mu_);
  std::optional<WriteError> first =
      run_write(db_, "DELETE FROM drafts WHERE day = ?1 AND status = 'pending'", day);
  for (const Draft& d : drafts) {
    const std::string keys = signal_keys_json(d.signal_keys);
    const std::string evidence = evidence_json(d.evidence);
    keep_first(
        first,
        run_write(db_,
                  "INSERT OR REPLACE INTO drafts (id, day, candidate_id, start_ts, end_ts, "
                  "duration_min, confidence, source, status, signal_keys, evidence)\n\t\t\t\t "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                  d.id, d.day, d.candidate_id, d.start_ts, d.end_ts, d.duration_min, d.confidence,
                  d.source, d.status, keys, evidence));
  }
  return reported("replace pending drafts", std::move(first));
}

Result<std::vector<std::string>> Store::mark_missing_pushed_removed(
    std::string_view day, const std::vector<std::string>& keep_ids) {
  std::lock_guard lock(mu_);
  std::vector<std::string> pushed;
  {
    Statement stmt;
    prepare_query(db_, stmt, "SELECT id FROM drafts WHERE day = ?1 AND status = 'pushed'",
                  "prepare pushed ids query", "run pushed ids query", day);
    pushed = read_ids(stmt);
  }
  const std::unordered_set<std::string> keep(keep_ids.begin(), keep_ids.end());
  std::optional<WriteError> first;
  for (const std::string& id : pushed) {
    if (keep.count(id) != 0) continue;
    keep_first(first, run_write(db_, "UPDATE drafts SET status = 'removed' WHERE id = ?1", id));
  }
  if (first) return write_failed("mark drafts removed", std::move(first->text));
  Statement stmt;
  prepare_query(db_, stmt, "SELECT id FROM drafts WHERE day = ?1 AND status = 'removed'",
                "prepare removed ids query", "run removed ids query", day);
  return read_ids(stmt);
}

std::vector<std::string> Store::resolved_signal_keys(std::string_view day) {
  std::lock_guard lock(mu_);
  Statement stmt;
  prepare_query(db_, stmt,
                "SELECT signal_keys FROM drafts WHERE day = ?1 AND status IN ('accepted', "
                "'dismissed')",
                "prepare resolved keys query", "run resolved keys query", day);
  std::vector<std::string> out;
  while (stmt.step() == SQLITE_ROW) {
    auto text = stmt.text(0);
    if (!text) continue;
    auto keys = read_signal_keys(*text);
    if (!keys) continue;
    out.insert(out.end(), std::make_move_iterator(keys->begin()),
               std::make_move_iterator(keys->end()));
  }
  return out;
}

std::vector<ResolvedWindow> Store::resolved_windows(std::string_view day) {
  std::lock_guard lock(mu_);
  Statement stmt;
  prepare_query(db_, stmt,
                "SELECT candidate_id, signal_keys, start_ts, end_ts, duration_min\n\t\t\t\t FROM "
                "drafts WHERE day = ?1 AND status IN ('accepted', 'dismissed')",
                "prepare resolved windows query", "run resolved windows query", day);
  std::vector<ResolvedWindow> out;
  while (stmt.step() == SQLITE_ROW) {
    auto candidate = stmt.text(0);
    auto keys = stmt.text(1);
    auto start = stmt.integer(2);
    auto end = stmt.integer(3);
    auto duration = stmt.integer(4);
    if (!candidate || !keys || !start || !end || !duration) continue;
    ResolvedWindow w;
    w.candidate_id = std::move(*candidate);
    w.signal_keys = signal_keys_or_empty(*keys);
    w.start_ts = *start;
    w.end_ts = *end > *start ? *end : sat_add(*start, sat_mul(*duration, kMinuteMs));
    out.push_back(std::move(w));
  }
  return out;
}

// ---- Evidence JSON ----

json::Out evidence_item_json(const EvidenceItem& item) {
  json::Out o = json::Out::object();
  o["app"] = item.app;
  o["title"] = item.title;
  o["minutes"] = item.minutes;
  return o;
}

Result<EvidenceItem> read_evidence_item(const json::Value& v) {
  EvidenceItem item;
  if (auto e = json::read_record(
          v, "EvidenceItem",
          {json::string_field("app", item.app), json::string_field("title", item.title),
           json::i64_field("minutes", item.minutes)})) {
    return err(std::move(*e));
  }
  return item;
}

}  // namespace corvane
