// An agent proposing a plugin to a live window through the official MCP client library, and the person accepting it
// there (keys sent with xdotool): the refusals that come before any check, the proposal checked apart and pending,
// the review and Accept in the window, the plugin's tool arriving with tools/list_changed, its key at work, and the
// history ending accepted; and a change set an agent proposes, refused whole or saved for the person and never applied.
// Usage: node mcp_plugin_client.mjs ORRERY_BIN   (needs a display: DISPLAY must be set, and xdotool)
// Prints one line per check. Exit status: 0 every check passed, 1 some failed, 77 the client library is missing.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import url from 'node:url';

const SKIP = 77;
const bin = process.argv[2];
if (!bin || !process.env.DISPLAY) {
  console.error('usage: DISPLAY=... node mcp_plugin_client.mjs ORRERY_BIN');
  process.exit(2);
}

const repo = path.resolve(path.dirname(url.fileURLToPath(import.meta.url)), '../..');
const nodeDir = process.env.ORRERY_NODE_DIR || path.join(repo, 'build', 'node');
let Client, StdioClientTransport, ToolListChangedNotificationSchema;
try {
  const require = createRequire(path.join(nodeDir, 'package.json'));
  ({ Client } = require('@modelcontextprotocol/sdk/client/index.js'));
  ({ StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js'));
  ({ ToolListChangedNotificationSchema } = require('@modelcontextprotocol/sdk/types.js'));
} catch (e) {
  console.error(`skipped: the MCP client library is not installed in ${nodeDir} (run scripts/setup_node.sh): ${e.message}`);
  process.exit(SKIP);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const text = (r) => r.content.map((c) => c.text).join('');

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

async function connect(args, env) {
  const transport = new StdioClientTransport({ command: bin, args, env: { ...process.env, ...env }, stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (d) => (stderr += d));
  const client = new Client({ name: 'plugin-e2e', version: '1.0.0' });
  let changed = 0;
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => { changed++; });
  let ended = '';
  try {
    await client.connect(transport);
    transport._process.once('exit', (code, signal) => (ended = `exit ${code} signal ${signal}`));
  } catch (e) {
    throw new Error(`${bin} ${args.join(' ')} didn't start: ${e.message}\n${stderr}`);
  }
  return {
    client,
    pid: transport._process.pid,
    changes: () => changed,
    stderr: () => `${stderr}${ended}`,
    call: (name, a = {}) => client.callTool({ name, arguments: a }),
    close: () => client.close(),
  };
}

function xdotool(pid, ...keys) {
  const found = spawnSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { encoding: 'utf8' });
  const win = found.stdout.trim().split('\n').filter(Boolean).pop();
  assert.ok(win, `no window of process ${pid}: ${found.stderr}`);
  spawnSync('xdotool', ['windowactivate', '--sync', win], { encoding: 'utf8' });
  spawnSync('xdotool', ['windowfocus', '--sync', win], { encoding: 'utf8' });
  for (const k of keys) {
    const r = k.startsWith('type:')
      ? spawnSync('xdotool', ['type', '--delay', '20', k.slice(5)], { encoding: 'utf8' })
      : spawnSync('xdotool', ['key', k], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    spawnSync('sleep', ['0.3']);
  }
}

const PLUGIN = `(ns orrery.plugins.wrap (:require [orrery.plugin :as p :refer [defplugin wrap-form]]))
(defplugin {:id :wrap :doc "Wraps the form at the caret in do." :effects #{:buffer}
  :commands [{:id :wrap/do :doc "Wraps the form in do." :scope :editor
              :edit (fn [s] (wrap-form s "(do " ")"))}]
  :bindings [{:key "u" :mods #{:ctrl :alt} :command :wrap/do}]
  :mcp-tools [{:name "count" :doc "Counts the active tab's characters."
               :args {"plus" {:type "integer" :doc "Added to the count." :required? false}}
               :run (fn [ctx args] (str (+ (count (p/buffer-text ctx)) (get args "plus" 0)) " characters"))}]})
`;

const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'orrery-plugin-e2e-')));
const config = path.join(dir, '.config');
const tmp = path.join(dir, 'tmp');
fs.mkdirSync(path.join(config, 'orrery'), { recursive: true });
fs.mkdirSync(tmp, { mode: 0o700 });
fs.writeFileSync(path.join(dir, '.orrery.edn'), '{:runtime :in-process}\n');
fs.writeFileSync(path.join(dir, 'core.clj'), '(ns core)\n');
const env = { XDG_CONFIG_HOME: config, TMPDIR: tmp };
const checkFolders = () => fs.readdirSync(tmp).filter((f) => f.startsWith('orrery-plugin-check-'));

