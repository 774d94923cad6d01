// Work that stops when its client leaves, and the graceful end on SIGTERM.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  chatBody,
  completion,
  sendJson,
  sleep,
  sseChunk,
  startFake,
  startFakeLlm,
  startFakeUpstream,
  startGatrix,
} from './helpers.mjs';

function withTimeout(promise, ms, what) {
  return Promise.race([promise, sleep(ms).then(() => assert.fail(`${what} did not happen within ${ms} ms`))]);
}

// A chat completion sent over HTTP/1.1 (node:http) or HTTP/2 (curl), abandoned by the client
// after `leaveAfterMs`.
function leaveHttp1(base, content, leaveAfterMs) {
  return new Promise((resolve) => {
    const req = http.request(`${base}/v1/chat/completions`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', authorization: 'Bearer k' },
    });
    req.on('error', () => resolve());
    req.on('response', () => resolve());
    req.end(chatBody(content));
    setTimeout(() => {
      req.destroy();
      resolve();
    }, leaveAfterMs);
  });
}

function leaveHttp2(base, content, leaveAfterMs) {
  return new Promise((resolve) => {
    execFile('curl', ['-sS', '--http2-prior-knowledge', '--max-time', String(leaveAfterMs / 1000), '-H',
      'content-type: application/json', '-H', 'authorization: Bearer k', '--data-binary', chatBody(content),
      `${base}/v1/chat/completions`], () => resolve());
  });
}

const PROTOCOLS = [['HTTP/1.1', leaveHttp1], ['HTTP/2', leaveHttp2]];

describe('a client that leaves', () => {
  let llm;
  let upstream;
  let gatrix;
  let llmAsked = 0;
  before(async () => {
    // The local model never answers "slow-classification"; everything else is ARCHITECTURE.
    llm = await startFake(async (req, res) => {
      llmAsked++;
      if (req.body.includes('slow-classification')) return new Promise(() => {});
      const answer = JSON.stringify({ intent: 'ARCHITECTURE', confidence: 0.95, reasoning: 'fake' });
      sendJson(res, 200, completion(answer, 'local'));
    });
    // The upstream never answers "upstream-thinks".
    upstream = await startFakeUpstream(async (req, res) => {
      if (req.body.includes('upstream-thinks')) return new Promise(() => {});
      sendJson(res, 200, completion('from upstream'));
    });
    gatrix = await startGatrix({ upstream: upstream.base, llm: `${llm.base}/chat/completions` });
  });
  after(async () => {
    await gatrix.stop();
    await upstream.close();
    await llm.close();
  });

  for (const [protocol, leave] of PROTOCOLS) {
    test(`${protocol}: during the classification call, the upstream is never asked`, async () => {
      const asked = llmAsked;
      const before = upstream.requests.length;
      await leave(gatrix.base, `slow-classification ${protocol}`, 500);
      assert.equal(llmAsked, asked + 1);
      const call = llm.requests.at(-1);
      await withTimeout(call.closed, 3000, 'closing the local model connection');
      // Well past the departure: still no upstream request.
      await sleep(1000);
      assert.equal(upstream.requests.length, before);
    });

    test(`${protocol}: while the upstream is thinking, its connection is closed`, async () => {
      const before = upstream.requests.length;
      await leave(gatrix.base, `upstream-thinks ${protocol}`, 700);
      assert.equal(upstream.requests.length, before + 1);
      await withTimeout(upstream.requests.at(-1).closed, 3000, 'closing the upstream connection');
      assert.ok(gatrix.alive());
    });
  }
});

function logFileText(prefix) {
  const dir = path.dirname(prefix);
  const base = path.basename(prefix);
  return fs
    .readdirSync(dir)
    .filter((name) => name.startsWith(`${base}.`))
    .map((name) => fs.readFileSync(path.join(dir, name), 'utf8'))
    .join('');
}

function connectionRefused(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => {
      socket.destroy();
      resolve(false);
    });
    socket.on('error', (err) => resolve(err.code === 'ECONNREFUSED'));
  });
}

// A raw HTTP/1.1 connection kept open between requests.
class KeptConnection {
  static async open(port) {
    const kept = new KeptConnection();
    kept.socket = net.connect(port, '127.0.0.1');
    kept.data = '';
    kept.closed = new Promise((resolve) => kept.socket.on('close', resolve));
    kept.socket.on('data', (d) => (kept.data += d.toString('latin1')));
    kept.socket.on('error', () => {});
    await new Promise((resolve) => kept.socket.on('connect', resolve));
    return kept;
  }

  // Sends a GET and resolves with the whole answer (its body has a Content-Length).
  async get(target) {
    this.data = '';
    this.socket.write(`GET ${target} HTTP/1.1\r\nHost: x\r\n\r\n`);
    for (let waited = 0; waited < 5000; waited += 10) {
      const end = this.data.indexOf('\r\n\r\n');
      if (end >= 0) {
        const length = Number(/\r\ncontent-length: (\d+)/i.exec(this.data.slice(0, end))?.[1] ?? 0);
        if (this.data.length >= end + 4 + length) return this.data;
      }
      await sleep(10);
    }
    assert.fail(`no answer to GET ${target}`);
  }
}

