// The edges of the front end: body limit, concurrency and the counter, CORS, unknown paths,
// bytes that are not HTTP.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { chatBody, completion, curl, rawExchange, sendJson, sleep, startStack } from './helpers.mjs';

const MAX_BODY = 2 * 1024 * 1024;

// A valid chat request of exactly `size` bytes.
function requestOfSize(size) {
  const empty = chatBody('');
  return chatBody('x'.repeat(size - Buffer.byteLength(empty)));
}

describe('front-end edges', () => {
  let stack;
  let dir;
  before(async () => {
    stack = await startStack({
      intent: 'ARCHITECTURE',
      upstreamHandler: async (req, res) => {
        await sleep(100);  // long enough for the concurrent requests to overlap
        sendJson(res, 200, completion(`seen ${req.body.length} bytes`));
      },
    });
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gatrix-e2e-body-'));
  });
  after(async () => {
    await stack.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  async function postFile(size, extraArgs = []) {
    const file = path.join(dir, `body-${size}.json`);
    fs.writeFileSync(file, requestOfSize(size));
    assert.equal(fs.statSync(file).size, size);
    return curl([...extraArgs, '-H', 'content-type: application/json', '-H', 'expect:', '--data-binary', `@${file}`,
      `${stack.gatrix.base}/v1/chat/completions`]);
  }

  test('a body of exactly 2 MiB is read; one byte more is refused with 413', async () => {
    for (const protocol of [[], ['--http2-prior-knowledge']]) {
      const fits = await postFile(MAX_BODY, protocol);
      assert.equal(fits.status, 200, `${protocol} ${fits.body.slice(0, 200)}`);
      assert.match(JSON.parse(fits.body).choices[0].message.content, /^seen \d+ bytes$/);

      const over = await postFile(MAX_BODY + 1, protocol);
      assert.equal(over.status, 413, String(protocol));
      assert.equal(over.body, 'Failed to buffer the request body');
      assert.equal(over.headers['content-type'], 'text/plain; charset=utf-8');
    }
  });

  test('50 concurrent forwarded requests are all answered and counted', async () => {
    const statsBefore = JSON.parse(await (await fetch(`${stack.gatrix.base}/stats`)).text());
    const answers = await Promise.all(
      Array.from({ length: 50 }, (_, i) =>
        fetch(`${stack.gatrix.base}/v1/chat/completions`, {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          body: chatBody(`design number ${i}`),
        }).then(async (res) => ({ status: res.status, body: await res.json() })),
      ),
    );
    for (const answer of answers) {
      assert.equal(answer.status, 200);
      assert.match(answer.body.choices[0].message.content, /^seen \d+ bytes$/);
    }
    const stats = JSON.parse(await (await fetch(`${stack.gatrix.base}/stats`)).text());
    assert.equal(stats.requests_processed, statsBefore.requests_processed + 50);
    assert.equal(stats.upstream, stack.upstream.base);
    assert.deepEqual(Object.keys(stats), [
      'image_pipeline_enabled', 'local_llm', 'requests_processed', 'tool_execution_enabled', 'upstream',
    ]);
  });

  test('refused chat requests are not counted', async () => {
    const read = async () => JSON.parse(await (await fetch(`${stack.gatrix.base}/stats`)).text()).requests_processed;
    const count = await read();
    const get = await curl([`${stack.gatrix.base}/v1/chat/completions`]);
    assert.equal(get.status, 415);
    assert.equal(get.body, 'Expected request with `Content-Type: application/json`');
    const broken = await curl(['-H', 'content-type: application/json', '--data-binary', '{"model":',
      `${stack.gatrix.base}/v1/chat/completions`]);
    assert.equal(broken.status, 400);
    assert.match(broken.body, /^Failed to parse the request body as JSON: /);
    const shape = await curl(['-H', 'content-type: application/json', '--data-binary', '{"messages":[]}',
      `${stack.gatrix.base}/v1/chat/completions`]);
    assert.equal(shape.status, 422);
    assert.match(shape.body, /^Failed to deserialize the JSON body into the target type: .*missing field `model`/);
    assert.equal(await read(), count);
  });

  test('OPTIONS anywhere is a CORS preflight; other answers carry the origin header', async () => {
    for (const target of ['/v1/chat/completions', '/nowhere']) {
      const res = await curl(['-X', 'OPTIONS', '-H', 'origin: https://app.example', '-H',
        'access-control-request-method: POST', `${stack.gatrix.base}${target}`]);
      assert.equal(res.status, 200, target);
      assert.equal(res.body, '');
      assert.equal(res.headers['access-control-allow-origin'], '*');
      assert.equal(res.headers['access-control-allow-methods'], 'GET,POST,OPTIONS');
      assert.equal(res.headers['access-control-allow-headers'], '*');
      assert.equal(res.headers.vary, 'origin, access-control-request-method, access-control-request-headers');
    }
    const missing = await curl(['-X', 'DELETE', `${stack.gatrix.base}/v1/unknown`]);
    assert.equal(missing.status, 404);
    assert.equal(missing.body, '');
    assert.equal(missing.headers['access-control-allow-origin'], '*');
    const health = await curl(['-X', 'POST', `${stack.gatrix.base}/health?x=1`]);
    assert.equal(health.body, '{"service":"gatrix","status":"healthy","version":"0.1.0"}');
  });

  test('2,000 idle keep-alive connections are held while other requests are answered', async () => {
    const IDLE = 2000;
    const request = 'GET /health HTTP/1.1\r\nHost: e2e\r\n\r\n';
    // Resolves once the answer to the GET just sent on `socket` is complete.
    const answered = (socket) =>
      new Promise((resolve, reject) => {
        let data = '';
        const onData = (chunk) => {
          data += chunk.toString('latin1');
          if (data.includes('"healthy"')) {
            socket.off('data', onData);
            resolve(data);
          }
        };
        socket.on('data', onData);
        socket.once('error', reject);
      });
    const sockets = [];
    let closedEarly = 0;
    try {
      // Opened in batches so the listen queue is never the limit being tested.
      for (let i = 0; i < IDLE; i += 100) {
        await Promise.all(
          Array.from({ length: 100 }, async () => {
            const socket = net.connect(stack.gatrix.port, '127.0.0.1');
            sockets.push(socket);
            socket.on('close', () => closedEarly++);
            await new Promise((resolve, reject) => {
              socket.once('connect', resolve);
              socket.once('error', reject);
            });
            const reply = answered(socket);
            socket.write(request);
            assert.match(await reply, /^HTTP\/1\.1 200 /);
          }),
        );
      }
      // With every one of them open and idle, new clients are still served on both protocols.
      const forwarded = await Promise.all(
        Array.from({ length: 10 }, (_, i) =>
          fetch(`${stack.gatrix.base}/v1/chat/completions`, {
            method: 'POST',
            headers: { 'content-type': 'application/json' },
            body: chatBody(`design question ${i}`),
          }).then(async (res) => ({ status: res.status, body: await res.text() })),
        ),
      );
      for (const res of forwarded) assert.equal(res.status, 200, res.body);
      const h2 = await curl(['--http2-prior-knowledge', `${stack.gatrix.base}/health`]);
      assert.equal(h2.status, 200);
      // The idle connections were kept, and still answer.
      assert.equal(closedEarly, 0);
      for (let i = 0; i < IDLE; i += 199) {
        const reply = answered(sockets[i]);
        sockets[i].write(request);
        assert.match(await reply, /^HTTP\/1\.1 200 /);
      }
      assert.equal(closedEarly, 0);
    } finally {
      for (const socket of sockets) socket.destroy();
    }
    assert.ok(stack.gatrix.alive());
  });

  test('garbage bytes on a raw socket get no answer but an error or a close, and serving goes on', async () => {
    const inputs = [
      Buffer.from([0x00, 0xff, 0x13, 0x37, 0x0d, 0x0a, 0x0d, 0x0a]),
      Buffer.from('NOT HTTP AT ALL\r\n\r\n'),
      Buffer.from('GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n'),
      Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x04\x09\x00\x00\x00\x00\x00garbage-frame'),
    ];
    for (const bytes of inputs) {
      const { data, closedByServer } = await rawExchange(stack.gatrix.port, bytes);
      assert.ok(closedByServer, `connection left open after ${JSON.stringify(bytes.toString('latin1'))}`);
      assert.doesNotMatch(data, /^HTTP\/1\.1 2/);
    }
    assert.ok(stack.gatrix.alive());
    const health = await fetch(`${stack.gatrix.base}/health`);
    assert.equal(health.status, 200);
  });
});
