#include "common/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

namespace corvane::json {

namespace {

// The shortest decimal digits that read back as `f`, in nlohmann's layout: plain notation
// while the value's decimal exponent lies from -4 to 14 ("0.0001", "100000000000000.0"),
// otherwise the first digit, the fraction and an unpadded exponent ("1e-5", "1e15",
// "-2.5e-7"). There is always a fraction or an exponent; a value that is not finite is null.
void write_float(double f, std::string& out) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  if (f == 0) {
    out += std::signbit(f) ? "-0.0" : "0.0";
    return;
  }
  char sci[64];
  const auto r = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific);
  std::string_view text(sci, static_cast<size_t>(r.ptr - sci));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  // text is "d[.ddd]e±XX": the digits and the exponent of the first digit.
  const size_t e = text.find('e');
  std::string digits(text.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  constexpr int kMinExp = -4;
  constexpr int kMaxExp = std::numeric_limits<double>::digits10;
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // position of the decimal point after the first digit
  if (k <= n && n <= kMaxExp) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= kMaxExp) {
    out.append(digits, 0, static_cast<size_t>(n));
    out += '.';
    out.append(digits, static_cast<size_t>(n));
  } else if (kMinExp < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);
  }
}

// Writes compact JSON into `out`. A string or key that needs escaping goes through the
// library's dump (its escapes, invalid UTF-8 replaced); numbers go through write_float and
// to_chars.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void value(const Out& v) {
    using Type = Out::value_t;
    switch (v.type()) {
      case Type::null:
      case Type::discarded:
        out_ += "null";
        return;
      case Type::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return;
      case Type::number_integer:
        integer(v.get<int64_t>());
        return;
      case Type::number_unsigned:
        integer(v.get<uint64_t>());
        return;
      case Type::number_float:
        write_float(v.get<double>(), out_);
        return;
      case Type::array: {
        out_ += '[';
        bool first = true;
        for (const Out& item : v) {
          if (!first) out_ += ',';
          first = false;
          value(item);
        }
        out_ += ']';
        return;
      }
      case Type::object: {
        out_ += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out_ += ',';
          first = false;
          string(it.key());
          out_ += ':';
          value(it.value());
        }
        out_ += '}';
        return;
      }
      case Type::string:
        if (!plain(*v.get_ptr<const std::string*>())) return escaped(v);
        out_ += '"';
        out_ += *v.get_ptr<const std::string*>();
        out_ += '"';
        return;
      case Type::binary:
        escaped(v);
        return;
    }
  }

  void string(const std::string& s) {
    if (!plain(s)) return escaped(Out(s));
    out_ += '"';
    out_ += s;
    out_ += '"';
  }

 private:
  // Printable ASCII without a quotation mark or backslash: written as it is.
  static bool plain(const std::string& s) {
    for (char c : s) {
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    }
    return true;
  }

  template <typename T>
  void integer(T i) {
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
  }

  // The library's own escapes, invalid UTF-8 replaced.
  void escaped(const Out& v) { out_ += v.dump(-1, ' ', false, Out::error_handler_t::replace); }

  std::string& out_;
};

}  // namespace

std::string write(const Out& value) {
  std::string out;
  Writer(out).value(value);
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
  Writer(out).string(std::string(text));
  return out;
}

Value Value::boolean(bool b) {
  Value v;
  v.v_ = b;
  return v;
}
Value Value::integer(int64_t i) {
  Value v;
  v.v_ = i;
  return v;
}
Value Value::unsigned_integer(uint64_t u) {
  Value v;
  v.v_ = u;
  return v;
}
Value Value::floating(double f) {
  Value v;
  v.v_ = f;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.v_ = std::move(s);
  return v;
}
Value Value::array(std::vector<Value> items) {
  Value v;
  v.v_ = std::move(items);
  return v;
}
Value Value::object(std::vector<Member> members) {
  Value v;
  v.v_ = std::move(members);
  return v;
}

const std::string& Value::as_string() const {
  static const std::string kEmpty;
  const std::string* p = std::get_if<std::string>(&v_);
  return p ? *p : kEmpty;
}

const std::vector<Value>& Value::items() const {
  static const std::vector<Value> kEmpty;
  const std::vector<Value>* p = std::get_if<std::vector<Value>>(&v_);
  return p ? *p : kEmpty;
}

const std::vector<Value::Member>& Value::members() const {
  static const std::vector<Member> kEmpty;
  const std::vector<Member>* p = std::get_if<std::vector<Member>>(&v_);
  return p ? *p : kEmpty;
}