try {
  const s = await connect(['--mcp', '--window', dir], env);
  await sleep(300);
  await check('with no plugins the list says how to propose one', async () => {
    assert.equal(text(await s.call('orrery_plugins_list')), 'No plugins. Call orrery_plugin_propose to propose one.');
  });

  await check('refusals come before any check and make no check folder', async () => {
    const cases = [
      [{ id: 'Bad/../../etc', source: PLUGIN, reason: 'r' },
        "Refused: Bad/../../etc isn't a plugin id: lowercase letters, digits and dashes, starting with a letter."],
      [{ id: 'wrap', source: 'x'.repeat(262145), reason: 'r' },
        'Refused: the source is 262145 characters, more than the 262144 a proposal may have.'],
      [{ id: 'wrap', source: '(ns a)\n(def x "\u0000")', reason: 'r' },
        "Refused: the source holds a NUL byte on line 2, which the review pane can't show."],
      [{ id: 'wrap', source: PLUGIN, reason: '  ' }, 'Refused: a proposal needs a reason.'],
      [{ id: 'wrap', source: PLUGIN }, 'Refused: a proposal needs a reason.'],
    ];
    for (const [args, expected] of cases) {
      const r = await s.call('orrery_plugin_propose', args);
      assert.equal(r.isError, true);
      assert.equal(text(r), expected);
    }
    assert.deepEqual(checkFolders(), []);
    const read = await s.call('orrery_plugin_read', { id: 'wrap', version: '0' });
    assert.equal(text(read), 'version must be a positive whole number, such as 3');
  });

  await check('a proposal is checked apart and waits for the person', async () => {
    const r = await s.call('orrery_plugin_propose', { id: 'wrap', source: PLUGIN, reason: 'Wrap forms in do.' });
    assert.equal(r.isError, false, text(r));
    assert.equal(text(r), 'wrap v1 is pending. The user reviews it in the window. Call orrery_plugin_status with id wrap to follow it.');
    assert.deepEqual(checkFolders(), []);
    assert.equal(text(await s.call('orrery_plugin_status', { id: 'wrap' })),
      'wrap v1 is pending. The user decides in the window. Call orrery_plugin_status again later.');
    assert.equal(text(await s.call('orrery_plugins_list')), 'wrap: no live version, pending v1, not loaded\n');
  });

  await check('the agent may not write the plugins folder itself', async () => {
    await s.call('orrery_open', { path: 'core.clj' });
    const r = await s.call('orrery_save', { path: path.join(config, 'orrery', 'plugins', 'wrap.clj') });
    assert.equal(r.isError, true);
    assert.equal(text(r), 'Refused: plugin files change through orrery_plugin_propose, so the user reviews them.');
    assert.equal(fs.existsSync(path.join(config, 'orrery', 'plugins', 'wrap.clj')), false);
  });

  await check('the person accepts it in the window: its tool arrives with tools/list_changed and its key works', async () => {
    const before = s.changes();
    xdotool(s.pid, 'ctrl+shift+p', 'type:plugin proposals', 'Return');
    await sleep(500);
    xdotool(s.pid, 'Return');  // Accept has the focus
    for (let i = 0; i < 100 && s.changes() === before; i++) await sleep(50);
    assert.ok(s.changes() > before, 'no tools/list_changed');
    const { tools } = await s.client.listTools();
    const tool = tools.find((t) => t.name === 'plugin_wrap_count');
    assert.ok(tool, tools.map((t) => t.name).join(' '));
    assert.equal(tool.description, "Counts the active tab's characters.");
    assert.deepEqual(tool.inputSchema.properties.plus, { type: 'integer', description: 'Added to the count.' });
    assert.equal(text(await s.call('plugin_wrap_count', { plus: 1 })), '11 characters');
    const bad = await s.call('plugin_wrap_count', { plus: 'one' });
    assert.equal(bad.isError, true);
    assert.equal(text(bad), 'Argument plus must be an integer');
    xdotool(s.pid, 'Escape', 'ctrl+Home', 'ctrl+alt+u');
    assert.equal(text(await s.call('orrery_read_tab')), '(do (ns core))\n');
  });

  await check('the history ends accepted and the status says so', async () => {
    assert.equal(text(await s.call('orrery_plugin_status', { id: 'wrap', version: 1 })), 'wrap v1 is accepted.');
    const read = text(await s.call('orrery_plugin_read', { id: 'wrap' }));
    assert.ok(read.startsWith(PLUGIN), read);
    assert.match(read, /\nHistory:\nv1, accepted, proposed by an agent, \d{4}-\d\d-\d\dT[\d:]+Z, Wrap forms in do\.\n/);
    assert.equal(fs.readFileSync(path.join(config, 'orrery', 'plugins', 'wrap.clj'), 'utf8'), PLUGIN);
  });
  await check('a change set proposal is refused whole or saved for the person, never applied', async () => {
    fs.writeFileSync(path.join(dir, 'outside.clj'), '(def out 1)\n');
    fs.mkdirSync(path.join(dir, 'sub'), { recursive: true });
    const form = (p, text) => ({ path: p, text });
    const refused = [
      [Array.from({ length: 201 }, () => form('core.clj', '(def a 1)')), 'Refused: a change set holds at most 200 forms.'],
      [[form('core.clj', `(def s "${'x'.repeat(262140)}")`)], 'Refused: the forms are over 262144 characters in all.'],
      [[form('../x.clj', '(a)')], 'Refused: ../x.clj is outside the project.'],
      [[form('core.clj', '(a) (b)')], 'Refused: each entry is one top-level form, and the one for core.clj has 2 forms.'],
      [[form('core.clj', '(defn g [')], 'Refused: The ( on line 1 is never closed.'],
    ];
    for (const [forms, expected] of refused) {
      const r = await s.call('orrery_change_set_propose', { name: 'fix', forms });
      assert.equal(r.isError, true);
      assert.equal(text(r), expected);
    }
    const ok = await s.call('orrery_change_set_propose', { name: 'fix', forms: [form('core.clj', '(def added 1)')] });
    assert.equal(ok.isError, false, text(ok));
    assert.equal(text(ok), 'Saved the change set \u201cfix\u201d with 1 form for the user to review in the window. Nothing was applied.');
    const setsRoot = path.join(config, 'orrery', 'change-sets');
    const [folder] = fs.readdirSync(setsRoot);
    const file = path.join(setsRoot, folder, 'fix.edn');
    const kept = fs.readFileSync(file, 'utf8');
    assert.match(kept, /:by "plugin-e2e"/);
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    const again = await s.call('orrery_change_set_propose', { name: 'fix', forms: [form('core.clj', '(def other 2)')] });
    assert.equal(text(again), 'Refused: a change set called fix exists already; pick another name.');
    assert.equal(fs.readFileSync(file, 'utf8'), kept);
    assert.equal(text(await s.call('orrery_eval', { code: "(resolve 'core/added)" })), '=> nil');
  });

  if (failures) console.log(`the window said:\n${s.stderr()}`);
  await s.close();

  await check('a window without plugins takes no proposal and checks nothing', async () => {
    const off = await connect(['--no-plugins', '--mcp', '--window', dir], env);
    const r = await off.call('orrery_plugin_propose', { id: 'other', source: PLUGIN, reason: 'r' });
    assert.equal(text(r), 'Refused: plugins are off in this window (--no-plugins), so it takes no proposals.');
    assert.deepEqual(checkFolders(), []);
    await off.close();
  });
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(failures ? 1 : 0);
