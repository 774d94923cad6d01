// Pre-processed streams and answers written by the local model, through the built binary and the
// official SDK.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import OpenAI from 'openai';

import { completion, freePort, sendJson, sleep, sseChunk, startFake, startGatrix, startStack } from './helpers.mjs';

const CLASSIFIER_SYSTEM_PROMPT = 'You are a JSON-only response bot. Respond with valid JSON only, no markdown.';
const LOCAL_TEXT = 'Task handled locally by GATRIX.';
const UPSTREAM_EVENTS = [sseChunk({ role: 'assistant', content: '' }), sseChunk({ content: 'from upstream' }), sseChunk({}, 'stop'), 'data: [DONE]\n\n'];

function sdk(baseURL) {
  return new OpenAI({ apiKey: 'sk-pre', baseURL, maxRetries: 0, timeout: 20000 });
}

function isClassification(body) {
  return body.messages?.[0]?.content === CLASSIFIER_SYSTEM_PROMPT;
}

function classify(res, intent) {
  sendJson(res, 200, completion(JSON.stringify({ intent, confidence: 0.95, reasoning: 'fake' }), 'local'));
}

// An upstream that streams or answers whole, as asked.
function upstreamHandler(req, res) {
  const body = JSON.parse(req.body);
  if (!body.stream) return sendJson(res, 200, completion('from upstream'));
  res.writeHead(200, { 'content-type': 'text/event-stream' });
  for (const event of UPSTREAM_EVENTS) res.write(event);
  res.end();
}

async function collect(stream) {
  let text = '';
  let usage = null;
  for await (const part of stream) {
    text += part.choices[0]?.delta?.content ?? '';
    if (part.usage) usage = part.usage;
  }
  return { text, usage };
}

describe('pre-processed streams', () => {
  let stack;
  let intent = 'SHELL';
  before(async () => {
    stack = await startStack({
      llmHandler: async (req, res) => {
        if (intent === 'SLOW') await sleep(1500);
        classify(res, intent === 'SLOW' ? 'ARCHITECTURE' : intent);
      },
      upstreamHandler,
      extra: { server: ['preprocess-streams: true'] },
    });
  });
  after(() => stack.stop());

  test('a streamed request answered locally is reassembled by the SDK, with usage when asked', async () => {
    intent = 'SHELL';
    const client = sdk(stack.gatrix.url);
    const final = await client.chat.completions
      .stream({ model: 'gpt-test', messages: [{ role: 'user', content: 'list the files' }], stream_options: { include_usage: true } })
      .finalChatCompletion();
    assert.equal(final.choices[0].message.content, LOCAL_TEXT);
    assert.equal(final.choices[0].finish_reason, 'stop');
    assert.equal(final.id, 'gatrix-local');
    assert.equal(final.model, 'local-test-model');
    assert.deepEqual(final.usage, { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 });

    const plain = await collect(await client.chat.completions.create({
      model: 'gpt-test', messages: [{ role: 'user', content: 'list the files' }], stream: true,
    }));
    assert.deepEqual(plain, { text: LOCAL_TEXT, usage: null });
    assert.equal(stack.upstream.requests.length, 0);
    const order = /stream=true[\s\S]*Stage 1: Intent Classification[\s\S]*Intent: SHELL, Route: local_only, Local: true/;
    assert.match(await stack.gatrix.waitForOutput(order), order);
  });

  test('a streamed request that is forwarded arrives upstream shortened and streams back', async () => {
    intent = 'ARCHITECTURE';
    const paths = Array.from({ length: 30 }, (_, i) => `src/pkg/module_${i + 1}.py`);
    const pasted = ['design this', ...paths].join('\n');
    const got = await collect(await sdk(stack.gatrix.url).chat.completions.create({
      model: 'gpt-test', messages: [{ role: 'user', content: pasted }], stream: true, seed: 3,
    }));
    assert.equal(got.text, 'from upstream');
    const seen = JSON.parse(stack.upstream.requests.at(-1).body);
    assert.equal(seen.stream, true);
    assert.equal(seen.seed, 3);
    assert.equal(seen.messages[0].content,
      ['design this', ...paths.slice(0, 20), '[Gatrix: 10 more entries of this listing left out]'].join('\n'));
  });

  test('a client that leaves during the classification call leaves the upstream untouched', async () => {
    intent = 'SLOW';
    const before = stack.upstream.requests.length;
    const controller = new AbortController();
    const pending = sdk(stack.gatrix.url).chat.completions.create(
      { model: 'gpt-test', messages: [{ role: 'user', content: 'design it' }], stream: true },
      { signal: controller.signal },
    );
    await sleep(300);
    controller.abort();
    await assert.rejects(pending);
    await sleep(2000); // the classification answers after 1.5 s
    assert.equal(stack.upstream.requests.length, before);
  });
});

