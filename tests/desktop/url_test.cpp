/*
 * Checks parse_url against a table of inputs, each paired with the exact text it must return or
 * with nullopt for a refusal. A second, smaller test passes parse_url's result on to url_scheme,
 * which works on the serialised text and not on a parsed structure.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/deep_link.h"

namespace corvane::platform {
namespace {

struct UrlCase {
  const char* input;
  std::optional<std::string> serialized;  // nullopt: not an absolute URL
};

TEST(ParseUrl, SerialisesAsTheUrlStandardDoes) {
  // Literals such as "b\xC3\xBC" are split before "cher" because a hex escape takes in every hex
  // digit that follows, and c is one. In the IPv4 rows 0x marks hex, a leading 0 octal, and the
  // last part fills the bytes left over: 0300.0250.1 is 192, 168, then 1 over two bytes, giving
  // 192.168.0.1. 256.1 is refused because a part before the last must fit one byte, and port 99999
  // because it exceeds 65535.
  const UrlCase cases[] = {
      // Links of the agent's own scheme, the non-special form.
      {"corvane://auth/callback?code=abc&state=xyz", "corvane://auth/callback?code=abc&state=xyz"},
      {"CORVANE://Auth/Callback?code=1#frag", "corvane://Auth/Callback?code=1#frag"},
      {"  corvane://auth?code=a b\tc\n", "corvane://auth?code=a%20bc"},
      {"corvane://auth/cb?q=\"<x>\"'`#f \"<>`",
       "corvane://auth/cb?q=%22%3Cx%3E%22'`#f%20%22%3C%3E%60"},
      {"corvane:auth?code=1", "corvane:auth?code=1"},
      {"corvane:///only/path", "corvane:///only/path"},
      {"corvane://host:080/a/../b/./c/%2e%2E/d", "corvane://host:80/b/d"},
      {"corvane://us er:pa:ss@h/", "corvane://us%20er:pa%3Ass@h/"},
      {"corvane://@h/", "corvane://h/"},
      {"corvane://[1:0:0:0:0:0:0:8]:1/", "corvane://[1::8]:1/"},
      {"corvane://b\xC3\xBC"
       "cher/\xC3\xBC",
       "corvane://b%C3%BCcher/%C3%BC"},
      {"corvane://h/\\x", "corvane://h/\\x"},
      {"corvane:/.//p", "corvane:/.//p"},
      {"corvane://h/.//p", "corvane://h//p"},
      {"corvane://h/a%zz", "corvane://h/a%zz"},
      {"corvane://h?q#f#g", "corvane://h?q#f#g"},
      {"corvane://h/\xFF", "corvane://h/%EF%BF%BD"},
      // Special schemes: default ports, IDNA, IPv4 and IPv6 hosts, backslashes.
      {"http://EXAMPLE.com:80/a{b}", "http://example.com/a%7Bb%7D"},
      {"https://b\xC3\xBC"
       "cher.de:443/",
       "https://xn--bcher-kva.de/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0300.0250.1/", "http://192.168.0.1/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"http://example.com:/p", "http://example.com/p"},
      {"corvane://x:y@[::]/", "corvane://x:y@[::]/"},
      {"corvane://h:/p", "corvane://h/p"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"http://a\\b\\c?x'y", "http://a/b/c?x%27y"},
      {"http://%41.com/", "http://a.com/"},
      {"file:///C|/x/../..", "file:///C:/"},
      {"file://localhost/etc", "file:///etc"},
      // Not absolute URLs.
      {"corvane://a b/", std::nullopt},
      {"corvane://h:99999/", std::nullopt},
      {"http://[1::2::3]/", std::nullopt},
      {"http://256.1/", std::nullopt},
      {"http://1.2.3.4.5/", std::nullopt},
      {"http://xn--a/", std::nullopt},
      {"http:", std::nullopt},
      {"corvane", std::nullopt},
      {"://x", std::nullopt},
      {"1corvane://x", std::nullopt},
      {"", std::nullopt},
  };
  for (const UrlCase& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch; the input is printed because all rows
    // fail at this same line.
    EXPECT_EQ(parse_url(c.input), c.serialized) << "input: " << c.input;
  }
}

TEST(ParseUrl, SchemeOfTheSerialisedForm) {
  // The mixed-case scheme goes through parse_url first, so this checks the two calls together, not
  // url_scheme's own handling of capitals.
  EXPECT_EQ(url_scheme(*parse_url("CorVane://x")), "corvane");
  // Text without a colon has no scheme, which is reported as nullopt and not as an empty string.
  EXPECT_EQ(url_scheme("nothing"), std::nullopt);
}

}  // namespace
}  // namespace corvane::platform
