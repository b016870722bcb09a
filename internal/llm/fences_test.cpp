#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/llm/client.hpp"

namespace ovrin::llm {
namespace {

TEST(StripMarkdownFences, RemovesOnlyAFenceAroundTheWholeAnswer) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```\n{}\n```", "{}"},
      {" \t```json {\"a\":1} ```\r\n ", "{\"a\":1}"},
      {"```json\n\n  {\"a\":1}\n\n```", "{\"a\":1}"},
      {"{\"a\":1}", "{\"a\":1}"},
      {"  {\"a\":1}\n", "{\"a\":1}"},
      // Text before or after the fence keeps the whole answer.
      {"Here it is:\n```json\n{}\n```", "Here it is:\n```json\n{}\n```"},
      {"```json\n{}\n```\nAnything else?", "```json\n{}\n```\nAnything else?"},
      // The closing fence is the last one: fences inside the body stay.
      {"```json\n{\"a\":\"```\"}\n```", "{\"a\":\"```\"}"},
      // Only the label json is taken off; any other label stays in the body.
      {"```python\nx = 1\n```", "python\nx = 1"},
      {"```JSON\n{}\n```", "JSON\n{}"},
      {"```json```", ""},
      {"``````", ""},
      {"````", "````"},  // no room for a closing fence
      {"```", "```"},
      {"", ""},
      // Around the fences only tab, line feed, form feed, carriage return and
      // space count; other white space prevents the match and is trimmed.
      {"\xC2\xA0```json\n{}\n```", "```json\n{}\n```"},
      {"```json\n{}\n```\xC2\xA0", "```json\n{}\n```"},
      {"\v```\nx\n```", "```\nx\n```"},
      // Inside, the body is trimmed of every kind of white space.
      {"```\n\xE3\x80\x80{}\xE3\x80\x80\n```", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripMarkdownFences(c.in), c.want) << "input: " << c.in;
  }
}

TEST(StripMarkdownFences, LongAnswersAreHandledInLinearTime) {
  // A pattern engine that backtracks would crawl or overflow on this.
  std::string in = "```json\n" + std::string(2'000'000, ' ') + "x" + std::string(2'000'000, '`');
  EXPECT_EQ(StripMarkdownFences(in), "x" + std::string(1'999'997, '`'));
}

struct Facts {
  std::vector<std::string> facts;
};
const json::Schema<Facts>& JsonSchema(const Facts*) {
  static const auto s = json::Schema<Facts>().Field("facts", &Facts::facts);
  return s;
}

TEST(ParseJSON, DecodesFencedAnswersUnderTheReadingRules) {
  auto fenced =
      ParseJSON<Facts>("```json\n{\"FACTS\": [\"likes tea\"], \"extra\": {\"x\": 1}}\n```");
  ASSERT_TRUE(fenced) << fenced.error().Message();
  EXPECT_EQ(fenced->facts, std::vector<std::string>{"likes tea"});

  auto trailing = ParseJSON<Facts>("{\"facts\": [\"a\", \"b\"]} and some words");
  ASSERT_TRUE(trailing) << trailing.error().Message();
  EXPECT_EQ(trailing->facts.size(), 2u);

  // Text around the object no longer loses the answer: the first complete
  // object that decodes is taken.
  const std::vector<std::string> chatty = {
      "Here are the facts:\n```json\n{\"facts\": [\"likes tea\"]}\n```",
      "```json\n{\"facts\": [\"likes tea\"]}\n```\nAnything else?",
      "Sure. {not json} The answer: {\"facts\": [\"likes tea\"]} Hope that helps {}",
      "Result {\"facts\": [\"likes tea\"]}",
  };
  for (const auto& in : chatty) {
    auto got = ParseJSON<Facts>(in);
    ASSERT_TRUE(got) << in << ": " << got.error().Message();
    EXPECT_EQ(got->facts, std::vector<std::string>{"likes tea"}) << in;
  }

  struct Bad {
    std::string in;
    std::string want;
  };
  const std::vector<Bad> bad = {
      {"{\"facts\": \"likes tea\"}",
       "invalid JSON: cannot unmarshal string into field \"facts\" of type []string"},
      {"{\"facts\": [1]}",
       "invalid JSON: cannot unmarshal number into field \"facts\" of type string"},
      {"Sure! Here are the facts.", "invalid JSON: "},
      {"Facts: {\"facts\": \"likes tea\"}", "invalid JSON: "},
      // A complete object of the wrong shape decides; an object nested in it
      // (which would read as an empty answer) is not taken instead.
      {"{\"facts\": [{\"x\": 1}]}", "invalid JSON: "},
      {"Here: {\"facts\": 5, \"more\": {\"facts\": [\"no\"]}}", "invalid JSON: "},
      {"", "invalid JSON: "},
  };
  for (const auto& b : bad) {
    auto got = ParseJSON<Facts>(b.in);
    ASSERT_FALSE(got) << b.in;
    EXPECT_TRUE(got.error().Message().starts_with(b.want)) << got.error().Message();
  }
}

}  // namespace
}  // namespace ovrin::llm