describe('SIGTERM', () => {
  const EVENTS = Array.from({ length: 10 }, (_, i) => sseChunk({ content: `${i} ` })).concat('data: [DONE]\n\n');
  let llm;
  let upstream;
  let dir;
  before(async () => {
    llm = await startFakeLlm('ARCHITECTURE');
    // A stream of ten events, 150 ms apart; "endless" never answers.
    upstream = await startFakeUpstream(async (req, res) => {
      if (req.body.includes('endless')) return new Promise(() => {});
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      for (const event of EVENTS) {
        if (res.destroyed) return;
        res.write(event);
        await sleep(150);
      }
      res.end();
    });
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gatrix-shutdown-'));
  });
  after(async () => {
    await upstream.close();
    await llm.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('a stream in flight completes, new connections are refused, the log is written out', async () => {
    const logFile = path.join(dir, 'graceful');
    const gatrix = await startGatrix({
      upstream: upstream.base,
      llm: `${llm.base}/chat/completions`,
      extra: { logging: [`file: "${logFile}"`] },
    });
    // A keep-alive connection opened before the signal.
    const kept = await KeptConnection.open(gatrix.port);
    const early = await kept.get('/health');
    assert.match(early, /^HTTP\/1.1 200 /);
    assert.doesNotMatch(early, /\r\nConnection: close\r\n/i);

    const received = [];
    let sigtermSent = false;
    let eventsAfterSigterm = 0;
    const streamed = new Promise((resolve, reject) => {
      const req = http.request(`${gatrix.base}/v1/chat/completions`, {
        method: 'POST',
        headers: { 'content-type': 'application/json', authorization: 'Bearer k' },
      });
      req.on('response', (res) => {
        res.setEncoding('utf8');
        res.on('data', (d) => {
          received.push(d);
          if (sigtermSent) eventsAfterSigterm++;
          if (!sigtermSent) {
            sigtermSent = true;
            gatrix.signal('SIGTERM');
          }
        });
        res.on('end', () => resolve(res));
        res.on('error', reject);
      });
      req.on('error', reject);
      req.end(chatBody('stream please', { stream: true }));
    });

    // Once SIGTERM is in, a fresh connection is refused while the stream goes on, and a
    // keep-alive connection opened before gets its next answer with "Connection: close".
    while (!sigtermSent) await sleep(10);
    await sleep(200);
    assert.ok(gatrix.alive(), 'gatrix ended before the stream did');
    assert.ok(await connectionRefused(gatrix.port), 'a new connection was accepted after SIGTERM');
    const late = await kept.get('/health');
    assert.match(late, /^HTTP\/1.1 200 /);
    assert.match(late, /\r\nConnection: close\r\n/i);
    await withTimeout(kept.closed, 3000, 'closing the kept connection');

    const res = await withTimeout(streamed, 8000, 'the end of the stream');
    assert.equal(res.statusCode, 200);
    assert.equal(received.join(''), EVENTS.join(''));
    assert.ok(eventsAfterSigterm > 0);

    const [code, signal] = await withTimeout(gatrix.exited, 5000, 'the exit');
    assert.equal(signal, null);
    assert.equal(code, 0);
    const lines = logFileText(logFile).trimEnd().split('\n');
    assert.match(lines.at(-1), /INFO.*Server stopped: 0 requests cut/);
    assert.match(gatrix.output(), /Server stopped: 0 requests cut/);
    await gatrix.stop();
  });

  test('what outlasts shutdown-grace-secs is cut and counted; a second signal ends at once', async () => {
    for (const [grace, second] of [[1, false], [30, true]]) {
      const gatrix = await startGatrix({
        upstream: upstream.base,
        llm: `${llm.base}/chat/completions`,
        extra: { server: [`shutdown-grace-secs: ${grace}`] },
      });
      const asked = upstream.requests.length;
      const pending = new Promise((resolve) => {
        const req = http.request(`${gatrix.base}/v1/chat/completions`, {
          method: 'POST',
          headers: { 'content-type': 'application/json', authorization: 'Bearer k' },
        });
        req.on('response', () => resolve('answered'));
        req.on('error', () => resolve('cut'));
        req.end(chatBody('endless'));
      });
      while (!upstream.requests.slice(asked).some((r) => r.body.includes('endless'))) await sleep(10);
      const started = Date.now();
      gatrix.signal('SIGTERM');
      if (second) {
        await sleep(300);
        gatrix.signal('SIGTERM');
      }
      const [code] = await withTimeout(gatrix.exited, 5000, 'the exit');
      const took = Date.now() - started;
      assert.equal(code, 0);
      assert.equal(await pending, 'cut');
      assert.match(gatrix.output(), /Server stopped: 1 requests cut/);
      if (second) assert.ok(took < 3000, `took ${took} ms after the second signal`);
      else assert.ok(took >= 900 && took < 4000, `took ${took} ms with 1 s of grace`);
      await gatrix.stop();
    }
  });
});
