// The room benchmark's steps in the desktop program's own web view (its test-hook build under
// Xvfb, on the local road's stand-in): the script the hooks run after the first load, behind
// room-probe.js. Figures go out as "REPORT figures {...}" lines; at each "REPORT memory <label>"
// the page waits until the driver has read the web process's memory and answered on standard input.
/* global BENCH -- the driver's settings, put before this script */
const T = window.__VELMORA_TEST__;
const B = window.__roomBench;
const report = (tag, value) => T.report(tag + ' ' + JSON.stringify(value === undefined ? null : value));
const find = (selector, text) =>
  [...document.querySelectorAll(selector)].find((e) => text === undefined || e.textContent.includes(text));

async function click(what, selector, text) {
  const el = await B.until(what, () => {
    const e = find(selector, text);
    return e && !e.disabled ? e : null;
  });
  el.click();
  await B.sleep(50);
}

async function fill(what, selector, value) {
  const el = await B.until(what, () => find(selector));
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
  await B.sleep(50);
}

async function memoryPoint(label) {
  await report('memory', label);
  await T.go();
}

/** Keys typed into the composer at the real keyboard: the driver types them once asked. */
async function realKeys(text) {
  const field = await B.until('the composer', () => document.querySelector('.composer textarea:not([disabled])'));
  field.focus();
  B.startKeys();
  await report('keys', text);
  await T.go();
  // The keys may still be on their way to a busy page when the typing ends.
  await B.until('the typed keys', () => field.value.length >= text.length, 60_000).catch(() => null);
  const keys = { ...(await B.stopKeys()), arrived: field.value.length };
  await B.clearComposer();
  return keys;
}

/** Three live blocks of another member's runs, each streamed its MiB of output while keys are typed. */
async function terminalCase({ relayUrl, device, terminal }) {
  location.hash = '#/rooms';
  await B.sleep(1_500);
  await B.open(terminal.room, device, 'm9 ');
  const noBlocksKeys = await realKeys(terminal.typed);
  const runs = await B.floodRuns(relayUrl, terminal.room, terminal.blocks);
  const idleKeys = await realKeys(terminal.typed);
  await memoryPoint('terminal before');
  let flooded;
  const flooding = B.flood(runs, terminal.mb).then((r) => (flooded = r));
  await B.sleep(500);
  const streamingKeys = await realKeys(terminal.typed);
  const stillStreaming = flooded === undefined;
  const streamed = await flooding;
  await B.sleep(2_000);
  await memoryPoint('terminal after');
  await report('terminal', { noBlocksKeys, idleKeys, streamingKeys, stillStreaming, streamed, ...B.counts() });
}

try {
  const { sizes, relayUrl, device, runCount, cases, terminal } = BENCH;
  await click('the sign-up switch', 'button', '还没账号？立刻注册');
  await fill('the e-mail field', 'input[type=email]', 'bench@example.com');
  await fill('the password field', 'input[type=password]', 'abcd1234');
  await click('the sign-up button', 'button[type=submit]', '注册');
  await B.until('the room list', () => location.hash.startsWith('#/rooms') && find('.room-list'));
  const seeded = [...sizes.map((n) => [`bench-${n}`, n]), ['bench-runs', 100], [terminal.room, 10]];
  for (const [room, n] of seeded) await B.seed(room, n, device);
  await B.sleep(1_000);
  await memoryPoint('signed in');
  if (cases.includes('terminal')) await terminalCase(BENCH);
  if (!cases.includes('rooms')) throw null;

  for (const n of sizes) {
    location.hash = '#/rooms';
    await B.sleep(1_500);
    const room = `bench-${n}`;
    const opened = await B.open(room, device, `m${n - 1} `);
    await B.sleep(500);
    B.startKeys();
    await B.typeSynthetic('hello there bench 12');
    const keys = await B.stopKeys();
    await B.clearComposer();
    const receivedMs = await B.receive(relayUrl, room, `received-${n}-${Date.now()}`);
    await B.sleep(500);
    const counted = B.counts();
    await memoryPoint(`room ${n}`);
    const oldest = await B.scrollToOldest('m0 ');
    await report('figures', { n, ...opened, keys, receivedMs, ...counted, oldest });
  }

  location.hash = '#/rooms';
  await B.sleep(1_500);
  const runsRoom = 'bench-runs';
  await B.open(runsRoom, device, `m99 `);
  const runsMs = await B.runs(relayUrl, runsRoom, runCount);
  B.startKeys();
  await B.typeSynthetic('hello there bench 12');
  const runKeys = await B.stopKeys();
  await B.clearComposer();
  await memoryPoint(`runs ${runCount}`);
  await report('runs', { count: runCount, ms: runsMs, keys: runKeys, ...B.counts() });

  const floorSize = sizes[sizes.length - 1];
  await report('floor', { n: floorSize, ...(await B.bareList(`bench-${floorSize}`, `m${floorSize - 1} `)) });
} catch (e) {
  // null: the cases asked for are done.
  if (e !== null) await T.report('ERROR ' + String((e && e.stack) || e));
}
await T.close();
