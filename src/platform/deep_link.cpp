#include "platform/deep_link.h"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/gerror_text.h"
#include "common/identity.h"

namespace corvane::platform {

namespace {

constexpr char kGroup[] = "Desktop Entry";

// Runs `argv` to its end, started without a shell and found on `tool_path` when given, else
// on PATH. Only a program that cannot be started is an error; its exit status is not
// looked at.
Result<void> run_tool(const std::vector<std::string>& argv,
                      const std::optional<std::string>& tool_path) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar** envp = nullptr;
  int flags = G_SPAWN_STDOUT_TO_DEV_NULL;
  if (tool_path) {
    envp = g_environ_setenv(g_get_environ(), "PATH", tool_path->c_str(), TRUE);
    flags |= G_SPAWN_SEARCH_PATH_FROM_ENVP;
  } else {
    flags |= G_SPAWN_SEARCH_PATH;
  }
  GError* error = nullptr;
  gint status = 0;
  bool started = g_spawn_sync(nullptr, args.data(), envp, GSpawnFlags(flags), nullptr, nullptr,
                              nullptr, nullptr, &status, &error);
  g_strfreev(envp);
  if (!started) return err("failed to run " + argv[0] + ": " + take_gerror_text(error));
  return {};
}

// Sets the Exec key to `exec` written as a string value of a desktop entry, which holds no
// control characters: a tab, line feed or carriage return is written as its escape
// (g_key_file_set_string() leaves a tab inside a value as it is), and a backslash as "\\".
void set_exec(GKeyFile* keys, const std::string& exec) {
  std::string value;
  for (char c : exec) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  g_key_file_set_value(keys, kGroup, "Exec", value.c_str());
}

// The keys of a new handler entry, in order.
void fill_new_entry(GKeyFile* keys, const std::string& exec, const std::string& mime) {
  g_key_file_set_string(keys, kGroup, "Type", "Application");
  g_key_file_set_string(keys, kGroup, "Name", kProductName);
  set_exec(keys, exec);
  g_key_file_set_string(keys, kGroup, "Terminal", "false");
  const gchar* types[] = {mime.c_str()};
  g_key_file_set_string_list(keys, kGroup, "MimeType", types, 1);
  g_key_file_set_string(keys, kGroup, "NoDisplay", "true");
}

// Brings an existing entry's group up to what the desktop needs to start the program for
// `mime`: an application with a name, the MIME type and the Exec line. Every other key is
// kept. Returns whether anything changed.
bool update_entry(GKeyFile* keys, const std::string& exec, const std::string& mime) {
  bool changed = false;
  gchar* type = g_key_file_get_string(keys, kGroup, "Type", nullptr);
  if (type == nullptr || std::string_view(type) != "Application") {
    g_key_file_set_string(keys, kGroup, "Type", "Application");
    // The one key of a link entry that an application entry must not have.
    g_key_file_remove_key(keys, kGroup, "URL", nullptr);
    changed = true;
  }
  g_free(type);
  if (!g_key_file_has_key(keys, kGroup, "Name", nullptr)) {
    g_key_file_set_string(keys, kGroup, "Name", kProductName);
    changed = true;
  }
  gsize n = 0;
  gchar** types = g_key_file_get_string_list(keys, kGroup, "MimeType", &n, nullptr);
  std::vector<std::string> list;
  for (gsize i = 0; i < n; ++i) list.emplace_back(types[i]);
  g_strfreev(types);
  if (std::find(list.begin(), list.end(), mime) == list.end()) {
    list.push_back(mime);
    std::vector<const gchar*> values;
    for (const std::string& t : list) values.push_back(t.c_str());
    g_key_file_set_string_list(keys, kGroup, "MimeType", values.data(), values.size());
    changed = true;
  }
  gchar* old_exec = g_key_file_get_string(keys, kGroup, "Exec", nullptr);
  if (old_exec == nullptr || exec != old_exec) {
    set_exec(keys, exec);
    changed = true;
  }
  g_free(old_exec);
  return changed;
}

struct KeyFileFree {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

constexpr auto kLoadFlags = GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);

// The group that a key file line opens, when it is a group header. Lines are read as the key
// file parser reads them: leading blanks skipped, "[name]" and blanks a header, "#" or
// nothing a comment.
std::optional<std::string_view> header_group(std::string_view line) {
  while (!line.empty() && g_ascii_isspace(line.front())) line.remove_prefix(1);
  if (line.empty() || line.front() != '[') return std::nullopt;
  const size_t close = line.find(']');
  if (close == std::string_view::npos ||
      line.find_first_not_of(" \t\r\n", close + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return line.substr(1, close - 1);
}

bool comment_line(std::string_view line) {
  while (!line.empty() && g_ascii_isspace(line.front())) line.remove_prefix(1);
  return line.empty() || line.front() == '#';
}

// The desktop reads an entry only when its first group is "Desktop Entry". The text of a
// key file (one the key file parser accepts) with that group moved first, or with
// `new_group` there when it has none; absent when it already comes first. The lines before
// the first group stay at the top, every group moves whole with the comment and blank lines
// right above it, and the lines after the last key stay at the end: nothing is dropped,
// changed or written twice.
std::optional<std::string> with_entry_group_first(std::string_view text,
                                                  const std::string& new_group) {
  struct Block {
    bool entry = false;
    std::string lines;
  };
  std::string top;
  std::vector<Block> blocks;
  std::string above;  // comment and blank lines not yet known to lie inside a group
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end == std::string_view::npos ? end : end + 1);
    text.remove_prefix(line.size());
    if (std::optional<std::string_view> group = header_group(line)) {
      blocks.push_back({*group == kGroup, std::move(above)});
      above.clear();
      blocks.back().lines += line;
    } else if (blocks.empty()) {
      top += line;
    } else if (comment_line(line)) {
      above += line;
    } else {
      blocks.back().lines += above;
      above.clear();
      blocks.back().lines += line;
    }
  }
  if (!blocks.empty() && blocks.front().entry) return std::nullopt;
  bool has_entry = false;
  for (const Block& b : blocks) has_entry = has_entry || b.entry;
  std::string out = top;
  auto append = [&out](std::string_view lines) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += lines;
  };
  if (!has_entry) append(new_group);
  for (bool entry : {true, false}) {
    for (const Block& b : blocks) {
      if (b.entry == entry) append(b.lines);
    }
  }
  append(above);
  return out;
}

