// Gatrix as the one base URL of a coding assistant: the shipped example configuration, other
// /v1/ paths relayed, headers passed both ways.

import assert from 'node:assert/strict';
import { once } from 'node:events';
import fs from 'node:fs';
import http2 from 'node:http2';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import OpenAI from 'openai';

import { completion, curl, rawExchange, sendJson, sleep, startFake, startFakeLlm, startGatrix } from './helpers.mjs';

const EXAMPLE = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../config/examples/coding-assistant.yaml');

function responseEvent(type, extra) {
  return `event: ${type}\ndata: ${JSON.stringify({ type, ...extra })}\n\n`;
}

const RESPONSE = { id: 'resp_1', object: 'response', status: 'completed', model: 'upstream-model', output: [] };

async function upstreamHandler(req, res) {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/v1/embeddings') {
    return sendJson(res, 200, {
      object: 'list',
      data: [{ object: 'embedding', index: 0, embedding: [0.25, -0.5] }],
      model: 'embed-model',
      usage: { prompt_tokens: 2, total_tokens: 2 },
    }, { 'x-request-id': 'req-embed', 'x-ratelimit-remaining-requests': '99', 'set-cookie': 'no=1' });
  }
  if (url.pathname === '/v1/responses') {
    const body = JSON.parse(req.body);
    if (body.input === 'slow down') {
      return sendJson(res, 429, { error: { message: 'Rate limit reached', type: 'requests', code: 'rate_limit_exceeded' } },
        { 'retry-after': '7', 'x-request-id': 'req-429' });
    }
    res.writeHead(200, { 'content-type': 'text/event-stream', 'x-request-id': 'req-resp' });
    const pieces = body.input === 'forever' ? Array.from({ length: 400 }, (_, i) => `${i} `) : ['Hel', 'lo'];
    res.write(responseEvent('response.created', { response: { ...RESPONSE, status: 'in_progress' } }));
    for (const delta of pieces) {
      if (res.destroyed) return;
      res.write(responseEvent('response.output_text.delta', { item_id: 'msg_1', output_index: 0, content_index: 0, delta }));
      await sleep(body.input === 'forever' ? 25 : 5);
    }
    res.write(responseEvent('response.completed', { response: RESPONSE }));
    return res.end();
  }
  if (url.pathname === '/v1/chat/completions') return sendJson(res, 200, completion('from upstream'), { 'x-request-id': 'req-chat' });
  res.writeHead(404, { 'content-type': 'application/json' });
  res.end(JSON.stringify({ error: { message: `no route ${req.method} ${url.pathname}${url.search}` } }));
}

