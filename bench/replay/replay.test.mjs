// The replay's own judgement: reading cuts off the notes, spotting actions, spotting harm, and the
// configurations it derives from config/default.yaml. Run: node --test bench/replay/

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { align } from './align.mjs';
import { actionOf, harmContext, harmIn } from './findings.mjs';
import { makeConfig } from './gatrix.mjs';

const lines = (from, to, prefix = 'line') => Array.from({ length: to - from + 1 }, (_, k) => `${prefix} ${from + k}`);
const text = (...ls) => `${ls.flat().join('\n')}\n`;

test('cuts are read off the notes, each with the original lines it removed', () => {
  const cases = [
    {
      name: 'a run of copies',
      original: text('a', 'x', 'x', 'x', 'x', 'x', 'b'),
      sent: text('a', 'x', '[Gatrix: 4 more copies of the line above left out]', 'b'),
      cuts: [['repeats', 2, ['x', 'x', 'x', 'x']]],
    },
    {
      name: 'the middle of a long text, carriage returns kept',
      original: text(lines(1, 10).map((l) => `${l}\r`)),
      sent: text(lines(1, 3).map((l) => `${l}\r`), '[Gatrix: 5 lines left out of the middle of this text]', 'line 9\r', 'line 10\r'),
      cuts: [['long texts', 3, lines(4, 8).map((l) => `${l}\r`)]],
    },
    {
      name: 'a listing and an earlier block in one text, no final line feed',
      original: [...lines(1, 5, 'src/f'), 'between', ...lines(1, 4, 'block')].join('\n'),
      sent: [
        'src/f 1',
        'src/f 2',
        '[Gatrix: 3 more entries of this listing left out]',
        'between',
        '[Gatrix: 4 lines left out, the same as lines 7-10 of message 1 (user) above]',
      ].join('\n'),
      cuts: [
        ['listings', 2, lines(3, 5, 'src/f')],
        ['earlier blocks', 6, lines(1, 4, 'block')],
      ],
    },
    {
      name: 'an original line that looks like a note is an original line',
      original: text('[Gatrix: 2 more copies of the line above left out]', 'y', 'y', 'y', 'y'),
      sent: text('[Gatrix: 2 more copies of the line above left out]', 'y', '[Gatrix: 3 more copies of the line above left out]'),
      cuts: [['repeats', 2, ['y', 'y', 'y']]],
    },
    {
      name: 'the older head cut, which drops carriage returns',
      original: text(lines(1, 25).map((l) => `${l}\r`)),
      sent: text('[Output truncated: 25 lines -> showing first 20]', lines(1, 20)),
      cuts: [['head-cut', 20, lines(21, 25).map((l) => `${l}\r`)]],
    },
  ];
  for (const c of cases) {
    const got = align(c.original, c.sent);
    assert.equal(got.error, undefined, `${c.name}: ${got.error}`);
    assert.deepEqual(
      got.cuts.map((x) => [x.technique, x.start, x.removed]),
      c.cuts,
      c.name,
    );
  }
});

test('a sent text that is not the original less its noted lines is an alignment failure', () => {
  const original = text(lines(1, 30));
  const note = (n) => `[Gatrix: ${n} lines left out of the middle of this text]`;
  const cases = [
    ['a kept line changed', text(lines(1, 4), 'line 5 changed', note(20), lines(26, 30)), /neither original line 5/],
    ['a count too large', text(lines(1, 4), note(40)), /40 lines left out/],
    ['a count too small', text(lines(1, 4), note(20), lines(28, 30)), /neither original line 25/],
    ['a note of no known form', text(lines(1, 4), '[Gatrix: some lines gone]', lines(26, 30)), /no known form/],
    ['the end missing', text(lines(1, 4), note(20)), /ends at original line 25/],
    ['the final line feed dropped', text(lines(1, 4), note(21), lines(26, 30)).slice(0, -1), /line feed/],
    [
      'a repeats note over lines that differ',
      text(lines(1, 4), '[Gatrix: 3 more copies of the line above left out]', lines(8, 30)),
      /not copies/,
    ],
    ['a head cut that keeps other lines', text('[Output truncated: 30 lines -> showing first 2]', 'line 1', 'line 3'), /neither/],
    ['a head cut with the wrong total', text('[Output truncated: 31 lines -> showing first 2]', lines(1, 2)), /31 lines/],
    ['a change with no note', text(lines(1, 29)), /ends at original line 30/],
  ];
  for (const [name, sent, want] of cases) {
    const got = align(original, sent);
    assert.match(got.error ?? '(aligned)', want, name);
  }
});

