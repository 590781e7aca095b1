#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace corvane::json {
namespace {

TEST(JsonWrite, NumbersStringsAndMemberOrder) {
  struct Case {
    Out value;
    const char* want;
  } cases[] = {
      {Out(1.0), "1.0"},
      {Out(0.5), "0.5"},
      {Out(0.1), "0.1"},
      {Out(-2.5e-7), "-2.5e-7"},
      {Out(1e-7), "1e-7"},
      {Out(1e21), "1e21"},
      {Out(1e15), "1e15"},
      {Out(1e14), "100000000000000.0"},
      {Out(123456789.125), "123456789.125"},
      {Out(0.0001), "0.0001"},
      {Out(1e-5), "1e-5"},
      {Out(-0.0), "-0.0"},
      {Out(5e-324), "5e-324"},
      {Out(-1.7976931348623157e308), "-1.7976931348623157e308"},
      {Out(std::nan("")), "null"},
      {Out(std::numeric_limits<double>::infinity()), "null"},
      {Out(int64_t{-42}), "-42"},
      {Out(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {Out("q\"b\\s/\b\f\n\r\t"), R"("q\"b\\s/\b\f\n\r\t")"},
      {Out(std::string("\x01\x1f\x7f", 3)), "\"\\u0001\\u001f\x7f\""},
      {Out("żółć ΟΔΟΣ 😀"), "\"żółć ΟΔΟΣ 😀\""},
      {Out(std::string("a\xff", 2)), "\"a\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) EXPECT_EQ(write(c.value), c.want);

  Out o = Out::object();
  o["zeta"] = 1;
  o["alpha"] = nullptr;
  o["mid"] = Out::array({true, "x"});
  EXPECT_EQ(write(o), R"({"zeta":1,"alpha":null,"mid":[true,"x"]})");
}

TEST(JsonWrite, ShortestFormReadsBack) {
  for (double d : {0.1 + 0.2, 1.0 / 3.0, 123456789.125, 5e-324, 1.7976931348623157e308}) {
    std::string text = write(Out(d));
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    EXPECT_NE(text.find_first_of(".e"), std::string::npos) << text;
  }
}

TEST(JsonParse, KeepsDuplicatesAndKinds) {
  auto v = parse(R"( {"a":1,"a":2.0,"b":18446744073709551615,"c":[null,"x"]} )");
  ASSERT_TRUE(v.ok()) << v.error();
  ASSERT_EQ(v->members().size(), 4u);
  EXPECT_EQ(v->members()[0].second.kind(), Value::Kind::kInt);
  EXPECT_EQ(v->members()[1].second.kind(), Value::Kind::kFloat);
  EXPECT_EQ(v->members()[2].second.kind(), Value::Kind::kUInt);
  EXPECT_EQ(v->find("c")->items().size(), 2u);
  EXPECT_EQ(v->dump(), R"({"a":1,"a":2.0,"b":18446744073709551615,"c":[null,"x"]})");
}

TEST(JsonParse, RefusesBadTexts) {
  for (const char* text : {"", "{", "[1,]", "{\"a\":1} x", "nul", "'a'", "[1] [2]", "{\"a\" 1}"}) {
    EXPECT_FALSE(parse(text).ok()) << text;
  }
  // The whole text counts: a NUL byte after the value, inside it or alone is no JSON.
  using namespace std::string_literals;
  for (const std::string& text :
       {R"({"spans":[]})"s + '\0' + "junk", R"({"spans":[]})"s + '\0', "\0"s,
        R"({"a":"x)"s + '\0' + R"("})", " \0 1"s}) {
    EXPECT_FALSE(parse(text).ok()) << testing::PrintToString(text);
  }
  std::string deep(129, '[');
  deep += std::string(129, ']');
  EXPECT_FALSE(parse(deep).ok());
  std::string ok_depth(128, '[');
  ok_depth += std::string(128, ']');
  EXPECT_TRUE(parse(ok_depth).ok());
  // A huge nesting is refused without exhausting the stack.
  EXPECT_FALSE(parse(std::string(600000, '[')).ok());
}

// The reader takes exactly the texts that the library takes, and builds from them the tree of
// the library's own values: edge cases of the grammar, then many small mutations of a batch.
TEST(JsonParse, AgreesWithTheLibrary) {
  auto check = [](const std::string& text) {
    auto v = parse(text);
    const bool library = nlohmann::json::accept(text);
    ASSERT_EQ(v.ok(), library) << testing::PrintToString(text);
    if (library) {
      EXPECT_EQ(v->dump(), write(Out::parse(text))) << testing::PrintToString(text);
    }
  };
  const char* cases[] = {
      "-0", "-0.0", "0e0", "1E+2", "1e-2", "-9223372036854775808", "-9223372036854775809",
      "9223372036854775807", "9223372036854775808", "18446744073709551615",
      "18446744073709551616", "1e400", "-1e400", "1e-400", "4.9e-324", "1.7976931348623157e308",
      "01", "-01", "1.", ".5", "-", "+1", "1e", "1e+", "0x1", "-a", "2.e3",
      R"("\u0000")", R"("\ud83d\ude00")", R"("\ud83d")", R"("\ude00")", R"("\ud83dx")",
      R"("\ud83d\u0041")", R"("\u12")", R"("\u12G4")", R"("\x")", R"("\/\b\f\n\r\t\"\\")",
      "\"\t\"", "\"\x7f\"", "\"\xc3\xa9\"", "\"\xc0\x80\"", "\"\xed\xa0\x80\"", "\"\xed\x9f\xbf\"",
      "\"\xf4\x90\x80\x80\"", "\"\xf4\x8f\xbf\xbf\"", "\"\xe0\x80\x80\"", "\"\xe0\xa0\x80\"",
      "\"\xf0\x80\x80\x80\"", "\"\xf0\x90\x80\x80\"", "\"\xc3\"", "\"\xff\"", "\"\xc3\xa9",
      "[1,2]", " [ 1 , { \"a\" : [ ] } ] ", "\f1", "\v1", "[\"a\"\"b\"]", "{\"a\":1,}", "{1:2}",
      "[true,false,null]", "tru", "nulls", "\xef\xbb\xbf{}", "[[],[[]],{}]", "{\"a\":{}}", "[",
      "]", "{\"a\"}", "{\"a\":}", "[,1]", "\n\r\t 7 \n",
      // Lists left open around closed ones: more elements at once than bytes after them.
      "[[[[[1]]", "[[[[[[[[[[1,[2]],[3]]]", "[{\"a\":[[[[[[1]]]]",
  };
  for (const char* text : cases) check(text);

  const std::string seed =
      R"({"spans":[{"host":"a.com","title":"T\u00e9 \"q\" é","startTs":1700000000000,)"
      R"("endTs":-5e3},[1,2.5,true,null,18446744073709551615]],"x":{}})";
  const std::string alphabet = "{}[]\",:\\u0123456789eE+-.tfnl \t\x80\xc3\xa9\xff";
  std::srand(21);
  for (int i = 0; i < 20000; ++i) {
    std::string text = seed;
    for (int edits = 1 + std::rand() % 3; edits > 0; --edits) {
      const size_t at = static_cast<size_t>(std::rand()) % text.size();
      const char c = alphabet[static_cast<size_t>(std::rand()) % alphabet.size()];
      switch (std::rand() % 3) {
        case 0:
          text[at] = c;
          break;
        case 1:
          text.insert(at, 1, c);
          break;
        default:
          text.erase(at, 1);
      }
    }
    check(text);
    if (HasFailure()) break;
  }
}

// Each list holds room for its own elements only, however long the text around it: a short
// list near the start of a long text once kept room for the rest of the text.
TEST(JsonParse, ListsHoldRoomForTheirOwnElements) {
  std::string text = "{";
  for (int i = 0; i < 20000; ++i) text += "\"k" + std::to_string(i) + "\":[1,2],";
  text += "\"z\":[]}";
  auto v = parse(text);
  ASSERT_TRUE(v.ok());
  for (const auto& [key, list] : v->members()) ASSERT_LE(list.items().capacity(), 2u) << key;
}

struct Assignment {
  std::string key;
  std::string candidate_id;
  double confidence = 0;
  std::optional<std::string> note;
};

std::optional<std::string> read_assignment(const Value& v, Assignment& a) {
  return read_record(
      v, "Assignment",
      {string_field("key", a.key), string_field("candidateId", a.candidate_id),
       f64_field("confidence", a.confidence), optional_string_field("note", a.note)});
}

TEST(JsonRecord, BothFormsAndTheirErrors) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"confidence":1,"candidateId":"p1","key":"k","extra":{"x":[1]}})", nullptr},
      {R"({"key":"k","candidateId":"p1","confidence":0.5,"note":null})", nullptr},
      {R"(["k","p1",1,"n"])", nullptr},
      {R"(["k","p1",1,null])", nullptr},
      {R"({"key":"k","confidence":1})", "missing field `candidateId`"},
      {R"({"key":"k","key":"j","candidateId":"p1","confidence":1})", "duplicate field `key`"},
      {R"({"extra":1,"extra":2,"key":"k","candidateId":"p","confidence":1})", nullptr},
      {R"({"key":"k","candidateId":"p1","confidence":"1"})",
       "invalid type: string \"1\", expected f64"},
      {R"({"key":null,"candidateId":"p1","confidence":1})",
       "invalid type: null, expected a string"},
      {R"(["k","p1"])", "invalid length 2, expected struct Assignment with 4 elements"},
      {R"(["k","p1",1,null,5])", "invalid length 5, expected struct Assignment with 4 elements"},
      {R"("k")", "invalid type: string \"k\", expected struct Assignment"},
      {R"(7)", "invalid type: integer `7`, expected struct Assignment"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    Assignment a;
    auto e = read_assignment(*v, a);
    if (c.error == nullptr) {
      EXPECT_FALSE(e.has_value()) << c.text << " -> " << *e;
    } else {
      EXPECT_EQ(e.value_or("accepted"), c.error) << c.text;
    }
  }
  Assignment a;
  ASSERT_FALSE(read_assignment(*parse(R"(["k","p1",1,"n"])"), a));
  EXPECT_EQ(a.key, "k");
  EXPECT_EQ(a.candidate_id, "p1");
  EXPECT_EQ(a.confidence, 1.0);
  EXPECT_EQ(a.note, "n");
}

