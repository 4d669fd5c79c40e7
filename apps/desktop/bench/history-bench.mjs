#!/usr/bin/env node
// The room benchmark: a room whose stored history holds N messages (100, 1,000, 10,000), opened in
// the built page, in headless Chromium (Debian's) and then in the desktop program's own web view
// (its test-hook build of the local flavour, under a private Xvfb, on the local road's stand-in).
// For each N it prints the time until the newest message shows, the main thread's longest block,
// key press to next frame (p50/max), the time until a received message shows, memory, DOM
// elements and the time to reach the oldest message by scrolling up; then a room with finished
// agent runs, the bare-list floor, and the ratios of the largest room to the smallest against
// their targets. Not a test: it prints figures and judges nothing but the targets.
// The terminal case: three live blocks of another member's runs each receive 100 MiB of output
// (`yes` and `seq` lines, in the relay's 64 KiB frames); it prints memory before and after, and
// key press to next frame in the composer idle and while the blocks stream, against the targets.
//   npm run bench:history [-- --sizes 100,1000,10000] [--runs 200] [--skip-window] [--skip-chromium]
//                         [--cases rooms,terminal] [--flood-mb 100]
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { chromium } from 'playwright-core';
import { startStandin } from '../standin/server.mjs';

const APP_DIR = fileURLToPath(new URL('..', import.meta.url));
const ROOT = path.resolve(APP_DIR, '../..');
const PROBE = readFileSync(new URL('./room-probe.js', import.meta.url), 'utf8');
const WINDOW_STEPS = readFileSync(new URL('./window-steps.js', import.meta.url), 'utf8');
// The browser tests' Chromium, launched the same way.
const CHROMIUM_LAUNCH = JSON.parse(readFileSync(new URL('../tests/chromium-launch.json', import.meta.url), 'utf8'));
const TESTSHELL = path.join(ROOT, 'build/apps/desktop/shell/velmora_desktop_local_testshell');
const LOCAL_ROAD = path.join(ROOT, 'scripts/local-road.sh');
const DEVICE = 'bench-self';
const TYPED = 'hello there bench 12';
const TERMINAL_TYPED = 'typed while the blocks stream '.repeat(2);
// A loopback address of its own, so the page talks to this stand-in and no test's fixed port is taken.
const HOST = '127.0.0.2';

const { values: args } = parseArgs({
  options: {
    sizes: { type: 'string', default: '100,1000,10000' },
    runs: { type: 'string', default: '200' },
    'skip-window': { type: 'boolean', default: false },
    'skip-chromium': { type: 'boolean', default: false },
    cases: { type: 'string', default: 'rooms,terminal' },
    'flood-mb': { type: 'string', default: '100' },
  },
});
const CASES = new Set(args.cases.split(','));
const FLOOD_MB = Number(args['flood-mb']);
const FLOOD_BLOCKS = 3;
const TERMINAL_ROOM = 'bench-terminal';
const SIZES = args.sizes.split(',').map(Number);
const RUNS = Number(args.runs);

// ------------------------------------------------------------ process memory

function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return -1;
  }
}

/** The command line as one text: some programs rewrite theirs into one space-separated string. */
function cmdline(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ');
  } catch {
    return '';
  }
}

function descendants(root) {
  const all = readdirSync('/proc')
    .filter((d) => /^\d+$/.test(d))
    .map(Number);
  const found = new Set([root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const pid of all) {
      if (!found.has(pid) && found.has(parentOf(pid))) {
        found.add(pid);
        grew = true;
      }
    }
  }
  found.delete(root);
  return [...found];
}

/** Proportional set size in MB (shared pages split among their users). */
function pssMB(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) / 1024 : null;
  } catch {
    return null;
  }
}

/** The largest process under root whose command line matches: the page's renderer or web process. */
function largestProcessMB(root, match) {
  const sizes = descendants(root)
    .filter((pid) => match(cmdline(pid)))
    .map(pssMB)
    .filter((v) => v !== null);
  return sizes.length ? Math.max(...sizes) : null;
}

// ------------------------------------------------------------ Chromium

async function ensurePage() {
  if (existsSync(path.join(APP_DIR, 'dist/index.html'))) return;
  throw new Error('no built page in apps/desktop/dist: run "npm run build" first');
}

