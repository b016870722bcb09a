-- GET /v1alpha2/nimbs/memories?q=<word>&limit=10 as the tenant named by
-- OVRIN_BENCH_KEY, the words taken in turn from OVRIN_BENCH_QUERIES (a file,
-- one a line); each connection starts at a different word.
local words = {}
for line in io.lines(os.getenv("OVRIN_BENCH_QUERIES")) do words[#words + 1] = line end
local key = os.getenv("OVRIN_BENCH_KEY")
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("next_word", counter * 7)
end

function request()
  next_word = (next_word % #words) + 1
  return wrk.format("GET", "/v1alpha2/nimbs/memories?q=" .. words[next_word] .. "&limit=10", {["X-API-Key"] = key})
end
