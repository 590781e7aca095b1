/*
 * Checks how a day's recorded spans become drafts for contiguous blocks of work, mostly by calling
 * build_block_drafts directly and at the end through build_drafts with splitting on. The
 * table-driven tests call fresh(), write their spans, pass a map from span key to candidate and
 * compare the drafts flattened to sorted tuples. Spans reach the builder through the store and not
 * as arguments, so they must be written before the build call. Timestamps are in milliseconds,
 * while the expected durations are whole minutes.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "fixture.h"

namespace corvane::testing {
namespace {

// One span to store. The key also picks the candidate through the assignment map, and a key absent
// from that map gives an unassigned span.
struct Row {
  std::string key;  // "web::host" makes a web span
  Timestamp start;
  Timestamp end;
};

// (candidate, start, end, minutes) of one block draft.
using Block = std::tuple<std::string, Timestamp, Timestamp, int64_t>;

class BlockDraftsTest : public StoreTest {
 protected:
  // Derives the application from the key: "web::w.com" becomes a web span for w.com, while "a::1"
  // becomes a window span of application "a" that keeps its whole key. Titles stay empty because
  // these tables compare no evidence.
  void fill(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      if (r.key.starts_with("web::")) {
        web(r.key.substr(5), "", r.start, r.end);
      } else {
        span(r.key.substr(0, r.key.find("::")), "", r.key, r.start, r.end);
      }
    }
  }
  static AssignmentMap rules(const std::map<std::string, std::string>& key_to_candidate) {
    AssignmentMap m;
    for (const auto& [k, c] : key_to_candidate) m[k] = GroupAssignment{c, 1.0, "rule"};
    return m;
  }
  static std::vector<Block> blocks_of(const std::vector<Draft>& drafts) {
    std::vector<Block> out;
    for (const Draft& d : drafts) {
      out.emplace_back(d.candidate_id, d.start_ts, d.end_ts, d.duration_min);
    }
    // Tuples sort by candidate and then start, so the tables do not depend on the order in which
    // the drafts come back.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A pause counts towards the block before it when it is shorter than 30 minutes: 40 + 25 + 25
// gives 90 in the first case, while a pause of exactly 30 leaves blocks of 40 and 20. The bridge
// ends at the next window span whoever owns it, so A gets 20 + 5 minutes before B starts at 9:25.
TEST_F(BlockDraftsTest, PausesBridgeAndSplitBlocks) {
  // In the last case the web span at 9:22 does not shorten the bridge but z::1 at 9:25 does,
  // giving 20 + 5 + 10 = 35 minutes in a block that still runs from 9:00 to 9:50. In the covered
  // browser case the Firefox span itself counts for nothing, yet its 10 minute pause does: 0 + 10
  // + 15 = 25.
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::map<std::string, std::string> assign;
    int64_t min_group;
    std::vector<Block> want;
  } cases[] = {
      {"a 25 minute pause is bridged",
       {{"a::1", at(9, 0), at(9, 40)}, {"a::2", at(10, 5), at(10, 30)}},
       {{"a::1", "A"}, {"a::2", "A"}},
       15,
       {{"A", at(9, 0), at(10, 30), 90}}},
      {"a 30 minute pause opens a new block",
       {{"a::1", at(9, 0), at(9, 40)}, {"a::2", at(10, 10), at(10, 30)}},
       {{"a::1", "A"}, {"a::2", "A"}},
       15,
       {{"A", at(9, 0), at(9, 40), 40}, {"A", at(10, 10), at(10, 30), 20}}},
      {"a pause just under 30 minutes is bridged",
       {{"a::1", at(9, 0), at(9, 40)}, {"a::2", at(9, 40) + 1799999, at(10, 30)}},
       {{"a::1", "A"}, {"a::2", "A"}},
       15,
       {{"A", at(9, 0), at(10, 30), 90}}},
      {"another candidate's span cuts the bridge short",
       {{"a::1", at(9, 0), at(9, 20)},
        {"b::1", at(9, 25), at(9, 50)},
        {"a::2", at(9, 55), at(10, 10)}},
       {{"a::1", "A"}, {"b::1", "B"}, {"a::2", "A"}},
       15,
       {{"A", at(9, 0), at(9, 25), 25},
        {"A", at(9, 55), at(10, 10), 15},
        {"B", at(9, 25), at(9, 55), 30}}},
      {"a browser span that web time covers keeps its bridged pause",
       {{"firefox::x", at(9, 0), at(9, 20)},
        {"web::w.com", at(9, 0), at(9, 20)},
        {"a::1", at(9, 30), at(9, 45)}},
       {{"firefox::x", "A"}, {"a::1", "A"}},
       15,
       {{"A", at(9, 0), at(9, 45), 25}}},
      {"a block under the minimum is dropped",
       {{"a::1", at(9, 0), at(9, 14)}},
       {{"a::1", "A"}},
       15,
       {}},
      {"an unassigned span shortens the bridge, the block still joins",
       {{"a::1", at(9, 0), at(9, 20)},
        {"web::w.com", at(9, 22), at(9, 24)},
        {"z::1", at(9, 25), at(9, 26)},
        {"a::2", at(9, 40), at(9, 50)}},
       {{"a::1", "A"}, {"a::2", "A"}},
       15,
       {{"A", at(9, 0), at(9, 50), 35}}},
  };
  for (const Case& c : cases) {
    fresh();
    fill(c.rows);
    EXPECT_EQ(blocks_of(build_block_drafts(kDay, rules(c.assign), c.min_group, store())), c.want)
        << c.name;
  }
}

TEST_F(BlockDraftsTest, BrowserTimeSharedWithWebHosts) {
  // Firefox is open for 60 minutes and the two hosts cover 40 of them, so Firefox keeps 20 and the
  // three keys add up to 60 without counting any minute twice.
  span("Firefox", "Start", "firefox::start", at(14, 0), at(15, 0));
  web("h1.com", "One", at(14, 0), at(14, 20));
  web("h2.com", "Two", at(14, 30), at(14, 50));
  std::vector<Draft> drafts = build_block_drafts(
      kDay, rules({{"firefox::start", "A"}, {"web::h1.com", "A"}, {"web::h2.com", "A"}}), 15,
      store());
  ASSERT_EQ(drafts.size(), 1u);
  const Draft& d = drafts[0];
  EXPECT_EQ(d.duration_min, 60);
  EXPECT_EQ(d.start_ts, at(14, 0));
  EXPECT_EQ(d.end_ts, at(15, 0));
  // The id carries the block's start as well as day and candidate, which keeps several blocks of
  // one candidate on one day apart.
  EXPECT_EQ(d.id, "2026-03-02:A:" + std::to_string(at(14, 0)));
  EXPECT_EQ(d.status, "pending");
  std::map<std::string, std::pair<std::string, int64_t>> evidence;
  for (const EvidenceItem& e : d.evidence) evidence[e.app] = {e.title, e.minutes};
  EXPECT_EQ(evidence,
            (std::map<std::string, std::pair<std::string, int64_t>>{
                {"Firefox", {"Start", 20}}, {"h1.com", {"One", 20}}, {"h2.com", {"Two", 20}}}));
}

// A stored accepted draft closes its time window to activity that overlaps it and has either the
// same candidate or one of the window's keys. Merely touching an edge is no overlap. In the last
// case the span ends at 9:00, but its pause is bridged to z::1 at 9:10, which carries it into the
// window and leaves it out.
TEST_F(BlockDraftsTest, ResolvedWindowsLeaveActivityOut) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::map<std::string, std::string> assign;
    std::vector<Block> want;
  } cases[] = {
      {"same candidate inside the window", {{"a::1", at(9, 30), at(9, 45)}}, {{"a::1", "A"}}, {}},
      {"other candidate inside the window",
       {{"b::1", at(9, 10), at(9, 25)}},
       {{"b::1", "B"}},
       {{"B", at(9, 10), at(9, 25), 15}}},
      {"other candidate with a key of the window",
       {{"k::res", at(9, 10), at(9, 25)}},
       {{"k::res", "B"}},
       {}},
      {"starting at the window's end",
       {{"a::1", at(10, 0), at(10, 20)}},
       {{"a::1", "A"}},
       {{"A", at(10, 0), at(10, 20), 20}}},
      {"ending at the window's start",
       {{"a::1", at(8, 30), at(9, 0)}},
       {{"a::1", "A"}},
       {{"A", at(8, 30), at(9, 0), 30}}},
      {"bridged into the window",
       {{"a::1", at(8, 30), at(9, 0)}, {"z::1", at(9, 10), at(9, 11)}},
       {{"a::1", "A"}},
       {}},
  };
  for (const Case& c : cases) {
    fresh();
    // The window belongs to candidate A, lists the key k::res and runs from 9:00 to 10:00.
    stored_draft("w", "A", "accepted", {"k::res"}, at(9, 0), at(10, 0));
    fill(c.rows);
    EXPECT_EQ(blocks_of(build_block_drafts(kDay, rules(c.assign), 15, store())), c.want) << c.name;
  }
}

TEST_F(BlockDraftsTest, KeysEvidenceConfidenceAndSource) {
  AssignmentMap m;
  for (int i = 0; i < 12; ++i) {
    std::string key = "app" + std::to_string(i) + "::x";
    // Touching spans of 1 to 12 minutes: one block, no bridging.
    Timestamp start = at(8, 0) + int64_t(i) * 20 * kMin;
    // Each key fills a 20 minute slot with i + 1 titled minutes followed by 19 - i untitled ones,
    // so the total is 12 * 20 = 240.
    span("App" + std::to_string(i), i == 0 ? "" : "T" + std::to_string(i), key, start,
         start + (i + 1) * kMin);
    span("App" + std::to_string(i), "", key, start + (i + 1) * kMin, start + 20 * kMin);
    // One "ai" key among "rule" keys makes the whole draft "ai", and the lowest confidence, 0.6,
    // is the draft's. The NaN must neither replace that minimum nor spread into it.
    m[key] =
        GroupAssignment{"A", i == 3 ? 0.6 : (i == 4 ? std::nan("") : 1.0), i == 3 ? "ai" : "rule"};
  }
  std::vector<Draft> drafts = build_block_drafts(kDay, m, 15, store());
  ASSERT_EQ(drafts.size(), 1u);
  const Draft& d = drafts[0];
  EXPECT_EQ(d.signal_keys.size(), 12u);
  EXPECT_DOUBLE_EQ(d.confidence, 0.6);
  EXPECT_EQ(d.source, "ai");
  EXPECT_EQ(d.duration_min, 240);
  // Evidence stops at ten entries although all twelve keys are listed and counted in the duration.
  ASSERT_EQ(d.evidence.size(), 10u);
  for (const EvidenceItem& e : d.evidence) EXPECT_EQ(e.minutes, 20) << e.app;
  // The first key's spans have no title; the others show their titled span.
  for (const EvidenceItem& e : d.evidence) {
    if (e.app == "App0") {
      EXPECT_EQ(e.title, "");
    } else if (e.app == "App11") {
      EXPECT_EQ(e.title, "T11");
    }
  }
}

TEST(BlockEvidenceItem, TitleWithTheMostTime) {
  // The winning title is neither first nor last, so position alone cannot pick it. The total of
  // 359999 ms is one short of six minutes and rounds down to 5.
  BlockKeyAggregate agg{"a.com", {{"One", 60000}, {"Two", 180000}, {"Three", 120000}}, 359999};
  EvidenceItem e = block_evidence_item("web::a.com", agg);
  EXPECT_EQ(e.app, "a.com");
  EXPECT_EQ(e.title, "Two");
  EXPECT_EQ(e.minutes, 5);
  EXPECT_EQ(block_evidence_item("k", BlockKeyAggregate{"K", {}, 0}).title, "");
}

TEST_F(BlockDraftsTest, BothReadsRunWithAnEmptyAssignmentMap) {
  span("Code", "", "code::a", at(9, 0), at(9, 30));
  // With the table gone, the error message proves that the resolved windows are queried even when
  // no span can be assigned.
  exec_sql("DROP TABLE drafts");
  EXPECT_EQ(fatal_message([&] { build_block_drafts(kDay, {}, 15, store()); }),
            "prepare resolved windows query");
}

// Through build_drafts: only a span's own key assigns it, and a block that gains an earlier
// span gets a new id while the old pushed one is withdrawn.
TEST_F(BlockDraftsTest, SplitModeOfBuildDrafts) {
  // The second span lasts 12 minutes, under the default minimum of 15 that a missing min_group
  // selects.
  span("Code", "", "code", at(10, 0), at(10, 20));
  span("Code", "A", "code::a", at(10, 25), at(10, 37));  // folded into the group "code"
  store().learn_rule("code", "P", 1);
  auto run = [&](std::vector<Assignment> assignments = {}) {
    return build_drafts(kDay, {{"P"}}, std::nullopt, std::move(assignments), true, store(),
                        at(22, 0))
        .value();
  };

  GenerateDraftsResult r = run();
  // The rule for "code" does not reach code::a, whose span only ends the bridge at 10:25: 20 + 5 =
  // 25.
  ASSERT_EQ(blocks_of(r.drafts), (std::vector<Block>{{"P", at(10, 0), at(10, 25), 25}}));
  const std::string first_id = r.drafts[0].id;
  EXPECT_EQ(first_id, "2026-03-02:P:" + std::to_string(at(10, 0)));
  // Only a draft already marked as pushed can later be reported as withdrawn, so each step marks
  // the current one before the next run.
  store().mark_pending_pushed({first_id});

  // Growing at its end keeps the id.
  span("Code", "", "code", at(10, 50), at(11, 0));
  r = run();
  // The block gains 10 minutes of its own, 20 + 5 + 10 = 35. The 12 minutes of code::a and the 13
  // after it stay uncounted.
  EXPECT_EQ(blocks_of(r.drafts), (std::vector<Block>{{"P", at(10, 0), at(11, 0), 35}}));
  EXPECT_EQ(r.drafts[0].id, first_id);
  EXPECT_TRUE(r.removed.empty());
  store().mark_pending_pushed({first_id});

  // An accepted assignment of the folded key reaches its span, bridged pause included.
  r = run({{"code::a", "P", 0.9}});
  EXPECT_TRUE(r.ai_used);
  // With code::a assigned, its 12 minutes and the 13 minute pause after it count too: 35 + 25 =
  // 60.
  EXPECT_EQ(blocks_of(r.drafts), (std::vector<Block>{{"P", at(10, 0), at(11, 0), 60}}));
  EXPECT_EQ(r.drafts[0].source, "ai");
  EXPECT_EQ(r.drafts[0].id, first_id);
  EXPECT_TRUE(r.removed.empty());
  store().mark_pending_pushed({first_id});

  // An earlier span joins at the front: a new id, and the pushed draft is withdrawn.
  span("Code", "", "code", at(9, 40), at(9, 50));
  r = run();
  // The new span adds 10 minutes and a 10 minute bridge to the 60. This run passes no assignments,
  // so the 25 minutes due to code::a come from the assignment stored by the previous run.
  EXPECT_EQ(blocks_of(r.drafts), (std::vector<Block>{{"P", at(9, 40), at(11, 0), 80}}));
  EXPECT_EQ(r.removed, std::vector<std::string>{first_id});
}

}  // namespace
}  // namespace corvane::testing
