// The Codex CLI end to end, behind GATRIX_E2E_CODEX=1: `codex exec` in a scratch folder against a
// fake upstream that answers like the Responses API (a function call, then a final message),
// once direct and once through Gatrix with each shipped configuration. The CLI (about 400 MB) is
// not among the pinned packages: GATRIX_CODEX_BIN names a binary, or it is installed once into a
// cache folder in the system's temporary directory.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';

import { NO_LLM_ENDPOINT, npmCommand, runCommand, shippedConfig, startFake, startGatrix } from './helpers.mjs';

const CODEX_VERSION = '0.177.4';
const enabled = process.env.GATRIX_E2E_CODEX === '1';

function codexBinary() {
  return npmCommand('@openai/codex', CODEX_VERSION, 'codex', process.env.GATRIX_CODEX_BIN);
}

// The event stream of a Response whose output is `item`.
function events(item) {
  let sequence = 0;
  const response = (status, output) => ({
    id: 'resp_up', object: 'response', created_at: 1700000000, status, model: 'gpt-test', output, error: null, incomplete_details: null,
    usage: status === 'completed'
      ? { input_tokens: 10, input_tokens_details: { cached_tokens: 0 }, output_tokens: 2, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 12 }
      : null,
  });
  const event = (type, data) => `event: ${type}\ndata: ${JSON.stringify({ type, sequence_number: sequence++, ...data })}\n\n`;
  return event('response.created', { response: response('in_progress', []) }) +
    event('response.output_item.added', { output_index: 0, item }) +
    event('response.output_item.done', { output_index: 0, item }) +
    event('response.completed', { response: response('completed', [item]) });
}

// Runs the command the task needs, then says what its output held.
function upstreamHandler(req, res) {
  if (req.url !== '/v1/responses') {
    res.writeHead(404, { 'content-type': 'application/json' });
    return res.end('{"error":{"message":"not here","type":"invalid_request_error","param":null,"code":null}}');
  }
  const body = JSON.parse(req.body);
  const output = body.input.find((i) => i.type === 'function_call_output');
  const item = output
    ? { type: 'message', id: 'msg_2', role: 'assistant', status: 'completed', content: [{ type: 'output_text', annotations: [], text: `Files: ${String(output.output).includes('hello.txt') ? 'hello.txt' : 'none seen'}` }] }
    : { type: 'function_call', id: 'fc_1', call_id: 'call_1', name: 'exec_command', arguments: JSON.stringify({ cmd: 'ls' }), status: 'completed' };
  res.writeHead(200, { 'content-type': 'text/event-stream' });
  res.end(events(item));
}

// One `codex exec` run against `base`; resolves with its exit code, output and the folder it used.
async function runCodex(bin, base) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gatrix-codex-run-'));
  const home = path.join(dir, 'home');
  const work = path.join(dir, 'work');
  fs.mkdirSync(home);
  fs.mkdirSync(work);
  fs.writeFileSync(path.join(work, 'hello.txt'), 'hi\n');
  fs.writeFileSync(path.join(home, 'config.toml'), [
    'model = "gpt-test"',
    'model_provider = "gatrix"',
    '[model_providers.gatrix]',
    'name = "gatrix"',
    `base_url = "${base}"`,
    'wire_api = "responses"',
    'env_key = "GATRIX_TEST_KEY"',
    '',
  ].join('\n'));
  try {
    return await runCommand(bin, ['exec', '--skip-git-repo-check', '--ephemeral', '--dangerously-bypass-approvals-and-sandbox', '-C', work, 'list the files in this folder'], {
      env: { ...process.env, CODEX_HOME: home, GATRIX_TEST_KEY: 'sk-codex' },
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

describe('the Codex CLI', { skip: enabled ? false : 'set GATRIX_E2E_CODEX=1 to run it' }, () => {
  test('completes a function-calling task through Gatrix as it does direct, with both shipped configurations', { timeout: 600000 }, async () => {
    const bin = await codexBinary();
    const upstream = await startFake(upstreamHandler);
    try {
      const direct = await runCodex(bin, upstream.base);
      assert.equal(direct.code, 0, direct.output);
      assert.match(direct.output, /Files: hello\.txt/);
      const directBodies = upstream.requests.map((r) => JSON.parse(r.body));
      assert.equal(directBodies.length, 2);

      for (const file of ['config/default.yaml', 'config/examples/coding-assistant.yaml']) {
        upstream.requests.length = 0;
        const gatrix = await startGatrix({
          configText: (port) => shippedConfig(file, port, { upstream: upstream.base, llmEndpoint: NO_LLM_ENDPOINT }),
        });
        try {
          const through = await runCodex(bin, gatrix.url);
          assert.equal(through.code, 0, `${file}\n${through.output}\n${gatrix.output()}`);
          assert.match(through.output, /Files: hello\.txt/, file);
          const seen = upstream.requests.filter((r) => r.url === '/v1/responses');
          assert.equal(seen.length, 2, file);
          for (const r of seen) assert.equal(r.headers.authorization, 'Bearer sk-codex', file);
          // The agent's loop (the call, its output) reached the upstream as the CLI wrote it.
          const last = JSON.parse(seen[1].body).input.slice(-2);
          assert.deepEqual(last.map((i) => i.type), ['function_call', 'function_call_output'], file);
          // Every request was Gatrix's own: pre-processed where streams are, relayed otherwise,
          // and never answered locally (it offers tools).
          assert.match(gatrix.output(), /Responses request: model=gpt-test/, file);
          assert.doesNotMatch(gatrix.output(), /Local: true/, file);
        } finally {
          await gatrix.stop();
        }
      }
    } finally {
      await upstream.close();
    }
  });
});
