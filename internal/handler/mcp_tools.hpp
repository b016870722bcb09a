#pragma once

// The memory tools an MCP client sees: their descriptions and schemas, and
// calling them on the caller's tenant through the same services the REST
// endpoints use.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "internal/domain/types.hpp"
#include "internal/handler/server.hpp"
#include "internal/service/writes/writer.hpp"
#include "internal/platform/context/context.hpp"
#include "internal/platform/json/raw_value.hpp"
#include "internal/platform/log/log.hpp"

namespace ovrin::handler::mcp {

// The result of tools/list as JSON text, built once.
const std::string& ToolListResult();

bool KnownTool(std::string_view name);

// What a tool call runs with.
struct ToolEnv {
  ctx::Context ctx;  // the request's, bounded for database work; a write never runs under it
  // The request's own context, which that bound does not end: a tool that
  // writes waits on it for up to writeWait.
  ctx::Context waitCtx = ctx::Context::Background();
  std::shared_ptr<const service::TenantServices> svc;
  const domain::AuthInfo* auth = nullptr;
  // Where the tool's writes go, as REST's do.
  service::writes::Writer* writer = nullptr;
  log::Logger logger;
  // How long a write may run before the tool answers that it goes on in the
  // background.
  std::chrono::steady_clock::duration writeWait{};
};

// A tool's result that waits for its write without holding the caller:
// once ready has ended (the write finished, writeWait passed, or the
// client left), result makes it; it never blocks.
struct DeferredResult {
  ctx::Context ready;
  std::move_only_function<std::string()> result;
};

// The result of tools/call (JSON text) for a known tool, now or deferred:
// the outcome in structuredContent and as JSON text in content, or the
// service's error text with isError set.
using ToolResult = std::variant<std::string, DeferredResult>;
ToolResult CallTool(const ToolEnv& env, std::string_view name, const json::RawValue& arguments);

}  // namespace ovrin::handler::mcp
