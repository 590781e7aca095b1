// Stored spans at the ends of the timestamp range (another program can write activity.db):
// lengths, gaps, pauses, web coverage and draft ends saturate instead of overflowing. The
// same file also runs with the classifier built under the undefined-behaviour sanitizer.
#include <limits>

#include "fixture.h"

namespace corvane::testing {
namespace {

constexpr Timestamp kFar = 9000000000000000000;
constexpr Timestamp kMax = std::numeric_limits<Timestamp>::max();
constexpr Timestamp kLowest = std::numeric_limits<Timestamp>::min();
constexpr int64_t kMaxMinutes = kMax / kMin;

class ExtremesTest : public StoreTest {
 protected:
  ExtremesTest() {
    span("term", "", "term", kLowest, kLowest + 2 * kMin);
    // Two spans of one key whose lengths add up past the range, and a gap from the end of
    // the range back to its start.
    span("code", "a", "code::a", -kFar, kFar);
    span("code", "a", "code::a", -kFar, kFar);
    // A browser window covered twice over by web spans: the overlap passes the range.
    span("firefox", "p", "firefox::p", -kFar, kFar);
    web("a.com", "A", -kFar, kFar);
    web("a.com", "A", -kFar + 1, kFar);
    // A bridged pause at the top of the range.
    span("edit", "x", "edit::x", kMax - 40 * kMin, kMax - 20 * kMin);
    span("edit", "x", "edit::x", kMax - 10 * kMin, kMax);
  }

  const std::vector<Candidate> candidates_ = {{"p1"}};
  const std::vector<Assignment> assignments_ = {{"code::a", "p1", 0.9}, {"web::a.com", "p1", 0.8}};
};

TEST_F(ExtremesTest, DayGroupsSaturate) {
  DayClassification cls = classify_day(kDay, candidates_, 1, false, store(), 0);
  auto minutes = minutes_by_key(cls.groups);
  EXPECT_EQ(minutes["code::a"], kMaxMinutes);
  EXPECT_EQ(minutes["web::a.com"], kMaxMinutes);
  EXPECT_EQ(minutes.count("firefox::p"), 0u);  // all of its time is web time
  EXPECT_EQ(minutes["term"], 2);
  EXPECT_EQ(minutes["edit::x"], 40);
}

TEST_F(ExtremesTest, CandidateDraftEndSaturates) {
  GenerateDraftsResult r =
      build_drafts(kDay, candidates_, 1, assignments_, false, store(), 0).value();
  ASSERT_EQ(r.drafts.size(), 1u);
  const Draft& d = r.drafts[0];
  EXPECT_EQ(d.duration_min, 2 * kMaxMinutes);
  EXPECT_EQ(d.start_ts, -kFar);
  EXPECT_EQ(d.end_ts, -kFar + kMax);
}

TEST_F(ExtremesTest, TimeBlocksSaturate) {
  GenerateDraftsResult r =
      build_drafts(kDay, candidates_, 1, assignments_, true, store(), 0).value();
  ASSERT_EQ(r.drafts.size(), 1u);
  const Draft& d = r.drafts[0];
  EXPECT_EQ(d.start_ts, -kFar);
  EXPECT_EQ(d.end_ts, kFar);
  EXPECT_EQ(d.duration_min, kMaxMinutes);

  // Resolved windows at the ends of the range keep the activity out.
  stored_draft("done", "p1", "accepted", {"code::a", "web::a.com"}, kLowest, kMax);
  r = build_drafts(kDay, candidates_, 1, assignments_, true, store(), 0).value();
  EXPECT_TRUE(r.drafts.empty());
}

}  // namespace
}  // namespace corvane::testing
