// The flows of the official SDK's documentation through gatrix: the tool-calling loop (plain and
// streamed), structured output and stream usage. The fake upstream answers the way the real API
// does, and records what it was sent.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import OpenAI from 'openai';

import { sendJson, startStack } from './helpers.mjs';

const TOOLS = [
  {
    type: 'function',
    function: {
      name: 'list_files',
      description: 'List the files of a folder',
      parameters: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] },
      strict: true,
    },
  },
  // No description, no parameters: both optional in the protocol.
  { type: 'function', function: { name: 'now' } },
];

const CALLS = [
  { id: 'call_a', type: 'function', function: { name: 'list_files', arguments: '{"path":"src"}' } },
  { id: 'call_b', type: 'function', function: { name: 'now', arguments: '{}' } },
];

const USAGE = { prompt_tokens: 11, completion_tokens: 7, total_tokens: 18 };

function base(object) {
  return { id: 'chatcmpl-p', object, created: 1700000003, model: 'upstream-model' };
}

function chunk(delta, finishReason = null) {
  return `data: ${JSON.stringify({ ...base('chat.completion.chunk'), choices: [{ index: 0, delta, finish_reason: finishReason }] })}\n\n`;
}

// Decides the answer the way the API would: tool calls first, then a text once the tool results
// are in; JSON when a schema is asked for.
function answerFor(body) {
  const last = body.messages.at(-1);
  if (body.tools && last.role !== 'tool') return { message: { role: 'assistant', content: null, tool_calls: CALLS, refusal: null }, finish: 'tool_calls' };
  if (body.response_format?.type === 'json_schema') return { message: { role: 'assistant', content: '{"answer":42}', refusal: null }, finish: 'stop' };
  return { message: { role: 'assistant', content: 'src holds main.cpp', refusal: null }, finish: 'stop' };
}

function upstreamHandler(req, res) {
  const body = JSON.parse(req.body);
  const { message, finish } = answerFor(body);
  if (!body.stream) {
    return sendJson(res, 200, { ...base('chat.completion'), choices: [{ index: 0, message, finish_reason: finish }], usage: USAGE },
      { 'x-request-id': 'req-protocol' });
  }
  res.writeHead(200, { 'content-type': 'text/event-stream' });
  res.write(chunk({ role: 'assistant', content: message.tool_calls ? null : '' }));
  if (message.tool_calls) {
    message.tool_calls.forEach((call, index) => {
      res.write(chunk({ tool_calls: [{ index, id: call.id, type: 'function', function: { name: call.function.name, arguments: '' } }] }));
      res.write(chunk({ tool_calls: [{ index, function: { arguments: call.function.arguments } }] }));
    });
  } else {
    res.write(chunk({ content: message.content.slice(0, 4) }));
    res.write(chunk({ content: message.content.slice(4) }));
  }
  res.write(chunk({}, finish));
  if (body.stream_options?.include_usage) {
    res.write(`data: ${JSON.stringify({ ...base('chat.completion.chunk'), choices: [], usage: USAGE })}\n\n`);
  }
  res.end('data: [DONE]\n\n');
}

function runTool(call) {
  return call.function.name === 'list_files' ? 'main.cpp' : '2026-12-17';
}

describe('protocol flows of the SDK', () => {
  let stack;
  let client;
  before(async () => {
    stack = await startStack({ intent: 'ARCHITECTURE', upstreamHandler });
    client = new OpenAI({ apiKey: 'sk-protocol', baseURL: stack.gatrix.url, maxRetries: 0, timeout: 20000 });
  });
  after(() => stack.stop());

  test('the tool-calling loop completes, and its second request arrives as the SDK sent it', async () => {
    const messages = [
      { role: 'developer', content: 'Answer briefly.' },
      { role: 'user', content: 'What is in src?' },
    ];
    const first = await client.chat.completions.create({ model: 'gpt-test', messages, tools: TOOLS, parallel_tool_calls: true });
    const call = first.choices[0].message;
    assert.equal(call.content, null);
    assert.equal(call.tool_calls.length, 2);
    messages.push(call);
    for (const toolCall of call.tool_calls) messages.push({ role: 'tool', tool_call_id: toolCall.id, content: runTool(toolCall) });

    const second = await client.chat.completions.create({ model: 'gpt-test', messages, tools: TOOLS, parallel_tool_calls: true });
    assert.equal(second.choices[0].message.content, 'src holds main.cpp');
    const seen = JSON.parse(stack.upstream.requests.at(-1).body);
    assert.deepEqual(seen, { model: 'gpt-test', messages, tools: TOOLS, parallel_tool_calls: true });
  });

  test('the streamed tool-calling loop completes', async () => {
    const messages = [{ role: 'user', content: 'What is in src?' }];
    const runner = client.chat.completions.stream({ model: 'gpt-test', messages, tools: TOOLS });
    const first = await runner.finalChatCompletion();
    const call = first.choices[0].message;
    assert.deepEqual(call.tool_calls.map((c) => [c.id, c.function.name, c.function.arguments]),
      CALLS.map((c) => [c.id, c.function.name, c.function.arguments]));
    messages.push({ role: 'assistant', content: null, tool_calls: call.tool_calls });
    for (const toolCall of call.tool_calls) messages.push({ role: 'tool', tool_call_id: toolCall.id, content: runTool(toolCall) });

    const stream = await client.chat.completions.create({ model: 'gpt-test', messages, tools: TOOLS, stream: true });
    let text = '';
    for await (const part of stream) text += part.choices[0]?.delta?.content ?? '';
    assert.equal(text, 'src holds main.cpp');
    assert.deepEqual(JSON.parse(stack.upstream.requests.at(-1).body).messages, messages);
  });

  test('structured output reaches the client as JSON', async () => {
    const answer = await client.chat.completions.create({
      model: 'gpt-test',
      messages: [{ role: 'user', content: 'The answer?' }],
      response_format: {
        type: 'json_schema',
        json_schema: { name: 'answer', strict: true, schema: { type: 'object', properties: { answer: { type: 'number' } }, required: ['answer'] } },
      },
    });
    assert.deepEqual(JSON.parse(answer.choices[0].message.content), { answer: 42 });
    assert.equal(JSON.parse(stack.upstream.requests.at(-1).body).response_format.type, 'json_schema');
  });

  test('a stream asked for usage ends with the usage chunk', async () => {
    const stream = await client.chat.completions.create({
      model: 'gpt-test',
      messages: [{ role: 'user', content: 'Hello' }],
      stream: true,
      stream_options: { include_usage: true },
    });
    let usage = null;
    let text = '';
    for await (const part of stream) {
      text += part.choices[0]?.delta?.content ?? '';
      if (part.usage) usage = part.usage;
    }
    assert.equal(text, 'src holds main.cpp');
    assert.deepEqual(usage, USAGE);
  });
});
