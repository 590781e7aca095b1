#include <sqlite3.h>

#include <algorithm>

#include "fixture.h"

namespace corvane::testing {
namespace {

// 2026-01-05 09:00:00 UTC.
constexpr Timestamp kMorning = 1767603600000;
constexpr Timestamp kMin = 60000;
constexpr const char* kDay = "2026-01-05";

Draft make_draft(const std::string& id, const std::string& candidate, int64_t minutes,
                 double confidence, std::vector<std::string> keys,
                 std::vector<EvidenceItem> evidence = {}) {
  Draft d;
  d.id = id;
  d.day = kDay;
  d.candidate_id = candidate;
  d.start_ts = kMorning;
  d.end_ts = kMorning + minutes * kMin;
  d.duration_min = minutes;
  d.confidence = confidence;
  d.source = "ai";
  d.status = "pending";
  d.signal_keys = std::move(keys);
  d.evidence = std::move(evidence);
  return d;
}

class DraftsTest : public CommandTest {
 protected:
  std::string day_args(const std::string& extra = "") {
    return std::string(R"({"day":")") + kDay + "\"" + extra + "}";
  }
  std::string status_of(const std::string& id) {
    for (const char* s : {"pending", "pushed", "removed", "accepted", "dismissed"}) {
      for (const Draft& d : store_->drafts_by_status(kDay, s)) {
        if (d.id == id) return s;
      }
    }
    return "none";
  }
  std::unordered_map<std::string, std::string> rules() {
    return store_->rules_for_keys({"code::a", "code::b"});
  }
  // Whether a line holding `text` has reached the log file.
  bool logged(const std::string& text) {
    return read_file(log_file()).find("[app_lib::commands][INFO] " + text + "\n") !=
           std::string::npos;
  }
};

TEST_F(DraftsTest, GetDraftsWritesTheRecordsInMemberOrder) {
  EXPECT_EQ(ok("get_drafts", day_args()), "[]");
  store_->replace_pending_drafts(
      kDay, {make_draft("d:small", "p2", 10, 0.5, {}),
             make_draft("d:big", "p1", 30, 1, {"code::a", "web::x.example"},
                        {{"code", "a \"quoted\"\n", 20}, {"x.example", "", 10}})});
  EXPECT_EQ(
      ok("get_drafts", day_args()),
      R"([{"id":"d:big","day":"2026-01-05","candidateId":"p1","startTs":1767603600000,)"
      R"("endTs":1767605400000,"durationMin":30,"confidence":1.0,"source":"ai","status":"pending",)"
      R"("signalKeys":["code::a","web::x.example"],"evidence":[{"app":"code",)"
      R"("title":"a \"quoted\"\n","minutes":20},{"app":"x.example","title":"","minutes":10}]},)"
      R"({"id":"d:small","day":"2026-01-05","candidateId":"p2","startTs":1767603600000,)"
      R"("endTs":1767604200000,"durationMin":10,"confidence":0.5,"source":"ai","status":"pending",)"
      R"("signalKeys":[],"evidence":[]}])");
  EXPECT_EQ(ok("get_drafts", R"({"day":"2026-01-06"})"), "[]");
}

TEST_F(DraftsTest, FeedbackWithAnUnknownStatusChangesNothing) {
  store_->replace_pending_drafts(kDay, {make_draft("d", "p1", 30, 1, {"code::a"})});
  for (const char* status : {"Accepted", "ACCEPTED", "", "pushed", "removed", "accepted "}) {
    Answer a = call("draft_feedback", std::string(R"({"id":"d","status":")") + status + "\"}");
    EXPECT_FALSE(a.ok) << status;
    EXPECT_EQ(a.json, R"("BadStatus")") << status;
  }
  EXPECT_EQ(status_of("d"), "pending");
  EXPECT_TRUE(rules().empty());
}

