/*
 * Turns MCP tool calls into calls on the memory service, and describes the tools to clients as
 * JSON Schema text. CallTool looks the name up in a handler table; the handler decodes the raw
 * arguments into a struct, checks them, calls the service and wraps the outcome as a tool result.
 * Reads, updates and deletes come back as finished text, while adding and ingesting go through the
 * writer and come back as a DeferredResult that makes its text later. Failures become results
 * marked isError rather than protocol errors. The tool descriptions and the handler table are
 * separate lists joined only by the tool's name, so a change to one needs the matching change in
 * the other.
 */
#include "internal/handler/mcp_tools.hpp"

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/domain/errors.hpp"
#include "internal/handler/respond.hpp"
#include "internal/platform/json/reader.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/strings/trim.hpp"

namespace ovrin::handler::mcp {

namespace {

// --- schemas ------------------------------------------------------------------

constexpr std::string_view kMemorySchema =
    R"({"type":"object","properties":{"id":{"type":"string"},"content":{"type":"string"},)"
    R"("memory_type":{"type":"string","description":"insight (stored as sent or learnt) or pinned; )"
    R"(imported memories may carry a type of their own."},"source":{"type":"string"},)"
    R"("tags":{"type":"array","items":{"type":"string"}},"metadata":{},"agent_id":{"type":"string"},)"
    R"("session_id":{"type":"string"},"updated_by":{"type":"string"},"superseded_by":{"type":"string"},)"
    R"("state":{"type":"string","enum":["active","archived","deleted"]},"version":{"type":"integer"},)"
    R"("created_at":{"type":"string"},"updated_at":{"type":"string"},"score":{"type":"number"},)"
    R"("relative_age":{"type":"string"}},)"
    R"("required":["id","content","memory_type","state","version","created_at","updated_at"]})";

// The receipt of the write a tool made, as REST writes have.
constexpr std::string_view kWriteIDSchema =
    R"({"type":"string","description":"The write's receipt: GET /writes/{write_id} tells what became of it."})";

// The limits the service holds input to, stated where a client's model reads
// them. JSON Schema counts a text's length in characters while the content
// limit is in bytes of UTF-8: maxLength is a bound the service may still
// refuse below, and the description says so.
constexpr std::string_view kContentLimit = R"("maxLength":50000)";
// Spliced into the middle of a JSON string in the input schemas, so it must hold no unescaped
// quote, backslash or line break: nothing escapes it on the way.
constexpr std::string_view kContentBytes =
    "At most 50000 bytes of UTF-8: a character outside ASCII takes 2 to 4 of them, so text in other "
    "scripts fits fewer characters.";
// A bare member without braces or commas, like kContentLimit. The text around it must supply the
// comma on both sides, or the schema stops being JSON.
constexpr std::string_view kIdentifierLimit = R"("maxLength":100)";

// A complete JSON value, unlike the limits above: it goes directly after a key such as "tags":.
constexpr std::string_view kTagsInput =
    R"({"type":"array","items":{"type":"string"},"maxItems":20,"description":"Labels for filtering later, )"
    R"(at most 20."})";

// The handlers keep metadata as raw JSON text, so decoding the arguments does not take it apart
// into fields.
constexpr std::string_view kMetadataInput =
    R"({"type":"object","description":"Structured details kept with the memory as they are sent."})";

// A filter on memory types: one type, or several separated by commas.
constexpr std::string_view kMemoryTypeFilter =
    R"({"type":"string","description":"Only memories of these types, comma-separated: insight (stored as )"
    R"(sent or learnt), pinned; imported memories may carry types of their own.","examples":["insight",)"
    R"("pinned","insight,pinned"]})";

// Joins literals and string_views, which operator+ does not mix. The fold over the comma operator
// appends strictly left to right, so the parts come out in the order written.
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

// What tools/list tells about one tool. The views must point at storage that lives as long as the
// program, as string literals do; the schemas are owned strings because several are assembled at
// run time.
struct ToolSpec {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  // Both schemas are copied into the list unescaped, so a slip in one of them breaks the JSON of
  // the whole list and not just of that tool.
  std::string input;   // JSON Schema
  std::string output;  // JSON Schema
  // Sent as readOnlyHint and destructiveHint. They inform the client only: nothing in CallTool
  // looks at them.
  bool readOnly;
  bool destructive;
};

