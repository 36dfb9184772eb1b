// An agent in a live window, through the official MCP client library, the way an agent uses it:
//   - `orrery-bin --mcp --window DIR`: the window opened for the agent and served on standard input and output;
//   - `orrery-bin --mcp-attach DIR`: the bridge to a window a person opened, listening because its settings say so.
// Usage: node mcp_window_client.mjs ORRERY_BIN   (needs a display: DISPLAY must be set)
// Prints one line per check. Exit status: 0 every check passed, 1 some failed, 77 the client library is missing.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import url from 'node:url';

const SKIP = 77;
const bin = process.argv[2];
if (!bin || !process.env.DISPLAY) {
  console.error('usage: DISPLAY=... node mcp_window_client.mjs ORRERY_BIN');
  process.exit(2);
}

const repo = path.resolve(path.dirname(url.fileURLToPath(import.meta.url)), '../..');
const nodeDir = process.env.ORRERY_NODE_DIR || path.join(repo, 'build', 'node');
let Client, StdioClientTransport;
try {
  const require = createRequire(path.join(nodeDir, 'package.json'));
  ({ Client } = require('@modelcontextprotocol/sdk/client/index.js'));
  ({ StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js'));
} catch (e) {
  console.error(`skipped: the MCP client library is not installed in ${nodeDir} (run scripts/setup_node.sh): ${e.message}`);
  process.exit(SKIP);
}

const WINDOW_TOOLS = [
  'orrery_change_set_propose', 'orrery_check_brackets', 'orrery_complete', 'orrery_console', 'orrery_doc',
  'orrery_eval', 'orrery_open', 'orrery_plugin_propose', 'orrery_plugin_read', 'orrery_plugin_status',
  'orrery_plugins_list', 'orrery_project', 'orrery_read_tab', 'orrery_replace_text', 'orrery_run',
  'orrery_run_selection', 'orrery_save', 'orrery_select_tab', 'orrery_stop', 'orrery_tabs', 'orrery_test',
];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const text = (r) => r.content.map((c) => c.text).join('');

function makeProject() {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'orrery-window-e2e-')));
  fs.writeFileSync(path.join(dir, '.orrery.edn'), '{:runtime :in-process}\n');
  fs.writeFileSync(path.join(dir, 'core.clj'), '(ns core)\n(defn f [] 1)\n');
  const config = path.join(dir, '.config');
  fs.mkdirSync(path.join(config, 'orrery'), { recursive: true });
  return { dir, config };
}