/** The largest renderer of the browser that uses this profile. */
function rendererMB(profile) {
  const sizes = readdirSync('/proc')
    .filter((d) => /^\d+$/.test(d))
    .map(Number)
    .filter((pid) => {
      const line = cmdline(pid);
      return line.includes('--type=renderer') && line.includes(`--user-data-dir=${profile} `);
    })
    .map(pssMB)
    .filter((v) => v !== null);
  return sizes.length ? Math.max(...sizes) : null;
}

async function chromiumRun() {
  await ensurePage();
  const service = await startStandin({ port: 0, hosts: [HOST], distDir: path.join(APP_DIR, 'dist') });
  const origin = `http://${HOST}:${service.port}`;
  const relayUrl = `ws://${HOST}:${service.port}/ws`;
  const profile = mkdtempSync(path.join(tmpdir(), 'velmora-bench-chromium-'));
  const context = await chromium.launchPersistentContext(profile, CHROMIUM_LAUNCH);
  const rows = [];
  let runs;
  let floor;
  let terminal = null;
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.addInitScript({ content: PROBE });
    const cdp = await context.newCDPSession(page);
    const heapMB = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      return (await cdp.send('Runtime.getHeapUsage')).usedSize / 2 ** 20;
    };

    await page.goto(origin + '/');
    await page.getByRole('button', { name: '还没账号？立刻注册 →' }).click();
    await page.getByLabel('邮箱').fill('bench@example.com');
    await page.locator('input[type=password]').fill('abcd1234');
    await page.getByRole('button', { name: '注册', exact: true }).click();
    await page.waitForURL('**/#/rooms');
    for (const [room, n] of [...SIZES.map((n) => [`bench-${n}`, n]), ['bench-runs', 100], [TERMINAL_ROOM, 10]]) {
      await page.evaluate(([r, c, d]) => window.__roomBench.seed(r, c, d), [room, n, DEVICE]);
    }

    const freshRoomList = async () => {
      await page.goto(origin + '/#/rooms');
      await page.locator('.room-list').waitFor();
      await page.waitForTimeout(1_500);
    };
    const typeKeys = async (text = TYPED) => {
      // Focused from the page: a click would wait for the page to be still, which is what is measured.
      await page.locator('.composer textarea:not([disabled])').waitFor();
      await page.evaluate(() => document.querySelector('.composer textarea').focus());
      await page.evaluate(() => window.__roomBench.startKeys());
      await page.keyboard.type(text, { delay: 60 });
      const keys = await page.evaluate(() => window.__roomBench.stopKeys());
      await page.evaluate(() => window.__roomBench.clearComposer());
      return keys;
    };

    for (const n of CASES.has('rooms') ? SIZES : []) {
      await freshRoomList();
      const room = `bench-${n}`;
      const opened = await page.evaluate(([r, d, m]) => window.__roomBench.open(r, d, m), [room, DEVICE, `m${n - 1} `]);
      await page.waitForTimeout(500);
      const keys = await typeKeys();
      const receivedMs = await page.evaluate(
        ([u, r, t]) => window.__roomBench.receive(u, r, t),
        [relayUrl, room, `received-${n}-${Date.now()}`],
      );
      await page.waitForTimeout(500);
      const counted = await page.evaluate(() => window.__roomBench.counts());
      const memory = { heapMB: await heapMB(), processMB: rendererMB(profile) };
      const oldest = await page.evaluate(() => window.__roomBench.scrollToOldest('m0 '));
      rows.push({ n, ...opened, keys, receivedMs, ...counted, ...memory, oldest });
      process.stdout.write(`  chromium: ${JSON.stringify(rows[rows.length - 1])}\n`);
    }

    if (CASES.has('terminal')) {
      await freshRoomList();
      process.stdout.write(`  chromium: ${FLOOD_BLOCKS} live blocks × ${FLOOD_MB} MiB\n`);
      await page.evaluate(([r, d]) => window.__roomBench.open(r, d, 'm9 '), [TERMINAL_ROOM, DEVICE]);
      const noBlocksKeys = await typeKeys(TERMINAL_TYPED);
      await page.evaluate(
        async ([u, r, c]) => {
          window.__floodRuns = await window.__roomBench.floodRuns(u, r, c);
        },
        [relayUrl, TERMINAL_ROOM, FLOOD_BLOCKS],
      );
      const idleKeys = await typeKeys(TERMINAL_TYPED);
      const before = { heapMB: await heapMB(), processMB: rendererMB(profile) };
      await page.evaluate((mb) => {
        window.__flooding = window.__roomBench.flood(window.__floodRuns, mb).then((r) => (window.__flooded = r));
      }, FLOOD_MB);
      await page.waitForTimeout(500);
      const streamingKeys = await typeKeys(TERMINAL_TYPED);
      const stillStreaming = await page.evaluate(() => window.__flooded === undefined);
      const streamed = await page.evaluate(() => window.__flooding);
      await page.waitForTimeout(2_000);
      const after = { heapMB: await heapMB(), processMB: rendererMB(profile) };
      terminal = {
        noBlocksKeys,
        idleKeys,
        streamingKeys,
        stillStreaming,
        streamed,
        before,
        after,
        ...(await page.evaluate(() => window.__roomBench.counts())),
      };
      process.stdout.write(`  chromium: ${JSON.stringify(terminal)}\n`);
    }

    if (!CASES.has('rooms')) return { rows, runs, floor, terminal };
    await freshRoomList();
    process.stdout.write(`  chromium: ${RUNS} agent runs\n`);
    try {
      await page.evaluate(([r, d]) => window.__roomBench.open(r, d, 'm99 '), ['bench-runs', DEVICE]);
      const runsMs = await page.evaluate(
        ([u, r, c]) => window.__roomBench.runs(u, r, c),
        [relayUrl, 'bench-runs', RUNS],
      );
      const runKeys = await typeKeys();
      runs = {
        count: RUNS,
        ms: runsMs,
        keys: runKeys,
        ...(await page.evaluate(() => window.__roomBench.counts())),
        heapMB: await heapMB(),
        processMB: rendererMB(profile),
      };
    } catch (err) {
      runs = { count: RUNS, error: String(err).split('\n')[0], processMB: rendererMB(profile) };
    }

    await freshRoomList();
    const last = SIZES[SIZES.length - 1];
    floor = {
      n: last,
      ...(await page.evaluate(([r, m]) => window.__roomBench.bareList(r, m), [`bench-${last}`, `m${last - 1} `])),
    };
    if (errors.length) console.warn('page errors in Chromium:', errors);
  } finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
    await service.close();
  }
  return { rows, runs, floor, terminal };
}

