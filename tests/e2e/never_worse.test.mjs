// Pre-processing that never makes an agent's request worse, through the built binary with the
// keyword rules (no local model listening): local answers only for a conversation's first short
// question, and shortening that keeps what the model needs, the same on every turn.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import OpenAI from 'openai';

import { completion, freePort, sendJson, startFake, startGatrix } from './helpers.mjs';

const LOCAL_TEXT = 'Task handled locally by GATRIX.';
// The keyword rules route this SHELL, local_only.
const SHELL_ASK = 'run ls -la in the project folder';
const TOOL = { type: 'function', function: { name: 'bash', parameters: { type: 'object', properties: {} } } };

function sdk(baseURL) {
  return new OpenAI({ apiKey: 'sk-worse', baseURL, maxRetries: 0, timeout: 20000 });
}

async function post(base, body) {
  const res = await fetch(`${base}/chat/completions`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: 'Bearer sk-worse' },
    body: JSON.stringify(body),
  });
  return { status: res.status, json: await res.json() };
}

describe('local answers only where they serve', () => {
  let upstream;
  let closedLlm;
  const gatrix = {};
  before(async () => {
    upstream = await startFake((req, res) => {
      const body = JSON.parse(req.body);
      const wantsJson = body.response_format?.type === 'json_schema';
      sendJson(res, 200, completion(wantsJson ? '{"files":["a.txt","b.txt"]}' : 'from upstream'));
    });
    closedLlm = `http://127.0.0.1:${await freePort()}/v1/chat/completions`;
    gatrix.fixed = await startGatrix({ upstream: upstream.base, llm: closedLlm });
    gatrix.none = await startGatrix({
      upstream: upstream.base, llm: closedLlm, extra: { routing: ['local-max-user-bytes: 0'] },
    });
  });
  after(async () => {
    await gatrix.fixed?.stop();
    await gatrix.none?.stop();
    await upstream?.close();
  });

  test('a first short question is still answered locally', async () => {
    const before = upstream.requests.length;
    const got = await post(gatrix.fixed.url, { model: 'gpt-test', messages: [{ role: 'user', content: SHELL_ASK }] });
    assert.equal(got.status, 200);
    assert.equal(got.json.choices[0].message.content, LOCAL_TEXT);
    assert.equal(upstream.requests.length, before);
  });

  test('requests a local answer cannot serve reach the upstream as sent', async () => {
    const ask = { role: 'user', content: SHELL_ASK };
    const cases = [
      ['tools offered', { messages: [ask], tools: [TOOL] }],
      ['legacy functions offered', { messages: [ask], functions: [TOOL.function] }],
      ['a tool turn', {
        messages: [
          ask,
          { role: 'assistant', content: null, tool_calls: [{ id: 'c1', type: 'function', function: { name: 'bash', arguments: '{}' } }] },
          { role: 'tool', tool_call_id: 'c1', content: 'a.txt\nb.txt' },
          ask,
        ],
      }],
      ['structured output', {
        messages: [ask],
        response_format: { type: 'json_schema', json_schema: { name: 'files', schema: { type: 'object' } } },
      }],
      ['an earlier assistant turn', { messages: [ask, { role: 'assistant', content: 'Which folder?' }, ask] }],
      ['a long task text', { messages: [{ role: 'user', content: `${SHELL_ASK}\n${'Details of the task. '.repeat(100)}` }] }],
    ];
    for (const [name, fields] of cases) {
      const body = { model: 'gpt-test', ...fields };
      const before = upstream.requests.length;
      const got = await post(gatrix.fixed.url, body);
      assert.equal(got.status, 200, name);
      assert.notEqual(got.json.choices[0].message.content, LOCAL_TEXT, name);
      assert.equal(upstream.requests.length, before + 1, name);
      assert.deepEqual(JSON.parse(upstream.requests.at(-1).body), body, name);
    }
    assert.match(await gatrix.fixed.waitForOutput(/Route: local_then_remote, Local: false/), /local_then_remote/);
  });

  test('with local-max-user-bytes 0 nothing is answered locally', async () => {
    const before = upstream.requests.length;
    const got = await post(gatrix.none.url, { model: 'gpt-test', messages: [{ role: 'user', content: SHELL_ASK }] });
    assert.equal(got.json.choices[0].message.content, 'from upstream');
    assert.equal(upstream.requests.length, before + 1);
  });

  test('the SDK parse() of a shell-sounding prompt gets the upstream parsed object', async () => {
    const parsed = await sdk(gatrix.fixed.url).chat.completions.parse({
      model: 'gpt-test',
      messages: [{ role: 'user', content: 'list the files with ls' }],
      response_format: {
        type: 'json_schema',
        json_schema: {
          name: 'files', strict: true,
          schema: { type: 'object', properties: { files: { type: 'array', items: { type: 'string' } } }, required: ['files'], additionalProperties: false },
        },
      },
    });
    assert.deepEqual(parsed.choices[0].message.parsed, { files: ['a.txt', 'b.txt'] });
  });
});

