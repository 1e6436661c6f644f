-- wrk script of bench/body/soak.sh's mixed load. Argument (after wrk's "--"): the folder that
-- bench/body/soak_mixed.py wrote the requests into, as sent.
--
-- Of the requests: 15% chunked (a large body of a size drawn at random, decoded or not), 30%
-- small ones over every route, the rest a large body of a size drawn at random.

local pools = { small = {}, large = {}, chunked = {} }

init = function(args)
  math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16) % 100000)
  for name, pool in pairs(pools) do
    for n = 0, math.huge do
      local f = io.open(args[1] .. "/" .. name .. "/" .. n .. ".http", "rb")
      if f == nil then break end
      pool[#pool + 1] = f:read("*a")
      f:close()
    end
    assert(#pool > 0, "no requests in " .. args[1] .. "/" .. name)
  end
end

request = function()
  local r = math.random()
  local pool = r < 0.15 and pools.chunked or r < 0.45 and pools.small or pools.large
  return pool[math.random(#pool)]
end
