#include "common/text.h"
#include "watcher/watcher.h"

namespace corvane {

namespace {

std::string collapse_white_space(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::string_view piece : text::split_white_space(raw)) {
    if (!out.empty()) out += ' ';
    out.append(piece);
  }
  return out;
}

// Removes leading counters such as "(3) " or "(12)(4) ": a "(" followed by one or more ASCII
// digits and ")", with the whitespace after it.
std::string_view strip_counters(std::string_view s) {
  while (!s.empty() && s.front() == '(') {
    size_t close = s.find(')', 1);
    if (close == std::string_view::npos || close == 1) break;
    bool digits = true;
    for (size_t i = 1; i < close; ++i) {
      if (s[i] < '0' || s[i] > '9') {
        digits = false;
        break;
      }
    }
    if (!digits) break;
    s.remove_prefix(close + 1);
    // Only the leading side of trim is wanted; the text has no trailing whitespace after the
    // collapse, so trim removes nothing at the end.
    s = text::trim(s);
  }
  return s;
}

}  // namespace

std::string collapse_and_cut_title(std::string_view raw) {
  std::string collapsed = collapse_white_space(raw);
  return std::string(text::truncate_chars(collapsed, MAX_TITLE_CHARS));
}

std::string clean_title(std::string_view raw, std::string_view app) {
  std::string collapsed = collapse_white_space(raw);
  std::string_view s = strip_counters(collapsed);
  for (std::string_view dash : {"\u2014", "\u2013", "-"}) {
    std::string suffix = " ";
    suffix.append(dash).append(" ").append(app);
    if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  }
  return std::string(text::truncate_chars(s, MAX_TITLE_CHARS));
}

std::string signal_key(std::string_view app, std::string_view cleaned_title) {
  std::string key = text::to_lower(app);
  if (!cleaned_title.empty()) key += "::" + text::to_lower(cleaned_title);
  return key;
}

}  // namespace corvane
