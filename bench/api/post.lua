-- POSTs OVRIN_BENCH_WRITES distinct memories as the tenant OVRIN_BENCH_KEY
-- and says so once all are accepted (run with one wrk thread: the counters
-- live in its Lua state). A write refused as busy (503) is sent again under
-- a new number; connections with nothing left to post ask for /healthz
-- until the last acceptance stops the run. done() prints the counts.
local total = tonumber(os.getenv("OVRIN_BENCH_WRITES"))
local limit = total
issued, accepted, refused, other = 0, 0, 0, 0
local headers = {["X-API-Key"] = os.getenv("OVRIN_BENCH_KEY"), ["Content-Type"] = "application/json"}

-- wrk calls request() once in each thread before the run to check the
-- request (it is never sent): that call gets the filler.
local checked = false

request = function()
  if not checked or issued >= limit then
    checked = true
    return wrk.format("GET", "/healthz")
  end
  issued = issued + 1
  local body = string.format('{"content": "benchmark memory %d: the user prefers tea over coffee in the morning '
                             .. 'and works on project %d"}', issued, issued % 97)
  return wrk.format("POST", "/v1alpha2/nimbs/memories", headers, body)
end

response = function(status, headers, body)
  if status == 202 then
    accepted = accepted + 1
    if accepted == total then
      -- wrk itself runs for its whole duration: the driver stops it on this line.
      io.stdout:write("accepted all\n")
      io.stdout:flush()
      wrk.thread:stop()
    end
  elseif status == 503 then
    refused = refused + 1
    limit = limit + 1
  elseif status ~= 200 then
    other = other + 1
  end
end

done = function(summary, latency, requests)
  -- done() runs in the main Lua state: read the thread's counters.
  local t = threads and threads[1]
  if t then
    io.write(string.format("posted issued=%d accepted=%d refused=%d other=%d\n", t:get("issued"), t:get("accepted"), t:get("refused"),
                           t:get("other")))
  end
end

setup = function(thread)
  threads = threads or {}
  table.insert(threads, thread)
end
