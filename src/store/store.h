// Store: the activity database activity.db, one SQLite connection behind one mutex.
//
// Every method is safe from any thread. Each takes the mutex at its start and holds it for
// its whole run, prepares its statements anew, and opens no transaction: each statement
// commits by itself. A write that the database refuses (full disk, read-only file, I/O
// error, the busy timeout running out) is returned as SQLite's error text and logged as a
// warning (target app_lib::store), at most once a minute per kind of write; the remaining
// statements of the same operation still run. List readers throw FatalError (with a
// message naming their query, such as "prepare spans query", and SQLite's error text) when
// their statement cannot be prepared or bound; a failure while stepping ends the list with
// the rows read so far, and a row with an unreadable column is skipped.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"

namespace corvane {

// One stretch of activity in one window or on one web host; a row of `spans`.
struct Span {
  std::string app;
  std::string title;
  std::string signal_key;
  Timestamp start_ts = 0;
  Timestamp end_ts = 0;
};

// One stretch of presence; a row of `presence`.
struct PresenceInterval {
  Timestamp start_ts = 0;
  Timestamp end_ts = 0;
};

// A skip record: the assistant left a key unassigned when its group had `minutes`.
struct LlmSkip {
  int64_t minutes = 0;
  Timestamp ts = 0;
};

// A cached assignment of the assistant.
struct StoredAssignment {
  std::string candidate_id;
  double confidence = 0;
};

// The web application's assignment of a signal key to a candidate (JSON: key, candidateId,
// confidence); the candidate id "unassigned" names no candidate.
struct Assignment {
  std::string key;
  std::string candidate_id;
  double confidence = 0;
};

// One line of a draft's evidence (JSON: {"app","title","minutes"} in this order).
struct EvidenceItem {
  std::string app;
  std::string title;
  int64_t minutes = 0;
};

// A time-entry draft; a row of `drafts`.
struct Draft {
  std::string id;
  std::string day;
  std::string candidate_id;
  Timestamp start_ts = 0;
  Timestamp end_ts = 0;
  int64_t duration_min = 0;
  double confidence = 0;
  std::string source;
  std::string status;
  std::vector<std::string> signal_keys;
  std::vector<EvidenceItem> evidence;
};

// The time window of an accepted or dismissed draft.
struct ResolvedWindow {
  std::string candidate_id;
  std::vector<std::string> signal_keys;
  Timestamp start_ts = 0;
  Timestamp end_ts = 0;
};

struct StoreOptions {
  // WAL journal with synchronous=NORMAL (the default); false keeps SQLite's rollback journal.
  bool wal = true;
};

// A write that the database refused (defined by the store).
struct WriteError;

// The draft that set_draft_status found: its candidate id and signal keys.
using FoundDraft = std::optional<std::pair<std::string, std::vector<std::string>>>;

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Every write returns success or SQLite's error text; a list writer tries every item and
  // returns the first error.

  // Settings and retention. A failed delete of the purge is logged only.
  void purge_old_rows(int64_t days, Timestamp now);
  std::optional<std::string> get_setting(std::string_view key);
  Result<void> set_setting(std::string_view key, std::string_view value);

  // Spans and presence. A web span that the unique index web_span_unique already holds is
  // not stored again, and that is success.
  Result<void> insert_span(std::string_view day, std::string_view app, std::string_view title,
                           std::string_view signal_key, Timestamp start_ts, Timestamp end_ts);
  Result<void> insert_presence(std::string_view day, Timestamp start_ts, Timestamp end_ts);
  std::vector<Span> spans_for_day(std::string_view day);  // ascending start_ts
  int64_t count_spans(std::string_view day);              // 0 on any failure
  std::vector<PresenceInterval> presence_for_day(std::string_view day);

  // Rules and the assignment cache.
  Result<void> learn_rule(std::string_view signal_key, std::string_view candidate_id,
                          Timestamp now);
  Result<void> unlearn_rule(std::string_view signal_key);
  std::unordered_map<std::string, std::string> rules_for_keys(const std::vector<std::string>& keys);
  std::unordered_map<std::string, StoredAssignment> get_llm_assignments(
      std::string_view day, const std::vector<std::string>& keys);
  std::unordered_map<std::string, LlmSkip> get_llm_skips(std::string_view day,
                                                         const std::vector<std::string>& keys);
  Result<void> put_llm_assignments(std::string_view day, const std::vector<Assignment>& assignments,
                                   Timestamp ts);
  Result<void> put_llm_skips(std::string_view day,
                             const std::vector<std::pair<std::string, int64_t>>& items,
                             Timestamp ts);

  // Drafts.
  std::vector<Draft> drafts_by_status(std::string_view day, std::string_view status);
  std::vector<Draft> visible_drafts(std::string_view day);
  // The draft's candidate id and signal keys as they were before the update; absent when
  // the draft could not be read. The error is that of the update.
  Result<FoundDraft> set_draft_status(std::string_view id, std::string_view status);
  Result<void> mark_pending_pushed(const std::vector<std::string>& ids);
  Result<void> delete_removed_drafts(const std::vector<std::string>& ids);
  Result<void> replace_pending_drafts(std::string_view day, const std::vector<Draft>& drafts);
  // Marks every pushed draft of `day` whose id is not in `keep_ids` as removed, and returns the
  // ids of all removed drafts of the day; the error is that of the first failed update.
  Result<std::vector<std::string>> mark_missing_pushed_removed(
      std::string_view day, const std::vector<std::string>& keep_ids);
  std::vector<std::string> resolved_signal_keys(std::string_view day);
  std::vector<ResolvedWindow> resolved_windows(std::string_view day);

 private:
  friend std::shared_ptr<Store> open_store(const std::filesystem::path& dir, StoreOptions options);
  explicit Store(sqlite3* db);

  // Logs the failed write of `kind` ("insert span") unless a failure of the same kind was
  // logged less than a minute ago, and returns `text` as the error. Called with mu_ held.
  Error write_failed(std::string_view kind, std::string text);
  // Success when `e` is absent, else write_failed with its text.
  Result<void> reported(std::string_view kind, std::optional<WriteError> e);

  std::mutex mu_;
  sqlite3* db_;
  // When a failure of each kind of write was last logged; keys are string literals.
  std::unordered_map<std::string_view, std::chrono::steady_clock::time_point> warned_;
};

// Creates `dir` (failures ignored), opens or creates dir/activity.db, migrates it and
// creates the schema. Throws FatalError "open activity db" or "init activity db schema".
std::shared_ptr<Store> open_store(const std::filesystem::path& dir, StoreOptions options = {});

// The local calendar date of `ts` in the system time zone (TZ honoured), "%Y-%m-%d";
// empty text outside the representable years. Safe from any thread. A change of the zone
// (TZ in the environment, or the zone file /etc/localtime when TZ is unset) reaches it within
// a second: at most once a second, one of the calls calls follow_time_zone first.
std::string day_key(Timestamp ts);

// Looks the system time zone up again now, so that the day keys computed after it return use
// a zone changed since. Costs a look at TZ and, with TZ unset, one stat of the zone file; the
// zone data is read again only when one of them changed. Safe from any thread, as long as no
// thread changes the environment (setenv) at the same time.
void follow_time_zone();

// JSON of an EvidenceItem: {"app":…,"title":…,"minutes":…}.
json::Out evidence_item_json(const EvidenceItem& item);
// Reads an EvidenceItem (object or 3-element array form); the error is the reader's detail.
Result<EvidenceItem> read_evidence_item(const json::Value& v);

}  // namespace corvane
