// Time to first event of a streaming chat completion: COUNT sequential POSTs over one keep-alive
// connection (after WARMUP unmeasured ones); for each, the time from sending the request to the
// arrival of the first body bytes holding "data:". Every stream is read to its end.
// Prints one line: "median_us=M p90_us=P n=N failures=F".
//
// usage: node first_event.js URL BODY_FILE [COUNT=30] [WARMUP=3]
'use strict';
const fs = require('fs');
const http = require('http');

const url = process.argv[2];
const body = fs.readFileSync(process.argv[3]);
const count = Number(process.argv[4] || 30);
const warmup = Number(process.argv[5] || 3);
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
// BENCH_HEADERS: more request headers, one "name: value" a line.
const extraHeaders = Object.fromEntries((process.env.BENCH_HEADERS || '').split('\n').filter(Boolean)
  .map((line) => [line.slice(0, line.indexOf(':')).trim(), line.slice(line.indexOf(':') + 1).trim()]));

function once() {
  return new Promise((resolve) => {
    let first = null;
    let t0 = null;
    const req = http.request(url, {
      method: 'POST',
      agent,
      headers: { ...extraHeaders, 'content-type': 'application/json', 'content-length': body.length },
    }, (res) => {
      res.on('data', (chunk) => {
        if (first === null && chunk.includes('data:')) first = process.hrtime.bigint();
      });
      res.on('end', () => resolve(res.statusCode === 200 && first !== null ? Number(first - t0) / 1000 : null));
      res.on('error', () => resolve(null));
    });
    req.on('socket', (socket) => socket.setNoDelay(true));
    req.on('error', () => resolve(null));
    req.setTimeout(10000, () => req.destroy(new Error('timed out')));
    t0 = process.hrtime.bigint();
    req.end(body);
  });
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

(async () => {
  for (let i = 0; i < warmup; i++) await once();
  const samples = [];
  let failures = 0;
  for (let i = 0; i < count; i++) {
    const us = await once();
    if (us === null) failures++;
    else samples.push(us);
  }
  agent.destroy();
  samples.sort((a, b) => a - b);
  const median = samples.length ? Math.round(percentile(samples, 50)) : -1;
  const p90 = samples.length ? Math.round(percentile(samples, 90)) : -1;
  console.log(`median_us=${median} p90_us=${p90} n=${samples.length} failures=${failures}`);
})();
