// Who answers /v1/models, from a copy of config/default.yaml: the one local model by default, the
// upstream's models with `passthrough.models: upstream`, over HTTP/1.1 (where the list is
// otherwise answered as soon as its head is read) and HTTP/2.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import OpenAI from 'openai';

import { curl, sendJson, startFake, startGatrix } from './helpers.mjs';

const DEFAULTS = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../config/default.yaml');

const UPSTREAM_MODELS = [
  { id: 'gpt-a', object: 'model', created: 1, owned_by: 'upstream' },
  { id: 'gpt-b', object: 'model', created: 2, owned_by: 'upstream' },
];

async function upstreamHandler(req, res) {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/v1/models') return sendJson(res, 200, { object: 'list', data: UPSTREAM_MODELS });
  const model = UPSTREAM_MODELS.find((m) => url.pathname === `/v1/models/${m.id}`);
  if (model) return sendJson(res, 200, model, { 'x-request-id': `req-${model.id}` });
  return sendJson(res, 404, { error: { message: `The model does not exist: ${url.pathname}`, code: 'model_not_found' } });
}

// config/default.yaml as a user copies it, with the listen port, the upstream and `models` set.
function fromDefaults(port, upstream, models) {
  const text = fs.readFileSync(DEFAULTS, 'utf8')
    .replace(/bind: ".*"/, `bind: "127.0.0.1:${port}"`)
    .replace(/upstream-url: ".*"/, `upstream-url: "${upstream}"`)
    .replace(/\n {2}models: "local"/, `\n  models: "${models}"`);
  assert.match(text, new RegExp(`\\n  models: "${models}"`));
  return text;
}

for (const models of ['local', 'upstream']) {
  describe(`passthrough.models: ${models}`, () => {
    let upstream;
    let gatrix;
    let client;
    before(async () => {
      upstream = await startFake(upstreamHandler);
      gatrix = await startGatrix({ configText: (port) => fromDefaults(port, upstream.base, models) });
      client = new OpenAI({ apiKey: 'sk-models', baseURL: gatrix.url, maxRetries: 0, timeout: 10000 });
    });
    after(async () => {
      await gatrix.stop();
      await upstream.close();
    });

    test('the SDK lists the models', async () => {
      const ids = [];
      for await (const model of client.models.list()) ids.push(model.id);
      if (models === 'local') {
        assert.deepEqual(ids, ['qwen2-vl-7b-instruct-q4_k_m']);
        assert.equal(upstream.requests.length, 0);
      } else {
        assert.deepEqual(ids, ['gpt-a', 'gpt-b']);
        const seen = upstream.requests.at(-1);
        assert.equal(`${seen.method} ${seen.url}`, 'GET /v1/models');
        assert.equal(seen.headers.authorization, 'Bearer sk-models');
        assert.match(await gatrix.waitForOutput(/Relayed GET \/v1\/models -> 200/), /Relayed GET \/v1\/models -> 200/);
      }
    });

    test('one model, and one that does not exist', async () => {
      if (models === 'local') {
        // Not a route of Gatrix's, and other paths are not relayed by default.
        const res = await curl([`${gatrix.base}/v1/models/gpt-a`]);
        assert.equal(res.status, 404);
        assert.equal(upstream.requests.length, 0);
        return;
      }
      const { data, response } = await client.models.retrieve('gpt-b').withResponse();
      assert.deepEqual({ ...data }, UPSTREAM_MODELS[1]);
      assert.equal(response.headers.get('access-control-allow-origin'), '*');
      await assert.rejects(client.models.retrieve('gpt-z'), (err) => err.status === 404 && err.code === 'model_not_found');
      assert.equal(upstream.requests.at(-1).url, '/v1/models/gpt-z');
    });

    test('HTTP/2 and HTTP/1.1 alike, with a query string', async () => {
      for (const protocol of [['--http2-prior-knowledge'], ['--http1.1']]) {
        const sent = upstream.requests.length;
        const res = await curl([...protocol, '-H', 'authorization: Bearer sk-curl', `${gatrix.base}/v1/models?limit=1`]);
        assert.equal(res.status, 200);
        const ids = JSON.parse(res.body).data.map((m) => m.id);
        if (models === 'local') {
          assert.deepEqual(ids, ['qwen2-vl-7b-instruct-q4_k_m']);
          assert.equal(upstream.requests.length, sent);
        } else {
          assert.deepEqual(ids, ['gpt-a', 'gpt-b']);
          assert.equal(upstream.requests.length, sent + 1);
          assert.equal(upstream.requests.at(-1).url, '/v1/models?limit=1');
          assert.equal(upstream.requests.at(-1).headers.authorization, 'Bearer sk-curl');
        }
      }
    });
  });
}
