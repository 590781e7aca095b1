// Commands whose purpose is a write, on a database that refuses writes: each rejects the
// call with the store's error text instead of answering null.
#include "fixture.h"

namespace corvane::testing {
namespace {

constexpr const char* kReadOnly = "attempt to write a readonly database";
constexpr Timestamp kMorning = 1767603600000;  // 2026-01-05 09:00 UTC
constexpr const char* kGenerate =
    R"({"day":"2026-01-05","candidates":[{"id":"p1"}],"assignments":[["code::a","p1",0.9]]})";

Draft draft(const std::string& id, const std::string& status) {
  Draft d;
  d.id = id;
  d.day = "2026-01-05";
  d.candidate_id = "p1";
  d.status = status;
  d.signal_keys = {"code::a"};
  return d;
}

// A data folder on a tmpfs remounted read-only, with one draft of each status the commands
// change and 40 minutes of activity to draft; made before the fixture opens its store there.
struct ReadOnlyData {
  ReadOnlyData() {
    if (!disk.ok()) {
      skip = disk.error();
      return;
    }
    auto store = open_store(disk.path(), StoreOptions{.wal = false});
    store->replace_pending_drafts("2026-01-05",
                                  {draft("pend", "pending"), draft("rem", "removed")});
    store->insert_span("2026-01-05", "code", "a", "code::a", kMorning, kMorning + 40 * 60000);
    store.reset();
    if (auto failed = disk.remount_read_only()) skip = *failed;
  }
  TmpfsMount disk{1 << 20};
  std::string skip;
};

class FailedWriteTest : public ReadOnlyData, public CommandTest {
 protected:
  FailedWriteTest() : CommandTest(skip.empty() ? open_store(disk.path()) : nullptr) {}
  void SetUp() override {
    if (!skip.empty()) GTEST_SKIP() << skip;
  }
};

TEST_F(FailedWriteTest, WriteCommandsRejectWithTheStoresText) {
  struct Case {
    const char* command;
    const char* args;
  } cases[] = {
      {"set_tracking", R"({"enabled":false})"},
      {"set_bridge_key", R"({"key":"k"})"},
      {"mark_tracking_prompted", "{}"},
      {"draft_feedback", R"({"id":"pend","status":"accepted"})"},
      {"mark_drafts_pushed", R"({"ids":["pend"]})"},
      {"purge_removed_drafts", R"({"ids":["rem"]})"},
      {"generate_drafts", kGenerate},
  };
  watcher_->tracking_enabled = true;
  for (const Case& c : cases) {
    Answer a = call(c.command, c.args);
    EXPECT_TRUE(a.handled && !a.ok) << c.command << ": " << a;
    EXPECT_EQ(a.json, rejected(kReadOnly)) << c.command;
  }
  // What could be read stays as it was; the switch itself holds for this run.
  EXPECT_EQ(store_->drafts_by_status("2026-01-05", "pending").size(), 1u);
  EXPECT_EQ(store_->drafts_by_status("2026-01-05", "removed").size(), 1u);
  EXPECT_FALSE(watcher_->tracking_enabled.load());
  // Commands that only read still answer, and the draft that generate_drafts built is not
  // among the drafts.
  const std::string drafts = ok("get_drafts", R"({"day":"2026-01-05"})");
  EXPECT_EQ(drafts.substr(0, 14), R"([{"id":"pend",)") << drafts;
  EXPECT_EQ(drafts.find("2026-01-05:p1"), std::string::npos) << drafts;
}

TEST_F(CommandTest, AFailedRuleWriteRejectsFeedbackAfterTheStatusIsStored) {
  store_->replace_pending_drafts("2026-01-05", {draft("d", "pushed")});
  ASSERT_EQ(run_sql(dir_.path() / "activity.db",
                    "CREATE TRIGGER refuse BEFORE INSERT ON rules "
                    "BEGIN SELECT RAISE(ABORT, 'rules refused'); END"),
            std::nullopt);

  Answer a = call("draft_feedback", R"({"id":"d","status":"accepted"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, rejected("rules refused"));
  EXPECT_EQ(store_->drafts_by_status("2026-01-05", "accepted").size(), 1u);
}

TEST_F(CommandTest, AFailedDraftWriteRejectsGenerationAfterTheOtherWrites) {
  store_->insert_span("2026-01-05", "code", "a", "code::a", kMorning, kMorning + 40 * 60000);
  ASSERT_EQ(run_sql(dir_.path() / "activity.db",
                    "CREATE TRIGGER refuse BEFORE INSERT ON drafts "
                    "BEGIN SELECT RAISE(ABORT, 'drafts refused'); END"),
            std::nullopt);

  Answer a = call("generate_drafts", kGenerate);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, rejected("drafts refused"));
  EXPECT_EQ(ok("get_drafts", R"({"day":"2026-01-05"})"), "[]");
  // The assignment was stored all the same: the next run drafts the activity under it.
  ASSERT_EQ(run_sql(dir_.path() / "activity.db", "DROP TRIGGER refuse"), std::nullopt);
  EXPECT_NE(ok("generate_drafts", R"({"day":"2026-01-05","candidates":[{"id":"p1"}],)"
                                  R"("assignments":[]})")
                .find(R"("id":"2026-01-05:p1")"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::testing
