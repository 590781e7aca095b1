/*
 * Turns a day's spans into activity groups and finds a candidate for each where the store knows
 * one. collect_effective_spans takes overlapping web time out of browser spans, day_groups sums
 * what is left per signal key and adds short pauses, and threshold_and_merge joins small groups by
 * application and drops those under the minimum. classify_day runs these steps and then looks up
 * rules, stored assignments and skips to split the groups into assigned and pending. Intermediate
 * aggregates hold views into the loaded spans, while the finished groups own their strings.
 */
#include "classify/classify.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "common/text.h"

namespace corvane {

namespace {

constexpr int64_t kMsPerMinute = 60000;
constexpr std::string_view kWebApp = "web";
constexpr std::string_view kWebKeyPrefix = "web::";

// The total time that a set of web spans covers within a range, each span counted once per
// point it covers (so time that two web spans share counts twice). Built once from the day's
// web spans as a step function of coverage count with its running integral; each query is
// two binary searches, and its answer equals the sum of the per-span overlaps. Stored spans
// may lie anywhere in the 64-bit range, so every sum and product saturates.
class WebCoverage {
 public:
  explicit WebCoverage(const std::vector<const Span*>& web_spans) {
    std::vector<std::pair<Timestamp, int64_t>> events;
    events.reserve(web_spans.size() * 2);
    for (const Span* w : web_spans) {
      // A span with no positive length never overlaps anything.
      if (w->start_ts < w->end_ts) {
        events.emplace_back(w->start_ts, 1);
        events.emplace_back(w->end_ts, -1);
      }
    }
    // Pairs sort by time and then by delta, so at a shared point the ends (-1) come before the
    // starts (+1). The count therefore never drops below zero on the way.
    std::sort(events.begin(), events.end());
    int64_t count = 0;
    for (const auto& [x, delta] : events) {
      // A new point closes the step before it, so integral_ must be extended while xs_.back() and
      // counts_.back() still describe that step. Spans [0,10) and [5,15) give points 0, 5, 10, 15,
      // counts 1, 2, 1, 0 and integrals 0, 5, 15, 20.
      if (xs_.empty() || xs_.back() != x) {
        if (!xs_.empty()) {
          integral_.push_back(
              sat_add(integral_.back(), sat_mul(counts_.back(), sat_sub(x, xs_.back()))));
        } else {
          integral_.push_back(0);
        }
        xs_.push_back(x);
        counts_.push_back(count);
      }
      count += delta;
      // Overwritten by each event at the same point, so the three vectors keep one entry per
      // distinct point, with the count that holds after it.
      counts_.back() = count;
    }
  }

  bool empty() const { return xs_.empty(); }

  // The sum over all web spans of max(0, min(w.end, end) - max(w.start, start)).
  int64_t overlap_sum(Timestamp start, Timestamp end) const {
    if (end <= start || xs_.empty()) return 0;
    // With the two spans [0,10) and [5,15), the range 5 to 12 gives 17 - 5 = 12: 5 from the first
    // span and 7 from the second.
    return sat_sub(integral_at(end), integral_at(start));
  }

 private:
  // Covered time (with multiplicity) before `x`.
  int64_t integral_at(Timestamp x) const {
    auto it = std::upper_bound(xs_.begin(), xs_.end(), x);
    if (it == xs_.begin()) return 0;
    // The last point at or before x. Past the final point the count is 0, so the integral stays
    // flat there.
    size_t i = static_cast<size_t>(it - xs_.begin()) - 1;
    return sat_add(integral_[i], sat_mul(counts_[i], sat_sub(x, xs_[i])));
  }

