// The page of `kelm serve`: draws the session's 80×25 screen and the chart's 320×200 picture on a
// canvas in the program's own 8×16 code page 866 font and 16 colours, scaled by whole factors, and
// sends what is typed. The messages are those of src/frontend/remote/protocol.h.
'use strict';

(() => {
  const COLS = 80, ROWS = 25, W = 640, H = 400, GW = 320, GH = 200;
  const BLINK_HALF_MS = 16 * 1000 / 70;   // blinking characters: 16 frames of 70 Hz
  const CURSOR_HALF_MS = 8 * 1000 / 70;   // the entry's cursor: 8 frames
  const CURSOR_FIRST = 13, CURSOR_LAST = 14;
  const PALETTES = [[2, 4, 6], [3, 5, 7]];
  const MAX_QUEUED_BEEPS = 8;
  const KEY = { Enter: 1, Backspace: 2, ArrowLeft: 3, ArrowRight: 4, ArrowUp: 5, ArrowDown: 6, Escape: 7,
                Interrupt: 8, Print: 9 };

  const canvas = document.getElementById('screen');
  const ctx = canvas.getContext('2d', { alpha: false });
  const frame = document.createElement('canvas');  // the screen at 1×, scaled onto the visible canvas
  frame.width = W;
  frame.height = H;
  const frameCtx = frame.getContext('2d', { alpha: false });
  const image = frameCtx.createImageData(W, H);
  const input = document.getElementById('keys');
  const statusBox = document.getElementById('status');
  const statusText = document.getElementById('status-text');
  const restart = document.getElementById('restart');

  // The replica of the session's screen.
  const screen = {
    cells: new Uint8Array(COLS * ROWS * 2), mode: 0, colours: new Uint8Array(GW * GH), background: 0, palette: 0,
    cursor: { row: 0, col: 0, shown: false }, connected: false, ended: null, notice: '', messages: 0, beeps: 0,
    prints: 0,
  };
  for (let i = 0; i < COLS * ROWS; ++i) { screen.cells[2 * i] = 32; screen.cells[2 * i + 1] = 7; }
  window.kelmScreen = screen;  // what the page shows, for whoever looks (tests, accessibility tools)

  let palette = null;  // 16 × [r, g, b]
  let font = null;     // 256 × 16 rows
  let socket = null;
  let chain = Promise.resolve();
  let dirty = true, shownBlink = null, shownCursor = null, scale = 0;
  const start = performance.now();

  // ---- drawing ----------------------------------------------------------------------------------

  function fitCanvas() {
    const dpr = window.devicePixelRatio || 1;
    const k = Math.max(1, Math.floor(Math.min(window.innerWidth * dpr / W, window.innerHeight * dpr / H)));
    if (k === scale) return;
    scale = k;
    canvas.width = W * k;
    canvas.height = H * k;
    canvas.style.width = (W * k / dpr) + 'px';
    canvas.style.height = (H * k / dpr) + 'px';
    dirty = true;
  }

  function hasBlinking() {
    for (let i = 1; i < screen.cells.length; i += 2) if (screen.cells[i] & 0x80) return true;
    return false;
  }

  function drawText(blinkVisible, cursorVisible) {
    const px = image.data;
    for (let row = 0; row < ROWS; ++row) {
      for (let col = 0; col < COLS; ++col) {
        const i = 2 * (row * COLS + col);
        const ch = screen.cells[i], attr = screen.cells[i + 1];
        const fg = palette[attr & 15], bg = palette[(attr >> 4) & 7];
        const showGlyph = !(attr & 0x80) || blinkVisible;
        const here = cursorVisible && screen.cursor.row === row && screen.cursor.col === col;
        for (let y = 0; y < 16; ++y) {
          const bits = showGlyph ? font[ch * 16 + y] : 0;
          const underline = here && y >= CURSOR_FIRST && y <= CURSOR_LAST;
          let o = ((row * 16 + y) * W + col * 8) * 4;
          for (let x = 0; x < 8; ++x, o += 4) {
            const c = underline || (bits & (0x80 >> x)) ? fg : bg;
            px[o] = c[0]; px[o + 1] = c[1]; px[o + 2] = c[2]; px[o + 3] = 255;
          }
        }
      }
    }
  }

  function drawGraphics() {
    const px = image.data;
    const map = [screen.background & 15, ...PALETTES[screen.palette & 1]].map((c) => palette[c]);
    for (let y = 0; y < H; ++y) {
      const src = (y >> 1) * GW;
      let o = y * W * 4;
      for (let x = 0; x < W; ++x, o += 4) {
        const c = map[screen.colours[src + (x >> 1)] & 3];
        px[o] = c[0]; px[o + 1] = c[1]; px[o + 2] = c[2]; px[o + 3] = 255;
      }
    }
  }

  function draw() {
    requestAnimationFrame(draw);
    if (!palette) return;
    fitCanvas();
    const now = performance.now() - start;
    const text = screen.mode === 0;
    const blink = Math.floor(now / BLINK_HALF_MS) % 2 === 0;
    const cursor = text && screen.cursor.shown && Math.floor(now / CURSOR_HALF_MS) % 2 === 0;
    if (text && !dirty && cursor === shownCursor && (blink === shownBlink || !hasBlinking())) return;
    if (!text && !dirty) return;
    if (text) drawText(blink, cursor); else drawGraphics();
    frameCtx.putImageData(image, 0, 0);
    ctx.imageSmoothingEnabled = false;
    ctx.drawImage(frame, 0, 0, W * scale, H * scale);
    dirty = false;
    shownBlink = blink;
    shownCursor = cursor;
  }

  // ---- sound, files ---------------------------------------------------------------------------------

  let audio = null, nextTone = 0;
  function audioContext() {
    if (!audio && window.AudioContext) audio = new AudioContext();
    if (audio && audio.state === 'suspended') audio.resume().catch(() => {});
    return audio;
  }
  function beep() {
    screen.beeps++;
    const a = audioContext();
    if (!a) return;
    const now = a.currentTime;
    nextTone = Math.max(nextTone, now);
    if (nextTone - now > 0.25 * (MAX_QUEUED_BEEPS - 1)) return;
    const osc = a.createOscillator(), gain = a.createGain();
    osc.type = 'square';
    osc.frequency.value = 800;
    gain.gain.value = 0.15;
    osc.connect(gain).connect(a.destination);
    osc.start(nextTone);
    osc.stop(nextTone + 0.25);
    nextTone += 0.25;
  }

  function download(name, bytes) {
    const type = name.endsWith('.png') ? 'image/png' : 'text/plain;charset=utf-8';
    const url = URL.createObjectURL(new Blob([bytes], { type }));
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    screen.prints++;
  }

  // ---- messages ---------------------------------------------------------------------------------------

  const utf8 = new TextDecoder('utf-8', { fatal: false });

  async function inflate(bytes, size) {
    const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('deflate'));
    const out = new Uint8Array(await new Response(stream).arrayBuffer());
    if (out.length !== size) throw new Error('graphics band of the wrong size');
    return out;
  }

  async function handle(buffer) {
    const m = new Uint8Array(buffer);
    if (m.length === 0) throw new Error('empty message');
    screen.messages++;
    switch (m[0]) {
      case 0x01: break;  // Hello
      case 0x02: {       // Cells
        let i = 1;
        while (i + 3 <= m.length) {
          const row = m[i], col = m[i + 1], n = m[i + 2];
          i += 3;
          if (row >= ROWS || col + n > COLS || i + 2 * n > m.length) throw new Error('cells outside the screen');
          screen.cells.set(m.subarray(i, i + 2 * n), 2 * (row * COLS + col));
          i += 2 * n;
        }
        dirty = true;
        break;
      }
      case 0x03:  // Cursor
        screen.cursor = { row: m[1], col: m[2], shown: m[3] === 1 };
        dirty = true;
        break;
      case 0x04:  // Mode
        screen.mode = m[1];
        dirty = true;
        break;
      case 0x05: {  // Graphics
        const y0 = m[3], n = m[4], zlib = m[5] === 1;
        if (n > 0) {
          const change = zlib ? await inflate(m.subarray(6), n * GW) : m.subarray(6);
          if (change.length !== n * GW) throw new Error('graphics band of the wrong size');
          for (let i = 0, o = y0 * GW; i < change.length; ++i, ++o) screen.colours[o] ^= change[i];
        }
        screen.background = m[1];
        screen.palette = m[2];
        dirty = true;
        break;
      }
      case 0x06: beep(); break;
      case 0x07: {  // PrintFile
        const len = m[1];
        download(utf8.decode(m.subarray(2, 2 + len)), m.slice(2 + len));
        break;
      }
      case 0x08:  // End
        screen.ended = { status: m[1], message: utf8.decode(m.subarray(2)) };
        break;
      case 0x0B:  // Notice
        screen.notice = utf8.decode(m.subarray(1));
        if (screen.connected) showStatus(screen.notice, false);
        break;
      default:
        throw new Error('unknown message ' + m[0]);
    }
  }

  function send(bytes) {
    if (socket && socket.readyState === WebSocket.OPEN && !screen.ended) socket.send(bytes);
  }
  function sendKey(code) { send(new Uint8Array([0x82, code])); }
  const encoder = new TextEncoder();
  function sendText(text) {
    if (!text) return;
    // A long paste goes in pieces within the message limit.
    for (let i = 0; i < text.length; i += 256) {
      const b = encoder.encode(text.slice(i, i + 256));
      const m = new Uint8Array(b.length + 1);
      m[0] = 0x81;
      m.set(b, 1);
      send(m);
    }
  }

  // ---- the status line ------------------------------------------------------------------------------

  const NOTICE_MS = 5000;  // a notice about the connection that needs no answer stands so long
  let noticeTimer = 0;
  function showStatus(text, offerRestart) {
    clearTimeout(noticeTimer);
    statusText.textContent = text;
    restart.hidden = !offerRestart;
    statusBox.hidden = false;
    if (offerRestart) restart.focus();
    else noticeTimer = setTimeout(hideStatus, NOTICE_MS);
  }
  function hideStatus() { clearTimeout(noticeTimer); statusBox.hidden = true; }

  function endedLine() {
    const e = screen.ended;
    if (e && e.status === 0) return 'Работа с программой закончена. Сеанс завершён.';
    if (e && e.status === 3) return 'Сеанс остановлен ошибкой: ' + e.message;
    if (e && e.status === 130) return 'Сеанс прерван клавишами Ctrl+C.';
    return screen.notice || 'Связь с сервером потеряна: сеанс закончен.';
  }

  // ---- the connection ---------------------------------------------------------------------------------

  function connect() {
    screen.connected = false;
    screen.ended = null;
    screen.notice = '';
    chain = Promise.resolve();
    const url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/session';
    const ws = new WebSocket(url);
    ws.binaryType = 'arraybuffer';
    socket = ws;
    let opened = false;
    ws.onopen = () => { opened = true; screen.connected = true; hideStatus(); input.focus(); };
    ws.onmessage = (e) => {
      chain = chain.then(() => handle(e.data)).catch(() => { ws.close(); });
    };
    ws.onerror = () => {};
    ws.onclose = () => {
      if (socket !== ws) return;
      chain.then(() => {
        screen.connected = false;
        if (!opened) showStatus('Сервер занят или недоступен: начать сеанс не удалось. Попробуйте позже.', true);
        else showStatus(endedLine(), true);
      });
    };
  }

  restart.addEventListener('click', () => {
    hideStatus();
    for (let i = 0; i < COLS * ROWS; ++i) { screen.cells[2 * i] = 32; screen.cells[2 * i + 1] = 7; }
    screen.mode = 0;
    screen.cursor = { row: 0, col: 0, shown: false };
    dirty = true;
    connect();
  });

  // ---- keys ------------------------------------------------------------------------------------------

  input.addEventListener('keydown', (e) => {
    audioContext();
    if (e.isComposing || e.keyCode === 229) return;  // an input method is composing: its text comes later
    const ctrl = e.ctrlKey && !e.altKey && !e.metaKey;
    // By the key's place, so that Ctrl+C and Ctrl+P work on every layout.
    if (e.key === 'F12' || e.key === 'PrintScreen' || (ctrl && e.code === 'KeyP')) {
      e.preventDefault();
      sendKey(KEY.Print);
      return;
    }
    if (ctrl && (e.code === 'KeyC' || e.key === 'Pause')) {
      e.preventDefault();
      sendKey(KEY.Interrupt);
      return;
    }
    if (e.key in KEY && e.key !== 'Interrupt' && e.key !== 'Print') {
      e.preventDefault();
      sendKey(KEY[e.key]);
      return;
    }
    const f = /^F([1-9]|1[01])$/.exec(e.key);
    if (f) {
      e.preventDefault();
      sendKey(0x10 + Number(f[1]));
      return;
    }
    if (e.key === 'Tab') e.preventDefault();
  });
  input.addEventListener('input', (e) => {
    if (e.isComposing) return;
    sendText(input.value);
    input.value = '';
  });
  input.addEventListener('compositionend', () => {
    sendText(input.value);
    input.value = '';
  });
  document.addEventListener('mousedown', (e) => {
    if (e.target !== restart) { e.preventDefault(); input.focus(); }
  });
  window.addEventListener('focus', () => input.focus());
  window.addEventListener('resize', () => { dirty = true; });

  // ---- start ------------------------------------------------------------------------------------------

  fetch('/screen-font').then((r) => r.arrayBuffer()).then((b) => {
    const bytes = new Uint8Array(b);
    const p = [];
    for (let c = 0; c < 16; ++c) p.push([bytes[3 * c], bytes[3 * c + 1], bytes[3 * c + 2]]);
    font = bytes.slice(48, 48 + 4096);
    palette = p;
    dirty = true;
    connect();
  }).catch(() => showStatus('Страница не загрузилась полностью: обновите её.', false));
  input.focus();
  requestAnimationFrame(draw);
})();
