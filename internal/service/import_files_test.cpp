// Readers of import files, over one table of small files each.

#include "internal/service/import_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrin::service {
namespace {

// Writes a parsed file as one line, leaving out empty fields. A wanted string therefore also
// states what must not be set, since any extra field would show up and break the equality.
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
    // An entry shows either its fault or its restored values, never both, because the values may
    // be half filled after a fault.
    if (e.Restored && !e.RestoreFault.empty()) out += " fault=" + e.RestoreFault;
    if (e.Restored && e.RestoreFault.empty()) {
      const RestoredMemory& r = *e.Restored;
      const auto time = [](const timeutil::Time& t) { return t.IsZero() ? std::string("-") : timeutil::FormatRFC3339Nano(t); };
      // Eight characters are enough to tell the sample ids apart and keep the wanted strings
      // short.
      out += " restore=" + r.ID.substr(0, 8) + " " + r.State + " v" + std::to_string(r.Version) + " " +
             time(r.CreatedAt) + " " + time(r.UpdatedAt);
      if (!r.SupersededBy.empty()) out += " by-next=" + r.SupersededBy.substr(0, 8);
      if (!r.UpdatedBy.empty()) out += " updated-by=" + r.UpdatedBy;
    }
    out += "}";
  }
  return out;
}

// Every case passes "fb" as the fallback agent, so "agent=fb" at the front proves the fallback was
// used and "agent=a1" that the file named its own.
TEST(ImportFilesTest, MemoryFiles) {
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  // Show wraps each entry in braces, so a file kept as text that is itself an object appears with
  // doubled ones. In the exported lines, 04:05:06+01:00 comes back as 03:05:06Z, the same instant
  // in UTC, while the second line has only an id and an empty content and so shows the defaults:
  // active, v1 and no times.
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
       "{\"content\":\"x\",\"tags\":[\"t\"],\"agent_id\":\"a2\",\"session_id\":\"s2\",\"state\":\"archived\"}\r\n\n"
       "  {\"content\":\"y\",\"metadata\":{\"k\":[1]},\"memory_type\":\"insight\",\"source\":\"src\"}\n",
       "agent=fb {x #t agent=a2 session=s2} {y src=src meta={\"k\":[1]} type=insight}"},
      {"an exported line is restored with its id, state, version, times, successor and last writer",
       R"({"id":"0b0f6a3e-5d1c-4c1e-9f00-12ab34cd56ef","content":"x","state":"archived","version":3,)"
       R"("created_at":"2024-01-02T03:04:05.5Z","updated_at":"2024-02-03T04:05:06+01:00",)"
       R"("superseded_by":"11111111-2222-4333-8444-555555555555","updated_by":"bob"})" "\n"
       R"({"id":"22222222-2222-4222-8222-222222222222","content":""})",
       "agent=fb {x restore=0b0f6a3e archived v3 2024-01-02T03:04:05.5Z 2024-02-03T03:05:06Z by-next=11111111 "
       "updated-by=bob} { restore=22222222 active v1 - -}"},
      {"the {\"memories\"} form keeps no ids",
       R"({"memories":[{"id":"22222222-2222-4222-8222-222222222222","content":"x","state":"deleted"}]})",
       "agent=fb {x}"},
      {"one line without content makes JSON Lines plain text", "{\"content\":\"x\"}\n{\"content\":\"\"}",
       "agent=fb {{\"content\":\"x\"}\n{\"content\":\"\"}}"},
      {"a line of prose among entries too", "{\"content\":\"x\"}\nnotes\n",
       "agent=fb {{\"content\":\"x\"}\nnotes}"},
      {"blank file: nothing", " \n\t\r\n", "agent=fb"},
      {"empty file: nothing", "", "agent=fb"},
      {"invalid UTF-8 in plain text becomes U+FFFD", "caf\xC3 ok \xFF",
       "agent=fb {caf\xEF\xBF\xBD ok \xEF\xBF\xBD}"},
  };
  // Each row is checked even if an earlier one fails, and its name is printed with the mismatch.
  for (const auto& c : cases) EXPECT_EQ(Show(parseMemoryFile(c.data, "fb")), c.want) << c.name;
}

