#pragma once

// The JSON-RPC 2.0 framing of the Model Context Protocol: reading one
// message from a POST body and writing answers. Knows nothing of tools.

#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "internal/platform/json/raw_value.hpp"

namespace ovrin::handler::mcp {

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// The transport's own refusals (origin, media type, protocol version).
inline constexpr int kTransportRefused = -32000;

// The revisions this server speaks, oldest first; the last is offered to a
// client that asks for one it does not know.
inline constexpr std::array<std::string_view, 3> kProtocolVersions = {"2025-03-26", "2025-06-18", "2025-11-25"};

bool SupportsVersion(std::string_view version);
// The revision to answer an initialize with: the client's when spoken here,
// else the newest spoken here.
std::string_view NegotiateVersion(std::string_view requested);

struct Message {
  enum class Kind { kRequest, kNotification, kResponse };
  Kind kind = Kind::kRequest;
  std::string id;  // a request's id as sent (JSON text: a string or a number)
  std::string method;
  json::RawValue params;  // empty when absent
};

struct RpcError {
  int code = kInternalError;
  std::string message;
  std::string id = "null";  // JSON text
};

// One message from a POST body, or the error to answer: malformed JSON
// (parse error), a batch, a non-object, a wrong "jsonrpc", an id that is not
// a string or number, or an object that is neither request, notification
// nor response (invalid request).
std::variant<Message, RpcError> ParseMessage(std::string_view body);

// {"jsonrpc":"2.0","id":<id>,"result":<result>} and a line break.
std::string ResultText(std::string_view id, std::string_view result);
// {"jsonrpc":"2.0","id":<id>,"error":{"code":..,"message":..}} and a line break.
std::string ErrorText(const RpcError& error);

}  // namespace ovrin::handler::mcp
