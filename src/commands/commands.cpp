#include "commands/commands.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "classify/classify.h"
#include "commands/command_clock.h"
#include "commands/opener.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/fatal.h"
#include "common/identity.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "store/store.h"
#include "watcher/watcher.h"

namespace corvane {
namespace {

constexpr std::string_view kLogTarget = "app_lib::commands";
constexpr int64_t TRACKING_FRESH_MS = 30000;
constexpr int64_t WEB_CONNECTED_MS = 600000;
// A gap between presence intervals longer than this is a break.
constexpr int64_t kBreakGapMs = 1799999;

// ---- Argument taking ----

// Takes the arguments of one call in order. The first failure is kept and every later take
// is skipped, so the call is rejected with the first problem found.
class Args {
 public:
  Args(std::string_view command, const InvokeArgs& args) : command_(command), args_(args) {}

  bool failed() const { return error_.has_value(); }
  const std::string& error() const { return *error_; }

  template <typename T, typename Read>
  T required(std::string_view key, Read&& read) {
    std::optional<T> v = take<T>(key, false, read);
    return v ? std::move(*v) : T{};
  }

  // Absent or null gives no value.
  template <typename T, typename Read>
  std::optional<T> optional(std::string_view key, Read&& read) {
    return take<T>(key, true, read);
  }

  std::string text(std::string_view key) { return required<std::string>(key, json::read_string); }
  bool boolean(std::string_view key) { return required<bool>(key, json::read_bool); }

  // An injected shared state, looked up by type in the registry.
  template <typename T>
  std::shared_ptr<T> state(const StateRegistry& states, std::string_view key) {
    if (error_) return nullptr;
    std::shared_ptr<T> s = states.get<T>();
    if (!s) {
      error_ = "state `" + std::string(key) + "` is not available for command `" +
               std::string(command_) + "`";
    }
    return s;
  }

 private:
  template <typename T, typename Read>
  std::optional<T> take(std::string_view key, bool optional, Read& read) {
    if (error_) return std::nullopt;
    if (args_.bytes_payload) {
      fail(key, "command " + std::string(command_) + " expected a value for key " +
                    std::string(key) + " but the IPC call used a bytes payload");
      return std::nullopt;
    }
    const json::Value* v = args_.value.find(key);
    if (v == nullptr || (optional && v->is_null())) {
      if (!optional) {
        fail(key, "command " + std::string(command_) + " missing required key " + std::string(key));
      }
      return std::nullopt;
    }
    Result<T> r = read(*v);
    if (!r.ok()) {
      fail(key, r.error());
      return std::nullopt;
    }
    return std::move(r.value());
  }

  void fail(std::string_view key, const std::string& detail) {
    error_ = "invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
             "`: " + detail;
  }

