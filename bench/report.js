// Turns the raw figures of one bench/run into the table of Gatrix/nginx ratios and the verdict on
// each goal; prints it and puts it between the result markers of the README.
//
// usage: node report.js WORK_DIR README   (run information in BENCH_* environment variables)
'use strict';
const fs = require('fs');
const path = require('path');

const [workDir, readmePath] = process.argv.slice(2);
const env = process.env;
const clkTck = Number(env.BENCH_CLK_TCK || 100);
const BEGIN = '<!-- bench-results:begin -->';
const END = '<!-- bench-results:end -->';

const SCENARIOS = [
  { key: 'health_h1', title: 'GET /health, HTTP/1.1', cpu: 1.0, rps: 1.0 },
  { key: 'health_h2', title: 'GET /health, HTTP/2', cpu: 1.0, rps: 1.0 },
  { key: 'forward', title: '4 KB chat completion forwarded', cpu: 2.0, rps: 0.5 },
  { key: 'forward_h2', title: '4 KB chat completion forwarded, HTTP/2', cpu: 2.0, rps: 0.5 },
  // The other client protocols on the forwarded road: judged against the chat completion's figure.
  { key: 'forward_responses', title: '4 KB Responses request forwarded', like: 'forward', within: 1.1 },
  { key: 'forward_messages', title: '4 KB Messages request forwarded', like: 'forward', within: 1.1 },
  { key: 'forward_info', title: '4 KB chat completion forwarded, log level info' },
  { key: 'local', title: '4 KB chat completion answered locally', cpu: 2.0 },
  { key: 'stream', title: 'streaming relay, 50 events', rps: 1.0 },
  { key: 'responses', title: 'streamed /v1/responses relayed, 50 events', rps: 1.0 },
];

function rows(file) {
  const text = fs.readFileSync(path.join(workDir, file), 'utf8').trim();
  return text ? text.split('\n').map((line) => line.split('\t')) : [];
}