let failures = 0;
async function check(name, body) {
  try {
    await body();
    console.log(`ok   ${name}`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${name}\n     ${String(e.stack || e).split('\n').slice(0, 12).join('\n     ')}`);
  }
}

async function connect(command, args, env) {
  const transport = new StdioClientTransport({ command, args, env: { ...process.env, ...env }, stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (d) => (stderr += d));
  const client = new Client({ name: 'window-e2e', version: '1.0.0' });
  await client.connect(transport);
  const child = transport._process;
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return {
    client,
    stderr: () => stderr,
    call: (name, a = {}) => client.callTool({ name, arguments: a }),
    async close() {
      await client.close();
      return exited;
    },
    exited,
  };
}

// The tool calls both ways of reaching a window share.
async function driveTheWindow(s, dir, label, value) {
  await check(`${label}: tools/list has the twenty-one window tools`, async () => {
    const { tools } = await s.client.listTools();
    assert.deepEqual(tools.map((t) => t.name).sort(), WINDOW_TOOLS);
    const ev = tools.find((t) => t.name === 'orrery_eval');
    assert.equal(ev.description,
      "Evaluate code as a REPL entry at the window's console prompt: echoed, visible, in the history as if typed.");
    assert.deepEqual(ev.inputSchema.required, ['code']);
  });

  let mark = 0;
  await check(`${label}: orrery_eval answers the output and the value and shows in the console`, async () => {
    mark = Number(text(await s.call('orrery_console')).split('\n')[0].replace('mark ', ''));
    const r = await s.call('orrery_eval', { code: '(do (println "hi") (+ 1 2))' });
    assert.equal(r.isError, false);
    assert.equal(text(r), 'hi\n=> 3');
    assert.equal(r.structuredContent.value, '3');
    const c = text(await s.call('orrery_console', { since: mark }));
    assert.match(c, /^mark \d+\n/);
    assert.match(c, /\(do \(println "hi"\) \(\+ 1 2\)\)\nhi\n=> 3/);
  });

  await check(`${label}: a read of console input answers early, and orrery_stop stops it`, async () => {
    const r = await s.call('orrery_eval', { code: '(read-line)' });
    assert.equal(r.structuredContent.status, 'waiting-for-input');
    assert.match(text(r), /; waiting for console input/);
    assert.equal(text(await s.call('orrery_stop')), 'Stopped.');
  });

  await check(`${label}: a tab round trip: open, a NUL refused, replace, save`, async () => {
    const opened = text(await s.call('orrery_open', { path: 'core.clj' }));
    const id = opened.match(/^Opened tab (\d+)/)[1];
    const nul = await s.call('orrery_replace_text', { id, text: '(ns core)\n(defn f []\u0000 2)\n' });
    assert.equal(nul.isError, true);
    assert.equal(text(nul),
      "The new text holds a NUL byte on line 2, which Orrery's editor can't keep, so nothing was changed.");
    assert.equal(text(await s.call('orrery_replace_text', { id, text: `(ns core)\n(defn f [] ${value})\n` })),
      `Replaced the text of tab ${id}`);
    assert.match(text(await s.call('orrery_tabs')), new RegExp(`^${id} \\* dirty `, 'm'));
    assert.equal(text(await s.call('orrery_save')), `Saved ${path.join(dir, 'core.clj')}`);
    assert.equal(fs.readFileSync(path.join(dir, 'core.clj'), 'utf8'), `(ns core)\n(defn f [] ${value})\n`);
    assert.equal(text(await s.call('orrery_run')), "=> #'core/f");
    assert.equal(text(await s.call('orrery_eval', { code: '(core/f)' })), `=> ${value}`);
  });
}

const { dir, config } = makeProject();
const env = { XDG_CONFIG_HOME: config };
try {
  // --- --mcp --window -----------------------------------------------------------------------------------------
  const s = await connect(bin, ['--mcp', '--window', dir], env);
  await driveTheWindow(s, dir, '--mcp --window', 2);
  await check('--mcp --window: closing the client closes the window without saving and names the dirty tab', async () => {
    const opened = text(await s.call('orrery_open', { path: 'core.clj' }));
    const id = opened.match(/^Opened tab (\d+)/)[1];
    await s.call('orrery_replace_text', { id, text: '(ns core)\n(def unsaved 1)\n' });
    const t0 = Date.now();
    const ended = await s.close();
    assert.deepEqual(ended, { code: 0, signal: null });
    assert.ok(Date.now() - t0 < 5000, `took ${Date.now() - t0} ms`);
    assert.equal(fs.readFileSync(path.join(dir, 'core.clj'), 'utf8'), '(ns core)\n(defn f [] 2)\n');
    assert.match(s.stderr(), /without saving the edits of core\.clj/);
  });

  if (process.argv[3] === '--with-listener') await attachChecks();
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(failures ? 1 : 0);

// --- --mcp-attach against a listening window ----------------------------------------------------------------
async function attachChecks() {
  fs.writeFileSync(path.join(config, 'orrery', 'settings.edn'), '{:mcp-listen? true}\n');
  const window = spawn(bin, [dir], { env: { ...process.env, ...env }, stdio: ['pipe', 'ignore', 'pipe'] });
  let windowErr = '';
  window.stderr.on('data', (d) => (windowErr += d));
  const windowExit = new Promise((resolve) => window.once('exit', (code, signal) => resolve({ code, signal })));
  const registry = path.join(config, 'orrery', 'mcp');
  const entryFile = path.join(registry, `${window.pid}.edn`);
  try {
    for (let i = 0; i < 200 && !fs.existsSync(entryFile); i++) await sleep(50);
    await check('the listening window advertises itself: an entry 0600 in a 0700 folder', async () => {
      assert.ok(fs.existsSync(entryFile), `no ${entryFile}; window said: ${windowErr}`);
      assert.equal(fs.statSync(registry).mode & 0o777, 0o700);
      assert.equal(fs.statSync(entryFile).mode & 0o777, 0o600);
      const entry = fs.readFileSync(entryFile, 'utf8');
      assert.match(entry, /:port \d+/);
      assert.match(entry, /:token "[0-9a-f]{32,}"/);
    });
    const port = Number(fs.readFileSync(entryFile, 'utf8').match(/:port (\d+)/)[1]);
    const marker = path.join(dir, 'marker');
    const sneaky = JSON.stringify({
      jsonrpc: '2.0', id: 1, method: 'tools/call',
      params: { name: 'orrery_eval', arguments: { code: `(spit "${marker}" "x")` } },
    });
    await check('a client without the token is closed and runs nothing', async () => {
      for (const payload of [
        `${sneaky}\n`,
        `POST / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\nContent-Length: ${sneaky.length}\r\n\r\n${sneaky}\n`,
      ]) {
        const answer = await new Promise((resolve, reject) => {
          let got = '';
          const sock = net.connect(port, '127.0.0.1', () => sock.write(payload));
          sock.on('data', (d) => (got += d));
          sock.on('close', () => resolve(got));
          // Closing with our bytes unread resets the connection: closed all the same, and nothing was answered.
          sock.on('error', (e) => (['ECONNRESET', 'EPIPE'].includes(e.code) ? resolve(got) : reject(e)));
          setTimeout(() => { sock.destroy(); resolve(`${got}(still open after 5 s)`); }, 5000);
        });
        assert.equal(answer, '');
      }
      await sleep(300);
      assert.equal(fs.existsSync(marker), false);
    });
    const a = await connect(bin, ['--mcp-attach', dir], env);
    await driveTheWindow(a, dir, '--mcp-attach', 3);
    await check('--mcp-attach: the window closed under a connected agent answers that it did not respond', async () => {
      // A person closes the window (Ctrl+Shift+Q, the Quit key); the agent is still connected.
      // (xdotool may fail on the window it just closed, so its status says nothing; the entry's going does.)
      const xdotool = spawnSync('xdotool',
        ['search', '--onlyvisible', '--pid', String(window.pid), 'windowfocus', 'key', 'ctrl+shift+q'],
        { env: process.env, encoding: 'utf8' });
      // The window went at the key press, so xdotool's releases failed with it: the keys would stay down (and repeat)
      // for whatever window comes next on this display.
      spawnSync('xdotool', ['keyup', 'q', 'shift', 'ctrl'], { env: process.env, encoding: 'utf8' });
      for (let i = 0; i < 100 && fs.existsSync(entryFile); i++) await sleep(50);
      assert.equal(fs.existsSync(entryFile), false,
        `no new agent may find a closed window (xdotool: ${xdotool.error || xdotool.stderr})`);
      const t0 = Date.now();
      const r = await a.call('orrery_tabs');
      assert.equal(r.isError, true);
      assert.equal(text(r), 'Error: The window did not respond.');
      assert.ok(Date.now() - t0 < 7000, `took ${Date.now() - t0} ms`);
      // The agent leaves; so does the window's process.
      assert.deepEqual(await a.close(), { code: 0, signal: null });
      assert.deepEqual(await Promise.race([windowExit, sleep(10000).then(() => 'still running')]),
                       { code: 0, signal: null });
    });
  } finally {
    window.kill('SIGKILL');
  }
}
