#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "classify/classify.h"

namespace corvane {

namespace {

constexpr int64_t kMsPerMinute = 60000;

void stable_sort_by_duration(std::vector<Draft>& drafts) {
  std::stable_sort(drafts.begin(), drafts.end(),
                   [](const Draft& a, const Draft& b) { return a.duration_min > b.duration_min; });
}

std::vector<Draft> candidate_drafts(std::string_view day, const std::vector<ActivityGroup>& groups,
                                    const AssignmentMap& assignments) {
  std::unordered_map<std::string, CandidateAccumulator> accs;
  for (const ActivityGroup& g : groups) {
    auto found = assignments.find(g.key);
    if (found == assignments.end()) continue;
    const GroupAssignment& a = found->second;
    auto [it, fresh] = accs.try_emplace(a.candidate_id);
    CandidateAccumulator& acc = it->second;
    if (fresh) acc.start = g.first_start;
    acc.minutes = sat_add(acc.minutes, g.minutes);
    acc.start = std::min(acc.start, g.first_start);
    // fmin takes the other value when one of the two is not a number.
    acc.confidence = std::fmin(acc.confidence, a.confidence);
    if (a.source == "ai") acc.source = "ai";
    acc.keys.push_back(g.key);
    acc.evidence.push_back(EvidenceItem{g.app, g.title, g.minutes});
  }
  std::vector<Draft> drafts;
  drafts.reserve(accs.size());
  for (auto& [candidate_id, acc] : accs) {
    drafts.push_back(candidate_day_draft(day, candidate_id, std::move(acc)));
  }
  return drafts;
}

// Replaces the day's pending drafts by `result.drafts` and marks the pushed drafts it does not
// hold as removed, after the writes whose outcome is `written`. The error is that of the first
// write that failed, these two included.
Result<GenerateDraftsResult> store_drafts(std::string_view day, GenerateDraftsResult result,
                                          Store& store, Result<void> written) {
  Result<void> replaced = store.replace_pending_drafts(day, result.drafts);
  std::vector<std::string> ids;
  ids.reserve(result.drafts.size());
  for (const Draft& d : result.drafts) ids.push_back(d.id);
  Result<std::vector<std::string>> removed = store.mark_missing_pushed_removed(day, ids);
  if (!written.ok()) return err(written.error());
  if (!replaced.ok()) return err(replaced.error());
  if (!removed.ok()) return err(removed.error());
  result.removed = std::move(*removed);
  return result;
}

}  // namespace

Draft candidate_day_draft(std::string_view day, const std::string& candidate_id,
                          CandidateAccumulator acc) {
  std::stable_sort(
      acc.evidence.begin(), acc.evidence.end(),
      [](const EvidenceItem& a, const EvidenceItem& b) { return a.minutes > b.minutes; });
  if (acc.evidence.size() > MAX_EVIDENCE_ITEMS) acc.evidence.resize(MAX_EVIDENCE_ITEMS);
  Draft d;
  d.id = std::string(day) + ":" + candidate_id;
  d.day = std::string(day);
  d.candidate_id = candidate_id;
  d.start_ts = acc.start;
  d.duration_min = acc.minutes;
  d.end_ts = sat_add(acc.start, sat_mul(acc.minutes, kMsPerMinute));
  d.confidence = acc.confidence;
  d.source = std::move(acc.source);
  d.status = "pending";
  d.signal_keys = std::move(acc.keys);
  d.evidence = std::move(acc.evidence);
  return d;
}

Result<GenerateDraftsResult> build_drafts(std::string_view day,
                                          const std::vector<Candidate>& candidates,
                                          std::optional<int64_t> min_group_minutes,
                                          std::vector<Assignment> assignments, bool split_blocks,
                                          Store& store, Timestamp now) {
  const int64_t min_group = effective_min_group(min_group_minutes);
  DayClassification cls =
      classify_day(day, candidates, min_group_minutes, split_blocks, store, now);

  GenerateDraftsResult result;
  if (cls.groups.empty()) return store_drafts(day, std::move(result), store, {});

  AssignmentMap& map = cls.assignments;
  Result<void> written;  // the first failed write of the assignments and skips
  if (!assignments.empty()) {
    std::unordered_set<std::string_view> candidate_set;
    for (const Candidate& c : candidates) candidate_set.insert(c.id);

    std::vector<Assignment> accepted;
    for (const Assignment& a : assignments) {
      // A confidence that is not a number fails the comparison and is rejected.
      bool ok = a.candidate_id != "unassigned" && a.confidence >= MIN_AI_CONFIDENCE &&
                candidate_set.contains(a.candidate_id);
      if (!ok) continue;
      accepted.push_back(a);
      map.try_emplace(a.key, GroupAssignment{a.candidate_id, a.confidence, "ai"});
    }

    std::vector<std::pair<std::string, int64_t>> skips;
    for (const PendingActivityItem& p : cls.pending) {
      if (!map.contains(p.key)) skips.emplace_back(p.key, p.minutes);
    }
    written = store.put_llm_assignments(day, accepted, now);
    Result<void> skipped = store.put_llm_skips(day, skips, now);
    if (written.ok()) written = std::move(skipped);
  }

  if (split_blocks) {
    result.drafts = build_block_drafts(day, map, min_group, store);
  } else {
    result.drafts = candidate_drafts(day, cls.groups, map);
  }
  stable_sort_by_duration(result.drafts);
  result.ai_used = !assignments.empty();
  return store_drafts(day, std::move(result), store, std::move(written));
}

}  // namespace corvane
