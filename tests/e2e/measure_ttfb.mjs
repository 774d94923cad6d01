// Measures the time to first body byte that the streaming relay adds: the same paced upstream
// stream read directly and through gatrix. Not a test; run by hand:
//   GATRIX_BINARY=<path-to-gatrix> node measure_ttfb.mjs [rounds]

import http from 'node:http';

import { chatBody, sleep, sseChunk, startStack } from './helpers.mjs';

const ROUNDS = Number(process.argv[2] ?? 40);
const FIRST_EVENT_DELAY_MS = 100;

// Time from sending the request to the first body byte, in milliseconds.
function firstByte(url, agent) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const req = http.request(url, { method: 'POST', agent, headers: { 'content-type': 'application/json' } });
    req.on('response', (res) => {
      res.once('data', () => {
        resolve(Number(process.hrtime.bigint() - started) / 1e6);
        res.resume();
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(chatBody('go', { stream: true }));
  });
}

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5), p90: at(0.9), min: sorted[0] };
}

const stack = await startStack({
  upstreamHandler: async (req, res) => {
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    await sleep(FIRST_EVENT_DELAY_MS);
    for (let i = 0; i < 5; i++) {
      res.write(sseChunk({ content: `${i}` }));
      await sleep(20);
    }
    res.end('data: [DONE]\n\n');
  },
});
try {
  const direct = `${stack.upstream.base}/chat/completions`;
  const relayed = `${stack.gatrix.base}/v1/chat/completions`;
  for (const [mode, agent] of [['new connection per request', false], ['keep-alive', new http.Agent({ keepAlive: true })]]) {
    const d = [];
    const r = [];
    await firstByte(relayed, agent);  // warm-up
    for (let i = 0; i < ROUNDS; i++) {
      d.push(await firstByte(direct, agent));
      r.push(await firstByte(relayed, agent));
    }
    const sd = summary(d);
    const sr = summary(r);
    const added = summary(r.map((v, i) => v - d[i]));
    console.log(`${mode}: upstream first event after ${FIRST_EVENT_DELAY_MS} ms, ${ROUNDS} rounds`);
    console.log(`  direct  median ${sd.median.toFixed(2)} ms, p90 ${sd.p90.toFixed(2)} ms`);
    console.log(`  relayed median ${sr.median.toFixed(2)} ms, p90 ${sr.p90.toFixed(2)} ms`);
    console.log(`  added   median ${added.median.toFixed(2)} ms, p90 ${added.p90.toFixed(2)} ms`);
  }
} finally {
  await stack.stop();
}
