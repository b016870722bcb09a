#pragma once

// The stand-ins for the two database servers that cannot be installed here
// (tests/standins): the stored functions a test applies to its own MariaDB
// database so the TiDB repository's statements run, and the SQL snippets for
// the Stova stand-in on PostgreSQL. The "embedding" extension itself is
// installed by scripts/test-services start; a test only runs
// "CREATE EXTENSION IF NOT EXISTS embedding" (as the Stova schema does).
//
// A file that cannot be read fails the current test and gives nothing.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#ifndef OVRIN_SOURCE_DIR
#error \
    "OVRIN_SOURCE_DIR must name the repository root (ovrin_test in cmake/OvrinTargets.cmake defines it)"
#endif

namespace ovrin::testing {

inline std::string ReadStandinFile(const std::string& relative) {
  const std::string path = std::string(OVRIN_SOURCE_DIR) + "/tests/standins/" + relative;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || text.str().empty()) {
    ADD_FAILURE() << "cannot read " << path << " (missing or empty)";
    return {};
  }
  return text.str();
}

// The statements of tests/standins/tidb/functions.sql (VEC_COSINE_DISTANCE,
// fts_match_word and their helper), in order, each to be executed on its own
// without parameters. The file separates them with lines holding only "-- ;;";
// pieces holding nothing but comments and blank lines are left out.
inline std::vector<std::string> TiDBStandinStatements() {
  const std::string text = ReadStandinFile("tidb/functions.sql");
  std::vector<std::string> statements;
  std::string piece;
  bool has_sql = false;
  const auto flush = [&] {
    if (has_sql) statements.push_back(piece);
    piece.clear();
    has_sql = false;
  };
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto first = line.find_first_not_of(" \t");
    const std::string_view trimmed =
        first == std::string::npos
            ? std::string_view()
            : std::string_view(line).substr(first, line.find_last_not_of(" \t") - first + 1);
    if (trimmed == "-- ;;") {
      flush();
      continue;
    }
    if (!trimmed.empty() && !trimmed.starts_with("--")) has_sql = true;
    piece += line;
    piece += '\n';
  }
  flush();
  if (statements.empty()) ADD_FAILURE() << "no statements in tests/standins/tidb/functions.sql";
  return statements;
}

// The text of a file of tests/standins/stova: "jieba_create.sql" or
// "jieba_drop.sql" (one statement each, creating or dropping the 'jieba'
// text-search configuration in the current database).
inline std::string StovaFile(const char* name) {
  return ReadStandinFile(std::string("stova/") + name);
}

}  // namespace ovrin::testing
