// The same routes over HTTP/2 with prior knowledge, on the same port as HTTP/1.1.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { chatBody, completion, curl, sleep, sseChunk, startStack } from './helpers.mjs';

const H2 = '--http2-prior-knowledge';
const EVENTS = [sseChunk({ content: 'a' }), sseChunk({ content: 'b' }), 'data: [DONE]\n\n'];

describe('HTTP/2 prior knowledge', () => {
  let stack;
  before(async () => {
    stack = await startStack({
      intent: 'EXPLORATION',
      upstreamHandler: async (req, res) => {
        const body = JSON.parse(req.body);
        if (body.messages[0].content === 'forever') {
          res.writeHead(200, { 'content-type': 'text/event-stream' });
          for (let i = 0; i < 200 && !res.destroyed; i++) {
            res.write(sseChunk({ content: `${i} ` }));
            await sleep(50);
          }
          return res.end();
        }
        if (body.stream) {
          res.writeHead(200, { 'content-type': 'text/event-stream' });
          for (const event of EVENTS) {
            res.write(event);
            await sleep(20);
          }
          return res.end();
        }
        res.writeHead(200, { 'content-type': 'application/json; charset=utf-8', 'x-request-id': 'h2-req' });
        res.end(JSON.stringify(completion('over h2')));
      },
    });
  });
  after(() => stack.stop());

  test('small endpoints, 404 and preflight', async () => {
    const health = await curl([H2, `${stack.gatrix.base}/health`]);
    assert.equal(health.protocol, 'HTTP/2');
    assert.equal(health.status, 200);
    assert.equal(health.body, '{"service":"gatrix","status":"healthy","version":"0.1.0"}');
    assert.equal(health.headers['access-control-allow-origin'], '*');

    const models = await curl([H2, '-X', 'PUT', `${stack.gatrix.base}/v1/models`]);
    assert.deepEqual(JSON.parse(models.body), {
      data: [{ created: 1700000000, id: 'local-test-model', object: 'model', owned_by: 'gatrix' }],
      object: 'list',
    });

    const missing = await curl([H2, `${stack.gatrix.base}/missing`]);
    assert.equal(missing.status, 404);
    assert.equal(missing.body, '');

    const preflight = await curl([H2, '-X', 'OPTIONS', `${stack.gatrix.base}/v1/chat/completions`]);
    assert.equal(preflight.status, 200);
    assert.equal(preflight.headers['access-control-allow-methods'], 'GET,POST,OPTIONS');
  });

  test('a forwarded completion with authorization and request id', async () => {
    const res = await curl([H2, '-H', 'content-type: application/json', '-H', 'authorization: Bearer h2-key',
      '--data-binary', chatBody('explain the parser'), `${stack.gatrix.base}/v1/chat/completions`]);
    assert.equal(res.protocol, 'HTTP/2');
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-type'], 'application/json');
    assert.equal(res.headers['x-gatrix-request-id'], 'h2-req');
    assert.deepEqual(JSON.parse(res.body), completion('over h2'));
    assert.equal(stack.upstream.requests.at(-1).headers.authorization, 'Bearer h2-key');
  });

  test('a streamed completion is relayed unchanged', async () => {
    const res = await curl([H2, '-N', '-H', 'content-type: application/json', '--data-binary',
      chatBody('explain', { stream: true }), `${stack.gatrix.base}/v1/chat/completions`]);
    assert.equal(res.protocol, 'HTTP/2');
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-type'], 'text/event-stream');
    assert.equal(res.headers['x-accel-buffering'], 'no');
    assert.equal(res.body, EVENTS.join(''));
  });

  test('a client leaving mid-stream ends the upstream exchange', async () => {
    // curl gives up after one second of a stream that would last ten.
    await curl([H2, '-N', '--max-time', '1', '-H', 'content-type: application/json', '--data-binary',
      chatBody('forever', { stream: true }), `${stack.gatrix.base}/v1/chat/completions`]).catch(() => {});
    const seen = stack.upstream.requests.at(-1);
    assert.equal(JSON.parse(seen.body).messages[0].content, 'forever');
    await Promise.race([
      seen.closed,
      sleep(3000).then(() => assert.fail('the upstream connection stayed open')),
    ]);
    const health = await curl([H2, `${stack.gatrix.base}/health`]);
    assert.equal(health.status, 200);
  });

  test('decoding refusals are the same as on HTTP/1.1', async () => {
    const res = await curl([H2, '-H', 'content-type: text/plain', '--data-binary', '{}',
      `${stack.gatrix.base}/v1/chat/completions`]);
    assert.equal(res.status, 415);
    assert.equal(res.body, 'Expected request with `Content-Type: application/json`');
  });
});
