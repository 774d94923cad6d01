// The /metrics endpoint: after one request of each road the exposition passes the Prometheus
// project's own parser and linter (promtool) and its counters show what each road did.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import OpenAI from 'openai';

import {
  chatBody,
  completion,
  curl,
  sendJson,
  sleep,
  sseChunk,
  startFake,
  startFakeLlm,
  startFakeUpstream,
  startGatrix,
} from './helpers.mjs';

// Runs promtool with `args`, `input` on its standard input; resolves with {code, output}.
function promtool(args, input = '') {
  return new Promise((resolve, reject) => {
    const child = spawn('promtool', args, { stdio: ['pipe', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, output }));
    child.stdin.end(input);
  });
}

const DASHBOARD = new URL('../../contrib/grafana/gatrix-dashboard.json', import.meta.url);

// Sample lines -> Map of series text (name with its labels as written) to number.
function samples(text) {
  const out = new Map();
  for (const line of text.split('\n')) {
    if (line === '' || line.startsWith('#')) continue;
    const space = line.lastIndexOf(' ');
    out.set(line.slice(0, space), Number(line.slice(space + 1)));
  }
  return out;
}

function value(series, name) {
  assert.ok(series.has(name), `missing series ${name}`);
  return series.get(name);
}

// The local LLM classifies by a marker in the user's text; an unknown intent name and a failing
// call are among its answers.
function classifierFor(body) {
  const prompt = JSON.parse(body).messages.at(-1).content;
  if (prompt.includes('LOCAL-MARK')) return { intent: 'SHELL' };
  if (prompt.includes('BOGUS-MARK')) return { intent: 'NOT_A_REAL_INTENT' };
  if (prompt.includes('FAIL-MARK')) return { status: 500 };
  return { intent: 'DEBUG' };
}

const LISTING = Array.from({ length: 50 }, (_, i) => `src/file_${i}.txt`).join('\n');

