// Inserts per second of Store::insert_span on a database file on disk, once with the WAL
// journal (synchronous=NORMAL) and once with SQLite's default rollback journal. Every insert
// commits by itself, as the watcher's and the bridge's do. Then the cost of one day_key call
// and of one follow_time_zone call in the zone of the environment.
//
// Usage: store_bench [folder] [seconds per mode]
//   folder: where the temporary databases go (default: the current folder; it must be on
//   disk, not tmpfs, for the figures to mean anything).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/fatal.h"
#include "store/store.h"

namespace {

struct Figure {
  long inserts;
  double seconds;
};

Figure run(const std::filesystem::path& dir, bool wal, double seconds) {
  std::filesystem::remove_all(dir);
  auto store = corvane::open_store(dir, corvane::StoreOptions{.wal = wal});
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  long n = 0;
  auto now = start;
  while (now < until) {
    // 100 inserts between clock reads keep the clock out of the figure.
    for (int i = 0; i < 100; ++i, ++n) {
      const int64_t ts = 1767225600000 + n * 5000;
      store->insert_span("2026-01-01", "code", "main.cpp - corvane", "code::main.cpp - corvane", ts,
                         ts + 60000);
    }
    now = Clock::now();
  }
  const long stored = store->count_spans("2026-01-01");
  if (stored != n) std::fprintf(stderr, "warning: %ld of %ld rows stored\n", stored, n);
  store.reset();
  std::filesystem::remove_all(dir);
  return Figure{n, std::chrono::duration<double>(now - start).count()};
}

// Nanoseconds per call of `f(i)` over `calls` calls.
template <typename F>
double ns_per_call(long calls, F f) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  for (long i = 0; i < calls; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
}

void zone_figures() {
  const char* tz = std::getenv("TZ");
  std::size_t sink = 0;
  // One sample a second apart, so the conversions walk the zone's rules as the watcher does.
  const double key = ns_per_call(
      2000000, [&](long i) { sink += corvane::day_key(1767225600000 + i * 1000).size(); });
  const double follow = ns_per_call(200000, [](long) { corvane::follow_time_zone(); });
  std::printf("time zone (%s%s)\n", tz ? "TZ=" : "TZ unset, zone file /etc/localtime",
              tz ? tz : "");
  std::printf("  %-28s %10.1f ns/call\n", "day_key", key);
  std::printf("  %-28s %10.1f ns/call\n", "follow_time_zone", follow);
  if (sink == 0) std::fprintf(stderr, "warning: no day keys\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path base = argc > 1 ? argv[1] : std::filesystem::current_path();
  const double seconds = argc > 2 ? std::atof(argv[2]) : 1.5;
  const std::filesystem::path dir =
      base / ("store-bench-" + std::to_string(static_cast<long>(getpid())));
  try {
    const Figure wal = run(dir, true, seconds);
    const Figure rollback = run(dir, false, seconds);
    const double wal_rate = wal.inserts / wal.seconds;
    const double rollback_rate = rollback.inserts / rollback.seconds;
    std::printf("insert_span, one commit per insert, file in %s\n", base.c_str());
    std::printf("  %-28s %10.0f inserts/s  (%ld in %.2f s)\n", "WAL, synchronous=NORMAL", wal_rate,
                wal.inserts, wal.seconds);
    std::printf("  %-28s %10.0f inserts/s  (%ld in %.2f s)\n", "rollback journal (default)",
                rollback_rate, rollback.inserts, rollback.seconds);
    std::printf("  WAL / rollback: %.1fx\n", wal_rate / rollback_rate);
    zone_figures();
  } catch (const corvane::FatalError& e) {
    std::fprintf(stderr, "%s\n", corvane::fatal_text(e).c_str());
    std::filesystem::remove_all(dir);
    return 1;
  }
  return 0;
}
