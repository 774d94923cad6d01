// The Anthropic Messages API through the built binary, driven by the official SDK against a fake
// upstream that answers like the real API.

import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import Anthropic from '@anthropic-ai/sdk';

import { completion, curl, sendJson, startStack } from './helpers.mjs';

const CLASSIFIER_SYSTEM_PROMPT = 'You are a JSON-only response bot. Respond with valid JSON only, no markdown.';
const LOCAL_TEXT = 'Task handled locally by GATRIX.';
const SIGNATURE = 'EqQBCkYIBxgCKkBjb3JyZWN0IGhvcnNlIGJhdHRlcnkgc3RhcGxl+/=';
const BASH_TOOL = {
  name: 'bash',
  description: 'Run a shell command',
  input_schema: { type: 'object', properties: { command: { type: 'string' } }, required: ['command'] },
};

function apiMessage(content, stopReason = 'end_turn') {
  return {
    id: 'msg_up_1',
    type: 'message',
    role: 'assistant',
    model: 'claude-up',
    content,
    stop_reason: stopReason,
    stop_sequence: null,
    usage: { input_tokens: 12, output_tokens: 3, cache_creation_input_tokens: 0, cache_read_input_tokens: 4 },
  };
}

function event(type, data) {
  return `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;
}

// The events the API streams for a one-block text answer, the text in two deltas.
function apiEvents(text) {
  const start = apiMessage([], null);
  return [
    event('message_start', { message: { ...start, usage: { ...start.usage, output_tokens: 1 } } }),
    event('content_block_start', { index: 0, content_block: { type: 'text', text: '' } }),
    event('ping', {}),
    event('content_block_delta', { index: 0, delta: { type: 'text_delta', text: text.slice(0, 5) } }),
    event('content_block_delta', { index: 0, delta: { type: 'text_delta', text: text.slice(5) } }),
    event('content_block_stop', { index: 0 }),
    event('message_delta', { delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: 3 } }),
    event('message_stop', {}),
  ];
}

// Answers /v1/messages as the API does: a tool call while the conversation has no tool result and
// tools are offered, otherwise a text; a 429 for the model "rate-limited"; count_tokens a count.
function upstreamHandler(req, res) {
  const headers = { 'request-id': 'req_up_1', 'anthropic-ratelimit-requests-remaining': '99', 'x-not-returned': '1' };
  if (req.url.startsWith('/v1/messages/count_tokens')) return sendJson(res, 200, { input_tokens: 42 }, headers);
  if (!req.url.match(/^\/v1\/messages(\?|$)/)) return sendJson(res, 404, { type: 'error', error: { type: 'not_found_error', message: req.url } });
  const body = JSON.parse(req.body);
  if (body.model === 'rate-limited') {
    return sendJson(res, 429, { type: 'error', error: { type: 'rate_limit_error', message: 'slow down' } }, {
      ...headers,
      'retry-after': '7',
    });
  }
  const results = body.messages.some((m) => Array.isArray(m.content) && m.content.some((b) => b.type === 'tool_result'));
  if (body.tools?.length && !results) {
    return sendJson(res, 200, apiMessage([{ type: 'tool_use', id: 'toolu_1', name: 'bash', input: { command: 'ls' } }], 'tool_use'), headers);
  }
  if (!body.stream) return sendJson(res, 200, apiMessage([{ type: 'text', text: 'from upstream' }]), headers);
  res.writeHead(200, { 'content-type': 'text/event-stream', ...headers });
  for (const e of apiEvents('from upstream')) res.write(e);
  res.end();
}

describe('the Messages API through Gatrix', () => {
  let stack;
  let llm;
  let upstream;
  let gatrix;
  let intent = 'SHELL';
  const sent = [];  // the bodies the SDK sent, as it sent them
  const sentHeaders = [];

  // The SDK's own fetch, keeping each body and the headers it sends.
  const recordingFetch = (url, init) => {
    if (typeof init?.body === 'string') {
      sent.push(init.body);
      sentHeaders.push(new Headers(init.headers));
    }
    return fetch(url, init);
  };
  // The credentials and protocol headers the SDK sent arrived as they were sent.
  const assertProtocolHeaders = (received, index) => {
    const names = [...sentHeaders[index].keys()].filter((n) => n === 'authorization' || n === 'x-api-key' || n.startsWith('anthropic-'));
    assert.ok(names.includes('anthropic-version') && names.includes('authorization'), names.join());
    for (const name of names) assert.equal(received.headers[name], sentHeaders[index].get(name), name);
  };
  const client = () => new Anthropic({ apiKey: 'sk-ant-test', baseURL: gatrix.base, maxRetries: 0, timeout: 20000, fetch: recordingFetch });
  const forwarded = () => upstream.requests.filter((r) => r.url.startsWith('/v1/messages'));

  before(async () => {
    stack = await startStack({
      llmHandler: (req, res) => {
        assert.equal(JSON.parse(req.body).messages[0].content, CLASSIFIER_SYSTEM_PROMPT);
        sendJson(res, 200, completion(JSON.stringify({ intent, confidence: 0.95, reasoning: 'fake' }), 'local'));
      },
      upstreamHandler,
      anthropic: true,
      extra: { server: ['preprocess-streams: true'] },
    });
    ({ llm, upstream, gatrix } = stack);
  });
  after(() => stack.stop());
  beforeEach(() => {
    sent.length = 0;
    sentHeaders.length = 0;
    upstream.requests.length = 0;
  });

  test('a first short question routed local_only is answered locally, whole and streamed', async () => {
    intent = 'SHELL';
    const params = { model: 'claude-test', max_tokens: 64, messages: [{ role: 'user', content: 'list the files' }] };
    const whole = await client().messages.create(params);
    assert.deepEqual(whole, {
      content: [{ text: LOCAL_TEXT, type: 'text' }],
      id: 'msg_gatrix_local',
      model: 'local-test-model',
      role: 'assistant',
      stop_reason: 'end_turn',
      stop_sequence: null,
      type: 'message',
      usage: { input_tokens: 10, output_tokens: 5 },
    });

    const final = await client().messages.stream(params).finalMessage();
    assert.deepEqual(final.content, [{ type: 'text', text: LOCAL_TEXT }]);
    assert.equal(final.stop_reason, 'end_turn');
    assert.equal(final.id, 'msg_gatrix_local');
    assert.deepEqual(final.usage, { input_tokens: 10, output_tokens: 5 });

    const types = [];
    for await (const e of await client().messages.create({ ...params, stream: true })) types.push(e.type);
    assert.deepEqual(types, ['message_start', 'content_block_start', 'content_block_delta', 'content_block_stop', 'message_delta', 'message_stop']);
    assert.equal(forwarded().length, 0);
  });

  test('a forwarded request reaches the upstream byte for byte with its headers, whole and streamed', async () => {
    intent = 'ARCHITECTURE';
    const params = {
      model: 'claude-test',
      max_tokens: 64,
      system: [{ type: 'text', text: 'You are terse.', cache_control: { type: 'ephemeral' } }],
      metadata: { user_id: 'u-1' },
      messages: [{ role: 'user', content: [{ type: 'text', text: 'design the cache layer', cache_control: { type: 'ephemeral' } }] }],
    };
    const response = await client().messages.create(params, {
      headers: { 'anthropic-beta': 'prompt-caching-2024-07-31', 'x-api-key': 'sk-ant-key' },
    });
    assert.deepEqual(response.content, [{ type: 'text', text: 'from upstream' }]);
    assert.equal(response._request_id, 'req_up_1');
    const final = await client().messages.stream(params).finalMessage();
    assert.deepEqual(final.content, [{ type: 'text', text: 'from upstream' }]);
    assert.equal(final.stop_reason, 'end_turn');
    assert.deepEqual(final.usage, { input_tokens: 12, output_tokens: 3, cache_creation_input_tokens: 0, cache_read_input_tokens: 4 });

    const seen = forwarded();
    assert.equal(seen.length, 2);
    assert.deepEqual(seen.map((r) => r.body), sent);
    seen.forEach((r, i) => {
      assert.equal(r.url, '/v1/messages');
      assertProtocolHeaders(r, i);
    });
    assert.equal(seen[0].headers['anthropic-beta'], 'prompt-caching-2024-07-31');
    assert.equal(seen[0].headers['x-api-key'], 'sk-ant-key');
  });

  test('the answer headers of the protocol come back, the others do not', async () => {
    intent = 'ARCHITECTURE';
    const { response } = await client()
      .messages.create({ model: 'claude-test', max_tokens: 8, messages: [{ role: 'user', content: 'design it' }] })
      .withResponse();
    assert.equal(response.headers.get('request-id'), 'req_up_1');
    assert.equal(response.headers.get('anthropic-ratelimit-requests-remaining'), '99');
    assert.equal(response.headers.get('x-not-returned'), null);
  });

  test('a tool loop is never answered locally and reaches the upstream unchanged', async () => {
    intent = 'SHELL';  // the keyword intent of "list the files": local_only, held back by the tools
    const messages = [{ role: 'user', content: 'list the files' }];
    const first = await client().messages.create({ model: 'claude-test', max_tokens: 64, tools: [BASH_TOOL], messages });
    assert.equal(first.stop_reason, 'tool_use');
    messages.push({ role: 'assistant', content: first.content });
    messages.push({
      role: 'user',
      content: [{ type: 'tool_result', tool_use_id: first.content[0].id, content: 'a.txt\nb.txt' }, { type: 'text', text: 'thanks' }],
    });
    const second = await client().messages.create({ model: 'claude-test', max_tokens: 64, tools: [BASH_TOOL], messages });
    assert.deepEqual(second.content, [{ type: 'text', text: 'from upstream' }]);
    assert.deepEqual(forwarded().map((r) => r.body), sent);
    assert.equal(sent.length, 2);
    assert.match(await gatrix.waitForOutput(/Route: local_then_remote, Local: false[\s\S]*Route: local_then_remote, Local: false/),
      /Route: local_then_remote, Local: false/);
  });

  test('thinking blocks with their signatures, redacted thinking and cache_control reach the upstream as sent', async () => {
    intent = 'ARCHITECTURE';
    await client().messages.create({
      model: 'claude-test',
      max_tokens: 2048,
      thinking: { type: 'enabled', budget_tokens: 1024 },
      messages: [
        { role: 'user', content: 'design a queue' },
        {
          role: 'assistant',
          content: [
            { type: 'thinking', thinking: 'A ring buffer would do.', signature: SIGNATURE },
            { type: 'redacted_thinking', data: 'ZW5jcnlwdGVk' },
            { type: 'text', text: 'Use a ring buffer.' },
          ],
        },
        { role: 'user', content: [{ type: 'text', text: 'and its size?', cache_control: { type: 'ephemeral', ttl: '1h' } }] },
      ],
    });
    assert.equal(forwarded().length, 1);
    assert.equal(forwarded()[0].body, sent[0]);
    assert.ok(forwarded()[0].body.includes(`"signature":"${SIGNATURE}"`));
  });

  test('a long repeated paste is shortened in place, every other byte is the client\'s', async () => {
    intent = 'ARCHITECTURE';
    const line = 'the same line, again and again';
    const text = ['design it', ...Array(24).fill(line)].join('\n');
    await client().messages.create({
      model: 'claude-test',
      max_tokens: 64,
      system: 'keep it short',
      messages: [{ role: 'user', content: [{ type: 'text', text, cache_control: { type: 'ephemeral' } }] }],
    });
    const shortened = `design it\n${line}\n[Gatrix: 23 more copies of the line above left out]`;
    assert.equal(forwarded()[0].body, sent[0].replace(JSON.stringify(text), JSON.stringify(shortened)));
  });

  test('Gatrix\'s own refusal is the SDK\'s BadRequestError', async () => {
    await assert.rejects(
      client().messages.create({ model: 'claude-test', max_tokens: 8, messages: [{ role: 'tool', content: 'x' }] }),
      (err) => {
        assert.ok(err instanceof Anthropic.BadRequestError, String(err));
        assert.equal(err.status, 400);
        assert.equal(err.error.type, 'error');
        assert.equal(err.error.error.type, 'invalid_request_error');
        assert.match(err.error.error.message, /unknown variant `tool`/);
        return true;
      },
    );
    const notJson = await curl(['-X', 'POST', '-H', 'content-type: application/json', '--data-binary', '{"model":', `${gatrix.base}/v1/messages`]);
    assert.equal(notJson.status, 400);
    assert.equal(JSON.parse(notJson.body).error.type, 'invalid_request_error');
    assert.equal(forwarded().length, 0);
  });

  test('a 429 with retry-after is the SDK\'s RateLimitError', async () => {
    intent = 'ARCHITECTURE';
    await assert.rejects(
      client().messages.create({ model: 'rate-limited', max_tokens: 8, messages: [{ role: 'user', content: 'design it' }] }),
      (err) => {
        assert.ok(err instanceof Anthropic.RateLimitError, String(err));
        assert.equal(err.headers.get('retry-after'), '7');
        assert.equal(err.requestID, 'req_up_1');
        assert.equal(err.error.error.message, 'slow down');
        return true;
      },
    );
  });

  test('countTokens is relayed to the Anthropic base with the protocol headers, whatever other-paths says', async () => {
    const counted = await client().messages.countTokens({ model: 'claude-test', messages: [{ role: 'user', content: 'hello' }] });
    assert.equal(counted.input_tokens, 42);
    const seen = forwarded();
    assert.equal(seen.length, 1);
    assert.equal(seen[0].url, '/v1/messages/count_tokens');
    assertProtocolHeaders(seen[0], 0);
    assert.equal(seen[0].body, sent[0]);
  });

  test('the connectivity check of the CLI is answered', async () => {
    for (const method of ['HEAD', 'GET']) {
      const res = await fetch(`${gatrix.base}/api/hello`, { method });
      assert.equal(res.status, 200, method);
      assert.equal(await res.text(), '');
    }
  });
});
