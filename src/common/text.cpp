#include "common/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace corvane::text {

namespace {

// Decodes the code point at s[i], advancing i; invalid sequences give a negative value.
UChar32 next(std::string_view s, int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  int32_t i = 0;
  while (i < static_cast<int32_t>(s.size())) {
    if (next(s, i) < 0) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  int32_t i = 0;
  while (i < static_cast<int32_t>(s.size())) {
    int32_t start = i;
    UChar32 c = next(s, i);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

std::string to_lower(std::string_view s) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim(std::string_view s) {
  int32_t n = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t i = begin;
    UChar32 c = next(s, i);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  int32_t word = -1;
  while (i < n) {
    int32_t at = i;
    UChar32 c = next(s, i);
    bool ws = c >= 0 && u_isUWhiteSpace(c);
    if (ws) {
      if (word >= 0) out.push_back(s.substr(word, at - word));
      word = -1;
    } else if (word < 0) {
      word = at;
    }
  }
  if (word >= 0) out.push_back(s.substr(word));
  return out;
}

size_t char_count(std::string_view s) {
  size_t count = 0;
  int32_t i = 0;
  while (i < static_cast<int32_t>(s.size())) {
    next(s, i);
    ++count;
  }
  return count;
}

std::string_view truncate_chars(std::string_view s, size_t n) {
  int32_t i = 0;
  size_t count = 0;
  while (i < static_cast<int32_t>(s.size()) && count < n) {
    next(s, i);
    ++count;
  }
  return s.substr(0, i);
}

}  // namespace corvane::text