TEST_F(DraftsTest, FeedbackVerdicts) {
  struct Case {
    const char* name;
    const char* from;  // status before the call
    const char* args;  // after the id
    const char* status;
    std::unordered_map<std::string, std::string> rules;
  };
  const Case cases[] = {
      {"accepted teaches the draft's own candidate",
       "pending",
       R"("status":"accepted")",
       "accepted",
       {{"code::a", "p1"}, {"code::b", "p1"}}},
      {"null candidateId is no candidateId",
       "pushed",
       R"("status":"accepted","candidateId":null)",
       "accepted",
       {{"code::a", "p1"}, {"code::b", "p1"}}},
      {"accepted teaches the given candidate",
       "pending",
       R"("status":"accepted","candidateId":"p7")",
       "accepted",
       {{"code::a", "p7"}, {"code::b", "p7"}}},
      {"an empty candidateId is given",
       "pending",
       R"("status":"accepted","candidateId":"")",
       "accepted",
       {{"code::a", ""}, {"code::b", ""}}},
      {"a removed draft can be accepted",
       "removed",
       R"("status":"accepted")",
       "accepted",
       {{"code::a", "p1"}, {"code::b", "p1"}}},
      {"dismissed teaches nothing",
       "pending",
       R"("status":"dismissed","candidateId":"p7")",
       "dismissed",
       {{"code::b", "p9"}}},
      {"draft stores pushed and unlearns",
       "pending",
       R"("status":"draft","candidateId":"p7")",
       "pushed",
       {}},
      {"draft from accepted", "accepted", R"("status":"draft")", "pushed", {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keys of their own for each case, so that rule hits do not carry over.
    const std::string prefix = "k" + std::to_string(n++) + "::";
    const std::string id = prefix + "draft";
    store_->replace_pending_drafts(kDay,
                                   {make_draft(id, "p1", 30, 1, {prefix + "a", prefix + "b"})});
    if (std::string(c.from) != "pending") store_->set_draft_status(id, c.from);
    store_->learn_rule(prefix + "b", "p9", kMorning);
    EXPECT_EQ(ok("draft_feedback", R"({"id":")" + id + "\"," + c.args + "}"), "null");
    EXPECT_EQ(status_of(id), c.status);
    std::unordered_map<std::string, std::string> want;
    for (const auto& [k, v] : c.rules) want[prefix + k.substr(6)] = v;
    EXPECT_EQ(store_->rules_for_keys({prefix + "a", prefix + "b"}), want);
    // The verdict never rebooks the draft itself.
    for (const Draft& d : store_->drafts_by_status(kDay, c.status)) EXPECT_EQ(d.candidate_id, "p1");
  }
}

TEST_F(DraftsTest, AcceptedTeachesEachKeyOnceAtTheTimeOfTheCall) {
  const Timestamp now = kMorning + 5 * kMin;
  freeze_clock(now);
  store_->replace_pending_drafts(kDay, {make_draft("d", "p1", 30, 1, {"code::a", "code::b"})});
  store_->learn_rule("code::b", "p9", kMorning - kMin);
  EXPECT_EQ(ok("draft_feedback", R"({"id":"d","status":"accepted"})"), "null");

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() / "activity.db").c_str(), &db), SQLITE_OK);
  std::vector<std::string> rows;
  sqlite3_exec(
      db,
      "SELECT signal_key || ' ' || candidate_id || ' ' || hits || ' ' || last_used FROM rules "
      "ORDER BY signal_key",
      [](void* out, int, char** cols, char**) {
        static_cast<std::vector<std::string>*>(out)->push_back(cols[0]);
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(db);
  const std::string at = " " + std::to_string(now);
  EXPECT_EQ(rows, (std::vector<std::string>{"code::a p1 1" + at, "code::b p1 2" + at}));
}

TEST_F(DraftsTest, FeedbackForAnUnknownIdChangesNothing) {
  store_->replace_pending_drafts(kDay, {make_draft("d", "p1", 30, 1, {"code::a"})});
  EXPECT_EQ(ok("draft_feedback", R"({"id":"2026-01-05:p2","status":"accepted"})"), "null");
  EXPECT_EQ(status_of("d"), "pending");
  EXPECT_TRUE(rules().empty());
}

TEST_F(DraftsTest, PushAndPurgeTouchOnlyTheirStatus) {
  store_->replace_pending_drafts(
      kDay, {make_draft("a", "p1", 30, 1, {}), make_draft("b", "p2", 20, 1, {})});
  EXPECT_EQ(ok("mark_drafts_pushed", R"({"ids":["a","nope"]})"), "null");
  EXPECT_EQ(status_of("a"), "pushed");
  EXPECT_EQ(status_of("b"), "pending");

  EXPECT_EQ(ok("purge_removed_drafts", R"({"ids":["a","b"]})"), "null");
  EXPECT_EQ(status_of("a"), "pushed");
  store_->mark_missing_pushed_removed(kDay, {});
  EXPECT_EQ(status_of("a"), "removed");
  ok("purge_removed_drafts", R"({"ids":["a"]})");
  EXPECT_EQ(status_of("a"), "none");
  EXPECT_EQ(status_of("b"), "pending");
  EXPECT_EQ(ok("mark_drafts_pushed", R"({"ids":[]})"), "null");
}

class GenerateTest : public DraftsTest {
 protected:
  GenerateTest() {
    store_->insert_span(kDay, "code", "main.cpp", "code::main.cpp", kMorning, kMorning + 40 * kMin);
    store_->insert_span(kDay, "slack", "", "slack", kMorning + 40 * kMin, kMorning + 60 * kMin);
  }
};

TEST_F(GenerateTest, BothRecordFormsAndExtraMembersAreAccepted) {
  json::Value result;
  std::string text = ok("generate_drafts", R"({"day":"2026-01-05",)"
                                           R"("candidates":[{"id":"p1","name":"Alpha"},["p2"]],)"
                                           R"("minGroupMinutes":null,"splitBlocks":null,)"
                                           R"("assignments":[)"
                                           R"({"key":"code::main.cpp","candidateId":"p1",)"
                                           R"("confidence":1,"reason":"x"},)"
                                           R"(["slack","p2",0.75]],)"
                                           R"("store":"ignored","app":1})");
  EXPECT_EQ(text,
            R"({"drafts":[{"id":"2026-01-05:p1","day":"2026-01-05","candidateId":"p1",)"
            R"("startTs":1767603600000,"endTs":1767606000000,"durationMin":40,"confidence":1.0,)"
            R"("source":"ai","status":"pending","signalKeys":["code::main.cpp"],)"
            R"("evidence":[{"app":"code","title":"main.cpp","minutes":40}]},)"
            R"({"id":"2026-01-05:p2","day":"2026-01-05","candidateId":"p2",)"
            R"("startTs":1767606000000,"endTs":1767607200000,"durationMin":20,"confidence":0.75,)"
            R"("source":"ai","status":"pending","signalKeys":["slack"],)"
            R"("evidence":[{"app":"slack","title":"","minutes":20}]}],)"
            R"("removed":[],"aiUsed":true,"aiError":null})");
  EXPECT_TRUE(logged("generate_drafts day=2026-01-05 candidates=2 assignments=2 unmatchedIds=0"));
  EXPECT_TRUE(logged("generate_drafts day=2026-01-05 -> drafts=2 removed=0 aiUsed=true"));
}

TEST_F(GenerateTest, UnmatchedAssignmentsAreCountedForTheLog) {
  ok("generate_drafts", R"({"day":"log-a","candidates":[{"id":"p1"}],"assignments":[)"
                        R"(["k1","unassigned",1],["k2","p1",1],["k3","p9",1],["k4","P1",1]]})");
  EXPECT_TRUE(logged("generate_drafts day=log-a candidates=1 assignments=4 unmatchedIds=2"));
  EXPECT_TRUE(logged("generate_drafts day=log-a -> drafts=0 removed=0 aiUsed=false"));
  ok("generate_drafts", R"({"day":"log-b","candidates":[],"assignments":[)"
                        R"(["k1","unassigned",1],["k2","p1",1],["k3","p1",1]]})");
  EXPECT_TRUE(logged("generate_drafts day=log-b candidates=0 assignments=3 unmatchedIds=2"));
}

TEST_F(GenerateTest, PendingActivityItemsAndTheMinimumAsReceived) {
  store_->insert_span(kDay, "web", "Docs", "web::docs.example", kMorning + 120 * kMin,
                      kMorning + 140 * kMin);
  store_->insert_span(kDay, "term", "", "term", kMorning + 200 * kMin, kMorning + 203 * kMin);
  EXPECT_EQ(ok("pending_activity", R"({"day":"2026-01-05","candidates":[]})"),
            R"([{"key":"code::main.cpp","minutes":40},)"
            R"({"key":"slack","minutes":20},)"
            R"({"key":"web::docs.example","minutes":20,"pageTitles":["Docs"]}])");
  EXPECT_TRUE(logged("pending_activity day=2026-01-05 candidates=0 min=None novel=3"));

  ok("pending_activity", R"({"day":"2026-01-05","candidates":[["p1"]],"minGroupMinutes":15,)"
                         R"("splitBlocks":false})");
  EXPECT_TRUE(logged("pending_activity day=2026-01-05 candidates=1 min=Some(15) novel=3"));

  // A minimum below 1 is passed on as it came; the classifier then keeps groups of a minute.
  std::string items =
      ok("pending_activity", R"({"day":"2026-01-05","candidates":[],"minGroupMinutes":-3})");
  EXPECT_NE(items.find(R"({"key":"term","minutes":3})"), std::string::npos) << items;
  EXPECT_TRUE(logged("pending_activity day=2026-01-05 candidates=0 min=Some(-3) novel=4"));
}

TEST_F(GenerateTest, ADayFromSpansThroughFeedbackToTheNextGeneration) {
  const std::string candidates = R"("candidates":[{"id":"p1"},{"id":"p2"}])";
  json::Value first =
      json::parse(ok("generate_drafts", R"({"day":"2026-01-05",)" + candidates +
                                            R"(,"assignments":[["code::main.cpp","p1",0.9],)"
                                            R"(["slack","p2",0.8]]})"))
          .value();
  ASSERT_EQ(first.find("drafts")->items().size(), 2u);
  EXPECT_EQ(ok("mark_drafts_pushed", R"({"ids":["2026-01-05:p1","2026-01-05:p2"]})"), "null");
  std::string visible = ok("get_drafts", day_args());
  json::Value shown = json::parse(visible).value();
  ASSERT_EQ(shown.items().size(), 2u) << visible;
  for (const json::Value& d : shown.items()) EXPECT_EQ(d.find("status")->as_string(), "pushed");

  EXPECT_EQ(ok("draft_feedback", R"({"id":"2026-01-05:p1","status":"accepted"})"), "null");
  EXPECT_EQ(store_->rules_for_keys({"code::main.cpp"}).at("code::main.cpp"), "p1");

  // Without p2 offered, its pushed draft is withdrawn; the accepted time stays booked.
  EXPECT_EQ(ok("generate_drafts", R"({"day":"2026-01-05","candidates":[{"id":"p1"}],)"
                                  R"("assignments":[]})"),
            R"({"drafts":[],"removed":["2026-01-05:p2"],"aiUsed":false,"aiError":null})");
  EXPECT_EQ(ok("get_drafts", day_args()), "[]");
  EXPECT_EQ(status_of("2026-01-05:p1"), "accepted");
  ok("purge_removed_drafts", R"({"ids":["2026-01-05:p2"]})");
  EXPECT_EQ(status_of("2026-01-05:p2"), "none");

  // The next day the learned rule books the same work without the assistant.
  const Timestamp next = kMorning + 86400000;
  store_->insert_span("2026-01-06", "code", "main.cpp", "code::main.cpp", next, next + 25 * kMin);
  EXPECT_EQ(ok("generate_drafts", R"({"day":"2026-01-06","candidates":[{"id":"p1"}],)"
                                  R"("assignments":[]})"),
            R"({"drafts":[{"id":"2026-01-06:p1","day":"2026-01-06","candidateId":"p1",)"
            R"("startTs":1767690000000,"endTs":1767691500000,"durationMin":25,"confidence":1.0,)"
            R"("source":"rule","status":"pending","signalKeys":["code::main.cpp"],)"
            R"("evidence":[{"app":"code","title":"main.cpp","minutes":25}]}],)"
            R"("removed":[],"aiUsed":false,"aiError":null})");
}

TEST_F(GenerateTest, TasksForOneDayMayRunTogether) {
  std::vector<Answer> answers(6);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < answers.size(); ++i) {
    callers.emplace_back([&, i] {
      answers[i] = call(i % 2 ? "pending_activity" : "generate_drafts",
                        R"({"day":"2026-01-05","candidates":[["p1"]],)"
                        R"("assignments":[["slack","p1",0.9]]})");
    });
  }
  for (auto& t : callers) t.join();
  for (const Answer& a : answers) EXPECT_TRUE(a.ok) << a;
  EXPECT_EQ(status_of("2026-01-05:p1"), "pending");
}

}  // namespace
}  // namespace corvane::testing
