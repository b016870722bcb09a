/*
 * Pins down the framing in both directions: a table of bodies goes through ParseMessage, and
 * version negotiation and the two answer writers are compared with exact values. Each row expects
 * either a message or an error, and the loop picks its checks by which one the row names.
 */
#include "internal/handler/mcp_protocol.hpp"

#include <gtest/gtest.h>

namespace ovrin::handler::mcp {
namespace {

// A row with a kind expects a message and its code is not looked at; a row with nullopt expects an
// error and its method is not looked at.
struct ParseCase {
  const char* name;
  const char* body;
  // Expected: a message of this kind, or an error with this code.
  std::optional<Message::Kind> kind;
  int code;
  // Written as JSON text, so a string id includes its quotes. A notification has "" here, while an
  // error without a usable id has "null".
  const char* id;  // the message's id, or the error's
  const char* method = "";
};

TEST(MCPProtocol, ParseMessage) {
  using K = Message::Kind;
  // The string-id body starts with a space, which checks that whitespace ahead of the object is
  // accepted.
  const ParseCase cases[] = {
      {"request, number id", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", K::kRequest, 0, "7", "ping"},
      {"request, string id", R"( {"jsonrpc":"2.0","id":"a-1","method":"tools/list","params":{}})", K::kRequest, 0,
       R"("a-1")", "tools/list"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", K::kNotification, 0, "",
       "notifications/initialized"},
      {"response", R"({"jsonrpc":"2.0","id":3,"result":{}})", K::kResponse, 0, "3"},
      {"error response", R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"x"}})", K::kResponse, 0, "3"},
      {"malformed", R"({"jsonrpc":"2.0","id":1,"method":)", std::nullopt, kParseError, "null"},
      {"empty", "", std::nullopt, kParseError, "null"},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", std::nullopt, kInvalidRequest, "null"},
      {"not an object", R"("ping")", std::nullopt, kInvalidRequest, "null"},
      {"wrong version", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", std::nullopt, kInvalidRequest, "1"},
      {"version as number", R"({"jsonrpc":2.0,"id":1,"method":"ping"})", std::nullopt, kInvalidRequest, "1"},
      {"no version", R"({"id":1,"method":"ping"})", std::nullopt, kInvalidRequest, "1"},
      {"null id request", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", std::nullopt, kInvalidRequest, "null"},
      {"object id", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", std::nullopt, kInvalidRequest, "null"},
      {"method not a string", R"({"jsonrpc":"2.0","id":1,"method":5})", std::nullopt, kInvalidRequest, "1"},
      {"neither", R"({"jsonrpc":"2.0","id":1})", std::nullopt, kInvalidRequest, "1"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseMessage(c.body);
    if (c.kind) {
      // The streamed std::get runs only when the assertion fails, so it does not throw for a row
      // that parsed into a message.
      ASSERT_TRUE(std::holds_alternative<Message>(parsed)) << std::get<RpcError>(parsed).message;
      const Message& m = std::get<Message>(parsed);
      EXPECT_EQ(m.kind, *c.kind);
      EXPECT_EQ(m.id, c.id);
      EXPECT_EQ(m.method, c.method);
    } else {
      ASSERT_TRUE(std::holds_alternative<RpcError>(parsed));
      const RpcError& e = std::get<RpcError>(parsed);
      EXPECT_EQ(e.code, c.code) << e.message;
      EXPECT_EQ(e.id, c.id);
    }
  }
}

TEST(MCPProtocol, NegotiatesTheClientsRevisionWhenSpokenElseTheNewest) {
  EXPECT_EQ(NegotiateVersion("2025-03-26"), "2025-03-26");
  EXPECT_EQ(NegotiateVersion("2025-06-18"), "2025-06-18");
  EXPECT_EQ(NegotiateVersion("2025-11-25"), "2025-11-25");
  // A revision older than any spoken here is answered with the newest, not the nearest.
  EXPECT_EQ(NegotiateVersion("2024-11-05"), "2025-11-25");
  EXPECT_EQ(NegotiateVersion(""), "2025-11-25");
}

TEST(MCPProtocol, AnswersEchoTheID) {
  EXPECT_EQ(ResultText(R"("x")", "{}"), "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"result\":{}}\n");
  // The quote inside the message must come out escaped, while the id 4 is written bare.
  EXPECT_EQ(ErrorText({kMethodNotFound, "Method not found: a\"b", "4"}),
            "{\"jsonrpc\":\"2.0\",\"id\":4,\"error\":{\"code\":-32601,\"message\":\"Method not found: a\\\"b\"}}\n");
}

}  // namespace
}  // namespace ovrin::handler::mcp
