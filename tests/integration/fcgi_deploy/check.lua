-- wrk script of the scaling test: every answer must be a 200 with the body the test expects
-- (set by the environment variable WANT_BODY); done() prints the counts.
local want = os.getenv("WANT_BODY")
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  good, bad, first_bad = 0, 0, ""
end

function response(status, headers, body)
  if status == 200 and body == want then
    good = good + 1
  else
    bad = bad + 1
    if first_bad == "" then first_bad = status .. " " .. string.sub(body or "", 1, 200) end
  end
end

function done(summary, latency, requests)
  local g, b = 0, 0
  for _, t in ipairs(threads) do
    g = g + t:get("good")
    b = b + t:get("bad")
    if b > 0 and t:get("first_bad") ~= "" then
      io.write("first bad answer: " .. t:get("first_bad") .. "\n")
    end
  end
  io.write(string.format("checked: %d good, %d bad\n", g, b))
end
