/*
 * Builds drafts that cover separate stretches of a day. build_block_drafts loads the spans,
 * credits short pauses to the window span before them, drops spans left without time and puts the
 * rest into one list per candidate. Each list is cut into blocks at long pauses, and block_draft
 * turns each block that reaches the minimum into a draft. The lists, blocks and windows hold
 * pointers and views into the loaded spans, the resolved windows and the assignments, so those
 * must stay unchanged until the drafts, which own their strings, are built.
 */
#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "classify/classify.h"

namespace corvane {

namespace {

constexpr int64_t kMsPerMinute = 60000;
constexpr std::string_view kWebKeyPrefix = "web::";

struct TimeBlock {
  std::vector<const EffectiveSpan*> members;
  Timestamp end = 0;
};

// A resolved window with its keys in a set for the per-span test.
struct Window {
  const ResolvedWindow* w;
  std::unordered_set<std::string_view> keys;
};

// Both ranges are half-open: a span that ends exactly when a window starts is not excluded.
// Overlap alone is not enough; the window must also carry the span's candidate or its signal key.
bool excluded(const EffectiveSpan& e, const GroupAssignment& a,
              const std::vector<Window>& windows) {
  for (const Window& win : windows) {
    if (e.span->start_ts < win.w->end_ts && e.end > win.w->start_ts &&
        (win.w->candidate_id == a.candidate_id || win.keys.contains(e.span->signal_key))) {
      return true;
    }
  }
  return false;
}

// For web spans the rest of the key stands in for the app, with repeated prefixes stripped, so
// "web::web::docs" gives "docs".
std::string block_app(const Span& s) {
  std::string_view app = s.app;
  if (s.app == "web") {
    app = s.signal_key;
    while (app.starts_with(kWebKeyPrefix)) app.remove_prefix(kWebKeyPrefix.size());
  }
  return std::string(app);
}

Draft block_draft(std::string_view day, const std::string& candidate_id, const TimeBlock& block,
                  int64_t minutes, const AssignmentMap& assignments) {
  // Keys in order of first appearance among the members.
  std::vector<std::pair<std::string_view, BlockKeyAggregate>> aggs;
  // Stores positions rather than pointers, because aggs may reallocate as it grows.
  std::unordered_map<std::string_view, size_t> index;
  for (const EffectiveSpan* e : block.members) {
    const Span& s = *e->span;
    auto [it, fresh] = index.try_emplace(s.signal_key, aggs.size());
    if (fresh) aggs.emplace_back(s.signal_key, BlockKeyAggregate{block_app(s), {}, 0});
    BlockKeyAggregate& agg = aggs[it->second].second;
    agg.ms = sat_add(agg.ms, e->ms);
    if (!s.title.empty()) {
      int64_t& title_ms = agg.page_titles[s.title];
      title_ms = sat_add(title_ms, e->ms);
    }
  }

  Draft d;
  d.confidence = 1.0;
  d.source = "rule";
  for (const auto& [key, agg] : aggs) {
    d.signal_keys.emplace_back(key);
    // Every member's key has an entry: that is how the member joined the candidate.
    const GroupAssignment& a = assignments.at(std::string(key));
    // The lowest confidence counts for the whole draft: 1.0 and 0.6 give 0.6. In the same way, a
    // single "ai" key marks the draft as "ai".
    d.confidence = std::fmin(d.confidence, a.confidence);
    if (a.source == "ai") d.source = "ai";
    d.evidence.push_back(block_evidence_item(key, agg));
  }
  std::stable_sort(
      d.evidence.begin(), d.evidence.end(),
      [](const EvidenceItem& a, const EvidenceItem& b) { return a.minutes > b.minutes; });
  // Cutting after the sort keeps the largest items; signal_keys and the draft's minutes still
  // cover every key.
  if (d.evidence.size() > MAX_EVIDENCE_ITEMS) d.evidence.resize(MAX_EVIDENCE_ITEMS);

  const Timestamp start = block.members.front()->span->start_ts;
  d.id = std::string(day) + ":" + candidate_id + ":" + std::to_string(start);
  d.day = std::string(day);
  d.candidate_id = candidate_id;
  d.start_ts = start;
  d.end_ts = block.end;
  d.duration_min = minutes;
  d.status = "pending";
  return d;
}

}  // namespace

EvidenceItem block_evidence_item(std::string_view key, const BlockKeyAggregate& agg) {
  EvidenceItem item;
  item.app = agg.app;
  const std::pair<const std::string, int64_t>* best = nullptr;
  for (const auto& entry : agg.page_titles) {
    // The comparison is strict, so on a tie the title met first in the map's unspecified order
    // stays.
    if (best == nullptr || entry.second > best->second) best = &entry;
  }
  if (best != nullptr) item.title = best->first;
  item.minutes = agg.ms / kMsPerMinute;
  return item;
}

std::vector<Draft> build_block_drafts(std::string_view day, const AssignmentMap& assignments,
                                      int64_t min_group, Store& store) {
  std::vector<Span> spans = store.spans_for_day(day);
  std::vector<const Span*> web;
  for (const Span& s : spans) {
    if (s.app == "web") web.push_back(&s);
  }
  std::vector<EffectiveSpan> eff = collect_effective_spans(spans, web);

  std::vector<size_t> window_idx = non_web_span_indices(spans, 0, spans.size());
  // eff and spans share indices here, so the erase below has to wait until this loop is done. A
  // 20-minute pause is added to the earlier span and moves its end to the next start; a pause of
  // exactly 30 minutes adds nothing. A span emptied by web overlap can regain time this way and
  // survive the erase.
  for (size_t i = 1; i < window_idx.size(); ++i) {
    EffectiveSpan& earlier = eff[window_idx[i - 1]];
    Timestamp later_start = spans[window_idx[i]].start_ts;
    int64_t pause = sat_sub(later_start, earlier.span->end_ts);
    if (pause >= 1 && pause < GAP_BRIDGE_MS) {
      earlier.ms = sat_add(earlier.ms, pause);
      earlier.end = later_start;
    }
  }
  std::erase_if(eff, [](const EffectiveSpan& e) { return e.ms <= 0; });

  std::vector<ResolvedWindow> resolved = store.resolved_windows(day);
  if (eff.empty() || assignments.empty()) return {};

  std::vector<Window> windows;
  windows.reserve(resolved.size());
  for (const ResolvedWindow& w : resolved) {
    windows.push_back(Window{&w, {w.signal_keys.begin(), w.signal_keys.end()}});
  }

  // Candidate lists in order of each candidate's first span.
  std::vector<std::pair<const std::string*, std::vector<const EffectiveSpan*>>> lists;
  std::unordered_map<std::string_view, size_t> list_index;
  for (const EffectiveSpan& e : eff) {
    auto found = assignments.find(e.span->signal_key);
    if (found == assignments.end()) continue;
    const GroupAssignment& a = found->second;
    if (excluded(e, a, windows)) continue;
    auto [it, fresh] = list_index.try_emplace(a.candidate_id, lists.size());
    if (fresh) lists.emplace_back(&a.candidate_id, std::vector<const EffectiveSpan*>{});
    lists[it->second].second.push_back(&e);
  }

  std::vector<Draft> drafts;
  for (const auto& [candidate_id, members] : lists) {
    std::vector<TimeBlock> blocks;
    for (const EffectiveSpan* e : members) {
      if (blocks.empty() || sat_sub(e->span->start_ts, blocks.back().end) >= GAP_BRIDGE_MS) {
        blocks.push_back(TimeBlock{{e}, e->end});
      } else {
        blocks.back().members.push_back(e);
        // A long span may contain a later, shorter one, so the end must not move back.
        blocks.back().end = std::max(blocks.back().end, e->end);
      }
    }
    for (const TimeBlock& block : blocks) {
      int64_t total_ms = 0;
      for (const EffectiveSpan* e : block.members) total_ms = sat_add(total_ms, e->ms);
      int64_t minutes = total_ms / kMsPerMinute;
      // Whole minutes are compared, so 14 min 59 s counts as 14 and misses a minimum of 15.
      if (minutes < min_group) continue;
      drafts.push_back(block_draft(day, *candidate_id, block, minutes, assignments));
    }
  }
  return drafts;
}

}  // namespace corvane
