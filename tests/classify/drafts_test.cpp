/*
 * Runs build_drafts end to end, nearly always without split blocks, so each candidate gets one
 * draft for the day. The tests store spans, rules and older drafts, pass in assignments and then
 * check both the returned result and what the store holds afterwards. Offered groups end up either
 * with a stored assignment or with a skip record, which decides what later runs offer. Drafts left
 * from earlier runs are reconciled by id with the new ones.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "fixture.h"

namespace corvane::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class BuildDraftsTest : public StoreTest {
 protected:
  // A window group of `minutes` starting at `start`; groups an hour or more apart get no gap
  // credit.
  void group(const std::string& key, Timestamp start, int64_t minutes,
             const std::string& title = "t") {
    std::string app = key.substr(0, key.find("::"));
    span(app, title, key, start, start + minutes * kMin);
  }

  // A helper that returns a value cannot use a fatal assertion, so an error is recorded as a test
  // failure and an empty result is returned.
  GenerateDraftsResult build(const std::vector<Candidate>& candidates,
                             std::vector<Assignment> assignments = {},
                             std::optional<int64_t> min_group = 15, bool split = false) {
    auto r =
        build_drafts(kDay, candidates, min_group, std::move(assignments), split, store(), now_);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(*r) : GenerateDraftsResult{};
  }

  // Reads back the assignment kept for a key, to tell what was stored apart from what the returned
  // drafts used.
  std::optional<StoredAssignment> stored(const std::string& key) {
    auto m = store().get_llm_assignments(kDay, {key});
    if (!m.contains(key)) return std::nullopt;
    return m.at(key);
  }
  std::optional<LlmSkip> skip(const std::string& key) {
    auto m = store().get_llm_skips(kDay, {key});
    if (!m.contains(key)) return std::nullopt;
    return m.at(key);
  }
  // Used where the order of the ids is not part of the expectation.
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  // Fixed so that a skip record's time can be compared exactly.
  Timestamp now_ = at(22, 0);
};

TEST_F(BuildDraftsTest, DayWithoutGroupsClearsPendingAndRemovesPushed) {
  group("code::a", at(9, 0), 5);  // below the minimum
  stored_draft("stale", "p1", "pending");
  stored_draft("pushed-1", "p1", "pushed");
  stored_draft("gone", "p1", "removed");
  stored_draft("kept", "p1", "accepted");

  // Five minutes is under the minimum, so no group is offered: the passed assignment is neither
  // stored nor turned into a skip, and ai_used stays false. Old pending drafts are deleted and
  // accepted ones kept. Ids to withdraw include drafts already marked removed, not just pushed
  // ones.
  GenerateDraftsResult r = build({{"p1"}}, {{"code::a", "p1", 0.9}});
  EXPECT_TRUE(r.drafts.empty());
  EXPECT_EQ(sorted(r.removed), (std::vector<std::string>{"gone", "pushed-1"}));
  EXPECT_FALSE(r.ai_used);
  EXPECT_FALSE(r.ai_error.has_value());
  EXPECT_TRUE(store().drafts_by_status(kDay, "pending").empty());
  EXPECT_EQ(store().drafts_by_status(kDay, "accepted").size(), 1u);
  EXPECT_FALSE(stored("code::a"));
  EXPECT_FALSE(skip("code::a"));
}

// An assignment is accepted from a confidence of 0.5 upwards and only for a given candidate. NaN,
// "unassigned" and the unlisted p2 are refused. A refused group gets a skip with its current
// minutes and time, while ai_used is true either way.
TEST_F(BuildDraftsTest, AcceptanceOfTheWebApplicationsAssignments) {
  struct Case {
    const char* candidate;
    double confidence;
    bool accepted;
  } cases[] = {
      {"p1", 0.5, true},   {"p1", 1.0, true},          {"p1", 0.49, false},
      {"p1", kNaN, false}, {"unassigned", 0.9, false}, {"p2", 0.9, false},
  };
  for (const Case& c : cases) {
    fresh();
    group("code::a", at(9, 0), 20);
    std::string what = std::string(c.candidate) + " " + std::to_string(c.confidence);
    GenerateDraftsResult r = build({{"p1"}}, {{"code::a", c.candidate, c.confidence}});
    EXPECT_TRUE(r.ai_used) << what;
    EXPECT_EQ(stored("code::a").has_value(), c.accepted) << what;
    std::optional<LlmSkip> s = skip("code::a");
    EXPECT_EQ(s.has_value(), !c.accepted) << what;
    if (s) {
      EXPECT_EQ(s->minutes, 20) << what;
      EXPECT_EQ(s->ts, now_) << what;
    }
    // Also guards the access to drafts[0] below.
    ASSERT_EQ(r.drafts.size(), c.accepted ? 1u : 0u) << what;
    if (c.accepted) {
      EXPECT_EQ(r.drafts[0].candidate_id, "p1");
      EXPECT_EQ(r.drafts[0].source, "ai");
      EXPECT_DOUBLE_EQ(r.drafts[0].confidence, c.confidence);
      EXPECT_DOUBLE_EQ(stored("code::a")->confidence, c.confidence);
    }
  }
}

TEST_F(BuildDraftsTest, WithoutCandidatesEveryPendingGroupIsSkipped) {
  group("code::a", at(9, 0), 40);
  group("term::b", at(11, 0), 20);
  // With an empty candidate set even a confidence of 0.9 or 1.0 cannot be accepted, so both groups
  // are recorded as skipped at their present size.
  GenerateDraftsResult r = build({}, {{"code::a", "p1", 0.9}, {"term::b", "unassigned", 1.0}});
  EXPECT_TRUE(r.drafts.empty());
  EXPECT_TRUE(r.ai_used);
  EXPECT_FALSE(stored("code::a"));
  ASSERT_TRUE(skip("code::a"));
  EXPECT_EQ(skip("code::a")->minutes, 40);
  EXPECT_EQ(skip("code::a")->ts, now_);
  ASSERT_TRUE(skip("term::b"));
  EXPECT_EQ(skip("term::b")->minutes, 20);
}

TEST_F(BuildDraftsTest, OnlyOfferedKeysGetSkips) {
  group("code::a", at(9, 0), 40);
  group("term::b", at(11, 0), 20);
  // code::a was skipped recently with 40 minutes, so it is not offered this time.
  store().put_llm_skips(kDay, {{"code::a", 40}}, now_ - 1000);
  // The assignment names a key that has no group. term::b was offered and got no accepted answer,
  // so it is skipped now, while the earlier record for code::a keeps its old time.
  build({{"p1"}}, {{"x::y", "unassigned", 1.0}});
  EXPECT_EQ(skip("code::a")->ts, now_ - 1000);
  EXPECT_EQ(skip("term::b")->ts, now_);
}

TEST_F(BuildDraftsTest, RuleWinsButTheAssignmentIsStored) {
  group("code::a", at(9, 0), 20);
  store().learn_rule("code::a", "p1", 1);
  // The rule decides this draft, but the accepted p2 is still stored for the key.
  GenerateDraftsResult r = build({{"p1"}, {"p2"}}, {{"code::a", "p2", 0.9}});
  ASSERT_EQ(r.drafts.size(), 1u);
  EXPECT_EQ(r.drafts[0].candidate_id, "p1");
  EXPECT_EQ(r.drafts[0].source, "rule");
  EXPECT_EQ(stored("code::a")->candidate_id, "p2");
}

TEST_F(BuildDraftsTest, TwoAcceptedAssignmentsForOneKey) {
  group("code::a", at(9, 0), 20);
  group("term::b", at(11, 0), 20);
  // Within one run the first accepted assignment for a key decides the draft, while in the store
  // the last one remains.
  GenerateDraftsResult first =
      build({{"A"}, {"B"}}, {{"code::a", "A", 0.9}, {"code::a", "B", 0.8}});
  ASSERT_EQ(first.drafts.size(), 1u);
  EXPECT_EQ(first.drafts[0].candidate_id, "A");
  EXPECT_EQ(stored("code::a")->candidate_id, "B");
  // The accepted key got no skip record; the other offered key did.
  EXPECT_FALSE(skip("code::a"));
  EXPECT_TRUE(skip("term::b"));

  // Run without new assignments, so the draft now follows the stored B with 0.8. The draft for A
  // was only pending and not pushed, so nothing is reported as removed.
  GenerateDraftsResult second = build({{"A"}, {"B"}});
  EXPECT_FALSE(second.ai_used);
  ASSERT_EQ(second.drafts.size(), 1u);
  EXPECT_EQ(second.drafts[0].candidate_id, "B");
  EXPECT_EQ(second.drafts[0].id, std::string(kDay) + ":B");
  EXPECT_DOUBLE_EQ(second.drafts[0].confidence, 0.8);
  EXPECT_EQ(second.removed, std::vector<std::string>{});
}

TEST_F(BuildDraftsTest, OneDraftPerCandidateSumsItsGroups) {
  group("code::g1", at(9, 0), 40, "Editor");
  group("term::g2", at(8, 0), 20, "Shell");
  store().learn_rule("code::g1", "A", 1);
  store().put_llm_assignments(kDay, {{"term::g2", "A", 0.7}}, 1);

  GenerateDraftsResult r = build({{"A"}});
  ASSERT_EQ(r.drafts.size(), 1u);
  const Draft& d = r.drafts[0];
  EXPECT_EQ(d.id, "2026-03-02:A");
  EXPECT_EQ(d.day, kDay);
  EXPECT_EQ(d.candidate_id, "A");
  EXPECT_EQ(d.duration_min, 60);
  EXPECT_EQ(d.start_ts, at(8, 0));
  // The start is that of the earliest group, and this end equals 8:00 plus the 60 summed minutes,
  // although the last span runs until 9:40.
  EXPECT_EQ(d.end_ts, at(9, 0));
  // The draft takes the lower of the rule's 1.0 and the stored 0.7, and one "ai" group is enough
  // to make its source "ai".
  EXPECT_DOUBLE_EQ(d.confidence, 0.7);
  EXPECT_EQ(d.source, "ai");
  EXPECT_EQ(d.status, "pending");
  // Keys and evidence follow group size, 40 minutes before 20, not the time of day.
  EXPECT_EQ(d.signal_keys, (std::vector<std::string>{"code::g1", "term::g2"}));
  ASSERT_EQ(d.evidence.size(), 2u);
  EXPECT_EQ(d.evidence[0].app, "code");
  EXPECT_EQ(d.evidence[0].title, "Editor");
  EXPECT_EQ(d.evidence[0].minutes, 40);
  EXPECT_EQ(d.evidence[1].app, "term");
  EXPECT_EQ(d.evidence[1].minutes, 20);
  // What was returned is what was stored.
  std::vector<Draft> pending = store().drafts_by_status(kDay, "pending");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].signal_keys, d.signal_keys);
  EXPECT_EQ(pending[0].evidence.size(), 2u);
}

TEST_F(BuildDraftsTest, EvidenceIsCutToTenButEveryKeyIsListed) {
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) {
    std::string key = "app" + std::to_string(i) + "::x";
    group(key, at(i * 2, 0), 16 + i);  // 16 to 27 minutes
    store().learn_rule(key, "A", 1);
    keys.push_back(key);
  }
  GenerateDraftsResult r = build({{"A"}});
  ASSERT_EQ(r.drafts.size(), 1u);
  const Draft& d = r.drafts[0];
  EXPECT_EQ(sorted(d.signal_keys), sorted(keys));
  ASSERT_EQ(d.evidence.size(), 10u);
  // The ten largest groups remain, from 27 down to 18 minutes; those of 17 and 16 are cut.
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(d.evidence[i].minutes, 27 - int64_t(i));
  // The duration still covers all twelve groups: 16 each plus 0 + 1 + ... + 11 = 66, which makes
  // 258.
  EXPECT_EQ(d.duration_min, 12 * 16 + 66);
}

TEST_F(BuildDraftsTest, ReconcilesPushedDraftsAndOrdersByDuration) {
  group("code::a", at(9, 0), 50);
  group("term::c", at(11, 0), 20);
  group("vim::d", at(13, 0), 30);
  group("web::x", at(15, 0), 25);
  store().learn_rule("code::a", "A", 1);
  store().learn_rule("term::c", "C", 1);
  store().learn_rule("vim::d", "D", 1);
  // This pushed draft has the id that today's draft for A will get, so it is replaced and not
  // withdrawn. B has no activity in this run, so its pushed draft is.
  stored_draft("2026-03-02:A", "A", "pushed", {"old"}, at(1, 0), at(2, 0));
  stored_draft("2026-03-02:B", "B", "pushed");
  stored_draft("old-removed", "B", "removed");

  GenerateDraftsResult r = build({{"A"}, {"B"}, {"C"}, {"D"}});
  std::vector<std::string> ids;
  for (const Draft& d : r.drafts) ids.push_back(d.id);
  // The order is by duration, 50, 30 and 20 minutes, and the unassigned web::x produces no draft.
  EXPECT_EQ(ids, (std::vector<std::string>{"2026-03-02:A", "2026-03-02:D", "2026-03-02:C"}));
  EXPECT_EQ(sorted(r.removed), (std::vector<std::string>{"2026-03-02:B", "old-removed"}));
  EXPECT_FALSE(r.ai_used);

  std::vector<Draft> pending = store().drafts_by_status(kDay, "pending");
  // Looks the draft up by id so that the order of the stored list does not matter.
  auto a = std::find_if(pending.begin(), pending.end(),
                        [](const Draft& d) { return d.id == "2026-03-02:A"; });
  ASSERT_NE(a, pending.end());
  EXPECT_EQ(a->duration_min, 50);
  // The key "old" is gone, so the stored draft was overwritten and not merged.
  EXPECT_EQ(a->signal_keys, std::vector<std::string>{"code::a"});
  // Nothing is left as pushed: A went back to pending under its old id and B was withdrawn.
  EXPECT_TRUE(store().drafts_by_status(kDay, "pushed").empty());
}

}  // namespace
}  // namespace corvane::testing
