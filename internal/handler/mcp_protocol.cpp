/*
 * Turns a POST body into one classified JSON-RPC message or an error ready to send, and frames
 * results and errors as JSON text. Ids pass through as raw JSON text, so the string id "a-1" keeps
 * its quotes and is echoed as it was sent. ParseMessage reads the id before it checks the version
 * and the method, so that errors found later can still carry it.
 */
#include "internal/handler/mcp_protocol.hpp"

#include <algorithm>

#include "internal/platform/json/reader.hpp"
#include "internal/platform/json/writer.hpp"

namespace ovrin::handler::mcp {

namespace {

// Members stay raw so that an absent value, a JSON null and a wrong type can be told apart after
// decoding.
struct Envelope {
  json::RawValue jsonrpc;
  json::RawValue id;
  json::RawValue method;
  json::RawValue params;
  json::RawValue result;
  json::RawValue error;
};

const json::Schema<Envelope>& JsonSchema(const Envelope*) {
  static const auto s = json::Schema<Envelope>()
                            .Field("jsonrpc", &Envelope::jsonrpc)
                            .Field("id", &Envelope::id)
                            .Field("method", &Envelope::method)
                            .Field("params", &Envelope::params)
                            .Field("result", &Envelope::result)
                            .Field("error", &Envelope::error);
  return s;
}

char firstByte(std::string_view text) {
  const auto at = text.find_first_not_of(" \t\r\n");
  return at == std::string_view::npos ? '\0' : text[at];
}

// A JSON-RPC id: a string or a number (never null: the protocol asks that
// every request be answerable by its id).
bool validID(std::string_view raw) {
  // One byte is enough because the text has already been read as JSON: a value starting with a
  // digit or a minus can only be a number.
  const char c = firstByte(raw);
  return c == '"' || c == '-' || (c >= '0' && c <= '9');
}

RpcError invalid(std::string message, std::string id = "null") {
  return RpcError{kInvalidRequest, "Invalid Request: " + std::move(message), std::move(id)};
}

}  // namespace

bool SupportsVersion(std::string_view version) {
  return std::find(kProtocolVersions.begin(), kProtocolVersions.end(), version) != kProtocolVersions.end();
}

std::string_view NegotiateVersion(std::string_view requested) {
  return SupportsVersion(requested) ? requested : kProtocolVersions.back();
}

std::variant<Message, RpcError> ParseMessage(std::string_view body) {
  auto read = json::ReadRaw(body);
  if (!read) return RpcError{kParseError, "Parse error: " + read.error().Message()};
  const json::RawValue whole = std::move(*read);
  const char first = firstByte(whole.text);
  if (first == '[') return invalid("batches are not supported; send one message per request");
  if (first != '{') return invalid("a message is a JSON object");
  Envelope env;
  if (auto st = json::Decode(whole.text, env); !st) return invalid(st.error().Message());

  std::string id = "null";
  // An explicit null leaves id at "null"; the method branch below refuses it.
  if (!env.id.empty() && env.id.text != "null") {
    if (!validID(env.id.text)) return invalid("id must be a string or a number");
    id = env.id.text;
  }
  // Raw text is compared, quotes included, so the number 2.0 fails just as "1.0" does.
  if (env.jsonrpc.text != "\"2.0\"") return invalid("jsonrpc must be \"2.0\"", id);

  if (!env.method.empty()) {
    std::string method;
    if (auto st = json::Decode(env.method.text, method); !st || firstByte(env.method.text) != '"') {
      return invalid("method must be a string", id);
    }
    // Only an absent id makes a notification; "id":null goes on to the refusal on the next line.
    if (env.id.empty()) return Message{Message::Kind::kNotification, "", std::move(method), std::move(env.params)};
    if (id == "null") return invalid("a request's id must be a string or a number");
    return Message{Message::Kind::kRequest, std::move(id), std::move(method), std::move(env.params)};
  }
  if (!env.id.empty() && (!env.result.empty() || !env.error.empty())) {
    return Message{Message::Kind::kResponse, std::move(id), "", {}};
  }
  return invalid("neither a request, a notification nor a response", id);
}

std::string ResultText(std::string_view id, std::string_view result) {
  std::string out;
  // The fixed text takes 34 bytes, so 40 leaves room without a second allocation. The result is
  // inserted unescaped and must already be valid JSON.
  out.reserve(result.size() + id.size() + 40);
  out += R"({"jsonrpc":"2.0","id":)";
  out += id;
  out += R"(,"result":)";
  out += result;
  out += "}\n";
  return out;
}

std::string ErrorText(const RpcError& error) {
  std::string out;
  json::Writer jw(out);
  jw.BeginObject();
  jw.Key("jsonrpc");
  jw.String("2.0");
  jw.Key("id");
  // The id is JSON text already; writing it as a string would quote it twice.
  jw.Raw(error.id);
  jw.Key("error");
  jw.BeginObject();
  jw.Key("code");
  jw.Int(error.code);
  jw.Key("message");
  jw.String(error.message);
  jw.EndObject();
  jw.EndObject();
  out.push_back('\n');
  return out;
}

}  // namespace ovrin::handler::mcp