const Value* Value::find(std::string_view key) const {
  for (const Member& m : members()) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

namespace {

void dump_to(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      break;
    case Value::Kind::kBool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Value::Kind::kInt:
      out += std::to_string(v.as_int());
      break;
    case Value::Kind::kUInt:
      out += std::to_string(v.as_uint());
      break;
    case Value::Kind::kFloat:
      out += write(Out(v.as_float()));
      break;
    case Value::Kind::kString:
      out += quote(v.as_string());
      break;
    case Value::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const Value& item : v.items()) {
        if (!first) out += ',';
        first = false;
        dump_to(item, out);
      }
      out += ']';
      break;
    }
    case Value::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.members()) {
        if (!first) out += ',';
        first = false;
        out += quote(key);
        out += ':';
        dump_to(item, out);
      }
      out += '}';
      break;
    }
  }
}

constexpr size_t kMaxDepth = 128;

// Builds a Value tree from nlohmann's SAX events. Unlike nlohmann's own DOM it keeps every
// object member, so that a member given twice can be refused by the record reader.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Value::null()); }
  bool boolean(bool b) override { return put(Value::boolean(b)); }
  bool number_integer(number_integer_t i) override { return put(Value::integer(i)); }
  bool number_unsigned(number_unsigned_t u) override {
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return put(Value::integer(static_cast<int64_t>(u)));
    }
    return put(Value::unsigned_integer(u));
  }
  bool number_float(number_float_t f, const string_t&) override { return put(Value::floating(f)); }
  bool string(string_t& s) override { return put(Value::string(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::object()); }
  bool key(string_t& k) override {
    stack_.back()->members().emplace_back(std::move(k), Value());
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    (void)position;
    return false;
  }

  Value root;
  std::string error_;
  bool too_deep = false;

 private:
  // Where the next value goes: the root, the last member of an object, or a new element.
  Value* slot() {
    if (stack_.empty()) return &root;
    Value* top = stack_.back();
    if (top->is_object()) return &top->members().back().second;
    top->items().emplace_back();
    return &top->items().back();
  }
  bool put(Value v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Value v) {
    if (stack_.size() >= kMaxDepth) {
      too_deep = true;
      return false;
    }
    Value* s = slot();
    *s = std::move(v);
    stack_.push_back(s);
    return true;
  }

  std::vector<Value*> stack_;
};

