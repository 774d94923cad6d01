// Shared pieces of the end-to-end tests: the gatrix binary under test, fake upstream and local
// LLM servers, and small clients (curl, raw HTTP, raw sockets).

import { spawn, execFile } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const GATRIX = process.env.GATRIX_BINARY;
// The repository's root, for the configuration files it ships.
export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
if (!GATRIX) throw new Error('GATRIX_BINARY is not set (tests/e2e/run <path-to-gatrix>)');

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

async function readBody(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  return Buffer.concat(chunks);
}

// An HTTP server on 127.0.0.1 that records every request and answers with `handler(record, res)`.
// The record is {method, url, headers, body (string)}; `closed` resolves when the client side of
// that request's connection goes away.
export async function startFake(handler) {
  const requests = [];
  const sockets = new Set();
  const server = http.createServer(async (req, res) => {
    const body = (await readBody(req)).toString('utf8');
    const record = { method: req.method, url: req.url, headers: req.headers, body };
    record.closed = new Promise((resolve) => res.on('close', resolve));
    requests.push(record);
    try {
      await handler(record, res);
    } catch (err) {
      if (!res.headersSent) res.writeHead(500);
      res.end(String(err));
    }
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  return {
    port,
    base: `http://127.0.0.1:${port}/v1`,
    requests,
    async close() {
      for (const socket of sockets) socket.destroy();
      server.close();
      await once(server, 'close');
    },
  };
}

// A chat-completion answer in the shape an OpenAI-protocol server returns.
export function completion(content, model = 'upstream-model') {
  return {
    id: 'chatcmpl-1',
    object: 'chat.completion',
    created: 1700000001,
    model,
    choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 3, completion_tokens: 2, total_tokens: 5 },
  };
}

export function sendJson(res, status, value, headers = {}) {
  res.writeHead(status, { 'content-type': 'application/json', ...headers });
  res.end(JSON.stringify(value));
}

// A local LLM that classifies every request as `intent`.
export function startFakeLlm(intent, confidence = 0.95) {
  return startFake((req, res) => {
    const answer = JSON.stringify({ intent, confidence, reasoning: 'fake' });
    sendJson(res, 200, completion(answer, 'local'));
  });
}

// An upstream answering every chat completion with a fixed text (and an x-request-id).
export function startFakeUpstream(handler) {
  return startFake(
    handler ??
      ((req, res) => sendJson(res, 200, completion('from upstream'), { 'x-request-id': 'req-upstream-1' })),
  );
}

// Starts gatrix with its own configuration on a free port and waits until it answers. `extra`
// maps section names to further "key: value" lines; `configText(port)`, when given, is the whole
// configuration instead.
export async function startGatrix({ upstream, llm, timeoutSecs = 30, model = 'local-test-model', extra = {}, configText }) {
  const port = await freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gatrix-e2e-'));
  const configPath = path.join(dir, 'config.yaml');
  const sections = {
    server: [`bind: "127.0.0.1:${port}"`, `upstream-url: "${upstream}"`, `upstream-timeout-secs: ${timeoutSecs}`],
    llm: [`endpoint: "${llm}"`, `model: "${model}"`, 'timeout-secs: 5'],
    logging: ['level: "info"'],
  };
  for (const [name, lines] of Object.entries(extra)) sections[name] = [...(sections[name] ?? []), ...lines];
  const text = configText
    ? configText(port)
    : Object.entries(sections).map(([name, lines]) => [`${name}:`, ...lines.map((l) => `  ${l}`)].join('\n')).join('\n') + '\n';
  fs.writeFileSync(configPath, text);
  const child = spawn(GATRIX, ['--config', configPath], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, NO_COLOR: '1' },
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = once(child, 'exit');

  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 15000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`gatrix exited with ${child.exitCode}:\n${output}`);
    try {
      const res = await fetch(`${base}/health`);
      if (res.ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`gatrix did not start:\n${output}`);
    }
    await sleep(50);
  }
  return {
    port,
    base,
    url: `${base}/v1`,
    output: () => output,
    // Console lines are written by a thread of their own a moment after their event: waits (at
    // most `ms`) until the output matches `want`, a RegExp or a predicate, and returns it.
    async waitForOutput(want, ms = 3000) {
      const matches = () => (typeof want === 'function' ? want(output) : want.test(output));
      for (const end = Date.now() + ms; !matches() && Date.now() < end;) await sleep(10);
      return output;
    },
    alive: () => child.exitCode === null && child.signalCode === null,
    signal: (name) => child.kill(name),
    // Resolves with [exit code, signal] once the process has ended.
    exited,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Starts a fake LLM (classifying as `intent`, or answering with `llmHandler`), a fake upstream and
// gatrix; `stop` ends all three. With `anthropic`, the fake is the Messages API's base
// (`anthropic-upstream-url`) and `upstream-url` names a port where nothing listens.
export async function startStack({ intent = 'ARCHITECTURE', upstreamHandler, llmHandler, timeoutSecs, extra = {}, anthropic = false } = {}) {
  const llm = llmHandler ? await startFake(llmHandler) : await startFakeLlm(intent);
  const upstream = await startFakeUpstream(upstreamHandler);
  const gatrix = await startGatrix({
    upstream: anthropic ? 'http://127.0.0.1:9/unused/v1' : upstream.base,
    llm: `${llm.base}/chat/completions`,
    timeoutSecs,
    extra: anthropic ? { ...extra, server: [...(extra.server ?? []), `anthropic-upstream-url: "${upstream.base}"`] } : extra,
  });
  return {
    llm,
    upstream,
    gatrix,
    async stop() {
      await gatrix.stop();
      await upstream.close();
      await llm.close();
    },
  };
}

// The Responses API as a fake upstream serves it.

// A Response object as the API returns it.
export function apiResponse(output, status = 'completed') {
  return {
    id: 'resp_up_1',
    object: 'response',
    created_at: 1700000001,
    status,
    background: false,
    error: null,
    incomplete_details: null,
    instructions: null,
    max_output_tokens: null,
    model: 'gpt-up',
    output,
    parallel_tool_calls: true,
    previous_response_id: null,
    reasoning: { effort: null, summary: null },
    store: true,
    temperature: 1,
    text: { format: { type: 'text' }, verbosity: 'medium' },
    tool_choice: 'auto',
    tools: [],
    top_p: 1,
    truncation: 'disabled',
    usage: status === 'completed'
      ? { input_tokens: 12, input_tokens_details: { cached_tokens: 4 }, output_tokens: 3, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 15 }
      : null,
    user: null,
    metadata: {},
  };
}

export function textItem(text) {
  return { id: 'msg_up_1', type: 'message', status: 'completed', role: 'assistant', content: [{ type: 'output_text', annotations: [], logprobs: [], text }] };
}

// The events the API streams for a one-message answer, the text in two deltas.
export function apiEvents(text) {
  let sequence = 0;
  const event = (type, data) => `event: ${type}\ndata: ${JSON.stringify({ type, sequence_number: sequence++, ...data })}\n\n`;
  const item = textItem(text);
  const open = { ...item, status: 'in_progress', content: [] };
  const part = { type: 'output_text', annotations: [], logprobs: [], text: '' };
  const place = { item_id: item.id, output_index: 0, content_index: 0 };
  return [
    event('response.created', { response: apiResponse([], 'in_progress') }),
    event('response.in_progress', { response: apiResponse([], 'in_progress') }),
    event('response.output_item.added', { output_index: 0, item: open }),
    event('response.content_part.added', { ...place, part }),
    event('response.output_text.delta', { ...place, delta: text.slice(0, 5), logprobs: [] }),
    event('response.output_text.delta', { ...place, delta: text.slice(5), logprobs: [] }),
    event('response.output_text.done', { ...place, text, logprobs: [] }),
    event('response.content_part.done', { ...place, part: { ...part, text } }),
    event('response.output_item.done', { output_index: 0, item }),
    event('response.completed', { response: apiResponse([item]) }),
  ].join('');
}

// A fake upstream's handler that answers /v1/responses as the API does: a function call "shell"
// while tools are offered and no output answers one, otherwise a text; a 429 for the model
// "rate-limited". Every answer is pushed onto `answers` as sent.
export function responsesUpstream(answers = []) {
  return (req, res) => {
    const headers = { 'x-request-id': 'req_up_1', 'x-ratelimit-remaining-requests': '99', 'x-not-returned': '1' };
    if (req.url !== '/v1/responses') return sendJson(res, 404, { error: { message: req.url, type: 'invalid_request_error', param: null, code: null } });
    const body = JSON.parse(req.body);
    if (body.model === 'rate-limited') {
      return sendJson(res, 429, { error: { message: 'slow down', type: 'requests', param: null, code: 'rate_limit_exceeded' } }, {
        ...headers,
        'retry-after': '7',
      });
    }
    const answered = Array.isArray(body.input) && body.input.some((i) => i.type === 'function_call_output');
    let text;
    if (body.tools?.length && !answered) {
      const call = { id: 'fc_1', type: 'function_call', status: 'completed', call_id: 'call_1', name: 'shell', arguments: '{"command":"ls"}' };
      text = JSON.stringify(apiResponse([call]));
    } else if (!body.stream) {
      text = JSON.stringify(apiResponse([textItem('from upstream')]));
    } else {
      text = apiEvents('from upstream');
      answers.push(text);
      res.writeHead(200, { 'content-type': 'text/event-stream', ...headers });
      // In pieces, as the API writes them.
      for (let at = 0; at < text.length; at += 300) res.write(text.slice(at, at + 300));
      return res.end();
    }
    answers.push(text);
    res.writeHead(200, { 'content-type': 'application/json', ...headers });
    res.end(text);
  };
}

// Runs curl; resolves with {status, headers (lower-cased names, last value wins), headerList,
// body}. `-s -i` output is split at the last header block.
export function curl(args) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-sS', '-i', '--max-time', '20', ...args], { encoding: 'buffer', maxBuffer: 64 << 20 },
      (err, stdout, stderr) => {
        if (err && !stdout.length) return reject(new Error(`curl exited with ${err.code}: ${stderr}`));
        resolve(parseHttpResponse(stdout));
      });
  });
}

