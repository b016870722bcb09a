#pragma once

// PostgreSQL expressions that let keyword and full-text search find CJK
// words. The default text-search parser keeps a run of CJK characters
// without blanks as one word, so a word inside the run is never found;
// instead each CJK character of content is a key of a GIN expression index,
// a query's CJK characters must all be among them (exact, served by the
// index), and each CJK run of the query must occur in content as it is
// (strpos, checked on the rows the index gives).
//
// The index statement and the search statements take their expression from
// here: the planner uses the index only for exactly the indexed expression,
// so changing the character classes needs a new index name.

#include <string>
#include <string_view>
#include <vector>

namespace ovrin::repository {

// The CJK word characters of content, as a text[] with one element per
// character: string_to_array(regexp_replace(content, '[^<CJK>]+', '', 'g'), NULL).
const std::string& CJKCharsExpression();

// content with every run of CJK word characters and separators turned into
// one blank: the English analysis of the other words of a mixed query then
// sees the words that stand next to CJK text as words of their own.
const std::string& CJKStrippedContent();

// The GIN index on CJKCharsExpression.
const std::string& CJKCharsIndexStatement();

// A PostgreSQL text[] literal of the values, each double-quoted with
// backslash escapes, for a parameter cast to text[].
std::string TextArrayLiteral(const std::vector<std::string>& values);

}  // namespace ovrin::repository
