// Classifier and draft builder: turns one local day of recorded spans into activity groups,
// assigns candidates to them, and builds the day's time-entry drafts.
//
// Every function here is stateless and safe to call from several threads at once. Each store
// call takes the Store lock for that call only; no transaction spans the calls. The functions
// report no errors of their own: the store's FatalErrors pass through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "store/store.h"

namespace corvane {

// One project that the web application offers for assignment (JSON: {"id"} or ["id"]).
struct Candidate {
  std::string id;
};

inline constexpr int64_t DEFAULT_MIN_GROUP_MINUTES = 15;
// Pauses of 1 to GAP_BRIDGE_MS - 1 ms between consecutive window spans are bridged.
inline constexpr int64_t GAP_BRIDGE_MS = 1800000;
inline constexpr size_t MAX_PAGE_TITLES = 3;
inline constexpr size_t MAX_EVIDENCE_ITEMS = 10;
inline constexpr int64_t SKIP_REOFFER_MS = 21600000;
inline constexpr int64_t SKIP_REOFFER_GROWTH_MINUTES = 15;
inline constexpr double MIN_AI_CONFIDENCE = 0.5;

// The lower-case names of the browsers whose window time is reduced by overlapping web spans.
inline constexpr std::string_view BROWSER_APPS[] = {
    "arc",
    "brave browser",
    "chromium",
    "firefox",
    "firefox developer edition",
    "google chrome",
    "google chrome beta",
    "google chrome canary",
    "microsoft edge",
    "opera",
    "safari",
    "safari technology preview",
    "vivaldi",
    "zen",
};

// True when the full Unicode lower-case form of the whole `app` is one of BROWSER_APPS.
bool is_browser_app(std::string_view app);

// The effective minimum group size in minutes: 15 when absent, otherwise at least 1.
int64_t effective_min_group(std::optional<int64_t> min_group_minutes);

// One activity of the day.
struct ActivityGroup {
  std::string key;  // a signal key, or an application prefix for a merged group
  std::string app;  // application name or web host
  std::string title;
  std::vector<std::string> page_titles;  // at most MAX_PAGE_TITLES
  int64_t minutes = 0;
  Timestamp first_start = 0;
};

// A candidate chosen for a group.
struct GroupAssignment {
  std::string candidate_id;
  double confidence = 0;
  std::string source;  // "rule" or "ai"
};

// Signal key -> assignment.
using AssignmentMap = std::unordered_map<std::string, GroupAssignment>;

// An unassigned group offered to the assistant (JSON: key, minutes, pageTitles).
struct PendingActivityItem {
  std::string key;
  int64_t minutes = 0;
  std::vector<std::string> page_titles;
};

struct DayClassification {
  std::vector<ActivityGroup> groups;         // minutes descending; keys unique
  std::vector<PendingActivityItem> pending;  // in the order of `groups`
  AssignmentMap assignments;                 // only keys of `groups`, only known candidates
};

// Classifies the spans of `day` (a "%Y-%m-%d" day key). `min_group_minutes` is passed as
// received (absent stays absent). `now` is the current time in ms, used for the re-offer
// rule. Reads spans_for_day; when `split_blocks` is false resolved_signal_keys; then, when a
// group is left, rules_for_keys, get_llm_assignments and get_llm_skips, in that order.
DayClassification classify_day(std::string_view day, const std::vector<Candidate>& candidates,
                               std::optional<int64_t> min_group_minutes, bool split_blocks,
                               Store& store, Timestamp now);

// The `pending` list of classify_day with the same arguments.
std::vector<PendingActivityItem> list_pending_activity(std::string_view day,
                                                       const std::vector<Candidate>& candidates,
                                                       std::optional<int64_t> min_group_minutes,
                                                       bool split_blocks, Store& store,
                                                       Timestamp now);

// True when `group` may be offered again: no skip for its key, a skip older than
// SKIP_REOFFER_MS - 1 ms, or a group grown by SKIP_REOFFER_GROWTH_MINUTES since the skip.
bool reoffer_allowed(const ActivityGroup& group,
                     const std::unordered_map<std::string, LlmSkip>& skips, Timestamp now);

// The answer of generate_drafts.
struct GenerateDraftsResult {
  std::vector<Draft> drafts;            // duration_min descending
  std::vector<std::string> removed;     // ids of all the day's removed drafts
  bool ai_used = false;                 // a group existed and `assignments` was not empty
  std::optional<std::string> ai_error;  // never set
};

// Builds the drafts of `day`: classifies it, accepts and stores the web application's
// assignments (and skip records for offered keys left unassigned), builds one draft per
// candidate (or per candidate and time block when `split_blocks`), replaces the day's pending
// drafts and marks pushed drafts that were not rebuilt as removed. `now` is the current time
// in ms, used for the classification and for the stored assignments and skips. When a write
// fails, the error is the store's text of the first one that failed; every write is still
// tried, so whatever could be stored is.
Result<GenerateDraftsResult> build_drafts(std::string_view day,
                                          const std::vector<Candidate>& candidates,
                                          std::optional<int64_t> min_group_minutes,
                                          std::vector<Assignment> assignments, bool split_blocks,
                                          Store& store, Timestamp now);

// The per-candidate sum of a day's assigned groups.
struct CandidateAccumulator {
  std::vector<std::string> keys;
  std::vector<EvidenceItem> evidence;
  std::string source = "rule";
  int64_t minutes = 0;
  Timestamp start = 0;
  double confidence = 1.0;
};

// The pending draft "<day>:<candidate_id>" of one candidate: evidence sorted by minutes
// descending (stable) and cut to MAX_EVIDENCE_ITEMS, end = start + minutes.
Draft candidate_day_draft(std::string_view day, const std::string& candidate_id,
                          CandidateAccumulator acc);

// One span of the day with its effective time.
struct EffectiveSpan {
  const Span* span = nullptr;  // into the day's span list, which must outlive this
  int64_t ms = 0;
  Timestamp end = 0;
};

// The effective time of every span, in span order: its length, less, for a browser window
// span, the overlap with each web span in `web_spans` (which point into `spans`).
std::vector<EffectiveSpan> collect_effective_spans(const std::vector<Span>& spans,
                                                   const std::vector<const Span*>& web_spans);

// The indices in [begin, end) of the spans whose app is not "web", in order.
std::vector<size_t> non_web_span_indices(const std::vector<Span>& spans, size_t begin, size_t end);

// The time of one signal key within one block.
struct BlockKeyAggregate {
  std::string app;
  std::unordered_map<std::string, int64_t> page_titles;  // title -> ms
  int64_t ms = 0;
};

// The evidence line of one key of a block: its app, its title with the most time (empty when
// none), its whole minutes.
EvidenceItem block_evidence_item(std::string_view key, const BlockKeyAggregate& agg);

// The time-block drafts of `day`: one pending draft per candidate and block of at least
// `min_group` minutes. Reads spans_for_day, then resolved_windows, on every call.
std::vector<Draft> build_block_drafts(std::string_view day, const AssignmentMap& assignments,
                                      int64_t min_group, Store& store);

}  // namespace corvane
