// The SQL statements of the store, compared byte for byte with the source of store.cpp: each
// statement below is the system's own text and must stand there as one string literal
// (adjacent literals joined), and the schema must hold its statements in their order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support.h"

namespace {

// The string literals of a C++ source, adjacent ones joined, escapes resolved. Comments and
// character literals are skipped.
std::vector<std::string> string_literals(const std::string& src) {
  // This is a single forward pass with one index. Comments are tested before quotes, so a quote
  // inside a comment opens no literal. A string is consumed whole once opened, so a // inside it
  // is not taken for a comment.
  std::vector<std::string> out;
  bool joining = false;  // only white space or comments since the last literal
  size_t i = 0;
  while (i < src.size()) {
    const char c = src[i];
    if (src.compare(i, 2, "//") == 0) {
      // The index stays on the newline, which the next round treats as white space. A line comment
      // between two adjacent literals therefore does not stop them from being joined.
      i = src.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (src.compare(i, 2, "/*") == 0) {
      i = src.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
      continue;
    }
    // Character literals are stepped over so that a quoted double quote does not open a string.
    // They also end a run of adjacent literals.
    if (c == '\'') {
      for (++i; i < src.size() && src[i] != '\''; ++i) {
        // The character after a backslash is passed over, so an escaped apostrophe does not close
        // the literal early.
        if (src[i] == '\\') ++i;
      }
      ++i;
      joining = false;
      continue;
    }
    if (c == '"') {
      std::string text;
      for (++i; i < src.size() && src[i] != '"'; ++i) {
        if (src[i] != '\\') {
          text += src[i];
          continue;
        }
        // Only \n and \t are translated; any other escaped character stands for itself, which
        // covers \" and \\. Statements with line breaks and tabs inside can thus be compared with
        // the compiled strings in the tables below.
        const char e = src[++i];
        text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      }
      ++i;
      // The flag is set only after a literal has been stored, so out is not empty when back() is
      // used. For example, "ab" "cd" gives one entry abcd, while "ab", "cd" gives two, because the
      // comma clears the flag.
      if (joining) {
        out.back() += text;
      } else {
        out.push_back(text);
      }
      joining = true;
      continue;
    }
    if (!std::isspace(static_cast<unsigned char>(c))) joining = false;
    ++i;
  }
  return out;
}

// A literal counts as SQL only if it begins with one of these upper-case words and a space. rfind
// with position 0 can match at the start alone, so it works as a prefix test. A lower-case message
// such as "update draft status failed" is left out.
bool looks_like_sql(const std::string& s) {
  for (const char* word :
       {"SELECT ", "INSERT ", "UPDATE ", "DELETE ", "CREATE ", "DROP ", "ALTER ", "PRAGMA "}) {
    if (s.rfind(word, 0) == 0) return true;
  }
  return false;
}

// The comparison runs both ways: each entry must be found in the source, and each SQL literal
// found there, apart from the schema, must be an entry. A statement that is added, changed or
// dropped in the store needs the same change here, down to the line breaks and tabs inside it.
const char* const kStatements[] = {
    "SELECT COUNT(*) FROM pragma_table_info('llm_skips') WHERE name = 'day'",
    "DROP TABLE IF EXISTS llm_skips",
    "ALTER TABLE drafts ADD COLUMN end_ts INTEGER NOT NULL DEFAULT 0",
    "DELETE FROM spans WHERE end_ts < ?1",
    "DELETE FROM presence WHERE end_ts < ?1",
    "DELETE FROM drafts WHERE start_ts < ?1",
    "DELETE FROM llm_skips WHERE ts < ?1",
    "DELETE FROM llm_assignments WHERE ts < ?1",
    "SELECT value FROM settings WHERE key = ?1",
    "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)",
    "INSERT INTO spans (day, app, title, signal_key, start_ts, end_ts) VALUES (?1, ?2, ?3, ?4, "
    "?5, ?6)",
    "INSERT INTO presence (day, start_ts, end_ts) VALUES (?1, ?2, ?3)",
    "SELECT app, title, signal_key, start_ts, end_ts FROM spans WHERE day = ?1 ORDER BY start_ts",
    "SELECT COUNT(*) FROM spans WHERE day = ?1",
    "SELECT start_ts, end_ts FROM presence WHERE day = ?1 ORDER BY start_ts",
    "INSERT INTO rules (signal_key, candidate_id, hits, last_used) VALUES (?1, ?2, 1, ?3)\n\t\t\t "
    "ON CONFLICT(signal_key) DO UPDATE SET candidate_id = ?2, hits = hits + 1, last_used = ?3",
    "UPDATE rules SET hits = hits - 1 WHERE signal_key = ?1",
    "DELETE FROM rules WHERE signal_key = ?1 AND hits <= 0",
    "SELECT candidate_id FROM rules WHERE signal_key = ?1",
    "SELECT candidate_id, confidence FROM llm_assignments WHERE day = ?1 AND signal_key = ?2",
    "SELECT minutes, ts FROM llm_skips WHERE day = ?1 AND signal_key = ?2",
    "INSERT OR REPLACE INTO llm_assignments (day, signal_key, candidate_id, confidence, ts) "
    "VALUES (?1, ?2, ?3, ?4, ?5)",
    "INSERT OR REPLACE INTO llm_skips (day, signal_key, minutes, ts) VALUES (?1, ?2, ?3, ?4)",
    "SELECT id, day, candidate_id, start_ts, end_ts, duration_min, confidence, source, status, "
    "signal_keys, evidence\n\t\t\t\t FROM drafts WHERE day = ?1 AND status = ?2 ORDER BY "
    "duration_min DESC",
    "SELECT candidate_id, signal_keys FROM drafts WHERE id = ?1",
    "UPDATE drafts SET status = ?2 WHERE id = ?1",
    "UPDATE drafts SET status = 'pushed' WHERE id = ?1 AND status = 'pending'",
    "DELETE FROM drafts WHERE id = ?1 AND status = 'removed'",
    "DELETE FROM drafts WHERE day = ?1 AND status = 'pending'",
    "INSERT OR REPLACE INTO drafts (id, day, candidate_id, start_ts, end_ts, duration_min, "
    "confidence, source, status, signal_keys, evidence)\n\t\t\t\t VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
    "?7, ?8, ?9, ?10, ?11)",
    "SELECT id FROM drafts WHERE day = ?1 AND status = 'pushed'",
    "UPDATE drafts SET status = 'removed' WHERE id = ?1",
    "SELECT id FROM drafts WHERE day = ?1 AND status = 'removed'",
    "SELECT signal_keys FROM drafts WHERE day = ?1 AND status IN ('accepted', 'dismissed')",
    "SELECT candidate_id, signal_keys, start_ts, end_ts, duration_min\n\t\t\t\t FROM drafts WHERE "
    "day = ?1 AND status IN ('accepted', 'dismissed')",
    // The journal settings that follow the busy timeout.
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
};

// The schema's statements in order: tables by their opening, indexes by their whole text.
const char* const kSchemaParts[] = {
    "CREATE TABLE IF NOT EXISTS spans (",
    "CREATE INDEX IF NOT EXISTS spans_day ON spans(day);",
    "CREATE TABLE IF NOT EXISTS rules (",
    "CREATE TABLE IF NOT EXISTS drafts (",
    "CREATE INDEX IF NOT EXISTS drafts_day ON drafts(day);",
    "CREATE TABLE IF NOT EXISTS settings (",
    "CREATE TABLE IF NOT EXISTS presence (",
    "CREATE INDEX IF NOT EXISTS presence_day ON presence(day);",
    "CREATE TABLE IF NOT EXISTS llm_skips (",
    "CREATE TABLE IF NOT EXISTS llm_assignments (",
    "CREATE UNIQUE INDEX IF NOT EXISTS web_span_unique ON spans(signal_key, start_ts) WHERE app = "
    "'web';",
};

// Reads the store's source afresh for each test and keeps its SQL literals, so the tests work on
// text alone and open no database.
class SqlTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string text = corvane::testing::read_file(CORVANE_STORE_SOURCE);
    // A fatal failure in SetUp keeps the test body from running. Without it, an unreadable source
    // would give an empty list, and the test for unknown statements would pass with nothing to
    // check.
    ASSERT_FALSE(text.empty()) << "cannot read " << CORVANE_STORE_SOURCE;
    for (std::string& s : string_literals(text)) {
      if (looks_like_sql(s)) sql_.push_back(std::move(s));
    }
  }
  // The entries stand in source order, with adjacent literals joined and repeated statements kept.
  std::vector<std::string> sql_;
};