// Each case spoils a single field of an otherwise restorable line, so the message can come only
// from that field's check.
TEST(ImportFilesTest, ExportedLinesThatCannotBeRestoredSayWhy) {
  // Ends in a comma, so a case can put it straight after the opening brace and add its own fields.
  const std::string id = R"("id":"22222222-2222-4222-8222-222222222222",)";
  // The field name is left to the cases, because id and superseded_by share this wording.
  const std::string uuid = "must be a UUID in canonical form (8-4-4-4-12 lower-case hex digits)";
  struct Case {
    std::string line;  // one exported line
    std::string fault;
  };
  // The values sit close to what is allowed. The id ending in A has the right length of 36 and
  // fails on the upper-case letter alone, while the one in braces has 38 characters and fails on
  // length. Versions 0 and 2147483648 lie one step outside the range, and "2" is a string rather
  // than a number. The first bad time has a space where the T belongs.
  const std::vector<Case> cases = {
      {R"({"id":"22222222-2222-4222-8222-22222222222A","content":"x"})", "id " + uuid},
      {R"({"id":"{22222222-2222-4222-8222-222222222222}","content":"x"})", "id " + uuid},
      {R"({"id":42,"content":"x"})", "id " + uuid},
      {"{" + id + R"("content":"x","state":"pending"})", "state must be active, archived or deleted"},
      {"{" + id + R"("content":"x","state":1})", "state must be active, archived or deleted"},
      {"{" + id + R"("content":"x","version":0})", "version must be a whole number from 1 to 2147483647"},
      {"{" + id + R"("content":"x","version":"2"})", "version must be a whole number from 1 to 2147483647"},
      {"{" + id + R"("content":"x","version":2147483648})", "version must be a whole number from 1 to 2147483647"},
      {"{" + id + R"("content":"x","created_at":"2024-01-02 03:04:05"})", "created_at must be an RFC 3339 time"},
      {"{" + id + R"("content":"x","updated_at":"yesterday"})", "updated_at must be an RFC 3339 time"},
      {"{" + id + R"("content":"x","superseded_by":"next"})", "superseded_by " + uuid},
      {"{" + id + R"("content":"x","updated_by":["bob"]})", "updated_by must be a string"},
  };
  for (const auto& c : cases) {
    // The good second line shows that a fault stays with its own line. Had the bad line turned the
    // file into plain text, there would be one memory instead of two.
    const MemoryFile f = parseMemoryFile(c.line + "\n{\"content\":\"fine\"}", "fb");
    // An assertion rather than an expectation, because the next check indexes into Memories; a
    // wrong count ends the test here.
    ASSERT_EQ(f.Memories.size(), 2u) << c.line << ": a bad line is still a line of the file";
    EXPECT_EQ(f.Memories[0].RestoreFault, c.fault) << c.line;
  }
}

// Errors are written as text too, so successes and failures can share one column of wanted
// strings.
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
  // In the pretty-printed case the content array fails the object form, and then no single line is
  // a usable message either, hence the error. In the mixed case a transcript line with the role
  // toolResult, system or Assistant is dropped, yet a plain message with the role tool is kept.
  // The limit is 10 * 1024 * 1024 = 10485760 bytes: that many spaces pass as a blank line, and one
  // more fails the file although a valid message came before it.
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
  // Only the exact type "text" counts, so "TEXT" and a block without a type are left out, and "a"
  // and "d" are joined across the gap. A block object outside an array gives nothing, nor does a
  // bare number.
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

  // The last row covers several rules at once: keys are sorted inside the nested object as well,
  // the later of two "a" keys wins, and '<' is not escaped. 12345678901234567890 is beyond a
  // signed 64-bit integer and would be rounded as a double, and 1.50 would lose its zero, so both
  // show that numbers are copied as text.
  const std::vector<std::pair<std::string, std::string>> metadata = {
      {"", ""},
      {"null", ""},
      {"{}", "{}"},
      {R"({ "b" : [ 3, {"z":1,"a":2} ], "a":"x<y", "big": 12345678901234567890, "f": 1.50, "a":"last" })",
       R"({"a":"last","b":[3,{"a":2,"z":1}],"big":12345678901234567890,"f":1.50})"},
  };
  for (const auto& [raw, want] : metadata) {
    auto got = marshalMetadata(json::RawValue{raw});
    // Must stop the test on failure, since got is dereferenced next.
    ASSERT_TRUE(got) << raw;
    EXPECT_EQ(got->text, want) << raw;
  }
  // Builds 600 nested objects around a 1, with as many closing braces as opening ones. The text is
  // well formed, so the expected failure is due to its depth.
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "{\"a\":";
  deep += "1" + std::string(600, '}');
  EXPECT_FALSE(marshalMetadata(json::RawValue{deep}));
}

}  // namespace
}  // namespace ovrin::service
