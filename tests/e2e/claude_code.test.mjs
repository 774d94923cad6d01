// Claude Code end to end, behind GATRIX_E2E_CLAUDE=1: `claude -p` in a scratch folder against a
// fake upstream that streams like the Messages API (a call of the CLI's shell tool, then a final
// text), once direct and once through Gatrix with each shipped configuration, with the CLI's
// non-essential traffic off and on. The CLI (a native binary of about 300 MB) is not among the
// pinned packages: GATRIX_CLAUDE_BIN names a binary, or it is installed once into a cache folder
// in the system's temporary directory.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';

import { headerDifferences, npmCommand, runCommand, shippedConfig, startFake, startFakeLlm, startGatrix } from './helpers.mjs';

const CLAUDE_VERSION = '2.1.358';
const MODEL = 'claude-gatrix-test';
const enabled = process.env.GATRIX_E2E_CLAUDE === '1';

function claudeBinary() {
  return npmCommand('@anthropic-ai/claude-code', CLAUDE_VERSION, 'claude', process.env.GATRIX_CLAUDE_BIN);
}

function event(type, data) {
  return `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;
}

// The shell tool among those the CLI offers: the one whose input is a `command`.
function shellTool(tools = []) {
  return tools.find((t) => t.name === 'Bash') ?? tools.find((t) => t.input_schema?.properties?.command);
}

function toolResult(body) {
  for (const m of body.messages) {
    if (!Array.isArray(m.content)) continue;
    const result = m.content.find((b) => b.type === 'tool_result');
    if (result) return result;
  }
  return undefined;
}

// Streams as the API does: `ls` through the shell tool while the conversation holds no tool
// result, then a text saying what that result held. The tool's input arrives in two pieces, as
// the API cuts it.
function upstreamHandler(req, res) {
  if (!req.url.match(/^\/v1\/messages(\?|$)/)) {
    res.writeHead(404, { 'content-type': 'application/json' });
    return res.end(JSON.stringify({ type: 'error', error: { type: 'not_found_error', message: `${req.method} ${req.url}` } }));
  }
  const body = JSON.parse(req.body);
  const tool = shellTool(body.tools);
  const result = toolResult(body);
  const start = {
    id: 'msg_up_1', type: 'message', role: 'assistant', model: body.model, content: [], stop_reason: null, stop_sequence: null,
    usage: { input_tokens: 20, output_tokens: 1, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 },
  };
  const events = [event('message_start', { message: start })];
  if (tool && !result) {
    const input = JSON.stringify({ command: 'ls', description: 'List the files' });
    events.push(
      event('content_block_start', { index: 0, content_block: { type: 'tool_use', id: 'toolu_gatrix_1', name: tool.name, input: {} } }),
      event('content_block_delta', { index: 0, delta: { type: 'input_json_delta', partial_json: input.slice(0, 9) } }),
      event('content_block_delta', { index: 0, delta: { type: 'input_json_delta', partial_json: input.slice(9) } }),
      event('content_block_stop', { index: 0 }),
      event('message_delta', { delta: { stop_reason: 'tool_use', stop_sequence: null }, usage: { output_tokens: 12 } }),
    );
  } else {
    const text = result ? `Files: ${JSON.stringify(result.content).includes('hello.txt') ? 'hello.txt' : 'none seen'}` : 'no shell tool offered';
    events.push(
      event('content_block_start', { index: 0, content_block: { type: 'text', text: '' } }),
      event('ping', {}),
      event('content_block_delta', { index: 0, delta: { type: 'text_delta', text } }),
      event('content_block_stop', { index: 0 }),
      event('message_delta', { delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: 4 } }),
    );
  }
  events.push(event('message_stop', {}));
  res.writeHead(200, { 'content-type': 'text/event-stream', 'request-id': 'req_up_1' });
  res.end(events.join(''));
}

// Every run uses the same folders, so that the system prompt (which names the working folder) and
// the metadata (a device id the CLI keeps in its home) read the same direct and through Gatrix,
// and the bodies can be compared.
const SCRATCH = path.join(os.tmpdir(), `gatrix-claude-run-${process.pid}`);
const HOME = path.join(SCRATCH, 'home');
const WORK = path.join(SCRATCH, 'work');

// One `claude -p` run against `base`; resolves with its exit code, output and duration.
async function runClaude(bin, base, { traffic }) {
  fs.rmSync(WORK, { recursive: true, force: true });
  fs.mkdirSync(HOME, { recursive: true });
  fs.mkdirSync(WORK);
  fs.writeFileSync(path.join(WORK, 'hello.txt'), 'hi\n');
  // Nothing of the caller's own setup (a real key, another base URL, a proxy) reaches the CLI.
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/^(ANTHROPIC_|CLAUDE|https?_proxy$|HTTPS?_PROXY$)/.test(k)));
  Object.assign(env, { HOME, ANTHROPIC_BASE_URL: base, ANTHROPIC_API_KEY: 'sk-ant-gatrix-dummy', NO_PROXY: '127.0.0.1' });
  if (!traffic) env.CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC = '1';
  return runCommand(bin, ['-p', 'list the files in this folder', '--model', MODEL, '--allowedTools', 'Bash'], { cwd: WORK, env });
}

// A body with what differs from run to run by design (the session id, a UUID) taken out.
function comparable(request) {
  return request.body.replace(/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/g, '<uuid>');
}

// A body with the texts Gatrix may shorten (the user's texts and tool results) blanked out, as JSON.
function unshortenable(text) {
  const body = JSON.parse(text);
  const blank = (content) => (typeof content === 'string' ? '<text>' : content.map((b) => (b.type === 'text' ? { ...b, text: '<text>' } : b)));
  for (const m of body.messages) {
    if (m.role !== 'user') continue;
    m.content = blank(m.content);
    if (Array.isArray(m.content)) {
      m.content = m.content.map((b) => (b.type === 'tool_result' && b.content !== undefined ? { ...b, content: blank(b.content) } : b));
    }
  }
  return JSON.stringify(body);
}

// Where two bodies first part, with a little of each around it; empty when they are equal.
function firstDifference(a, b) {
  if (a === b) return '';
  let i = 0;
  while (i < a.length && i < b.length && a[i] === b[i]) i++;
  const around = (s) => JSON.stringify(s.slice(Math.max(0, i - 80), i + 80));
  return `at byte ${i} of ${a.length} -> ${b.length}: ${around(a)} -> ${around(b)}`;
}


const PROTOCOL_HEADERS = ['x-api-key', 'anthropic-version', 'anthropic-beta'];
const CONFIGS = ['config/default.yaml', 'config/examples/coding-assistant.yaml'];

describe('Claude Code', { skip: enabled ? false : 'set GATRIX_E2E_CLAUDE=1 to run it' }, () => {
  for (const traffic of [false, true]) {
    test(`completes a shell-tool task through Gatrix as it does direct, non-essential traffic ${traffic ? 'on' : 'off'}`, { timeout: 600000 }, async (t) => {
      const bin = await claudeBinary();
      const upstream = await startFake(upstreamHandler);
      // The local model calls every request SHELL, an intent both configurations keep local: a
      // request that offers tools must reach the upstream all the same.
      const llm = await startFakeLlm('SHELL');
      const messagesOf = () => upstream.requests.filter((r) => /^\/v1\/messages(\?|$)/.test(r.url));
      try {
        const direct = await runClaude(bin, upstream.base.replace(/\/v1$/, ''), { traffic });
        assert.equal(direct.code, 0, direct.output);
        assert.match(direct.output, /Files: hello\.txt/);
        const directMessages = messagesOf();
        assert.equal(directMessages.length, 2, JSON.stringify(upstream.requests.map((r) => `${r.method} ${r.url}`)));
        t.diagnostic(`direct: ${direct.ms} ms; upstream saw ${upstream.requests.map((r) => `${r.method} ${r.url}`).join(', ')}`);

        for (const file of CONFIGS) {
          upstream.requests.length = 0;
          llm.requests.length = 0;
          const gatrix = await startGatrix({
            // The chat-completions upstream is the fake too, under a prefix of its own, so that a
            // request sent down the wrong road shows.
            configText: (port) => shippedConfig(file, port, {
              anthropicUpstream: upstream.base,
              upstream: upstream.base.replace(/\/v1$/, '/openai/v1'),
              llmEndpoint: `${llm.base}/chat/completions`,
            }),
          });
          try {
            const through = await runClaude(bin, gatrix.base, { traffic });
            const log = gatrix.output();
            assert.equal(through.code, 0, `${file}\n${through.output}\n${log}`);
            assert.equal(through.output.trim(), direct.output.trim(), file);
            const seen = messagesOf();
            t.diagnostic(`${file}: ${through.ms} ms; upstream saw ${upstream.requests.map((r) => `${r.method} ${r.url}`).join(', ')}`);
            assert.deepEqual(seen.map((r) => `${r.method} ${r.url}`), directMessages.map((r) => `${r.method} ${r.url}`), file);
            // Gatrix answers the connectivity check itself; nothing else of the CLI's is lost.
            assert.deepEqual(upstream.requests.filter((r) => !seen.includes(r)).map((r) => `${r.method} ${r.url}`), [], file);

            for (const [i, r] of seen.entries()) {
              for (const name of PROTOCOL_HEADERS) assert.equal(r.headers[name], directMessages[i].headers[name], `${file}: ${name}`);
              const differences = headerDifferences(directMessages[i].headers, r.headers, ['x-claude-code-session-id']);
              if (differences.length) t.diagnostic(`${file}, request ${i + 1}, headers: ${differences.join('; ')}`);
              if (file.endsWith('default.yaml')) {
                // Streams are relayed untouched with the defaults: the CLI's bytes, as it wrote them.
                assert.equal(firstDifference(comparable(directMessages[i]), comparable(r)), '', `${file}: body of request ${i + 1}`);
              } else {
                // Pre-processed: only shortened texts may differ.
                const difference = firstDifference(comparable(directMessages[i]), comparable(r));
                if (difference) t.diagnostic(`${file}, request ${i + 1}: body differs ${difference}`);
                assert.equal(firstDifference(unshortenable(comparable(directMessages[i])), unshortenable(comparable(r))), '', `${file}: body of request ${i + 1}`);
              }
            }
            // The agent's loop (the call, its result) reached the upstream whole.
            const last = JSON.parse(seen[1].body);
            const call = last.messages.flatMap((m) => (Array.isArray(m.content) ? m.content : [])).find((b) => b.type === 'tool_use');
            assert.deepEqual(call?.input, { command: 'ls', description: 'List the files' }, file);
            assert.equal(toolResult(last)?.tool_use_id, 'toolu_gatrix_1', file);
            assert.match(JSON.stringify(toolResult(last).content), /hello\.txt/, file);
            // Both requests were Gatrix's own and none was answered locally (tools are offered).
            await gatrix.waitForOutput((o) => (o.match(/Messages request: model=claude-gatrix-test/g) ?? []).length >= 2);
            assert.equal((gatrix.output().match(/Messages request: model=claude-gatrix-test/g) ?? []).length, 2, `${file}\n${gatrix.output()}`);
            assert.doesNotMatch(gatrix.output(), /Local: true|WARN|ERROR/, file);
            // Streams are classified only where the configuration says so, and then on the user's words.
            const asked = llm.requests.map((r) => JSON.parse(r.body).messages.at(-1).content);
            assert.equal(asked.length, file.endsWith('default.yaml') ? 0 : 2, file);
            for (const prompt of asked) {
              assert.match(prompt, /User request:\n[^]*list the files in this folder/, file);
              t.diagnostic(`${file}: the classifier was asked about ${prompt.length - prompt.indexOf('User request:')} characters, Claude Code's <system-reminder> ${prompt.includes('<system-reminder>') ? 'among them' : 'left out'}`);
            }
            for (const line of gatrix.output().split('\n').filter(Boolean)) t.diagnostic(`${file} log: ${line.slice(0, 300)}`);
          } finally {
            await gatrix.stop();
          }
        }
      } finally {
        await upstream.close();
        await llm.close();
        fs.rmSync(SCRATCH, { recursive: true, force: true });
      }
    });
  }
});
