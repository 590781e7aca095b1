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

// The keys of a new handler entry, in order.
void fill_new_entry(GKeyFile* keys, const std::string& exec, const std::string& mime) {
  g_key_file_set_string(keys, kGroup, "Type", "Application");
  g_key_file_set_string(keys, kGroup, "Name", kProductName);
  g_key_file_set_string(keys, kGroup, "Exec", exec.c_str());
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
    g_key_file_set_string(keys, kGroup, "Exec", exec.c_str());
    changed = true;
  }
  g_free(old_exec);
  return changed;
}

// Copies `group` of `from`, its comments included, to the end of `to`.
void copy_group(GKeyFile* from, GKeyFile* to, const gchar* group) {
  gsize n = 0;
  gchar** keys = g_key_file_get_keys(from, group, &n, nullptr);
  for (gsize i = 0; i < n; ++i) {
    gchar* value = g_key_file_get_value(from, group, keys[i], nullptr);
    if (value != nullptr) g_key_file_set_value(to, group, keys[i], value);
    g_free(value);
    if (gchar* comment = g_key_file_get_comment(from, group, keys[i], nullptr)) {
      g_key_file_set_comment(to, group, keys[i], comment, nullptr);
      g_free(comment);
    }
  }
  g_strfreev(keys);
  if (gchar* comment = g_key_file_get_comment(from, group, nullptr, nullptr)) {
    g_key_file_set_comment(to, group, nullptr, comment, nullptr);
    g_free(comment);
  }
}

struct KeyFileFree {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

// The desktop reads an entry only when its first group is "Desktop Entry". A key file
// whose first group is another one, or that has none, is rebuilt with that group first (a
// new entry when it was missing) and the other groups after it, in order, and its opening
// comment kept. Absent when `keys` already starts with the group.
std::optional<KeyFile> with_entry_group_first(GKeyFile* keys, const std::string& exec,
                                              const std::string& mime) {
  gchar* start = g_key_file_get_start_group(keys);
  const bool first = start != nullptr && std::string_view(start) == kGroup;
  g_free(start);
  if (first) return std::nullopt;
  KeyFile out(g_key_file_new());
  if (g_key_file_has_group(keys, kGroup)) {
    copy_group(keys, out.get(), kGroup);
  } else {
    fill_new_entry(out.get(), exec, mime);
  }
  gsize n = 0;
  gchar** groups = g_key_file_get_groups(keys, &n);
  for (gsize i = 0; i < n; ++i) {
    if (std::string_view(groups[i]) != kGroup) copy_group(keys, out.get(), groups[i]);
  }
  g_strfreev(groups);
  if (gchar* top = g_key_file_get_comment(keys, nullptr, nullptr, nullptr)) {
    g_key_file_set_comment(out.get(), nullptr, nullptr, top, nullptr);
    g_free(top);
  }
  return out;
}

// Writes or updates the handler entry so that it names `mime` and runs `program`.
Result<void> write_entry(const std::filesystem::path& file, const std::filesystem::path& program,
                         const std::string& mime) {
  const std::string exec = desktop_exec_line(program);
  KeyFile keys(g_key_file_new());
  bool changed = true;
  GError* error = nullptr;
  if (g_key_file_load_from_file(
          keys.get(), file.c_str(),
          GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS), &error)) {
    // A file without the entry's group (an empty one, say) gains a whole new entry.
    std::optional<KeyFile> rebuilt = with_entry_group_first(keys.get(), exec, mime);
    if (rebuilt) keys = std::move(*rebuilt);
    changed = update_entry(keys.get(), exec, mime) || rebuilt.has_value();
  } else {
    // A missing entry, or one that is not a key file, is written anew.
    g_clear_error(&error);
    keys.reset(g_key_file_new());
    fill_new_entry(keys.get(), exec, mime);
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
  // Inside double quotes the characters " ` $ and \ take a backslash; a literal % is
  // written %% so that it is not read as a field code. The key file writer then adds the
  // escapes of a string value (a backslash becomes \\).
  std::string out = "\"";
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\" %u";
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