describe('the example configuration for coding assistants', () => {
  let upstream;
  let llm;
  let gatrix;
  let client;
  before(async () => {
    upstream = await startFake(upstreamHandler);
    llm = await startFakeLlm('ARCHITECTURE');
    const example = fs.readFileSync(EXAMPLE, 'utf8');
    gatrix = await startGatrix({
      configText: (port) =>
        example
          .replace(/bind: ".*"/, `bind: "127.0.0.1:${port}"`)
          .replace(/upstream-url: ".*"/, `upstream-url: "${upstream.base}"`)
          .replace(/endpoint: ".*"/, `endpoint: "${llm.base}/chat/completions"`),
    });
    client = new OpenAI({
      apiKey: 'sk-assistant', baseURL: gatrix.url, organization: 'org-1', project: 'proj-1', maxRetries: 0, timeout: 20000,
    });
  });
  after(async () => {
    await gatrix.stop();
    await upstream.close();
    await llm.close();
  });

  test('embeddings are relayed with the organisation, project, request id and rate-limit headers', async () => {
    const { data, response } = await client.embeddings
      .create({ model: 'embed-model', input: 'hello', encoding_format: 'float' })
      .withResponse();
    assert.deepEqual(data.data[0].embedding, [0.25, -0.5]);
    assert.equal(data._request_id, 'req-embed');
    assert.equal(response.headers.get('x-ratelimit-remaining-requests'), '99');
    assert.equal(response.headers.get('set-cookie'), null);
    const seen = upstream.requests.at(-1);
    assert.equal(seen.method, 'POST');
    assert.equal(seen.url, '/v1/embeddings');
    assert.equal(seen.headers.authorization, 'Bearer sk-assistant');
    assert.equal(seen.headers['openai-organization'], 'org-1');
    assert.equal(seen.headers['openai-project'], 'proj-1');
    // "*" passes the SDK's own headers on, but not those of the client's connection to Gatrix.
    assert.match(seen.headers['user-agent'], /^OpenAI\//);
    assert.equal(seen.headers['x-stainless-lang'], 'js');
    assert.equal(seen.headers.host, `127.0.0.1:${upstream.port}`);
    assert.equal(seen.headers['accept-encoding'], 'identity');
    assert.deepEqual(JSON.parse(seen.body), { model: 'embed-model', input: 'hello', encoding_format: 'float' });
    assert.match(await gatrix.waitForOutput(/Relayed POST \/v1\/embeddings -> 200/), /Relayed POST \/v1\/embeddings -> 200/);
  });

  test('a streamed responses call arrives event by event', async () => {
    const stream = await client.responses.create({ model: 'gpt-test', input: 'hi', stream: true });
    const types = [];
    let text = '';
    for await (const event of stream) {
      types.push(event.type);
      if (event.type === 'response.output_text.delta') text += event.delta;
    }
    assert.equal(text, 'Hello');
    assert.deepEqual(types, ['response.created', 'response.output_text.delta', 'response.output_text.delta', 'response.completed']);
  });

  test('a 429 reaches the SDK with its retry-after', async () => {
    await assert.rejects(client.responses.create({ model: 'gpt-test', input: 'slow down' }), (err) => {
      assert.ok(err instanceof OpenAI.RateLimitError, String(err));
      assert.equal(err.headers.get('retry-after'), '7');
      assert.equal(err.requestID, 'req-429');
      return true;
    });
  });

  test('chat completions keep their pre-processing and gain the listed headers', async () => {
    const { data, response } = await client.chat.completions
      .create({ model: 'gpt-test', messages: [{ role: 'user', content: 'design it' }] })
      .withResponse();
    assert.equal(data.choices[0].message.content, 'from upstream');
    assert.equal(data._request_id, 'req-chat');
    assert.equal(response.headers.get('x-gatrix-request-id'), 'req-chat');
    assert.equal(upstream.requests.at(-1).headers['openai-project'], 'proj-1');
    assert.equal(upstream.requests.at(-1).headers['x-stainless-lang'], 'js');
    assert.match(await gatrix.waitForOutput(/Intent: ARCHITECTURE/), /Intent: ARCHITECTURE/);
    // The local model that classified it got none of the client's headers.
    const classified = llm.requests.at(-1).headers;
    assert.equal(classified['x-stainless-lang'], undefined);
    assert.equal(classified['openai-project'], undefined);
    assert.equal(classified.authorization, undefined);
  });

  test('GET with a query string is relayed; our own routes stay ours', async () => {
    const res = await curl([`${gatrix.base}/v1/files?purpose=batch&limit=2`]);
    assert.equal(res.status, 404);
    assert.match(JSON.parse(res.body).error.message, /no route GET \/v1\/files\?purpose=batch&limit=2/);
    const stats = await curl([`${gatrix.base}/stats`]);
    assert.equal(JSON.parse(stats.body).upstream, upstream.base);
  });

  test('HTTP/2 clients are relayed alike', async () => {
    const res = await curl(['--http2-prior-knowledge', '-H', 'content-type: application/json', '-H', 'authorization: Bearer h2',
      '--data-binary', '{"model":"embed-model","input":"x","encoding_format":"float"}', `${gatrix.base}/v1/embeddings`]);
    assert.equal(res.protocol, 'HTTP/2');
    assert.equal(res.status, 200);
    assert.deepEqual(JSON.parse(res.body).data[0].embedding, [0.25, -0.5]);
    assert.equal(res.headers['x-request-id'], 'req-embed');
    assert.equal(upstream.requests.at(-1).headers.authorization, 'Bearer h2');
  });

  test('paths that would leave the upstream base path are refused', async () => {
    const before = upstream.requests.length;
    for (const target of ['/v1/../admin', '/v1/x/%2e%2e/%2E%2e/admin', '/v1/a%2fb', '/v1/a%5Cb', '/v1/%zz']) {
      const { data } = await rawExchange(gatrix.port, `GET ${target} HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n`);
      assert.match(data, /^HTTP\/1\.1 400 /, target);
      assert.match(data, /INVALID_REQUEST/, target);
    }
    assert.equal(upstream.requests.length, before);
  });

  test('a client that leaves a relayed stream ends the upstream exchange', async () => {
    const stream = await client.responses.create({ model: 'gpt-test', input: 'forever', stream: true });
    const seen = upstream.requests.at(-1);
    let events = 0;
    for await (const event of stream) {
      void event;
      if (++events === 3) break; // the SDK aborts the request
    }
    const closed = await Promise.race([seen.closed.then(() => true), sleep(3000).then(() => false)]);
    assert.ok(closed, 'the upstream connection was not closed');
    assert.ok(upstream.requests.at(-1) === seen);
  });
});

describe('relayed exchanges at the edges: uploads over the limit, clients that leave', () => {
  const LIMIT = 4096;
  let upstream;
  let gatrix;
  let dir;
  before(async () => {
    upstream = await startFake(async (req, res) => {
      if (req.url === '/v1/slow-head') {
        // Answers only once the client is gone, or after 5 s.
        await Promise.race([req.closed, sleep(5000)]);
        if (!res.destroyed) sendJson(res, 200, { late: true });
        return;
      }
      if (req.url === '/v1/slow-body') {
        res.writeHead(200, { 'content-type': 'application/octet-stream' });
        res.write('first piece;');
        await Promise.race([req.closed, sleep(5000)]);
        return res.end();
      }
      sendJson(res, 200, { received: Buffer.byteLength(req.body) });
    });
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gatrix-relay-'));
    gatrix = await startGatrix({
      configText: (port) => [
        'server:', `  bind: "127.0.0.1:${port}"`, `  upstream-url: "${upstream.base}"`, `  max-request-bytes: ${LIMIT}`,
        'llm:', '  endpoint: "http://127.0.0.1:9/v1/chat/completions"',
        'passthrough:', '  other-paths: true',
        'logging:', '  level: "gatrix::server=debug,info"', '',
      ].join('\n'),
    });
  });
  after(async () => {
    await gatrix.stop();
    await upstream.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('an upload over max-request-bytes is answered 413 and nothing reaches the upstream', async () => {
    for (const protocol of ['HTTP/1.1', 'HTTP/2']) {
      for (const framing of ['declared', 'chunked']) {
        for (const size of [LIMIT, LIMIT + 1]) {
          const what = `${protocol} ${framing} ${size} bytes`;
          const file = path.join(dir, `${size}.bin`);
          fs.writeFileSync(file, Buffer.alloc(size, 'u'));
          const before = upstream.requests.length;
          const res = await curl([
            ...(protocol === 'HTTP/2' ? ['--http2-prior-knowledge'] : []),
            ...(framing === 'chunked' ? ['-H', 'transfer-encoding: chunked'] : []),
            '-H', 'content-type: application/octet-stream', '-H', 'authorization: Bearer sk-up',
            '--data-binary', `@${file}`, `${gatrix.base}/v1/files/upload?purpose=batch`,
          ]);
          assert.equal(res.protocol, protocol, what);
          if (size <= LIMIT) {
            assert.equal(res.status, 200, what);
            assert.deepEqual(JSON.parse(res.body), { received: size }, what);
            assert.equal(upstream.requests.length, before + 1, what);
          } else {
            assert.equal(res.status, 413, what);
            assert.equal(res.body, 'Failed to buffer the request body', what);
            assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8', what);
            assert.equal(upstream.requests.length, before, what);
          }
        }
      }
    }
    assert.match(gatrix.output(), /Refused to relay POST \/v1\/files\/upload: the client's body passed/);
  });

  test('a client that leaves before the head or mid-body is a DEBUG line, not a WARN', async () => {
    const untilAsked = async (count) => {
      for (const end = Date.now() + 3000; upstream.requests.length < count && Date.now() < end;) await sleep(10);
      assert.equal(upstream.requests.length, count, 'the upstream was not asked');
    };
    const upstreamLetGo = async () => {
      const seen = upstream.requests.at(-1);
      const closed = await Promise.race([seen.closed.then(() => true), sleep(3000).then(() => false)]);
      assert.ok(closed, `${seen.url}: the upstream exchange did not end`);
    };
    const leaveH1 = async (target, leaveAt) => {
      const asked = upstream.requests.length + 1;
      const socket = net.connect(gatrix.port, '127.0.0.1');
      await once(socket, 'connect');
      socket.write(`POST ${target} HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: 2\r\n\r\n{}`);
      if (leaveAt === 'first bytes') await once(socket, 'data');
      else await untilAsked(asked);
      socket.destroy();
      await upstreamLetGo();
    };
    const departures = () => gatrix.output().match(/DEBUG.*Relaying POST \/v1\/slow-head ended: the client left/g)?.length ?? 0;

    await leaveH1('/v1/slow-head', 'asked');
    await gatrix.waitForOutput(() => departures() === 1);
    assert.equal(departures(), 1);
    await leaveH1('/v1/slow-body', 'first bytes');
    await gatrix.waitForOutput(/DEBUG.*Relay ended: the client left after 12 bytes/);
    assert.match(gatrix.output(), /DEBUG.*Relay ended: the client left after 12 bytes/);

    // The same departure before the head, over HTTP/2.
    const asked = upstream.requests.length + 1;
    const session = http2.connect(gatrix.base);
    session.on('error', () => {});
    const stream = session.request({ ':method': 'POST', ':path': '/v1/slow-head', 'content-type': 'application/json' });
    stream.on('error', () => {});
    stream.end('{}');
    await untilAsked(asked);
    session.destroy();
    await upstreamLetGo();
    await gatrix.waitForOutput(() => departures() === 2);
    assert.equal(departures(), 2);
    assert.doesNotMatch(gatrix.output(), /(WARN|ERROR).*(Relay|slow-|cancel)/i);
  });
});
