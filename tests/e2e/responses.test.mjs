// The Responses API through the built binary, driven by the official openai SDK against a fake
// upstream that answers like the real API (a Response object, or its event stream).

import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import OpenAI from 'openai';

import { completion, curl, responsesUpstream, sendJson, startStack } from './helpers.mjs';

const LOCAL_TEXT = 'Task handled locally by GATRIX.';
const SHELL_TOOL = {
  type: 'function',
  name: 'shell',
  description: 'Run a shell command',
  parameters: { type: 'object', properties: { command: { type: 'string' } }, required: ['command'] },
  strict: false,
};

// Every answer of the fake upstream, as it sent it.
const answers = [];
const upstreamHandler = responsesUpstream(answers);

describe('the Responses API through Gatrix', () => {
  let stack;
  let llm;
  let upstream;
  let gatrix;
  let intent = 'SHELL';
  const sent = []; // the bodies the SDK sent, as it sent them

  const recordingFetch = (url, init) => {
    if (typeof init?.body === 'string') sent.push(init.body);
    return fetch(url, init);
  };
  const client = () => new OpenAI({ apiKey: 'sk-resp', baseURL: gatrix.url, maxRetries: 0, timeout: 20000, fetch: recordingFetch });
  const forwarded = () => upstream.requests.filter((r) => r.url.startsWith('/v1/responses'));

  before(async () => {
    stack = await startStack({
      llmHandler: (req, res) =>
        sendJson(res, 200, completion(JSON.stringify({ intent, confidence: 0.95, reasoning: 'fake' }), 'local')),
      upstreamHandler,
      extra: { server: ['preprocess-streams: true'], passthrough: ['response-headers: ["retry-after", "x-ratelimit-remaining-requests"]'] },
    });
    ({ llm, upstream, gatrix } = stack);
  });
  after(() => stack.stop());
  beforeEach(() => {
    sent.length = 0;
    answers.length = 0;
    upstream.requests.length = 0;
  });

  test('a first short question routed local_only is answered locally: output_text, the stream helper, the events', async () => {
    intent = 'SHELL';
    const started = Math.floor(Date.now() / 1000);
    const params = { model: 'gpt-test', input: 'list the files' };
    const whole = await client().responses.create(params);
    assert.equal(whole.output_text, LOCAL_TEXT);
    assert.equal(whole.id, 'gatrix-local');
    assert.equal(whole.object, 'response');
    assert.equal(whole.status, 'completed');
    assert.equal(whole.model, 'local-test-model');
    assert.ok(whole.created_at >= started && whole.created_at <= started + 5, String(whole.created_at));
    assert.deepEqual(whole.output, [{
      content: [{ annotations: [], text: LOCAL_TEXT, type: 'output_text' }],
      id: 'gatrix-local-msg',
      role: 'assistant',
      status: 'completed',
      type: 'message',
    }]);
    assert.equal(whole.usage.input_tokens, 10);
    assert.equal(whole.usage.output_tokens, 5);
    assert.equal(whole.usage.total_tokens, 15);

    const stream = client().responses.stream(params);
    const deltas = [];
    stream.on('response.output_text.delta', (e) => deltas.push(e.snapshot));
    const final = await stream.finalResponse();
    assert.deepEqual(deltas, [LOCAL_TEXT]);
    assert.equal(final.status, 'completed');
    assert.equal(final.output[0].content[0].text, LOCAL_TEXT);
    assert.equal(final.usage.total_tokens, 15);

    const events = [];
    for await (const e of await client().responses.create({ ...params, stream: true })) events.push(e);
    assert.deepEqual(events.map((e) => e.type), [
      'response.created', 'response.in_progress', 'response.output_item.added', 'response.content_part.added',
      'response.output_text.delta', 'response.output_text.done', 'response.content_part.done',
      'response.output_item.done', 'response.completed',
    ]);
    assert.deepEqual(events.map((e) => e.sequence_number), [0, 1, 2, 3, 4, 5, 6, 7, 8]);
    assert.equal(events[4].delta, LOCAL_TEXT);
    assert.equal(forwarded().length, 0);
  });

  test('a forwarded answer is the upstream\'s byte for byte, whole and streamed, and the request the client\'s', async () => {
    intent = 'ARCHITECTURE';
    const params = {
      model: 'gpt-test',
      instructions: 'You are terse.',
      input: [{ role: 'user', content: [{ type: 'input_text', text: 'design the cache layer' }] }],
      reasoning: { effort: 'low' },
      store: false,
      include: ['reasoning.encrypted_content'],
      metadata: { k: 'v' },
    };
    const raw = await client().responses.create(params).asResponse();
    assert.equal(raw.status, 200);
    assert.equal(await raw.text(), answers[0]);
    const parsed = await client().responses.create(params);
    assert.equal(parsed.output_text, 'from upstream');

    const streamed = await client().responses.create({ ...params, stream: true }).asResponse();
    assert.equal(streamed.headers.get('content-type'), 'text/event-stream');
    assert.equal(await streamed.text(), answers[2]);
    const final = await client().responses.stream(params).finalResponse();
    assert.equal(final.output[0].content[0].text, 'from upstream');
    assert.equal(final.usage.input_tokens_details.cached_tokens, 4);

    const seen = forwarded();
    assert.equal(seen.length, 4);
    assert.deepEqual(seen.map((r) => r.body), sent);
    for (const r of seen) assert.equal(r.headers.authorization, 'Bearer sk-resp');
    assert.deepEqual(Object.keys(seen[0].headers).filter((h) => h.startsWith('x-stainless')), []);
  });

  test('a function-calling loop is never answered locally and reaches the upstream intact', async () => {
    intent = 'SHELL'; // local_only by its intent, held back by the tools and the tool turns
    const input = [{ role: 'user', content: 'list the files' }];
    const first = await client().responses.create({ model: 'gpt-test', tools: [SHELL_TOOL], input, store: false });
    const call = first.output.find((item) => item.type === 'function_call');
    assert.equal(call.name, 'shell');
    input.push(call);
    input.push({ type: 'function_call_output', call_id: call.call_id, output: 'a.txt\nb.txt\n' });
    const second = await client().responses.create({ model: 'gpt-test', tools: [SHELL_TOOL], input, store: false });
    assert.equal(second.output_text, 'from upstream');
    assert.equal(sent.length, 2);
    assert.deepEqual(forwarded().map((r) => r.body), sent);
    assert.match(await gatrix.waitForOutput(/Route: local_then_remote, Local: false[\s\S]*Route: local_then_remote, Local: false/),
      /Route: local_then_remote, Local: false/);
  });

  test('a long repeated paste is shortened in place, every other byte is the client\'s', async () => {
    intent = 'ARCHITECTURE';
    const line = 'the same line, again and again';
    const text = ['design it', ...Array(24).fill(line)].join('\n');
    const rules = ['rules', ...Array(24).fill('a rule, said again')].join('\n');
    const output = ['x', ...Array(24).fill('an output line')].join('\n');
    await client().responses.create({
      model: 'gpt-test',
      instructions: rules, // never shortened
      input: [
        { role: 'user', content: 'first' },
        { type: 'function_call', call_id: 'c', name: 'shell', arguments: '{}' },
        { type: 'function_call_output', call_id: 'c', output }, // text-compression.tool-results is off
        { role: 'user', content: [{ type: 'input_text', text }, { type: 'input_image', image_url: 'data:image/png;base64,AAAA' }] },
      ],
    });
    const shortened = `design it\n${line}\n[Gatrix: 23 more copies of the line above left out]`;
    assert.equal(forwarded()[0].body, sent[0].replace(JSON.stringify(text), JSON.stringify(shortened)));
    assert.ok(forwarded()[0].body.includes(JSON.stringify(rules)) && forwarded()[0].body.includes(JSON.stringify(output)));
  });

  test('Gatrix\'s own refusals are the SDK\'s BadRequestError and UnprocessableEntityError', async () => {
    await assert.rejects(client().responses.create({ model: 'gpt-test', input: 42 }), (err) => {
      assert.ok(err instanceof OpenAI.UnprocessableEntityError, String(err));
      assert.equal(err.status, 422);
      assert.equal(err.type, 'invalid_request_error');
      assert.equal(err.param, 'input');
      assert.match(err.message, /expected a string or a list of input items/);
      return true;
    });
    await assert.rejects(client().responses.create({ model: 'gpt-test', input: ['hi'] }), (err) => {
      assert.ok(err instanceof OpenAI.UnprocessableEntityError, String(err));
      assert.equal(err.param, 'input[0]');
      return true;
    });
    const notJson = await curl(['-X', 'POST', '-H', 'content-type: application/json', '--data-binary', '{"model":', `${gatrix.base}/v1/responses`]);
    assert.equal(notJson.status, 400);
    assert.equal(JSON.parse(notJson.body).error.type, 'invalid_request_error');
    assert.match(JSON.parse(notJson.body).error.message, /^Failed to parse the request body as JSON: /);
    assert.equal(forwarded().length, 0);
  });

  test('a 429 is the SDK\'s RateLimitError with the listed headers', async () => {
    intent = 'ARCHITECTURE';
    await assert.rejects(client().responses.create({ model: 'rate-limited', input: 'design it' }), (err) => {
      assert.ok(err instanceof OpenAI.RateLimitError, String(err));
      assert.equal(err.status, 429);
      assert.equal(err.code, 'rate_limit_exceeded');
      assert.match(err.message, /slow down/);
      assert.equal(err.headers.get('retry-after'), '7');
      assert.equal(err.headers.get('x-ratelimit-remaining-requests'), '99');
      assert.equal(err.headers.get('x-not-returned'), null);
      return true;
    });
  });

  test('the Responses API\'s other paths stay the relay\'s: 404 while other-paths is off', async () => {
    const res = await curl([`${gatrix.base}/v1/responses/resp_1`]);
    assert.equal(res.status, 404);
    assert.equal(forwarded().length, 0);
  });
});

