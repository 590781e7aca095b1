// Helpers of the bridge tests: the bodies of span batches and the check of the answer's
// headers.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "http_client.h"

namespace corvane::testing {

// The five cross-origin headers of every answer, in their order.
inline const std::vector<std::pair<std::string, std::string>> kCors = {
    {"content-type", "application/json"},
    {"access-control-allow-origin", "*"},
    {"access-control-allow-methods", "GET, POST, OPTIONS"},
    {"access-control-allow-headers", "authorization, content-type"},
    {"access-control-allow-private-network", "true"},
};

inline std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The five headers first, in their order, then nothing but the server's framing, each once.
inline void expect_headers(const HttpHeaders& headers) {
  ASSERT_GE(headers.size(), kCors.size());
  for (size_t i = 0; i < kCors.size(); ++i) {
    EXPECT_EQ(headers[i], kCors[i]) << i;
  }
  std::set<std::string> framing = {"content-length", "date", "connection"};
  for (size_t i = kCors.size(); i < headers.size(); ++i) {
    EXPECT_EQ(framing.erase(lower(headers[i].first)), 1u)
        << "unexpected header " << headers[i].first << ": " << headers[i].second;
  }
}

inline std::string span_json(const std::string& host, Timestamp start, Timestamp end,
                             const std::string& title = "Page") {
  json::Out s = json::Out::object();
  s["host"] = host;
  s["title"] = title;
  s["startTs"] = start;
  s["endTs"] = end;
  return json::write(s);
}

inline std::string batch_json(const std::vector<std::string>& spans) {
  std::string out = R"({"spans":[)";
  for (size_t i = 0; i < spans.size(); ++i) out += (i ? "," : "") + spans[i];
  return out + "]}";
}

// A time `minutes_ago` minutes before now.
inline Timestamp recent(int minutes_ago) { return now_ms() - minutes_ago * 60000; }

}  // namespace corvane::testing
