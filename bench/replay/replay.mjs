// Replays recorded coding-agent calls through gatrix, twice (the default configuration, then with
// every request forwarded), against a fake upstream that records what reaches it; prints what the
// pre-processing did to the traffic and, with --write, puts the tables into bench/README.md.
//
// usage: node replay.mjs [--write] [--label before|after] [--json out.json]
// (bench/replay/run sets REPLAY_GATRIX_BIN and REPLAY_BINARY_DESC; see bench/README.md)

import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
import { countTokens } from 'gpt-tokenizer/encoding/o200k_base';

import { TECHNIQUES, align, splitLines } from './align.mjs';
import { actionOf, allText, collectStrings, harmContext, harmIn } from './findings.mjs';
import { freePort, makeConfig, startGatrix, startUpstream } from './gatrix.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '../..');
const TRAFFIC = process.env.REPLAY_TRAFFIC ?? path.resolve(ROOT, '../shared/agent-traffic/calls.jsonl.gz');
const README = process.env.REPLAY_README ?? path.join(ROOT, 'bench/README.md');
// The configuration the binary ships with: that of its own tree when it comes from another commit.
const DEFAULT_CONFIG = process.env.REPLAY_DEFAULT_CONFIG ?? path.join(ROOT, 'config/default.yaml');
const BINARY = process.env.REPLAY_GATRIX_BIN;

const RUNS = [
  { key: 'keywords', title: 'Keyword rules (config/default.yaml)', forwardAll: false },
  { key: 'forwarded', title: 'Every request forwarded', forwardAll: true },
];

function parseArgs(argv) {
  const args = { write: false, label: 'after', json: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--write') args.write = true;
    else if (a === '--label' && i + 1 < argv.length) args.label = argv[++i];
    else if (a === '--json' && i + 1 < argv.length) args.json = argv[++i];
    else throw new Error(`unknown argument ${a} (usage: run [--write] [--label before|after] [--json out.json])`);
  }
  if (!/^[a-z]+$/.test(args.label)) throw new Error(`--label takes a lower-case word, not ${args.label}`);
  return args;
}

const log = (...a) => console.error('[replay]', ...a);

// ---- tokens ----------------------------------------------------------------------------------

// Sessions resend their history, so the same texts come back call after call.
const tokenMemo = new Map();
function tokens(text) {
  if (!text) return 0;
  let n = tokenMemo.get(text);
  if (n === undefined) {
    // Special-token spellings inside agent traffic are text like any other.
    n = countTokens(text, { disallowedSpecial: new Set() });
    tokenMemo.set(text, n);
  }
  return n;
}

// What is counted of a message: its content's text (the text parts, and the strings of any other
// part) and the names and arguments of its tool calls; roles, ids and JSON syntax are not.
function contentText(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content
    .map((p) => (p?.type === 'text' && typeof p.text === 'string' ? p.text : collectStrings(p).join('\n')))
    .join('\n');
}
function messageTokens(m) {
  let n = tokens(contentText(m.content));
  for (const call of m.tool_calls ?? []) n += tokens(`${call.function?.name ?? ''}\n${call.function?.arguments ?? ''}`);
  return n;
}
const messagesTokens = (messages) => (Array.isArray(messages) ? messages : []).reduce((sum, m) => sum + messageTokens(m), 0);

// ---- replay ----------------------------------------------------------------------------------

function loadCalls(file) {
  const lines = zlib.gunzipSync(fs.readFileSync(file)).toString('utf8').split('\n').filter(Boolean);
  return lines.map((line) => JSON.parse(line));
}

function completionOf(call) {
  const reply = call?.next_reply ?? { role: 'assistant', content: 'replayed reply' };
  const toolCalls = Array.isArray(reply.tool_calls) && reply.tool_calls.length > 0;
  return {
    id: 'chatcmpl-replay',
    object: 'chat.completion',
    created: 1700000000,
    model: call?.request?.model ?? 'replay',
    choices: [{ index: 0, message: reply, finish_reason: toolCalls ? 'tool_calls' : 'stop' }],
    usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 },
  };
}

