#pragma once

// Full-text search of CJK text in SQLite. FTS5's own tokenizers keep a run
// of CJK characters without blanks as one token (unicode61) or index only
// runs of three characters (trigram), so a two-character word inside a
// sentence is never found. The tokenizer here wraps unicode61 and makes
// every CJK word character a token of its own; a query gives each CJK run
// as a phrase of those characters, and the caller confirms the run as a
// substring (instr), since the phrase also matches characters that a
// separator splits ("上。海" for "上海").
//
// Which characters count as CJK is the rule of internal/platform/strings/cjk,
// shared with the other backends.

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.hpp"

struct sqlite3;

namespace ovrin::sql::sqlite {

// The name the tokenizer is registered under:
// CREATE VIRTUAL TABLE t USING fts5(content, tokenize = 'ovrin_cjk').
// Arguments after the name go to the wrapped unicode61 as they are
// (tokenize = 'ovrin_cjk remove_diacritics 2').
inline constexpr std::string_view kCjkTokenizerName = "ovrin_cjk";

// Registers the tokenizer on this connection. Every connection that reads
// or writes a table using it must register it first.
errors::Status RegisterCjkTokenizer(sqlite3* db);

// A user's search text made into a full-text query.
struct CjkFtsQuery {
  // The FTS5 MATCH expression: every word and every CJK run of the text as a
  // quoted phrase, all joined by AND, so that FTS5 syntax in the text (AND,
  // NEAR, *, ^, column filters, parentheses, quotes) is matched as text.
  // Empty when the text holds nothing to search for; the caller then finds
  // nothing without running the statement.
  std::string match;
  // The CJK runs of the text, each once: a row matches only when each of
  // them occurs in its content as it is, instr(content, ?) > 0.
  std::vector<std::string> substrings;
};

CjkFtsQuery BuildCjkFtsQuery(std::string_view text);

}  // namespace ovrin::sql::sqlite