// The flag has to agree with what the handler passes to pageResult: true for list_memories, which
// passes its filter and so writes limit and offset, false for search_memories, which passes null.
std::string memoriesPageSchema(bool paging) {
  std::string s = R"({"type":"object","properties":{"memories":{"type":"array","items":)" + std::string(kMemorySchema) +
                  R"(},"total":{"type":"integer"})";
  if (paging) s += R"(,"limit":{"type":"integer"},"offset":{"type":"integer"})";
  return s + R"(},"required":["memories","total"]})";
}

// Built on the first call and shared from then on; initialization of a function-local static is
// thread-safe. The vector's order is the order clients see. A name listed here without an entry in
// kHandlers would be advertised and then refused as unknown.
const std::vector<ToolSpec>& Tools() {
  static const std::vector<ToolSpec> tools = {
      {"add_memory", "Remember a fact",
       "Store one durable fact, preference or decision in long-term memory so that it can be recalled in later "
       "conversations. Write it as a self-contained statement (\"The user prefers green tea to coffee\"). When the "
       "service reconciles memories with a language model, the fact may update or replace what is stored instead "
       "of adding a new memory. The write is finished when the tool answers, unless status is \"accepted\".",
       cat(R"({"type":"object","properties":{"content":{"type":"string","minLength":1,)", kContentLimit,
           R"(,"description":"The fact to remember. )", kContentBytes, R"("},"tags":)", kTagsInput,
           R"(,"metadata":)", kMetadataInput, R"(,"agent_id":{"type":"string",)", kIdentifierLimit,
           R"(,"description":"The agent the memory belongs to; defaults to the caller."}},)"
           R"("required":["content"]})"),
       R"({"type":"object","properties":{"status":{"type":"string","enum":["stored","unchanged","accepted"],)"
       R"("description":"stored: memory holds the memory written; unchanged: nothing new was learnt; accepted: )"
       R"(still being written in the background."},"write_id":)" + std::string(kWriteIDSchema) + R"(,"memory":)" +
           std::string(kMemorySchema) + R"(},"required":["status"]})",
       false, false},
      {"ingest_conversation", "Learn from a conversation",
       "Hand over a whole conversation (user and assistant turns); the service distils the durable facts in it "
       "and reconciles them with what is already stored. Use at the end of a session or when a user shares a lot "
       "at once. Answers with what changed.",
       cat(R"({"type":"object","properties":{"messages":{"type":"array","description":"The turns, oldest )"
           R"(first.","items":{"type":"object","properties":{"role":{"type":"string","description":"user, )"
           R"(assistant or system"},"content":{"type":"string"}},"required":["role","content"]}},)"
           R"("session_id":{"type":"string",)", kIdentifierLimit,
           R"(,"description":"The conversation's identifier, kept with what is learnt."},)"
           R"("agent_id":{"type":"string",)", kIdentifierLimit,
           R"(,"description":"The agent the memories belong to; defaults to the caller."},)"
           R"("mode":{"type":"string","enum":["smart","raw"],"description":"smart: distil facts with the )"
           R"(language model; raw: store the conversation as it is. Defaults to the service's setting."}},)"
           R"("required":["messages"]})"),
       R"({"type":"object","properties":{"status":{"type":"string","description":"complete, partial or failed; )"
       R"(accepted when still running in the background."},"memories_changed":{"type":"integer"},)"
       R"("write_id":)" + std::string(kWriteIDSchema) + R"(,)"
       R"("insight_ids":{"type":"array","items":{"type":"string"}},"warnings":{"type":"integer"},)"
       R"("error":{"type":"string"}},"required":["status"]})",
       false, false},
      {"search_memories", "Recall memories",
       "Find the stored memories most relevant to a question or topic, best first, by meaning and by words. Call "
       "it before answering anything that may depend on what the user said in earlier conversations (preferences, "
       "facts about them, decisions). Each result has a score and how long ago it was last changed.",
       cat(R"({"type":"object","properties":{"query":{"type":"string","description":"What to look for, in )"
           R"(any language."},"limit":{"type":"integer","minimum":1,"maximum":200,"description":"At most this )"
           R"(many results, 1 to 200 (default 10; other values get the default)."},"tags":{"type":"array",)"
           R"("items":{"type":"string"},"description":"Only memories with all of these tags."},)"
           R"("agent_id":{"type":"string","description":"Only this agent's memories."},)"
           R"("session_id":{"type":"string","description":"Only memories learnt in this session )"
           R"((conversation)."},"memory_type":)", kMemoryTypeFilter, R"(},"required":["query"]})"),
       memoriesPageSchema(false), true, false},
      {"list_memories", "List memories",
       "List stored memories, most recently changed first, narrowed by tags, source, agent, session, type or "
       "state, a page at a time. Use search_memories to find memories about something.",
       cat(R"({"type":"object","properties":{"tags":{"type":"array","items":{"type":"string"}},)"
           R"("source":{"type":"string"},"state":{"type":"string","enum":["active","archived","deleted","all"],)"
           R"("description":"active (default), archived, deleted or all."},"memory_type":)", kMemoryTypeFilter,
           R"(,"agent_id":{"type":"string"},"session_id":{"type":"string"},"limit":{"type":"integer",)"
           R"("minimum":1,"maximum":200,"description":"Page size, 1 to 200 (default 50; other values get the )"
           R"(default)."},"offset":{"type":"integer","minimum":0,"description":"Memories to skip (default 0)."}}})"),
       memoriesPageSchema(true), true, false},
      {"get_memory", "Read a memory", "Read one memory by its id.",
       R"({"type":"object","properties":{"id":{"type":"string"}},"required":["id"]})", std::string(kMemorySchema),
       true, false},
      {"update_memory", "Correct a memory",
       "Change a stored memory when a fact has changed or was wrong: new content, tags or metadata (what is left "
       "out stays as it is). Answers with the memory and its new version.",
       cat(R"({"type":"object","properties":{"id":{"type":"string"},"content":{"type":"string",)", kContentLimit,
           R"(,"description":"The new text; left out or empty keeps the stored one. )", kContentBytes,
           R"("},"tags":)", kTagsInput, R"(,"metadata":)", kMetadataInput,
           R"(,"expected_version":{"type":"integer","description":"The version the change is based on; a )"
           R"(different stored version is reported in the service log."}},"required":["id"]})"),
       std::string(kMemorySchema), false, false},
      {"delete_memory", "Forget a memory",
       "Delete a memory that is no longer true or that the user asked to forget.",
       R"({"type":"object","properties":{"id":{"type":"string"}},"required":["id"]})",
       R"({"type":"object","properties":{"status":{"type":"string","enum":["deleted"]},"id":{"type":"string"}},)"
       R"("required":["status","id"]})",
       false, true},
  };
  return tools;
}

