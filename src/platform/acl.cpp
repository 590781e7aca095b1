#include "platform/acl.h"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"

namespace corvane::platform {

namespace {

#include "platform/grants.inc"

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

struct UriDeleter {
  void operator()(GUri* u) const { g_uri_unref(u); }
};

// The remote patterns, parsed once. A pattern that does not parse admits nothing.
const std::vector<std::optional<Origin>>& parsed_entry_patterns() {
  static const std::vector<std::optional<Origin>> patterns = [] {
    std::vector<std::optional<Origin>> out;
    out.reserve(std::size(kGrantEntries));
    for (const GrantEntryDef& e : kGrantEntries) {
      out.push_back(e.context == GrantContext::kRemote ? origin_of(e.remote_pattern)
                                                       : std::nullopt);
    }
    return out;
  }();
  return patterns;
}

}  // namespace

std::span<const GrantEntryDef> grants_for(std::string_view key) {
  auto it = std::lower_bound(std::begin(kGrantKeys), std::end(kGrantKeys), key,
                             [](const GrantKeyDef& k, std::string_view v) { return k.key < v; });
  if (it == std::end(kGrantKeys) || it->key != key) return {};
  return std::span<const GrantEntryDef>(kGrantEntries + it->first, it->count);
}

std::span<const GrantKeyDef> grant_keys() { return kGrantKeys; }

std::span<const std::string_view> remote_origins() { return kRemoteOrigins; }

std::optional<Origin> origin_of(std::string_view url) {
  std::string text(url);
  // Only the scheme and the authority make the origin, so the path, query and fragment are
  // cut off before parsing: GLib refuses text there that web pages keep as it is (a bare "%"
  // in "?q=100%"), and such a page would otherwise lose its origin.
  if (size_t colon = text.find(':');
      colon != std::string::npos && text.compare(colon, 3, "://") == 0) {
    if (size_t end = text.find_first_of("/?#", colon + 3); end != std::string::npos) {
      text.resize(end);
    }
  }
  GError* error = nullptr;
  std::unique_ptr<GUri, UriDeleter> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error));
  if (!uri) {
    g_clear_error(&error);
    return std::nullopt;
  }
  const char* host = g_uri_get_host(uri.get());
  if (host == nullptr || *host == '\0') return std::nullopt;
  Origin o;
  o.scheme = ascii_lower(g_uri_get_scheme(uri.get()));
  o.host = ascii_lower(host);
  o.port = g_uri_get_port(uri.get());
  if (o.port < 0) o.port = default_port(o.scheme);
  return o;
}

bool is_local_page(std::string_view url) {
  std::string text(url);
  // Interned and lower-cased by GLib; not to be freed.
  const char* scheme = g_uri_peek_scheme(text.c_str());
  return scheme != nullptr && std::string_view(scheme) == kAssetScheme;
}

bool command_allowed(std::string_view command, std::string_view window_label,
                     std::string_view page_url) {
  if (page_url.empty()) return false;
  std::span<const GrantEntryDef> entries = grants_for(command);
  if (entries.empty()) return false;
  const bool local = is_local_page(page_url);
  std::optional<Origin> page = local ? std::nullopt : origin_of(page_url);
  const auto& patterns = parsed_entry_patterns();
  for (const GrantEntryDef& e : entries) {
    if (e.window != window_label) continue;
    if (e.context == GrantContext::kLocal) {
      if (local) return true;
      continue;
    }
    const std::optional<Origin>& want = patterns[static_cast<size_t>(&e - kGrantEntries)];
    if (page && want && *page == *want) return true;
  }
  return false;
}

bool same_origin(std::string_view a, std::string_view b) {
  const bool local_a = is_local_page(a), local_b = is_local_page(b);
  if (local_a || local_b) return local_a && local_b;
  std::optional<Origin> oa = origin_of(a), ob = origin_of(b);
  return oa && ob && *oa == *ob;
}

bool page_message_allowed(const PageMessage& message, std::string_view bridge_key,
                          std::string_view window_label, std::string_view committed_url) {
  return message.key && constant_time_equal(*message.key, bridge_key) && message.page &&
         same_origin(*message.page, committed_url) &&
         command_allowed(message.command, window_label, committed_url);
}

std::optional<std::string> page_event_script(std::string_view window_label,
                                             std::string_view committed_url,
                                             std::span<const std::string> documents,
                                             std::string_view event,
                                             std::string_view payload_json) {
  if (documents.empty()) return std::nullopt;
  if (!command_allowed("shell.event.listen", window_label, committed_url)) return std::nullopt;
  std::string targets = "[";
  for (const std::string& d : documents) {
    if (targets.size() > 1) targets += ',';
    targets += json::quote(d);
  }
  targets += ']';
  return "window.__CORVANE__&&window.__CORVANE__.__dispatch(" + targets + "," + json::quote(event) +
         "," + json::quote(payload_json.empty() ? "null" : payload_json) + ")";
}

std::string acl_refusal(std::string_view command) {
  std::string out = "Command ";
  out += command;
  out += " not allowed by ACL";
  return out;
}

}  // namespace corvane::platform
