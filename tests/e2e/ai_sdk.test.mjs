// The AI SDK (the `ai` package and its default OpenAI provider, which speaks the Responses API)
// through the built binary with each shipped configuration, against a fake upstream that answers
// like the real API. Every call is made direct too, so that what the upstream receives from the
// SDK through Gatrix can be held against what it receives from the SDK itself.

import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { createOpenAI } from '@ai-sdk/openai';
import { generateText, jsonSchema, stepCountIs, streamText, tool } from 'ai';

import {
  completion,
  headerDifferences,
  NO_LLM_ENDPOINT,
  responsesUpstream,
  sendJson,
  shippedConfig,
  startFake,
  startGatrix,
} from './helpers.mjs';

const LOCAL_TEXT = 'Task handled locally by GATRIX.';
const LOCAL_MODEL_TEXT = 'src: main.cpp';
const CONFIGS = ['config/default.yaml', 'config/examples/coding-assistant.yaml'];

const isClassification = (body) => body.messages[0]?.content?.startsWith('You are a JSON-only response bot');


for (const file of CONFIGS) {
  const defaults = file.endsWith('default.yaml');

  describe(`the AI SDK through Gatrix, ${file}`, () => {
    let llm;
    let upstream;
    let gatrix;
    let intent = 'SHELL';
    const answers = [];

    before(async () => {
      // Classifies every request as `intent`; asked for an answer (local-answers: llm), gives one.
      llm = await startFake((req, res) => {
        const body = JSON.parse(req.body);
        if (isClassification(body)) return sendJson(res, 200, completion(JSON.stringify({ intent, confidence: 0.95, reasoning: 'fake' }), 'local'));
        sendJson(res, 200, completion(LOCAL_MODEL_TEXT, body.model));
      });
      upstream = await startFake(responsesUpstream(answers));
      gatrix = await startGatrix({
        configText: (port) => shippedConfig(file, port, { upstream: upstream.base, llmEndpoint: `${llm.base}/chat/completions` }),
      });
    });
    after(async () => {
      await gatrix?.stop();
      await upstream?.close();
      await llm?.close();
    });
    beforeEach(() => {
      answers.length = 0;
    });

    // Runs `call` with a provider whose base URL is `baseURL`; resolves with its result, the bodies
    // the SDK sent, the answers it read, and the requests the upstream received meanwhile.
    async function exchange(baseURL, call) {
      upstream.requests.length = 0;
      llm.requests.length = 0;
      answers.length = 0;
      const sent = [];
      const received = [];
      const receivedHeaders = [];
      const provider = createOpenAI({
        baseURL,
        apiKey: 'sk-aisdk',
        fetch: async (url, init) => {
          if (typeof init?.body === 'string') sent.push(init.body);
          const res = await fetch(url, init);
          received.push(res.clone().text());
          receivedHeaders.push(Object.fromEntries(res.headers));
          return res;
        },
      });
      const result = await call(provider('gpt-test'));
      return {
        result,
        sent,
        received: await Promise.all(received),
        receivedHeaders,
        answers: [...answers],
        seen: upstream.requests.filter((r) => r.url === '/v1/responses'),
        asked: llm.requests.map((r) => JSON.parse(r.body)),
      };
    }
    const direct = (call) => exchange(upstream.base, call);
    const through = (call) => exchange(gatrix.url, call);

    // Every difference in the headers, both ways, is reported; the key is always the client's.
    function compareHeaders(t, what, a, b) {
      assert.equal(b.seen.length, a.seen.length, what);
      for (const [i, r] of b.seen.entries()) {
        assert.equal(r.headers.authorization, 'Bearer sk-aisdk', what);
        const differences = headerDifferences(a.seen[i].headers, r.headers);
        if (differences.length) t.diagnostic(`${file}, ${what}, request ${i + 1} headers: ${differences.join('; ')}`);
        const back = headerDifferences(a.receivedHeaders[i], b.receivedHeaders[i]);
        if (back.length) t.diagnostic(`${file}, ${what}, answer ${i + 1} headers: ${back.join('; ')}`);
      }
    }

    test('a short first shell question is answered locally, whole and streamed, as the configuration says', async () => {
      intent = 'SHELL';
      const prompt = 'list the files';
      const cases = [
        // The defaults answer with the fixed text and relay streams untouched; the coding-assistant
        // configuration has the local model answer both.
        { name: 'generateText', call: (model) => generateText({ model, prompt, maxRetries: 0 }), local: defaults ? LOCAL_TEXT : LOCAL_MODEL_TEXT },
        {
          name: 'streamText',
          call: async (model) => {
            const result = streamText({ model, prompt, maxRetries: 0, onError: () => {} });
            const chunks = [];
            for await (const chunk of result.textStream) chunks.push(chunk);
            return { text: await result.text, chunks, finishReason: await result.finishReason, usage: await result.usage, response: await result.response };
          },
          local: defaults ? null : LOCAL_MODEL_TEXT,
        },
      ];
      for (const { name, call, local } of cases) {
        const a = await direct(call);
        assert.equal(a.result.text, 'from upstream', name);
        const b = await through(call);
        assert.equal(b.result.finishReason, 'stop', name);
        if (local === null) {
          assert.equal(b.result.text, 'from upstream', name);
          assert.deepEqual(b.seen.map((r) => r.body), b.sent, name);
          assert.deepEqual(b.seen.map((r) => r.body), a.seen.map((r) => r.body), name);
          assert.deepEqual(b.received, b.answers, name);
          assert.equal(b.asked.length, 0, name);
          continue;
        }
        assert.equal(b.result.text, local, name);
        assert.equal(b.seen.length, 0, name);
        assert.equal(b.result.response.modelId, 'qwen2-vl-7b-instruct-q4_k_m', name);
        if (local === LOCAL_TEXT) {
          assert.equal(b.result.usage.inputTokens, 10, name);
          assert.equal(b.result.usage.outputTokens, 5, name);
        } else {
          // The local model read the SDK's input as one chat message.
          const answering = b.asked.filter((body) => !isClassification(body));
          assert.equal(answering.length, 1, name);
          assert.deepEqual(answering[0].messages, [{ role: 'user', content: prompt }], name);
        }
        if (name === 'streamText') assert.deepEqual(b.result.chunks, [local], name);
      }
    });

    test('a tool loop completes through the upstream, every request forwarded as the SDK sent it', async (t) => {
      intent = 'SHELL'; // local_only by its intent, held back by the tools and the tool turns
      const call = async (model) => {
        const ran = [];
        const result = await generateText({
          model,
          prompt: 'list the files',
          maxRetries: 0,
          stopWhen: stepCountIs(5),
          tools: {
            shell: tool({
              description: 'Run a shell command',
              inputSchema: jsonSchema({ type: 'object', properties: { command: { type: 'string' } }, required: ['command'] }),
              execute: async ({ command }) => {
                ran.push(command);
                return 'a.txt\nb.txt\n';
              },
            }),
          },
        });
        return { result, ran };
      };
      const a = await direct(call);
      const mark = gatrix.output().length;
      const b = await through(call);
      for (const [side, run] of [['direct', a], ['through Gatrix', b]]) {
        assert.equal(run.result.result.text, 'from upstream', side);
        assert.equal(run.result.result.steps.length, 2, side);
        assert.deepEqual(run.result.ran, ['ls'], side);
        assert.deepEqual(run.seen.map((r) => r.body), run.sent, side);
      }
      assert.deepEqual(b.seen.map((r) => r.body), a.seen.map((r) => r.body));
      assert.deepEqual(b.received, b.answers);
      const last = JSON.parse(b.seen[1].body).input.slice(-2);
      assert.deepEqual(last.map((i) => i.type), ['function_call', 'function_call_output']);
      assert.equal(last[1].output, 'a.txt\nb.txt\n');
      compareHeaders(t, 'tool loop', a, b);
      const log = () => gatrix.output().slice(mark);
      await gatrix.waitForOutput(() => (log().match(/Route: local_then_remote, Local: false/g) ?? []).length >= 2);
      assert.equal((log().match(/Route: local_then_remote, Local: false/g) ?? []).length, 2, log());
      assert.doesNotMatch(log(), /Local: true/);
      assert.equal(b.asked.filter((body) => !isClassification(body)).length, 0);
    });

    test('streamText of a design question streams the upstream\'s text through, byte for byte', async (t) => {
      intent = 'ARCHITECTURE';
      const call = async (model) => {
        const result = streamText({ model, system: 'You are terse.', prompt: 'design the cache layer', maxRetries: 0, onError: () => {} });
        const chunks = [];
        for await (const chunk of result.textStream) chunks.push(chunk);
        return { chunks, finishReason: await result.finishReason, usage: await result.usage };
      };
      const a = await direct(call);
      const b = await through(call);
      assert.deepEqual(a.result.chunks, ['from ', 'upstream']);
      assert.deepEqual(b.result, a.result);
      assert.equal(b.result.usage.inputTokens, 12);
      assert.equal(JSON.parse(b.sent[0]).stream, true);
      assert.deepEqual(b.seen.map((r) => r.body), b.sent);
      assert.deepEqual(b.seen.map((r) => r.body), a.seen.map((r) => r.body));
      assert.deepEqual(b.received, b.answers);
      // Streams are classified only where the configuration pre-processes them.
      assert.equal(b.asked.filter(isClassification).length, defaults ? 0 : 1);
      compareHeaders(t, 'streamText', a, b);
    });

    test('a long pasted prompt is shortened in place; every other byte is the SDK\'s', async (t) => {
      intent = 'ARCHITECTURE';
      const line = 'the same line, again and again';
      const text = ['design it', ...Array(24).fill(line)].join('\n');
      const rules = ['rules', ...Array(24).fill('a rule, said again')].join('\n');
      const shortened = `design it\n${line}\n[Gatrix: 23 more copies of the line above left out]`;
      const cases = [
        { name: 'generateText', call: (model) => generateText({ model, system: rules, prompt: text, maxRetries: 0 }) },
        {
          name: 'streamText',
          call: async (model) => {
            const result = streamText({ model, system: rules, prompt: text, maxRetries: 0, onError: () => {} });
            return { text: await result.text };
          },
        },
      ];
      for (const { name, call } of cases) {
        const a = await direct(call);
        const b = await through(call);
        assert.equal(b.result.text, 'from upstream', name);
        assert.deepEqual(b.sent, a.sent, name);
        assert.equal(b.seen.length, 1, name);
        // Streams are relayed untouched with the defaults.
        const shortenedHere = name === 'generateText' || !defaults;
        const expected = shortenedHere ? a.seen[0].body.replace(JSON.stringify(text), JSON.stringify(shortened)) : a.seen[0].body;
        if (shortenedHere) assert.notEqual(expected, a.seen[0].body, name);
        assert.equal(b.seen[0].body, expected, name);
        assert.ok(b.seen[0].body.includes(JSON.stringify(rules)), name); // the system text is never shortened
        compareHeaders(t, `long paste, ${name}`, a, b);
      }
    });
  });
}