// --- results ------------------------------------------------------------------

// {"content":[{"type":"text","text":<structured>}],"structuredContent":<structured>}
std::string successResult(const std::string& structured) {
  // The same JSON goes out twice: as text for clients that read only content, and as an object for
  // those that read structuredContent.
  std::string out;
  // Room for the two copies plus the wrapper: 1000 bytes of input reserve 2064. Escaping the
  // quotes in the text copy can need more, in which case the string simply grows.
  out.reserve(structured.size() * 2 + 64);
  json::Writer jw(out);
  jw.BeginObject();
  jw.Key("content");
  jw.BeginArray();
  jw.BeginObject();
  jw.Key("type");
  jw.String("text");
  jw.Key("text");
  // String escapes the JSON so that it becomes one text value, {"id":"a"} turning into
  // "{\"id\":\"a\"}".
  jw.String(structured);
  jw.EndObject();
  jw.EndArray();
  jw.Key("structuredContent");
  // Raw copies the text as it stands, so the caller must pass exactly one complete JSON value.
  jw.Raw(structured);
  jw.EndObject();
  return out;
}

// A tool's failure is still a successful JSON-RPC answer: the endpoint sends this text as the
// result with status 200, and isError alone tells the client that the call failed. There is no
// structuredContent, as the message would not fit the tool's output schema.
std::string errorResult(std::string_view message) {
  std::string out;
  json::Writer jw(out);
  jw.BeginObject();
  jw.Key("content");
  jw.BeginArray();
  jw.BeginObject();
  jw.Key("type");
  jw.String("text");
  jw.Key("text");
  jw.String(message);
  jw.EndObject();
  jw.EndArray();
  jw.Key("isError");
  jw.Bool(true);
  jw.EndObject();
  return out;
}