describe('shortening that keeps what the model needs', () => {
  let upstream;
  let gatrix;
  before(async () => {
    upstream = await startFake((req, res) => sendJson(res, 200, completion('from upstream')));
    const closedLlm = `http://127.0.0.1:${await freePort()}/v1/chat/completions`;
    gatrix = await startGatrix({ upstream: upstream.base, llm: closedLlm });
  });
  after(async () => {
    await gatrix?.stop();
    await upstream?.close();
  });

  const log = [...Array.from({ length: 2999 }, (_, i) => `test_${i} PASSED`), 'Why does test_2998 pass but the build fail?'].join('\n');

  test('a long log keeps its beginning and its question at the end; other messages stay', async () => {
    const messages = [
      { role: 'system', content: Array.from({ length: 1500 }, (_, i) => `rule ${i}`).join('\n') },
      { role: 'user', content: log },
    ];
    await post(gatrix.url, { model: 'gpt-test', messages, temperature: 0 });
    const seen = JSON.parse(upstream.requests.at(-1).body);
    assert.equal(seen.messages[0].content, messages[0].content);
    const lines = seen.messages[1].content.split('\n');
    assert.equal(lines.length, 1001);
    assert.equal(lines[0], 'test_0 PASSED');
    assert.equal(lines[500], '[Gatrix: 2000 lines left out of the middle of this text]');
    assert.equal(lines.at(-1), 'Why does test_2998 pass but the build fail?');
    assert.equal(seen.temperature, 0);
  });

  test('a message is shortened the same on a later turn, and a repeat refers to it', async () => {
    const first = [{ role: 'user', content: log }];
    await post(gatrix.url, { model: 'gpt-test', messages: first });
    const firstSeen = JSON.parse(upstream.requests.at(-1).body).messages;

    const later = [...first, { role: 'assistant', content: 'Looking.' }, { role: 'user', content: `Again:\n${log}` }];
    await post(gatrix.url, { model: 'gpt-test', messages: later });
    const laterSeen = JSON.parse(upstream.requests.at(-1).body).messages;
    assert.deepEqual(laterSeen[0], firstSeen[0]);
    assert.equal(laterSeen[1].content, 'Looking.');
    assert.match(laterSeen[2].content, /^Again:\n\[Gatrix: \d+ lines left out, the same as lines 1-\d+ of message 1 \(user\) above\]\n/);
  });

  test('short texts, assistant and tool messages reach the upstream byte for byte', async () => {
    const body = JSON.stringify({
      model: 'gpt-test',
      messages: [
        { role: 'user', content: 'design a cache\nwith two levels' },
        { role: 'assistant', content: 'x\n'.repeat(50) },
        { role: 'user', content: 'and  spaces  kept' },
      ],
    });
    await fetch(`${gatrix.url}/chat/completions`, { method: 'POST', headers: { 'content-type': 'application/json' }, body });
    assert.equal(upstream.requests.at(-1).body, body);
  });
});