function median(values) {
  const v = values.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (!v.length) return NaN;
  const mid = Math.floor(v.length / 2);
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

const fixed = (x, digits) => (Number.isFinite(x) ? x.toFixed(digits) : 'n/a');
const ratio = (a, b) => (Number.isFinite(a / b) ? `${(a / b).toFixed(2)}x` : 'n/a');

// Per scenario and peer: medians over the rounds.
const runs = rows('results.tsv').map(([scenario, peer, round, requests, durationUs, p50, p99, ticks, errors]) => ({
  scenario, peer, round: Number(round), requests: Number(requests), seconds: Number(durationUs) / 1e6,
  p50: Number(p50), p99: Number(p99), ticks: Number(ticks), errors: Number(errors),
}));
function figures(scenario, peer) {
  const mine = runs.filter((r) => r.scenario === scenario && r.peer === peer);
  return {
    rps: median(mine.map((r) => r.requests / r.seconds)),
    p50ms: median(mine.map((r) => r.p50 / 1000)),
    p99ms: median(mine.map((r) => r.p99 / 1000)),
    cpu: median(mine.map((r) => ((r.ticks / clkTck) * 1000) / (r.requests / 1000))),
    errors: mine.reduce((sum, r) => sum + r.errors, 0),
    rounds: mine.length,
  };
}

const goals = [];
function goal(text, figure, met) {
  goals.push(`| ${text} | ${figure} | ${met === null ? 'n/a' : met ? 'met' : '**missed**'} |`);
}

const load = [
  '| scenario | Gatrix req/s | nginx req/s | ratio | Gatrix p50 / p99 ms | nginx p50 / p99 ms | Gatrix CPU ms per 1,000 req | nginx CPU ms per 1,000 req | CPU ratio |',
  '|---|---:|---:|---:|---:|---:|---:|---:|---:|',
];
const errorNotes = [];
const skipped = [];
for (const s of SCENARIOS) {
  const g = figures(s.key, 'gatrix');
  const n = figures(s.key, 'nginx');
  if (!g.rounds || !n.rounds) {
    skipped.push(s.title);
    continue;
  }
  load.push(`| ${s.title} | ${fixed(g.rps, 0)} | ${fixed(n.rps, 0)} | ${ratio(g.rps, n.rps)} | ` +
    `${fixed(g.p50ms, 2)} / ${fixed(g.p99ms, 2)} | ${fixed(n.p50ms, 2)} / ${fixed(n.p99ms, 2)} | ` +
    `${fixed(g.cpu, 1)} | ${fixed(n.cpu, 1)} | ${ratio(g.cpu, n.cpu)} |`);
  for (const [peer, f] of [['Gatrix', g], ['nginx', n]]) {
    if (f.errors) errorNotes.push(`${peer} had ${f.errors} failed or non-2xx answers in "${s.title}".`);
  }
  if (s.cpu !== undefined) {
    goal(`${s.title}: CPU per request <= ${s.cpu.toFixed(1)}x nginx`, ratio(g.cpu, n.cpu), g.cpu / n.cpu <= s.cpu);
  }
  if (s.rps !== undefined) {
    goal(`${s.title}: throughput >= ${s.rps.toFixed(1)}x nginx`, ratio(g.rps, n.rps), g.rps / n.rps >= s.rps);
  }
  // Both ratios come from the same minute of the same process, so drift of the machine between
  // scenarios cancels out of their quotient.
  if (s.like !== undefined) {
    const lg = figures(s.like, 'gatrix');
    const ln = figures(s.like, 'nginx');
    const title = SCENARIOS.find((other) => other.key === s.like).title;
    const mine = g.cpu / n.cpu;
    const theirs = lg.cpu / ln.cpu;
    goal(`${s.title}: CPU per request against nginx <= ${s.within.toFixed(1)}x that of the ${title.replace(/^4 KB /, '')}`,
      lg.rounds && ln.rounds ? `${ratio(mine, theirs)} (${ratio(mine, 1)} against ${ratio(theirs, 1)})` : 'n/a',
      lg.rounds && ln.rounds ? mine / theirs <= s.within : null);
  }
}

// Logging at the default level may cost at most a tenth more CPU per forwarded request. The two
// scenarios run minutes apart, and the machine's speed drifts in between: each Gatrix figure is
// taken against nginx's in its own scenario (the same proxy both times), and the ratio of those
// decides; the raw ratio is shown beside it.
{
  const warn = figures('forward', 'gatrix');
  const info = figures('forward_info', 'gatrix');
  const warnPeer = figures('forward', 'nginx');
  const infoPeer = figures('forward_info', 'nginx');
  if (warn.rounds && info.rounds && warnPeer.rounds && infoPeer.rounds) {
    const paired = (info.cpu / infoPeer.cpu) / (warn.cpu / warnPeer.cpu);
    goal('forwarded at log level info: CPU per request <= 1.1x the same at warn, each against nginx in its scenario',
      `${ratio(paired, 1)} (unpaired ${ratio(info.cpu, warn.cpu)})`, paired <= 1.1);
  }
}

// Time to first event: per round, a peer's median less the direct median of the same round.
const ttfe = rows('ttfe.tsv').map(([target, round, med]) => ({ target, round: Number(round), us: Number(med) }));
const ttfeOf = (target) => median(ttfe.filter((t) => t.target === target).map((t) => t.us / 1000));
const addedOf = (target, base = 'direct') => median(ttfe.filter((t) => t.target === target).map((t) => {
  const direct = ttfe.find((d) => d.target === base && d.round === t.round);
  return direct ? (t.us - direct.us) / 1000 : NaN;
}));
const first = [
  '| time to first event (paced stream) | median ms | added over direct, ms |',
  '|---|---:|---:|',
  `| direct to the upstream | ${fixed(ttfeOf('direct'), 3)} | |`,
  `| through Gatrix | ${fixed(ttfeOf('gatrix'), 3)} | ${fixed(addedOf('gatrix'), 3)} |`,
  `| through nginx | ${fixed(ttfeOf('nginx'), 3)} | ${fixed(addedOf('nginx'), 3)} |`,
  `| through Gatrix, streams pre-processed (local LLM answering at once) | ${fixed(ttfeOf('gatrix_preprocessed'), 3)} | ${fixed(addedOf('gatrix_preprocessed'), 3)} |`,
  `| /v1/responses relayed by Gatrix | ${fixed(ttfeOf('gatrix_responses'), 3)} | ${fixed(addedOf('gatrix_responses'), 3)} |`,
  `| /v1/responses through nginx | ${fixed(ttfeOf('nginx_responses'), 3)} | ${fixed(addedOf('nginx_responses'), 3)} |`,
];
const measured = (target) => ttfe.some((t) => t.target === target);
if (measured('direct_messages')) {
  first.push(
    `| Messages stream direct to the upstream | ${fixed(ttfeOf('direct_messages'), 3)} | |`,
    `| Messages stream relayed by Gatrix | ${fixed(ttfeOf('gatrix_messages'), 3)} | ${fixed(addedOf('gatrix_messages', 'direct_messages'), 3)} |`,
    `| Messages stream through nginx | ${fixed(ttfeOf('nginx_messages'), 3)} | ${fixed(addedOf('nginx_messages', 'direct_messages'), 3)} |`,
  );
}
if (measured('direct')) {
  goal('streaming relay: added time to first event <= nginx\'s',
    `${fixed(addedOf('gatrix'), 3)} ms vs ${fixed(addedOf('nginx'), 3)} ms`, addedOf('gatrix') <= addedOf('nginx'));
  goal('relayed /v1/responses: added time to first event <= nginx\'s',
    `${fixed(addedOf('gatrix_responses'), 3)} ms vs ${fixed(addedOf('nginx_responses'), 3)} ms`,
    addedOf('gatrix_responses') <= addedOf('nginx_responses'));
  const share = addedOf('gatrix_preprocessed') - addedOf('gatrix');
  goal('pre-processed streams: the pipeline\'s share of the first event < 1 ms', `${fixed(share, 3)} ms`, share < 1);
}
if (measured('direct_messages')) {
  const mine = addedOf('gatrix_messages', 'direct_messages');
  const peer = addedOf('nginx_messages', 'direct_messages');
  goal('relayed Messages stream: added time to first event <= nginx\'s + 0.1 ms',
    `${fixed(mine, 3)} ms vs ${fixed(peer, 3)} ms`, mine <= peer + 0.1);
}

// Memory, in KiB from VmRSS; nginx is its master and workers together.
const memory = {};
for (const [peer, key, value] of rows('memory.tsv')) (memory[peer] ||= {})[key] = Number(value);
const mib = (kib) => (Number.isFinite(kib) ? `${(kib / 1024).toFixed(1)} MiB` : 'n/a');
const perConnection = (m) => (m ? (m.idle_with - m.idle_before) / m.idle_ready : NaN);
const perHttp2Connection = (m) => (m ? (m.idle2_with - m.idle2_before) / m.idle2_ready : NaN);
const g = memory.gatrix || {};
const n = memory.nginx || {};
const idle = Number(env.BENCH_IDLE_CONNECTIONS || 1000).toLocaleString('en-US');
const mem = [
  '| memory (RSS) | Gatrix | nginx (master + workers) | ratio |',
  '|---|---:|---:|---:|',
  `| at start | ${mib(g.start)} | ${mib(n.start)} | ${ratio(g.start, n.start)} |`,
  `| with ${idle} idle keep-alive connections, before any load | ${mib(g.idle_with)} | ${mib(n.idle_with)} | ${ratio(g.idle_with, n.idle_with)} |`,
  `| after the /health and forwarding load | ${mib(g.after_load)} | ${mib(n.after_load)} | ${ratio(g.after_load, n.after_load)} |`,
  `| per idle keep-alive connection | ${fixed(perConnection(g), 2)} KiB | ${fixed(perConnection(n), 2)} KiB | ${ratio(perConnection(g), perConnection(n))} |`,
  `| per idle HTTP/2 connection (one stream answered) | ${fixed(perHttp2Connection(g), 2)} KiB | ${fixed(perHttp2Connection(n), 2)} KiB | ${ratio(perHttp2Connection(g), perHttp2Connection(n))} |`,
];
goal('memory: Gatrix RSS at start <= 8 MiB', mib(g.start), Number.isFinite(g.start) ? g.start <= 8 * 1024 : null);
goal('memory: per idle keep-alive connection <= nginx\'s', `${fixed(perConnection(g), 2)} KiB vs ${fixed(perConnection(n), 2)} KiB`,
  Number.isFinite(perConnection(g) / perConnection(n)) ? perConnection(g) <= perConnection(n) : null);
goal('memory: per idle HTTP/2 connection <= 2x nginx\'s', `${fixed(perHttp2Connection(g), 2)} KiB vs ${fixed(perHttp2Connection(n), 2)} KiB`,
  Number.isFinite(perHttp2Connection(g) / perHttp2Connection(n)) ? perHttp2Connection(g) <= 2 * perHttp2Connection(n) : null);
for (const [peer, m] of [['Gatrix', g], ['nginx', n]]) {
  if (m.idle_dropped) errorNotes.push(`${peer} closed ${m.idle_dropped} of the idle connections while they were measured.`);
  if (m.idle2_dropped) errorNotes.push(`${peer} closed ${m.idle2_dropped} of the idle HTTP/2 connections while they were measured.`);
}

const lines = [
  `Run of ${env.BENCH_DATE} on ${env.BENCH_MACHINE}; ${env.BENCH_NGINX}; ${env.BENCH_SETTINGS}; ` +
    `load average at start ${env.BENCH_LOAD}; the whole run took ${env.BENCH_ELAPSED}. Figures are medians over the rounds; ratios are Gatrix/nginx.`,
  '',
  ...load,
  ...(skipped.length ? ['', `Not measured in this run: ${skipped.join('; ')}.`] : []),
  '',
  ...first,
  '',
  ...mem,
  '',
  '| goal | measured | verdict |',
  '|---|---|---|',
  ...goals,
];
if (errorNotes.length) lines.push('', ...errorNotes.map((note) => `Warning: ${note}`));
const table = lines.join('\n');
console.log(`\n${table}\n`);

let readme = fs.existsSync(readmePath) ? fs.readFileSync(readmePath, 'utf8') : '';
const section = `${BEGIN}\n${table}\n${END}`;
const begin = readme.indexOf(BEGIN);
const end = readme.indexOf(END);
if (begin >= 0 && end > begin) readme = readme.slice(0, begin) + section + readme.slice(end + END.length);
else readme += `\n## Latest figures\n\n${section}\n`;
fs.writeFileSync(readmePath, readme);
console.log(`figures written to ${readmePath}`);
