// The web-span ingest on a real store, the strict batch reader and the port grammar.
#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <string>

#include "bridge/bridge.h"
#include "store/store.h"
#include "support.h"

namespace corvane {
namespace {

using corvane::testing::TempDir;

// A fixed clock for the ingest: 2025-03-04 around noon UTC.
constexpr Timestamp kNow = 1741089600000;
constexpr Timestamp kMin = WEB_SPAN_MIN_MS;

// The count of an ingest that the store did not fail.
std::optional<size_t> accepted(const Result<size_t>& r) {
  if (!r.ok()) return std::nullopt;
  return *r;
}

WebSpan span(std::string host, Timestamp start, Timestamp end, std::string title = "Page") {
  return WebSpan{std::move(host), std::move(title), start, end};
}

class IngestTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::shared_ptr<Store> store_ = open_store(dir_.path());

  std::vector<Span> rows_of(Timestamp ts) { return store_->spans_for_day(day_key(ts)); }
};

TEST_F(IngestTest, AcceptsAndSkipsByLengthFutureBoundAndHost) {
  const Timestamp s = kNow - 3 * 3600000;
  struct Case {
    const char* what;
    WebSpan span;
    bool stored;
  };
  const Case cases[] = {
      {"59999 ms", span("a.com", s, s + 59999), false},
      {"60000 ms", span("b.com", s, s + 60000), true},
      {"43200000 ms", span("c.com", kNow - WEB_SPAN_MAX_MS, kNow), true},
      {"43200001 ms", span("d.com", kNow - WEB_SPAN_MAX_MS - 1, kNow), false},
      {"end before start", span("e.com", s + kMin, s), false},
      {"difference past 64 bits",
       span("f.com", std::numeric_limits<Timestamp>::min(), std::numeric_limits<Timestamp>::max()),
       false},
      {"end at now + 60000", span("g.com", kNow, kNow + 60000), true},
      {"end at now + 60001", span("h.com", kNow + 1, kNow + 60001), false},
      {"host of 100 bytes", span(std::string(96, 'i') + ".com", s + 1, s + 1 + kMin), true},
      {"host of 101 bytes", span(std::string(97, 'j') + ".com", s + 2, s + 2 + kMin), false},
      {"100 bytes once trimmed",
       span("  \t" + std::string(96, 'k') + ".com \n", s + 3, s + 3 + kMin), true},
      // "É" lower-cases to the two bytes of "é": 98 + 1 + 2 = 101 bytes.
      {"101 bytes after lower-casing", span(std::string(98, 'l') + ".\u00c9", s + 4, s + 4 + kMin),
       false},
      {"white-space host", span(" \t\u00a0\n", s + 5, s + 5 + kMin), false},
      {"empty host", span("", s + 6, s + 6 + kMin), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto store = open_store(dir.path());
    EXPECT_EQ(accepted(ingest_web_spans(*store, SpanBatch{{c.span}}, kNow)), c.stored ? 1u : 0u);
    EXPECT_EQ(store->spans_for_day(day_key(c.span.start_ts)).size(), c.stored ? 1u : 0u);
  }
}

TEST_F(IngestTest, StoresNormalisedHostTitleAndKey) {
  const Timestamp s = kNow - 3600000;
  std::string long_title;
  for (int i = 0; i < 200; ++i) long_title += "\u00e9";  // 200 two-byte characters
  SpanBatch batch{{span("  Docs.Example.COM \t", s, s + kMin, "  Design\t\tdoc \n review  "),
                   span("\u00c9COLE.fr", s + 1, s + 1 + kMin, long_title),
                   span("x.org", s + 2, s + 2 + kMin, " \t ")}};
  ASSERT_EQ(accepted(ingest_web_spans(*store_, batch, kNow)), 3u);

  auto rows = rows_of(s);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].app, "web");
  EXPECT_EQ(rows[0].signal_key, "web::docs.example.com");
  EXPECT_EQ(rows[0].title, "Design doc review");
  EXPECT_EQ(rows[0].start_ts, s);
  EXPECT_EQ(rows[0].end_ts, s + kMin);
  EXPECT_EQ(rows[1].signal_key, "web::\u00e9cole.fr");
  EXPECT_EQ(rows[1].title, long_title.substr(0, 320));  // the first 160 characters
  EXPECT_EQ(rows[2].title, "");
}