// Only the message of the classified error reaches the client. This overload takes just a logger
// because results made after the request's handler has returned no longer have a ToolEnv to refer
// to.
std::string failure(const log::Logger& logger, const errors::Error& err) {
  return errorResult(classifyError(err, logger).message);
}

std::string failure(const ToolEnv& env, const errors::Error& err) { return failure(env.logger, err); }

// Runs the callback at once, so callers may capture locals by reference. The callback must write
// one complete value, since the text is later embedded raw.
template <class F>
std::string structured(F&& write) {
  std::string out;
  json::Writer jw(out);
  write(jw);
  return out;
}

// The memory itself is the structured value, with no object around it, which is why get_memory and
// update_memory use kMemorySchema directly as their output schema.
std::string memoryResult(const domain::Memory& m) {
  return successResult(structured([&](json::Writer& jw) { domain::WriteJSON(jw, m); }));
}

// --- arguments ----------------------------------------------------------------

template <class T>
errors::Status decodeArguments(const json::RawValue& arguments, T& out) {
  // Absent and null arguments both succeed and leave out at its defaults. Required fields are
  // therefore not enforced here: each handler has to test its own, as requireID does for the id.
  if (arguments.empty() || arguments.text == "null") return {};
  // The first character is enough to tell the kind of value: [1] or "x" is refused here with a
  // plainer message than the decoder's. Reading front() relies on the empty case having returned
  // above.
  if (arguments.text.front() != '{') {
    return errors::Fail(domain::NewValidationError("", "invalid arguments: arguments must be an object"));
  }
  // The decoder's own message is passed on as a validation error, so the caller learns what was
  // wrong with the arguments it sent.
  if (auto st = json::Decode(arguments.text, out); !st) {
    return errors::Fail(domain::NewValidationError("", "invalid arguments: " + st.error().Message()));
  }
  return {};
}

// Arguments of add_memory. A field the caller leaves out stays empty; an empty agent_id later
// becomes the caller's own agent name.
struct AddArgs {
  std::string content;
  std::vector<std::string> tags;
  json::RawValue metadata;
  std::string agent_id;
};
// The unnamed pointer only selects the overload for AddArgs and is not read. The field table is
// built once and returned by reference. The quoted names are the argument names clients send, so
// they must match the input schema in Tools().
const json::Schema<AddArgs>& JsonSchema(const AddArgs*) {
  static const auto s = json::Schema<AddArgs>()
                            .Field("content", &AddArgs::content)
                            .Field("tags", &AddArgs::tags)
                            .Field("metadata", &AddArgs::metadata)
                            .Field("agent_id", &AddArgs::agent_id);
  return s;
}

// Arguments of ingest_conversation. An empty mode is handed on as it is, leaving the choice of the
// default to the service.
struct IngestArgs {
  std::vector<service::IngestMessage> messages;
  std::string session_id;
  std::string agent_id;
  std::string mode;
};
const json::Schema<IngestArgs>& JsonSchema(const IngestArgs*) {
  static const auto s = json::Schema<IngestArgs>()
                            .Field("messages", &IngestArgs::messages)
                            .Field("session_id", &IngestArgs::session_id)
                            .Field("agent_id", &IngestArgs::agent_id)
                            .Field("mode", &IngestArgs::mode);
  return s;
}

// Shared by search_memories and list_memories, so it accepts more than either tool's schema
// offers. Each handler clears the fields its tool does not have before building the filter.
struct FilterArgs {
  std::string query;
  std::vector<std::string> tags;
  std::string source;
  std::string state;
  std::string memory_type;
  std::string agent_id;
  std::string session_id;
  // Left empty when not sent; filterFrom then puts in the default of the tool, which differs
  // between search and list.
  std::optional<std::int64_t> limit;
  std::int64_t offset = 0;
};
const json::Schema<FilterArgs>& JsonSchema(const FilterArgs*) {
  static const auto s = json::Schema<FilterArgs>()
                            .Field("query", &FilterArgs::query)
                            .Field("tags", &FilterArgs::tags)
                            .Field("source", &FilterArgs::source)
                            .Field("state", &FilterArgs::state)
                            .Field("memory_type", &FilterArgs::memory_type)
                            .Field("agent_id", &FilterArgs::agent_id)
                            .Field("session_id", &FilterArgs::session_id)
                            .Field("limit", &FilterArgs::limit)
                            .Field("offset", &FilterArgs::offset);
  return s;
}

