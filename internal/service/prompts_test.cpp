/*
 * Pins the wording of the two system prompts by byte length, by how many worked examples they hold
 * and by the answer template they end with, so an edit to either text fails here until the
 * expected numbers are changed with it.
 */
#include "internal/service/prompts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovrin::service {
namespace {

// The search resumes one byte after the start of the last match, so overlapping matches count too:
// "aa" is found twice in "aaa".
std::size_t Occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// The prompts are product text: their sizes are fixed, and the answer forms
// they demand are the ones the pipeline decodes.
TEST(Prompts, KeepTheirSizeExamplesAndAnswerForm) {
  EXPECT_EQ(kExtractionSystemPrompt.size(), 2061u);
  EXPECT_EQ(Occurrences(kExtractionSystemPrompt, "\nUser: "), 6u) << "six worked examples";
  EXPECT_EQ(Occurrences(kExtractionSystemPrompt, "\nAssistant: "), 6u);
  EXPECT_EQ(Occurrences(kExtractionSystemPrompt, "{\"facts\": []}"), 2u) << "two of them small talk";
  EXPECT_TRUE(kExtractionSystemPrompt.ends_with("{\"facts\": [\"first fact\", \"second fact\"]}"));

  EXPECT_EQ(kReconcileSystemPrompt.size(), 3040u);
  EXPECT_EQ(Occurrences(kReconcileSystemPrompt, "Existing memories: [{\"id\": 0"), 4u) << "four worked examples";
  // The quotes matter: the bare words also stand in the prompt's rules, while the quoted ones are
  // found only as values in its examples.
  for (const char* event : {"\"ADD\"", "\"UPDATE\"", "\"DELETE\"", "\"NOOP\""}) {
    EXPECT_NE(kReconcileSystemPrompt.find(event), std::string_view::npos) << event;
  }
  EXPECT_NE(kReconcileSystemPrompt.find("\"old_memory\""), std::string_view::npos);
  EXPECT_TRUE(kReconcileSystemPrompt.ends_with("\"event\": \"UPDATE\", \"old_memory\": \"...\"}]}"));
}

}  // namespace
}  // namespace ovrin::service