async function replay(run, calls, upstream, state, defaultConfig) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `gatrix-replay-${run.key}-`));
  const port = await freePort();
  // Nothing listens there: every classification falls back to the keyword rules at once.
  const llmPort = await freePort();
  const config = makeConfig(defaultConfig, {
    port,
    upstream: upstream.base,
    llm: `http://127.0.0.1:${llmPort}/v1/chat/completions`,
    forwardAll: run.forwardAll,
  });
  const records = [];
  const started = Date.now();
  let gatrix = null;
  try {
    gatrix = await startGatrix(BINARY, dir, config, port);
    for (const call of calls) {
      state.current = call;
      upstream.received = [];
      let status = 0;
      let body = '';
      try {
        const res = await fetch(`${gatrix.base}/v1/chat/completions`, {
          method: 'POST',
          headers: { 'content-type': 'application/json', authorization: 'Bearer replay' },
          body: JSON.stringify(call.request),
          signal: AbortSignal.timeout(60000),
        });
        status = res.status;
        body = await res.text();
      } catch (err) {
        body = String(err);
      }
      records.push({ call, status, body, received: upstream.received });
      if (!gatrix.alive()) throw new Error(`gatrix ended during call ${call.id} (REPLAY_KEEP=1 keeps its log)`);
    }
  } finally {
    await gatrix?.stop();
    if (process.env.REPLAY_KEEP) log(`configuration and log of "${run.title}" kept in ${dir}`);
    else fs.rmSync(dir, { recursive: true, force: true });
  }
  log(`${run.title}: ${calls.length} calls in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  return records;
}

// ---- analysis --------------------------------------------------------------------------------

// JSON with sorted keys: "the same value" regardless of the order a serialiser wrote the keys in.
function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value && typeof value === 'object') {
    return `{${Object.keys(value)
      .sort()
      .filter((k) => value[k] !== undefined)
      .map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`)
      .join(',')}}`;
  }
  return JSON.stringify(value);
}

// The texts of a message that changed on the way, as [{original, sent}] pairs to align, or
// {error} when it changed in a way no shortening does.
function changedTexts(orig, got) {
  const { content: a, ...restA } = orig;
  const { content: b, ...restB } = got;
  if (canonical(restA) !== canonical(restB)) return { error: 'changed outside its content' };
  if (canonical(a) === canonical(b)) return { pairs: [] };
  if (typeof a === 'string' && typeof b === 'string') return { pairs: [{ original: a, sent: b }] };
  const isText = (p) => p?.type === 'text' && typeof p.text === 'string';
  if (Array.isArray(a) && Array.isArray(b) && a.length === b.length) {
    const pairs = [];
    for (let k = 0; k < a.length; k++) {
      if (canonical(a[k]) === canonical(b[k])) continue;
      if (!isText(a[k]) || !isText(b[k])) return { error: `part ${k} (${a[k]?.type}) changed` };
      pairs.push({ original: a[k].text, sent: b[k].text, part: k });
    }
    return { pairs };
  }
  // A list of text parts may come out as one text, the parts joined by line feeds.
  if (Array.isArray(a) && typeof b === 'string' && a.every(isText)) {
    return { pairs: [{ original: a.map((p) => p.text).join('\n'), sent: b }] };
  }
  return { error: 'its content changed shape' };
}

const sessionOf = (id) => id.slice(0, id.lastIndexOf('/'));
const digest = (text) => crypto.createHash('sha256').update(text).digest('hex').slice(0, 16);

// The texts of a message that an earlier-block note can point into.
function textPieces(content) {
  if (typeof content === 'string') return [content];
  if (!Array.isArray(content)) return [];
  return content.filter((p) => p?.type === 'text' && typeof p.text === 'string').map((p) => p.text);
}

// A note that points at an earlier message must point at lines that are there, the same, in a
// message of the role it names: the original or the sent text of that message (numbered from 1,
// or from 0), any of its text parts.
function checkSource(cut, origMessages, sentMessages, index) {
  const { message, first, last, role } = cut.source;
  if (last - first + 1 !== cut.removed.length) {
    return `note "${cut.note}" names ${last - first + 1} lines but stands for ${cut.removed.length}`;
  }
  for (const at of [message - 1, message]) {
    if (at < 0 || at > index || origMessages[at]?.role !== role) continue;
    for (const text of [...textPieces(origMessages[at].content), ...textPieces(sentMessages[at]?.content)]) {
      const block = splitLines(text).slice(first - 1, last);
      if (block.length === cut.removed.length && block.every((l, k) => l === cut.removed[k])) return null;
    }
  }
  return `note "${cut.note}": message ${message} (${role}) does not hold the lines it replaced at lines ${first}-${last}`;
}

function analyse(run, records) {
  const calls = [];
  const failures = [];
  const warnings = [];
  for (const { call, status, body, received } of records) {
    const c = {
      id: call.id,
      agent: call.agent,
      call: call.call,
      status,
      action: actionOf(call.next_reply),
      forwarded: received.length > 0,
      tokensIn: messagesTokens(call.request.messages),
      tokensOut: 0,
      shortened: [],
    };
    calls.push(c);
    if (status !== 200) {
      failures.push(`${run.key} ${call.id}: gatrix answered ${status} (the upstream answers 200): ${body.slice(0, 400)}`);
      continue;
    }
    let answer = null;
    try {
      answer = JSON.parse(body);
    } catch {
      failures.push(`${run.key} ${call.id}: gatrix's answer is no JSON: ${body.slice(0, 200)}`);
    }
    c.local = !c.forwarded;
    if (c.local) {
      c.localAnswer = answer?.choices?.[0]?.message?.content ?? null;
      continue;
    }
    if (received.length > 1) warnings.push(`${run.key} ${call.id}: the upstream got ${received.length} requests`);
    const got = answer?.choices?.[0]?.message;
    if (got && canonical(got) !== canonical(call.next_reply)) {
      warnings.push(`${run.key} ${call.id}: the client's answer differs from what the upstream sent`);
    }
    const sent = JSON.parse(received[received.length - 1].body);
    const origMessages = call.request.messages;
    const sentMessages = sent.messages ?? [];
    c.sentMessages = sentMessages;
    c.tokensOut = messagesTokens(sentMessages);
    if (sentMessages.length !== origMessages.length) {
      failures.push(`${run.key} ${call.id}: ${origMessages.length} messages sent, ${sentMessages.length} forwarded`);
      continue;
    }
    let ctx = null;
    for (let k = 0; k < origMessages.length; k++) {
      const changed = changedTexts(origMessages[k], sentMessages[k]);
      if (changed.error) {
        failures.push(`${run.key} ${call.id} message ${k}: ${changed.error}`);
        continue;
      }
      if (changed.pairs.length === 0) continue;
      const m = {
        index: k,
        role: origMessages[k].role,
        kind: call.kinds?.[k],
        // The same message of a session, resent on every later call: one message, shortened again.
        key: `${sessionOf(call.id)}#${k}#${digest(canonical(origMessages[k].content))}`,
        cuts: [],
        harm: [],
      };
      for (const pair of changed.pairs) {
        const aligned = align(pair.original, pair.sent);
        if (aligned.error) {
          failures.push(`${run.key} ${call.id} message ${k}: alignment failed: ${aligned.error}`);
          continue;
        }
        for (const cut of aligned.cuts) {
          if (cut.source) {
            const bad = checkSource(cut, origMessages, sentMessages, k);
            if (bad) failures.push(`${run.key} ${call.id} message ${k}: ${bad}`);
          }
          ctx ??= harmContext(call.next_reply, allText(sentMessages));
          const harm = harmIn(cut.removed, cut.start, ctx);
          m.cuts.push({
            technique: cut.technique,
            note: cut.note,
            part: pair.part,
            firstLine: cut.start + 1,
            lines: cut.removed.length,
            tokensSaved: tokens(`${cut.removed.join('\n')}\n`) - tokens(`${cut.note}\n`),
            harmful: harm.length > 0,
          });
          for (const h of harm) m.harm.push({ ...h, technique: cut.technique });
        }
      }
      c.shortened.push(m);
    }
  }
  prefixStability(calls, (c) => (c.forwarded && c.status === 200 ? c.sentMessages : null), 'stable');
  return { calls, failures, warnings };
}

// Marks each call after its session's first with whether its messages start with the previous
// call's, each message the same JSON (what a provider's prompt cache needs). `messagesOf` gives
// null for a call with nothing forwarded: it and the call after it have no prefix to compare.
function prefixStability(calls, messagesOf, field) {
  const sessions = new Map();
  for (const c of calls) {
    const session = sessionOf(c.id);
    if (!sessions.has(session)) sessions.set(session, []);
    sessions.get(session).push(c);
  }
  for (const list of sessions.values()) {
    list.sort((x, y) => x.call - y.call);
    for (let k = 1; k < list.length; k++) {
      const prev = messagesOf(list[k - 1]);
      const cur = messagesOf(list[k]);
      if (!prev || !cur) continue;
      list[k][field] =
        cur.length >= prev.length && prev.every((m, i) => JSON.stringify(m) === JSON.stringify(cur[i]));
    }
  }
}

// ---- report ----------------------------------------------------------------------------------

const fmtInt = (n) => n.toLocaleString('en-US');
const pct = (part, whole) => (whole > 0 ? `${((100 * part) / whole).toFixed(1)}%` : '-');

function agentTable(calls) {
  const agents = [...new Set(calls.map((c) => c.agent))];
  const rows = [...agents.map((a) => [a, calls.filter((c) => c.agent === a)]), ['total', calls]];
  const head =
    '| agent | calls | local answers | of them replacing an action | shortened messages | harmful cuts |' +
    ' tokens received | of forwarded calls | sent upstream | saved | saved % | prefix stable | client prefix stable |';
  const out = [head, `|${' --- |'.repeat(13)}`.replace(/ --- \|/g, '---|')];
  for (const [name, list] of rows) {
    const forwarded = list.filter((c) => c.forwarded);
    const inFwd = forwarded.reduce((s, c) => s + c.tokensIn, 0);
    const outFwd = forwarded.reduce((s, c) => s + c.tokensOut, 0);
    const shortened = list.flatMap((c) => c.shortened);
    // Distinct messages, then (in brackets) once per call that forwarded them.
    const distinct = (ms) => `${new Set(ms.map((m) => m.key)).size} (${fmtInt(ms.length)})`;
    const stableOf = (field) => {
      const eligible = list.filter((c) => c[field] !== undefined);
      return `${eligible.filter((c) => c[field]).length}/${eligible.length}`;
    };
    out.push(
      `| ${name} | ${list.length} | ${list.filter((c) => c.local).length} | ` +
        `${list.filter((c) => c.local && c.action).length} | ${distinct(shortened)} | ` +
        `${distinct(shortened.filter((m) => m.harm.length > 0))} | ${fmtInt(list.reduce((s, c) => s + c.tokensIn, 0))} | ` +
        `${fmtInt(inFwd)} | ${fmtInt(outFwd)} | ${fmtInt(inFwd - outFwd)} | ${pct(inFwd - outFwd, inFwd)} | ` +
        `${stableOf('stable')} | ${stableOf('clientStable')} |`,
    );
  }
  return out.join('\n');
}

function techniqueTable(calls) {
  const out = [
    '| technique | cuts | in messages | lines removed | tokens saved | harmful cuts |',
    '|---|---|---|---|---|---|',
  ];
  const inFwd = calls.filter((c) => c.forwarded).reduce((s, c) => s + c.tokensIn, 0);
  for (const technique of TECHNIQUES) {
    const cuts = [];
    let messages = 0;
    for (const m of calls.flatMap((c) => c.shortened)) {
      const mine = m.cuts.filter((x) => x.technique === technique);
      if (mine.length > 0) messages++;
      cuts.push(...mine);
    }
    if (cuts.length === 0) continue;
    const saved = cuts.reduce((s, x) => s + x.tokensSaved, 0);
    out.push(
      `| ${technique} | ${fmtInt(cuts.length)} | ${fmtInt(messages)} | ${fmtInt(cuts.reduce((s, x) => s + x.lines, 0))} | ` +
        `${fmtInt(saved)} (${pct(saved, inFwd)}) | ${cuts.filter((x) => x.harmful).length} |`,
    );
  }
  if (out.length === 2) out.push('| (none) | 0 | 0 | 0 | 0 | 0 |');
  return out.join('\n');
}

function report(results, info) {
  const parts = [info];
  for (const { run, analysis } of results) {
    parts.push(`**${run.title}**\n\n${agentTable(analysis.calls)}\n\n${techniqueTable(analysis.calls)}`);
  }
  return parts.join('\n\n');
}

function writeReadme(label, text) {
  const begin = `<!-- replay-results:${label}:begin -->`;
  const end = `<!-- replay-results:${label}:end -->`;
  const readme = fs.readFileSync(README, 'utf8');
  const a = readme.indexOf(begin);
  const b = readme.indexOf(end);
  if (a < 0 || b < a) throw new Error(`${README} has no markers ${begin} ... ${end}`);
  fs.writeFileSync(README, `${readme.slice(0, a + begin.length)}\n${text}\n${readme.slice(b)}`);
  log(`figures written to ${README} (${label})`);
}

function examples(results, perRun = 5) {
  const lines = [];
  for (const { run, analysis } of results) {
    const harmful = analysis.calls.flatMap((c) => c.shortened.filter((m) => m.harm.length > 0).map((m) => [c, m]));
    for (const [c, m] of harmful.slice(0, perRun)) {
      const what = m.harm
        .slice(0, 3)
        .map((h) => `${h.kind} ${JSON.stringify(h.value.length > 80 ? `${h.value.slice(0, 80)}...` : h.value)} (line ${h.line}, ${h.technique})`)
        .join('; ');
      lines.push(`${run.key}: ${c.id} message ${m.index} (${m.kind ?? m.role}): ${what}`);
    }
  }
  return lines;
}

// ---- main ------------------------------------------------------------------------------------

async function main() {
  const args = parseArgs(process.argv.slice(2));
  if (!BINARY) throw new Error('REPLAY_GATRIX_BIN is not set (start the replay with bench/replay/run)');
  const calls = loadCalls(TRAFFIC);
  log(`${calls.length} calls from ${TRAFFIC}; gatrix ${BINARY} on ${DEFAULT_CONFIG}`);
  const defaultConfig = fs.readFileSync(DEFAULT_CONFIG, 'utf8');
  const state = { current: null };
  const upstream = await startUpstream(() => ({ status: 200, json: completionOf(state.current) }));
  const results = [];
  try {
    for (const run of RUNS) {
      const records = await replay(run, calls, upstream, state, defaultConfig);
      const analysis = analyse(run, records);
      const byId = new Map(calls.map((x) => [x.id, x]));
      prefixStability(analysis.calls, (c) => byId.get(c.id).request.messages, 'clientStable');
      results.push({ run, analysis });
    }
  } finally {
    await upstream.close();
  }

  const date = new Date().toISOString().slice(0, 10);
  const info =
    `Replay of ${date}: ${calls.length} calls of \`../shared/agent-traffic/calls.jsonl.gz\` through ` +
    `${process.env.REPLAY_BINARY_DESC ?? BINARY}; no local model (keyword rules); tokens are o200k ` +
    `(gpt-tokenizer) of the messages' text.`;
  const table = report(results, info);
  console.log(table);

  for (const line of examples(results)) log(`harmful: ${line}`);
  const failures = results.flatMap((r) => r.analysis.failures);
  for (const w of results.flatMap((r) => r.analysis.warnings)) log(`warning: ${w}`);
  for (const f of failures) log(`FAILED: ${f}`);

  if (args.json) {
    const raw = results.map(({ run, analysis }) => ({
      run: run.key,
      title: run.title,
      failures: analysis.failures,
      warnings: analysis.warnings,
      calls: analysis.calls.map(({ sentMessages, ...c }) => c),
    }));
    fs.writeFileSync(args.json, `${JSON.stringify(raw, null, 1)}\n`);
    log(`per-call findings written to ${args.json}`);
  }
  if (failures.length > 0) {
    log(`${failures.length} failures: the figures above are not to be trusted${args.write ? '; README not written' : ''}`);
    process.exitCode = 1;
    return;
  }
  if (args.write) writeReadme(args.label, table);
}

main().catch((err) => {
  log(`FAILED: ${err.stack ?? err}`);
  process.exitCode = 1;
});
