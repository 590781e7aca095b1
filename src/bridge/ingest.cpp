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

}  // namespace

Result<size_t> ingest_web_spans(Store& store, SpanBatch batch, Timestamp now) {
  const Timestamp bound = sat_add(now, WEB_SPAN_FUTURE_MS);
  size_t count = 0;
  for (const WebSpan& span : batch.spans) {
    std::string host = text::to_lower(text::trim(span.host));
    if (!length_accepted(span.start_ts, span.end_ts)) continue;
    if (host.empty() || host.size() > MAX_HOST_BYTES) continue;
    if (span.end_ts > bound) continue;
    // Same whitespace collapse and character cut as window titles, without the window-only
    // counter and application-suffix rules.
    std::string title = collapse_and_cut_title(span.title);
    // A span that is already stored is success for the store and still counts. Any other
    // failure ends the batch: the spans before it stay stored.
    Result<void> stored = store.insert_span(day_key(span.start_ts), "web", title, "web::" + host,
                                            span.start_ts, span.end_ts);
    if (!stored.ok()) return err(stored.error());
    ++count;
  }
  return count;
}

Result<size_t> ingest_web_spans(Store& store, SpanBatch batch) {
  return ingest_web_spans(store, std::move(batch), now_ms());
}

}  // namespace corvane
