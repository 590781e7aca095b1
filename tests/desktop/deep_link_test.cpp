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

// The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
// the text can be read or run right afterwards. An existing file is truncated first.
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
    // Each row gets its own object, so current() cannot return a link left over from an earlier
    // row.
    DeepLinks links({"corvane"});
    std::vector<Strings> heard;
    // Whole lists are recorded, one per call, so the comparison below also fails when a link is
    // delivered twice.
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
  // The stored link is handed over during this call to listen, without another handle_args; the
  // checks below come before the second link for that reason.
  links.listen([&](const Strings& urls) { replayed.push_back(urls); }, /*replay_current=*/true);
  EXPECT_TRUE(plain.empty());
  EXPECT_EQ(replayed, std::vector<Strings>{{"corvane://first"}});

  links.handle_args({"/bin/corvane-desktop", "corvane://second"});
  EXPECT_EQ(plain, std::vector<Strings>{{"corvane://second"}});
  // This listener has heard two lists by now, the replay and the new link, so only the last one is
  // compared.
  EXPECT_EQ(replayed.back(), Strings{"corvane://second"});
}

// ---- The desktop callbacks ----

class DesktopCallbacks : public ::testing::Test {
 protected:
  // The registry and the fixture share one PendingDeepLink, so what a callback stores through
  // states_ can be read with take(). Both members are already built when this body runs.
  DesktopCallbacks() { states_.manage(pending_); }

  // Taking empties the slot: a second call gives nullopt until another link is stored. Tests that
  // loop over rows rely on this to start each row empty.
  std::optional<std::string> take() { return pending_->take(); }

  RecordingApp app_;
  StateRegistry states_;
  std::shared_ptr<PendingDeepLink> pending_ = std::make_shared<PendingDeepLink>();
};

// The calls are compared in order: the window is shown and focused before the event goes out. The
// payload is a JSON string, so the single backslash of the link appears as two in the event, while
// the pending link keeps its single one. Only the first URL of the list is used.
TEST_F(DesktopCallbacks, ADeepLinkIsKeptShownAndAnnounced) {
  lib::on_deep_link(app_, states_, {"corvane://h/\\x?a=1", "corvane://ignored"});
  EXPECT_EQ(app_.calls(),
            (Strings{"show", "focus", "emit:desktop-auth:\"corvane://h/\\\\x?a=1\""}));
  EXPECT_EQ(take(), "corvane://h/\\x?a=1");
  EXPECT_EQ(take(), std::nullopt);
}

// There is one slot and no queue, so the second link replaces the first.
TEST_F(DesktopCallbacks, TheNewerOfTwoLinksWaits) {
  lib::on_deep_link(app_, states_, {"corvane://one"});
  lib::on_deep_link(app_, states_, {"corvane://two"});
  EXPECT_EQ(take(), "corvane://two");
}

TEST_F(DesktopCallbacks, WithoutAWindowTheLinkStillWaitsAndIsAnnounced) {
  app_.set_window(false);
  lib::on_deep_link(app_, states_, {"corvane://auth"});
  EXPECT_EQ(take(), "corvane://auth");
  // Only the last call is compared, which leaves open what is recorded for the window when there
  // is none.
  EXPECT_EQ(app_.calls().back(), "emit:desktop-auth:\"corvane://auth\"");
}