function parseHttpResponse(buffer) {
  let text = buffer.toString('latin1');
  let head;
  for (;;) {
    const end = text.indexOf('\r\n\r\n');
    head = text.slice(0, end);
    text = text.slice(end + 4);
    // Skip interim (1xx) heads.
    if (!/^HTTP\/[\d.]+ 1\d\d/.test(head)) break;
  }
  const lines = head.split('\r\n');
  const [protocol, status] = lines[0].split(' ');
  const headerList = lines.slice(1).map((line) => {
    const colon = line.indexOf(':');
    return [line.slice(0, colon).trim().toLowerCase(), line.slice(colon + 1).trim()];
  });
  return {
    protocol,
    status: Number(status),
    headerList,
    headers: Object.fromEntries(headerList),
    body: Buffer.from(text, 'latin1').toString('utf8'),
  };
}

// Writes raw bytes on a fresh connection and resolves with everything read until the server
// closes it (or `timeoutMs` passes).
export function rawExchange(port, bytes, timeoutMs = 5000) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    const chunks = [];
    let done = false;
    const finish = (closedByServer) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      socket.destroy();
      resolve({ data: Buffer.concat(chunks).toString('latin1'), closedByServer });
    };
    const timer = setTimeout(() => finish(false), timeoutMs);
    socket.on('connect', () => socket.write(bytes));
    socket.on('data', (d) => chunks.push(d));
    socket.on('end', () => finish(true));
    socket.on('close', () => finish(true));
    socket.on('error', () => finish(true));
  });
}

