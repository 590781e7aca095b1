/*
 * Checks the path from stored spans to activity groups, assignments and the pending list that
 * classify_day returns. Spans are summed by key, with browser time reduced by web overlap and
 * short gaps credited; small groups are then merged or dropped, resolved keys removed, rules and
 * stored assignments applied, and recent skips held back. Most tests fill the store first and then
 * classify, since the store is the only source of spans. The helpers for the minimum, browser
 * names, skip ages, effective time and span indices are also tested on their own.
 */
#include <cmath>
#include <random>

#include "fixture.h"

namespace corvane::testing {
namespace {

using Minutes = std::map<std::string, int64_t>;

struct SpanRow {
  std::string app;  // "web" for a web span
  std::string title;
  std::string key;
  Timestamp start;
  Timestamp end;
};

class ClassifyDayTest : public StoreTest {
 protected:
  void fill(const std::vector<SpanRow>& rows) {
    for (const SpanRow& r : rows) span(r.app, r.title, r.key, r.start, r.end);
  }
  // The default minimum of 1 keeps groups of a minute or more visible, so time accounting can be
  // checked without merging getting in the way. With no candidates nothing is assigned.
  DayClassification classify(std::optional<int64_t> min_group = 1, bool split = false,
                             const std::vector<Candidate>& candidates = {},
                             Timestamp now = at(23, 0)) {
    return classify_day(kDay, candidates, min_group, split, store(), now);
  }
};

// A missing value means 15 and anything below 1 is raised to 1, down to INT64_MIN.
TEST(MinGroup, DefaultAndLowerBound) {
  struct Case {
    std::optional<int64_t> given;
    int64_t want;
  } cases[] = {{std::nullopt, 15}, {0, 1}, {-5, 1}, {1, 1}, {40, 40}, {INT64_MIN, 1}};
  for (const Case& c : cases) {
    // The -999 only labels the case without a value in a failure message.
    EXPECT_EQ(effective_min_group(c.given), c.want) << (c.given ? *c.given : -999);
  }
}

// Letter case is ignored but nothing else is: no trimming, no prefix match and no short forms, so
// "Google Chrome" is a browser while "chrome" and "firefox " are not.
TEST(BrowserApps, ExactLowerCasedMatch) {
  for (const char* app : {"firefox", "Firefox", "FIREFOX", "Google Chrome", "zen", "Arc",
                          "Safari Technology Preview", "Brave Browser"}) {
    EXPECT_TRUE(is_browser_app(app)) << app;
  }
  for (const char* app :
       {"firefox-esr", "google-chrome", " firefox", "firefox ", "chrome", "brave", "web", ""}) {
    EXPECT_FALSE(is_browser_app(app)) << app;
  }
}

// Browser window time loses what web spans cover, once per web span.
TEST_F(ClassifyDayTest, BrowserTimeLosesWebOverlap) {
  // Each web span subtracts its full overlap, even where web spans overlap each other: 30 - 20 -
  // 20 = -10, and a key without positive time forms no group. In the last two cases the first
  // Firefox span is fully covered and is followed by a 10 minute gap. That gap is lost when the
  // key has no other time, but is added when a later span gives the key 10 minutes of its own,
  // making 20. Whether a key exists therefore depends on the whole day, not on the spans seen so
  // far.
  struct Case {
    const char* name;
    std::vector<SpanRow> rows;
    Minutes want;
  } cases[] = {
      {"two overlapping web spans leave -10 minutes",
       {{"Firefox", "Docs", "firefox::docs", at(10, 0), at(10, 30)},
        {"web", "", "web::a.com", at(10, 0), at(10, 20)},
        {"web", "", "web::b.com", at(10, 10), at(10, 30)}},
       {{"web::a.com", 20}, {"web::b.com", 20}}},
      {"any letter case is a browser",
       {{"FireFox", "x", "firefox::x", at(10, 0), at(10, 30)},
        {"web", "", "web::a.com", at(10, 0), at(10, 10)}},
       {{"firefox::x", 20}, {"web::a.com", 10}}},
      {"firefox-esr keeps its time",
       {{"firefox-esr", "x", "firefox-esr::x", at(10, 0), at(10, 30)},
        {"web", "", "web::a.com", at(10, 0), at(10, 10)}},
       {{"firefox-esr::x", 30}, {"web::a.com", 10}}},
      {"google-chrome keeps its time",
       {{"google-chrome", "x", "google-chrome::x", at(10, 0), at(10, 30)},
        {"web", "", "web::a.com", at(10, 0), at(10, 10)}},
       {{"google-chrome::x", 30}, {"web::a.com", 10}}},
      {"covered span makes no group and its gap earns nothing",
       {{"Firefox", "x", "firefox::x", at(10, 0), at(10, 30)},
        {"web", "", "web::a.com", at(9, 50), at(10, 40)},
        {"Code", "y", "code::y", at(10, 40), at(10, 50)}},
       {{"web::a.com", 50}, {"code::y", 10}}},
      {"covered span still credits its gap to a key that exists",
       {{"Firefox", "x", "firefox::x", at(10, 0), at(10, 30)},
        {"web", "", "web::a.com", at(9, 50), at(10, 40)},
        {"Code", "y", "code::y", at(10, 40), at(10, 50)},
        {"Firefox", "x", "firefox::x", at(12, 0), at(12, 10)}},
       {{"web::a.com", 50}, {"code::y", 10}, {"firefox::x", 20}}},
  };
  for (const Case& c : cases) {
    fresh();
    fill(c.rows);
    // Comparing the whole map also fails on a group that should not exist.
    EXPECT_EQ(minutes_by_key(classify().groups), c.want) << c.name;
  }
}

TEST_F(ClassifyDayTest, GapCreditGoesToTheEarlierKey) {
  // The gap is measured between window spans, must be above zero and below 30 minutes, and goes to
  // the key before it. With 1799999 ms, a::1 has one millisecond less than 40 minutes, which
  // rounds down to 39. A web span inside the gap changes nothing.
  struct Case {
    int64_t gap_ms;
    bool web_between;
    int64_t want_a;
  } cases[] = {
      {1799999, false, 39}, {1800000, false, 10}, {0, false, 10},
      {-kMin, false, 10},   {1799999, true, 39},
  };
  for (const Case& c : cases) {
    fresh();
    // A negative gap makes B start a minute before A ends; the overlap is neither credited nor
    // deducted.
    Timestamp b_start = at(10, 10) + c.gap_ms;
    span("A", "1", "a::1", at(10, 0), at(10, 10));
    span("B", "1", "b::1", b_start, b_start + 10 * kMin);
    if (c.web_between) web("w.com", "", at(10, 15), at(10, 20));
    Minutes got = minutes_by_key(classify().groups);
    EXPECT_EQ(got["a::1"], c.want_a) << "gap " << c.gap_ms << " web " << c.web_between;
    // No window span follows B, so it has no gap to earn.
    EXPECT_EQ(got["b::1"], 10) << "gap " << c.gap_ms;
  }
}

TEST_F(ClassifyDayTest, WebGroupsAndTitles) {
  // The host's spans add up to 10 + 5 + 20 + 5 + 2 + 1 = 43 minutes. By title that is Mail 20,
  // Docs 15, News 2 and Blog 1, with 5 minutes untitled.
  web("a.com", "Docs", at(10, 0), at(10, 10));
  web("a.com", "", at(10, 20), at(10, 25));
  web("a.com", "Mail", at(11, 0), at(11, 20));
  web("a.com", "Docs", at(12, 0), at(12, 5));
  web("a.com", "News", at(13, 0), at(13, 2));
  web("a.com", "Blog", at(13, 10), at(13, 11));
  web("b.com", "", at(15, 0), at(15, 20));
  // Five minutes is under the minimum of 15, so this host is missing from the expected groups.
  web("c.com", "Small", at(16, 0), at(16, 5));
  // The key is kept as written, but both "web::" prefixes are absent from the expected application
  // name.
  span("web", "Deep", "web::web::d.com", at(17, 0), at(17, 20));
  span("Code", "Main.cpp", "code::main.cpp", at(9, 0), at(9, 20));
  span("Code", "MAIN.CPP", "code::main.cpp", at(14, 0), at(14, 20));

  DayClassification c = classify(15);
  EXPECT_EQ(minutes_by_key(c.groups), (Minutes{{"web::a.com", 43},
                                               {"web::b.com", 20},
                                               {"web::web::d.com", 20},
                                               {"code::main.cpp", 40}}));
  const ActivityGroup* a = find_group(c.groups, "web::a.com");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->app, "a.com");
  EXPECT_EQ(a->title, "Mail");
  // Page titles are the three longest, so Blog drops out. The untitled 5 minutes would outrank
  // News but are not listed.
  EXPECT_EQ(a->page_titles, (std::vector<std::string>{"Mail", "Docs", "News"}));
  EXPECT_EQ(a->first_start, at(10, 0));
  const ActivityGroup* b = find_group(c.groups, "web::b.com");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->app, "b.com");
  EXPECT_EQ(b->title, "");
  EXPECT_TRUE(b->page_titles.empty());
  EXPECT_EQ(find_group(c.groups, "web::web::d.com")->app, "d.com");
  const ActivityGroup* code = find_group(c.groups, "code::main.cpp");
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->app, "Code");
  // Both spellings share one key and have 20 minutes each; the title expected on this tie is the
  // one from the earlier span.
  EXPECT_EQ(code->title, "Main.cpp");
  EXPECT_TRUE(code->page_titles.empty());
  // Groups come largest first.
  for (size_t i = 1; i < c.groups.size(); ++i) {
    EXPECT_GE(c.groups[i - 1].minutes, c.groups[i].minutes);
  }
}

