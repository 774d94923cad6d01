// The peers of a replay: a fake upstream that records what reaches it, and gatrix itself started
// on a configuration made from config/default.yaml.

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// Answers every chat completion with `answer(body)` ({status, json}) and keeps each request
// received in `received`, which the replay empties per call.
export async function startUpstream(answer) {
  const upstream = { received: [] };
  const server = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const body = Buffer.concat(chunks).toString('utf8');
    upstream.received.push({ method: req.method, url: req.url, body });
    const { status, json } = answer(body);
    const text = JSON.stringify(json);
    res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
    res.end(text);
  });
  server.keepAliveTimeout = 60000;
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  upstream.base = `http://127.0.0.1:${server.address().port}/v1`;
  upstream.close = async () => {
    server.closeAllConnections();
    server.close();
    await once(server, 'close');
  };
  return upstream;
}

// Sets `key: value` on the one line that holds `key` (at any indent); fails when the default
// configuration no longer has exactly one such line, since the replay would then measure a
// configuration other than the one it names.
function setKey(text, key, value) {
  const re = new RegExp(`^([ \\t]*)${key}:.*$`, 'gm');
  const hits = text.match(re)?.length ?? 0;
  if (hits !== 1) throw new Error(`config/default.yaml has ${hits} lines for "${key}", expected 1`);
  return text.replace(re, `$1${key}: ${value}`);
}

// Replaces the block list under `key` (its "- item" lines) with `items`, as a flow list.
function setList(text, key, items) {
  const re = new RegExp(`^([ \\t]*)${key}:[^\\n]*\\n(?:\\1[ \\t]+- [^\\n]*\\n)*`, 'm');
  if (!re.test(text)) throw new Error(`config/default.yaml has no list "${key}"`);
  return text.replace(re, `$1${key}: [${items.join(', ')}]\n`);
}

// The configuration of one replay: config/default.yaml with the listen address, the upstream and
// the local model's endpoint (a closed port, so the keyword rules classify) changed. `forwardAll`
// also routes every intent to the upstream: no intent is local-only, the two that the keyword
// rules send local at high confidence are listed remote-only, and no local answer is allowed.
export function makeConfig(defaultText, { port, upstream, llm, forwardAll }) {
  let text = defaultText;
  text = setKey(text, 'bind', `"127.0.0.1:${port}"`);
  text = setKey(text, 'upstream-url', `"${upstream}"`);
  text = setKey(text, 'endpoint', `"${llm}"`);
  if (forwardAll) {
    text = setList(text, 'local-only-intents', []);
    text = setList(text, 'remote-only-intents', ['ARCHITECTURE', 'EXPLORATION', 'SHELL', 'META']);
    // Older binaries skip this key (unknown keys are ignored); the lists above already keep
    // every request off the local road there.
    text = /^\s*local-max-user-bytes:/m.test(text)
      ? setKey(text, 'local-max-user-bytes', '0')
      : text.replace(/^routing:\n/m, 'routing:\n  local-max-user-bytes: 0\n');
  }
  return text;
}

// Starts gatrix on `configText` in `dir` (its cache folder and console log live there) and waits
// until /health answers.
export async function startGatrix(binary, dir, configText, port) {
  const configPath = path.join(dir, 'config.yaml');
  fs.writeFileSync(configPath, configText);
  const logPath = path.join(dir, 'gatrix.log');
  const log = fs.openSync(logPath, 'w');
  const child = spawn(binary, ['--config', configPath], {
    cwd: dir,
    stdio: ['ignore', log, log],
    env: { ...process.env, NO_COLOR: '1' },
  });
  fs.closeSync(log);
  const exited = once(child, 'exit');
  const base = `http://127.0.0.1:${port}`;
  const tail = () => fs.readFileSync(logPath, 'utf8').split('\n').slice(-20).join('\n');
  for (const deadline = Date.now() + 15000; ;) {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`gatrix exited (${child.exitCode ?? child.signalCode}) at start:\n${tail()}`);
    }
    try {
      if ((await fetch(`${base}/health`)).ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`gatrix did not answer /health within 15 s:\n${tail()}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    base,
    logPath,
    alive: () => child.exitCode === null && child.signalCode === null,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
      await exited;
      clearTimeout(timer);
    },
  };
}