// Shared by the three tools that work on one memory. Reading and deleting use only the id; the
// remaining fields serve update_memory.
struct IDArgs {
  std::string id;
  std::string content;
  // Optional so that tags left out can be told from an empty list, a difference a plain vector
  // would lose.
  std::optional<std::vector<std::string>> tags;
  json::RawValue metadata;
  // Stays 0 when the caller names no version, and that 0 is what the service receives.
  std::int64_t expected_version = 0;
};
const json::Schema<IDArgs>& JsonSchema(const IDArgs*) {
  static const auto s = json::Schema<IDArgs>()
                            .Field("id", &IDArgs::id)
                            .Field("content", &IDArgs::content)
                            .Field("tags", &IDArgs::tags)
                            .Field("metadata", &IDArgs::metadata)
                            .Field("expected_version", &IDArgs::expected_version);
  return s;
}

// --- writes -------------------------------------------------------------------

std::string acceptedResult(const std::string& writeID) {
  // The write is still running, so there is no memory or count to report. The receipt is what the
  // client can use to ask about it later.
  return successResult(structured([&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("status");
    jw.String("accepted");
    jw.Key("write_id");
    jw.String(writeID);
    jw.EndObject();
  }));
}

// A write taken on as a REST write is (a client that goes away does not
// cut it short), with its receipt, and waited for up to the tool's bound
// without holding the caller: the tool's result is deferred until the
// write has finished, the bound is over or the client has gone, and then
// made by result from the outcome ("accepted" while it still runs).
ToolResult acceptWrite(
    const ToolEnv& env, std::string_view step, service::writes::Write write,
    std::function<std::string(const service::writes::WriteOutcome&, const std::string& writeID)> result) {
  // The two contexts of ToolEnv have different jobs: waitCtx together with the limit bounds this
  // wait, while the request's ctx was already tested by the handler before coming here.
  auto accepted = env.writer->Accept(env.svc, env.auth->TenantID, std::move(write),
                                     {.ctx = env.waitCtx, .limit = env.writeWait});
  if (!accepted) {
    // Busy is answered with its fixed message directly, without going through classifyError. Other
    // refusals are wrapped with the step's name first, so the error says which tool met it.
    if (errors::Is(accepted.error(), service::writes::ErrBusy)) return errorResult(service::writes::ErrBusy.Message());
    return failure(env, errors::Wrap(step, accepted.error()));
  }
  // Taken before the accepted write is moved into the closure below; asking for it afterwards
  // would mean using a moved-from object.
  const ctx::Context ready = accepted->Ready();
  // The closure owns both the write and the result maker, as it is called after this function and
  // the request's handler have returned. The endpoint waits on ready first and only then calls
  // result.
  return DeferredResult{.ready = ready, .result = [write = std::move(*accepted), result = std::move(result)]() {
                          // The outcome is read when the closure runs, not when it is made. An
                          // empty one means that the wait ended before the write did, which is
                          // reported as accepted and not as an error.
                          const std::optional<service::writes::WriteOutcome> outcome = write.Outcome();
                          if (!outcome) return acceptedResult(write.ID());
                          return result(*outcome, write.ID());
                        }};
}