  std::vector<Timestamp> xs_;      // distinct event points, ascending
  std::vector<int64_t> counts_;    // coverage count on [xs_[i], xs_[i+1])
  std::vector<int64_t> integral_;  // covered time before xs_[i]
};

bool is_web_span(const Span& s) { return s.app == kWebApp; }

std::string_view host_of_web_key(std::string_view key) {
  while (key.substr(0, kWebKeyPrefix.size()) == kWebKeyPrefix)
    key.remove_prefix(kWebKeyPrefix.size());
  return key;
}

// Only the first "::" splits: "editor::notes::a" gives "editor", and a key without one is its own
// prefix.
std::string_view app_prefix(std::string_view key) {
  size_t pos = key.find("::");
  return pos == std::string_view::npos ? key : key.substr(0, pos);
}

std::vector<const Span*> web_spans_of(const std::vector<Span>& spans) {
  std::vector<const Span*> web;
  for (const Span& s : spans) {
    if (is_web_span(s)) web.push_back(&s);
  }
  return web;
}

// The views point into the day's span list, so an aggregate must not outlive it. page_titles is
// filled for web spans only.
struct KeyAggregate {
  std::string_view app;
  std::string_view title;
  std::unordered_map<std::string_view, int64_t> page_titles;
  int64_t total_ms = 0;
  Timestamp first_start = 0;
};

// (title, ms) pairs by ms descending, ties in map order.
template <typename Map>
std::vector<std::pair<std::string_view, int64_t>> titles_by_time(const Map& page_titles) {
  std::vector<std::pair<std::string_view, int64_t>> pairs(page_titles.begin(), page_titles.end());
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return pairs;
}

ActivityGroup activity_group_from_aggregate(std::string_view key, const KeyAggregate& agg) {
  ActivityGroup g;
  g.key = std::string(key);
  g.app = std::string(agg.app);
  auto pairs = titles_by_time(agg.page_titles);
  for (size_t i = 0; i < pairs.size() && i < MAX_PAGE_TITLES; ++i) {
    g.page_titles.emplace_back(pairs[i].first);
  }
  // Window groups have no page titles, so they show the title of the key's first span that had
  // time left.
  g.title = g.page_titles.empty() ? std::string(agg.title) : g.page_titles.front();
  g.minutes = agg.total_ms / kMsPerMinute;
  g.first_start = agg.first_start;
  return g;
}

void stable_sort_by_minutes(std::vector<ActivityGroup>& groups) {
  std::stable_sort(
      groups.begin(), groups.end(),
      [](const ActivityGroup& a, const ActivityGroup& b) { return a.minutes > b.minutes; });
}

// The first MAX_PAGE_TITLES non-empty titles of `subs`, which are in minutes order.
std::vector<std::string> top_group_titles(const std::vector<ActivityGroup>& subs) {
  std::vector<std::string> titles;
  for (const ActivityGroup& g : subs) {
    if (titles.size() == MAX_PAGE_TITLES) break;
    if (!g.title.empty()) titles.push_back(g.title);
  }
  return titles;
}

// Threshold and merge passes over groups sorted by minutes; returns the final group list.
std::vector<ActivityGroup> threshold_and_merge(std::vector<ActivityGroup> sorted,
                                               int64_t min_group) {
  std::vector<ActivityGroup> kept;
  std::vector<std::pair<std::string, std::vector<ActivityGroup>>> buckets;
  std::unordered_map<std::string, size_t> bucket_index;
  for (ActivityGroup& g : sorted) {
    // Small web groups bypass the buckets, so they are never merged under a shared "web" prefix;
    // the erase at the end removes those below the minimum.
    if (g.minutes >= min_group || g.key.starts_with(kWebKeyPrefix)) {
      kept.push_back(std::move(g));
      continue;
    }
    std::string prefix(app_prefix(g.key));
    auto [it, fresh] = bucket_index.try_emplace(prefix, buckets.size());
    if (fresh) buckets.emplace_back(prefix, std::vector<ActivityGroup>{});
    buckets[it->second].second.push_back(std::move(g));
  }

  std::unordered_map<std::string, size_t> kept_index;  // first kept group of each key
  for (size_t i = 0; i < kept.size(); ++i) kept_index.try_emplace(kept[i].key, i);

  for (auto& [prefix, subs] : buckets) {
    // Sub-groups arrive in minutes-descending order, which is the order the titles need.
    int64_t total = 0;
    // subs has at least one entry, because a bucket is created only when a group is about to go
    // into it.
    Timestamp earliest = subs.front().first_start;
    for (const ActivityGroup& g : subs) {
      total = sat_add(total, g.minutes);
      earliest = std::min(earliest, g.first_start);
    }
    std::vector<std::string> titles = top_group_titles(subs);
    // Only a kept group whose whole key equals the prefix can absorb the bucket. With a minimum of
    // 15, "editor" at 20 takes in "editor::a" at 8 and "editor::b" at 7 and reaches 35. Without
    // such a group, the two form a new "editor" group of 15; at 8 and 6 they would total 14 and be
    // dropped.
    if (auto it = kept_index.find(prefix); it != kept_index.end()) {
      ActivityGroup& host = kept[it->second];
      host.minutes = sat_add(host.minutes, total);
      host.first_start = std::min(host.first_start, earliest);
      if (host.page_titles.empty()) {
        host.page_titles = titles;
        if (host.title.empty() && !titles.empty()) host.title = titles.front();
      }
    } else if (total >= min_group) {
      ActivityGroup g;
      g.key = prefix;
      g.app = subs.front().app;
      g.title = titles.empty() ? std::string() : titles.front();
      g.page_titles = std::move(titles);
      g.minutes = total;
      g.first_start = earliest;
      // Done before the push, while g.key is still intact and kept.size() is the position that g
      // will take.
      kept_index.try_emplace(g.key, kept.size());
      kept.push_back(std::move(g));
    }
  }

  // Merging raised some minutes and appended new groups, so the incoming order no longer holds.
  stable_sort_by_minutes(kept);
  std::erase_if(kept, [&](const ActivityGroup& g) { return g.minutes < min_group; });
  return kept;
}

// Aggregation, gap credit and the group list of one day's spans, before any removal.
std::vector<ActivityGroup> day_groups(const std::vector<Span>& spans) {
  std::vector<EffectiveSpan> eff = collect_effective_spans(spans, web_spans_of(spans));

  std::unordered_map<std::string_view, KeyAggregate> aggs;
  for (const EffectiveSpan& e : eff) {
    // A browser span can fall to zero or below when web spans cover it; it then adds no time,
    // title or start to its key.
    if (e.ms <= 0) continue;
    const Span& s = *e.span;
    bool web = is_web_span(s);
    auto [it, fresh] = aggs.try_emplace(s.signal_key);
    KeyAggregate& agg = it->second;
    if (fresh) {
      agg.app = web ? host_of_web_key(s.signal_key) : std::string_view(s.app);
      agg.title = s.title;
      agg.first_start = s.start_ts;
    }
    agg.total_ms = sat_add(agg.total_ms, e.ms);
    agg.first_start = std::min(agg.first_start, s.start_ts);
    if (web && !s.title.empty()) {
      int64_t& title_ms = agg.page_titles[s.title];
      title_ms = sat_add(title_ms, e.ms);
    }
  }

  // Gap credit between consecutive window spans, emptied ones included.
  const Span* prev = nullptr;
  for (const Span& s : spans) {
    if (is_web_span(s)) continue;
    if (prev != nullptr) {
      // The pause goes to the key of the earlier span. A key whose spans were all emptied has no
      // aggregate and gets no credit, but its spans still become prev, so a pause is measured only
      // between neighbouring window spans. Overlapping spans give a negative gap and no credit.
      int64_t gap = sat_sub(s.start_ts, prev->end_ts);
      if (gap >= 1 && gap < GAP_BRIDGE_MS) {
        if (auto it = aggs.find(prev->signal_key); it != aggs.end()) {
          it->second.total_ms = sat_add(it->second.total_ms, gap);
        }
      }
    }
    prev = &s;
  }

  std::vector<ActivityGroup> groups;
  groups.reserve(aggs.size());
  // The map's order is unspecified, and the stable sort keeps it for groups with equal minutes.
  for (const auto& [key, agg] : aggs) groups.push_back(activity_group_from_aggregate(key, agg));
  stable_sort_by_minutes(groups);
  return groups;
}

}  // namespace

bool is_browser_app(std::string_view app) {
  std::string lower = text::to_lower(app);
  return std::find(std::begin(BROWSER_APPS), std::end(BROWSER_APPS), lower) !=
         std::end(BROWSER_APPS);
}

int64_t effective_min_group(std::optional<int64_t> min_group_minutes) {
  if (!min_group_minutes) return DEFAULT_MIN_GROUP_MINUTES;
  // Zero and negative requests become 1, so a group of 0 minutes never survives
  // threshold_and_merge.
  return std::max<int64_t>(*min_group_minutes, 1);
}

std::vector<EffectiveSpan> collect_effective_spans(const std::vector<Span>& spans,
                                                   const std::vector<const Span*>& web_spans) {
  WebCoverage coverage(web_spans);
  // Lower-casing is the costly part of the browser test; a day has few distinct apps.
  std::unordered_map<std::string_view, bool> browser_memo;
  std::vector<EffectiveSpan> out;
  out.reserve(spans.size());
  for (const Span& s : spans) {
    // Each span gets an entry, even one left without time, so out[i] matches spans[i];
    // build_block_drafts depends on that when it applies window indices to both lists.
    EffectiveSpan e{&s, sat_sub(s.end_ts, s.start_ts), s.end_ts};
    if (!is_web_span(s) && !coverage.empty()) {
      auto [it, fresh] = browser_memo.try_emplace(s.app, false);
      if (fresh) it->second = is_browser_app(s.app);
      // Web spans that overlap each other are subtracted separately: a 60-minute browser span that
      // contains web spans of 40 and 30 minutes ends at -10. Callers here treat 0 or less as
      // emptied. The end field is left at the span's own end.
      if (it->second) e.ms = sat_sub(e.ms, coverage.overlap_sum(s.start_ts, s.end_ts));
    }
    out.push_back(e);
  }
  return out;
}

std::vector<size_t> non_web_span_indices(const std::vector<Span>& spans, size_t begin, size_t end) {
  std::vector<size_t> out;
  // The clamp lets callers pass an end beyond the list; a begin at or past the clamped end gives
  // an empty result.
  end = std::min(end, spans.size());
  for (size_t i = begin; i < end; ++i) {
    if (!is_web_span(spans[i])) out.push_back(i);
  }
  return out;
}

bool reoffer_allowed(const ActivityGroup& group,
                     const std::unordered_map<std::string, LlmSkip>& skips, Timestamp now) {
  auto it = skips.find(group.key);
  if (it == skips.end()) return true;
  // Widened so that stored values at the ends of the range cannot overflow.
  __int128 age = static_cast<__int128>(now) - it->second.ts;
  // For whole milliseconds this means an age of at least 6 hours. A skip stamped later than now
  // has a negative age, so only growth can bring its group back.
  if (age > SKIP_REOFFER_MS - 1) return true;
  // A skip recorded at 10 minutes allows a new offer once the group reaches 25.
  return static_cast<__int128>(group.minutes) >=
         static_cast<__int128>(it->second.minutes) + SKIP_REOFFER_GROWTH_MINUTES;
}

// Works in passes of falling priority: a rule wins over a stored AI assignment, and what neither
// covers can become pending. The later passes ask the store only about keys still open. groups is
// moved into the result last, since every pass reads it.
DayClassification classify_day(std::string_view day, const std::vector<Candidate>& candidates,
                               std::optional<int64_t> min_group_minutes, bool split_blocks,
                               Store& store, Timestamp now) {
  const int64_t min_group = effective_min_group(min_group_minutes);
  std::vector<Span> spans = store.spans_for_day(day);
  std::vector<ActivityGroup> groups = threshold_and_merge(day_groups(spans), min_group);

  // With split_blocks, resolved keys stay in the groups, because build_block_drafts excludes
  // resolved time window by window and the same key may still have other time that day.
  if (!split_blocks) {
    std::vector<std::string> resolved = store.resolved_signal_keys(day);
    if (!resolved.empty()) {
      std::unordered_set<std::string_view> set(resolved.begin(), resolved.end());
      std::erase_if(groups, [&](const ActivityGroup& g) { return set.contains(g.key); });
    }
  }

  DayClassification out;
  if (groups.empty()) return out;

  std::unordered_set<std::string_view> candidate_set;
  for (const Candidate& c : candidates) candidate_set.insert(c.id);

  std::vector<std::string> keys;
  keys.reserve(groups.size());
  for (const ActivityGroup& g : groups) keys.push_back(g.key);
  std::unordered_map<std::string, std::string> rules = store.rules_for_keys(keys);
  for (const ActivityGroup& g : groups) {
    auto it = rules.find(g.key);
    // A rule that points to a candidate outside the given list is ignored, and its group goes on
    // to the next pass.
    if (it != rules.end() && candidate_set.contains(it->second)) {
      out.assignments[g.key] = GroupAssignment{it->second, 1.0, "rule"};
    }
  }

  keys.clear();
  for (const ActivityGroup& g : groups) {
    if (!out.assignments.contains(g.key)) keys.push_back(g.key);
  }
  std::unordered_map<std::string, StoredAssignment> stored = store.get_llm_assignments(day, keys);
  for (const std::string& key : keys) {
    auto it = stored.find(key);
    if (it != stored.end() && candidate_set.contains(it->second.candidate_id)) {
      out.assignments[key] = GroupAssignment{it->second.candidate_id, it->second.confidence, "ai"};
    }
  }

  keys.clear();
  for (const ActivityGroup& g : groups) {
    if (!out.assignments.contains(g.key)) keys.push_back(g.key);
  }
  std::unordered_map<std::string, LlmSkip> skips = store.get_llm_skips(day, keys);
  for (const ActivityGroup& g : groups) {
    if (out.assignments.contains(g.key)) continue;
    // A group held back by a recent skip stays in groups but appears in neither assignments nor
    // pending.
    if (reoffer_allowed(g, skips, now)) {
      out.pending.push_back(PendingActivityItem{g.key, g.minutes, g.page_titles});
    }
  }

  out.groups = std::move(groups);
  return out;
}

std::vector<PendingActivityItem> list_pending_activity(std::string_view day,
                                                       const std::vector<Candidate>& candidates,
                                                       std::optional<int64_t> min_group_minutes,
                                                       bool split_blocks, Store& store,
                                                       Timestamp now) {
  // Runs the full classification, store reads included, and keeps only one part of the result.
  return classify_day(day, candidates, min_group_minutes, split_blocks, store, now).pending;
}

}  // namespace corvane