  std::string_view command_;
  const InvokeArgs& args_;
  std::optional<std::string> error_;
};

Result<Candidate> read_candidate(const json::Value& v) {
  Candidate c;
  if (auto e = json::read_record(v, "Candidate", {json::string_field("id", c.id)})) {
    return err(*e);
  }
  return c;
}

Result<Assignment> read_assignment(const json::Value& v) {
  Assignment a;
  if (auto e = json::read_record(
          v, "Assignment",
          {json::string_field("key", a.key), json::string_field("candidateId", a.candidate_id),
           json::f64_field("confidence", a.confidence)})) {
    return err(*e);
  }
  return a;
}

Result<std::vector<std::string>> read_text_list(const json::Value& v) {
  return json::read_list<std::string>(v, json::read_string);
}
Result<std::vector<Candidate>> read_candidates(const json::Value& v) {
  return json::read_list<Candidate>(v, read_candidate);
}
Result<std::vector<Assignment>> read_assignments(const json::Value& v) {
  return json::read_list<Assignment>(v, read_assignment);
}

// ---- Result records ----

json::Out draft_json(const Draft& d) {
  json::Out keys = json::Out::array();
  for (const std::string& k : d.signal_keys) keys.push_back(k);
  json::Out evidence = json::Out::array();
  for (const EvidenceItem& e : d.evidence) evidence.push_back(evidence_item_json(e));
  json::Out o = json::Out::object();
  o["id"] = d.id;
  o["day"] = d.day;
  o["candidateId"] = d.candidate_id;
  o["startTs"] = d.start_ts;
  o["endTs"] = d.end_ts;
  o["durationMin"] = d.duration_min;
  o["confidence"] = d.confidence;
  o["source"] = d.source;
  o["status"] = d.status;
  o["signalKeys"] = std::move(keys);
  o["evidence"] = std::move(evidence);
  return o;
}

json::Out drafts_json(const std::vector<Draft>& drafts) {
  json::Out a = json::Out::array();
  for (const Draft& d : drafts) a.push_back(draft_json(d));
  return a;
}

json::Out pending_item_json(const PendingActivityItem& item) {
  json::Out o = json::Out::object();
  o["key"] = item.key;
  o["minutes"] = item.minutes;
  if (!item.page_titles.empty()) {
    json::Out titles = json::Out::array();
    for (const std::string& t : item.page_titles) titles.push_back(t);
    o["pageTitles"] = std::move(titles);
  }
  return o;
}

json::Out generate_result_json(const GenerateDraftsResult& r) {
  json::Out removed = json::Out::array();
  for (const std::string& id : r.removed) removed.push_back(id);
  json::Out o = json::Out::object();
  o["drafts"] = drafts_json(r.drafts);
  o["removed"] = std::move(removed);
  o["aiUsed"] = r.ai_used;
  o["aiError"] = r.ai_error ? json::Out(*r.ai_error) : json::Out(nullptr);
  return o;
}

// ---- Bodies ----

// A signed decimal integer: one optional sign, then one or more ASCII digits and nothing
// else; absent outside the signed 64-bit range.
std::optional<int64_t> parse_i64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading '-' but not a '+'.
  std::string_view number = s[0] == '+' ? digits : s;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return v;
}

// a - b in wrapping signed 64-bit arithmetic, so that no clock value overflows.
int64_t elapsed(Timestamp a, Timestamp b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

json::Out desktop_status(Store& store, const Watcher& watcher, const BridgeState& bridge) {
  const Timestamp now = command_now();
  const Timestamp last_sample = watcher.last_sample_ts.load();
  const bool tracking_enabled = watcher.tracking_enabled.load();
  const Timestamp last_web = bridge.last_web_span_ts.load();
  const bool prompted = store.get_setting("trackingPrompted").has_value();
  int64_t first_run = 0;
  if (auto v = store.get_setting("firstRunTs")) first_run = parse_i64(*v).value_or(0);
  const bool paused = watcher.paused.load();
  const bool titles_visible = watcher.titles_visible.load();
  const int64_t today = store.count_spans(day_key(now));

  json::Out o = json::Out::object();
  o["tracking"] = elapsed(now, last_sample) < TRACKING_FRESH_MS;
  o["trackingEnabled"] = tracking_enabled;
  o["trackingPrompted"] = prompted;
  o["firstRunTs"] = first_run;
  o["screenAccess"] = "granted";
  o["paused"] = paused;
  o["titlesVisible"] = titles_visible;
  o["todaySpanCount"] = today;
  o["lastSampleTs"] = last_sample;
  o["webConnected"] = last_web > 0 && elapsed(now, last_web) < WEB_CONNECTED_MS;
  return o;
}

// The day's stored presence with the watcher's live interval; null when there is none.
json::Out day_envelope(Store& store, const Watcher& watcher, const std::string& day) {
  std::vector<PresenceInterval> rows = store.presence_for_day(day);
  const Timestamp live_start = watcher.presence_start.load();
  const Timestamp live_end = watcher.presence_end.load();
  if (live_end > live_start && day_key(live_start) == day) {
    rows.push_back({live_start, live_end});
    std::stable_sort(rows.begin(), rows.end(),
                     [](const PresenceInterval& a, const PresenceInterval& b) {
                       return a.start_ts < b.start_ts;
                     });
  }
  if (rows.empty()) return nullptr;

  int64_t last_end = 0;
  int64_t active = 0;
  json::Out breaks = json::Out::array();
  for (const PresenceInterval& r : rows) {
    if (last_end > 0) {
      const int64_t gap = sat_sub(r.start_ts, last_end);
      if (gap > kBreakGapMs) {
        json::Out b = json::Out::object();
        b["startTs"] = last_end;
        b["endTs"] = r.start_ts;
        breaks.push_back(std::move(b));
      } else if (gap > 0) {
        active = sat_add(active, gap);
      }
    }
    last_end = std::max(last_end, r.end_ts);
    active = sat_add(active, sat_sub(r.end_ts, r.start_ts));
  }
  json::Out o = json::Out::object();
  o["firstTs"] = rows.front().start_ts;
  o["lastTs"] = last_end;
  o["activeMin"] = active / 60000;
  o["breaks"] = std::move(breaks);
  return o;
}

bool open_allowed(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://localhost");
}

// Fails with "BadStatus" when `status` is not one of the three verdicts, and with the
// store's text when a write fails. The rules of a draft whose status could not be written
// are left as they were; a failed rule write does not stop the others.
Result<void> draft_feedback(Store& store, const std::string& id, const std::string& status,
                            const std::optional<std::string>& candidate_id) {
  if (status != "accepted" && status != "dismissed" && status != "draft") return err("BadStatus");
  const std::string stored = status == "draft" ? "pushed" : status;
  Result<FoundDraft> draft = store.set_draft_status(id, stored);
  if (!draft.ok()) return err(draft.error());
  if (!*draft) return {};
  const auto& [own_candidate, keys] = **draft;
  Result<void> written;
  auto keep_first = [&written](Result<void> r) {
    if (written.ok() && !r.ok()) written = std::move(r);
  };
  if (status == "accepted") {
    const std::string& candidate = candidate_id ? *candidate_id : own_candidate;
    const Timestamp now = command_now();
    for (const std::string& key : keys) keep_first(store.learn_rule(key, candidate, now));
  } else if (status == "draft") {
    for (const std::string& key : keys) keep_first(store.unlearn_rule(key));
  }
  return written;
}

std::string min_text(const std::optional<int64_t>& min) {
  return min ? "Some(" + std::to_string(*min) + ")" : "None";
}

void generate_drafts(const std::string& name, const InvokeArgs& call, Responder& r,
                     const StateRegistry& states) {
  Args args(name, call);
  std::string day = args.text("day");
  auto candidates = args.required<std::vector<Candidate>>("candidates", read_candidates);
  auto min_group = args.optional<int64_t>("minGroupMinutes", json::read_i64);
  auto assignments = args.required<std::vector<Assignment>>("assignments", read_assignments);
  auto split = args.optional<bool>("splitBlocks", json::read_bool);
  auto store = args.state<Store>(states, "store");
  if (args.failed()) return r.reject_text(args.error());

  std::unordered_set<std::string_view> ids;
  for (const Candidate& c : candidates) ids.insert(c.id);
  size_t unmatched = 0;
  for (const Assignment& a : assignments) {
    if (a.candidate_id != "unassigned" && !ids.contains(a.candidate_id)) ++unmatched;
  }
  log::info(kLogTarget, "generate_drafts day=" + day +
                            " candidates=" + std::to_string(candidates.size()) +
                            " assignments=" + std::to_string(assignments.size()) +
                            " unmatchedIds=" + std::to_string(unmatched));
  Result<GenerateDraftsResult> result =
      build_drafts(day, candidates, min_group, std::move(assignments), split.value_or(false),
                   *store, command_now());
  // Drafts that could not be stored are not offered: get_drafts would not have them.
  if (!result.ok()) return r.reject_text(result.error());
  log::info(kLogTarget, "generate_drafts day=" + day +
                            " -> drafts=" + std::to_string(result->drafts.size()) +
                            " removed=" + std::to_string(result->removed.size()) +
                            " aiUsed=" + (result->ai_used ? "true" : "false"));
  r.resolve(json::write(generate_result_json(*result)));
}

void pending_activity(const std::string& name, const InvokeArgs& call, Responder& r,
                      const StateRegistry& states) {
  Args args(name, call);
  std::string day = args.text("day");
  auto candidates = args.required<std::vector<Candidate>>("candidates", read_candidates);
  auto min_group = args.optional<int64_t>("minGroupMinutes", json::read_i64);
  auto split = args.optional<bool>("splitBlocks", json::read_bool);
  auto store = args.state<Store>(states, "store");
  if (args.failed()) return r.reject_text(args.error());

  std::vector<PendingActivityItem> items = list_pending_activity(
      day, candidates, min_group, split.value_or(false), *store, command_now());
  log::info(kLogTarget,
            "pending_activity day=" + day + " candidates=" + std::to_string(candidates.size()) +
                " min=" + min_text(min_group) + " novel=" + std::to_string(items.size()));
  json::Out out = json::Out::array();
  for (const PendingActivityItem& item : items) out.push_back(pending_item_json(item));
  r.resolve(json::write(out));
}

// One call of a command that answers at once.
struct Call {
  Args args;
  Responder& r;
  const CommandEnv& env;

  template <typename T>
  std::shared_ptr<T> state(std::string_view key) {
    return args.state<T>(env.states, key);
  }
  bool failed() const { return args.failed(); }
  void reject() { r.reject_text(args.error()); }
  void answer(const json::Out& value) { r.resolve(json::write(value)); }
  // Null on success, otherwise the rejection with the error text.
  void answer_write(const Result<void>& written) {
    if (!written.ok()) return r.reject_text(written.error());
    answer(nullptr);
  }
};

void app_url(Call& c) {
  const char* url = std::getenv("CORVANE_APP_URL");
  if (url == nullptr || !text::is_valid_utf8(url)) return c.answer(nullptr);
  c.answer(url);
}

void shell_version(Call& c) { c.answer(kVersion); }

void open_screen_settings(Call& c) { c.answer(nullptr); }

void bridge_info(Call& c) {
  auto bridge = c.state<BridgeState>("bridgeState");
  if (c.failed()) return c.reject();
  json::Out o = json::Out::object();
  o["port"] = bridge->port;
  c.answer(o);
}

void mark_tracking_prompted(Call& c) {
  auto store = c.state<Store>("store");
  if (c.failed()) return c.reject();
  c.answer_write(store->set_setting("trackingPrompted", "1"));
}

void set_paused(Call& c) {
  bool paused = c.args.boolean("paused");
  auto watcher = c.state<Watcher>("watcherState");
  if (c.failed()) return c.reject();
  watcher->paused.store(paused);
  if (c.env.app) c.env.app->refresh_tray_menu();
  c.answer(nullptr);
}

void desktop_status(Call& c) {
  auto store = c.state<Store>("store");
  auto watcher = c.state<Watcher>("watcherState");
  auto bridge = c.state<BridgeState>("bridgeState");
  if (c.failed()) return c.reject();
  c.answer(desktop_status(*store, *watcher, *bridge));
}

void day_envelope(Call& c) {
  std::string day = c.args.text("day");
  auto store = c.state<Store>("store");
  auto watcher = c.state<Watcher>("watcherState");
  if (c.failed()) return c.reject();
  c.answer(day_envelope(*store, *watcher, day));
}

void set_tracking(Call& c) {
  bool enabled = c.args.boolean("enabled");
  auto store = c.state<Store>("store");
  auto watcher = c.state<Watcher>("watcherState");
  if (c.failed()) return c.reject();
  Result<void> written = store->set_setting("trackingEnabled", enabled ? "1" : "0");
  Result<void> prompted = store->set_setting("trackingPrompted", "1");
  if (written.ok()) written = std::move(prompted);
  // The switch holds for this run even when it could not be saved, as the tray's items do;
  // the rejection tells the page that it was not saved. Switching off leaves a pause as it was.
  watcher->tracking_enabled.store(enabled);
  if (enabled) watcher->paused.store(false);
  if (c.env.app) c.env.app->refresh_tray_menu();
  c.answer_write(written);
}

void open_external(Call& c) {
  std::string url = c.args.text("url");
  if (c.failed()) return c.reject();
  if (open_allowed(url)) open_detached({"xdg-open", url});
  c.answer(nullptr);
}

void set_bridge_key(Call& c) {
  std::string key = c.args.text("key");
  auto store = c.state<Store>("store");
  if (c.failed()) return c.reject();
  // Only the digest is kept; the bridge compares the digest of the presented token with it.
  c.answer_write(store->set_setting("bridgeKey", bridge_key_digest(key)));
}

void take_pending_deep_link(Call& c) {
  auto pending = c.state<PendingDeepLink>("pending");
  if (c.failed()) return c.reject();
  std::optional<std::string> url = pending->take();
  c.answer(url ? json::Out(*url) : json::Out(nullptr));
}

void get_drafts(Call& c) {
  std::string day = c.args.text("day");
  auto store = c.state<Store>("store");
  if (c.failed()) return c.reject();
  c.answer(drafts_json(store->visible_drafts(day)));
}

void draft_feedback(Call& c) {
  std::string id = c.args.text("id");
  std::string status = c.args.text("status");
  auto candidate = c.args.optional<std::string>("candidateId", json::read_string);
  auto store = c.state<Store>("store");
  if (c.failed()) return c.reject();
  c.answer_write(draft_feedback(*store, id, status, candidate));
}

void mark_drafts_pushed(Call& c) {
  auto ids = c.args.required<std::vector<std::string>>("ids", read_text_list);
  auto store = c.state<Store>("store");
  if (c.failed()) return c.reject();
  c.answer_write(store->mark_pending_pushed(ids));
}

void purge_removed_drafts(Call& c) {
  auto ids = c.args.required<std::vector<std::string>>("ids", read_text_list);
  auto store = c.state<Store>("store");
  if (c.failed()) return c.reject();
  c.answer_write(store->delete_removed_drafts(ids));
}

struct NowCommand {
  std::string_view name;
  void (*run)(Call&);
};

constexpr NowCommand kNowCommands[] = {
    {"app_url", app_url},
    {"bridge_info", bridge_info},
    {"day_envelope", day_envelope},
    {"desktop_status", desktop_status},
    {"draft_feedback", draft_feedback},
    {"get_drafts", get_drafts},
    {"mark_drafts_pushed", mark_drafts_pushed},
    {"mark_tracking_prompted", mark_tracking_prompted},
    {"open_external", open_external},
    {"open_screen_settings", open_screen_settings},
    {"purge_removed_drafts", purge_removed_drafts},
    {"set_bridge_key", set_bridge_key},
    {"set_paused", set_paused},
    {"set_tracking", set_tracking},
    {"shell_version", shell_version},
    {"take_pending_deep_link", take_pending_deep_link},
};

// A fatal store error ends the command, not the agent: it is written to standard error and
// the call is rejected with its text.
template <typename Body>
void guarded(Responder& r, Body&& body) {
  try {
    body();
  } catch (const FatalError& e) {
    const std::string text = fatal_text(e);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    r.reject_text(text);
  }
}

using TaskBody = void (*)(const std::string&, const InvokeArgs&, Responder&, const StateRegistry&);

void spawn_command(const std::string& name, TaskBody body, InvokeArgs& args, Responder& responder,
                   const CommandEnv& env) {
  // std::function needs a copyable callable; the call's parts travel behind shared_ptrs.
  auto r = std::make_shared<Responder>(std::move(responder));
  auto call = std::make_shared<InvokeArgs>(std::move(args));
  const StateRegistry* states = &env.states;
  try {
    env.tasks.spawn(
        [name, body, call, r, states] { guarded(*r, [&] { body(name, *call, *r, *states); }); });
  } catch (const FatalError& e) {
    r->reject_text(fatal_text(e));
  } catch (const std::exception& e) {
    r->reject_text(e.what());
  }
}

}  // namespace

bool dispatch_command(const std::string& name, InvokeArgs& args, Responder& responder,
                      const CommandEnv& env) {
  if (name == "generate_drafts") {
    spawn_command(name, generate_drafts, args, responder, env);
    return true;
  }
  if (name == "pending_activity") {
    spawn_command(name, pending_activity, args, responder, env);
    return true;
  }
  for (const NowCommand& cmd : kNowCommands) {
    if (cmd.name != name) continue;
    Call call{Args(name, args), responder, env};
    guarded(responder, [&] { cmd.run(call); });
    return true;
  }
  return false;
}

}  // namespace corvane