ToolResult addMemory(const ToolEnv& env, const json::RawValue& arguments) {
  AddArgs args;
  if (auto st = decodeArguments(arguments, args); !st) return failure(env, st.error());
  // Trimming serves only this test: content of blanks alone is refused, but "  tea " is handed to
  // the writer with its spaces.
  if (strings::TrimSpace(args.content).empty()) {
    return failure(env, domain::NewValidationError("content", "content required"));
  }
  // The agent the memory belongs to and the actor who wrote it can differ: a caller named A
  // sending agent_id B gives agent B and actor A. Without agent_id both are A.
  service::writes::Write write =
      service::writes::ContentWrite{.agent = args.agent_id.empty() ? env.auth->AgentName : std::move(args.agent_id),
                                    .actor = env.auth->AgentName,
                                    .content = std::move(args.content),
                                    .tags = std::move(args.tags),
                                    .metadata = std::move(args.metadata)};
  // Checked before the write is accepted, so bad input is answered at once with its own error and
  // gets no receipt.
  if (auto st = env.writer->Check(*env.svc, write); !st) return failure(env, st.error());
  // Last point at which a request that has already ended can stop the write; once accepted, it
  // goes on without the client.
  if (auto ended = env.ctx.Err()) return failure(env, errors::Wrap("add memory", *ended));
  // The logger is captured by value on purpose. env is a reference to a local of the request's
  // handler and would dangle by the time this runs.
  return acceptWrite(env, "add memory", std::move(write),
                     [logger = env.logger](const service::writes::WriteOutcome& outcome, const std::string& writeID) {
                       // The alternative must be the one that belongs to the ContentWrite made
                       // above; std::get throws on any other.
                       const auto& written = std::get<service::writes::ContentOutcome>(outcome);
                       if (!written) return failure(logger, written.error());
                       // Two layers: the outcome is an error or a success, and a success may still
                       // hold no memory. That last case is reported as unchanged, without the
                       // memory key, which the output schema leaves optional.
                       const std::optional<domain::Memory>& m = *written;
                       return successResult(structured([&](json::Writer& jw) {
                         jw.BeginObject();
                         jw.Key("status");
                         jw.String(m ? "stored" : "unchanged");
                         jw.Key("write_id");
                         jw.String(writeID);
                         if (m) {
                           jw.Key("memory");
                           domain::WriteJSON(jw, *m);
                         }
                         jw.EndObject();
                       }));
                     });
}

ToolResult ingestConversation(const ToolEnv& env, const json::RawValue& arguments) {
  IngestArgs args;
  if (auto st = decodeArguments(arguments, args); !st) return failure(env, st.error());
  // Only an empty list is refused here; what the individual messages hold is left to Check below.
  if (args.messages.empty()) return failure(env, domain::NewValidationError("messages", "messages required"));
  service::writes::IngestWrite ingest{.actor = env.auth->AgentName, .request = {}};
  ingest.request.Messages = std::move(args.messages);
  ingest.request.SessionID = std::move(args.session_id);
  // Falls back to the caller's name just as add_memory does, while the actor above is the caller
  // in either case.
  ingest.request.AgentID = args.agent_id.empty() ? env.auth->AgentName : std::move(args.agent_id);
  ingest.request.Mode = std::move(args.mode);
  service::writes::Write write = std::move(ingest);
  if (auto st = env.writer->Check(*env.svc, write); !st) return failure(env, st.error());
  if (auto ended = env.ctx.Err()) return failure(env, errors::Wrap("ingest conversation", *ended));
  return acceptWrite(env, "ingest conversation", std::move(write),
                     [logger = env.logger](const service::writes::WriteOutcome& outcome, const std::string& writeID) {
                       // Must match the IngestWrite accepted above, in the same way as the content
                       // outcome in addMemory.
                       const auto& ingested = std::get<service::writes::IngestOutcome>(outcome);
                       if (!ingested) return failure(logger, ingested.error());
                       return successResult(structured([&](json::Writer& jw) {
                         jw.BeginObject();
                         // Writes its members into the object already open here, so that write_id
                         // can stand beside them at the same level. Opening another object would
                         // break the output schema.
                         service::WriteJSONFields(jw, *ingested);
                         jw.Key("write_id");
                         jw.String(writeID);
                         jw.EndObject();
                       }));
                     });
}

// --- reads and changes ----------------------------------------------------------

