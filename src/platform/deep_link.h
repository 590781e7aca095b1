// Deep links of the configured URL schemes ("corvane"): reading them from a command line,
// delivering them to listeners, and registering the schemes with the desktop.
//
// Thread-safe: handle_args() may run on any thread; listeners run on the calling thread.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace corvane::platform {

class DeepLinks {
 public:
  // Receives the opened URLs, each in its serialised form.
  using Listener = std::function<void(const std::vector<std::string>& urls)>;

  explicit DeepLinks(std::vector<std::string> schemes);

  // When exactly one argument follows the program path and it parses as a URL of a
  // configured scheme: records it as the current link and announces it to the listeners
  // on this thread. Anything else does nothing.
  void handle_args(const std::vector<std::string>& args);

  // Adds a listener that stays for the life of the object. With `replay_current`, the
  // current link, when there is one, is announced to the new listener at once. Deliveries
  // never overlap, so the last link announced to a listener is always the current one.
  // A listener must not call back into this object.
  void listen(Listener listener, bool replay_current = false);

  std::optional<std::string> current() const;

  // Registers every scheme with the desktop: writes or updates
  // <data>/applications/<executable>-handler.desktop, then runs "update-desktop-database"
  // on that folder and "xdg-mime default <entry> x-scheme-handler/<scheme>". Fails when the
  // folder or entry cannot be written or a tool cannot be started; a tool that runs and
  // fails does not count. `exec_path` is the running program. The tools are started
  // without a shell and looked up on `tool_path` when given, else on this process's PATH.
  Result<void> register_schemes(const std::filesystem::path& user_data_dir,
                                const std::filesystem::path& exec_path,
                                const std::optional<std::string>& tool_path = {}) const;

 private:
  std::vector<std::string> schemes_;
  std::mutex deliver_mu_;  // held while listeners run; taken before mu_
  mutable std::mutex mu_;
  std::optional<std::string> current_;
  std::vector<Listener> listeners_;
};

// The WHATWG URL Standard's serialisation of `text` when it parses as an absolute URL
// (there is no base URL to resolve a relative one against), else absent.
std::optional<std::string> parse_url(const std::string& text);

// The scheme of a URL in its serialised form (the text before the first ":").
std::optional<std::string> url_scheme(const std::string& serialized);

// The Exec value of the handler entry for `program`: the path, then the URL field code. The
// path stands as it is ("/opt/corvane/run %u") unless it holds a character that desktop
// entries reserve; then it is in double quotes with their escapes ("\"/opt/my app/run\" %u").
// A % is doubled either way.
std::string desktop_exec_line(const std::filesystem::path& program);

}  // namespace corvane::platform