describe('answers written by the local model', () => {
  let upstream;
  let llm;
  let mode = 'answer';
  let gatrix;
  before(async () => {
    upstream = await startFake(upstreamHandler);
    llm = await startFake(async (req, res) => {
      const body = JSON.parse(req.body);
      if (isClassification(body)) return classify(res, 'SHELL');
      if (mode === 'fail') return sendJson(res, 500, { error: { message: 'model crashed' } });
      if (mode === 'hang') return; // never answers
      if (mode === 'garbage') {
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        return res.end('data: {not json\n\n');
      }
      if (!body.stream) return sendJson(res, 200, completion('src: main.cpp', body.model));
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.write(sseChunk({ role: 'assistant', content: 'src: ' }));
      if (mode === 'stall') return; // the stream begins, then nothing more comes
      res.write(sseChunk({ content: 'main.cpp' }));
      res.end('data: [DONE]\n\n');
    });
    gatrix = await startGatrix({
      upstream: upstream.base,
      llm: `${llm.base}/chat/completions`,
      timeoutSecs: 2,
      extra: { server: ['preprocess-streams: true'], routing: ['local-only-intents: [SHELL]', 'local-answers: "llm"'] },
    });
  });
  after(async () => {
    await gatrix.stop();
    await upstream.close();
    await llm.close();
  });

  test('plain and streamed requests are answered by the local model, without the client key', async () => {
    mode = 'answer';
    const client = sdk(gatrix.url);
    const plain = await client.chat.completions.create({ model: 'gpt-test', messages: [{ role: 'user', content: 'list the files in src' }], seed: 1 });
    assert.equal(plain.choices[0].message.content, 'src: main.cpp');
    const asked = llm.requests.at(-1);
    assert.equal(asked.headers.authorization, undefined);
    assert.deepEqual(JSON.parse(asked.body), { model: 'local-test-model', messages: [{ role: 'user', content: 'list the files in src' }], seed: 1 });

    const streamed = await collect(await client.chat.completions.create({
      model: 'gpt-test', messages: [{ role: 'user', content: 'list the files in src' }], stream: true,
    }));
    assert.equal(streamed.text, 'src: main.cpp');
    assert.equal(upstream.requests.length, 0);
  });

  test('a local model that fails or hangs leaves the request to the upstream, with one WARN', async () => {
    for (const failure of ['fail', 'hang', 'garbage']) {
      mode = failure;
      const before = gatrix.output().match(/WARN/g)?.length ?? 0;
      const answer = await sdk(gatrix.url).chat.completions.create({ model: 'gpt-test', messages: [{ role: 'user', content: 'list the files' }] });
      assert.equal(answer.choices[0].message.content, 'from upstream', failure);
      await gatrix.waitForOutput((text) => (text.match(/WARN/g)?.length ?? 0) > before);
      const warns = gatrix.output().match(/WARN.*Local model could not answer.*/g) ?? [];
      assert.equal((gatrix.output().match(/WARN/g)?.length ?? 0) - before, 1, failure);
      assert.ok(warns.length >= 1, failure);
    }
  });

  test('a local model that sends no head within llm.timeout-secs is given up then, not at the upstream time-out', async () => {
    const patient = await startGatrix({
      upstream: upstream.base,
      llm: `${llm.base}/chat/completions`,
      timeoutSecs: 60,
      extra: { routing: ['local-only-intents: [SHELL]', 'local-answers: "llm"'] },
    });
    try {
      mode = 'hang';
      const started = Date.now();
      const answer = await sdk(patient.url).chat.completions.create({ model: 'gpt-test', messages: [{ role: 'user', content: 'list the files' }] });
      const waited = Date.now() - started;
      assert.equal(answer.choices[0].message.content, 'from upstream');
      assert.ok(waited >= 4500 && waited < 15000, `waited ${waited} ms for llm.timeout-secs 5`);
      assert.match(await patient.waitForOutput(/Local model could not answer: no answer head within llm.timeout-secs \(5s\)/), /5s/);
    } finally {
      await patient.stop();
    }
  });

  test('a local model stream that stalls is cut at the time-out, never framed as complete', async () => {
    mode = 'stall';
    const stream = await sdk(gatrix.url).chat.completions.create({
      model: 'gpt-test', messages: [{ role: 'user', content: 'list the files in src' }], stream: true,
    });
    let text = '';
    await assert.rejects(async () => {
      for await (const part of stream) text += part.choices[0]?.delta?.content ?? '';
    });
    assert.equal(text, 'src: ');
    assert.match(await gatrix.waitForOutput(/WARN.*Local model answer broken after/), /Local model answer broken/);
  });

  test('a local model that cannot be reached leaves the request to the upstream', async () => {
    const down = await startGatrix({
      upstream: upstream.base,
      llm: `http://127.0.0.1:${await freePort()}/v1/chat/completions`,
      extra: { routing: ['local-only-intents: [SHELL]', 'local-answers: "llm"'] },
    });
    try {
      const answer = await sdk(down.url).chat.completions.create({ model: 'gpt-test', messages: [{ role: 'user', content: 'list the files' }] });
      assert.equal(answer.choices[0].message.content, 'from upstream');
      assert.match(await down.waitForOutput(/WARN.*Local model could not answer/), /WARN.*Local model could not answer/);
    } finally {
      await down.stop();
    }
  });
});