// The text of a new handler entry.
std::string new_entry_text(const std::string& exec, const std::string& mime) {
  KeyFile keys(g_key_file_new());
  fill_new_entry(keys.get(), exec, mime);
  gchar* data = g_key_file_to_data(keys.get(), nullptr, nullptr);
  std::string text(data);
  g_free(data);
  return text;
}

// Writes or updates the handler entry so that it names `mime` and runs `program`.
Result<void> write_entry(const std::filesystem::path& file, const std::filesystem::path& program,
                         const std::string& mime) {
  const std::string exec = desktop_exec_line(program);
  KeyFile keys(g_key_file_new());
  bool changed = true;
  GError* error = nullptr;
  gchar* contents = nullptr;
  gsize size = 0;
  bool loaded = g_file_get_contents(file.c_str(), &contents, &size, nullptr) &&
                g_key_file_load_from_data(keys.get(), contents, size, kLoadFlags, nullptr);
  if (loaded) {
    gchar* start = g_key_file_get_start_group(keys.get());
    const bool first = start != nullptr && std::string_view(start) == kGroup;
    g_free(start);
    // A file without the entry's group (an empty one, say) gains a whole new entry.
    std::optional<std::string> moved;
    if (!first) moved = with_entry_group_first({contents, size}, new_entry_text(exec, mime));
    if (moved) {
      keys.reset(g_key_file_new());
      loaded =
          g_key_file_load_from_data(keys.get(), moved->data(), moved->size(), kLoadFlags, nullptr);
    }
    changed = update_entry(keys.get(), exec, mime) || moved.has_value();
  }
  g_free(contents);
  if (!loaded) {
    // A missing entry, or one that is not a key file, is written anew.
    keys.reset(g_key_file_new());
    fill_new_entry(keys.get(), exec, mime);
    changed = true;
  }
  if (!changed) return {};
  gsize length = 0;
  gchar* data = g_key_file_to_data(keys.get(), &length, nullptr);
  Result<void> result;
  if (!g_file_set_contents(file.c_str(), data, static_cast<gssize>(length), &error)) {
    result = err("failed to write " + file.string() + ": " + take_gerror_text(error));
  }
  g_free(data);
  return result;
}

}  // namespace

std::string desktop_exec_line(const std::filesystem::path& program) {
  // A program path is quoted only when it holds a character that desktop entries reserve:
  // some openers (xdg-open without a recognised desktop) take the first word of the line as
  // it stands, quotes included. A literal % is written %% in either form so that it is not
  // read as a field code. Inside quotes the characters " ` $ and \ take a backslash;
  // set_exec() then adds the escapes of a string value (a backslash becomes \\).
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  const std::string path = program.string();
  const bool quoted = path.find_first_of(kReserved) != std::string::npos;
  std::string out = quoted ? "\"" : "";
  for (char c : path) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quoted) out += '"';
  return out + " %u";
}

DeepLinks::DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

void DeepLinks::handle_args(const std::vector<std::string>& args) {
  if (args.size() != 2) return;
  std::optional<std::string> url = parse_url(args[1]);
  if (!url) return;
  std::optional<std::string> scheme = url_scheme(*url);
  if (!scheme || std::find(schemes_.begin(), schemes_.end(), *scheme) == schemes_.end()) return;

  std::lock_guard<std::mutex> deliver(deliver_mu_);
  std::vector<Listener> listeners;
  {
    std::lock_guard<std::mutex> lock(mu_);
    current_ = *url;
    listeners = listeners_;
  }
  for (const Listener& listener : listeners) listener({*url});
}

void DeepLinks::listen(Listener listener, bool replay_current) {
  std::lock_guard<std::mutex> deliver(deliver_mu_);
  std::optional<std::string> current;
  {
    std::lock_guard<std::mutex> lock(mu_);
    listeners_.push_back(listener);
    current = current_;
  }
  if (replay_current && current) listener({*current});
}

std::optional<std::string> DeepLinks::current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

Result<void> DeepLinks::register_schemes(const std::filesystem::path& user_data_dir,
                                         const std::filesystem::path& exec_path,
                                         const std::optional<std::string>& tool_path) const {
  const std::filesystem::path dir = user_data_dir / "applications";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err("failed to create " + dir.string() + ": " + ec.message());
  const std::string entry = exec_path.filename().string() + "-handler.desktop";
  for (const std::string& scheme : schemes_) {
    const std::string mime = "x-scheme-handler/" + scheme;
    if (auto written = write_entry(dir / entry, exec_path, mime); !written) return written;
    if (auto r = run_tool({"update-desktop-database", dir.string()}, tool_path); !r) return r;
    if (auto r = run_tool({"xdg-mime", "default", entry, mime}, tool_path); !r) return r;
  }
  return {};
}

}  // namespace corvane::platform