// Rust-like display of a double in the detail texts: shortest form, always with a point.
std::string float_text(double f) {
  if (!std::isfinite(f)) return std::isnan(f) ? "NaN" : (f > 0 ? "inf" : "-inf");
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string Value::dump() const {
  std::string out;
  dump_to(*this, out);
  return out;
}

// Reads the common case on its own: well-formed JSON whose numbers fit their kinds, nested at
// most kMaxDepth deep. It builds the very tree that TreeBuilder builds on the library's parser
// and is several times faster, which matters for bodies of half a megabyte. It is at least as
// strict as the library and gives up (nullopt) on everything else: a syntax error, a lone
// surrogate escape, an integer beyond 64 bits, a fraction or exponent out of range, deeper
// nesting. The library's parser then reads the text again for the verdict and its message.
// A friend of Value: it sets each value in place.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Value> read() {
    skip_space();
    Value v;
    if (!value(v, 0)) return std::nullopt;
    skip_space();
    if (p_ != end_) return std::nullopt;
    return v;
  }

 private:
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Invariant: the element stacks never reallocate while a value is read into one of their
  // slots. In a well-formed text every element of an array takes at least 2 bytes (its first
  // byte and the comma or bracket after it) and every member at least 4, so room for what the
  // rest of the text could hold is reserved once, before the first slot; the pages that are
  // never used are never touched. A text that is not well formed can ask for more (lists left
  // open around a closed one have no bytes after their elements): push_slot() then refuses.
  template <typename T>
  void make_room(std::vector<T>& stack, size_t bytes_per_element) {
    if (stack.capacity() == 0) {
      stack.reserve(static_cast<size_t>(end_ - p_) / bytes_per_element + 1);
    }
  }

  // A new last slot on `stack`, or false when it has no room left.
  template <typename T>
  static bool push_slot(std::vector<T>& stack) {
    if (stack.size() == stack.capacity()) return false;
    stack.emplace_back();
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  // `depth`: the arrays and objects open around this value.
  bool value(Value& out, size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out.v_.emplace<std::string>(std::move(s));
        return true;
      }
      case 't':
        out.v_.emplace<bool>(true);
        return literal("true");
      case 'f':
        out.v_.emplace<bool>(false);
        return literal("false");
      case 'n':
        out = Value::null();
        return literal("null");
      default:
        return number(out);
    }
  }

  // After an element: the comma of the next one, or `closer`, which sets `closed`.
  bool separator(char closer, bool& closed) {
    skip_space();
    if (p_ == end_) return false;
    if (*p_ == ',') {
      ++p_;
      skip_space();
      return true;
    }
    if (*p_ != closer) return false;
    ++p_;
    closed = true;
    return true;
  }

  // The elements from `base` on, taken off their stack as one list of exactly their number.
  template <typename T>
  static std::vector<T> take(std::vector<T>& stack, size_t base) {
    std::vector<T> list(std::make_move_iterator(stack.begin() + static_cast<ptrdiff_t>(base)),
                        std::make_move_iterator(stack.end()));
    stack.resize(base);
    return list;
  }

  bool array(Value& out, size_t depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out.v_.emplace<std::vector<Value>>();
      return true;
    }
    make_room(items_, 2);
    const size_t base = items_.size();
    for (bool closed = false; !closed;) {
      if (!push_slot(items_) || !value(items_.back(), depth + 1) || !separator(']', closed))
        return false;
    }
    if (depth == 0) {
      // The whole text is this list: the stack becomes it as it stands. Any other list is
      // taken off with exactly its elements, or it would keep the room reserved for the rest
      // of the text.
      out.v_.emplace<std::vector<Value>>(std::move(items_));
      items_ = {};
      return true;
    }
    out.v_.emplace<std::vector<Value>>(take(items_, base));
    return true;
  }

  bool object(Value& out, size_t depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out.v_.emplace<std::vector<Value::Member>>();
      return true;
    }
    make_room(members_, 4);
    const size_t base = members_.size();
    for (bool closed = false; !closed;) {
      if (p_ == end_ || *p_ != '"' || !push_slot(members_)) return false;
      Value::Member& member = members_.back();
      if (!string(member.first)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      if (!value(member.second, depth + 1) || !separator('}', closed)) return false;
    }
    out.v_.emplace<std::vector<Value::Member>>(take(members_, base));
    return true;
  }

  // The length of the well-formed UTF-8 sequence at p_ (its first byte at least 0x80), or 0.
  size_t utf8_length() const {
    const auto byte = [this](size_t i) { return static_cast<unsigned char>(p_[i]); };
    const size_t left = static_cast<size_t>(end_ - p_);
    const unsigned char b0 = byte(0);
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      n = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      n = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return 0;
    }
    if (left < n || byte(1) < lo || byte(1) > hi) return 0;
    for (size_t i = 2; i < n; ++i) {
      if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return n;
  }

  bool hex4(uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      out = out * 16 + d;
    }
    return true;
  }

  static void append_utf8(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // p_ is on the backslash.
  bool escape(std::string& out) {
    ++p_;
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(cp, out);
    return true;
  }

  // p_ is on the opening quotation mark.
  bool string(std::string& out) {
    ++p_;
    const char* run = p_;
    for (;;) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        out.append(run, p_);
        if (!escape(out)) return false;
        run = p_;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++p_;
      } else {
        const size_t n = utf8_length();
        if (n == 0) return false;
        p_ += n;
      }
    }
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, as the library reads it: an integer that
  // fits in 64 bits is an integer (above the largest i64 an unsigned one), anything else a
  // double.
  bool number(Value& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && digit(*p_)) ++p_;
    } else {
      return false;
    }
    const char* int_end = p_;
    bool fraction = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
      fraction = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
      fraction = true;
    }
    if (fraction) {
      double f = 0;
      const auto r = std::from_chars(start, p_, f);
      if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(f)) return false;
      out.v_.emplace<double>(f);
      return true;
    }
    uint64_t magnitude = 0;
    for (const char* d = negative ? start + 1 : start; d != int_end; ++d) {
      if (__builtin_mul_overflow(magnitude, 10, &magnitude) ||
          __builtin_add_overflow(magnitude, static_cast<uint64_t>(*d - '0'), &magnitude)) {
        return false;
      }
    }
    constexpr uint64_t kMaxI64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (negative) {
      if (magnitude > kMaxI64 + 1) return false;
      out.v_.emplace<int64_t>(magnitude == kMaxI64 + 1 ? std::numeric_limits<int64_t>::min()
                                                       : -static_cast<int64_t>(magnitude));
    } else if (magnitude <= kMaxI64) {
      out.v_.emplace<int64_t>(static_cast<int64_t>(magnitude));
    } else {
      out.v_.emplace<uint64_t>(magnitude);
    }
    return true;
  }

  const char* p_;
  const char* end_;
  std::vector<Value> items_;
  std::vector<Value::Member> members_;
};