export function chatBody(content, extra = {}) {
  return JSON.stringify({ model: 'gpt-test', messages: [{ role: 'user', content }], ...extra });
}

// One server-sent event of a streamed chat completion.
export function sseChunk(delta, finishReason = null) {
  const chunk = {
    id: 'chatcmpl-s',
    object: 'chat.completion.chunk',
    created: 1700000002,
    model: 'upstream-model',
    choices: [{ index: 0, delta, finish_reason: finishReason }],
  };
  return `data: ${JSON.stringify(chunk)}\n\n`;
}

// A configuration file the repository ships, as text, with its listener on `port` and the roads
// that are given pointed at test servers; every other line as shipped.
export function shippedConfig(file, port, { upstream, anthropicUpstream, llmEndpoint } = {}) {
  let text = fs.readFileSync(path.join(ROOT, file), 'utf8').replace(/bind: "[^"]*"/, `bind: "127.0.0.1:${port}"`);
  if (anthropicUpstream) text = text.replace(/anthropic-upstream-url: "[^"]*"/, `anthropic-upstream-url: "${anthropicUpstream}"`);
  if (upstream) text = text.replace(/(^|\n)(\s*)upstream-url: "[^"]*"/, `$1$2upstream-url: "${upstream}"`);
  if (llmEndpoint) text = text.replace(/endpoint: "[^"]*"/, `endpoint: "${llmEndpoint}"`);
  return text;
}

// A local model endpoint nothing listens on: the keyword rules classify instead.
export const NO_LLM_ENDPOINT = 'http://127.0.0.1:9/v1/chat/completions';

// The path of an npm package's command, installed once per version into the system's temporary
// folder; `override`, when set, names a binary to use instead.
export async function npmCommand(pkg, version, command, override) {
  if (override) return override;
  const prefix = path.join(os.tmpdir(), `gatrix-${command}-${version}`);
  const bin = path.join(prefix, 'node_modules', '.bin', command);
  if (!fs.existsSync(bin)) {
    await new Promise((resolve, reject) =>
      execFile('npm', ['install', '--prefix', prefix, '--no-audit', '--no-fund', '--loglevel=error', `${pkg}@${version}`],
        (err, stdout, stderr) => (err ? reject(new Error(stderr)) : resolve())));
  }
  return bin;
}

// Header names one side has and the other lacks, and values that differ (`host` and
// `content-length` aside, and the names in `varying`, whose values differ by nature).
export function headerDifferences(direct, through, varying = []) {
  const skip = new Set(['host', 'content-length']);
  const out = [];
  for (const name of new Set([...Object.keys(direct), ...Object.keys(through)])) {
    if (skip.has(name)) continue;
    if (!(name in through)) out.push(`-${name}`);
    else if (!(name in direct)) out.push(`+${name}: ${through[name]}`);
    else if (direct[name] !== through[name] && !varying.includes(name)) out.push(`~${name}: ${direct[name]} -> ${through[name]}`);
  }
  return out.sort();
}

// Runs a command to its end (killed after `timeoutMs`); resolves with its exit code, its standard
// output and error together, and how long it took.
export async function runCommand(bin, args, { cwd, env, timeoutMs = 90000 } = {}) {
  const began = Date.now();
  const child = spawn(bin, args, { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
  const code = await new Promise((resolve) => child.on('exit', resolve));
  clearTimeout(timer);
  return { code, output, ms: Date.now() - began };
}
