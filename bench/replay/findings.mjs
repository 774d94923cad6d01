// What a replayed call is judged by: whether the model's recorded reply holds an action the agent
// would carry out, and whether the lines a shortening removed held something that reply used.

// The kinds of action an agent parses out of a model reply, in the order they are looked for.
// `edit` covers the tagged forms these agents use besides plain fences: SWE-agent's
// `<command>` blocks (their `edit N:M ... end_of_edit` included), search/replace markers,
// a `<replace>` body, and unified diffs.
const EDIT = [
  /<command>[\s\S]*?<\/command>/,
  /^<replace>/m,
  /^<<<<<<< SEARCH$[\s\S]*?^>>>>>>> REPLACE$/m,
  /^edit \d+:\d+$[\s\S]*?^end_of_edit$/m,
  /^--- \S.*\n\+\+\+ \S.*\n@@ /m,
];

export function replyText(reply) {
  return typeof reply?.content === 'string' ? reply.content : collectStrings(reply?.content).join('\n');
}

// The action `reply` holds: 'tool call', 'command block' (a fenced block), 'edit', 'json', or
// null for a reply that is only prose.
export function actionOf(reply) {
  if (!reply) return null;
  if ((Array.isArray(reply.tool_calls) && reply.tool_calls.length > 0) || reply.function_call) return 'tool call';
  const text = replyText(reply);
  if (/```[^\n]*\n[\s\S]*?```/.test(text)) return 'command block';
  if (EDIT.some((re) => re.test(text))) return 'edit';
  const trimmed = text.trim();
  if (/^[[{]/.test(trimmed)) {
    try {
      JSON.parse(trimmed);
      return 'json';
    } catch {
      // prose that starts with a bracket
    }
  }
  return null;
}

// Every string inside `value`, depth first. Tool-call arguments are JSON in a string: their own
// strings are what the model wrote, so they are taken apart too. Ids and type tags are no text.
export function collectStrings(value, out = []) {
  if (typeof value === 'string') out.push(value);
  else if (Array.isArray(value)) for (const v of value) collectStrings(v, out);
  else if (value && typeof value === 'object') {
    for (const [key, v] of Object.entries(value)) {
      if (key === 'id' || key === 'type' || key === 'tool_use_id' || key === 'tool_call_id') continue;
      if (key === 'arguments' && typeof v === 'string') {
        out.push(v);
        try {
          collectStrings(JSON.parse(v), out);
        } catch {
          // arguments that are no JSON stay as the one string
        }
      } else collectStrings(v, out);
    }
  }
  return out;
}

// Everything the model reads of a reply or a request as one text.
export function allText(value) {
  return collectStrings(value).join('\n');
}

const NAME = /[A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)*/g;

// The names in `text`: each dotted name whole and every run of its parts (`a.b.c` gives a.b.c,
// a.b, b.c, a, b, c), so that `Model.save` is found inside `models.Model.save`.
export function namesIn(text, out = new Set()) {
  for (const [whole] of text.matchAll(NAME)) {
    if (!whole.includes('.')) {
      out.add(whole);
      continue;
    }
    const parts = whole.split('.');
    for (let a = 0; a < parts.length; a++) {
      for (let b = a + 1; b <= parts.length; b++) out.add(parts.slice(a, b).join('.'));
    }
  }
  return out;
}

export function numbersIn(text, out = new Set()) {
  for (const [n] of text.matchAll(/\d+/g)) out.add(String(Number(n)));
  return out;
}

// An identifier is a name that reads as code rather than as a word of prose: snake_case, dotted
// (a module path, a file name), camelCase or PascalCase with an inner capital, or letters with
// digits. Plain words are left out: they stand in every task text, and a name like `Model` or
// `open` is too often also the English word to say the model took it from the removed lines.
export function isIdentifier(name) {
  return /[A-Za-z0-9_]{3}/.test(name) && /_|\.|[a-z][A-Z]|[A-Za-z]\d/.test(name);
}

// Numbers that stand for a line of a file in `line`: a numbered listing's leading number
// ("  153\t...", "153:...", "153 | ..."), "line 153", and "file.py:153".
export function lineNumbersIn(line) {
  const found = [];
  const lead = /^\s*(\d+)(?:[:|\t]| {1,2}\S|$)/.exec(line);
  if (lead) found.push(lead[1]);
  for (const m of line.matchAll(/\bline[s]? (\d+)/gi)) found.push(m[1]);
  for (const m of line.matchAll(/\.[A-Za-z0-9]+[:(](\d+)\b/g)) found.push(m[1]);
  return found.map((n) => String(Number(n)));
}

// Prepared once per call: what the reply uses and what the upstream received.
export function harmContext(reply, upstreamText) {
  const text = allText(reply);
  return {
    reply: text,
    replyNames: namesIn(text),
    replyNumbers: numbersIn(text),
    upstream: upstreamText,
    upstreamNames: namesIn(upstreamText),
    upstreamNumbers: numbersIn(upstreamText),
  };
}

// What of `removed` (lines, with the index of the first in its message) the reply used and the
// upstream no longer saw anywhere: identifiers, line numbers, whole lines of 25 or more
// characters. Returns [{kind, value, line}] with `line` the 1-based line in the original text.
export function harmIn(removed, start, ctx) {
  const found = [];
  const seen = new Set();
  const add = (kind, value, index) => {
    const key = `${kind}\0${value}`;
    if (seen.has(key)) return;
    seen.add(key);
    found.push({ kind, value, line: start + index + 1 });
  };
  removed.forEach((line, index) => {
    const whole = line.trim();
    if (whole.length >= 25 && ctx.reply.includes(whole) && !ctx.upstream.includes(whole)) add('line', whole, index);
    for (const name of namesIn(line)) {
      if (isIdentifier(name) && ctx.replyNames.has(name) && !ctx.upstreamNames.has(name)) add('identifier', name, index);
    }
    for (const n of lineNumbersIn(line)) {
      if (ctx.replyNumbers.has(n) && !ctx.upstreamNumbers.has(n)) add('line number', n, index);
    }
  });
  return found;
}