describe('the AI SDK through Gatrix with no local model listening', () => {
  for (const file of CONFIGS) {
    const defaults = file.endsWith('default.yaml');
    // The keyword rules classify instead: the shell question stays local with the defaults (a fixed
    // text needs no model), and goes on to the upstream where the local model was to answer it.
    test(`${file}: the shell question is answered ${defaults ? 'locally' : 'by the upstream, with a WARN'}; a tool loop completes`, async () => {
      const upstream = await startFake(responsesUpstream());
      const gatrix = await startGatrix({
        configText: (port) => shippedConfig(file, port, { upstream: upstream.base, llmEndpoint: NO_LLM_ENDPOINT }),
      });
      try {
        const model = createOpenAI({ baseURL: gatrix.url, apiKey: 'sk-aisdk' })('gpt-test');
        const answer = await generateText({ model, prompt: 'list the files', maxRetries: 0 });
        assert.equal(answer.text, defaults ? LOCAL_TEXT : 'from upstream');
        assert.equal(upstream.requests.length, defaults ? 0 : 1);
        if (!defaults) {
          // Besides the classifier's own fallback warning.
          await gatrix.waitForOutput(/Local model could not answer/);
          assert.equal(gatrix.output().match(/WARN.*Local model could not answer/g)?.length, 1, gatrix.output());
        }
        const shell = tool({
          description: 'Run a shell command',
          inputSchema: jsonSchema({ type: 'object', properties: { command: { type: 'string' } }, required: ['command'] }),
          execute: async () => 'a.txt\n',
        });
        const loop = await generateText({ model, prompt: 'list the files', tools: { shell }, stopWhen: stepCountIs(5), maxRetries: 0 });
        assert.equal(loop.text, 'from upstream');
        assert.equal(loop.steps.length, 2);
      } finally {
        await gatrix.stop();
        await upstream.close();
      }
    });
  }
});
