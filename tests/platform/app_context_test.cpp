// The application context compiled from config/ and shell-ui/.
#include "platform/app_context.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/acl.h"

namespace corvane::platform {
namespace {

TEST(AppContextTest, HoldsTheConfiguredIdentityWindowAndPlugins) {
  AppContext c = build_app_context(builtin_assets());
  EXPECT_EQ(c.product_name, "Corvane Desktop");
  EXPECT_EQ(c.version, "0.1.0");
  EXPECT_EQ(c.semver.major, 0);
  EXPECT_EQ(c.semver.minor, 1);
  EXPECT_EQ(c.semver.patch, 0);
  EXPECT_EQ(c.authors, "Corvane");
  EXPECT_EQ(c.description, "Corvane desktop agent");
  EXPECT_EQ(c.dev_url, "http://localhost:3030/");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Corvane Desktop");
  EXPECT_EQ(c.window.page, "index.html");
  EXPECT_EQ(c.window.width, 1280);
  EXPECT_EQ(c.window.height, 860);
  EXPECT_TRUE(c.window.resizable);
  EXPECT_TRUE(c.window.decorations);
  EXPECT_FALSE(c.window.skip_taskbar);
  EXPECT_EQ(c.plugin_config_json, R"({"deep-link":{"desktop":{"schemes":["corvane"]}}})");
  EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"corvane"});
  EXPECT_EQ(c.window_icon_rgba.size(), 32u * 32u * 4u);
  ASSERT_EQ(c.scripts.size(), 3u);
  EXPECT_NE(c.scripts[0].find("\"@KEY@\""), std::string::npos);
  EXPECT_NE(c.scripts[1].find("plugin.deep-link."), std::string::npos);
  EXPECT_NE(c.scripts[2].find("plugin.log.log"), std::string::npos);
}

TEST(AppContextTest, LoaderPageFallsBackToTheDefaultGrantedOrigin) {
  AppContext c = build_app_context(builtin_assets());
  ASSERT_EQ(c.assets.size(), 1u);
  const Asset& page = c.assets.at("/index.html");
  EXPECT_EQ(page.mime, "text/html");
  EXPECT_EQ(page.bytes.find("@CORVANE"), std::string::npos);
  EXPECT_NE(page.bytes.find("const DEFAULT_APP_URL = \"" + c.default_endpoint + "\";"),
            std::string::npos);
  EXPECT_NE(page.bytes.find("Corvane is unreachable. Check your connection \u2014 retrying "
                            "automatically."),
            std::string::npos);
  auto origin = origin_of(c.default_endpoint);
  ASSERT_TRUE(origin);
  auto origins = remote_origins();
  ASSERT_EQ(origins.size(), 5u);
  EXPECT_EQ(origin_of(origins[2]), origin) << "the default endpoint is the third origin";
  EXPECT_EQ(origins[0], "http://localhost:3030");
  for (auto o : origins.subspan(1)) EXPECT_EQ(origin_of(o)->scheme, "https") << o;
  EXPECT_EQ(asset_url("index.html"), "corvane-ui://app/index.html");
}

TEST(AppContextTest, WindowIconIsThePixelsOfThe32PixelIcon) {
  const std::string icons = std::string(CORVANE_SOURCE_DIR) + "/config/icons/";
  struct Case {
    const char* file;
    int size;
  };
  for (const Case& c :
       {Case{"32x32.png", 32}, Case{"128x128.png", 128}, Case{"128x128@2x.png", 256}}) {
    GError* error = nullptr;
    GdkPixbuf* png = gdk_pixbuf_new_from_file((icons + c.file).c_str(), &error);
    ASSERT_NE(png, nullptr) << c.file << ": " << (error ? error->message : "");
    EXPECT_EQ(gdk_pixbuf_get_width(png), c.size) << c.file;
    EXPECT_EQ(gdk_pixbuf_get_height(png), c.size) << c.file;
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(png)) << c.file;
    if (c.size == 32) {
      // Rows may be padded; compare row by row.
      AppContext ctx = build_app_context(builtin_assets());
      const guchar* pixels = gdk_pixbuf_read_pixels(png);
      const int stride = gdk_pixbuf_get_rowstride(png);
      for (int y = 0; y < 32; ++y) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pixels + y * stride), 32 * 4),
                  ctx.window_icon_rgba.substr(static_cast<size_t>(y) * 32 * 4, 32 * 4))
            << "row " << y;
      }
    }
    g_object_unref(png);
  }
  for (const char* other : {"icon.icns", "icon.ico"}) {
    EXPECT_TRUE(g_file_test((icons + other).c_str(), G_FILE_TEST_IS_REGULAR)) << other;
  }
}

}  // namespace
}  // namespace corvane::platform