// Groups under the minimum are pooled by the part of the key before "::". A pool that reaches 15
// becomes a group with that prefix as its key: 10 + 8 + 1 = 19. If a group with the bare key
// already passes, it takes the pool whatever its size, so 20 + 3 = 23. Otherwise the pool is
// dropped, as with 4 + 5 = 9.
TEST_F(ClassifyDayTest, SmallGroupsMergeUnderTheirApplication) {
  struct Group {
    std::string key;
    std::string title;
    int64_t minutes;
  };
  // An existing bare group keeps its own title, and an empty one is filled with the pool's longest
  // title. Page titles list the pooled titles, longest first and without empty ones.
  struct Want {
    std::string key;
    int64_t minutes;
    std::string app;
    std::string title;
    std::vector<std::string> page_titles;
  };
  struct Case {
    const char* name;
    std::vector<Group> groups;
    std::vector<Want> want;  // in result order
  } cases[] = {
      {"a new group with the prefix key comes after an equal passing group",
       {{"code::a", "A", 10}, {"code::b", "B", 8}, {"code::c", "", 1}, {"vim::z", "Z", 19}},
       {{"vim::z", 19, "Vim", "Z", {}}, {"code", 19, "Code", "A", {"A", "B"}}}},
      {"an existing bare group absorbs the bucket",
       {{"code::a", "A", 10}, {"code::b", "B", 8}, {"code", "", 20}},
       {{"code", 38, "Code", "A", {"A", "B"}}}},
      {"a bare group absorbs even a small bucket, keeping its own title",
       {{"code::a", "A", 3}, {"code", "Own", 20}},
       {{"code", 23, "Code", "Own", {"A"}}}},
      {"small buckets vanish", {{"term::x", "X", 4}, {"term::y", "Y", 5}, {"slack", "", 6}}, {}},
  };
  for (const Case& c : cases) {
    fresh();
    Timestamp start = at(1, 0);
    for (const Group& g : c.groups) {
      std::string app = g.key.substr(0, g.key.find("::"));
      // The capital letter makes the application differ from the key prefix, so the expected
      // "Code" shows that a merged group's name comes from the spans and not from its key.
      app[0] = static_cast<char>(std::toupper(app[0]));
      span(app, g.title, g.key, start, start + g.minutes * kMin);
      start += 60 * kMin;  // far enough apart that no gap is credited
    }
    std::vector<ActivityGroup> got = classify(15).groups;
    // Stops on a size mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].key, c.want[i].key) << c.name;
      EXPECT_EQ(got[i].minutes, c.want[i].minutes) << c.name;
      EXPECT_EQ(got[i].app, c.want[i].app) << c.name;
      EXPECT_EQ(got[i].title, c.want[i].title) << c.name;
      EXPECT_EQ(got[i].page_titles, c.want[i].page_titles) << c.name;
    }
  }
}