TEST_F(IngestTest, ResentSpansCountEveryTimeButAreStoredOnce) {
  const Timestamp s = kNow - 3600000;
  SpanBatch batch{
      {span("a.com", s, s + kMin), span("A.com ", s, s + 2 * kMin), span("b.com", s, s + kMin)}};
  EXPECT_EQ(accepted(ingest_web_spans(*store_, batch, kNow)), 3u);
  EXPECT_EQ(accepted(ingest_web_spans(*store_, batch, kNow)), 3u);
  auto rows = rows_of(s);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].end_ts + rows[1].end_ts, 2 * (s + kMin));  // the first of a.com kept
  EXPECT_EQ(accepted(ingest_web_spans(*store_, SpanBatch{}, kNow)), 0u);
}

TEST_F(IngestTest, SpanAcrossMidnightIsStoredUnderTheDayOfItsStart) {
  std::tm local{};
  local.tm_year = 2025 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_isdst = -1;
  const Timestamp midnight = static_cast<Timestamp>(std::mktime(&local)) * 1000;
  const Timestamp start = midnight - 10 * 60000;
  const Timestamp end = midnight + 20 * 60000;
  ASSERT_NE(day_key(start), day_key(end));

  ASSERT_EQ(accepted(ingest_web_spans(*store_, SpanBatch{{span("a.com", start, end)}}, end + 3600000)),
            1u);
  EXPECT_EQ(rows_of(start).size(), 1u);
  EXPECT_EQ(rows_of(end).size(), 0u);
}

TEST(SpanBatchReader, AcceptsObjectAndArrayForms) {
  const char* bodies[] = {
      R"({"spans":[{"host":"a","title":"t","startTs":1,"endTs":2}]})",
      R"({"other":1,"spans":[{"endTs":2,"startTs":1,"title":"t","host":"a","x":null}]})",
      R"([[["a","t",1,2]]])",
      R"({"spans":[["a","t",1,2]]})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto batch = parse_span_batch(body);
    ASSERT_TRUE(batch.ok()) << batch.error();
    ASSERT_EQ(batch->spans.size(), 1u);
    EXPECT_EQ(batch->spans[0].host, "a");
    EXPECT_EQ(batch->spans[0].title, "t");
    EXPECT_EQ(batch->spans[0].start_ts, 1);
    EXPECT_EQ(batch->spans[0].end_ts, 2);
  }
  auto empty = parse_span_batch(R"({"spans":[]})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->spans.empty());
}

TEST(SpanBatchReader, RefusesTheWholeBatchForOneBadElement) {
  const char* bodies[] = {
      "",
      "{",
      "{}",
      "[]",
      R"({"spans":null})",
      R"({"spans":[],"spans":[]})",
      R"({"spans":[{"host":"a","title":"t","startTs":1.5,"endTs":2}]})",
      R"({"spans":[{"host":"a","title":"t","startTs":1.0,"endTs":2}]})",
      R"({"spans":[{"host":"a","title":"t","startTs":"1","endTs":2}]})",
      R"({"spans":[{"host":"a","title":"t","startTs":1}]})",
      R"({"spans":[{"host":null,"title":"t","startTs":1,"endTs":2}]})",
      R"({"spans":[{"host":"a","host":"b","title":"t","startTs":1,"endTs":2}]})",
      R"({"spans":[{"host":"a","title":"t","startTs":9223372036854775808,"endTs":2}]})",
      R"({"spans":[["a","t",1]]})",
      R"({"spans":[["a","t",1,2,3]]})",
      R"({"spans":[{"host":"a","title":"t","startTs":1,"endTs":2},{"host":"b"}]})",
      R"([[],[]])",
  };
  for (const char* body : bodies) {
    EXPECT_FALSE(parse_span_batch(body).ok()) << body;
  }
}

TEST(BridgePort, FollowsTheDecimalGrammar) {
  struct Case {
    std::optional<std::string> text;
    uint16_t port;
  };
  const Case cases[] = {
      {std::nullopt, 43117},
      {"8080", 8080},
      {"+8080", 8080},
      {"0", 0},
      {"007", 7},
      {"65535", 65535},
      {"65536", 43117},
      {"99999999999999999999", 43117},
      {" 8080", 43117},
      {"8080 ", 43117},
      {"-1", 43117},
      {"+", 43117},
      {"++1", 43117},
      {"", 43117},
      {"abc", 43117},
      {"0x10", 43117},
      {"80a", 43117},
      {"\xff", 43117},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bridge_port_from(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt),
              c.port)
        << (c.text ? *c.text : "(unset)");
  }
}

}  // namespace
}  // namespace corvane
