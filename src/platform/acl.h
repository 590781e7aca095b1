// The permission check of page command calls: the grant table built from the capability in
// config/, origin matching by scheme, host and port, and which page messages may run a
// command and which pages are handed events.
//
// The table is constant data; every function here is safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::platform {

// The URI scheme of the built-in assets; a page of this scheme is a local page.
inline constexpr char kAssetScheme[] = "corvane-ui";

enum class GrantContext { kLocal, kRemote };

// One entry of a command's grants: where the calling page must come from, and the exact
// label of the calling window.
struct GrantEntryDef {
  GrantContext context;
  std::string_view remote_pattern;  // an origin ("http://localhost:3030"); empty when local
  std::string_view window;
};

struct GrantKeyDef {
  std::string_view key;
  size_t first;  // index into the entries
  size_t count;
};

// The entries granted for `key`, in capability order; empty when the key is not granted.
std::span<const GrantEntryDef> grants_for(std::string_view key);
// Every granted key, sorted.
std::span<const GrantKeyDef> grant_keys();
// The capability's remote origins, in order.
std::span<const std::string_view> remote_origins();

// An origin: scheme and host in lower case, and the port (the scheme's default port when
// the URL names none; -1 for a scheme without one).
struct Origin {
  std::string scheme;
  std::string host;
  int port = -1;
  bool operator==(const Origin&) const = default;
};

// The origin of an absolute URL, parsed as a URL (never by text prefix). Absent when `url`
// does not parse or has no host.
std::optional<Origin> origin_of(std::string_view url);

// Whether `url` is a page of the built-in assets.
bool is_local_page(std::string_view url);

// Whether a page at `page_url` in the window `window_label` may call `command`. An empty
// URL (nothing committed yet) is refused.
bool command_allowed(std::string_view command, std::string_view window_label,
                     std::string_view page_url);

// Whether two page addresses are of the same origin: both built-in pages, or both with an
// origin and the same scheme, host and port.
bool same_origin(std::string_view a, std::string_view b);

// One message of the injected page script: its key, the address of the document that sent
// it, and the command it asks for.
struct PageMessage {
  std::optional<std::string> key;
  std::optional<std::string> page;
  std::string command;
};

// Whether a page message may run its command: it carries `bridge_key`, its document is of the
// same origin as the committed page `committed_url` (a document that the window has already
// replaced is refused), and that page in the window `window_label` may call the command.
bool page_message_allowed(const PageMessage& message, std::string_view bridge_key,
                          std::string_view window_label, std::string_view committed_url);

// The script that hands the event `event` with the payload `payload_json` (JSON text; empty
// means null) to the documents named in `documents` (the identities their injected scripts
// gave them), for the committed page `committed_url` of the window `window_label`. Absent when
// that page may not listen, as a page refused `shell.event.listen` gets no event and no
// payload, or when no document is named. The injected script of any document not named
// ignores it.
std::optional<std::string> page_event_script(std::string_view window_label,
                                             std::string_view committed_url,
                                             std::span<const std::string> documents,
                                             std::string_view event, std::string_view payload_json);

// The refusal text: "Command <name> not allowed by ACL".
std::string acl_refusal(std::string_view command);

}  // namespace corvane::platform