// The two parts give 8 + 10 = 18 minutes. The start comes from the earliest part even though it is
// the smaller one, while the titles still go by time, A before B.
TEST_F(ClassifyDayTest, MergedGroupStartsAtTheEarliestSubGroup) {
  span("Code", "B", "code::b", at(8, 0), at(8, 8));
  span("Code", "A", "code::a", at(9, 0), at(9, 10));
  std::vector<ActivityGroup> got = classify(15).groups;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key, "code");
  EXPECT_EQ(got[0].first_start, at(8, 0));
  EXPECT_EQ(got[0].page_titles, (std::vector<std::string>{"A", "B"}));
}

// Accepted and dismissed drafts both resolve their keys; a pending draft does not. With split
// blocks the keys stay, because there a resolved draft closes a stretch of time and not a key for
// the whole day.
TEST_F(ClassifyDayTest, ResolvedKeysAreRemovedOnlyWithoutSplitBlocks) {
  span("Code", "a", "code::a", at(9, 0), at(9, 20));
  span("Term", "b", "term::b", at(11, 0), at(11, 20));
  span("Vim", "c", "vim::c", at(13, 0), at(13, 20));
  stored_draft("d1", "p1", "accepted", {"code::a"});
  stored_draft("d2", "p1", "dismissed", {"vim::c"});
  stored_draft("d3", "p1", "pending", {"term::b"});
  EXPECT_EQ(minutes_by_key(classify(15, false).groups), (Minutes{{"term::b", 20}}));
  EXPECT_EQ(minutes_by_key(classify(15, true).groups),
            (Minutes{{"code::a", 20}, {"term::b", 20}, {"vim::c", 20}}));
}