describe('metrics endpoint', () => {
  let llm;
  let upstream;
  let gatrix;
  const sent = {};

  before(async () => {
    llm = await startFake((req, res) => {
      const answer = classifierFor(req.body);
      if (answer.status) return sendJson(res, answer.status, { error: { message: 'down' } });
      const content = JSON.stringify({ intent: answer.intent, confidence: 0.95, reasoning: 'fake' });
      return sendJson(res, 200, completion(content, 'local'));
    });
    upstream = await startFakeUpstream(async (req, res) => {
      if (JSON.parse(req.body).stream) {
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        for (const piece of ['a', 'b', 'c']) {
          res.write(sseChunk({ content: piece }));
          await sleep(10);
        }
        res.end('data: [DONE]\n\n');
        return;
      }
      sendJson(res, 200, completion('from upstream'));
    });
    gatrix = await startGatrix({ upstream: upstream.base, llm: `${llm.base}/chat/completions` });

    const post = async (name, body, contentType = 'application/json') => {
      sent[name] = Buffer.byteLength(body);
      return curl(['-X', 'POST', '-H', `content-type: ${contentType}`, '--data-binary', body,
        `${gatrix.url}/chat/completions`]);
    };
    const local = await post('local', chatBody('LOCAL-MARK list the files'));
    assert.equal(JSON.parse(local.body).id, 'gatrix-local');
    const compressed = await post('compressed', chatBody(`why does this fail?\n${LISTING}`));
    assert.equal(compressed.status, 200);
    const bogus = await post('bogus', chatBody('BOGUS-MARK what now'));
    assert.equal(bogus.status, 200);
    const failing = await post('failing', chatBody('FAIL-MARK hello there'));
    assert.equal(failing.status, 200);
    const refused = await post('refused', chatBody('never decoded'), 'text/plain');
    assert.equal(refused.status, 415);

    // The stream through the openai SDK, read to its end.
    const client = new OpenAI({ apiKey: 'sk-e2e', baseURL: gatrix.url, maxRetries: 0, timeout: 20000 });
    const streamBody = { model: 'gpt-test', messages: [{ role: 'user', content: 'stream it' }], stream: true };
    sent.stream = Buffer.byteLength(JSON.stringify(streamBody));
    let text = '';
    for await (const chunk of await client.chat.completions.create(streamBody)) {
      text += chunk.choices[0]?.delta?.content ?? '';
    }
    assert.equal(text, 'abc');
  });
  after(async () => {
    await gatrix?.stop();
    await upstream?.close();
    await llm?.close();
  });

  // The stream is counted when its relay ends, which may be a moment after the client saw the
  // last byte: scrape until it shows, within a deadline.
  async function scrape() {
    const deadline = Date.now() + 5000;
    for (;;) {
      const res = await curl([`http://127.0.0.1:${gatrix.port}/metrics`]);
      const series = samples(res.body);
      const streams = series.get('gatrix_chat_completions_total{route="none",intent="UNKNOWN",stream="true",protocol="chat"}');
      if (streams === 1 || Date.now() > deadline) return { res, series };
      await sleep(50);
    }
  }

  test('the exposition is served as text 0.0.4 with CORS, on any method, and passes promtool', async () => {
    const { res } = await scrape();
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-type'], 'text/plain; version=0.0.4; charset=utf-8');
    assert.equal(res.headers['access-control-allow-origin'], '*');
    const checked = await promtool(['check', 'metrics'], res.body);
    assert.equal(checked.code, 0, `promtool check metrics:\n${checked.output}`);
    assert.equal(checked.output.trim(), '', 'promtool reported lint problems');

    const posted = await curl(['-X', 'POST', `http://127.0.0.1:${gatrix.port}/metrics`]);
    assert.equal(posted.status, 200);
    assert.match(posted.body, /^# HELP gatrix_chat_completions_total /m);
  });

  test('counters follow a local answer, a compressed forward, a stream and a refusal', async () => {
    const { res, series } = await scrape();
    const completions = (route, intent, stream) =>
      value(series, `gatrix_chat_completions_total{route="${route}",intent="${intent}",stream="${stream}",protocol="chat"}`);
    assert.equal(completions('local_only', 'SHELL', false), 1);
    assert.equal(completions('local_then_remote', 'DEBUG', false), 1);
    assert.equal(completions('none', 'UNKNOWN', true), 1);
    assert.equal(value(series, 'gatrix_refused_requests_total{status="415"}'), 1);

    // Three classifications by the LLM, one by the keywords after the LLM answered 500.
    assert.equal(value(series, 'gatrix_classifications_total{source="llm"}'), 3);
    assert.equal(value(series, 'gatrix_classifications_total{source="keywords"}'), 1);
    assert.equal(value(series, 'gatrix_llm_classification_failures_total{kind="status"}'), 1);
    assert.equal(value(series, 'gatrix_llm_classification_failures_total{kind="timeout"}'), 0);
    assert.equal(value(series, 'gatrix_llm_classification_duration_seconds_count'), 4);

    // 50 listed paths, the first 20 kept.
    assert.equal(value(series, 'gatrix_messages_shortened_total'), 1);
    assert.equal(value(series, 'gatrix_lines_cut_total'), 30);

    const received = sent.local + sent.compressed + sent.bogus + sent.failing + sent.stream;
    assert.equal(value(series, 'gatrix_request_bytes_received_total'), received);
    assert.equal(value(series, 'gatrix_local_answers_total'), 1);
    assert.equal(value(series, 'gatrix_local_answer_request_bytes_total'), sent.local);
    const upstreamBytes = upstream.requests.reduce((n, r) => n + Buffer.byteLength(r.body), 0);
    assert.equal(upstream.requests.length, 4);
    assert.equal(value(series, 'gatrix_request_bytes_sent_upstream_total'), upstreamBytes);
    // What the listing lost and the local answer are both saved.
    assert.ok(received - upstreamBytes > sent.local + LISTING.length / 2);
    assert.equal(value(series, 'gatrix_estimated_tokens_saved_total'), Math.floor((received - upstreamBytes) / 4));

    assert.equal(value(series, 'gatrix_upstream_responses_total{status="200"}'), 4);
    assert.equal(value(series, 'gatrix_upstream_call_failures_total'), 0);
    assert.equal(value(series, 'gatrix_upstream_head_duration_seconds_count'), 4);
    assert.equal(value(series, 'gatrix_upstream_head_duration_seconds_bucket{le="+Inf"}'), 4);
    assert.equal(value(series, 'gatrix_request_duration_seconds_count{route="local_only"}'), 1);
    assert.equal(value(series, 'gatrix_request_duration_seconds_count{route="none"}'), 1);
    // The stream took at least its three paced pieces.
    assert.ok(value(series, 'gatrix_request_duration_seconds_sum{route="none"}') >= 0.02);

    assert.ok(value(series, 'gatrix_open_connections') >= 1);  // this scrape's own
    assert.equal(value(series, 'gatrix_streams_in_flight'), 0);

    assert.ok(value(series, 'process_resident_memory_bytes') > 1 << 20);
    assert.ok(value(series, 'process_open_fds') > 0);
    assert.ok(value(series, 'process_max_fds') >= value(series, 'process_open_fds'));
    assert.ok(value(series, 'process_cpu_seconds_total') >= 0);
    const now = Date.now() / 1000;
    const started = value(series, 'process_start_time_seconds');
    assert.ok(started <= now + 1 && started > now - 600, `start time ${started}, now ${now}`);

    // The LLM's unknown intent name is UNKNOWN on the metrics, never a series of its own.
    assert.doesNotMatch(res.body, /NOT_A_REAL_INTENT/);
    const intents = new Set(
      [...series.keys()].filter((s) => s.includes('intent="')).map((s) => s.match(/intent="([^"]*)"/)[1]),
    );
    assert.deepEqual([...intents].sort(), ['DEBUG', 'SHELL', 'UNKNOWN']);
  });

  test('every dashboard query is valid PromQL over families the endpoint exposes', async () => {
    const { series } = await scrape();
    const families = new Set([...series.keys()].map((s) => s.replace(/\{.*$/, '')));
    const dashboard = JSON.parse(fs.readFileSync(DASHBOARD, 'utf8'));
    const exprs = dashboard.panels.flatMap((p) => p.targets ?? []).map((t) => t.expr);
    assert.ok(exprs.length > 10);
    for (const expr of exprs) {
      for (const name of expr.match(/\b(gatrix|process)_[a-z_]+/g)) {
        assert.ok(families.has(name) || families.has(`${name}_count`), `${name} in ${expr}`);
      }
    }
    // Grafana's variables replaced by what it would put there, then checked as recording rules.
    const rules = exprs.map((expr, i) => {
      const concrete = expr.replaceAll('$__rate_interval', '1m').replaceAll('$__range', '1h').replaceAll('$job', '.*');
      return `  - record: dashboard:query${i}\n    expr: ${JSON.stringify(concrete)}`;
    });
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gatrix-dashboard-'));
    const file = path.join(dir, 'rules.yml');
    fs.writeFileSync(file, `groups:\n- name: dashboard\n  rules:\n${rules.join('\n')}\n`);
    const checked = await promtool(['check', 'rules', file]);
    fs.rmSync(dir, { recursive: true, force: true });
    assert.equal(checked.code, 0, checked.output);
    assert.match(checked.output, new RegExp(`SUCCESS: ${exprs.length} rules found`));
  });
});

describe('metrics of pre-processed streams', () => {
  let llm;
  let upstream;
  let gatrix;
  let release;
  const released = new Promise((resolve) => (release = resolve));

  before(async () => {
    llm = await startFake((req, res) => {
      const intent = classifierFor(req.body).intent ?? 'DEBUG';
      const content = JSON.stringify({ intent, confidence: 0.95, reasoning: 'fake' });
      return sendJson(res, 200, completion(content, 'local'));
    });
    // Holds each stream open after its first piece until the test releases it.
    upstream = await startFakeUpstream(async (req, res) => {
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.write(sseChunk({ content: 'first' }));
      await released;
      res.end('data: [DONE]\n\n');
    });
    gatrix = await startGatrix({
      upstream: upstream.base,
      llm: `${llm.base}/chat/completions`,
      extra: { server: ['preprocess-streams: true'] },
    });
  });
  after(async () => {
    release();
    await gatrix?.stop();
    await upstream?.close();
    await llm?.close();
  });

  async function series() {
    return samples((await curl([`http://127.0.0.1:${gatrix.port}/metrics`])).body);
  }

  async function until(predicate, what) {
    const deadline = Date.now() + 5000;
    for (;;) {
      const s = await series();
      if (predicate(s)) return s;
      if (Date.now() > deadline) assert.fail(`${what}; last scrape: ${JSON.stringify([...s])}`);
      await sleep(50);
    }
  }

  test('a stream in flight is counted until it ends; local and shortened streams are counted as such', async () => {
    const local = await curl(['-X', 'POST', '-H', 'content-type: application/json', '--data-binary',
      chatBody('LOCAL-MARK list the files', { stream: true }), `${gatrix.url}/chat/completions`]);
    assert.equal(local.headers['content-type'], 'text/event-stream');
    assert.equal(upstream.requests.length, 0);

    // A shortened stream that the upstream holds open after its first piece.
    const body = chatBody(`why does this fail?\n${LISTING}`, { stream: true });
    const res = await fetch(`${gatrix.url}/chat/completions`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body,
    });
    const reader = res.body.getReader();
    const first = await reader.read();
    assert.match(Buffer.from(first.value).toString(), /first/);

    await until((s) => s.get('gatrix_streams_in_flight') === 1, 'the held stream is in flight');

    release();
    while (!(await reader.read()).done);
    const done = await until(
      (s) => s.get('gatrix_chat_completions_total{route="local_then_remote",intent="DEBUG",stream="true",protocol="chat"}') === 1,
      'the shortened stream is counted once it ends',
    );
    assert.equal(value(done, 'gatrix_streams_in_flight'), 0);
    assert.equal(value(done, 'gatrix_chat_completions_total{route="local_only",intent="SHELL",stream="true",protocol="chat"}'), 1);
    assert.equal(value(done, 'gatrix_local_answers_total'), 1);
    assert.equal(value(done, 'gatrix_lines_cut_total'), 30);
    assert.equal(value(done, 'gatrix_request_bytes_sent_upstream_total'), Buffer.byteLength(upstream.requests[0].body));
    assert.ok(value(done, 'gatrix_request_bytes_sent_upstream_total') < Buffer.byteLength(body));
    assert.equal(value(done, 'gatrix_request_duration_seconds_count{route="local_then_remote"}'), 1);
  });
});


describe('tokens the upstream reports in its usage', () => {
  const USAGE = { prompt_tokens: 1200, completion_tokens: 30, total_tokens: 1230, prompt_tokens_details: { cached_tokens: 1024 } };
  const STREAM_USAGE = { prompt_tokens: 40, completion_tokens: 3, total_tokens: 43, prompt_tokens_details: { cached_tokens: 32 } };
  const LARGE_USAGE = { prompt_tokens: 500, completion_tokens: 7000, total_tokens: 7500 };
  const large = JSON.stringify({ ...completion('x'.repeat(100 * 1024)), usage: LARGE_USAGE });
  const event = (name, data) => `event: ${name}\ndata: ${JSON.stringify({ type: name, ...data })}\n\n`;
  // The Messages API's stream: input and cache counts at its start, the final output count at its end.
  const MESSAGES_EVENTS = [
    event('message_start', { message: { id: 'msg_1', type: 'message', role: 'assistant', content: [], model: 'claude-test',
      usage: { input_tokens: 25, cache_creation_input_tokens: 100, cache_read_input_tokens: 900, output_tokens: 1 } } }),
    event('content_block_start', { index: 0, content_block: { type: 'text', text: '' } }),
    event('content_block_delta', { index: 0, delta: { type: 'text_delta', text: 'ab' } }),
    event('content_block_stop', { index: 0 }),
    event('message_delta', { delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: 15 } }),
    event('message_stop', {}),
  ];
  const RESPONSES_EVENTS = [
    event('response.created', { sequence_number: 0, response: { id: 'resp_1', object: 'response', status: 'in_progress', usage: null } }),
    event('response.output_text.delta', { sequence_number: 1, item_id: 'msg_1', output_index: 0, content_index: 0, delta: 'ab' }),
    event('response.completed', { sequence_number: 2, response: { id: 'resp_1', object: 'response', status: 'completed',
      usage: { input_tokens: 300, input_tokens_details: { cached_tokens: 256 }, output_tokens: 40, total_tokens: 340 } } }),
  ];
  let llm;
  let upstream;
  let gatrix;
  let client;

  before(async () => {
    llm = await startFakeLlm('DEBUG');
    upstream = await startFakeUpstream(async (req, res) => {
      const body = JSON.parse(req.body);
      if (req.url !== '/v1/chat/completions') {
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        for (const e of req.url === '/v1/messages' ? MESSAGES_EVENTS : RESPONSES_EVENTS) res.write(e);
        res.end();
        return;
      }
      const text = body.messages.at(-1).content;
      if (body.stream) {
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        res.write(sseChunk({ role: 'assistant', content: 'a' }));
        res.write(sseChunk({ content: 'b' }, 'stop'));
        if (body.stream_options?.include_usage) {
          // The usage chunk in two writes, so that it reaches Gatrix in two pieces.
          const chunk = `data: ${JSON.stringify({ id: 'chatcmpl-s', object: 'chat.completion.chunk', created: 1700000002,
            model: 'upstream-model', choices: [], usage: STREAM_USAGE })}\n\n`;
          res.write(chunk.slice(0, 40));
          await sleep(20);
          res.write(chunk.slice(40));
        }
        res.end('data: [DONE]\n\n');
        return;
      }
      if (text.includes('REFUSE')) return sendJson(res, 429, { error: { message: 'slow down' }, usage: USAGE });
      if (text.includes('LARGE')) {
        // Written in two parts: chunked, of unknown length, so relayed piece by piece.
        res.writeHead(200, { 'content-type': 'application/json' });
        res.write(large.slice(0, 50000));
        await sleep(20);
        res.end(large.slice(50000));
        return;
      }
      sendJson(res, 200, { ...completion('from upstream'), usage: USAGE });
    });
    gatrix = await startGatrix({
      upstream: upstream.base,
      llm: `${llm.base}/chat/completions`,
      extra: { server: [`anthropic-upstream-url: "${upstream.base}"`] },
    });
    client = new OpenAI({ apiKey: 'sk-e2e', baseURL: gatrix.url, maxRetries: 0, timeout: 20000 });
  });
  after(async () => {
    await gatrix?.stop();
    await upstream?.close();
    await llm?.close();
  });

  const post = (content) =>
    curl(['-X', 'POST', '-H', 'content-type: application/json', '--data-binary', chatBody(content),
      `${gatrix.url}/chat/completions`]);

  // What the SDK saw of a stream: its text and the usage of its usage chunk.
  async function streamed(options) {
    const body = { model: 'gpt-test', messages: [{ role: 'user', content: 'why does this fail?' }], stream: true, ...options };
    let text = '';
    let usage = null;
    for await (const chunk of await client.chat.completions.create(body)) {
      text += chunk.choices[0]?.delta?.content ?? '';
      if (chunk.usage) usage = chunk.usage;
    }
    return { text, usage };
  }

  test('plain, large and streamed answers of each protocol count their usage exactly; refusals and streams without usage add nothing', async () => {
    const plain = await post('why does this fail?');
    assert.equal(plain.status, 200);
    assert.deepEqual(JSON.parse(plain.body).usage, USAGE);
    const refused = await post('REFUSE why does this fail?');
    assert.equal(refused.status, 429);
    const relayed = await post('LARGE why does this fail?');
    assert.equal(relayed.status, 200);
    assert.equal(relayed.body, large, 'the large answer reaches the client byte for byte');

    const withUsage = await streamed({ stream_options: { include_usage: true } });
    assert.deepEqual(withUsage, { text: 'ab', usage: STREAM_USAGE });
    const without = await streamed({});
    assert.deepEqual(without, { text: 'ab', usage: null });
    const messages = await curl(['-X', 'POST', '-H', 'content-type: application/json', '-H', 'x-api-key: sk-ant-test',
      '-H', 'anthropic-version: 2023-06-01', '--data-binary',
      JSON.stringify({ model: 'claude-test', max_tokens: 64, stream: true, messages: [{ role: 'user', content: 'why does this fail?' }] }),
      `${gatrix.url}/messages`]);
    assert.equal(messages.body, MESSAGES_EVENTS.join(''));
    const responses = await curl(['-X', 'POST', '-H', 'content-type: application/json', '--data-binary',
      JSON.stringify({ model: 'gpt-test', stream: true, input: 'why does this fail?' }), `${gatrix.url}/responses`]);
    assert.equal(responses.body, RESPONSES_EVENTS.join(''));
    assert.equal(upstream.requests.length, 7);

    const tokens = (protocol, kind) => `gatrix_upstream_tokens_total{protocol="${protocol}",kind="${kind}"}`;
    const want = {
      prompt: USAGE.prompt_tokens + LARGE_USAGE.prompt_tokens + STREAM_USAGE.prompt_tokens,
      completion: USAGE.completion_tokens + LARGE_USAGE.completion_tokens + STREAM_USAGE.completion_tokens,
      cached_prompt: USAGE.prompt_tokens_details.cached_tokens + STREAM_USAGE.prompt_tokens_details.cached_tokens,
      cache_write: 0,
    };
    // A relayed answer is counted when its relay ends, which may be a moment after the client
    // saw its last byte: scrape until the last counts of each protocol show, within a deadline.
    let res;
    let series;
    for (const deadline = Date.now() + 5000; ;) {
      res = await curl([`http://127.0.0.1:${gatrix.port}/metrics`]);
      series = samples(res.body);
      const counted = series.get(tokens('chat', 'prompt')) === want.prompt &&
        series.get(tokens('messages', 'completion')) === 15 && series.get(tokens('responses', 'prompt')) === 300;
      if (counted || Date.now() > deadline) break;
      await sleep(50);
    }
    for (const [kind, n] of Object.entries(want)) assert.equal(value(series, tokens('chat', kind)), n, kind);
    const others = {
      messages: { prompt: 25, completion: 15, cached_prompt: 900, cache_write: 100 },
      responses: { prompt: 300, completion: 40, cached_prompt: 256, cache_write: 0 },
    };
    for (const [protocol, counts] of Object.entries(others))
      for (const [kind, n] of Object.entries(counts)) assert.equal(value(series, tokens(protocol, kind)), n, `${protocol} ${kind}`);

    const checked = await promtool(['check', 'metrics'], res.body);
    assert.equal(checked.code, 0, `promtool check metrics:\n${checked.output}`);
    assert.equal(checked.output.trim(), '', 'promtool reported lint problems');
  });
});