TEST_F(SqlTextTest, EveryStatementStandsInTheSourceAsWritten) {
  for (const char* statement : kStatements) {
    // EXPECT lets the loop go on, so one run names each missing statement. PrintToString shows
    // line breaks and tabs as escapes, which makes a difference in white space visible.
    EXPECT_NE(std::find(sql_.begin(), sql_.end(), statement), sql_.end())
        << "not in the source: " << ::testing::PrintToString(std::string(statement));
  }
}

TEST_F(SqlTextTest, TheSourceHoldsNoOtherStatement) {
  for (const std::string& s : sql_) {
    // The schema is one long literal that begins with its first table. It is not listed in
    // kStatements; the test below checks it piece by piece.
    if (s.rfind("CREATE TABLE IF NOT EXISTS spans (", 0) == 0) continue;  // the schema
    // Comparing a std::string with a const char* compares the characters, not the addresses.
    EXPECT_NE(std::find(std::begin(kStatements), std::end(kStatements), s), std::end(kStatements))
        << "unknown statement: " << ::testing::PrintToString(s);
  }
}

TEST_F(SqlTextTest, TheSchemaHoldsItsStatementsInOrder) {
  auto schema = std::find_if(sql_.begin(), sql_.end(), [](const std::string& s) {
    return s.rfind("CREATE TABLE IF NOT EXISTS spans (", 0) == 0;
  });
  // This must be fatal, since the loop below dereferences the iterator.
  ASSERT_NE(schema, sql_.end());
  // Each search starts one character past the start of the previous match, so a part that stands
  // earlier in the schema is reported as missing. Text between the parts, such as column
  // definitions, is not checked.
  size_t at = 0;
  for (const char* part : kSchemaParts) {
    const size_t found = schema->find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part;
    at = found + 1;
  }
}

}  // namespace