// A rule comes before a stored assignment, but either counts only if its candidate is in the given
// set. The rule for code::b names p9, so the stored p2 applies instead; term::c keeps its rule
// despite a stored 0.9 for p1; vim::d has only p9 and stays pending.
TEST_F(ClassifyDayTest, RulesThenStoredAssignmentsWithinTheCandidateSet) {
  span("Code", "a", "code::a", at(1, 0), at(1, 50));
  span("Code", "b", "code::b", at(3, 0), at(3, 40));
  span("Term", "c", "term::c", at(5, 0), at(5, 30));
  span("Vim", "d", "vim::d", at(7, 0), at(7, 20));
  store().learn_rule("code::a", "p1", 1);
  store().learn_rule("code::b", "p9", 1);
  store().learn_rule("term::c", "p2", 1);
  store().put_llm_assignments(
      kDay, {{"code::b", "p2", 0.8}, {"term::c", "p1", 0.9}, {"vim::d", "p9", 0.9}}, 1);

  DayClassification c = classify(15, false, {{"p1"}, {"p2"}});
  ASSERT_EQ(c.assignments.size(), 3u);
  auto check = [&](const std::string& key, const std::string& cand, double conf,
                   const std::string& source) {
    // The assertion leaves the lambda before at() could throw on a missing key.
    ASSERT_TRUE(c.assignments.contains(key)) << key;
    const GroupAssignment& a = c.assignments.at(key);
    EXPECT_EQ(a.candidate_id, cand) << key;
    EXPECT_DOUBLE_EQ(a.confidence, conf) << key;
    EXPECT_EQ(a.source, source) << key;
  };
  check("code::a", "p1", 1.0, "rule");
  check("code::b", "p2", 0.8, "ai");
  check("term::c", "p2", 1.0, "rule");
  ASSERT_EQ(c.pending.size(), 1u);
  EXPECT_EQ(c.pending[0].key, "vim::d");
  EXPECT_EQ(c.pending[0].minutes, 20);

  // Without candidates nothing is assigned and every group is offered, in group order.
  DayClassification none = classify(15, false, {});
  EXPECT_TRUE(none.assignments.empty());
  std::vector<std::string> keys;
  for (const PendingActivityItem& p : none.pending) keys.push_back(p.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"code::a", "code::b", "term::c", "vim::d"}));
  // No skips are stored here, so a current time of 0 holds nothing back.
  std::vector<PendingActivityItem> listed = list_pending_activity(kDay, {}, 15, false, store(), 0);
  EXPECT_EQ(listed.size(), 4u);
}

