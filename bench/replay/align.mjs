// Lines an original text lost on its way upstream, read off the notes Gatrix leaves where it cut.
//
// Every note is one line of its own that says how many original lines it stands for, and every
// other line is an original line kept byte for byte, in order; so walking both texts line by line
// gives exactly which original lines each note replaced. The older shortening wrote one head note
// and kept the first lines only; that form is read too, as the technique "head-cut".

// The note forms and the technique each one stands for. `count` is how many original lines the
// note replaced.
const NOTES = [
  { technique: 'repeats', re: /^\[Gatrix: (\d+) more copies of the line above left out\]$/ },
  {
    technique: 'earlier blocks',
    re: /^\[Gatrix: (\d+) lines left out, the same as lines (\d+)-(\d+) of message (\d+) \(([^)]*)\) above\]$/,
  },
  { technique: 'listings', re: /^\[Gatrix: (\d+) more entries of this listing left out\]$/ },
  { technique: 'long texts', re: /^\[Gatrix: (\d+) lines left out of the middle of this text\]$/ },
];
export const TECHNIQUES = [...NOTES.map((n) => n.technique), 'head-cut'];
const NOTE_START = '[Gatrix: ';
const HEAD_CUT = /^\[Output truncated: (\d+) lines -> showing first (\d+)\]$/;

// A text's lines as the compressor counts them: split at line feeds, a final line feed ends the
// last line rather than starting an empty one. A carriage return stays part of its line.
export function splitLines(text) {
  const lines = text.split('\n');
  if (lines.length > 1 && lines[lines.length - 1] === '') lines.pop();
  return lines;
}

function parseNote(line) {
  const bare = line.endsWith('\r') ? line.slice(0, -1) : line;
  for (const { technique, re } of NOTES) {
    const m = re.exec(bare);
    if (!m) continue;
    const note = { technique, count: Number(m[1]), line };
    if (technique === 'earlier blocks') {
      note.source = { first: Number(m[2]), last: Number(m[3]), message: Number(m[4]), role: m[5] };
    }
    return note;
  }
  return bare.startsWith(NOTE_START) ? { technique: null, line } : null;
}

// Aligns `original` with `sent`. Returns {cuts, kept} where each cut is {technique, note, start,
// removed} (`start`: index of its first removed line in the original's lines), or {error} saying
// where the two texts stop agreeing.
export function align(original, sent) {
  const orig = splitLines(original);
  const out = splitLines(sent);
  const head = HEAD_CUT.exec(out[0]);
  if (head && orig[0] !== out[0]) return alignHeadCut(orig, out, Number(head[1]), Number(head[2]));

  const cuts = [];
  let i = 0;
  let kept = 0;
  for (let j = 0; j < out.length; j++) {
    const line = out[j];
    // An original line that merely looks like a note is kept like any other line.
    if (i < orig.length && line === orig[i]) {
      i++;
      kept++;
      continue;
    }
    const note = parseNote(line);
    if (!note) return { error: mismatch('line', j, line, i, orig[i]) };
    if (note.technique === null) return { error: `sent line ${j + 1} is a note of no known form: ${JSON.stringify(line)}` };
    if (note.count < 1 || i + note.count > orig.length) {
      return { error: `sent line ${j + 1} says ${note.count} lines left out, but the original has ${orig.length - i} more` };
    }
    const removed = orig.slice(i, i + note.count);
    if (note.technique === 'repeats') {
      const above = orig[i - 1];
      if (i === 0 || removed.some((l) => l !== above)) {
        return { error: `sent line ${j + 1} (${line}) stands for lines that are not copies of the line above` };
      }
    }
    cuts.push({ technique: note.technique, note: line, start: i, removed, source: note.source });
    i += note.count;
  }
  if (i !== orig.length) return { error: `the sent text ends at original line ${i + 1} of ${orig.length}` };
  if (cuts.length === 0) return { error: 'the texts differ, but no line was left out' };
  // Byte for byte includes the final line feed: the line split above cannot see it.
  if (original.endsWith('\n') !== sent.endsWith('\n')) {
    return { error: `the original ${original.endsWith('\n') ? 'ends' : 'does not end'} with a line feed, the sent text does the opposite` };
  }
  return { cuts, kept };
}

// The older form: "[Output truncated: N lines -> showing first L]", then the first L lines (each
// ended by a line feed, a carriage return before it dropped).
function alignHeadCut(orig, out, total, first) {
  if (total !== orig.length) return { error: `head note says ${total} lines, the original has ${orig.length}` };
  if (out.length !== first + 1 || first >= total) {
    return { error: `head note keeps ${first} lines, the sent text has ${out.length - 1} after it` };
  }
  for (let k = 0; k < first; k++) {
    const want = orig[k].endsWith('\r') ? orig[k].slice(0, -1) : orig[k];
    if (out[k + 1] !== want) return { error: mismatch('line', k + 1, out[k + 1], k, orig[k]) };
  }
  return { cuts: [{ technique: 'head-cut', note: out[0], start: first, removed: orig.slice(first) }], kept: first };
}

function mismatch(what, j, line, i, origLine) {
  const show = (s) => (s === undefined ? '(none)' : JSON.stringify(s.length > 120 ? `${s.slice(0, 120)}...` : s));
  return `sent ${what} ${j + 1} ${show(line)} is neither original line ${i + 1} ${show(origLine)} nor a note`;
}
