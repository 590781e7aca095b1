// JSON for the command interface, the bridge and the store's JSON columns.
//
// Writing: records are built as nlohmann::ordered_json (members keep insertion order) and
// turned into text by write(): compact, integers in decimal, floating-point numbers in the
// shortest form that reads back the same and always with a fraction or an exponent, a
// non-finite number as null, the standard escapes with lower-case \u00XX for the other
// control characters, and every other character as UTF-8.
//
// Reading: parse() builds a Value tree that keeps every object member in document order,
// duplicates included, and tells integers from floating-point numbers. The read_* helpers
// and read_record() take typed values out of it with the strict rules that every record of
// this program follows, and describe the first problem in the reader's detail texts:
//   "missing field `id`", "duplicate field `id`",
//   "invalid type: string \"x\", expected a boolean",
//   "invalid length 0, expected struct Candidate with 1 element".
//
// Values are plain data; none of this keeps shared state, so it is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"

namespace corvane::json {

using Out = nlohmann::ordered_json;

// The compact text of `value`. Invalid UTF-8 inside strings is replaced by U+FFFD.
std::string write(const Out& value);

// The JSON string literal of `text` ("\"a\\nb\"").
std::string quote(std::string_view text);

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kUInt, kFloat, kString, kArray, kObject };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value integer(int64_t i);
  static Value unsigned_integer(uint64_t u);
  static Value floating(double f);
  static Value string(std::string s);
  static Value array(std::vector<Value> items = {});
  static Value object(std::vector<Member> members = {});

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_object() const { return kind() == Kind::kObject; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_number() const {
    const Kind k = kind();
    return k == Kind::kInt || k == Kind::kUInt || k == Kind::kFloat;
  }

  // The value of its kind; a value of another kind gives false, 0 or the empty text or list.
  bool as_bool() const { return get_or<bool>(false); }
  int64_t as_int() const { return get_or<int64_t>(0); }
  uint64_t as_uint() const { return get_or<uint64_t>(0); }
  double as_float() const { return get_or<double>(0); }
  const std::string& as_string() const;
  const std::vector<Value>& items() const;
  const std::vector<Member>& members() const;
  // The elements of an array and the members of an object, to change; only for a value of
  // that kind (otherwise std::bad_variant_access is thrown).
  std::vector<Value>& items() { return std::get<std::vector<Value>>(v_); }
  std::vector<Member>& members() { return std::get<std::vector<Member>>(v_); }

  // The first member named `key`, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;

  // The value as compact JSON text (duplicate members are written as they are).
  std::string dump() const;

 private:
  friend class Reader;

  template <typename T>
  T get_or(T fallback) const {
    const T* p = std::get_if<T>(&v_);
    return p ? *p : fallback;
  }

  // The alternatives in the order of Kind.
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, std::vector<Value>,
               std::vector<Member>>
      v_;
};

// Parses one JSON text (RFC 8259; white space around the value allowed, nothing else after
// it). Nesting deeper than 128 arrays and objects is refused. The error is a description of
// the syntax problem with its position.
Result<Value> parse(std::string_view text);

// How the detail texts name a value that was found: `string "x"`, `integer `5``,
// `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
std::string unexpected(const Value& found);
// "invalid type: <unexpected>, expected <wanted>"
std::string invalid_type(const Value& found, std::string_view wanted);

// Plain values. Each fails with invalid_type(found, wanted) where wanted is "a string",
// "a boolean", "i64", "u16", "f64", "a sequence".
Result<std::string> read_string(const Value& v);
Result<bool> read_bool(const Value& v);
// A JSON integer in the signed 64-bit range; a number with a fraction or an exponent is a
// floating-point value and fails, and so does an integer above the largest i64 ("invalid
// value: integer `…`, expected i64").
Result<int64_t> read_i64(const Value& v);
// Any JSON number; an integer is converted.
Result<double> read_f64(const Value& v);

// A JSON array whose every element reads with `elem`; the first bad element fails the list.
template <typename T, typename F>
Result<std::vector<T>> read_list(const Value& v, F&& elem) {
  if (!v.is_array()) return err(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.items().size());
  for (const Value& item : v.items()) {
    Result<T> r = elem(item);
    if (!r.ok()) return err(r.error());
    out.push_back(std::move(r.value()));
  }
  return out;
}

// One member of a record. `read` stores the value into the caller's record and returns an
// error detail on failure. An optional member that is absent or null is not read at all.
struct Field {
  std::string_view name;
  bool optional;
  std::function<std::optional<std::string>(const Value&)> read;
};

// Reads a record named `struct_name` ("Candidate") from an object, whose members may come in
// any order (unknown members ignored, a known member given twice refused, every required
// member needed), or from an array of exactly as many values as the record has fields, in
// declaration order. Returns the detail of the first problem, or nullopt on success.
std::optional<std::string> read_record(const Value& v, std::string_view struct_name,
                                       std::initializer_list<Field> fields);

// Field helpers for the common member types.
Field string_field(std::string_view name, std::string& out);
Field bool_field(std::string_view name, bool& out);
Field i64_field(std::string_view name, int64_t& out);
Field f64_field(std::string_view name, double& out);
Field optional_string_field(std::string_view name, std::optional<std::string>& out);

}  // namespace corvane::json