// A group skipped at 20 minutes is offered again once the skip is six hours old (21600000 ms) or
// the group has grown by 15 minutes. So 34 minutes is too few and 35 is enough, and either
// condition suffices alone. A skip dated in the future still allows growth to count.
TEST(ReofferRule, AgeOrGrowth) {
  const Timestamp now = 100000000000;
  struct Case {
    int64_t age_ms;
    int64_t minutes;
    bool want;
  } cases[] = {
      {21599999, 34, false}, {21600000, 34, true}, {21599999, 35, true},
      {0, 20, false},        {-5000, 35, true},    {21600001, 0, true},
  };
  std::unordered_map<std::string, LlmSkip> skips;
  for (const Case& c : cases) {
    skips["k"] = LlmSkip{20, now - c.age_ms};
    ActivityGroup g;
    g.key = "k";
    g.minutes = c.minutes;
    EXPECT_EQ(reoffer_allowed(g, skips, now), c.want) << c.age_ms << " " << c.minutes;
  }
  ActivityGroup other;
  other.key = "other";
  // A key without a skip record is offered at once.
  EXPECT_TRUE(reoffer_allowed(other, skips, now));
  // Extreme stored values do not wrap around.
  skips["k"] = LlmSkip{INT64_MAX, INT64_MIN};
  ActivityGroup g;
  g.key = "k";
  // The age here is larger than int64_t can hold, so a plain subtraction would overflow; the skip
  // must still count as old.
  EXPECT_TRUE(reoffer_allowed(g, skips, INT64_MAX));
  skips["k"] = LlmSkip{INT64_MAX, now};
  // Adding 15 to INT64_MAX would overflow, and a wrapped negative threshold would wrongly look
  // like growth.
  EXPECT_FALSE(reoffer_allowed(g, skips, now));
}

TEST_F(ClassifyDayTest, StoredSkipsHoldBackPendingGroups) {
  span("Code", "a", "code::a", at(1, 0), at(1, 40));
  span("Term", "b", "term::b", at(3, 0), at(3, 30));
  span("Vim", "c", "vim::c", at(5, 0), at(5, 20));
  const Timestamp now = at(20, 0);
  store().put_llm_skips(kDay, {{"code::a", 20}, {"term::b", 20}}, now - 1000);
  store().put_llm_skips(kDay, {{"vim::c", 20}}, now - 21600000);
  // term::b has grown by only 10 minutes and its skip is one second old, so it is the one group
  // held back.
  std::vector<PendingActivityItem> p = classify(15, false, {}, now).pending;
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].key, "code::a");  // grown from 20 to 40 minutes
  EXPECT_EQ(p[1].key, "vim::c");   // skip six hours old
}

