// A real activity store in a temporary folder, with helpers to fill one day of it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "classify/classify.h"
#include "common/fatal.h"
#include "store/store.h"
#include "support.h"

namespace corvane::testing {

inline constexpr const char* kDay = "2026-03-02";
// 2026-03-02 00:00 UTC; the day column is written explicitly, so the time zone plays no part.
inline constexpr Timestamp kMidnight = 1772409600000;
inline constexpr int64_t kMin = 60000;

// The timestamp of hh:mm on the test day.
inline Timestamp at(int h, int m) { return kMidnight + (h * 60 + m) * kMin; }

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() { fresh(); }

  // Starts over with an empty store in a new folder.
  void fresh() {
    store_.reset();
    dir_ = std::make_unique<TempDir>();
    store_ = open_store(dir_->path());
  }

  Store& store() { return *store_; }

  void span(const std::string& app, const std::string& title, const std::string& key,
            Timestamp start, Timestamp end) {
    store_->insert_span(kDay, app, title, key, start, end);
  }
  void web(const std::string& host, const std::string& title, Timestamp start, Timestamp end) {
    store_->insert_span(kDay, "web", title, "web::" + host, start, end);
  }

  // A stored draft of the test day with the given id, candidate, status and window.
  void stored_draft(const std::string& id, const std::string& candidate, const std::string& status,
                    std::vector<std::string> keys = {}, Timestamp start = 0, Timestamp end = 0) {
    Draft d;
    d.id = id;
    d.day = kDay;
    d.candidate_id = candidate;
    d.start_ts = start;
    d.end_ts = end;
    d.duration_min = sat_sub(end, start) / kMin;
    d.confidence = 1.0;
    d.source = "rule";
    d.status = "pending";
    d.signal_keys = std::move(keys);
    std::vector<Draft> existing = store_->drafts_by_status(kDay, "pending");
    existing.push_back(d);
    store_->replace_pending_drafts(kDay, existing);
    if (status != "pending") store_->set_draft_status(id, status);
  }

  // Runs SQL on the database through a second connection (to break a table on purpose).
  void exec_sql(const std::string& sql) {
    ASSERT_EQ(testing::run_sql(dir_->path() / "activity.db", sql), std::nullopt);
  }

  // The message of the FatalError that `body` throws, or "" when it throws none.
  template <typename F>
  static std::string fatal_message(F body) {
    try {
      body();
    } catch (const FatalError& e) {
      return e.message();
    }
    return "";
  }

  static std::map<std::string, int64_t> minutes_by_key(const std::vector<ActivityGroup>& gs) {
    std::map<std::string, int64_t> out;
    for (const ActivityGroup& g : gs) out[g.key] = g.minutes;
    return out;
  }

  static const ActivityGroup* find_group(const std::vector<ActivityGroup>& gs,
                                         const std::string& key) {
    for (const ActivityGroup& g : gs) {
      if (g.key == key) return &g;
    }
    return nullptr;
  }

  std::unique_ptr<TempDir> dir_;
  std::shared_ptr<Store> store_;
};

}  // namespace corvane::testing
