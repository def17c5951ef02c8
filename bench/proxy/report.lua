-- wrk script of bench/proxy/run: at the end of a run, one line that the script reads instead of
-- wrk's own text: requests per second, latency p50 and p99 in microseconds, then the counts of
-- connect, write, time-out and read errors, of answers whose status was not 2xx or 3xx, and the
-- number of requests answered.
-- wrk counts a read error for every answer whose end is the close of the connection (PHP's
-- built-in server sends dynamic pages that way), which is no fault of the server.
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %.1f %d %d %d %d %d %d %d %d\n",
    summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99),
    e.connect, e.write, e.timeout, e.read, e.status, summary.requests))
end
