#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::text {
namespace {

TEST(Text, LowerCase) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Firefox", "firefox"},
      {"ΟΔΟΣ", "οδος"},          // final sigma at the end of the word
      {"ΟΔΟΣ ΣΑΣ", "οδος σας"},  // and before a space
      {"Σ", "σ"},                // a lone capital sigma is not final
      {"İstanbul", "i̇stanbul"},  // full mapping: İ becomes i + combining dot
      {"ÀÉÎÕÜ Straße", "àéîõü straße"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower(c.in), c.want) << c.in;
}

TEST(Text, WhiteSpace) {
  // U+00A0 no-break space, U+2003 em space, U+3000 ideographic space, U+0085 next line.
  std::string s = "\u00a0\t a  b\u2003c\u3000\u0085";
  EXPECT_EQ(trim(s), "a  b\u2003c");
  auto words = split_white_space(s);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "a");
  EXPECT_EQ(words[1], "b");
  EXPECT_EQ(words[2], "c");
  EXPECT_EQ(trim(" \u200b "), "\u200b");  // zero-width space is not White_Space
  EXPECT_TRUE(split_white_space("\u00a0 \n").empty());
  EXPECT_EQ(trim(""), "");
}

TEST(Text, CountsAndCutsScalarValues) {
  std::string title;
  for (int i = 0; i < 100; ++i) title += "ż😀a";  // 2 + 4 + 1 bytes, 3 characters
  ASSERT_EQ(char_count(title), 300u);
  std::string_view cut = truncate_chars(title, 160);
  EXPECT_EQ(char_count(cut), 160u);
  EXPECT_TRUE(is_valid_utf8(cut));
  EXPECT_EQ(cut.size(), 53u * 7 + 2);  // 53 whole triples and one more 'ż'
  EXPECT_EQ(truncate_chars("abc", 160), "abc");
}

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8("żółć 😀"));
  for (std::string bad : {std::string("\xff"), std::string("\xc0\xaf"), std::string("\xed\xa0\x80"),
                          std::string("a\xe2\x82")}) {
    EXPECT_FALSE(is_valid_utf8(bad));
  }
  EXPECT_EQ(to_valid_utf8("a\xff"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace corvane::text