// Which store reads run is visible through a broken table: a read of it fails loudly.
TEST_F(ClassifyDayTest, StoreReadsRunWhenAndInTheOrderExpected) {
  // An empty want means that no fatal error occurs. Where two tables are dropped, the message
  // names whichever is read first, and that pins the order. A rule for the only key leaves nothing
  // to assign, yet stored assignments and skips are still read.
  struct Case {
    const char* name;
    bool spans;
    bool rule_for_all;
    bool split;
    const char* broken_sql;
    std::string want;
  } cases[] = {
      {"resolved keys are read for an empty day", false, false, false, "DROP TABLE drafts",
       "prepare resolved keys query"},
      {"no resolved keys with split blocks", false, false, true, "DROP TABLE drafts", ""},
      {"no rules read without groups", false, false, false, "DROP TABLE rules", ""},
      {"stored assignments read with no key left", true, true, false, "DROP TABLE llm_assignments",
       "prepare llm assignment query"},
      {"skips read with no key left", true, true, false, "DROP TABLE llm_skips",
       "prepare llm skip query"},
      {"rules come before skips", true, false, false, "DROP TABLE rules; DROP TABLE llm_skips",
       "prepare rule query"},
      {"resolved keys come before rules", true, false, false, "DROP TABLE drafts; DROP TABLE rules",
       "prepare resolved keys query"},
      {"stored assignments come before skips", true, false, false,
       "DROP TABLE llm_assignments; DROP TABLE llm_skips", "prepare llm assignment query"},
  };
  for (const Case& c : cases) {
    fresh();
    if (c.spans) span("Code", "a", "code::a", at(9, 0), at(9, 30));
    if (c.rule_for_all) store().learn_rule("code::a", "p1", 1);
    // Tables are dropped only after the spans and the rule are written, and the next round relies
    // on fresh() to have them back.
    exec_sql(c.broken_sql);
    EXPECT_EQ(fatal_message([&] { classify(15, c.split, {{"p1"}}); }), c.want) << c.name;
  }
}

// The effective time equals the plain per-web-span sum on random days.
TEST(EffectiveSpans, MatchThePlainSum) {
  // The fixed seed makes a failing round repeatable with the same standard library.
  std::mt19937_64 rng(12345);
  const char* apps[] = {"Firefox", "code", "Google Chrome", "zen", "term"};
  for (int round = 0; round < 200; ++round) {
    std::vector<Span> spans;
    int n = std::uniform_int_distribution<int>(0, 60)(rng);
    std::uniform_int_distribution<int64_t> t(0, 2000);
    // Lengths from -50 to 400 include empty and reversed spans, and starts are drawn without
    // sorting, so the input is in no particular time order.
    std::uniform_int_distribution<int64_t> len(-50, 400);
    for (int i = 0; i < n; ++i) {
      Span s;
      bool is_web = rng() % 2 == 0;
      s.app = is_web ? "web" : apps[rng() % 5];
      s.signal_key = is_web ? "web::h" : "k";
      s.start_ts = t(rng);
      s.end_ts = s.start_ts + len(rng);
      spans.push_back(s);
    }
    // Pointers are taken only after the vector is full, since an earlier push_back could move the
    // spans and leave them dangling.
    std::vector<const Span*> web;
    for (const Span& s : spans) {
      if (s.app == "web") web.push_back(&s);
    }
    std::vector<EffectiveSpan> got = collect_effective_spans(spans, web);
    ASSERT_EQ(got.size(), spans.size());
    for (size_t i = 0; i < spans.size(); ++i) {
      const Span& s = spans[i];
      int64_t want = s.end_ts - s.start_ts;
      if (s.app != "web" && is_browser_app(s.app)) {
        for (const Span* w : web) {
          // A window span from 100 to 400 and a web span from 50 to 150 share min(150, 400) -
          // max(50, 100) = 50. A result of zero or less means they do not overlap.
          int64_t overlap = std::min(w->end_ts, s.end_ts) - std::max(w->start_ts, s.start_ts);
          if (overlap > 0) want -= overlap;
        }
      }
      ASSERT_EQ(got[i].ms, want) << "round " << round << " span " << i;
      ASSERT_EQ(got[i].end, s.end_ts);
      // The result must point at the caller's own span, at the same index, and not at a copy.
      ASSERT_EQ(got[i].span, &s);
    }
  }
}

TEST(NonWebSpanIndices, WindowSpansInRange) {
  std::vector<Span> spans(6);
  spans[1].app = "web";
  spans[4].app = "web";
  EXPECT_EQ(non_web_span_indices(spans, 0, 6), (std::vector<size_t>{0, 2, 3, 5}));
  // The end of the range is excluded and the results are positions in the whole vector: from 2 up
  // to 5, index 4 is web, which leaves 2 and 3.
  EXPECT_EQ(non_web_span_indices(spans, 2, 5), (std::vector<size_t>{2, 3}));
  EXPECT_TRUE(non_web_span_indices(spans, 4, 5).empty());
}

}  // namespace
}  // namespace corvane::testing
