#include <time.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "store/store.h"

namespace corvane {

namespace {

constexpr int64_t kMinYear = -262143;
constexpr int64_t kMaxYear = 262142;

// Floor division and its remainder, always 0 <= r < d for d > 0.
int64_t floor_div(int64_t a, int64_t d) {
  int64_t q = a / d;
  if (a % d != 0 && ((a < 0) != (d < 0))) --q;
  return q;
}

struct CivilDate {
  int64_t year;
  int month;
  int day;
};

// Days since 1970-01-01 to a date of the proleptic Gregorian calendar.
CivilDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The second of the monotonic clock in which the zone was last looked up; -1 before the first.
std::atomic<int64_t> zone_checked_second{-1};

// At most once a second across all threads, the zone is looked up again, so a changed zone
// reaches every caller within a second while a call in between costs one coarse clock read.
void follow_time_zone_now_and_then() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  const int64_t second = static_cast<int64_t>(now.tv_sec);
  int64_t seen = zone_checked_second.load(std::memory_order_relaxed);
  if (seen != second &&
      zone_checked_second.compare_exchange_strong(seen, second, std::memory_order_relaxed)) {
    follow_time_zone();
  }
}

}  // namespace

// glibc's tzset compares TZ with the text it last used and, with TZ unset, stats the zone
// file and reads it again only when its device, inode or modification time changed; it holds
// the library's zone lock, which localtime_r takes too, so a lookup on one thread never tears
// a conversion on another. localtime_r on its own reads the zone only once per process.
void follow_time_zone() { tzset(); }

std::string day_key(Timestamp ts) {
  follow_time_zone_now_and_then();
  const int64_t secs = floor_div(ts, 1000);
  const CivilDate utc = civil_from_days(floor_div(secs, 86400));
  if (utc.year < kMinYear || utc.year > kMaxYear) return std::string();

  // The zone's offset in force at this instant, daylight-saving time included.
  const time_t t = static_cast<time_t>(secs);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return std::string();
  const CivilDate date = civil_from_days(floor_div(secs + local.tm_gmtoff, 86400));

  char buf[32];
  if (date.year >= 0 && date.year <= 9999) {
    std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02d-%02d", date.year, date.month, date.day);
  } else {
    std::snprintf(buf, sizeof buf, "%+05" PRId64 "-%02d-%02d", date.year, date.month, date.day);
  }
  return buf;
}

}  // namespace corvane
