#include <limits>

#include "bridge/bridge.h"
#include "common/text.h"
#include "store/store.h"
#include "watcher/watcher.h"

namespace corvane {

Result<WebSpan> read_web_span(const json::Value& v) {
  WebSpan span;
  auto problem = json::read_record(
      v, "WebSpan",
      {json::string_field("host", span.host), json::string_field("title", span.title),
       json::i64_field("startTs", span.start_ts), json::i64_field("endTs", span.end_ts)});
  if (problem) return err(*problem);
  return span;
}

Result<SpanBatch> read_span_batch(const json::Value& v) {
  SpanBatch batch;
  json::Field spans{"spans", false, [&batch](const json::Value& list) {
                      auto r = json::read_list<WebSpan>(list, read_web_span);
                      if (!r.ok()) return std::optional<std::string>(r.error());
                      batch.spans = std::move(r.value());
                      return std::optional<std::string>();
                    }};
  auto problem = json::read_record(v, "SpanBatch", {spans});
  if (problem) return err(*problem);
  return batch;
}

Result<SpanBatch> parse_span_batch(std::string_view body) {
  auto value = json::parse(body);
  if (!value.ok()) return err(value.error());
  return read_span_batch(value.value());
}

namespace {

// end - start as the true difference, checked against the inclusive length limits. A
// difference that does not fit in 64 bits lies far outside them.
bool length_accepted(Timestamp start, Timestamp end) {
  Timestamp length = 0;
  if (__builtin_sub_overflow(end, start, &length)) return false;
  return length >= WEB_SPAN_MIN_MS && length <= WEB_SPAN_MAX_MS;
}

Timestamp saturating_add(Timestamp a, Timestamp b) {
  Timestamp out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<Timestamp>::max();
  return out;
}

}  // namespace

size_t ingest_web_spans(Store& store, SpanBatch batch, Timestamp now) {
  const Timestamp bound = saturating_add(now, WEB_SPAN_FUTURE_MS);
  size_t count = 0;
  for (const WebSpan& span : batch.spans) {
    std::string host = text::to_lower(text::trim(span.host));
    if (!length_accepted(span.start_ts, span.end_ts)) continue;
    if (host.empty() || host.size() > MAX_HOST_BYTES) continue;
    if (span.end_ts > bound) continue;
    // Same whitespace collapse and character cut as window titles, without the window-only
    // counter and application-suffix rules.
    std::string title = collapse_and_cut_title(span.title);
    // A span that is already stored fails the unique index on (signal_key, start_ts) of web
    // rows; the insert ignores that and the span still counts.
    store.insert_span(day_key(span.start_ts), "web", title, "web::" + host, span.start_ts,
                      span.end_ts);
    ++count;
  }
  return count;
}

size_t ingest_web_spans(Store& store, SpanBatch batch) {
  return ingest_web_spans(store, std::move(batch), now_ms());
}

}  // namespace corvane
