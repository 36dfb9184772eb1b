// An agent's round trip into a live window against the headless server, in one run: the median time of
// orrery_eval (+ 1 2) from request to answer, over CALLS calls in a row after a warm-up, for
//   headless  orrery-bin --mcp DIR
//   window    orrery-bin --mcp --window DIR         (the window on standard input and output)
//   attach    orrery-bin --mcp-attach DIR           (the bridge into a window a person opened, listening)
// and the window's slow events (main-thread callbacks over 50 ms) while the timed calls ran.
// Usage: DISPLAY=... node scripts/bench_mcp_window.mjs ORRERY_BIN [CALLS]   (CALLS defaults to 100)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [bin, callsArg] = process.argv.slice(2);
if (!bin || !process.env.DISPLAY) {
  console.error('usage: DISPLAY=... node scripts/bench_mcp_window.mjs ORRERY_BIN [CALLS]');
  process.exit(2);
}
const calls = Number(callsArg || 100);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function lineReader(stream) {
  let pending = '';
  const waiting = [];
  const lines = [];
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    pending += chunk;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      lines.push(pending.slice(0, nl));
      pending = pending.slice(nl + 1);
    }
    while (lines.length && waiting.length) waiting.shift()(lines.shift());
  });
  return () => new Promise((resolve) => (lines.length ? resolve(lines.shift()) : waiting.push(resolve)));
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const slow = (text) => text.split('\n').filter((l) => l.includes('slow event')).length;

// windowErr: the standard error of the window the calls go to, when it is another process than the one started.
async function measure(args, env, windowErr = null) {
  const child = spawn(bin, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const next = lineReader(child.stdout);
  let id = 0;
  const send = (method, params) => {
    child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: ++id, method, params }) + '\n');
    return next();
  };
  await send('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } });
  child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');
  const evalOnce = async () => {
    const t0 = process.hrtime.bigint();
    const line = await send('tools/call', { name: 'orrery_eval', arguments: { code: '(+ 1 2)' } });
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    if (!line.includes('=> 3')) throw new Error(`unexpected answer: ${line}`);
    return ms;
  };
  for (let i = 0; i < 5; i++) await evalOnce();
  const seen = () => (windowErr ? windowErr() : err);
  const before = slow(seen());
  const times = [];
  for (let i = 0; i < calls; i++) times.push(await evalOnce());
  const slowDuring = slow(seen()) - before;
  child.stdin.end();
  await new Promise((resolve) => child.once('exit', resolve));
  return { median: median(times), min: Math.min(...times), max: Math.max(...times), slowDuring };
}

const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'orrery-bench-window-')));
const config = path.join(dir, '.config');
fs.mkdirSync(path.join(config, 'orrery'), { recursive: true });
const env = { XDG_CONFIG_HOME: config, ORRERY_SLOW_EVENTS: 'stderr' };
try {
  const results = {};
  results.headless = await measure(['--mcp', dir], env);
  results.window = await measure(['--mcp', '--window', dir], env);
  fs.writeFileSync(path.join(config, 'orrery', 'settings.edn'), '{:mcp-listen? true}\n');
  const window = spawn(bin, [dir], { stdio: ['pipe', 'ignore', 'pipe'], env: { ...process.env, ...env } });
  let windowErr = '';
  window.stderr.on('data', (d) => (windowErr += d));
  const entry = path.join(config, 'orrery', 'mcp', `${window.pid}.edn`);
  for (let i = 0; i < 200 && !fs.existsSync(entry); i++) await sleep(50);
  if (fs.existsSync(entry)) results.attach = await measure(['--mcp-attach', dir], env, () => windowErr);
  window.kill('SIGTERM');
  await new Promise((resolve) => window.once('exit', resolve));
  const base = results.headless.median;
  for (const [name, r] of Object.entries(results)) {
    console.log(`${name.padEnd(9)} median ${r.median.toFixed(3)} ms  (min ${r.min.toFixed(3)}, max ${r.max.toFixed(3)})` +
                `  ratio ${(r.median / base).toFixed(2)}`);
  }
  console.log(`slow events in the window while the ${calls} calls ran: --mcp --window ${results.window.slowDuring}` +
              (results.attach ? `, listening window ${results.attach.slowDuring}` : ', no listening window'));
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
