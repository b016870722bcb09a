-- POST /v1alpha2/nimbs/mcp: tools/call search_memories {query=<word>, limit=10}
-- as the tenant named by OVRIN_BENCH_KEY, the words taken in turn from
-- OVRIN_BENCH_QUERIES (a file, one a line) as search.lua takes them.
local words = {}
for line in io.lines(os.getenv("OVRIN_BENCH_QUERIES")) do words[#words + 1] = line end
local key = os.getenv("OVRIN_BENCH_KEY")
local counter = 0
local headers = {["X-API-Key"] = key, ["Content-Type"] = "application/json",
                 ["Accept"] = "application/json, text/event-stream", ["MCP-Protocol-Version"] = "2025-06-18"}

function setup(thread)
  counter = counter + 1
  thread:set("next_word", counter * 7)
end

function request()
  next_word = (next_word % #words) + 1
  local body = '{"jsonrpc":"2.0","id":' .. next_word .. ',"method":"tools/call","params":{"name":"search_memories",' ..
               '"arguments":{"query":"' .. words[next_word] .. '","limit":10}}}'
  return wrk.format("POST", "/v1alpha2/nimbs/mcp", headers, body)
end