describe('Responses answered by the local model (routing.local-answers: llm)', () => {
  let stack;
  let llm;
  let upstream;
  let gatrix;
  let failing = false;
  const isClassification = (body) => body.messages[0]?.content?.startsWith('You are a JSON-only response bot');

  before(async () => {
    stack = await startStack({
      llmHandler: (req, res) => {
        const body = JSON.parse(req.body);
        if (isClassification(body)) return sendJson(res, 200, completion(JSON.stringify({ intent: 'SHELL', confidence: 0.95, reasoning: 'fake' }), 'local'));
        if (failing) return sendJson(res, 500, { error: { message: 'model crashed' } });
        sendJson(res, 200, completion('src: main.cpp', body.model));
      },
      upstreamHandler,
      extra: { server: ['preprocess-streams: true'], routing: ['local-answers: "llm"'] },
    });
    ({ llm, upstream, gatrix } = stack);
  });
  after(() => stack.stop());

  test('the local model reads the instructions and the messages as chat messages; its text comes back as a Response', async () => {
    failing = false;
    upstream.requests.length = 0;
    const client = new OpenAI({ apiKey: 'sk-resp', baseURL: gatrix.url, maxRetries: 0, timeout: 20000 });
    const params = {
      model: 'gpt-test',
      instructions: 'be brief',
      input: [{ role: 'developer', content: 'answer in one line' }, { role: 'user', content: [{ type: 'input_text', text: 'list the files in src' }] }],
    };
    const whole = await client.responses.create(params);
    assert.equal(whole.output_text, 'src: main.cpp');
    assert.equal(whole.model, 'local-test-model');
    const asked = llm.requests.at(-1);
    assert.equal(asked.headers.authorization, undefined);
    assert.deepEqual(JSON.parse(asked.body), {
      model: 'local-test-model',
      messages: [
        { role: 'system', content: 'be brief' },
        { role: 'developer', content: 'answer in one line' },
        { role: 'user', content: 'list the files in src' },
      ],
      stream: false,
    });
    const final = await client.responses.stream(params).finalResponse();
    assert.equal(final.output[0].content[0].text, 'src: main.cpp');
    assert.equal(upstream.requests.length, 0);
  });

  test('a local model that fails leaves the request to the upstream, with one WARN', async () => {
    failing = true;
    const before = gatrix.output().match(/WARN/g)?.length ?? 0;
    const client = new OpenAI({ apiKey: 'sk-resp', baseURL: gatrix.url, maxRetries: 0, timeout: 20000 });
    const answer = await client.responses.create({ model: 'gpt-test', input: 'list the files' });
    assert.equal(answer.output_text, 'from upstream');
    await gatrix.waitForOutput((text) => (text.match(/WARN/g)?.length ?? 0) > before);
    assert.equal((gatrix.output().match(/WARN/g)?.length ?? 0) - before, 1);
    assert.match(gatrix.output(), /WARN.*Local model could not answer/);
  });
});
