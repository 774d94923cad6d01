// Streaming chat completions: the relay of the upstream's event stream, client departures and
// the upstream time-out.

import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import OpenAI from 'openai';

import { chatBody, curl, sendJson, sleep, sseChunk, startStack } from './helpers.mjs';

const PIECES = ['Hel', 'lo, ', 'wor', 'ld!'];
const EVENTS = [
  sseChunk({ role: 'assistant', content: '' }),
  ...PIECES.map((p) => sseChunk({ content: p })),
  sseChunk({}, 'stop'),
  'data: [DONE]\n\n',
];

// Writes the events paced by `paceMs`; stops early when the reader goes away.
async function paced(res, events, paceMs) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'x-request-id': 'req-stream' });
  for (const event of events) {
    if (res.destroyed) return;
    res.write(event);
    await sleep(paceMs);
  }
  res.end();
}

function withTimeout(promise, ms, what) {
  return Promise.race([
    promise,
    sleep(ms).then(() => {
      throw new Error(`${what} did not happen within ${ms} ms`);
    }),
  ]);
}

describe('streaming relay', () => {
  let stack;
  before(async () => {
    stack = await startStack({
      // Classified for a local answer: a streaming request must be relayed anyway.
      intent: 'SHELL',
      upstreamHandler: async (req, res) => {
        const body = JSON.parse(req.body);
        if (body.messages[0].content === 'forever') {
          // Paced for a long time: the relay must end it when the client leaves.
          const events = Array.from({ length: 200 }, (_, i) => sseChunk({ content: `${i} ` }));
          return paced(res, events, 50);
        }
        if (body.messages[0].content === 'unauthorized') {
          return sendJson(res, 401, { error: { message: 'no key', code: 'invalid_api_key' } });
        }
        return paced(res, EVENTS, 20);
      },
    });
  });
  after(() => stack.stop());

  test('the SDK reassembles the relayed events', async () => {
    const client = new OpenAI({ apiKey: 'sk-stream', baseURL: stack.gatrix.url, maxRetries: 0 });
    const stream = await client.chat.completions.create({
      model: 'gpt-test',
      messages: [{ role: 'user', content: 'list the files' }],
      stream: true,
    });
    let text = '';
    let finish = null;
    for await (const chunk of stream) {
      text += chunk.choices[0]?.delta?.content ?? '';
      finish = chunk.choices[0]?.finish_reason ?? finish;
    }
    assert.equal(text, 'Hello, world!');
    assert.equal(finish, 'stop');

    const seen = stack.upstream.requests.at(-1);
    assert.equal(seen.headers.authorization, 'Bearer sk-stream');
    assert.equal(seen.body, '{"model":"gpt-test","messages":[{"role":"user","content":"list the files"}],"stream":true}',
      'the client\'s own bytes');
    assert.doesNotMatch(stack.gatrix.output(), /Intent: /);
  });

  test('curl receives the upstream bytes unchanged under the three stream headers', async () => {
    const res = await curl(['-N', '-H', 'content-type: application/json', '--data-binary',
      chatBody('list the files', { stream: true }), `${stack.gatrix.base}/v1/chat/completions`]);
    assert.equal(res.status, 200);
    assert.equal(res.body, EVENTS.join(''));
    assert.equal(res.headers['content-type'], 'text/event-stream');
    assert.equal(res.headers['cache-control'], 'no-cache');
    assert.equal(res.headers['x-accel-buffering'], 'no');
    assert.equal(res.headers['transfer-encoding'], 'chunked');
    assert.equal(res.headers['access-control-allow-origin'], '*');
    assert.equal(res.headers['x-gatrix-request-id'], undefined);
    assert.equal(res.headers['x-request-id'], undefined);
  });

  test('an upstream 401 keeps its status and body under the stream headers', async () => {
    const res = await curl(['-H', 'content-type: application/json', '--data-binary',
      chatBody('unauthorized', { stream: true }), `${stack.gatrix.base}/v1/chat/completions`]);
    assert.equal(res.status, 401);
    assert.equal(res.headers['content-type'], 'text/event-stream');
    assert.deepEqual(JSON.parse(res.body), { error: { message: 'no key', code: 'invalid_api_key' } });
  });

  test('a client leaving mid-stream ends the upstream exchange and harms nothing', async () => {
    const before = stack.upstream.requests.length;
    await new Promise((resolve, reject) => {
      const req = http.request(`${stack.gatrix.base}/v1/chat/completions`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
      });
      req.on('response', (res) => {
        res.once('data', () => {
          req.destroy();
          resolve();
        });
      });
      req.on('error', (err) => (err.code === 'ECONNRESET' ? resolve() : reject(err)));
      req.end(chatBody('forever', { stream: true }));
    });
    assert.equal(stack.upstream.requests.length, before + 1);
    // 200 events at 50 ms would take 10 s; the upstream must see its connection closed well before.
    await withTimeout(stack.upstream.requests.at(-1).closed, 3000, 'closing the upstream connection');

    assert.ok(stack.gatrix.alive());
    const health = await fetch(`${stack.gatrix.base}/health`);
    assert.equal(health.status, 200);
    const again = await curl(['-N', '-H', 'content-type: application/json', '--data-binary',
      chatBody('list the files', { stream: true }), `${stack.gatrix.base}/v1/chat/completions`]);
    assert.equal(again.body, EVENTS.join(''));
  });
});

describe('upstream time-out', () => {
  let stack;
  before(async () => {
    stack = await startStack({
      timeoutSecs: 1,
      upstreamHandler: (req, res) => paced(res, [sseChunk({ content: 'first' }), sseChunk({ content: 'late' })], 3000),
    });
  });
  after(() => stack.stop());

  test('a stream that outlasts upstream-timeout-secs is cut off, not ended cleanly', async () => {
    const started = Date.now();
    const res = await fetch(`${stack.gatrix.base}/v1/chat/completions`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: chatBody('go', { stream: true }),
    });
    assert.equal(res.status, 200);
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let received = '';
    await assert.rejects(async () => {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) return;
        received += decoder.decode(value, { stream: true });
      }
    });
    assert.equal(received, sseChunk({ content: 'first' }));
    const elapsed = Date.now() - started;
    assert.ok(elapsed >= 900 && elapsed < 2900, `cut after ${elapsed} ms`);
  });
});