TEST_F(DesktopCallbacks, AnEmptyOrUnparsableListChangesNothing) {
  // A link is already waiting, so the test can tell an untouched slot from one that was cleared or
  // overwritten.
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
  // Every second launch shows and focuses the window once. A link adds show, focus and the event
  // in front of that, because the arguments go through links to on_deep_link before the window is
  // brought up by on_second_instance itself.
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
    // The recorded calls pile up across rows unless they are cleared; the pending link needs no
    // reset, since take() at the end of each row empties it.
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
  // Both tools exist and succeed at the start of every test; a test that needs another outcome
  // replaces or removes them.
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
    // In the script $0 is its own path, so the log lands beside it. Brackets around each argument
    // keep the boundaries visible: the arguments "a" and "b c" are logged as [a][b c], which
    // differs from [a][b][c]. The last echo ends the line, so one line stands for one run.
    write_file(script,
               "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"$0.log\"\n"
               "echo >> \"$0.log\"\nexit " +
                   std::to_string(exit_code) + "\n");
    chmod(script.c_str(), 0755);
  }
  // A tool that never ran has no log file. The list has to come out empty then, which the test of
  // a folder that cannot be made relies on.
  Strings runs(const std::string& name) const {
    Strings lines;
    std::istringstream in(read_file(bin() / (name + ".log")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  Result<void> register_with(const std::filesystem::path& program) const {
    // The search path for the tools is bin() alone, so the registration finds the scripts placed
    // there and not the programs of the system. Removing a script therefore makes the tool missing
    // altogether.
    return links_.register_schemes(data(), program, bin().string());
  }

  TempDir dir_;
  DeepLinks links_{{"corvane"}};
};

TEST_F(SchemeRegistration, WritesTheEntryAndRunsTheDesktopTools) {
  // The path goes through two layers of escaping. Inside the quotes a backslash is put before each
  // quote, dollar sign and backslash, and the string rules of desktop entries then double every
  // backslash. So $ becomes \\$ in the file and one backslash becomes four. The percent sign is
  // doubled, because a single one would start a field code such as the %u at the end.
  ASSERT_TRUE(register_with("/opt/My Apps/a\"b$c%d\\e/corvane-desktop").ok());
  EXPECT_EQ(read_file(entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Corvane Desktop\n"
            "Exec=\"/opt/My Apps/a\\\\\"b\\\\$c%%d\\\\\\\\e/corvane-desktop\" %u\n"
            "Terminal=false\n"
            "MimeType=x-scheme-handler/corvane;\n"
            "NoDisplay=true\n");
  // Comparing the whole list also shows that each tool ran exactly once.
  EXPECT_EQ(runs("update-desktop-database"), Strings{"[" + applications().string() + "]"});
  EXPECT_EQ(runs("xdg-mime"),
            Strings{"[default][corvane-desktop-handler.desktop][x-scheme-handler/corvane]"});
}

// The desktop's own tools: the real update-desktop-database and xdg-mime run on the
// registration's search path, and the real openers, all in a clean environment of a
// temporary home with its own X display and session bus and no recognised desktop.
class RealDesktop : public SchemeRegistration {
 protected:
  // The base constructor has already put the fake tools into bin(); the scripts written below take
  // their place. xvfb_ and bus_ are built before this body, which matters because env() asks them
  // for their addresses.
  RealDesktop() {
    std::filesystem::create_directories(dir_.path() / "runtime");
    // The XDG rules want the runtime folder to be accessible to its owner only.
    std::filesystem::permissions(dir_.path() / "runtime", std::filesystem::perms::owner_all);
    for (const char* tool : {"update-desktop-database", "xdg-mime"}) {
      // The registration's search path holds only these scripts: env is named by its path.
      Strings words = testing::in_clean_env(env(), {"/usr/bin/" + std::string(tool)});
      words[0] = "/usr/bin/env";
      std::string script = "#!/bin/sh\nexec";
      // Single quotes keep each word whole for the shell, which holds as long as no word contains
      // a single quote itself. Because of exec the tool's own exit code reaches the registration,
      // and "$@" passes its arguments on unchanged.
      for (const std::string& word : words) script += " '" + word + "'";
      write_file(bin() / tool, script + " \"$@\"\n");
      chmod((bin() / tool).c_str(), 0755);
    }
  }

  // With `desktop` as XDG_CURRENT_DESKTOP; none of the other variables by which xdg-open
  // recognises a desktop is set.
  testing::Process::Env env(std::optional<std::string> desktop = std::nullopt) const {
    // PATH names the system folders and leaves out bin(), so the openers call the real tools and
    // not the scripts. XDG_DATA_HOME is the folder that register_with writes to; with another one
    // the openers would not find the entry.
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", dir_.path().string()},
            {"XDG_DATA_HOME", data().string()},
            {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
            {"XDG_RUNTIME_DIR", (dir_.path() / "runtime").string()},
            {"DISPLAY", xvfb_.display()},
            {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
            {"XDG_CURRENT_DESKTOP", desktop}};
  }

  testing::Xvfb xvfb_;
  testing::DbusSession bus_;
};

TEST_F(RealDesktop, TheOpenersStartTheProgramWithTheLinkWherePathAndOpenerAllow) {
  // xdg-open without a recognised desktop runs the first word of the Exec line as it stands,
  // so it starts the program only from a path that needs no quotes; GIO reads the line as
  // desktop entries are written, but looks for the program before it undoes "%%".
  struct Case {
    const char* folder;
    // Whether the path has to be in quotes on the Exec line.
    bool quoted;
    // Whether the opener starts the program from this folder. Where this or gio is false, the
    // opener must report failure and leave no link file.
    bool xdg_open;
    bool gio;
  };
  // The last row needs no quotes and still fails with both: the folder "100%" is written as
  // "100%%", and each opener looks for a program under that literal name.
  const Case cases[] = {
      {"bin", false, true, true},
      {"v1.2_a-b+c,d@\xc3\xa9[x]!", false, true, true},
      {"My Apps", true, false, true},
      {"odd \"dir\" $HOME `x` \\ end", true, false, true},
      {"~old;it's (a|b)&<c>*?#\t", true, false, true},
      {"100%", false, false, false},
  };
  const std::string url = "corvane://auth/callback?code=a1&state=b2";
  for (const Case& c : cases) {
    const std::filesystem::path folder = dir_.path() / "programs" / c.folder;
    std::filesystem::create_directories(folder);
    const std::filesystem::path program = folder / "corvane-desktop";
    const std::filesystem::path link = folder / "corvane-desktop.link";
    // The program saves its first argument in a file beside itself, named after the script with
    // ".link" added. That one file shows both that the program was started and which URL it was
    // given.
    write_file(program, "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.link\"\n");
    chmod(program.c_str(), 0755);
    ASSERT_TRUE(register_with(program).ok()) << c.folder;

    const std::string text = read_file(entry());
    // An unquoted path is absolute, so the character right after the equals sign tells the two
    // forms apart.
    EXPECT_NE(text.find(c.quoted ? "\nExec=\"" : "\nExec=/"), std::string::npos) << c.folder << "\n"
                                                                                 << text;
    EXPECT_EQ(testing::run({"desktop-file-validate", entry().string()}), 0) << c.folder << "\n"
                                                                            << text;
    // A desktop name that xdg-open does not recognise must lead to the same result as no name at
    // all.
    for (const std::optional<std::string>& desktop : {std::optional<std::string>(), {"Hyprland"}}) {
      // Without this a link file from the run before would pass for a start that never happened.
      std::filesystem::remove(link);
      const int code = testing::run(testing::in_clean_env(env(desktop), {"xdg-open", url}));
      const std::string where = std::string(c.folder) + ", xdg-open with XDG_CURRENT_DESKTOP=" +
                                desktop.value_or("(unset)");
      if (c.xdg_open) {
        EXPECT_EQ(code, 0) << where;
        EXPECT_EQ(read_file(link), url) << where;
      } else {
        // xdg-open exits with 4 when the action itself failed, as opposed to a wrong command line
        // or a missing file.
        EXPECT_EQ(code, 4) << where;
        EXPECT_FALSE(std::filesystem::exists(link)) << where;
      }
    }
    std::filesystem::remove(link);
    const int code = testing::run(testing::in_clean_env(env(), {"gio", "open", url}));
    if (c.gio) {
      EXPECT_EQ(code, 0) << c.folder << ", gio open";
      // The launched program may still be running when gio returns, so its file is polled for
      // here, whereas after xdg-open it is read at once.
      EXPECT_TRUE(testing::eventually([&] { return read_file(link) == url; }))
          << c.folder << ", gio open: " << read_file(link);
    } else {
      // Only failure is required of gio, not a particular exit code.
      EXPECT_NE(code, 0) << c.folder << ", gio open";
      EXPECT_FALSE(std::filesystem::exists(link)) << c.folder << ", gio open";
    }
  }
}

TEST_F(SchemeRegistration, AnExistingEntryGainsTheTypeAndTheProgramAndKeepsTheRest) {
  // The registration creates this folder when it is missing, but here the entry must be in place
  // before the registration runs.
  std::filesystem::create_directories(applications());
  write_file(entry(),
             "# kept\n[Desktop Entry]\nType=Application\nName=Corvane Desktop\n"
             "Exec=\"/old/corvane-desktop\" %u\nMimeType=text/x-other;\nIcon=corvane\n");
  ASSERT_TRUE(register_with("/new/corvane-desktop").ok());
  const std::string updated = read_file(entry());
  // Exec is rewritten at its old position, now without quotes because the new path needs none. The
  // scheme is appended to the MimeType list instead of replacing text/x-other, and the comment and
  // Icon stay.
  EXPECT_EQ(updated,
            "# kept\n\n[Desktop Entry]\nType=Application\nName=Corvane Desktop\n"
            "Exec=/new/corvane-desktop %u\nMimeType=text/x-other;x-scheme-handler/corvane;\n"
            "Icon=corvane\n");

  // Nothing left to change: the entry stays as it is, and the tools run again.
  ASSERT_TRUE(register_with("/new/corvane-desktop").ok());
  EXPECT_EQ(read_file(entry()), updated);
  // The log covers both registrations, so two lines mean that the second one ran the tool although
  // the entry did not change.
  EXPECT_EQ(runs("xdg-mime").size(), 2u);
}

TEST_F(SchemeRegistration, AnIncompleteEntryBecomesAValidOneAndKeepsTheUsersKeys) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<std::string> kept;  // lines that must survive
  };
  // The rows range from no group at all to a complete entry whose Exec line is merely quoted
  // without need. The user's own values win where they do no harm: "Name=My Corvane" and
  // "NoDisplay=false" stay, whereas Type=Link has to become Type=Application.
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
      {"the quoted program of earlier versions",
       "[Desktop Entry]\nType=Application\nName=Corvane Desktop\n"
       "Exec=\"/opt/corvane-desktop\" %u\nMimeType=x-scheme-handler/corvane;\n",
       {}},
  };
  std::filesystem::create_directories(applications());
  for (const Case& c : cases) {
    // This overwrites the entry that the previous row left behind.
    write_file(entry(), c.text);
    ASSERT_TRUE(register_with("/opt/corvane-desktop").ok()) << c.what;
    const std::string text = read_file(entry());
    EXPECT_EQ(testing::run({"desktop-file-validate", entry().string()}), 0) << c.what << "\n"
                                                                            << text;
    for (const char* line : {"Type=Application", "Exec=/opt/corvane-desktop %u",
                             "MimeType=x-scheme-handler/corvane;"}) {
      // The newline belongs to the search, so a line with anything after the expected text does
      // not match, such as a MimeType list with a second type.
      EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << c.what << "\n" << text;
    }
    // The loop above has shown that an Exec line exists; equal first and last positions mean that
    // it is the only one, so /old was replaced and not kept beside the new program.
    EXPECT_EQ(text.find("Exec="), text.rfind("Exec=")) << c.what << "\n" << text;
    // Only the presence of a name is checked, because its value differs between rows. The newline
    // in front makes sure the key starts a line.
    EXPECT_NE(text.find("\nName="), std::string::npos) << c.what << "\n" << text;
    for (const std::string& line : c.kept) {
      EXPECT_NE(text.find(line + "\n"), std::string::npos) << c.what << "\n" << text;
    }
    // Repaired once, it is left as it is.
    ASSERT_TRUE(register_with("/opt/corvane-desktop").ok()) << c.what;
    EXPECT_EQ(read_file(entry()), text) << c.what;
  }
}

TEST_F(SchemeRegistration, MovingTheEntryGroupFirstKeepsEveryOtherLineOnce) {
  // The lines above the first group stay on top; each group moves with the lines right above
  // it; the lines after the last key stay at the end. (The key file writer puts a blank line
  // before each group that has none.)
  struct Case {
    const char* what;
    const char* text;
    std::string want;
  };
  // The text of a group written from nothing, with the keys in the same order as in the entry of a
  // first registration.
  const char kNew[] =
      "[Desktop Entry]\nType=Application\nName=Corvane Desktop\nExec=/opt/corvane-desktop %u\n"
      "Terminal=false\nMimeType=x-scheme-handler/corvane;\nNoDisplay=true\n";
  // The keys that a group holding only Icon gains. They follow the user's key, MimeType comes
  // before Exec, and Terminal and NoDisplay are not added to a group that already exists.
  const char kAdded[] =
      "Type=Application\nName=Corvane Desktop\nMimeType=x-scheme-handler/corvane;\n"
      "Exec=/opt/corvane-desktop %u\n";
  // In the second row "# mine" stays on top because it stands above the first group, though it is
  // right above [X-Mine]. "# entry" moves up with [Desktop Entry], "# key" stays inside its group,
  // and "# end" remains the last line.
  const Case cases[] = {
      {"a top comment above another group",
       "# top\n[X-Mine]\nKey=1\n[Desktop Entry]\nIcon=corvane\n",
       (std::string("# top\n\n[Desktop Entry]\nIcon=corvane\n") + kAdded + "\n[X-Mine]\nKey=1\n")},
      {"comments and blank lines everywhere",
       "# top\n\n# mine\n[X-Mine]\n# key\nKey=1\n\n# entry\n[Desktop Entry]\nIcon=corvane\n"
       "[X-Last]\nA=b\n\n# end\n",
       (std::string("# top\n\n# mine\n\n# entry\n\n[Desktop Entry]\nIcon=corvane\n") + kAdded +
        "\n[X-Mine]\n# key\nKey=1\n\n[X-Last]\nA=b\n\n# end\n")},
      {"no entry group", "# top\n[X-Mine]\nKey=1\n",
       (std::string("# top\n\n") + kNew + "\n[X-Mine]\nKey=1\n")},
      {"no newline at the end", "[X-Mine]\nKey=1\n[Desktop Entry]\nIcon=corvane",
       (std::string("[Desktop Entry]\nIcon=corvane\n") + kAdded + "\n[X-Mine]\nKey=1\n")},
  };
  std::filesystem::create_directories(applications());
  for (const Case& c : cases) {
    write_file(entry(), c.text);
    ASSERT_TRUE(register_with("/opt/corvane-desktop").ok()) << c.what;
    // The whole text is compared, so a line that is lost, doubled or moved elsewhere fails the
    // row.
    EXPECT_EQ(read_file(entry()), c.want) << c.what;
  }
}

TEST_F(SchemeRegistration, ATextThatIsNoKeyFileIsReplaced) {
  std::filesystem::create_directories(applications());
  // The line is neither a comment, a group nor a key, so it cannot be parsed as a key file. The
  // registration must still succeed and write an entry.
  write_file(entry(), "not an entry\n");
  ASSERT_TRUE(register_with("/opt/corvane-desktop").ok());
  EXPECT_NE(read_file(entry()).find("Exec=/opt/corvane-desktop %u\n"), std::string::npos);
}

TEST_F(SchemeRegistration, AToolThatCannotStartFailsAndOneThatFailsDoesNot) {
  // Both tools start and then report failure by their exit codes; the registration does not count
  // that as an error.
  fake_tool("update-desktop-database", 1);
  fake_tool("xdg-mime", 3);
  EXPECT_TRUE(register_with("/opt/corvane-desktop").ok());

  // With the script gone there is nothing to start, and that is an error which names the tool. The
  // scripts are removed one after the other, so the second check runs with both missing and
  // expects update-desktop-database to be named.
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
  // The failure has to come before xdg-mime is run, so that the scheme is not assigned to an entry
  // that was never written.
  EXPECT_TRUE(runs("xdg-mime").empty());
}

}  // namespace
}  // namespace corvane
