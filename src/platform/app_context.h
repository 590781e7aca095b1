// The application context: the fixed configuration that the shell is built from (identity,
// the window, the plugin configuration, the built-in assets, the window icon and the page
// scripts). It is compiled into the program from config/ and shell-ui/; nothing of it is read
// from disk at run time.
//
// An AppContext is a plain value: built once on the start-up thread, then owned by the shell
// and only read.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvane::platform {

struct Asset {
  std::string mime;
  std::string bytes;
};

// Built-in assets by path ("/index.html").
using AssetTable = std::map<std::string, Asset>;

// The program's built-in assets: the loader page "/index.html".
AssetTable builtin_assets();

struct SemVer {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string page;  // the built-in asset it opens ("index.html")
  int width = 0;
  int height = 0;
  bool resizable = true;
  bool decorations = true;
  bool skip_taskbar = false;
  bool visible = true;
  bool focus = true;
};

struct AppContext {
  std::string product_name;
  std::string version;
  SemVer semver;
  std::string identifier;
  std::string authors;
  std::string description;
  std::string dev_url;           // the development server's address
  std::string default_endpoint;  // the web service's default address
  WindowConfig window;
  std::string plugin_config_json;  // {"deep-link":{"desktop":{"schemes":[...]}}}
  std::vector<std::string> deep_link_schemes;
  AssetTable assets;
  int icon_width = 32;
  int icon_height = 32;
  std::string window_icon_rgba;  // icon_width * icon_height * 4 bytes
  // The page scripts, in injection order: the core bridge (with the placeholder "@KEY@" for
  // the bridge key), the deep-link functions, the log functions.
  std::vector<std::string> scripts;
};

// Builds the context around `assets`. Throws FatalError when a fixed text of the
// configuration does not parse (a build that passed configuration never does).
// Needs a deep stack: run it on the start-up thread.
AppContext build_app_context(AssetTable assets);

// The address of a built-in asset, as the window loads it ("corvane-ui://app/index.html").
std::string asset_url(const std::string& path);

}  // namespace corvane::platform