// ------------------------------------------------------------ the desktop window

/** Types text at the X keyboard into the window, a key every 60 ms, as a person would. */
function typeAtTheKeyboard(display, text) {
  const xdotool = (...a) => spawnSync('xdotool', a, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  const found = xdotool('search', '--onlyvisible', '--name', '^Velmora$');
  const window = found.stdout.trim().split('\n')[0];
  if (!window) throw new Error('xdotool finds no window: ' + found.stderr);
  xdotool('windowfocus', '--sync', window);
  xdotool('type', '--delay', '60', text);
}

function startXvfb() {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1200x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    let out = '';
    x.stdio[3].on('data', (d) => {
      out += d.toString();
      if (out.includes('\n')) resolve({ display: ':' + out.trim(), stop: () => x.kill('SIGTERM') });
    });
    x.on('error', reject);
    x.on('exit', (code) => reject(new Error('Xvfb ended with ' + code)));
  });
}

async function windowRun() {
  if (!existsSync(TESTSHELL))
    return {
      skipped: `no ${path.relative(ROOT, TESTSHELL)} (scripts/build.sh velmora_desktop_local_testshell builds it)`,
    };
  const settings = JSON.parse(readFileSync(path.join(ROOT, 'velmora.settings.json'), 'utf8'));
  const serviceHost = settings.local.serviceHost;
  const dir = mkdtempSync(path.join(tmpdir(), 'velmora-bench-window-'));
  const script = path.join(dir, 'script.js');
  const bench = {
    sizes: SIZES,
    relayUrl: `wss://${serviceHost}/ws`,
    device: DEVICE,
    runCount: RUNS,
    cases: [...CASES],
    terminal: { room: TERMINAL_ROOM, blocks: FLOOD_BLOCKS, mb: FLOOD_MB, typed: TERMINAL_TYPED },
  };
  writeFileSync(script, `const BENCH = ${JSON.stringify(bench)};\n${PROBE}\n${WINDOW_STEPS}`);
  const xvfb = await startXvfb();
  const rows = [];
  const memory = {};
  let runs = null;
  let floor = null;
  let terminal = null;
  let error = null;
  try {
    const road = spawn('bash', [LOCAL_ROAD], {
      env: {
        ...process.env,
        DISPLAY: xvfb.display,
        VELMORA_LOCAL_HOME: path.join(dir, 'road'),
        VELMORA_LOCAL_PROGRAM: TESTSHELL,
        VELMORA_TEST_SCRIPT: script,
        NO_AT_BRIDGE: '1',
        GDK_BACKEND: 'x11',
        NO_COLOR: '1',
      },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    let stderr = '';
    road.stderr.on('data', (d) => (stderr += d.toString()));
    const webProcessMB = () => largestProcessMB(road.pid, (line) => line.includes('WebKitWebProcess'));
    const lines = createInterface({ input: road.stdout });
    lines.on('line', (line) => {
      if (!line.startsWith('REPORT ')) return;
      const body = line.slice('REPORT '.length);
      const tag = body.slice(0, body.indexOf(' ') < 0 ? body.length : body.indexOf(' '));
      const value = body.length > tag.length ? JSON.parse(body.slice(tag.length + 1)) : null;
      if (tag === 'memory') {
        memory[value] = webProcessMB();
        road.stdin.write('ok\n');
      } else if (tag === 'keys') {
        typeAtTheKeyboard(xvfb.display, value);
        road.stdin.write('ok\n');
      } else if (tag === 'terminal') {
        terminal = {
          ...value,
          before: { processMB: memory['terminal before'] ?? null },
          after: { processMB: memory['terminal after'] ?? null },
        };
        process.stdout.write(`  window: ${JSON.stringify(terminal)}\n`);
      } else if (tag === 'figures') {
        rows.push({ ...value, processMB: memory[`room ${value.n}`] ?? null });
        process.stdout.write(`  window: ${JSON.stringify(rows[rows.length - 1])}\n`);
      } else if (tag === 'runs') runs = { ...value, processMB: memory[`runs ${value.count}`] ?? null };
      else if (tag === 'floor') floor = value;
      else if (tag.startsWith('ERROR') || tag.startsWith('SCRIPT-ERROR')) error = body;
    });
    const timer = setTimeout(() => road.kill('SIGTERM'), 900_000);
    const code = await new Promise((resolve) => road.on('exit', resolve));
    clearTimeout(timer);
    if (!error && CASES.has('rooms') && rows.length < SIZES.length)
      error = `the window ended (${code}) before its figures were in:\n${stderr.slice(-2000)}`;
  } finally {
    xvfb.stop();
    rmSync(dir, { recursive: true, force: true });
  }
  return { rows, runs, floor, terminal, error, startMB: memory['signed in'] ?? null };
}

// ------------------------------------------------------------ printing

const ms = (v) =>
  v === null || v === undefined ? '–' : v >= 1000 ? (v / 1000).toFixed(2) + ' s' : Math.round(v) + ' ms';
const mb = (v) => (v === null || v === undefined ? '–' : v.toFixed(0) + ' MB');

function table(title, result) {
  console.log(`\n${title}`);
  const head = [
    'messages',
    'newest shown',
    'longest task',
    'key→frame p50/max',
    'received shown',
    'JS heap',
    'page process',
    'DOM elements',
    'oldest by scrolling up',
  ];
  const body = result.rows.map((r) => [
    r.n.toLocaleString('en'),
    ms(r.newestMs),
    ms(r.longestTaskMs),
    `${ms(r.keys.p50)} / ${ms(r.keys.max)}`,
    ms(r.receivedMs),
    mb(r.heapMB),
    mb(r.processMB),
    r.domNodes.toLocaleString('en'),
    r.oldest.ms === null ? 'not reached' : `${ms(r.oldest.ms)} (${r.oldest.steps} scrolls)`,
  ]);
  const widths = head.map((h, i) => Math.max(h.length, ...body.map((b) => b[i].length)));
  const line = (cells) => '| ' + cells.map((c, i) => c.padEnd(widths[i])).join(' | ') + ' |';
  console.log(line(head));
  console.log('|' + widths.map((w) => '-'.repeat(w + 2)).join('|') + '|');
  for (const b of body) console.log(line(b));
  if (result.runs?.error)
    console.log(
      `${result.runs.count} finished agent runs: ${result.runs.error}; page process ${mb(result.runs.processMB)}`,
    );
  else if (result.runs) {
    const r = result.runs;
    console.log(
      `${r.count} finished agent runs (in a room of 100 texts): last run shown done after ${ms(r.ms)}; key→frame ${ms(r.keys.p50)} / ${ms(r.keys.max)};` +
        ` live terminal widgets ${r.liveTerminals}; DOM elements ${r.domNodes.toLocaleString('en')}; JS heap ${mb(r.heapMB)}; page process ${mb(r.processMB)}`,
    );
  }
  if (result.floor)
    console.log(
      `floor: the same ${result.floor.n.toLocaleString('en')} texts in a bare list: newest shown after ${ms(result.floor.ms)} (history read ${ms(result.floor.readMs)})`,
    );
  ratios(result.rows);
}

function ratios(rows) {
  if (rows.length < 2) return;
  const small = rows[0];
  const large = rows[rows.length - 1];
  const checks = [
    ['keystroke p50', large.keys.p50, small.keys.p50, 1.5],
    ['keystroke max', large.keys.max, small.keys.max, 1.5],
    ['a new message', large.receivedMs, small.receivedMs, 2],
    ['newest message shown', large.newestMs, small.newestMs, 3],
    ['longest task (of at least 50 ms)', Math.max(large.longestTaskMs, 50), Math.max(small.longestTaskMs, 50), 4],
  ];
  console.log(`ratios ${large.n.toLocaleString('en')} / ${small.n.toLocaleString('en')}:`);
  for (const [what, a, b, target] of checks) {
    const r = a / b;
    console.log(
      `  ${what.padEnd(34)} ${ms(a).padStart(8)} / ${ms(b).padStart(8)} = ${r.toFixed(2)}×  (target ≤ ${target}×) ${r <= target ? 'met' : 'MISSED'}`,
    );
  }
  console.log(
    `  oldest message reached by scrolling up: ${rows.every((r) => r.oldest.ms !== null) ? 'yes, in every room' : 'NO'}`,
  );
}

/** The terminal case's figures and its two targets, side by side. */
function terminalTable(title, t) {
  if (!t) return;
  console.log(`\n${title}`);
  if (t.error) return console.log(`  ${t.error}`);
  const s = t.streamed;
  console.log(
    `  ${FLOOD_BLOCKS} live blocks × ${FLOOD_MB} MiB of output in ${ms(s.ms)} (${s.mbPerSecond.toFixed(1)} MiB/s); live terminal widgets ${t.liveTerminals}; DOM elements ${t.domNodes.toLocaleString('en')}`,
  );
  const memoryRow = (what, key) => {
    const a = t.after[key];
    const b = t.before[key];
    if (a === null || a === undefined || b === null || b === undefined) return;
    const grew = a - b;
    console.log(
      `  ${what.padEnd(22)} before ${mb(b).padStart(7)}  after ${mb(a).padStart(7)}  grew ${mb(grew).padStart(7)}  (target ≤ +100 MB) ${grew <= 100 ? 'met' : 'MISSED'}`,
    );
  };
  memoryRow('JS heap', 'heapMB');
  memoryRow('page process (PSS)', 'processMB');
  const k = (keys) => `p50 ${ms(keys.p50)}, p99 ${ms(keys.p99)}, max ${ms(keys.max)} (${keys.count} keys)`;
  console.log(`  composer key→frame, no blocks: ${k(t.noBlocksKeys)}`);
  console.log(`  composer key→frame, idle:      ${k(t.idleKeys)}`);
  console.log(
    `  composer key→frame, streaming: ${k(t.streamingKeys)}${t.stillStreaming ? '' : ' (the flood ended before the last key)'}`,
  );
  const r = t.streamingKeys.p99 / t.idleKeys.p99;
  console.log(
    `  streaming p99 / idle p99 = ${ms(t.streamingKeys.p99)} / ${ms(t.idleKeys.p99)} = ${r.toFixed(2)}×  (target ≤ 4×) ${r <= 4 ? 'met' : 'MISSED'}`,
  );
}

if (!args['skip-chromium']) {
  const c = await chromiumRun();
  if (CASES.has('rooms'))
    table(
      'Headless Chromium (Debian /usr/bin/chromium), 1200×800; JS heap after a forced collection, page process = renderer PSS',
      c,
    );
  terminalTable(
    'Headless Chromium: live terminal blocks under a flood (JS heap after a forced collection, renderer PSS)',
    c.terminal,
  );
}
if (!args['skip-window']) {
  const w = await windowRun();
  if (w.skipped) console.log(`\nDesktop window: skipped, ${w.skipped}`);
  else {
    if (w.error) console.log(`\nDesktop window: ${w.error}`);
    if (CASES.has('rooms'))
      table(
        `Desktop window (WebKitGTK web view, test-hook build under Xvfb); no JS heap figure there, page process = WebKitWebProcess PSS (${mb(w.startMB)} after sign-in)`,
        w,
      );
    terminalTable(
      'Desktop window: live terminal blocks under a flood (keys typed at the X keyboard; page process = WebKitWebProcess PSS, no JS heap figure there)',
      w.terminal,
    );
  }
}
