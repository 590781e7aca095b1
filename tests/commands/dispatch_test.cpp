#include "fixture.h"

namespace corvane::testing {
namespace {

class DispatchTest : public CommandTest {};

TEST_F(DispatchTest, NamesMatchOnlyByteForByte) {
  for (const char* name : {"Get_drafts", "GET_DRAFTS", "get_drafts ", " get_drafts", "get_draft",
                           "get_drafts_", "", "generate_drafts\n", "Pending_activity"}) {
    Answer a = call(name);
    EXPECT_FALSE(a.handled) << "[" << name << "]";
    EXPECT_FALSE(a.answered) << "[" << name << "]";
  }
  EXPECT_TRUE(app_->calls().empty());
}

TEST_F(DispatchTest, ArgumentFailuresRejectWithTheReaderDetail) {
  struct Case {
    const char* command;
    const char* args;
    std::string text;
  };
  const std::string gd = "invalid args `candidates` for command `generate_drafts`: ";
  const Case cases[] = {
      {"get_drafts", "{}",
       "invalid args `day` for command `get_drafts`: command get_drafts missing required key day"},
      {"get_drafts", R"({"day":null})",
       "invalid args `day` for command `get_drafts`: invalid type: null, expected a string"},
      {"set_paused", R"({"paused":"true"})",
       "invalid args `paused` for command `set_paused`: invalid type: string \"true\", expected a "
       "boolean"},
      {"set_tracking", R"({"enabled":1})",
       "invalid args `enabled` for command `set_tracking`: invalid type: integer `1`, expected a "
       "boolean"},
      // Arguments are taken in order: the first failure is the one reported.
      {"generate_drafts", R"({"minGroupMinutes":15.5})",
       "invalid args `day` for command `generate_drafts`: command generate_drafts missing "
       "required key day"},
      {"generate_drafts", R"({"day":"2026-01-05","minGroupMinutes":"x"})",
       gd + "command generate_drafts missing required key candidates"},
      {"generate_drafts", R"({"day":"d","candidates":[],"minGroupMinutes":15.5,"assignments":[]})",
       "invalid args `minGroupMinutes` for command `generate_drafts`: invalid type: floating "
       "point `15.5`, expected i64"},
      {"generate_drafts", R"({"day":"d","candidates":[],"assignments":[],"splitBlocks":"no"})",
       "invalid args `splitBlocks` for command `generate_drafts`: invalid type: string \"no\", "
       "expected a boolean"},
      {"generate_drafts", R"({"day":"d","candidates":[{"name":"p1"}],"assignments":[]})",
       gd + "missing field `id`"},
      {"generate_drafts", R"({"day":"d","candidates":[["p1"],[]],"assignments":[]})",
       gd + "invalid length 0, expected struct Candidate with 1 element"},
      {"generate_drafts", R"({"day":"d","candidates":[["p1","p2"]],"assignments":[]})",
       gd + "invalid length 2, expected struct Candidate with 1 element"},
      {"generate_drafts", R"({"day":"d","candidates":["p1"],"assignments":[]})",
       gd + "invalid type: string \"p1\", expected struct Candidate"},
      {"generate_drafts", R"({"day":"d","candidates":{"id":"p1"},"assignments":[]})",
       gd + "invalid type: map, expected a sequence"},
      {"generate_drafts", R"({"day":"d","candidates":[{"id":"p1","id":"p2"}],"assignments":[]})",
       gd + "duplicate field `id`"},
      {"generate_drafts",
       R"({"day":"d","candidates":[],"assignments":[{"key":"k","candidateId":"p1","confidence":"high"}]})",
       "invalid args `assignments` for command `generate_drafts`: invalid type: string \"high\", "
       "expected f64"},
      {"generate_drafts", R"({"day":"d","candidates":[],"assignments":[["k","p1"]]})",
       "invalid args `assignments` for command `generate_drafts`: invalid length 2, expected "
       "struct Assignment with 3 elements"},
      {"generate_drafts",
       R"({"day":"d","candidates":[],"assignments":[{"key":"k","confidence":1}]})",
       "invalid args `assignments` for command `generate_drafts`: missing field `candidateId`"},
      {"pending_activity", R"({"day":"d","candidates":[],"minGroupMinutes":9223372036854775808})",
       "invalid args `minGroupMinutes` for command `pending_activity`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"draft_feedback", R"({"id":"x","status":"accepted","candidateId":5})",
       "invalid args `candidateId` for command `draft_feedback`: invalid type: integer `5`, "
       "expected a string"},
      {"mark_drafts_pushed", R"({"ids":["a",1]})",
       "invalid args `ids` for command `mark_drafts_pushed`: invalid type: integer `1`, expected "
       "a string"},
      {"purge_removed_drafts", R"({"ids":"a"})",
       "invalid args `ids` for command `purge_removed_drafts`: invalid type: string \"a\", "
       "expected a sequence"},
      {"open_external", R"({"url":["https://a"]})",
       "invalid args `url` for command `open_external`: invalid type: sequence, expected a "
       "string"},
  };
  for (const Case& c : cases) {
    Answer a = call(c.command, c.args);
    EXPECT_TRUE(a.handled && !a.ok) << c.command << " " << c.args << ": " << a;
    EXPECT_EQ(a.json, rejected(c.text)) << c.command << " " << c.args;
  }
  // Nothing ran: no flag moved and no draft work reached the store or the tray.
  EXPECT_FALSE(watcher_->paused.load());
  EXPECT_FALSE(watcher_->tracking_enabled.load());
  EXPECT_TRUE(app_->calls().empty());
  EXPECT_FALSE(store_->get_setting("trackingEnabled").has_value());
}

TEST_F(DispatchTest, BytesPayloadFailsEveryArgument) {
  EXPECT_EQ(call_bytes("get_drafts").json,
            rejected("invalid args `day` for command `get_drafts`: command get_drafts expected a "
                     "value for key day but the IPC call used a bytes payload"));
  EXPECT_EQ(call_bytes("pending_activity").json,
            rejected("invalid args `day` for command `pending_activity`: command "
                     "pending_activity expected a value for key day but the IPC call used a "
                     "bytes payload"));
  // A command without arguments has nothing to take from the payload.
  Answer a = call_bytes("shell_version");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "\"0.1.0\"");
}

TEST_F(DispatchTest, InjectedStatesAreNeverTakenFromTheArguments) {
  bridge_->last_web_span_ts.store(0);
  std::string status =
      ok("desktop_status", R"({"store":1,"watcherState":null,"bridgeState":{"port":1}})");
  EXPECT_NE(status.find("\"screenAccess\":\"granted\""), std::string::npos) << status;
  EXPECT_EQ(ok("bridge_info", R"({"bridgeState":{"port":9}})"), R"({"port":43117})");
  ok("set_paused", R"({"paused":true,"app":null,"watcherState":false})");
  EXPECT_TRUE(watcher_->paused.load());
}

TEST_F(DispatchTest, SmallBodies) {
  EXPECT_EQ(ok("shell_version"), "\"0.1.0\"");
  EXPECT_EQ(ok("open_screen_settings"), "null");
  EXPECT_EQ(ok("bridge_info"), R"({"port":43117})");

  EXPECT_EQ(ok("mark_tracking_prompted"), "null");
  EXPECT_EQ(store_->get_setting("trackingPrompted"), "1");
}

TEST_F(DispatchTest, AppUrlReadsTheEnvironmentAtEveryCall) {
  unsetenv("CORVANE_APP_URL");
  EXPECT_EQ(ok("app_url"), "null");
  setenv("CORVANE_APP_URL", "", 1);
  EXPECT_EQ(ok("app_url"), "\"\"");
  setenv("CORVANE_APP_URL", "http://localhost:3030/a\"b", 1);
  EXPECT_EQ(ok("app_url"), R"("http://localhost:3030/a\"b")");
  setenv("CORVANE_APP_URL", "http://x/\xff", 1);
  EXPECT_EQ(ok("app_url"), "null");
  unsetenv("CORVANE_APP_URL");
}

TEST_F(DispatchTest, SetPausedSetsOnlyTheFlagAndRefreshesTheTray) {
  watcher_->tracking_enabled.store(false);
  EXPECT_EQ(ok("set_paused", R"({"paused":true})"), "null");
  EXPECT_TRUE(watcher_->paused.load());
  EXPECT_FALSE(watcher_->tracking_enabled.load());
  EXPECT_EQ(app_->calls(), std::vector<std::string>{"refresh"});

  ok("set_paused", R"({"paused":false})");
  EXPECT_FALSE(watcher_->paused.load());
  EXPECT_FALSE(store_->get_setting("paused").has_value());
  EXPECT_FALSE(store_->get_setting("trackingEnabled").has_value());
}

// Drops a table behind the store's back, so that its fixed queries can no longer prepare.
void drop_table(Store& store, const std::filesystem::path& dir, const char* table) {
  EXPECT_EQ(testing::run_sql(dir / "activity.db", std::string("DROP TABLE ") + table),
            std::nullopt);
  // One statement on the store's connection makes it load the changed schema.
  store.get_setting("trackingEnabled");
}

TEST_F(DispatchTest, FatalStoreErrorRejectsTheCallAndTheAgentRunsOn) {
  drop_table(*store_, dir_.path(), "presence");
  Answer a = call("day_envelope", R"({"day":"2026-01-05"})");
  EXPECT_TRUE(a.handled);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json.rfind("\"prepare presence query", 0), 0u) << a;

  drop_table(*store_, dir_.path(), "spans");
  a = call("generate_drafts", R"({"day":"2026-01-05","candidates":[],"assignments":[]})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json.rfind("\"prepare spans query", 0), 0u) << a;
  a = call("pending_activity", R"({"day":"2026-01-05","candidates":[]})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json.rfind("\"prepare spans query", 0), 0u) << a;

  EXPECT_EQ(ok("get_drafts", R"({"day":"2026-01-05"})"), "[]");
}

}  // namespace
}  // namespace corvane::testing