TEST(JsonRecord, OneElementWantedText) {
  std::string id;
  auto e = read_record(*parse("[]"), "Candidate", {string_field("id", id)});
  EXPECT_EQ(e.value_or(""), "invalid length 0, expected struct Candidate with 1 element");
}

TEST(JsonPlain, DetailTexts) {
  struct Case {
    const char* text;
    const char* bool_error;
    const char* i64_error;
  } cases[] = {
      {"\"true\"", "invalid type: string \"true\", expected a boolean",
       "invalid type: string \"true\", expected i64"},
      {"15.5", "invalid type: floating point `15.5`, expected a boolean",
       "invalid type: floating point `15.5`, expected i64"},
      {"1e2", "invalid type: floating point `100.0`, expected a boolean",
       "invalid type: floating point `100.0`, expected i64"},
      {"9223372036854775808", "invalid type: integer `9223372036854775808`, expected a boolean",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"[]", "invalid type: sequence, expected a boolean", "invalid type: sequence, expected i64"},
      {"{}", "invalid type: map, expected a boolean", "invalid type: map, expected i64"},
      {"null", "invalid type: null, expected a boolean", "invalid type: null, expected i64"},
  };
  for (const Case& c : cases) {
    Value v = *parse(c.text);
    EXPECT_EQ(read_bool(v).error(), c.bool_error) << c.text;
    EXPECT_EQ(read_i64(v).error(), c.i64_error) << c.text;
  }
  EXPECT_EQ(*read_i64(*parse("-3")), -3);
  EXPECT_EQ(*read_i64(*parse("-9223372036854775808")), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*read_f64(*parse("1")), 1.0);
  EXPECT_EQ(read_string(*parse("true")).error(), "invalid type: boolean `true`, expected a string");

  auto list = read_list<std::string>(*parse(R"(["a",1])"), read_string);
  EXPECT_EQ(list.error(), "invalid type: integer `1`, expected a string");
  EXPECT_EQ((read_list<std::string>(*parse("{}"), read_string).error()),
            "invalid type: map, expected a sequence");
  EXPECT_EQ((read_list<std::string>(*parse(R"(["a",""])"), read_string).value()),
            (std::vector<std::string>{"a", ""}));
}

}  // namespace
}  // namespace corvane::json
