#include "platform/app_context.h"

#include <glib.h>

#include <charconv>

#include "common/fatal.h"
#include "common/gerror_text.h"
#include "common/identity.h"
#include "common/json.h"
#include "platform/acl.h"

namespace corvane::platform {

namespace {

#include "platform/app_config.inc"

std::string bytes_of(const unsigned char* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

SemVer parse_version(std::string_view text) {
  SemVer v;
  int* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (size_t i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc() || next == p) fatal("parse version", std::string(text));
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') fatal("parse version", std::string(text));
      ++p;
    }
  }
  if (p != end) fatal("parse version", std::string(text));
  return v;
}

void require_url(const char* what, const char* url) {
  GError* error = nullptr;
  if (!g_uri_is_valid(url, G_URI_FLAGS_NONE, &error)) fatal(what, take_gerror_text(error));
}

}  // namespace

AssetTable builtin_assets() {
  AssetTable t;
  t["/index.html"] = Asset{"text/html", bytes_of(kIndexHtml, sizeof(kIndexHtml))};
  return t;
}

std::string asset_url(const std::string& path) {
  std::string p = path;
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  return std::string(kAssetScheme) + "://app" + p;
}

AppContext build_app_context(AssetTable assets) {
  AppContext c;
  c.product_name = kProductName;
  c.version = kVersion;
  c.semver = parse_version(kVersion);
  c.identifier = kIdentifier;
  c.authors = kPackageAuthors;
  c.description = kPackageDescription;
  require_url("parse development server address", kDevUrl);
  c.dev_url = kDevUrl;
  c.default_endpoint = kDefaultEndpoint;
  for (std::string_view origin : remote_origins()) {
    if (!origin_of(origin)) fatal("parse remote URL pattern", std::string(origin));
  }
  c.window.label = kWindowLabel;
  c.window.title = kWindowTitle;
  c.window.page = kWindowPage;
  c.window.width = kWindowWidth;
  c.window.height = kWindowHeight;
  c.window.resizable = kWindowResizable;
  c.window.decorations = kWindowDecorations;
  c.window.skip_taskbar = kWindowSkipTaskbar;
  c.window.visible = kWindowVisible;
  c.window.focus = kWindowFocus;
  c.plugin_config_json = kPluginConfig;
  auto plugins = json::parse(kPluginConfig);
  if (!plugins.ok()) fatal("parse plugin configuration", plugins.error());
  const json::Value* schemes = nullptr;
  if (const json::Value* dl = plugins->find("deep-link")) {
    if (const json::Value* desktop = dl->find("desktop")) schemes = desktop->find("schemes");
  }
  if (schemes != nullptr && schemes->is_array()) {
    for (const json::Value& s : schemes->items()) {
      if (s.is_string()) c.deep_link_schemes.push_back(s.as_string());
    }
  }
  c.assets = std::move(assets);
  c.window_icon_rgba = bytes_of(kWindowIconRgba, sizeof(kWindowIconRgba));
  if (kWithGlobalApi) c.scripts = {kCoreScript, kDeepLinkScript, kLogScript};
  return c;
}

}  // namespace corvane::platform
