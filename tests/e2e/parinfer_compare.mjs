// Compares our Parinfer driver with the published JavaScript implementation (npm parinfer 3.13.1) on generated
// inputs: strings, comments, escapes, tabs, CRLF line ends, non-ASCII characters, cursors, previous
// cursors, selections and changes, in all three modes. Both see the same requests; every result field must agree.
// Usage: node parinfer_compare.mjs PARINFER_JSON [COUNT] [SEED]
// Exit status: 0 all agree, 1 some differ (the first few are printed), 77 npm parinfer is not installed
// (scripts/setup_node.sh installs it into build/node, or wherever ORRERY_NODE_DIR says).
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import url from 'node:url';

const SKIP = 77;
const driver = process.argv[2];
const count = Number(process.argv[3] || 2000);
let seed = Number(process.argv[4] || 20261213) >>> 0;
if (!driver) {
  console.error('usage: node parinfer_compare.mjs PARINFER_JSON [COUNT] [SEED]');
  process.exit(2);
}

const repo = path.resolve(path.dirname(url.fileURLToPath(import.meta.url)), '../..');
const nodeDir = path.resolve(process.env.ORRERY_NODE_DIR || path.join(repo, 'build', 'node'));
let parinfer;
try {
  parinfer = createRequire(path.join(nodeDir, 'package.json'))('parinfer');
} catch (e) {
  console.error(`skipped: npm parinfer is not installed in ${nodeDir} (run scripts/setup_node.sh): ${e.message}`);
  process.exit(SKIP);
}

