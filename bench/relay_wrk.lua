-- A model call as a sandbox sends it; the credential comes from RELAY_BENCH_KEY.
wrk.method = "POST"
wrk.body = '{"model":"model-large","max_tokens":1024,"messages":[{"role":"user","content":"Say hello."}]}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["anthropic-version"] = "2023-06-01"
local key = os.getenv("RELAY_BENCH_KEY")
if key and key ~= "" then
  wrk.headers["x-api-key"] = key
end
