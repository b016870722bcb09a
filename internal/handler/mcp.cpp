// The MCP endpoint: the protocol's Streamable HTTP transport without
// sessions. Each POST carries one JSON-RPC message and is answered with one
// JSON body; nothing is kept between requests, so any replica answers any
// call and a restart loses nothing a client relied on.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "internal/handler/auth.hpp"
#include "internal/handler/mcp_protocol.hpp"
#include "internal/handler/mcp_tools.hpp"
#include "internal/handler/server.hpp"
#include "internal/handler/work_bound.hpp"
#include "internal/platform/json/reader.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/strings/trim.hpp"

namespace ovrin::handler {

namespace {

constexpr std::string_view kServerName = "ovrin-server";
constexpr std::string_view kServerVersion = "0.1.0";
constexpr std::string_view kInstructions =
    "Long-term memory that persists across conversations. Before answering anything that may depend on earlier "
    "conversations (the user's preferences, facts about them, past decisions), call search_memories. When the "
    "user shares something durable, call add_memory with one self-contained fact per call. Correct or remove "
    "facts that changed with update_memory or delete_memory. At the end of a long conversation, "
    "ingest_conversation can distil what is worth keeping.";
// A tool that writes answers at the latest after this long (the write goes
// on in the background); below the HTTP server's write time-out.
constexpr auto kWriteWait = std::chrono::seconds(20);

void answer(http::ResponseWriter& w, int status, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

void refuse(http::ResponseWriter& w, int status, int code, std::string message) {
  answer(w, status, mcp::ErrorText(mcp::RpcError{code, std::move(message), "null"}));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The media type without parameters, lower-cased.
std::string mediaType(std::string_view value) {
  return lower(strings::TrimSpace(value.substr(0, value.find(';'))));
}

// Whether an Accept header lets the answer be JSON. A client that sends none
// takes anything.
bool acceptsJSON(std::string_view accept) {
  if (strings::TrimSpace(accept).empty()) return true;
  while (!accept.empty()) {
    const std::size_t comma = accept.find(',');
    const std::string type = mediaType(accept.substr(0, comma));
    if (type == "application/json" || type == "application/*" || type == "*/*") return true;
    if (comma == std::string_view::npos) break;
    accept.remove_prefix(comma + 1);
  }
  return false;
}

struct InitializeParams {
  json::RawValue protocolVersion;
};
const json::Schema<InitializeParams>& JsonSchema(const InitializeParams*) {
  static const auto s = json::Schema<InitializeParams>().Field("protocolVersion", &InitializeParams::protocolVersion);
  return s;
}

struct CallParams {
  json::RawValue name;
  json::RawValue arguments;
};
const json::Schema<CallParams>& JsonSchema(const CallParams*) {
  static const auto s =
      json::Schema<CallParams>().Field("name", &CallParams::name).Field("arguments", &CallParams::arguments);
  return s;
}

// The params object of a request, or the reason it is not one.
template <class T>
std::optional<std::string> readParams(const json::RawValue& params, T& out) {
  if (params.empty()) return std::nullopt;
  if (params.text.front() != '{') return "params must be an object";
  if (auto st = json::Decode(params.text, out); !st) return st.error().Message();
  return std::nullopt;
}

// A JSON string value's text, or nothing when the value is not a string.
std::optional<std::string> stringValue(const json::RawValue& v) {
  if (v.empty() || v.text.front() != '"') return std::nullopt;
  std::string s;
  if (!json::Decode(v.text, s)) return std::nullopt;
  return s;
}

std::string initializeResult(std::string_view version) {
  std::string out;
  json::Writer jw(out);
  jw.BeginObject();
  jw.Key("protocolVersion");
  jw.String(version);
  jw.Key("capabilities");
  jw.BeginObject();
  jw.Key("tools");
  jw.BeginObject();
  jw.Key("listChanged");
  jw.Bool(false);
  jw.EndObject();
  jw.EndObject();
  jw.Key("serverInfo");
  jw.BeginObject();
  jw.Key("name");
  jw.String(kServerName);
  jw.Key("title");
  jw.String("Ovrin long-term memory");
  jw.Key("version");
  jw.String(kServerVersion);
  jw.EndObject();
  jw.Key("instructions");
  jw.String(kInstructions);
  jw.EndObject();
  return out;
}

}  // namespace

bool Server::mcpOriginAllowed(const http::Request& r) const {
  const std::string_view origin = r.headers.Get("Origin");
  if (origin.empty()) return true;  // not a browser, or a same-origin GET-like fetch
  for (const auto* list : {&cfg_.mcpAllowedOrigins, &cfg_.corsAllowedOrigins}) {
    for (const std::string& allowed : *list) {
      if (allowed == origin) return true;
    }
  }
  // The names the service is known by. Never the request's own Host: a page
  // that rebinds its name to this machine sends that name in both.
  return cfg_.hosts->AllowsOrigin(origin);
}

void Server::mcp(http::ResponseWriter& w, http::Request& r) const {
  // Against DNS rebinding: a page of another origin must not reach a
  // service that trusts its network.
  if (!mcpOriginAllowed(r)) return refuse(w, 403, mcp::kTransportRefused, "Forbidden: origin not allowed");
  if (mediaType(r.headers.Get("Content-Type")) != "application/json") {
    return refuse(w, 415, mcp::kTransportRefused, "Unsupported Media Type: Content-Type must be application/json");
  }
  if (!acceptsJSON(r.headers.Get("Accept"))) {
    return refuse(w, 406, mcp::kTransportRefused, "Not Acceptable: the answer is application/json");
  }
  if (const std::string_view version = r.headers.Get("MCP-Protocol-Version");
      !version.empty() && !mcp::SupportsVersion(version)) {
    return refuse(w, 400, mcp::kTransportRefused,
                  "Bad Request: unsupported MCP-Protocol-Version " + std::string(version));
  }

  auto parsed = mcp::ParseMessage(r.body);
  if (auto* err = std::get_if<mcp::RpcError>(&parsed)) return answer(w, 400, mcp::ErrorText(*err));
  mcp::Message& msg = std::get<mcp::Message>(parsed);
  // Notifications (initialized, cancelled, ...) and the client's answers
  // need nothing from a server that asks nothing and runs each call to its end.
  if (msg.kind != mcp::Message::Kind::kRequest) {
    w.WriteHeader(202);
    return;
  }
  auto rpcError = [&](int code, std::string message) {
    answer(w, 200, mcp::ErrorText(mcp::RpcError{code, std::move(message), msg.id}));
  };

  if (msg.method == "initialize") {
    InitializeParams params;
    if (auto bad = readParams(msg.params, params)) return rpcError(mcp::kInvalidParams, "Invalid params: " + *bad);
    const auto requested = stringValue(params.protocolVersion);
    if (!requested) return rpcError(mcp::kInvalidParams, "Invalid params: protocolVersion must be a string");
    return answer(w, 200, mcp::ResultText(msg.id, initializeResult(mcp::NegotiateVersion(*requested))));
  }
  if (msg.method == "ping") return answer(w, 200, mcp::ResultText(msg.id, "{}"));
  if (msg.method == "tools/list") return answer(w, 200, mcp::ResultText(msg.id, mcp::ToolListResult()));
  if (msg.method != "tools/call") return rpcError(mcp::kMethodNotFound, "Method not found: " + msg.method);

  CallParams params;
  if (auto bad = readParams(msg.params, params)) return rpcError(mcp::kInvalidParams, "Invalid params: " + *bad);
  const auto name = stringValue(params.name);
  if (!name) return rpcError(mcp::kInvalidParams, "Invalid params: name must be a string");
  if (!mcp::KnownTool(*name)) return rpcError(mcp::kInvalidParams, "Unknown tool: " + *name);
  const domain::AuthInfo* info = authInfo(r);
  if (info == nullptr) return rpcError(mcp::kInternalError, "Internal error: no tenant identity");

  const mcp::ToolEnv env{.ctx = r.context,
                         .waitCtx = unboundedContext(r),
                         .svc = resolveServices(*info),
                         .auth = info,
                         .writer = writer_.get(),
                         .logger = cfg_.logger,
                         .writeWait = kWriteWait};
  mcp::ToolResult result = mcp::CallTool(env, *name, params.arguments);
  if (auto* text = std::get_if<std::string>(&result)) return answer(w, 200, mcp::ResultText(msg.id, *text));
  // A write waited for: the answer comes when it has finished or the wait is over, on no handler.
  auto& later = std::get<mcp::DeferredResult>(result);
  w.Await(later.ready, [id = msg.id, make = std::move(later.result)](http::ResponseWriter& done) mutable {
    answer(done, 200, mcp::ResultText(id, make()));
  });
}

}  // namespace ovrin::handler
