#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "store/store.h"
#include "support.h"

namespace corvane {
namespace {

// This binary is its own process, so switching the zone here touches no other test.
void use_zone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

using testing::utc_time_ms;

constexpr Timestamp kMin = std::numeric_limits<Timestamp>::min();
constexpr Timestamp kMax = std::numeric_limits<Timestamp>::max();

TEST(DayKey, UtcDatesAndYearForms) {
  use_zone("UTC");
  struct Case {
    Timestamp ts;
    const char* want;
  };
  const Case cases[] = {
      {0, "1970-01-01"},
      {-1, "1969-12-31"},
      {utc_time_ms(2026, 3, 7, 23, 59, 59) + 999, "2026-03-07"},
      {utc_time_ms(2026, 3, 8), "2026-03-08"},
      {utc_time_ms(2024, 2, 29, 12), "2024-02-29"},
      {utc_time_ms(999, 3, 7, 12), "0999-03-07"},
      {utc_time_ms(0, 1, 1), "0000-01-01"},
      {utc_time_ms(0, 1, 1) - 1, "-0001-12-31"},
      {utc_time_ms(-44, 3, 15), "-0044-03-15"},
      {utc_time_ms(9999, 12, 31, 23, 59, 59) + 999, "9999-12-31"},
      {utc_time_ms(10000, 1, 1), "+10000-01-01"},
      {utc_time_ms(-262143, 1, 1), "-262143-01-01"},
      {utc_time_ms(-262143, 1, 1) - 1, ""},
      {utc_time_ms(262142, 12, 31, 23, 59, 59) + 999, "+262142-12-31"},
      {utc_time_ms(262143, 1, 1), ""},
      {kMin, ""},
      {kMax, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(day_key(c.ts), c.want) << "ts=" << c.ts;
  }
}

TEST(DayKey, ZoneWestOfUtc) {
  use_zone("EST5");
  EXPECT_EQ(day_key(0), "1969-12-31");
  EXPECT_EQ(day_key(utc_time_ms(2026, 3, 7, 4, 59, 59) + 999), "2026-03-06");
  EXPECT_EQ(day_key(utc_time_ms(2026, 3, 7, 5)), "2026-03-07");
  EXPECT_EQ(day_key(kMin), "");
  EXPECT_EQ(day_key(kMax), "");
  use_zone("UTC");
  EXPECT_EQ(day_key(0), "1970-01-01");
}

TEST(DayKey, ZoneEastOfUtc) {
  use_zone("Asia/Tokyo");
  EXPECT_EQ(day_key(0), "1970-01-01");
  EXPECT_EQ(day_key(utc_time_ms(2026, 3, 7, 15)), "2026-03-08");
}

TEST(DayKey, DaylightSavingDaysKeepOneKey) {
  use_zone("America/New_York");
  struct Case {
    Timestamp local_midnight_utc;       // the day's first instant
    Timestamp next_local_midnight_utc;  // the next day's first instant
    const char* prev_key;
    const char* key;
    const char* next_key;
  };
  const Case cases[] = {
      {utc_time_ms(2026, 3, 8, 5), utc_time_ms(2026, 3, 9, 4), "2026-03-07", "2026-03-08",
       "2026-03-09"},  // 23 h
      {utc_time_ms(2026, 11, 1, 4), utc_time_ms(2026, 11, 2, 5), "2026-10-31", "2026-11-01",
       "2026-11-02"},  // 25 h
  };
  for (const Case& c : cases) {
    EXPECT_EQ(day_key(c.local_midnight_utc - 1), c.prev_key);
    for (Timestamp ts = c.local_midnight_utc; ts < c.next_local_midnight_utc; ts += 15 * 60000) {
      ASSERT_EQ(day_key(ts), c.key) << "ts=" << ts;
    }
    EXPECT_EQ(day_key(c.next_local_midnight_utc - 1), c.key);
    EXPECT_EQ(day_key(c.next_local_midnight_utc), c.next_key);
  }
}

TEST(DayKey, FollowsAZoneChangeByItself) {
  use_zone("UTC");
  const Timestamp ts = utc_time_ms(2026, 7, 15, 23);
  EXPECT_EQ(day_key(ts), "2026-07-15");
  // No tzset here and no one else to look the zone up: day_key does, within a second.
  setenv("TZ", "<+02>-2", 1);
  EXPECT_TRUE(
      testing::eventually([&] { return day_key(ts) == "2026-07-16"; }, std::chrono::seconds(5)))
      << day_key(ts);
  EXPECT_EQ(day_key(utc_time_ms(2026, 7, 15, 21, 59, 59) + 999), "2026-07-15");
}

}  // namespace
}  // namespace corvane