// A small seeded generator, so a failure names an input that comes back on the next run.
function random() {
  seed = (seed + 0x6d2b79f5) >>> 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const below = (n) => Math.floor(random() * n);
const pick = (items) => items[below(items.length)];
const chance = (p) => random() < p;

// Pieces weighted by repetition: brackets and words most, then the characters that have rules of their own.
const PIECES = [
  '(', '(', '(', ')', ')', ')', '[', ']', '{', '}', '(', ')',
  'defn', 'let', 'x', 'foo', 'a1', ':k', '42', '#', "'", '@',
  ' ', ' ', ' ', '  ', '    ', '\n', '\n', '\n', '\n  ', '\n ', '\r\n', '\r\n  ',
  '\t', '\t', '\t(', '\n\t', ' \t ',
  '"', '"s"', '"a\\"b"', '\\', '\\a', '\\(', '\\;',
  ';', '; c', ';(', ';;]',
  '; \u{1F600}', ';\u{1D11E}(', ';;\u{1F600}\u{1D11E}', 'é', 'λ', '中文', '(λ', 'é)', '"é中"',
];
// Characters beyond the BMP appear in comments only: the reference counts each as two columns, also where it
// compares indentation across lines, and the engine counts what the person sees, one. Once a line has one in code
// or a string, the two place later openers in different columns, and both are right by their own count.

function makeText() {
  const n = 3 + below(40);
  let s = '';
  for (let i = 0; i < n; i++) s += pick(PIECES);
  return s;
}

// Lines as the algorithm splits them, and the UTF-16 column of each code point boundary of a line.
const linesOf = (text) => text.split(/\r?\n/);
function boundaries(line) {
  const cols = [0];
  let x = 0;
  for (const ch of line) {
    x += ch.length;
    cols.push(x);
  }
  return cols;
}
function randomPoint(text) {
  const lines = linesOf(text);
  const lineNo = below(lines.length);
  const cols = boundaries(lines[lineNo]);
  return { lineNo, x: pick(cols) };
}

// An edit of `before` that gives `after`, described as the algorithm's `changes` option.
function makeChange(before) {
  const chars = Array.from(before);
  const at = below(chars.length + 1);
  const removed = chars.slice(at, at + (chance(0.5) ? 0 : 1 + below(3))).join('');
  const inserted = chance(0.3) ? '' : Array.from({ length: 1 + below(2) }, () => pick(PIECES)).join('');
  const head = chars.slice(0, at).join('');
  const after = head + inserted + chars.slice(at + Array.from(removed).length).join('');
  const headLines = linesOf(head);
  const change = { lineNo: headLines.length - 1, x: headLines[headLines.length - 1].length, oldText: removed,
                   newText: inserted };
  return { after, change };
}

// Whether a character beyond the BMP sits outside a comment (after an escape, say), or on a changed line, where the
// two counts of columns part.
function columnsPart(text, change) {
  let inString = false;
  let inComment = false;
  let escaped = false;
  let line = 0;
  for (const ch of text) {
    if (ch === '\n') {
      line++;
      inComment = false;
      escaped = false;
    } else if (ch.length > 1 && (!inComment || (change && change.lineNo === line))) {
      return true;
    } else if (escaped) {
      escaped = false;
    } else if (inComment) {
      // nothing ends a comment but the line's end
    } else if (ch === '\\') {
      escaped = true;
    } else if (ch === '"') {
      inString = !inString;
    } else if (ch === ';' && !inString) {
      inComment = true;
    }
  }
  return false;
}

function makeRequest() {
  const mode = pick(['indent', 'paren', 'smart']);
  let text;
  let change = null;
  do {
    text = makeText();
    change = null;
    if (chance(0.4)) ({ after: text, change } = makeChange(text));
  } while (columnsPart(text, change));
  const options = {};
  if (change) options.changes = [change];
  if (chance(0.7)) {
    const p = randomPoint(text);
    options.cursorLine = p.lineNo;
    options.cursorX = p.x;
  }
  if (chance(0.25)) {
    const p = randomPoint(text);
    options.prevCursorLine = p.lineNo;
    options.prevCursorX = p.x;
  }
  if (chance(0.15)) options.selectionStartLine = below(linesOf(text).length);
  if (chance(0.15)) options.returnParens = true;
  if (chance(0.1)) options.forceBalance = true;
  if (chance(0.1)) options.partialResult = true;
  return { mode, text, options };
}

const FN = { indent: parinfer.indentMode, paren: parinfer.parenMode, smart: parinfer.smartMode };
const KEYS = ['success', 'text', 'cursorX', 'cursorLine', 'error', 'tabStops', 'parenTrails'];

const requests = Array.from({ length: count }, makeRequest);
const run = spawnSync(driver, [], {
  input: requests.map((r) => JSON.stringify(r)).join('\n') + '\n',
  maxBuffer: 1 << 30,
  encoding: 'utf8',
});
if (run.status !== 0) {
  console.error(`the driver exited with ${run.status} ${run.signal ?? ''}: ${run.stderr}`);
  process.exit(1);
}
const answers = run.stdout.split('\n').filter((l) => l);
if (answers.length !== requests.length) {
  console.error(`the driver answered ${answers.length} lines for ${requests.length} requests`);
  process.exit(1);
}

// The reference leaves out what it has no value for, where the driver writes null; key order doesn't matter.
function canonical(v) {
  if (v === undefined || v === null) return 'null';
  if (Array.isArray(v)) return `[${v.map(canonical).join(',')}]`;
  if (typeof v === 'object') {
    const keys = Object.keys(v).filter((k) => v[k] !== undefined && v[k] !== null).sort();
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(',')}}`;
  }
  return JSON.stringify(v);
}
function stripTrails(parens) {
  for (const p of parens) {
    if (p.closer) delete p.closer.trail;
    stripTrails(p.children || []);
  }
}
let differing = 0;
const byMode = { indent: 0, paren: 0, smart: 0 };
for (let i = 0; i < requests.length; i++) {
  const req = requests[i];
  const want = FN[req.mode](req.text, req.options);
  const got = JSON.parse(answers[i]);
  const keys = req.options.returnParens ? [...KEYS, 'parens'] : KEYS;
  // The reference's own source marks its closers' `trail` as unreliable and its tests don't check it: leave it out.
  if (want.parens) stripTrails(want.parens);
  if (got.parens) stripTrails(got.parens);
  const diffs = keys.filter((k) => canonical(want[k]) !== canonical(got[k]));
  if (diffs.length === 0) continue;
  byMode[req.mode]++;
  if (++differing <= 5) {
    console.log(`request ${i}: ${JSON.stringify(req)}`);
    for (const k of diffs) console.log(`  ${k}\n    reference ${canonical(want[k])}\n    driver    ${canonical(got[k])}`);
  }
}
console.log(`${requests.length - differing} of ${requests.length} generated requests agree` +
            (differing ? ` (differing: indent ${byMode.indent}, paren ${byMode.paren}, smart ${byMode.smart})` : ''));
process.exit(differing ? 1 : 0);
