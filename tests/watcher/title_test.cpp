#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "watcher/watcher.h"

namespace corvane {
namespace {

struct TitleCase {
  std::string raw;
  std::string app;
  std::string cleaned;
  std::string key;
};

TEST(CleanTitle, TableOfTitles) {
  const std::string long_title(300, 'x');
  const TitleCase cases[] = {
      {"(3) (12) Inbox", "Mail", "Inbox", "mail::inbox"},
      {"(2) Inbox - Mail", "Mail", "Inbox", "mail::inbox"},
      {"() Inbox", "Mail", "() Inbox", "mail::() inbox"},
      {"(1a) Inbox", "Mail", "(1a) Inbox", "mail::(1a) inbox"},
      {"Doc - Mail \u2014 Mail", "Mail", "Doc", "mail::doc"},
      {"Report \u2014 mail", "Mail", "Report \u2014 mail", "mail::report \u2014 mail"},
      {"(12)", "Mail", "", "mail"},
      // En dash, then the em dash exposing a hyphen suffix, each tried once.
      {"Notes \u2013 Mail", "Mail", "Notes", "mail::notes"},
      {"A - Mail \u2013 Mail \u2014 Mail", "Mail", "A", "mail::a"},
      // Each suffix is tried only once.
      {"A - Mail - Mail", "Mail", "A - Mail", "mail::a - mail"},
      // A suffix without its leading space is part of the title.
      {"A-Mail", "Mail", "A-Mail", "mail::a-mail"},
      // Whitespace runs of any Unicode kind collapse, ends disappear.
      {"  a\t\n b\u00a0\u2003c  ", "Mail", "a b c", "mail::a b c"},
      {"", "Mail", "", "mail"},
      {"   ", "Mail", "", "mail"},
      // A counter only at the start, with the whitespace after it; "(7)x" loses its counter.
      {"(7)x", "Mail", "x", "mail::x"},
      {"Inbox (3)", "Mail", "Inbox (3)", "mail::inbox (3)"},
      {"(3 Inbox", "Mail", "(3 Inbox", "mail::(3 inbox"},
      // Final sigma and full lower-case mapping, each side lower-cased on its own.
      {"ΟΔΟΣ", "ΣΑΣ", "ΟΔΟΣ", "σας::οδος"},
      {"Straße İ", "App", "Straße İ", "app::straße i\u0307"},
  };
  for (const auto& c : cases) {
    std::string cleaned = clean_title(c.raw, c.app);
    EXPECT_EQ(cleaned, c.cleaned) << "raw: [" << c.raw << "] app: " << c.app;
    EXPECT_EQ(signal_key(c.app, cleaned), c.key) << "raw: [" << c.raw << "] app: " << c.app;
  }
}

TEST(CleanTitle, CutsToCharactersNotBytes) {
  std::string ascii(300, 'x');
  EXPECT_EQ(clean_title(ascii, "App"), std::string(160, 'x'));

  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\u00e9";  // two bytes each
  std::string cut = clean_title(wide, "App");
  EXPECT_EQ(text::char_count(cut), 160u);
  EXPECT_EQ(cut.size(), 320u);

  // The suffix is removed before the cut, so a long title still loses it.
  std::string with_suffix = std::string(200, 'y') + " - App";
  EXPECT_EQ(clean_title(with_suffix, "App"), std::string(160, 'y'));
}

TEST(CollapseAndCutTitle, CollapsesAndCutsOnly) {
  EXPECT_EQ(collapse_and_cut_title("  (3)   Page \u2014  Site "), "(3) Page \u2014 Site");
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\u4e2d ";
  std::string cut = collapse_and_cut_title(wide);
  EXPECT_EQ(text::char_count(cut), 160u);
  EXPECT_EQ(cut.back(), ' ');  // nothing is trimmed after the cut
}

}  // namespace
}  // namespace corvane
