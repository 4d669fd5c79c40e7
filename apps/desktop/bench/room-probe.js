// The room benchmark's measurements, run inside the page: the same code in headless Chromium and
// in the desktop program's web view. It seeds a room's history straight into the page's history
// database, opens the room by its address, and times what a person sees: the newest message, a
// key press, a received message, the oldest message after scrolling up. It is installed as
// window.__roomBench and knows the page only by its classes and its database.
(() => {
  const FRAME_BUDGET_MS = 50;

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  // Agent output frames that reached the page's own links, for pacing a flood as the page takes it.
  let agentFramesIn = 0;
  const NativeSocket = window.WebSocket;
  window.WebSocket = class extends NativeSocket {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (e) => {
        if (typeof e.data === 'string' && e.data.startsWith('{"kind":"agent-output"')) agentFramesIn++;
      });
    }
  };

  /** Resolves just after the next frame has been produced (its rendering done). */
  const afterNextFrame = () =>
    new Promise((resolve) => {
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => resolve(performance.now());
        ch.port2.postMessage(null);
      });
    });

  async function until(what, probe, ms = 120_000) {
    const end = performance.now() + ms;
    for (;;) {
      const found = probe();
      if (found) return found;
      if (performance.now() > end) throw new Error('timed out waiting for ' + what + ' on ' + location.href);
      await sleep(50);
    }
  }

  // ------------------------------------------------------------ the seeded history

  /** A small deterministic generator, so every run and every browser gets the same room. */
  function random(seed) {
    let s = seed >>> 0;
    return () => {
      s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
      return s / 2 ** 32;
    };
  }

  const WORDS = [
    'the',
    'agent',
    'build',
    'passed',
    '测试',
    '已经',
    '完成',
    'review',
    'this',
    'patch',
    'tomorrow',
    '会议',
    'please',
    'check',
    'log',
    'line',
    '看一下',
    'deploy',
    'room',
    'ok',
    '好的',
    'thanks',
    'error',
    'fixed',
    'branch',
  ];

  function seededText(i, rnd) {
    const words = 3 + Math.floor(rnd() * 38);
    let text = 'm' + i + ' ';
    for (let w = 0; w < words; w++) text += WORDS[Math.floor(rnd() * WORDS.length)] + (rnd() < 0.05 ? '\n' : ' ');
    return text.trimEnd();
  }

  /** N stored events of one room: own texts and other members' in runs, now and then a notice. */
  function seededEvents(room, n, selfDevice, now) {
    const rnd = random(n * 7919 + 17);
    const steps = [];
    for (let i = 0; i < n; i++) steps.push(5_000 + Math.floor(rnd() * 200_000));
    let ts = now - steps.reduce((a, b) => a + b, 0);
    let sender = 'peer';
    let runLeft = 0;
    const events = [];
    for (let i = 0; i < n; i++) {
      ts += steps[i];
      if (runLeft === 0) {
        sender = sender === 'peer' ? selfDevice : 'peer';
        runLeft = 1 + Math.floor(rnd() * 4);
      }
      runLeft--;
      const notice = i % 50 === 25 && i !== n - 1;
      const content = notice ? JSON.stringify({ kind: 'system', text: 'm' + i + ' 系统通知' }) : seededText(i, rnd);
      events.push({
        blockId: `seed_${room}_${i}`,
        serverSeq: null,
        roomId: room,
        ts,
        senderId: notice ? 'system' : sender,
        senderKind: 'human',
        type: 'text',
        body: { content, mentions: [] },
        sig: null,
      });
    }
    return events;
  }

  function openHistory() {
    return new Promise((resolve, reject) => {
      const req = indexedDB.open('velmora');
      // Never made here: the page makes it, with its own schema.
      req.onupgradeneeded = () => req.transaction.abort();
      req.onsuccess = () => {
        const db = req.result;
        if (!db.objectStoreNames.contains('events')) {
          db.close();
          reject(new Error('the page has not made its history database yet'));
        } else resolve(db);
      };
      req.onerror = () => reject(req.error);
    });
  }

  /** The page makes its history database at its first use of it, soon after the sign-in. */
  async function historyWhenReady() {
    for (let attempt = 0; ; attempt++) {
      try {
        return await openHistory();
      } catch (e) {
        if (attempt > 200) throw e;
        await sleep(100);
      }
    }
  }

  /** Writes the room's N events in one transaction; gives the milliseconds it took. */
  async function seed(room, n, selfDevice) {
    const t0 = performance.now();
    const db = await historyWhenReady();
    await new Promise((resolve, reject) => {
      const tx = db.transaction('events', 'readwrite');
      const store = tx.objectStore('events');
      for (const e of seededEvents(room, n, selfDevice, Date.now())) store.add(e);
      tx.oncomplete = resolve;
      tx.onerror = () => reject(tx.error);
    });
    db.close();
    return performance.now() - t0;
  }

  function readTexts(room) {
    return openHistory().then(
      (db) =>
        new Promise((resolve, reject) => {
          const range = IDBKeyRange.bound([room, 0], [room, Number.MAX_SAFE_INTEGER]);
          const req = db.transaction('events').objectStore('events').index('by_room_seq').getAll(range);
          req.onsuccess = () => {
            db.close();
            resolve(req.result.map((e) => e.body.content));
          };
          req.onerror = () => reject(req.error);
        }),
    );
  }

  // ------------------------------------------------------------ what is on screen

  const list = () => document.querySelector('.msg-list');

  function onScreen(el, container) {
    if (!el || !container) return false;
    const r = el.getBoundingClientRect();
    const c = container.getBoundingClientRect();
    return r.height > 0 && r.bottom > c.top && r.top < c.bottom;
  }

  /** The list's entry holding text that starts with marker, looked for among the last few. */
  function shownNearEnd(marker, fromStart = false) {
    const l = list();
    if (!l) return false;
    const items = l.querySelectorAll(':scope li.bubble, :scope li.bubble--system');
    const picks = fromStart ? [...items].slice(0, 3) : [...items].slice(-3);
    return picks.some((el) => el.textContent.includes(marker) && onScreen(el, l));
  }

  /**
   * The longest stretch the main thread could not run a timer, while watching: the gaps between
   * timer turns, each less the timer's own delay. Works where long-task entries do not exist.
   */
  function watchMainThread() {
    let longest = 0;
    let last = performance.now();
    let lastLong = last;
    let on = true;
    const tick = () => {
      if (!on) return;
      const now = performance.now();
      const gap = now - last;
      if (gap > longest) longest = gap;
      if (gap > FRAME_BUDGET_MS) lastLong = now;
      last = now;
      setTimeout(tick, 4);
    };
    setTimeout(tick, 4);
    return {
      longest: () => Math.max(0, longest - 4),
      quietFor: () => performance.now() - lastLong,
      stop: () => {
        on = false;
      },
    };
  }

  /** Opens the room by its address; times the newest message on screen and the main thread's longest block. */
  async function open(room, device, newestMarker) {
    const watch = watchMainThread();
    const t0 = performance.now();
    location.hash = `#/rooms/${encodeURIComponent(room)}?device=${encodeURIComponent(device)}`;
    let newestMs = null;
    while (newestMs === null) {
      await afterNextFrame();
      if (shownNearEnd(newestMarker)) newestMs = performance.now() - t0;
      else if (performance.now() - t0 > 120_000) throw new Error('the newest message never showed in ' + room);
    }
    // Whatever the page still does after the first screen (the rest of the history) counts too.
    await until('the main thread to settle', () => watch.quietFor() > 1_000, 60_000);
    watch.stop();
    await until('the relay link', () => document.querySelector('.room-header__meta')?.textContent.includes('WS 在线'));
    return { newestMs, longestTaskMs: watch.longest() };
  }

  // ------------------------------------------------------------ key presses

  let latencies = null;
  function onKeyDown(e) {
    if (!latencies) return;
    const now = performance.now();
    const t0 = e.timeStamp > 0 && e.timeStamp <= now ? e.timeStamp : now;
    const into = latencies;
    afterNextFrame().then((t1) => into.push(t1 - t0));
  }
  document.addEventListener('keydown', onKeyDown, true);

  function startKeys() {
    latencies = [];
  }

  async function stopKeys() {
    await afterNextFrame();
    await sleep(100);
    const got = [...(latencies ?? [])].sort((a, b) => a - b);
    latencies = null;
    const at = (q) => got[Math.min(got.length - 1, Math.ceil(q * got.length) - 1)] ?? null;
    return { count: got.length, p50: at(0.5), p99: at(0.99), max: got[got.length - 1] ?? null };
  }

  /** Types text into the composer the way the page's own events see it, one key per frame. */
  async function typeSynthetic(text) {
    const field = await until('the composer', () => document.querySelector('.composer textarea:not([disabled])'));
    field.focus();
    const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
    for (const ch of text) {
      field.dispatchEvent(new KeyboardEvent('keydown', { key: ch, bubbles: true, cancelable: true }));
      setValue.call(field, field.value + ch);
      field.dispatchEvent(new InputEvent('input', { bubbles: true, data: ch, inputType: 'insertText' }));
      field.dispatchEvent(new KeyboardEvent('keyup', { key: ch, bubbles: true }));
      await afterNextFrame();
      await sleep(40);
    }
  }

  async function clearComposer() {
    const field = document.querySelector('.composer textarea');
    if (!field) return;
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, '');
    field.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'deleteContent' }));
    await afterNextFrame();
  }

  // ------------------------------------------------------------ another member

  async function member(relayUrl, room, device) {
    const ws = new WebSocket(`${relayUrl}?room=${encodeURIComponent(room)}&device=${encodeURIComponent(device)}`);
    await new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = () => reject(new Error('the benchmark member could not reach ' + relayUrl));
    });
    // Let the page take in the member's presence before anything is timed.
    await sleep(500);
    await afterNextFrame();
    return ws;
  }

  /**
   * Another member says something; the milliseconds until the page shows it. A first message goes
   * ahead untimed: the page's first arrival also makes its notification sound's audio context,
   * a one-off cost that has nothing to do with the history.
   */
  async function receive(relayUrl, room, text) {
    const ws = await member(relayUrl, room, 'bench-peer');
    const shown = async (said) => {
      const t0 = performance.now();
      ws.send(said);
      for (;;) {
        await afterNextFrame();
        if (shownNearEnd(said)) return performance.now() - t0;
        if (performance.now() - t0 > 60_000) throw new Error('the received message never showed');
      }
    };
    await shown(text + '-first');
    await sleep(500);
    const ms = await shown(text);
    ws.close();
    return ms;
  }

  const utf8Base64 = (text) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));

  function runOutput(i, rnd) {
    let out = `\x1b[1;36m$ echo run ${i}\x1b[0m\r\n`;
    const lines = 20 + Math.floor(rnd() * 40);
    for (let l = 0; l < lines; l++)
      out += `\x1b[32m${String(l).padStart(3)}\x1b[0m ${seededText(i * 100 + l, rnd)}\r\n`;
    return out;
  }

  /** Run ids that differ in their first ten characters, the part a terminal block shows. */
  const runId = (i) => 'run' + String(i).padStart(5, '0') + '_bench';

  /**
   * Another member's link carries the frames of count finished agent runs, as a daemon's would
   * arrive; the milliseconds until the last run shows as done.
   */
  async function runs(relayUrl, room, count) {
    const ws = await member(relayUrl, room, 'bench-daemon');
    const rnd = random(4242);
    const t0 = performance.now();
    for (let i = 0; i < count; i++) {
      const id = runId(i);
      // Two adapters in turn, so that no block is compact and each shows its state.
      const adapter_id = i % 2 ? 'echo' : 'codex';
      const output = runOutput(i, rnd);
      const third = Math.ceil(output.length / 3);
      for (let c = 0; c < 3; c++) {
        const data_b64 = utf8Base64(output.slice(c * third, (c + 1) * third));
        ws.send(JSON.stringify({ kind: 'agent-output', adapter_id, invocation_id: id, data_b64 }));
      }
      ws.send(JSON.stringify({ kind: 'agent-output-eof', adapter_id, invocation_id: id, reason: 'exit' }));
      if (i % 20 === 19) await sleep(0);
    }
    const lastId = runId(count - 1);
    await until('the last run shown as done', () => {
      const l = list();
      const blocks = l ? l.querySelectorAll('li.bubble--term') : [];
      const last = blocks[blocks.length - 1];
      return (
        last &&
        last.querySelector('.bubble__inv-id')?.textContent === lastId.slice(0, 10) &&
        last.querySelector('.term-state--done') &&
        onScreen(last, l)
      );
    });
    const ms = performance.now() - t0;
    ws.close();
    await sleep(1_000);
    return ms;
  }

  // ------------------------------------------------------------ live terminal blocks under a flood

  /** One relay frame's worth of output (64 KiB, as the daemon chunks it): `yes` lines, or `seq` lines from n. */
  const FLOOD_CHUNK = 65_536;
  const yesChunk = () => 'y\n'.repeat(FLOOD_CHUNK / 2);
  function seqChunk(n) {
    let text = '';
    while (text.length < FLOOD_CHUNK) text += n++ + '\n';
    return { text, next: n };
  }

  /**
   * Another member's link opens count live runs of bash, as a daemon's output would arrive, each
   * with its prompt; resolves once their blocks show it.
   */
  async function floodRuns(relayUrl, room, count) {
    const ws = await member(relayUrl, room, 'bench-daemon');
    const ids = Array.from({ length: count }, (_, i) => 'flood' + i + '_' + Date.now().toString(36));
    for (const id of ids)
      ws.send(JSON.stringify({ kind: 'agent-output', adapter_id: 'bash', invocation_id: id, data_b64: btoa('$ ') }));
    await until('the live blocks', () => document.querySelectorAll('li.bubble--term .xterm').length >= count);
    await sleep(1_000);
    return { ws, ids };
  }

  /**
   * Streams mbEach MiB of output into each run, the first run `yes` lines, the others `seq` lines,
   * in turn, a frame at a time, never more than 32 frames ahead of what the page has taken in (so
   * that the figures are the page's own, not a backlog of unread frames). Resolves with the
   * milliseconds it took and the MiB per second.
   */
  async function flood(runs, mbEach) {
    const { ws, ids } = runs;
    const yes = btoa(yesChunk());
    const seqs = [];
    for (let n = 1, i = 0; i < 64; i++) {
      const chunk = seqChunk(n);
      seqs.push(btoa(chunk.text));
      n = chunk.next;
    }
    const frames = Math.round((mbEach * 2 ** 20) / FLOOD_CHUNK);
    const startIn = agentFramesIn;
    let sent = 0;
    const t0 = performance.now();
    for (let f = 0; f < frames; f++) {
      for (let b = 0; b < ids.length; b++) {
        const data_b64 = b === 0 ? yes : seqs[(f + b * 17) % seqs.length];
        ws.send(JSON.stringify({ kind: 'agent-output', adapter_id: 'bash', invocation_id: ids[b], data_b64 }));
        sent++;
        while (sent - (agentFramesIn - startIn) > 32 || ws.bufferedAmount > 4 * 2 ** 20) await sleep(1);
      }
    }
    await until('the flood taken in', () => agentFramesIn - startIn >= sent, 600_000);
    const ms = performance.now() - t0;
    return { ms, mbPerSecond: (frames * ids.length * FLOOD_CHUNK) / 2 ** 20 / (ms / 1000) };
  }

  // ------------------------------------------------------------ scrolling up, and counts

  /** Scrolls the list up as far as it goes, again and again, until the oldest message shows. */
  async function scrollToOldest(oldestMarker) {
    const t0 = performance.now();
    let steps = 0;
    for (;;) {
      const l = list();
      l.scrollTop = 0;
      l.dispatchEvent(new Event('scroll'));
      steps++;
      await afterNextFrame();
      if (shownNearEnd(oldestMarker, true)) break;
      if (performance.now() - t0 > 120_000) return { ms: null, steps };
    }
    return { ms: performance.now() - t0, steps };
  }

  const counts = () => ({
    domNodes: document.getElementsByTagName('*').length,
    liveTerminals: document.querySelectorAll('.xterm').length,
    heapMB: performance.memory ? performance.memory.usedJSHeapSize / 2 ** 20 : null,
  });

  /** The floor: the same stored texts read and put into a bare list, timed until the newest shows. */
  async function bareList(room, newestMarker) {
    const t0 = performance.now();
    const texts = await readTexts(room);
    const readMs = performance.now() - t0;
    const ol = document.createElement('ol');
    ol.style.cssText =
      'position:fixed;inset:0;overflow:auto;margin:0;z-index:99999;background:#fff;white-space:pre-wrap';
    for (const t of texts) {
      const li = document.createElement('li');
      li.textContent = t;
      ol.appendChild(li);
    }
    document.body.appendChild(ol);
    ol.scrollTop = ol.scrollHeight;
    for (;;) {
      await afterNextFrame();
      // The room's received messages come after its seeded texts, so the newest seeded one is among the last few.
      if ([...ol.children].slice(-3).some((li) => li.textContent.includes(newestMarker) && onScreen(li, ol))) break;
      if (performance.now() - t0 > 120_000) throw new Error('the newest text never showed in the bare list');
    }
    const ms = performance.now() - t0;
    ol.remove();
    return { ms, readMs };
  }

  window.__roomBench = {
    sleep,
    until,
    afterNextFrame,
    seed,
    open,
    startKeys,
    stopKeys,
    typeSynthetic,
    clearComposer,
    receive,
    runs,
    floodRuns,
    flood,
    scrollToOldest,
    counts,
    bareList,
  };
})();
