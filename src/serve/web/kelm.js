// The page of `kelm serve`: draws the session's 80×25 screen and the chart's 320×200 picture on a
// canvas in the program's own 8×16 code page 866 font and 16 colours, with the screen's text behind
// the picture (for screen readers, selection and copy), fitted to the browser's window, and sends
// what is typed. The messages are those of src/protocol/protocol.h.
//
// Two parts: the screen (window.kelm: ScreenReplica, ScreenView, loadScreenFont), which any page
// that shows a session's screen uses, and the student's session page, which starts when the body
// says data-page="session". Another page shows a screen so:
//   const view = new kelm.ScreenView(new kelm.ScreenReplica(), canvas, textBoxOrNull);
//   view.setFont(await kelm.loadScreenFont()); view.fit(width, height, true); view.run();
//   ... for (const m of kelm.batchParts(new Uint8Array(message))) await view.replica.apply(m)
'use strict';

(() => {
  // ---- the screen -------------------------------------------------------------------------------------

  const COLS = 80, ROWS = 25, W = 640, H = 400, GW = 320, GH = 200;
  const BLINK_HALF_MS = 16 * 1000 / 70;   // blinking characters: 16 frames of 70 Hz
  const CURSOR_HALF_MS = 8 * 1000 / 70;   // the entry's cursor: 8 frames
  const CURSOR_FIRST = 13, CURSOR_LAST = 14;
  const PALETTES = [[2, 4, 6], [3, 5, 7]];
  const MAX_BACKING_FACTOR = 4;           // a picture scaled to fit is drawn at most 4× before the browser scales it
  // Code page 866 from 0x80 on, as Unicode (below it ASCII).
  const CP866_HIGH = 'АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежзийклмноп░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀' +
                     'рстуфхцчшщъыьэюяЁёЄєЇїЎў°∙·√№¤■\u00a0';

  async function inflate(bytes, size) {
    const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('deflate'));
    const out = new Uint8Array(await new Response(stream).arrayBuffer());
    if (out.length !== size) throw new Error('graphics band of the wrong size');
    return out;
  }

  // The messages of a Batch (0x10: each framed by its u32 little-endian length), or the one message
  // that is not a Batch; throws for a Batch that breaks the protocol's rules.
  function batchParts(m) {
    if (m[0] !== 0x10) return [m];
    const parts = [];
    let i = 1;
    while (i < m.length) {
      if (i + 4 > m.length) throw new Error('batch cut short');
      const n = (m[i] | (m[i + 1] << 8) | (m[i + 2] << 16) | (m[i + 3] << 24)) >>> 0;
      i += 4;
      if (n === 0 || i + n > m.length || m[i] === 0x10) throw new Error('batch cut short or nested');
      parts.push(m.subarray(i, i + n));
      i += n;
    }
    if (parts.length === 0) throw new Error('empty batch');
    return parts;
  }

  // The viewer's copy of the session's screen: the 2000 cells, the cursor, the mode and the chart's
  // colours, changed by the screen's messages.
  class ScreenReplica {
    constructor() {
      this.cells = new Uint8Array(COLS * ROWS * 2);
      this.colours = new Uint8Array(GW * GH);
      this.version = 0;  // counts the changes, for whoever draws it
      this.clear();
    }

    clear() {
      for (let i = 0; i < COLS * ROWS; ++i) { this.cells[2 * i] = 32; this.cells[2 * i + 1] = 7; }
      this.colours.fill(0);
      this.mode = 0;
      this.background = 0;
      this.palette = 0;
      this.cursor = { row: 0, col: 0, shown: false };
      this.version++;
    }

    // Applies one message of the screen (Hello, which starts the copy over, Cells, Cursor, Mode,
    // Graphics): true when it was one, false for any other; throws for one that breaks the protocol's
    // rules.
    async apply(m) {
      switch (m[0]) {
        case 0x01:  // Hello
          this.clear();
          return true;
        case 0x02: {  // Cells
          let i = 1;
          while (i + 3 <= m.length) {
            const row = m[i], col = m[i + 1], n = m[i + 2];
            i += 3;
            if (row >= ROWS || col + n > COLS || i + 2 * n > m.length) throw new Error('cells outside the screen');
            this.cells.set(m.subarray(i, i + 2 * n), 2 * (row * COLS + col));
            i += 2 * n;
          }
          break;
        }
        case 0x03:  // Cursor
          this.cursor = { row: m[1], col: m[2], shown: m[3] === 1 };
          break;
        case 0x04:  // Mode
          this.mode = m[1];
          break;
        case 0x05: {  // Graphics
          const y0 = m[3], n = m[4], zlib = m[5] === 1;
          if (n > 0) {
            const change = zlib ? await inflate(m.subarray(6), n * GW) : m.subarray(6);
            if (change.length !== n * GW) throw new Error('graphics band of the wrong size');
            for (let i = 0, o = y0 * GW; i < change.length; ++i, ++o) this.colours[o] ^= change[i];
          }
          this.background = m[1];
          this.palette = m[2];
          break;
        }
        default:
          return false;
      }
      this.version++;
      return true;
    }
  }

  // The screen font and colours of the server: 16 × RGB, then 256 glyphs of 16 rows; and the keys a
  // second that the server takes from a page (its header X-Kelm-Keys-Per-Second; 0 when it says none).
  async function loadScreenFont() {
    const r = await fetch('/screen-font');
    if (!r.ok) throw new Error('no screen font');
    const bytes = new Uint8Array(await r.arrayBuffer());
    const palette = [];
    for (let c = 0; c < 16; ++c) palette.push([bytes[3 * c], bytes[3 * c + 1], bytes[3 * c + 2]]);
    const keysPerSecond = Number(r.headers.get('X-Kelm-Keys-Per-Second')) || 0;
    return { palette, font: bytes.slice(48, 48 + 4096), keysPerSecond };
  }

  // Shows a replica on a canvas, and its text in an element over the canvas (transparent rows of
  // text that the accessibility tree exposes and a student may select). The picture is scaled by
  // whole factors while they fit (crisp pixels), otherwise to fit (fit()).
  class ScreenView {
    constructor(replica, canvas, textBox) {
      this.replica = replica;
      this.canvas = canvas;
      this.ctx = canvas.getContext('2d', { alpha: false });
      this.frame = document.createElement('canvas');  // the screen at 1×, scaled onto the visible canvas
      this.frame.width = W;
      this.frame.height = H;
      this.frameCtx = this.frame.getContext('2d', { alpha: false });
      this.image = this.frameCtx.createImageData(W, H);
      this.textBox = textBox;
      this.rows = [];
      if (textBox) {
        for (let r = 0; r < ROWS; ++r) this.rows.push(textBox.appendChild(document.createElement('div')));
      }
      this.palette = null;  // 16 × [r, g, b]
      this.font = null;     // 256 × 16 rows
      this.k = 1;           // the canvas's pixels per screen pixel
      this.cssWidth = W;
      this.cssHeight = H;
      this.drawn = -1;      // the replica's version last drawn
      this.textShown = -1;  // and last written as text
      this.textFitted = false;
      this.shownBlink = null;
      this.shownCursor = null;
      this.start = performance.now();
      this.onFrame = null;  // called after every frame
    }

    setFont({ palette, font }) {
      this.palette = palette;
      this.font = font;
      this.drawn = this.textShown = -1;
    }

    // Fits the picture into `width` × `height` CSS pixels: by the largest whole factor of device
    // pixels when `wholeFactors` and at least 1× fits, otherwise by the factor that fits, smoothed.
    fit(width, height, wholeFactors) {
      const dpr = window.devicePixelRatio || 1;
      const s = Math.max(0.1, Math.min(width * dpr / W, height * dpr / H));
      const whole = wholeFactors && s >= 1;
      const k = whole ? Math.floor(s) : Math.min(MAX_BACKING_FACTOR, Math.max(1, Math.ceil(s)));
      const cssWidth = whole ? W * k / dpr : Math.floor(W * s) / dpr;
      const cssHeight = whole ? H * k / dpr : Math.floor(H * s) / dpr;
      if (k !== this.k) {
        this.k = k;
        this.canvas.width = W * k;
        this.canvas.height = H * k;
        this.drawn = -1;
      }
      if (cssWidth !== this.cssWidth || cssHeight !== this.cssHeight || !this.canvas.style.width) {
        this.cssWidth = cssWidth;
        this.cssHeight = cssHeight;
        this.canvas.style.width = cssWidth + 'px';
        this.canvas.style.height = cssHeight + 'px';
        this.textFitted = false;
      }
      this.canvas.parentElement.classList.toggle('smooth', W * k / dpr !== cssWidth);
    }

    // The text of a row (0–24) as a student sees it: a character drawn in its own background's
    // colour (the hidden entry) and the control characters are blanks.
    rowText(row) {
      const cells = this.replica.cells, p = this.palette;
      let s = '';
      for (let col = 0; col < COLS; ++col) {
        const i = 2 * (row * COLS + col);
        const ch = cells[i], attr = cells[i + 1];
        const fg = p[attr & 15], bg = p[(attr >> 4) & 7];
        const unseen = fg[0] === bg[0] && fg[1] === bg[1] && fg[2] === bg[2];
        s += ch < 32 || ch === 127 || unseen ? ' ' : ch < 128 ? String.fromCharCode(ch) : CP866_HIGH[ch - 128];
      }
      return s;
    }

    // The screen's text as the print's .txt has it: every row without its trailing blanks, each
    // ended by a newline.
    text() {
      let out = '';
      for (let r = 0; r < ROWS; ++r) out += this.rowText(r).replace(/ +$/, '') + '\n';
      return out;
    }

    run() {
      const step = () => {
        requestAnimationFrame(step);
        this.draw();
        if (this.onFrame) this.onFrame();
      };
      requestAnimationFrame(step);
    }

    draw() {
      if (!this.palette) return;
      const rep = this.replica;
      const now = performance.now() - this.start;
      const text = rep.mode === 0;
      const blink = Math.floor(now / BLINK_HALF_MS) % 2 === 0;
      const cursor = text && rep.cursor.shown && Math.floor(now / CURSOR_HALF_MS) % 2 === 0;
      const changed = this.drawn !== rep.version;
      if (this.textBox && (this.textShown !== rep.version || !this.textFitted)) this.writeText();
      if (text && !changed && cursor === this.shownCursor && (blink === this.shownBlink || !this.hasBlinking())) return;
      if (!text && !changed) return;
      if (text) this.drawText(blink, cursor); else this.drawGraphics();
      this.frameCtx.putImageData(this.image, 0, 0);
      this.ctx.imageSmoothingEnabled = false;
      this.ctx.drawImage(this.frame, 0, 0, W * this.k, H * this.k);
      this.drawn = rep.version;
      this.shownBlink = blink;
      this.shownCursor = cursor;
    }

    writeText() {
      const text = this.replica.mode === 0;
      const rowHeight = this.cssHeight / ROWS;
      if (!this.textFitted) {
        this.textBox.style.fontSize = (rowHeight * 0.8) + 'px';
        this.textBox.style.lineHeight = rowHeight + 'px';
      }
      const changed = [];
      for (let r = 0; r < ROWS; ++r) {
        const line = text ? this.rowText(r) : r === 0 ? 'На экране график.' : '';
        const div = this.rows[r];
        if (div.textContent === line && this.textFitted) continue;
        div.textContent = line;
        div.style.height = rowHeight + 'px';
        div.style.width = 'max-content';
        changed.push(div);
      }
      // Each row spans the picture's width, so that a selection covers the characters under it (all
      // widths read at once: one layout).
      const widths = changed.map((div) => div.offsetWidth);
      changed.forEach((div, i) => {
        div.style.transform = widths[i] > 0 && text ? `scaleX(${this.cssWidth / widths[i]})` : '';
      });
      this.textShown = this.replica.version;
      this.textFitted = true;
    }

    hasBlinking() {
      const cells = this.replica.cells;
      for (let i = 1; i < cells.length; i += 2) if (cells[i] & 0x80) return true;
      return false;
    }

    drawText(blinkVisible, cursorVisible) {
      const px = this.image.data, rep = this.replica, palette = this.palette, font = this.font;
      for (let row = 0; row < ROWS; ++row) {
        for (let col = 0; col < COLS; ++col) {
          const i = 2 * (row * COLS + col);
          const ch = rep.cells[i], attr = rep.cells[i + 1];
          const fg = palette[attr & 15], bg = palette[(attr >> 4) & 7];
          const showGlyph = !(attr & 0x80) || blinkVisible;
          const here = cursorVisible && rep.cursor.row === row && rep.cursor.col === col;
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

    drawGraphics() {
      const px = this.image.data, rep = this.replica;
      const map = [rep.background & 15, ...PALETTES[rep.palette & 1]].map((c) => this.palette[c]);
      for (let y = 0; y < H; ++y) {
        const src = (y >> 1) * GW;
        let o = y * W * 4;
        for (let x = 0; x < W; ++x, o += 4) {
          const c = map[rep.colours[src + (x >> 1)] & 3];
          px[o] = c[0]; px[o + 1] = c[1]; px[o + 2] = c[2]; px[o + 3] = 255;
        }
      }
    }
  }

  window.kelm = { ScreenReplica, ScreenView, loadScreenFont, batchParts, COLS, ROWS };

  // ---- the student's session page ---------------------------------------------------------------------

  // The Russian form of a noun after the number n: 1, 21, 101… `one`; 2–4, 22–24… `few`; else `many`.
  function plural(n, one, few, many) {
    const tens = n % 100, units = n % 10;
    if (units === 1 && tens !== 11) return one;
    if (units >= 2 && units <= 4 && (tens < 12 || tens > 14)) return few;
    return many;
  }
  const characters = (n) => n + ' ' + plural(n, 'знак', 'знака', 'знаков');

  function sessionPage() {
    const MAX_QUEUED_BEEPS = 8;
    const KEY = { Enter: 1, Backspace: 2, ArrowLeft: 3, ArrowRight: 4, ArrowUp: 5, ArrowDown: 6, Escape: 7,
                  Interrupt: 8, Print: 9 };
    const DIALOG_KEYS = ['Enter', 'Backspace', 'ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Escape'];
    // The server takes this many keys a second, in bursts of twice as many (its default, for a server
    // that does not say its rate with the screen font).
    const DEFAULT_KEYS_PER_SECOND = 50;
    const PROTOCOL_VERSION = 4;      // of protocol.h
    const TAKEN_OVER_CODE = 4001;    // the close code of a session another tab or client took over
    const ABNORMAL_CLOSE = 1006;     // the connection broke without a closing handshake
    const KEYS_IN_RESERVE = 2;      // a paste leaves these to the timing of the network
    const MAX_PASTED_LINES = 24;    // a pasted column fills at most so many entries
    const NOTICE_MS = 5000;         // a notice that needs no answer stands so long
    const SENTINEL = '\u00a0';      // the input holds one character, so that an input method's Backspace has one to delete

    const canvas = document.getElementById('screen');
    const textBox = document.getElementById('screen-text');
    const input = document.getElementById('keys');
    const bar = document.getElementById('bar');
    const touchKeys = document.getElementById('touch-keys');
    const fullscreenButton = document.getElementById('fullscreen');
    const endButton = document.getElementById('end');
    const endDialog = document.getElementById('end-dialog');
    const question = document.getElementById('question');
    const statusBox = document.getElementById('status');
    const statusText = document.getElementById('status-text');
    const restart = document.getElementById('restart');

    // What the page shows, for whoever looks (tests, accessibility tools): the replica and the
    // session's counters.
    const screen = new ScreenReplica();
    Object.assign(screen, { connected: false, ended: null, notice: '', messages: 0, beeps: 0, prints: 0 });
    window.kelmScreen = screen;
    const view = new ScreenView(screen, canvas, textBox);

    let socket = null;
    let chain = Promise.resolve();
    let keysPerSecond = DEFAULT_KEYS_PER_SECOND;

    // ---- the page's layout --------------------------------------------------------------------------

    // Touch keys on a device with a touch screen (and as soon as someone touches the page).
    let touch = window.matchMedia('(pointer: coarse)').matches || navigator.maxTouchPoints > 0;
    function layout() {
      const vw = document.documentElement.clientWidth, vh = document.documentElement.clientHeight;
      const side = touch && vw > vh;  // a phone held sideways: the keys beside the screen
      document.body.classList.toggle('side', side);
      document.body.classList.toggle('touch', touch);
      touchKeys.hidden = !touch;
      const width = side ? vw - bar.offsetWidth : vw;
      const height = side ? vh : vh - bar.offsetHeight;
      // A phone held upright: the picture as wide as the screen, the page scrolls if need be.
      view.fit(width, touch && !side ? Infinity : height, !touch);
    }
    let layoutQueued = false;
    function relayout() {
      if (layoutQueued) return;
      layoutQueued = true;
      requestAnimationFrame(() => { layoutQueued = false; layout(); });
    }
    window.addEventListener('resize', relayout);
    if (window.visualViewport) window.visualViewport.addEventListener('resize', relayout);
    document.addEventListener('pointerdown', (e) => {
      startAudio();
      if (e.pointerType === 'touch' && !touch) { touch = true; relayout(); }
    });

    const root = document.documentElement;
    const requestFullscreen = root.requestFullscreen || root.webkitRequestFullscreen;
    const fullscreenElement = () => document.fullscreenElement || document.webkitFullscreenElement;
    if (requestFullscreen && (document.fullscreenEnabled || document.webkitFullscreenEnabled)) {
      fullscreenButton.hidden = false;
      fullscreenButton.addEventListener('click', () => {
        if (fullscreenElement()) (document.exitFullscreen || document.webkitExitFullscreen).call(document);
        else Promise.resolve(requestFullscreen.call(root)).catch(() => {});
      });
      const changed = () => {
        fullscreenButton.textContent = fullscreenElement() ? 'Выйти из полноэкранного режима' : 'Во весь экран';
        relayout();
        focusInput();
      };
      document.addEventListener('fullscreenchange', changed);
      document.addEventListener('webkitfullscreenchange', changed);
    }

    // ---- the question for screen readers ------------------------------------------------------------

    // When an entry begins (the cursor shows again, on another row, left of where the entry began, or
    // right after another question's "?"), the text before it is the question: the live region takes
    // it, so that a screen reader reads each new question. A question is its row up to the cursor
    // after the last gap of three blanks (the form has several entries on a row).
    let entry = null;
    function followQuestion() {
      const c = screen.cursor;
      if (!view.palette || screen.mode !== 0 || !c.shown) { entry = null; return; }
      const left = view.rowText(c.row).slice(0, c.col);
      const again = !entry;
      if (!again && entry.row === c.row && c.col >= entry.col && !(c.col !== entry.col && /\? ?$/.test(left))) return;
      entry = { row: c.row, col: c.col };
      const parts = left.split(/ {3,}/).filter((p) => p.trim());
      let q = parts.length ? parts[parts.length - 1].trim() : '';
      for (let r = c.row - 1; !q && r >= 0; --r) q = view.rowText(r).trim();  // an entry at the row's start
      if (question.textContent !== q) question.textContent = q;
      else if (again) {  // the same question asked again
        question.textContent = '';
        setTimeout(() => { question.textContent = q; }, 100);
      }
    }
    view.onFrame = followQuestion;

    // ---- sound, files ---------------------------------------------------------------------------------

    // The audio context starts at the first key or touch (a browser lets no page sound before), so
    // that it runs when the first beep after it comes.
    let audio = null, nextTone = 0;
    function startAudio() {
      // Only in the moment of a key that counts as the user's gesture (a lone Ctrl does not).
      if (navigator.userActivation && !navigator.userActivation.isActive) return;
      if (!audio) {
        const Context = window.AudioContext || window.webkitAudioContext;
        if (!Context) return;
        try { audio = new Context(); } catch { return; }
      }
      if (audio.state === 'suspended') audio.resume().catch(() => {});
    }
    function beep() {
      screen.beeps++;
      const a = audio;
      if (!a || a.state === 'closed') return;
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

    // A WebSocket message: one message, or a Batch of the messages of one update.
    async function handle(buffer) {
      const m = new Uint8Array(buffer);
      if (m.length === 0) throw new Error('empty message');
      for (const part of batchParts(m)) await handleOne(part);
    }

    async function handleOne(m) {
      screen.messages++;
      // The server's greeting comes before the Session; the session's own Hello starts the screen over.
      if (m[0] === 0x01 && !sessionSeen) return;
      if (await screen.apply(m)) return;
      switch (m[0]) {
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
          // The idle limit's warning stands until a key is typed.
          if (screen.connected) showStatus(screen.notice, false, screen.notice.startsWith(IDLE_NOTICE) ? 'key' : '');
          break;
        case 0x0D:  // Session
          sessionAnswered(m);
          break;
        case 0x0E: break;  // Pong
        case 0x0F:  // Road
          screen.roadUnderWay = m[1] === 1;
          break;
        default:
          throw new Error('unknown message ' + m[0]);
      }
    }

    // The keys the server will take: a mirror of its bucket (it refills as time passes; every key the
    // page sends takes one).
    const bucket = { tokens: 0, at: 0 };
    function keysAllowed() {
      const now = performance.now();
      bucket.tokens = Math.min(2 * keysPerSecond, bucket.tokens + keysPerSecond * (now - bucket.at) / 1000);
      bucket.at = now;
      return bucket.tokens;
    }
    function spend(n) { bucket.tokens = Math.max(0, keysAllowed() - n); }

    function send(bytes, keys) {
      if (socket && socket.readyState === WebSocket.OPEN && !screen.ended) {
        socket.send(bytes);
        spend(keys);
        if (statusUntilKey) hideStatus();
      }
    }
    function sendKey(code) { send(new Uint8Array([0x82, code]), 1); }
    const encoder = new TextEncoder();
    function sendText(text) {
      // A long text goes in pieces within the message limit.
      const chars = Array.from(text);
      for (let i = 0; i < chars.length; i += 256) {
        const piece = chars.slice(i, i + 256);
        const b = encoder.encode(piece.join(''));
        const m = new Uint8Array(b.length + 1);
        m[0] = 0x81;
        m.set(b, 1);
        send(m, piece.length);
      }
    }

    // Typed text: a character as it comes; more at once (a paste, an input method's commit) as keys
    // up to what the server takes in one burst, a newline as Enter, at most MAX_PASTED_LINES of them;
    // the notice says what was left out.
    function typeText(text) {
      const keys = Array.from(text.replace(/\r\n?/g, '\n'));
      if (keys.length === 0) return;
      let n = Math.min(keys.length, Math.max(0, Math.floor(keysAllowed() - KEYS_IN_RESERVE)));
      let why = n < keys.length ? 'она длиннее, чем позволяет скорость ввода' : '';
      if (keys.length === 1) n = 1, why = '';  // one key: the server decides
      for (let i = 0, lines = 0; i < n; ++i) {
        if (keys[i] === '\n' && ++lines === MAX_PASTED_LINES && i + 1 < keys.length) {
          if (i + 1 < n || !why) why = 'в ней больше ' + MAX_PASTED_LINES + ' строк';
          n = i + 1;
          break;
        }
      }
      let piece = '';
      for (let i = 0; i < n; ++i) {
        if (keys[i] !== '\n') { piece += keys[i]; continue; }
        sendText(piece);
        piece = '';
        sendKey(KEY.Enter);
      }
      sendText(piece);
      if (n < keys.length) showStatus(leftOut(keys, n, why), false);
    }
    function leftOut(keys, n, why) {
      const rest = keys.slice(n);
      const excerpt = rest.slice(0, 24).join('').replace(/\n/g, '↵') + (rest.length > 24 ? '…' : '');
      const typed = n === 0 ? 'не введено ничего' :
        (plural(n, 'введён ', 'введено ', 'введено ') + characters(n) + ' из ' + keys.length);
      return `Вставка введена не вся (${why}): ${typed}; не введён конец — ${characters(rest.length)}, ` +
             `начиная с «${excerpt}».`;
    }

    // ---- the status line, the question before the end --------------------------------------------------

    let noticeTimer = 0, statusUntilKey = false;
    // A line on the status bar: with the button (a new session, or the session back) when
    // `offerRestart`; otherwise it goes after NOTICE_MS, or stays: until the next key when `stay` is
    // 'key', until the page takes it away when 'always'.
    function showStatus(text, offerRestart, stay) {
      clearTimeout(noticeTimer);
      statusText.textContent = text;
      restart.hidden = !offerRestart;
      statusBox.hidden = false;
      statusUntilKey = stay === 'key';
      relayout();
      if (offerRestart) restart.focus();
      else if (!stay) noticeTimer = setTimeout(hideStatus, NOTICE_MS);
    }
    function hideStatus() {
      clearTimeout(noticeTimer);
      statusUntilKey = false;
      statusBox.hidden = true;
      relayout();
    }

    function endedLine() {
      const e = screen.ended;
      if (e && e.status === 0) return 'Работа с программой закончена. Сеанс завершён.';
      if (e && e.status === 3) return 'Сеанс остановлен ошибкой: ' + e.message;
      if (e && e.status === 130) return 'Сеанс закончен по вашей просьбе.';
      return screen.notice || 'Связь с сервером потеряна: сеанс закончен.';
    }

    // Ending the session (Ctrl+Break or the button) asks first.
    function askToEnd() {
      if (!screen.connected || screen.ended || endDialog.open) return;
      endDialog.showModal();
      document.getElementById('end-no').focus();
    }
    document.getElementById('end-yes').addEventListener('click', () => {
      endDialog.close();
      sendKey(KEY.Interrupt);
    });
    document.getElementById('end-no').addEventListener('click', () => endDialog.close());
    endDialog.addEventListener('close', () => focusInput());
    endButton.addEventListener('click', askToEnd);

    // ---- the connection ---------------------------------------------------------------------------------

    // The session outlives a lost connection on the server for a while: the page keeps its resume
    // token for this tab (sessionStorage, so that a reload comes back to the same session), opens the
    // connection again by itself with growing waits, and offers a new session only when the server
    // says the old one is gone. A Ping every PING_MS, and a connection that brings nothing for
    // SILENCE_MS counts as lost: a stopped server shows within seconds.
    const TOKEN_KEY = 'kelm-resume-token';
    const PING_MS = 2000, SILENCE_MS = 6000;
    const FIRST_RETRY_MS = 500, LAST_RETRY_MS = 5000;
    const RECONNECTING = 'Связь прервана, восстанавливаю…';
    const IDLE_NOTICE = 'Сеанс закроется через минуту';
    let retryMs = FIRST_RETRY_MS, retryTimer = 0, heartbeat = 0, heardAt = 0;
    let gone = false, takenOver = false, sessionSeen = false;
    screen.roadUnderWay = false;
    screen.reconnections = 0;

    function storedToken() {
      try { return sessionStorage.getItem(TOKEN_KEY) || ''; } catch (e) { return ''; }
    }
    function keepToken(hex) {
      try {
        if (hex) sessionStorage.setItem(TOKEN_KEY, hex); else sessionStorage.removeItem(TOKEN_KEY);
      } catch (e) { /* a page without storage resumes within its own life only */ }
      screen.token = hex;
    }
    const hexOf = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    const bytesOf = (hex) => Uint8Array.from(hex.match(/../g) || [], (h) => parseInt(h, 16));

    function sessionAnswered(m) {
      if (m[1] === 2) {  // gone: the server ended it meanwhile
        gone = true;
        keepToken('');
        return;
      }
      keepToken(hexOf(m.subarray(2)));
      sessionSeen = true;
      if (m[1] === 1) screen.reconnections++;
      retryMs = FIRST_RETRY_MS;
      hideStatus();
    }

    function connect() {
      clearTimeout(retryTimer);
      screen.connected = false;
      screen.ended = null;
      screen.notice = '';
      gone = false;
      takenOver = false;
      sessionSeen = false;
      chain = Promise.resolve();
      bucket.tokens = 2 * keysPerSecond;
      bucket.at = performance.now();
      const url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/session';
      const ws = new WebSocket(url);
      ws.binaryType = 'arraybuffer';
      socket = ws;
      let opened = false;
      ws.onopen = () => {
        opened = true;
        screen.connected = true;
        endButton.disabled = false;
        heardAt = performance.now();
        // The first message: the session this tab had, or a new one.
        const token = bytesOf(storedToken());
        const attach = new Uint8Array(2 + token.length);
        attach[0] = 0x85;
        attach[1] = PROTOCOL_VERSION;
        attach.set(token, 2);
        ws.send(attach);
        clearInterval(heartbeat);
        heartbeat = setInterval(() => {
          if (socket !== ws) return;
          if (performance.now() - heardAt > SILENCE_MS) return lost(ws, true, ABNORMAL_CLOSE);
          if (ws.readyState === WebSocket.OPEN) ws.send(new Uint8Array([0x86]));
        }, PING_MS);
        focusInput();
      };
      ws.onmessage = (e) => {
        heardAt = performance.now();
        chain = chain.then(() => handle(e.data)).catch(() => { ws.close(); });
      };
      ws.onerror = () => {};
      ws.onclose = (e) => {
        if (e.code === TAKEN_OVER_CODE) takenOver = true;
        lost(ws, opened, e.code);
      };
    }

    // The connection `ws` has ended (or has gone silent): the session back, or the page says why. A
    // connection that broke (or never opened) is tried again while the tab holds a token; one the
    // server closed itself (the session's end, its limits, the server's stop) is not.
    function lost(ws, opened, code) {
      if (socket !== ws) return;
      socket = null;
      clearInterval(heartbeat);
      try { ws.close(); } catch (e) { /* already closed */ }
      chain.then(() => {
        screen.connected = false;
        endButton.disabled = true;
        if (endDialog.open) endDialog.close();
        if (screen.ended || (opened && code !== ABNORMAL_CLOSE && !takenOver)) keepToken('');
        if (!screen.ended && !gone && !takenOver && storedToken() && (code === ABNORMAL_CLOSE || !opened)) {
          // The session waits on the server: try again, with growing waits.
          showStatus(RECONNECTING, false, 'always');
          retryTimer = setTimeout(connect, retryMs);
          retryMs = Math.min(2 * retryMs, LAST_RETRY_MS);
          return;
        }
        if (gone) showStatus('Прежний сеанс уже закончен на сервере: можно начать новый.', true);
        else if (takenOver) showStatus(screen.notice || 'Сеанс продолжен в другом окне.', true);
        else if (!opened) showStatus('Сервер занят или недоступен: начать сеанс не удалось. Попробуйте позже.', true);
        else showStatus(endedLine(), true);
      });
    }

    restart.addEventListener('click', () => {
      hideStatus();
      // A session taken over by another tab comes back here; otherwise a new one starts.
      if (!takenOver) keepToken('');
      screen.clear();
      connect();
    });

    // A road under way is not left by closing or reloading the tab without a question.
    window.addEventListener('beforeunload', (e) => {
      if (!screen.roadUnderWay || screen.ended) return;
      e.preventDefault();
      e.returnValue = '';
    });

    // ---- keys ------------------------------------------------------------------------------------------

    function screenTextSelected() {
      const s = window.getSelection();
      return !!s && !s.isCollapsed && textBox.contains(s.anchorNode);
    }
    function focusInput() {
      if (endDialog.open) return;
      if (screenTextSelected()) return;  // a selection of the screen's text stays
      if (document.activeElement !== input) input.focus({ preventScroll: true });
    }
    function resetInput() {
      input.value = SENTINEL;
      input.setSelectionRange(1, 1);
    }
    input.addEventListener('focus', () => { if (input.value !== SENTINEL) resetInput(); });

    // Ctrl+C copies: the selection of the screen's text when there is one (the browser's own copy),
    // otherwise the whole screen's text.
    let copyingScreen = false;
    function copy(e) {
      const s = window.getSelection();
      if (s && !s.isCollapsed && s.toString() !== '') return;
      e.preventDefault();
      copyingScreen = true;
      let done = false;
      try { done = document.execCommand('copy'); } catch { done = false; }
      copyingScreen = false;
      if (!done && navigator.clipboard) {
        navigator.clipboard.writeText(view.text()).then(() => showStatus('Текст экрана скопирован.', false), () => {});
      } else if (done) {
        showStatus('Текст экрана скопирован.', false);
      }
    }
    document.addEventListener('copy', (e) => {
      if (!copyingScreen) return;
      e.clipboardData.setData('text/plain', view.text());
      e.preventDefault();
    });

    document.addEventListener('keydown', (e) => {
      startAudio();
      if (endDialog.open) return;  // the question's own keys (Esc closes it)
      if (e.target instanceof HTMLButtonElement && (e.key === 'Enter' || e.key === ' ')) return;
      if (e.isComposing || e.keyCode === 229) return;  // an input method is composing: its text comes later
      const ctrl = e.ctrlKey && !e.altKey && !e.metaKey;
      const plain = !e.ctrlKey && !e.altKey && !e.metaKey;
      // By the key's place, so that Ctrl+C and Ctrl+P work on every layout.
      if (e.key === 'F12' || e.key === 'PrintScreen' || (ctrl && e.code === 'KeyP')) {
        e.preventDefault();
        sendKey(KEY.Print);
        return;
      }
      if (ctrl && (e.code === 'Pause' || e.key === 'Pause' || e.key === 'Cancel')) {  // Ctrl+Break
        e.preventDefault();
        askToEnd();
        return;
      }
      if (ctrl && e.code === 'KeyC') {
        copy(e);
        return;
      }
      if (plain && DIALOG_KEYS.includes(e.key)) {
        e.preventDefault();
        focusInput();
        sendKey(KEY[e.key]);
        return;
      }
      // A character typed while the focus is elsewhere (a button, the screen's text) is typed all the
      // same; every other key (F1–F11, Tab, the browser's own) is the browser's.
      if (plain && [...e.key].length === 1 && (e.target !== input || screenTextSelected())) {
        e.preventDefault();
        window.getSelection().removeAllRanges();
        focusInput();
        typeText(e.key);
      }
    });

    // What the input gets: characters, and an input method's Backspace and newline.
    let composing = false;
    function takeInput() {
      const v = input.value;
      if (v === SENTINEL) return;
      if (v === '') sendKey(KEY.Backspace);  // the input method deleted the one character there
      else typeText(v.split(SENTINEL).join(''));
      resetInput();
    }
    input.addEventListener('compositionstart', () => { composing = true; });
    input.addEventListener('compositionend', () => { composing = false; takeInput(); });
    input.addEventListener('beforeinput', (e) => {
      startAudio();  // text that comes with no key (an input method's, a phone's)
      if (e.isComposing || composing) return;
      switch (e.inputType) {
        case 'deleteContentBackward':
        case 'deleteWordBackward':
        case 'deleteSoftLineBackward':
        case 'deleteHardLineBackward':
          e.preventDefault();
          sendKey(KEY.Backspace);
          break;
        case 'insertLineBreak':
        case 'insertParagraph':
          e.preventDefault();
          sendKey(KEY.Enter);
          break;
        case 'insertText':
          if (e.data) {
            e.preventDefault();
            typeText(e.data);
          }
          break;
        case 'insertFromPaste':
        case 'insertFromDrop':
          e.preventDefault();  // the paste event has it
          break;
        default:
          break;
      }
    });
    input.addEventListener('input', (e) => { if (!e.isComposing && !composing) takeInput(); });
    document.addEventListener('paste', (e) => {
      if (endDialog.open) return;
      e.preventDefault();
      startAudio();
      typeText(e.clipboardData ? e.clipboardData.getData('text/plain') : '');
      focusInput();
    });

    for (const button of touchKeys.querySelectorAll('button')) {
      button.addEventListener('click', () => {
        startAudio();
        sendKey(KEY[button.dataset.key]);
        focusInput();
      });
    }

    // A click keeps the keyboard's focus on the input; on the screen's text it may select instead.
    document.addEventListener('mousedown', (e) => {
      if (endDialog.open || e.target === restart) return;
      if (textBox.contains(e.target)) return;
      e.preventDefault();
      if (!(e.target instanceof HTMLButtonElement)) focusInput();
    });
    textBox.addEventListener('click', () => focusInput());
    window.addEventListener('focus', () => focusInput());

    // ---- start ------------------------------------------------------------------------------------------

    endButton.disabled = true;
    resetInput();
    layout();
    view.run();
    loadScreenFont().then((f) => {
      view.setFont(f);
      if (f.keysPerSecond > 0) keysPerSecond = f.keysPerSecond;
      connect();
    }).catch(() => showStatus('Страница не загрузилась полностью: обновите её.', false));
    focusInput();
  }

  if (document.body.dataset.page === 'session') sessionPage();
})();
