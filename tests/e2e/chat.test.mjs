// Non-streaming chat completions through the built binary, driven by the openai SDK and curl.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import OpenAI from 'openai';

import { chatBody, completion, curl, freePort, sendJson, startGatrix, startStack } from './helpers.mjs';

function sdk(baseURL, apiKey = 'sk-e2e') {
  return new OpenAI({ apiKey, baseURL, maxRetries: 0, timeout: 20000 });
}

describe('forwarded completion', () => {
  let stack;
  before(async () => {
    stack = await startStack({ intent: 'ARCHITECTURE' });
  });
  after(() => stack.stop());

  test('the SDK receives the upstream answer and the upstream sees the client authorization only', async () => {
    const client = sdk(stack.gatrix.url, 'sk-forward');
    const params = {
      model: 'gpt-test',
      messages: [
        { role: 'system', content: 'be brief' },
        { role: 'user', content: 'design a cache layer' },
      ],
      temperature: 1,
      seed: 7,
    };
    const answer = await client.chat.completions.create(params);
    assert.equal(answer.choices[0].message.content, 'from upstream');
    assert.equal(answer.model, 'upstream-model');

    const seen = stack.upstream.requests.at(-1);
    assert.equal(seen.method, 'POST');
    assert.equal(seen.url, '/v1/chat/completions');
    assert.equal(seen.headers.authorization, 'Bearer sk-forward');
    assert.equal(seen.headers['content-type'], 'application/json');
    // The SDK's own headers stay behind; the body arrives as the SDK wrote it, "seed" included.
    assert.deepEqual(Object.keys(seen.headers).filter((h) => h.startsWith('x-stainless')), []);
    assert.deepEqual(JSON.parse(seen.body), params);
  });

  test('curl sees the upstream request id as x-gatrix-request-id and the relabelled content type', async () => {
    const res = await curl([
      '-H', 'content-type: application/json',
      '-H', 'authorization: Bearer from-curl',
      '--data-binary', chatBody('design a cache layer'),
      `${stack.gatrix.base}/v1/chat/completions`,
    ]);
    assert.equal(res.status, 200);
    assert.equal(res.headers['x-gatrix-request-id'], 'req-upstream-1');
    assert.equal(res.headers['x-request-id'], undefined);
    assert.equal(res.headers['content-type'], 'application/json');
    assert.equal(res.headers['access-control-allow-origin'], '*');
    assert.deepEqual(JSON.parse(res.body), completion('from upstream'));
    assert.equal(stack.upstream.requests.at(-1).headers.authorization, 'Bearer from-curl');
  });
});

describe('local answer', () => {
  let stack;
  before(async () => {
    stack = await startStack({ intent: 'SHELL' });
  });
  after(() => stack.stop());

  test('a request classified SHELL is answered by gatrix itself with the configured model', async () => {
    const started = Math.floor(Date.now() / 1000);
    const answer = await sdk(stack.gatrix.url).chat.completions.create({
      model: 'gpt-test',
      messages: [{ role: 'user', content: 'list the files here' }],
    });
    assert.equal(answer.id, 'gatrix-local');
    assert.equal(answer.object, 'chat.completion');
    assert.equal(answer.model, 'local-test-model');
    assert.equal(answer.choices[0].message.content, 'Task handled locally by GATRIX.');
    assert.equal(answer.choices[0].finish_reason, 'stop');
    assert.deepEqual(answer.usage, { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 });
    assert.ok(answer.created >= started && answer.created <= Math.ceil(Date.now() / 1000));
    assert.equal(stack.upstream.requests.length, 0);
    // The local LLM was asked to classify.
    assert.equal(stack.llm.requests.length, 1);
    assert.match(await stack.gatrix.waitForOutput(/Intent: SHELL, Route: local_only, Local: true/), /Intent: SHELL, Route: local_only, Local: true/);
  });
});

describe('upstream errors', () => {
  let stack;
  before(async () => {
    stack = await startStack({
      intent: 'ARCHITECTURE',
      upstreamHandler: (req, res) =>
        sendJson(res, 401, { error: { message: 'Incorrect API key', type: 'invalid_request_error', code: 'invalid_api_key' } }),
    });
  });
  after(() => stack.stop());

  test('the SDK surfaces the upstream 401 as an authentication error with its message', async () => {
    await assert.rejects(
      sdk(stack.gatrix.url, 'sk-wrong').chat.completions.create({
        model: 'gpt-test',
        messages: [{ role: 'user', content: 'design it' }],
      }),
      (err) => {
        assert.ok(err instanceof OpenAI.AuthenticationError, String(err));
        assert.equal(err.status, 401);
        assert.equal(err.code, 'invalid_api_key');
        assert.match(err.message, /Incorrect API key/);
        return true;
      },
    );
  });

  test('an unreachable upstream is a 502 JSON error', async () => {
    const gatrix = await startGatrix({
      upstream: `http://127.0.0.1:${await freePort()}/v1`,
      llm: `${stack.llm.base}/chat/completions`,
    });
    try {
      const res = await curl(['-H', 'content-type: application/json', '--data-binary', chatBody('design it'),
        `${gatrix.base}/v1/chat/completions`]);
      assert.equal(res.status, 502);
      assert.equal(res.headers['content-type'], 'application/json');
      const body = JSON.parse(res.body);
      assert.equal(body.error.code, 'UPSTREAM_ERROR');
      assert.match(body.error.message, /^Upstream error: Failed to call upstream: /);
    } finally {
      await gatrix.stop();
    }
  });
});
