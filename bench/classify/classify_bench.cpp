// Times build_drafts, in both modes, on synthetic days of 1,000, 10,000 and 100,000 spans,
// beside the read of the day's spans alone. Prints one line per size and mode.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "classify/classify.h"
#include "common/text.h"
#include "store/store.h"

namespace {

using corvane::Timestamp;
constexpr const char* kDay = "2026-03-02";
constexpr Timestamp kDayStart = 1772409600000 + 7 * 3600000LL;  // 07:00
constexpr Timestamp kDayLength = 14 * 3600000LL;                // to 21:00

const char* kApps[] = {"Code",  "Terminal", "Slack",   "Thunderbird", "LibreOffice",
                       "Gimp",  "Inkscape", "Zoom",    "Evince",      "Nautilus",
                       "Figma", "Postman",  "DBeaver", "Spotify"};
const char* kBrowsers[] = {"Firefox", "Google Chrome", "Chromium"};

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<corvane::Store> store;
  std::vector<corvane::Candidate> candidates;
  std::vector<corvane::Assignment> assignments;
};

void exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, msg ? msg : "");
    std::exit(1);
  }
}

// A day of `n` spans: window spans one after another with short pauses, a third of them in
// browsers with web spans inside; titles drawn from a pool that grows with the day, so that
// there are many keys, most of them too small to stand alone.
Fixture make_day(size_t n) {
  Fixture f;
  char tmpl[] = "/tmp/classify-bench-XXXXXX";
  f.dir = mkdtemp(tmpl);
  f.store = corvane::open_store(f.dir);

  sqlite3* db = nullptr;
  sqlite3_open((f.dir / "activity.db").c_str(), &db);
  exec(db, "BEGIN");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO spans (day, app, title, signal_key, start_ts, end_ts) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                     -1, &ins, nullptr);
  auto insert = [&](const std::string& app, const std::string& title, const std::string& key,
                    Timestamp s, Timestamp e) {
    sqlite3_bind_text(ins, 1, kDay, -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, app.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 4, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 5, s);
    sqlite3_bind_int64(ins, 6, e);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  };

  std::mt19937_64 rng(42);
  const size_t titles_per_app = std::max<size_t>(4, n / 200);
  const size_t hosts = std::max<size_t>(8, n / 100);
  const Timestamp step = kDayLength / static_cast<Timestamp>(n);
  std::vector<std::string> keys;
  Timestamp t = kDayStart;
  size_t made = 0;
  while (made < n) {
    Timestamp len = step * 2 / 3 + static_cast<Timestamp>(rng() % (step / 2 + 1));
    Timestamp pause = static_cast<Timestamp>(rng() % (step / 4 + 1));
    if (rng() % 200 == 0) pause += 40 * 60000;  // now and then a long break
    if (rng() % 3 == 0 && made + 2 < n) {
      std::string app = kBrowsers[rng() % 3];
      std::string title = "Tab " + std::to_string(rng() % titles_per_app);
      std::string key = corvane::text::to_lower(app) + "::" + corvane::text::to_lower(title);
      insert(app, title, key, t, t + 2 * len);
      // Two web spans inside the browser window, one of them reaching past it.
      std::string host = "host" + std::to_string(rng() % hosts) + ".example";
      insert("web", "Page " + std::to_string(rng() % 7), "web::" + host, t, t + len);
      insert("web", "", "web::" + host, t + len, t + 2 * len + pause / 2);
      keys.push_back(key);
      keys.push_back("web::" + host);
      made += 3;
      t += 2 * len + pause;
    } else {
      std::string app = kApps[rng() % std::size(kApps)];
      std::string title = "Document " + std::to_string(rng() % titles_per_app);
      std::string key = corvane::text::to_lower(app) + "::" + corvane::text::to_lower(title);
      if (rng() % 10 == 0) key = corvane::text::to_lower(app);  // empty title
      insert(app, title, key, t, t + len);
      keys.push_back(key);
      made += 1;
      t += len + pause;
    }
  }
  sqlite3_finalize(ins);
  exec(db, "COMMIT");
  sqlite3_close(db);

  for (int i = 0; i < 6; ++i) f.candidates.push_back({"project-" + std::to_string(i)});
  // Rules for the bare application keys and for a share of the others.
  for (const char* app : kApps) {
    f.store->learn_rule(corvane::text::to_lower(app), f.candidates[rng() % f.candidates.size()].id,
                        1);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (size_t i = 0; i < keys.size(); i += 7) {
    f.store->learn_rule(keys[i], f.candidates[rng() % f.candidates.size()].id, 1);
  }
  for (size_t i = 3; i < keys.size() && f.assignments.size() < 40; i += 11) {
    f.assignments.push_back({keys[i], f.candidates[rng() % f.candidates.size()].id, 0.8});
  }
  return f;
}

template <typename F>
double median_ms(int runs, F body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    body();
    auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  const Timestamp now = kDayStart + kDayLength;
  double build_10k[2] = {0, 0};
  std::printf("%8s %6s %12s %14s %7s %8s %10s\n", "spans", "mode", "read ms", "build ms", "ratio",
              "drafts", "vs 10k");
  for (size_t n : {1000u, 10000u, 100000u}) {
    Fixture f = make_day(n);
    const int runs = n >= 100000 ? 3 : 9;
    size_t count = 0;
    double read = median_ms(runs, [&] { count = f.store->spans_for_day(kDay).size(); });
    for (int split = 0; split < 2; ++split) {
      size_t drafts = 0;
      double build = median_ms(runs, [&] {
        auto r = corvane::build_drafts(kDay, f.candidates, std::nullopt, f.assignments, split == 1,
                                       *f.store, now);
        drafts = r.ok() ? r->drafts.size() : 0;
      });
      if (n == 10000) build_10k[split] = build;
      char vs[32] = "";
      if (n == 100000 && build_10k[split] > 0) {
        std::snprintf(vs, sizeof vs, "%.1fx", build / build_10k[split]);
      }
      std::printf("%8zu %6s %12.2f %14.2f %6.2fx %8zu %10s\n", count, split ? "split" : "day", read,
                  build, build / read, drafts, vs);
    }
    f.store.reset();
    std::filesystem::remove_all(f.dir);
  }
  return 0;
}
