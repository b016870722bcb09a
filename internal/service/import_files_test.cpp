// Readers of import files, over one table of small files each.

#include "internal/service/import_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrin::service {
namespace {

std::string Show(const MemoryFile& f) {
  std::string out = "agent=" + f.AgentID;
  for (const auto& e : f.Memories) {
    out += " {" + e.Content;
    if (!e.Source.empty()) out += " src=" + e.Source;
    for (const auto& t : e.Tags) out += " #" + t;
    if (!e.Metadata.empty()) out += " meta=" + e.Metadata.text;
    if (!e.MemoryType.empty()) out += " type=" + e.MemoryType;
    if (!e.AgentID.empty()) out += " agent=" + e.AgentID;
    if (!e.SessionID.empty()) out += " session=" + e.SessionID;
    out += "}";
  }
  return out;
}

TEST(ImportFilesTest, MemoryFiles) {
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"markdown notes are one trimmed memory", "\n  # Notes\n\n- likes tea\r\n\t ",
       "agent=fb {# Notes\n\n- likes tea}"},
      {"structured file with its own agent",
       R"({"agent_id":"a1","memories":[{"content":"x","source":"s","tags":["t1","t2"],"metadata":{"k":1},"memory_type":"pinned"},{"content":""}]})",
       "agent=a1 {x src=s #t1 #t2 meta={\"k\":1} type=pinned} {}"},
      {"keys in any case, unknown keys ignored, agent from the task",
       R"({"MEMORIES":[{"Content":"y","extra":[1,2],"metadata":null}],"other":true})",
       "agent=fb {y}"},
      {"a wrongly typed entry makes the whole file plain text",
       R"({"memories":[{"content":"a"},{"content":"b","metadata":"not an object"}]})",
       R"(agent=fb {{"memories":[{"content":"a"},{"content":"b","metadata":"not an object"}]}})"},
      {"tags of the wrong type too", R"({"memories":[{"content":"a","tags":"t"}]})",
       R"(agent=fb {{"memories":[{"content":"a","tags":"t"}]}})"},
      {"no entries is no memory file", " {\"memories\": []} ", "agent=fb {{\"memories\": []}}"},
      {"a JSON array is text", "[1,2]", "agent=fb {[1,2]}"},
      {"truncated JSON is text", R"({"memories":[{"content":"a")",
       R"(agent=fb {{"memories":[{"content":"a"})"},
      {"JSON Lines of entries, each with its own agent and session, blank lines skipped",
       "{\"id\":\"i1\",\"content\":\"x\",\"tags\":[\"t\"],\"agent_id\":\"a2\",\"session_id\":\"s2\",\"state\":\"archived\"}\r\n\n"
       "  {\"content\":\"y\",\"metadata\":{\"k\":[1]},\"memory_type\":\"insight\",\"source\":\"src\"}\n",
       "agent=fb {x #t agent=a2 session=s2} {y src=src meta={\"k\":[1]} type=insight}"},
      {"one line without content makes JSON Lines plain text", "{\"content\":\"x\"}\n{\"content\":\"\"}",
       "agent=fb {{\"content\":\"x\"}\n{\"content\":\"\"}}"},
      {"a line of prose among entries too", "{\"content\":\"x\"}\nnotes\n",
       "agent=fb {{\"content\":\"x\"}\nnotes}"},
      {"blank file: nothing", " \n\t\r\n", "agent=fb"},
      {"empty file: nothing", "", "agent=fb"},
      {"invalid UTF-8 in plain text becomes U+FFFD", "caf\xC3 ok \xFF",
       "agent=fb {caf\xEF\xBF\xBD ok \xEF\xBF\xBD}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(parseMemoryFile(c.data, "fb")), c.want) << c.name;
}

std::string Show(const errors::Result<SessionFile>& f) {
  if (!f) return "error: " + f.error().Message();
  std::string out = "agent=" + f->AgentID + " session=" + f->SessionID;
  for (const auto& m : f->Messages) out += " [" + m.Role + ": " + m.Content + "]";
  return out;
}

TEST(ImportFilesTest, SessionFiles) {
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"object form, any role",
       R"({"agent_id":"a","session_id":"s","messages":[{"role":"system","content":"c"}]})",
       "agent=a session=s [system: c]"},
      {"object with only an agent and no messages", R"({"agent_id":"a"})", "agent=a session="},
      {"pretty-printed object whose messages carry content arrays",
       "{\n  \"messages\": [\n    {\"role\": \"user\", \"content\": [{\"type\": \"text\", "
       "\"text\": \"hi\"}]}\n  ]\n}\n",
       "error: no valid messages found in file"},
      {"mixed JSON Lines keep plain messages and user/assistant transcript lines in order",
       "{\"role\":\"user\",\"content\":\"plain one\"}\r\n"
       "{\"type\":\"session\",\"id\":\"x\"}\n"
       "\n   \n"
       "not json at all\n"
       "{\"type\":\"message\",\"message\":{\"role\":\"user\",\"content\":\"from user\"}}\n"
       "{\"type\":\"message\",\"message\":{\"role\":\"toolResult\",\"content\":\"tool out\"}}\n"
       "{\"type\":\"message\",\"message\":{\"role\":\"system\",\"content\":\"sys\"}}\n"
       "{\"type\":\"message\",\"message\":{\"role\":\"Assistant\",\"content\":\"wrong case\"}}\n"
       "{\"type\":\"message\",\"message\":{\"role\":\"assistant\",\"content\":["
       "{\"type\":\"toolCall\",\"name\":\"x\"},{\"type\":\"text\",\"text\":\"first\"},{\"type\":"
       "\"text\",\"text\":\"\"},"
       "{\"type\":\"text\",\"text\":\"second\"}]}}\n"
       "{\"type\":\"message\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"image\"}"
       "]}}\n"
       "{\"role\":\"tool\",\"content\":\"any role goes as a plain message\"}\n"
       "{\"role\":\"user\",\"content\":42}\n"
       "{\"role\":\"user\",\"content\":\"last, without a line break\"}",
       "agent= session= [user: plain one] [user: from user] [assistant: first\n\nsecond] "
       "[tool: any role goes as a plain message] [user: last, without a line break]"},
      {"a block list with a wrongly typed text yields nothing",
       "{\"type\":\"message\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\","
       "\"text\":1}]}}",
       "error: no valid messages found in file"},
      {"empty file", "", "error: no valid messages found in file"},
      {"truncated line", "{\"role\":\"user\",\"content\":\"a",
       "error: no valid messages found in file"},
      {"invalid UTF-8 inside strings becomes U+FFFD", "{\"role\":\"user\",\"content\":\"a\xFF\"}",
       "agent= session= [user: a\xEF\xBF\xBD]"},
      {"a line of exactly the limit is read",
       "{\"role\":\"user\",\"content\":\"ok\"}\n" + std::string(kMaxSessionLineBytes, ' ') + "\n",
       "agent= session= [user: ok]"},
      {"a longer line stops the reading",
       "{\"role\":\"user\",\"content\":\"ok\"}\n" + std::string(kMaxSessionLineBytes + 1, ' '),
       "error: JSONL scan: line longer than 10485760 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(parseSessionFile(c.data)), c.want) << c.name;
}

TEST(ImportFilesTest, ContentBlocksAndMetadata) {
  const std::vector<std::pair<std::string, std::string>> blocks = {
      {"", ""},
      {"null", ""},
      {R"("plain")", "plain"},
      {R"([{"type":"text","text":"a"},{"type":"TEXT","text":"b"},{"text":"c"},{"type":"text","text":"d"}])",
       "a\n\nd"},
      {R"({"type":"text","text":"a"})", ""},
      {"7", ""},
  };
  for (const auto& [raw, want] : blocks)
    EXPECT_EQ(flattenContentBlocks(json::RawValue{raw}), want) << raw;

  const std::vector<std::pair<std::string, std::string>> metadata = {
      {"", ""},
      {"null", ""},
      {"{}", "{}"},
      {R"({ "b" : [ 3, {"z":1,"a":2} ], "a":"x<y", "big": 12345678901234567890, "f": 1.50, "a":"last" })",
       R"({"a":"last","b":[3,{"a":2,"z":1}],"big":12345678901234567890,"f":1.50})"},
  };
  for (const auto& [raw, want] : metadata) {
    auto got = marshalMetadata(json::RawValue{raw});
    ASSERT_TRUE(got) << raw;
    EXPECT_EQ(got->text, want) << raw;
  }
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "{\"a\":";
  deep += "1" + std::string(600, '}');
  EXPECT_FALSE(marshalMetadata(json::RawValue{deep}));
}

}  // namespace
}  // namespace ovrin::service
