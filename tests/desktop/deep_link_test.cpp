// Deep links: reading them from a command line, delivering them, the desktop callbacks that
// receive them, and registering the scheme with the desktop (fake desktop tools on a
// private search path record their arguments).
#include "platform/deep_link.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/desktop.h"
#include "recording_app.h"
#include "support.h"

namespace corvane {
namespace {

using platform::DeepLinks;
using testing::read_file;
using testing::RecordingApp;
using testing::TempDir;
using Strings = std::vector<std::string>;

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

// ---- Command lines and delivery ----

TEST(DeepLinks, OnlyASingleUrlOfTheSchemeIsALink) {
  struct Case {
    Strings args;
    std::optional<std::string> link;
  };
  const Case cases[] = {
      {{"/bin/corvane-desktop"}, std::nullopt},
      {{"/bin/corvane-desktop", "corvane://auth?code=1"}, "corvane://auth?code=1"},
      {{"/bin/corvane-desktop", "CORVANE://Auth/x y"}, "corvane://Auth/x%20y"},
      {{"/bin/corvane-desktop", "https://corvane.dev/"}, std::nullopt},
      {{"/bin/corvane-desktop", "corvanex://auth"}, std::nullopt},
      {{"/bin/corvane-desktop", "corvane://a", "corvane://b"}, std::nullopt},
      {{"/bin/corvane-desktop", "not a url"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    DeepLinks links({"corvane"});
    std::vector<Strings> heard;
    links.listen([&](const Strings& urls) { heard.push_back(urls); });
    links.handle_args(c.args);
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(links.current(), c.link) << where;
    if (c.link) {
      EXPECT_EQ(heard, std::vector<Strings>{{*c.link}}) << where;
    } else {
      EXPECT_TRUE(heard.empty()) << where;
    }
  }
}

TEST(DeepLinks, ALinkReadBeforeAnyListenerIsReplayedOnlyWhenAsked) {
  DeepLinks links({"corvane"});
  links.handle_args({"/bin/corvane-desktop", "corvane://first"});
  std::vector<Strings> plain, replayed;
  links.listen([&](const Strings& urls) { plain.push_back(urls); });
  links.listen([&](const Strings& urls) { replayed.push_back(urls); }, /*replay_current=*/true);
  EXPECT_TRUE(plain.empty());
  EXPECT_EQ(replayed, std::vector<Strings>{{"corvane://first"}});

  links.handle_args({"/bin/corvane-desktop", "corvane://second"});
  EXPECT_EQ(plain, std::vector<Strings>{{"corvane://second"}});
  EXPECT_EQ(replayed.back(), Strings{"corvane://second"});
}

// ---- The desktop callbacks ----

class DesktopCallbacks : public ::testing::Test {
 protected:
  DesktopCallbacks() { states_.manage(pending_); }

  std::optional<std::string> take() { return pending_->take(); }

  RecordingApp app_;
  StateRegistry states_;
  std::shared_ptr<PendingDeepLink> pending_ = std::make_shared<PendingDeepLink>();
};

TEST_F(DesktopCallbacks, ADeepLinkIsKeptShownAndAnnounced) {
  lib::on_deep_link(app_, states_, {"corvane://h/\\x?a=1", "corvane://ignored"});
  EXPECT_EQ(app_.calls(),
            (Strings{"show", "focus", "emit:desktop-auth:\"corvane://h/\\\\x?a=1\""}));
  EXPECT_EQ(take(), "corvane://h/\\x?a=1");
  EXPECT_EQ(take(), std::nullopt);
}

TEST_F(DesktopCallbacks, TheNewerOfTwoLinksWaits) {
  lib::on_deep_link(app_, states_, {"corvane://one"});
  lib::on_deep_link(app_, states_, {"corvane://two"});
  EXPECT_EQ(take(), "corvane://two");
}

TEST_F(DesktopCallbacks, WithoutAWindowTheLinkStillWaitsAndIsAnnounced) {
  app_.set_window(false);
  lib::on_deep_link(app_, states_, {"corvane://auth"});
  EXPECT_EQ(take(), "corvane://auth");
  EXPECT_EQ(app_.calls().back(), "emit:desktop-auth:\"corvane://auth\"");
}

TEST_F(DesktopCallbacks, AnEmptyOrUnparsableListChangesNothing) {
  pending_->replace("corvane://waiting");
  for (const Strings& urls : {Strings{}, Strings{"corvane://ok", "no url"}, Strings{"::"}}) {
    lib::on_deep_link(app_, states_, urls);
  }
  EXPECT_TRUE(app_.calls().empty()) << ::testing::PrintToString(app_.calls());
  EXPECT_EQ(take(), "corvane://waiting");
}

TEST_F(DesktopCallbacks, ASecondLaunchBringsTheWindowUpAndHandsOnItsLink) {
  struct Case {
    Strings args;
    Strings calls;
    std::optional<std::string> pending;
  };
  const Strings up = {"show", "focus"};
  const Case cases[] = {
      {{"/bin/corvane-desktop"}, up, std::nullopt},
      {{"/bin/corvane-desktop", "corvane://auth?t=1"},
       {"show", "focus", "emit:desktop-auth:\"corvane://auth?t=1\"", "show", "focus"},
       "corvane://auth?t=1"},
      {{"/bin/corvane-desktop", "https://auth/"}, up, std::nullopt},
      {{"/bin/corvane-desktop", "corvane://a", "corvane://b"}, up, std::nullopt},
  };
  for (const Case& c : cases) {
    app_.clear();
    DeepLinks links({"corvane"});
    RecordingApp* app = &app_;
    StateRegistry* states = &states_;
    links.listen([&](const Strings& urls) { lib::on_deep_link(*app, *states, urls); });
    lib::on_second_instance(app_, links, c.args, "/home/someone");
    EXPECT_EQ(app_.calls(), c.calls) << ::testing::PrintToString(c.args);
    EXPECT_EQ(take(), c.pending) << ::testing::PrintToString(c.args);
  }
}

// ---- Scheme registration ----

class SchemeRegistration : public ::testing::Test {
 protected:
  SchemeRegistration() {
    std::filesystem::create_directories(bin());
    fake_tool("update-desktop-database", 0);
    fake_tool("xdg-mime", 0);
  }

  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::filesystem::path applications() const { return data() / "applications"; }
  std::filesystem::path entry() const { return applications() / "corvane-desktop-handler.desktop"; }

  // A tool that appends its arguments, one line per run, to <bin>/<name>.log.
  void fake_tool(const std::string& name, int exit_code) {
    std::filesystem::path script = bin() / name;
    write_file(script,
               "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"$0.log\"\n"
               "echo >> \"$0.log\"\nexit " +
                   std::to_string(exit_code) + "\n");
    chmod(script.c_str(), 0755);
  }
  Strings runs(const std::string& name) const {
    Strings lines;
    std::istringstream in(read_file(bin() / (name + ".log")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  Result<void> register_with(const std::filesystem::path& program) const {
    return links_.register_schemes(data(), program, bin().string());
  }

  TempDir dir_;
  DeepLinks links_{{"corvane"}};
};

TEST_F(SchemeRegistration, WritesTheEntryAndRunsTheDesktopTools) {
  ASSERT_TRUE(register_with("/opt/My Apps/a\"b$c%d\\e/corvane-desktop").ok());
  EXPECT_EQ(read_file(entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Corvane Desktop\n"
            "Exec=\"/opt/My Apps/a\\\\\"b\\\\$c%%d\\\\\\\\e/corvane-desktop\" %u\n"
            "Terminal=false\n"
            "MimeType=x-scheme-handler/corvane;\n"
            "NoDisplay=true\n");
  EXPECT_EQ(runs("update-desktop-database"), Strings{"[" + applications().string() + "]"});
  EXPECT_EQ(runs("xdg-mime"),
            Strings{"[default][corvane-desktop-handler.desktop][x-scheme-handler/corvane]"});
}

TEST_F(SchemeRegistration, TheDesktopStartsTheProgramWithTheLinkWhateverItsPath) {
  // A program in a folder whose name needs quoting and escapes, launched through GIO's
  // reading of the entry, as a desktop opens a link. ("%" is left out: GIO checks that the
  // program exists before it expands "%%".)
  std::filesystem::path folder = dir_.path() / "odd \"dir\" $HOME `x` \\ end";
  std::filesystem::create_directories(folder);
  std::filesystem::path program = folder / "corvane-desktop";
  write_file(program, "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.link\"\n");
  chmod(program.c_str(), 0755);
  ASSERT_TRUE(register_with(program).ok());

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
  ASSERT_NE(info, nullptr);
  GList* uris = g_list_append(nullptr, const_cast<char*>("corvane://auth?code=1"));
  GError* error = nullptr;
  EXPECT_TRUE(g_app_info_launch_uris(G_APP_INFO(info), uris, nullptr, &error))
      << (error ? error->message : "");
  g_clear_error(&error);
  g_list_free(uris);
  g_object_unref(info);
  std::filesystem::path link = folder / "corvane-desktop.link";
  EXPECT_TRUE(testing::eventually([&] { return read_file(link) == "corvane://auth?code=1"; }))
      << read_file(link);
}

TEST_F(SchemeRegistration, AnExistingEntryGainsTheTypeAndTheProgramAndKeepsTheRest) {
  std::filesystem::create_directories(applications());
  write_file(entry(),
             "# kept\n[Desktop Entry]\nType=Application\nName=Corvane Desktop\n"
             "Exec=\"/old/corvane-desktop\" %u\nMimeType=text/x-other;\nIcon=corvane\n");
  ASSERT_TRUE(register_with("/new/corvane-desktop").ok());
  const std::string updated = read_file(entry());
  EXPECT_EQ(updated,
            "# kept\n\n[Desktop Entry]\nType=Application\nName=Corvane Desktop\n"
            "Exec=\"/new/corvane-desktop\" %u\nMimeType=text/x-other;x-scheme-handler/corvane;\n"
            "Icon=corvane\n");

  // Nothing left to change: the entry stays as it is, and the tools run again.
  ASSERT_TRUE(register_with("/new/corvane-desktop").ok());
  EXPECT_EQ(read_file(entry()), updated);
  EXPECT_EQ(runs("xdg-mime").size(), 2u);
}

TEST_F(SchemeRegistration, AnIncompleteEntryBecomesAValidOneAndKeepsTheUsersKeys) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<std::string> kept;  // lines that must survive
  };
  const Case cases[] = {
      {"an empty file", "", {}},
      {"only a comment", "# mine\n", {"# mine"}},
      {"another group only", "[X-Mine]\nKey=1\n", {"[X-Mine]", "Key=1"}},
      {"the group with the user's keys only",
       "[Desktop Entry]\nIcon=corvane\nComment=Links\nX-Mine=yes\n",
       {"Icon=corvane", "Comment=Links", "X-Mine=yes"}},
      {"the group after another one",
       "# top\n[X-Mine]\nKey=1\n[Desktop Entry]\nIcon=corvane\n",
       {"# top", "[X-Mine]", "Key=1", "Icon=corvane"}},
      {"a link entry",
       "[Desktop Entry]\nType=Link\nName=Corvane\nURL=https://corvane.dev/\n",
       {"Name=Corvane"}},
      {"no type", "[Desktop Entry]\nName=My Corvane\nExec=/old %u\n", {"Name=My Corvane"}},
      {"no name",
       "[Desktop Entry]\nType=Application\nExec=/old %u\nNoDisplay=false\n",
       {"NoDisplay=false"}},
      {"no exec",
       "[Desktop Entry]\nType=Application\nName=Corvane Desktop\nTerminal=false\n",
       {"Terminal=false"}},
  };
  std::filesystem::create_directories(applications());
  for (const Case& c : cases) {
    write_file(entry(), c.text);
    ASSERT_TRUE(register_with("/opt/corvane-desktop").ok()) << c.what;
    const std::string text = read_file(entry());
    EXPECT_EQ(testing::run({"desktop-file-validate", entry().string()}), 0) << c.what << "\n"
                                                                            << text;
    for (const char* line : {"Type=Application", "Exec=\"/opt/corvane-desktop\" %u",
                             "MimeType=x-scheme-handler/corvane;"}) {
      EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << c.what << "\n" << text;
    }
    EXPECT_NE(text.find("\nName="), std::string::npos) << c.what << "\n" << text;
    for (const std::string& line : c.kept) {
      EXPECT_NE(text.find(line + "\n"), std::string::npos) << c.what << "\n" << text;
    }
    // Repaired once, it is left as it is.
    ASSERT_TRUE(register_with("/opt/corvane-desktop").ok()) << c.what;
    EXPECT_EQ(read_file(entry()), text) << c.what;
  }
}

TEST_F(SchemeRegistration, ATextThatIsNoKeyFileIsReplaced) {
  std::filesystem::create_directories(applications());
  write_file(entry(), "not an entry\n");
  ASSERT_TRUE(register_with("/opt/corvane-desktop").ok());
  EXPECT_NE(read_file(entry()).find("Exec=\"/opt/corvane-desktop\" %u\n"), std::string::npos);
}

TEST_F(SchemeRegistration, AToolThatCannotStartFailsAndOneThatFailsDoesNot) {
  fake_tool("update-desktop-database", 1);
  fake_tool("xdg-mime", 3);
  EXPECT_TRUE(register_with("/opt/corvane-desktop").ok());

  std::filesystem::remove(bin() / "xdg-mime");
  Result<void> r = register_with("/opt/corvane-desktop");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("xdg-mime"), std::string::npos) << r.error();

  std::filesystem::remove(bin() / "update-desktop-database");
  r = register_with("/opt/corvane-desktop");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("update-desktop-database"), std::string::npos) << r.error();
}

TEST_F(SchemeRegistration, AnApplicationsFolderThatCannotBeMadeFails) {
  write_file(dir_.path() / "file", "");
  Result<void> r =
      links_.register_schemes(dir_.path() / "file", "/opt/corvane-desktop", bin().string());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(runs("xdg-mime").empty());
}

}  // namespace
}  // namespace corvane
