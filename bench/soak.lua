-- The request mix of bench/soak, for wrk. Each thread sends its share of
-- the total from a fixed cycle of 1000 requests and stops when all its
-- replies are in; done() checks the statuses against the mix.
-- Settings come from the environment: SOAK_TOTAL, SOAK_THREADS,
-- SOAK_TARGET (host:port of the target), SOAK_TOKEN, SOAK_CONNECTIONS,
-- SOAK_DONE_DIR.

local total = tonumber(os.getenv("SOAK_TOTAL"))
local thread_count = tonumber(os.getenv("SOAK_THREADS"))
local target = os.getenv("SOAK_TARGET")
local token = os.getenv("SOAK_TOKEN")
local done_dir = os.getenv("SOAK_DONE_DIR")
local connections = tonumber(os.getenv("SOAK_CONNECTIONS"))

local function proxy(path, extra)
  return '{"url":"http://' .. target .. path .. '"' .. (extra or "") .. '}'
end
local function json() return {["Content-Type"] = "application/json", ["X-QV-Token"] = token} end
local big_post = ',"method":"POST","body":"' .. string.rep("b", 1024 * 1024) .. '"'

-- Per 1000 requests: 450 health (half with the site's Origin), 200 refused
-- for want of a token, 318 small replies proxied, 25 process lists, 5 pid
-- checks refused before anything runs, one 4 MiB reply proxied and one
-- 1 MiB body posted through the proxy. Each request is made in the threads'
-- init(), once wrk knows the Host field.
local kinds = {
  {n = 225, status = 200, make = function() return wrk.format("GET", "/api/health") end},
  {n = 225, status = 200, make = function() return wrk.format("GET", "/api/health", {Origin = "https://quorvik.app"}) end},
  {n = 150, status = 401, make = function()
    return wrk.format("POST", "/api/proxy", {["Content-Type"] = "application/json"}, proxy("/small")) end},
  {n = 50, status = 401, make = function() return wrk.format("GET", "/api/process/list") end},
  {n = 318, status = 200, make = function() return wrk.format("POST", "/api/proxy", json(), proxy("/small")) end},
  {n = 25, status = 200, make = function() return wrk.format("GET", "/api/process/list", {["X-QV-Token"] = token}) end},
  {n = 5, status = 400, make = function()
    return wrk.format("POST", "/api/process/kill?pid=0", {["X-QV-Token"] = token}) end},
  {n = 1, status = 200, make = function() return wrk.format("POST", "/api/proxy", json(), proxy("/big.txt")) end},
  {n = 1, status = 200, make = function() return wrk.format("POST", "/api/proxy", json(), proxy("/echo", big_post)) end},
}

-- The cycle interleaves the kinds evenly (the largest remainder first).
local cycle = {}
do
  local given = {}
  for i in ipairs(kinds) do given[i] = 0 end
  for slot = 1, 1000 do
    local best, lag = 1, -1
    for i, k in ipairs(kinds) do
      local l = k.n * slot / 1000 - given[i]
      if l > lag then best, lag = i, l end
    end
    given[best] = given[best] + 1
    cycle[slot] = best
  end
end

local all = {}
function setup(thread)
  thread:set("id", #all)
  table.insert(all, thread)
end

-- Globals, for done() to read through thread:get().
function init()
  requests = {}
  for i, k in ipairs(kinds) do requests[i] = k.make() end
  quota = math.floor(total / thread_count)
  sent, answered, statuses = 0, 0, {}
end

-- The threads start at opposite ends of the cycle.
function request()
  local kind = cycle[(sent + id * 500) % 1000 + 1]
  sent = sent + 1
  return requests[kind]
end

function response(status)
  statuses[status] = (statuses[status] or 0) + 1
  answered = answered + 1
  if answered == quota then
    -- wrk runs for its whole -d unless interrupted: a file per finished
    -- thread tells bench/soak to interrupt it.
    io.open(done_dir .. "/" .. id, "w"):close()
    wrk.thread:stop()
  end
end

-- One line: "SOAK requests N seconds S errors E statuses 200=..,401=.. mix ok|off".
function done(summary)
  local seen, count = {}, 0
  for _, t in ipairs(all) do
    for status, n in pairs(t:get("statuses")) do seen[status] = (seen[status] or 0) + n end
    count = count + t:get("sent")
  end
  -- What each thread sent, replayed over the cycle, gives the statuses due.
  local due = {}
  for t = 0, #all - 1 do
    local sent_by = all[t + 1]:get("sent")
    for i = 0, sent_by - 1 do
      local k = kinds[cycle[(i + t * 500) % 1000 + 1]]
      due[k.status] = (due[k.status] or 0) + 1
    end
  end
  -- Replies still on the way when a thread stopped are sent but not seen.
  local ok = true
  for status, n in pairs(seen) do
    if not due[status] or n > due[status] then ok = false end
  end
  for status, n in pairs(due) do
    if (seen[status] or 0) < n - connections then ok = false end
  end
  local line = {}
  for status, n in pairs(seen) do table.insert(line, status .. "=" .. n) end
  table.sort(line)
  local e = summary.errors
  print(string.format("SOAK requests %d seconds %.3f errors %d statuses %s mix %s", summary.requests,
                      summary.duration / 1e6, e.connect + e.read + e.write + e.timeout, table.concat(line, ","),
                      ok and "ok" or "off"))
end