domain::MemoryFilter filterFrom(FilterArgs& args, std::int64_t defaultLimit) {
  // The strings and tags are moved out of args, so a handler must do its checks and clearing
  // before this call and read the filter afterwards.
  domain::MemoryFilter f;
  f.Query = std::move(args.query);
  f.Tags = std::move(args.tags);
  f.Source = std::move(args.source);
  f.State = std::move(args.state);
  f.MemoryType = std::move(args.memory_type);
  f.AgentID = std::move(args.agent_id);
  f.SessionID = std::move(args.session_id);
  // A limit out of range is replaced by the default, not clamped to the nearest bound. With a
  // default of 10, 200 stays 200, while 201, 0 and a missing limit all give 10.
  f.Limit = args.limit && *args.limit >= 1 && *args.limit <= 200 ? *args.limit : defaultLimit;
  // A negative offset starts at the first memory; there is no upper bound here.
  f.Offset = args.offset < 0 ? 0 : args.offset;
  return f;
}

// A non-null paging adds limit and offset as taken from the filter, so the client sees the values
// used and not those it sent: a request for 500 shows 50 in list_memories.
std::string pageResult(const service::SearchPage& page, const domain::MemoryFilter* paging) {
  return successResult(structured([&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("memories");
    jw.BeginArray();
    for (const domain::Memory& m : page.memories) domain::WriteJSON(jw, m);
    jw.EndArray();
    jw.Key("total");
    // The page's own total, not the length of the array just written; the two may differ.
    jw.Int(page.total);
    if (paging != nullptr) {
      jw.Key("limit");
      jw.Int(paging->Limit);
      jw.Key("offset");
      jw.Int(paging->Offset);
    }
    jw.EndObject();
  }));
}

std::string searchMemories(const ToolEnv& env, const json::RawValue& arguments) {
  FilterArgs args;
  if (auto st = decodeArguments(arguments, args); !st) return failure(env, st.error());
  // A blank query is an error here, whereas list_memories is the tool that works without one.
  if (strings::TrimSpace(args.query).empty()) {
    return failure(env, domain::NewValidationError("query", "query required"));
  }
  // These are not in this tool's input schema, but FilterArgs would still decode them. Clearing
  // them keeps a client that sends them anyway from narrowing or shifting the search unnoticed,
  // all the more as the answer shows no offset.
  args.source.clear();
  args.state.clear();
  args.offset = 0;
  const domain::MemoryFilter f = filterFrom(args, 10);
  auto page = env.svc->memories->Search(env.ctx, f, service::SearchSessions::kNamedOnly);
  if (!page) return failure(env, page.error());
  return pageResult(*page, nullptr);
}

std::string listMemories(const ToolEnv& env, const json::RawValue& arguments) {
  FilterArgs args;
  if (auto st = decodeArguments(arguments, args); !st) return failure(env, st.error());
  // Drops a query sent by mistake, so that this call does not turn into a search; the tool's
  // schema has no such argument.
  args.query.clear();
  const domain::MemoryFilter f = filterFrom(args, 50);
  auto page = env.svc->memories->Search(env.ctx, f);
  if (!page) return failure(env, page.error());
  // Passing the filter makes the page carry limit and offset, which the client needs to ask for
  // the next one: 50 and 0 lead on to offset 50.
  return pageResult(*page, &f);
}

// Catches a missing id as well, since decoding leaves it empty. It must run before the service is
// called with the id.
errors::Status requireID(const IDArgs& args) {
  if (args.id.empty()) return errors::Fail(domain::NewValidationError("id", "id required"));
  return {};
}

std::string getMemory(const ToolEnv& env, const json::RawValue& arguments) {
  IDArgs args;
  if (auto st = decodeArguments(arguments, args); !st) return failure(env, st.error());
  if (auto st = requireID(args); !st) return failure(env, st.error());
  auto m = env.svc->memories->Get(env.ctx, args.id);
  if (!m) return failure(env, m.error());
  return memoryResult(*m);
}

std::string updateMemory(const ToolEnv& env, const json::RawValue& arguments) {
  IDArgs args;
  if (auto st = decodeArguments(arguments, args); !st) return failure(env, st.error());
  if (auto st = requireID(args); !st) return failure(env, st.error());
  // Turns metadata that was not sent into an empty optional, so that the service can tell it from
  // a value to store.
  std::optional<json::RawValue> metadata;
  if (!args.metadata.empty()) metadata = std::move(args.metadata);
  // Content and tags go on as received, with empty content standing for "keep the stored text".
  // The agent name comes before the id here but after it in Delete; if both are strings, the
  // compiler will not notice a swap.
  auto m = env.svc->memories->Update(env.ctx, env.auth->AgentName, args.id, args.content, args.tags, metadata,
                                     args.expected_version);
  if (!m) return failure(env, m.error());
  return memoryResult(*m);
}

