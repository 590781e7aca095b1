#include <glib.h>

#include "bridge/bridge.h"
#include "common/app_handle.h"
#include "common/crypto.h"
#include "common/text.h"
#include "store/store.h"
#include "watcher/watcher.h"

namespace corvane {

namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kDigestPrefix = "sha256:";

BridgeReply reply(uint16_t status, std::string body) { return {status, std::move(body)}; }
BridgeReply preflight() { return reply(204, ""); }
BridgeReply not_found() { return reply(404, R"({"error":"NotFound"})"); }
BridgeReply bad_token() { return reply(401, R"({"error":"BadToken"})"); }
BridgeReply opened() { return reply(200, R"({"opened":true})"); }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
  }
  return true;
}

bool ends_in_white_space(std::string_view s) {
  std::string_view t = text::trim(s);
  if (t.empty()) return !s.empty();
  return t.data() + t.size() != s.data() + s.size();
}

BodyRead read_body(BridgeRequest& request) {
  if (!request.read_body) return {};
  return request.read_body(MAX_BRIDGE_BODY_BYTES);
}

bool path_char_allowed(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("/-_.?=&%+").find(c) != std::string_view::npos;
}

// Invariant: a path that passes holds no quote, backslash or line break, so it cannot end
// the quoted text of the navigation script.
bool path_accepted(std::string_view path) {
  if (path.empty() || path.size() > MAX_OPEN_PATH_BYTES) return false;
  if (path[0] != '/' || (path.size() > 1 && path[1] == '/')) return false;
  for (char c : path) {
    if (!path_char_allowed(c)) return false;
  }
  return true;
}

bool scheme_char(char c) { return g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.'; }

// The path of `url`, then "?" and the query when it has one; the fragment is left out. The
// pieces are taken exactly as the page reports them, with no decoding or normalising of
// escapes, so that they compare byte for byte with a requested path. The empty text when
// `url` does not begin with a scheme.
std::string current_location(std::string_view url) {
  url = url.substr(0, url.find('#'));
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || !g_ascii_isalpha(url[0])) return "";
  for (char c : url.substr(0, colon)) {
    if (!scheme_char(c)) return "";
  }
  std::string_view rest = url.substr(colon + 1);
  const bool has_authority = rest.substr(0, 2) == "//";
  if (has_authority) {
    rest.remove_prefix(2);
    const size_t end = rest.find_first_of("/?");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  const size_t query = rest.find('?');
  std::string location(rest.substr(0, query));
  // A hierarchical URL with an authority and no path stands for the root path.
  if (location.empty() && has_authority) location = "/";
  if (query != std::string_view::npos) location.append(rest.substr(query));
  return location;
}

BridgeReply open_window(BridgeRequest& request, BridgeState& state, AppHandle& app) {
  // A body that is not an OpenRequest means no path. A read that broke off still offers the
  // bytes that arrived before.
  std::optional<std::string> path;
  if (auto value = json::parse(read_body(request).bytes); value.ok()) {
    if (auto open = read_open_request(value.value()); open.ok()) path = open->path;
  }

  std::lock_guard<std::mutex> lock(state.handling);
  // The window operations report false when there is no window "main".
  if (!app.show_window()) return opened();
  app.unminimize_window();
  app.focus_window();
  if (!path || !path_accepted(*path)) return opened();

  std::optional<std::string> url = app.window_url();
  std::string location = url ? current_location(*url) : std::string();
  if (location != *path) app.eval_script("window.location.assign('" + *path + "')");
  return opened();
}

// True when the first authorization header carries "Bearer " and a token whose digest is
// the stored one.
bool token_accepted(const BridgeRequest& request, const std::string& stored) {
  const std::pair<std::string, std::string>* header = nullptr;
  for (const auto& h : request.headers) {
    if (ascii_iequal(h.first, "authorization")) {
      header = &h;
      break;
    }
  }
  if (!header) return false;
  std::string_view value = header->second;
  if (value.substr(0, kBearer.size()) != kBearer) return false;
  std::string_view token = value.substr(kBearer.size());
  // Header values arrive trimmed, so a key that is empty or ends in white space can never
  // be presented; keep that true whatever the transport trims.
  if (token.empty() || ends_in_white_space(token)) return false;
  // Only the digest form is ever stored by the agent; a value in another form never matches.
  if (std::string_view(stored).substr(0, kDigestPrefix.size()) != kDigestPrefix) return false;
  return constant_time_equal(bridge_key_digest(token), stored);
}

// The answer of /spans that its headers and the tracking state settle (bad token, paused),
// or nullopt when the body is to be read.
std::optional<BridgeReply> spans_answer_before_body(const BridgeRequest& request, Store& store,
                                                    Watcher& watcher) {
  std::optional<std::string> stored = store.get_setting("bridgeKey");
  if (!stored || !token_accepted(request, *stored)) return bad_token();
  if (!watcher.tracking_enabled.load() || watcher.paused.load()) {
    return reply(200, R"({"accepted":0,"paused":true})");
  }
  return std::nullopt;
}

BridgeReply ingest_spans(BridgeRequest& request, Store& store, Watcher& watcher,
                         BridgeState& state) {
  if (auto answer = spans_answer_before_body(request, store, watcher)) return *answer;

  BodyRead body = read_body(request);
  if (body.failed) return reply(400, R"({"error":"BadBody"})");
  Result<SpanBatch> batch = parse_span_batch(body.bytes);
  if (!batch.ok()) return reply(400, R"({"error":"BadJson"})");

  std::lock_guard<std::mutex> lock(state.handling);
  Result<size_t> accepted = ingest_web_spans(store, std::move(batch.value()));
  // The client keeps a batch that was not accepted and sends it again; the spans stored
  // before the failure then count without being stored twice.
  if (!accepted.ok()) return reply(503, R"({"error":"StoreUnavailable"})");
  if (*accepted > 0) state.last_web_span_ts.store(now_ms());
  return reply(200, "{\"accepted\":" + std::to_string(*accepted) + "}");
}

}  // namespace

Result<OpenRequest> read_open_request(const json::Value& v) {
  OpenRequest open;
  auto problem =
      json::read_record(v, "OpenRequest", {json::optional_string_field("path", open.path)});
  if (problem) return err(*problem);
  return open;
}

BridgeReply handle_bridge_request(BridgeRequest& request, Store& store, Watcher& watcher,
                                  BridgeState& state, AppHandle& app) {
  const std::string& method = request.method;
  const std::string& target = request.target;
  if (method == "OPTIONS") return preflight();
  if (method == "GET") {
    if (target == "/health") return reply(200, R"({"app":"corvane-desktop"})");
    return not_found();
  }
  if (method == "POST") {
    if (target == "/open") return open_window(request, state, app);
    if (target == "/spans") return ingest_spans(request, store, watcher, state);
  }
  return not_found();
}

bool bridge_route_reads_body(const BridgeRequest& request, Store& store, Watcher& watcher) {
  if (request.method != "POST") return false;
  if (request.target == "/open") return true;
  if (request.target == "/spans") return !spans_answer_before_body(request, store, watcher);
  return false;
}

BridgeResponse bridge_response(uint16_t status, std::string body) {
  return BridgeResponse{status,
                        {{"content-type", "application/json"},
                         {"access-control-allow-origin", "*"},
                         {"access-control-allow-methods", "GET, POST, OPTIONS"},
                         {"access-control-allow-headers", "authorization, content-type"},
                         {"access-control-allow-private-network", "true"}},
                        std::move(body)};
}

}  // namespace corvane
