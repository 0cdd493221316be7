-- wrk script for bench/peers.sh: prints one line of exact figures for the
-- run ("PEERS key=value ...") instead of wrk's rounded human units.
--
-- When PEERS_EXPECT names a status (200, 206), every response is checked
-- against it and the others are counted as unexpected. wrk's own count only
-- covers statuses of 400 and above, and would take a 200 for a range
-- request, or a redirect, as success. Checking makes wrk keep each body in
-- memory for the callback, so peers.sh leaves it off for large bodies.
--
-- When PEERS_PATHS names a file of paths (one a line), each request asks
-- for the next path of the list, wrapping round at its end, in place of the
-- URL's. peers.sh runs one wrk thread, so its connections share the one
-- counter: requests in flight at once ask for as many different paths, as
-- long as the list is longer than the connections are many.

local expect = tonumber(os.getenv("PEERS_EXPECT") or "")
local paths_file = os.getenv("PEERS_PATHS")
local threads = {}

if paths_file and paths_file ~= "" then
  local paths = {}
  for line in io.lines(paths_file) do
    if line ~= "" then table.insert(paths, line) end
  end
  assert(#paths > 0, "no paths in " .. paths_file)
  local last = 0

  function request()
    last = last % #paths + 1
    return wrk.format(nil, paths[last])
  end
end

function setup(thread)
  table.insert(threads, thread)
end

if expect then
  matched, unexpected, last_unexpected = 0, 0, 0

  function response(status, headers, body)
    if status == expect then
      matched = matched + 1
    else
      unexpected = unexpected + 1
      last_unexpected = status
    end
  end
end

function done(summary, latency, requests)
  local matched_sum, unexpected_sum, last = 0, 0, 0
  for _, thread in ipairs(threads) do
    matched_sum = matched_sum + (thread:get("matched") or 0)
    unexpected_sum = unexpected_sum + (thread:get("unexpected") or 0)
    local status = thread:get("last_unexpected") or 0
    if status ~= 0 then last = status end
  end
  local e = summary.errors
  io.write(string.format(
    "PEERS requests=%d bytes=%d duration_us=%d connect=%d read=%d " ..
    "write=%d status=%d timeout=%d p50_us=%d p99_us=%d max_us=%d " ..
    "checked=%d matched=%d unexpected=%d last_unexpected=%d\n",
    summary.requests, summary.bytes, summary.duration, e.connect, e.read,
    e.write, e.status, e.timeout, latency:percentile(50),
    latency:percentile(99), latency.max, expect and 1 or 0, matched_sum,
    unexpected_sum, last))
end