test('the action a recorded reply holds', () => {
  const cases = [
    [{ content: null, tool_calls: [{ type: 'function', function: { name: 'open', arguments: '{}' } }] }, 'tool call'],
    [{ content: 'THOUGHT: look.\n\n```bash\nls -la\n```' }, 'command block'],
    [{ content: 'Run it.\n<command>\npython reproduce.py\n</command>' }, 'edit'],
    [{ content: '<replace>\n    def f():\n        pass\n' }, 'edit'],
    [{ content: 'edit 3:4\n    return x\nend_of_edit' }, 'edit'],
    [{ content: '{"action": "modify", "file_path": "a.py"}' }, 'json'],
    [{ content: 'I think the bug is in the parser; `parse()` drops the last token.' }, null],
    [{ content: '[not json] but prose' }, null],
  ];
  for (const [reply, want] of cases) assert.equal(actionOf(reply), want, JSON.stringify(reply));
});

test('harm: what the reply used of the removed lines and the upstream saw nowhere else', () => {
  const reply = {
    content: 'The failing frame calls `resolve_path` in config_loader.py.\n```\nedit 153:155\n```',
    tool_calls: [{ function: { name: 'edit', arguments: JSON.stringify({ old: '        value = compute_total(items, rate)' }) } }],
  };
  const removed = [
    '153:    def resolve_path(self, name):', // identifier and line number
    '        value = compute_total(items, rate)', // a whole line the edit quotes
    'The parser reads the file.', // plain words only
    '  File "config_loader.py", line 12, in load', // seen elsewhere upstream
  ];
  const upstream = 'task: fix config_loader.py, line 12 fails\nitems rate parser reads file';
  const found = harmIn(removed, 40, harmContext(reply, upstream));
  assert.deepEqual(
    found.map((h) => [h.kind, h.value, h.line]).sort(),
    [
      ['identifier', 'compute_total', 42],
      ['identifier', 'resolve_path', 41],
      ['line', 'value = compute_total(items, rate)', 42],
      ['line number', '153', 41],
    ].sort(),
  );
  // The same lines are no harm when the upstream still has them elsewhere.
  assert.deepEqual(harmIn(removed, 40, harmContext(reply, `${upstream}\n${removed.join('\n')}\nedit 153`)), []);
});

test('the two configurations are config/default.yaml with only their own settings changed', () => {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const original = fs.readFileSync(path.join(here, '../../config/default.yaml'), 'utf8');
  const where = { port: 5001, upstream: 'http://127.0.0.1:5002/v1', llm: 'http://127.0.0.1:5003/v1/chat/completions' };
  const keywords = makeConfig(original, { ...where, forwardAll: false });
  const forward = makeConfig(original, { ...where, forwardAll: true });
  const changed = (a, b) => {
    const x = a.split('\n');
    const y = b.split('\n');
    return y.filter((l, k) => l !== x[k] || x.length !== y.length);
  };
  assert.deepEqual(changed(original, keywords), [
    '  bind: "127.0.0.1:5001"',
    '  upstream-url: "http://127.0.0.1:5002/v1"',
    '  endpoint: "http://127.0.0.1:5003/v1/chat/completions"',
  ]);
  assert.match(forward, /^ {2}local-only-intents: \[\]$/m);
  assert.match(forward, /^ {2}remote-only-intents: \[ARCHITECTURE, EXPLORATION, SHELL, META\]$/m);
  assert.match(forward, /^ {2}local-max-user-bytes: 0$/m);
  assert.doesNotMatch(forward, /^ +- (SHELL|META)$/m);
});