Result<Value> parse(std::string_view text) {
  // The lexer takes a NUL byte for the end of the input; the whole text must be JSON.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return err("syntax error at byte " + std::to_string(nul) + ": NUL byte in the text");
  }
  if (std::optional<Value> fast = Reader(text).read()) return std::move(*fast);
  TreeBuilder builder;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::json::input_format_t::json, true);
  if (builder.too_deep) return err("recursion limit exceeded");
  if (!ok) return err(builder.error_.empty() ? "invalid JSON" : builder.error_);
  return std::move(builder.root);
}

std::string unexpected(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
    case Value::Kind::kInt:
      return "integer `" + std::to_string(v.as_int()) + "`";
    case Value::Kind::kUInt:
      return "integer `" + std::to_string(v.as_uint()) + "`";
    case Value::Kind::kFloat:
      return "floating point `" + float_text(v.as_float()) + "`";
    case Value::Kind::kString:
      return "string " + quote(v.as_string());
    case Value::Kind::kArray:
      return "sequence";
    case Value::Kind::kObject:
      return "map";
  }
  return "value";
}

std::string invalid_type(const Value& found, std::string_view wanted) {
  return "invalid type: " + unexpected(found) + ", expected " + std::string(wanted);
}

Result<std::string> read_string(const Value& v) {
  if (!v.is_string()) return err(invalid_type(v, "a string"));
  return v.as_string();
}

Result<bool> read_bool(const Value& v) {
  if (v.kind() != Value::Kind::kBool) return err(invalid_type(v, "a boolean"));
  return v.as_bool();
}

Result<int64_t> read_i64(const Value& v) {
  if (v.kind() == Value::Kind::kInt) return v.as_int();
  if (v.kind() == Value::Kind::kUInt) {
    return err("invalid value: integer `" + std::to_string(v.as_uint()) + "`, expected i64");
  }
  return err(invalid_type(v, "i64"));
}

Result<double> read_f64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return static_cast<double>(v.as_int());
    case Value::Kind::kUInt:
      return static_cast<double>(v.as_uint());
    case Value::Kind::kFloat:
      return v.as_float();
    default:
      return err(invalid_type(v, "f64"));
  }
}

std::optional<std::string> read_record(const Value& v, std::string_view struct_name,
                                       std::initializer_list<Field> fields) {
  const size_t n = fields.size();
  if (v.is_array()) {
    const auto& items = v.items();
    const std::string wanted = "struct " + std::string(struct_name) + " with " + std::to_string(n) +
                               (n == 1 ? " element" : " elements");
    if (items.size() < n) {
      return "invalid length " + std::to_string(items.size()) + ", expected " + wanted;
    }
    size_t i = 0;
    for (const Field& f : fields) {
      const Value& item = items[i++];
      if (f.optional && item.is_null()) continue;
      if (auto e = f.read(item)) return e;
    }
    if (items.size() > n) {
      return "invalid length " + std::to_string(items.size()) + ", expected " + wanted;
    }
    return std::nullopt;
  }
  if (!v.is_object()) return invalid_type(v, "struct " + std::string(struct_name));

  std::vector<bool> seen(n, false);
  for (const auto& [key, item] : v.members()) {
    size_t i = 0;
    for (const Field& f : fields) {
      if (f.name == key) {
        if (seen[i]) return "duplicate field `" + std::string(f.name) + "`";
        seen[i] = true;
        if (!(f.optional && item.is_null())) {
          if (auto e = f.read(item)) return e;
        }
        break;
      }
      ++i;
    }
  }
  size_t i = 0;
  for (const Field& f : fields) {
    if (!seen[i] && !f.optional) return "missing field `" + std::string(f.name) + "`";
    ++i;
  }
  return std::nullopt;
}

namespace {
template <typename T, typename R>
Field make_field(std::string_view name, T& out, R reader) {
  return Field{name, false, [&out, reader](const Value& v) -> std::optional<std::string> {
                 auto r = reader(v);
                 if (!r.ok()) return r.error();
                 out = std::move(r.value());
                 return std::nullopt;
               }};
}
}  // namespace

Field string_field(std::string_view name, std::string& out) {
  return make_field(name, out, read_string);
}
Field bool_field(std::string_view name, bool& out) { return make_field(name, out, read_bool); }
Field i64_field(std::string_view name, int64_t& out) { return make_field(name, out, read_i64); }
Field f64_field(std::string_view name, double& out) { return make_field(name, out, read_f64); }
Field optional_string_field(std::string_view name, std::optional<std::string>& out) {
  return Field{name, true, [&out](const Value& v) -> std::optional<std::string> {
                 auto r = read_string(v);
                 if (!r.ok()) return r.error();
                 out = std::move(r.value());
                 return std::nullopt;
               }};
}

}  // namespace corvane::json