std::string deleteMemory(const ToolEnv& env, const json::RawValue& arguments) {
  IDArgs args;
  if (auto st = decodeArguments(arguments, args); !st) return failure(env, st.error());
  if (auto st = requireID(args); !st) return failure(env, st.error());
  if (auto st = env.svc->memories->Delete(env.ctx, args.id, env.auth->AgentName); !st) {
    return failure(env, st.error());
  }
  // Echoes the id from the arguments, as Delete returns only a status and no memory.
  return successResult(structured([&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("status");
    jw.String("deleted");
    jw.Key("id");
    jw.String(args.id);
    jw.EndObject();
  }));
}

using ToolFn = ToolResult (*)(const ToolEnv&, const json::RawValue&);

// A tool answered at once.
template <std::string (*Fn)(const ToolEnv&, const json::RawValue&)>
ToolResult now(const ToolEnv& env, const json::RawValue& arguments) {
  // Turns the finished text into a ToolResult. The wrapper is needed because a pointer to a
  // function returning std::string does not convert to ToolFn, although the string itself
  // converts.
  return Fn(env, arguments);
}

// The size is written out, so an eighth entry does not compile until the 7 is raised. The two
// writes stand here bare because they return a ToolResult themselves; the others go through now.
constexpr std::array<std::pair<std::string_view, ToolFn>, 7> kHandlers = {{
    {"add_memory", addMemory},
    {"ingest_conversation", ingestConversation},
    {"search_memories", now<searchMemories>},
    {"list_memories", now<listMemories>},
    {"get_memory", now<getMemory>},
    {"update_memory", now<updateMemory>},
    {"delete_memory", now<deleteMemory>},
}};

// Exact, case-sensitive match by linear search, which is enough for a table this short. Null means
// there is no such tool.
ToolFn handlerOf(std::string_view name) {
  for (const auto& [n, fn] : kHandlers) {
    if (n == name) return fn;
  }
  return nullptr;
}

std::string buildToolList() {
  std::string out;
  json::Writer jw(out);
  jw.BeginObject();
  jw.Key("tools");
  jw.BeginArray();
  for (const ToolSpec& t : Tools()) {
    jw.BeginObject();
    jw.Key("name");
    jw.String(t.name);
    jw.Key("title");
    jw.String(t.title);
    jw.Key("description");
    jw.String(t.description);
    jw.Key("inputSchema");
    // The schemas are JSON already; String would turn them into quoted text.
    jw.Raw(t.input);
    jw.Key("outputSchema");
    jw.Raw(t.output);
    jw.Key("annotations");
    jw.BeginObject();
    jw.Key("readOnlyHint");
    jw.Bool(t.readOnly);
    jw.Key("destructiveHint");
    jw.Bool(t.destructive);
    jw.Key("openWorldHint");
    // The same for each tool, which is why ToolSpec has no field for it.
    jw.Bool(false);
    jw.EndObject();
    jw.EndObject();
  }
  jw.EndArray();
  jw.EndObject();
  return out;
}

}  // namespace

// The list depends on nothing in the request, so it is built once, on the first call, and the
// reference stays good while the program runs.
const std::string& ToolListResult() {
  static const std::string list = buildToolList();
  return list;
}

// Lets the endpoint answer an unknown name with a JSON-RPC invalid params error before it resolves
// the caller's services. It reads the same table as CallTool, so the two cannot disagree.
bool KnownTool(std::string_view name) { return handlerOf(name) != nullptr; }

ToolResult CallTool(const ToolEnv& env, std::string_view name, const json::RawValue& arguments) {
  const ToolFn fn = handlerOf(name);
  // Keeps a caller that did not ask KnownTool first from calling through a null pointer. Unlike
  // the endpoint's own answer, this one is a tool result marked isError.
  if (fn == nullptr) return errorResult(fmt::format("unknown tool {}", name));
  return fn(env, arguments);
}

}  // namespace ovrin::handler::mcp
