// GLib-based libraries' records reach the log file through the facade, Info and above.
#include "platform/log_sink.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/log.h"
#include "support.h"

namespace corvane::platform {
namespace {

TEST(LogSinkTest, PlatformRecordsGoThroughTheLogFromInfoUp) {
  install_platform_log_sink();
  g_log("Gtk", G_LOG_LEVEL_WARNING, "before the log is installed");

  testing::TempDir dir;
  ASSERT_TRUE(log::install(dir.path() / "logs").ok());
  g_log("Gtk", G_LOG_LEVEL_WARNING, "theme %s not found", "Adwaita-x");
  g_log("GLib-GIO", G_LOG_LEVEL_MESSAGE, "a message");
  g_log("WebKit", G_LOG_LEVEL_INFO, "an info");
  g_log("WebKit", G_LOG_LEVEL_CRITICAL, "assertion failed");
  g_log("Gtk", G_LOG_LEVEL_DEBUG, "a debug record");

  std::ifstream in(dir.path() / "logs" / "Corvane Desktop.log");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  for (const char* want :
       {"[Gtk][WARN] theme Adwaita-x not found\n", "[GLib-GIO][INFO] a message\n",
        "[WebKit][INFO] an info\n", "[WebKit][ERROR] assertion failed\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
  }
  EXPECT_EQ(text.find("debug record"), std::string::npos) << text;
  EXPECT_EQ(text.find("before the log"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvane::platform
