// Drives the web page of `kelm serve` in Debian's headless chromium through the DevTools protocol
// (puppeteer-core, installed by tools/deps into tools/browser). Commands come one JSON object a line
// on standard input, answers go one JSON object a line to standard output:
//   {"cmd":"open","url":...}                 opens the page (a fresh browser profile of its own)
//   {"cmd":"type","text":...}                types text as a keyboard does (Russian letters too)
//   {"cmd":"compose","text":...}             the text through an input method: composition, then commit
//   {"cmd":"key","key":"Enter","ctrl":false} presses one key
//   {"cmd":"screen"}                         the page's copy of the screen and its counters
//   {"cmd":"shot","path":...}                a screenshot of the canvas as PNG; answers its scale
//   {"cmd":"status"}                         the status line's text when it shows, and the button
//   {"cmd":"click","selector":...}           clicks an element
//   {"cmd":"tones"}                          the tones that Web Audio was asked to play (their audio
//                                            context's state, how late each was put, in seconds)
//   {"cmd":"html"}                           the text of the page's body
//   {"cmd":"viewport","width":...,"height":...,"scale":1,"touch":false}
//                                            emulates a window or a device (scale: device pixels per
//                                            CSS pixel; touch: a phone's touch screen); also "viewport"
//                                            of "open", before the page loads
//   {"cmd":"boxes","selectors":[...]}        the viewport's size and each element's box (null: not shown)
//   {"cmd":"ax"}                             the accessibility tree (Accessibility.getFullAXTree): the
//                                            text of every node, and the text of each polite live region
//   {"cmd":"paste","text":...}               a paste of the text into the page (as the clipboard's)
//   {"cmd":"insert","text":...}              the text as an input method commits it (Input.insertText)
//   {"cmd":"imeKey","inputType":...}         a key of a phone's input method: keydown 229, then the
//                                            beforeinput event it brings (deleteContentBackward, ...)
//   {"cmd":"imeDelete"}                      an input method's Backspace that deletes the input's text
//                                            itself (keydown 229, then the editing command)
//   {"cmd":"tap","selector":...}             a touch on an element
//   {"cmd":"select","selector":...}          selects the text of an element; answers the selection
//   {"cmd":"copied"}                         the copies made so far: the text each put on the clipboard
//                                            ("" when the browser's own copy of a selection took it)
//   {"cmd":"sent"}                           the binary WebSocket messages the page sent, as byte arrays
//   {"cmd":"fullscreen"}                     whether the page is in full-screen mode
//   {"cmd":"goto","url":...}                 goes to another page in the same browser (its cookies kept)
//   {"cmd":"fill","selector":...,"text":...} types text into a field
//   {"cmd":"submit","selector":...}          clicks an element and waits for the page it leads to
//   {"cmd":"eval","expr":...}                the value of a JavaScript expression on the page (JSON)
//   {"cmd":"pageShot","path":...}            a screenshot of the whole page as PNG
//   {"cmd":"quit"}
// Every answer has "ok"; "errors" lists what the browser's console reported as errors so far,
// "warnings" its warnings.
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import readline from 'node:readline';

const require = createRequire(process.env.KELM_PUPPETEER_DIR + '/');
const puppeteer = require('puppeteer-core');

const downloads = process.env.KELM_DOWNLOAD_DIR;
const profile = mkdtempSync(join(tmpdir(), 'kelm-chromium-'));
const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-default-apps', '--no-default-browser-check',
  '--disable-extensions', '--disable-domain-reliability', '--window-size=1400,900', `--user-data-dir=${profile}`];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');  // chromium refuses root otherwise

const errors = [], warnings = [], sent = [], dialogs = [];
let browser, page;

function toneRecorder() {
  window.__tones = [];
  const proto = window.OscillatorNode && OscillatorNode.prototype;
  if (!proto) return;
  const start = proto.start, stop = proto.stop;
  proto.start = function (when) {
    this.__start = when || 0;
    this.__late = this.context.currentTime - this.__start;  // how far in the past the tone was put
    return start.apply(this, arguments);
  };
  proto.stop = function (when) {
    window.__tones.push({ type: this.type, frequency: this.frequency.value, duration: (when || 0) - this.__start,
      state: this.context.state, late: this.__late });
    return stop.apply(this, arguments);
  };
}

// Records what each copy put on the clipboard (after the page's own handlers).
function copyRecorder() {
  window.__copied = [];
  window.addEventListener('copy', (e) => {
    window.__copied.push(e.defaultPrevented ? e.clipboardData.getData('text/plain') : '');
  });
}

async function emulate(v) {
  await page.setViewport({ width: v.width, height: v.height, deviceScaleFactor: v.scale || 1, isMobile: !!v.touch,
    hasTouch: !!v.touch });
}

async function run(c) {
  switch (c.cmd) {
    case 'open': {
      browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: true, args,
        defaultViewport: { width: 1400, height: 900, deviceScaleFactor: 1 }, ignoreDefaultArgs: ['--enable-automation'] });
      page = (await browser.pages())[0] || await browser.newPage();
      page.on('console', (m) => {
        if (m.type() === 'error') errors.push(m.text());
        if (m.type() === 'warn') warnings.push(m.text());
      });
      page.on('pageerror', (e) => errors.push(String(e)));
      page.on('dialog', async (d) => { dialogs.push(d.type()); await d.accept(); });
      page.on('requestfailed', (r) => errors.push('request failed: ' + r.url()));
      if (downloads) {
        const cdp = await browser.target().createCDPSession();
        await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
      }
      await page.evaluateOnNewDocument(toneRecorder);
      await page.evaluateOnNewDocument(copyRecorder);
      const cdp = await page.createCDPSession();
      await cdp.send('Network.enable');
      cdp.on('Network.webSocketFrameSent', (f) => {
        if (f.response.opcode === 2) sent.push(Array.from(Buffer.from(f.response.payloadData, 'base64')));
      });
      if (c.viewport) await emulate(c.viewport);
      const response = await page.goto(c.url, { waitUntil: 'load' });
      return { status: response ? response.status() : 0 };
    }
    case 'type':
      await page.keyboard.type(c.text);
      return {};
    case 'compose': {
      const cdp = await page.createCDPSession();
      for (let i = 1; i <= c.text.length; ++i)
        await cdp.send('Input.imeSetComposition', { text: c.text.slice(0, i), selectionStart: i, selectionEnd: i });
      await cdp.send('Input.insertText', { text: c.text });
      await cdp.detach();
      return {};
    }
    case 'key': {
      if (c.ctrl) await page.keyboard.down('Control');
      await page.keyboard.press(c.key);
      if (c.ctrl) await page.keyboard.up('Control');
      return {};
    }
    case 'screen':
      return { screen: await page.evaluate(() => {
        const s = window.kelmScreen;
        return s ? { cells: Array.from(s.cells), mode: s.mode, cursor: s.cursor, connected: s.connected, ended: s.ended,
          notice: s.notice, messages: s.messages, beeps: s.beeps, prints: s.prints, colours: Array.from(s.colours),
          background: s.background, palette: s.palette } : null;
      }) };
    case 'shot': {
      const canvas = await page.$('#screen');
      const box = await canvas.boundingBox();
      await canvas.screenshot({ path: c.path });
      return { width: box.width, height: box.height };
    }
    case 'status':
      return await page.evaluate(() => {
        const box = document.getElementById('status');
        const button = document.getElementById('restart');
        return { shown: !!box && !box.hidden, text: box ? box.textContent : '', button: !!button && !button.hidden };
      });
    case 'click':
      await page.click(c.selector);
      return {};
    case 'tones':
      return { tones: await page.evaluate(() => window.__tones || []) };
    case 'html':
      return { text: await page.evaluate(() => document.body.innerText) };
    case 'viewport':
      await emulate(c);
      return {};
    case 'boxes':
      return await page.evaluate((selectors) => ({
        width: document.documentElement.clientWidth, height: document.documentElement.clientHeight,
        scrollWidth: document.documentElement.scrollWidth, scrollHeight: document.documentElement.scrollHeight,
        boxes: selectors.map((q) => {
          const e = document.querySelector(q);
          if (!e || e.offsetParent === null && getComputedStyle(e).position !== 'fixed') return null;
          const r = e.getBoundingClientRect();
          return { x: r.x + window.scrollX, y: r.y + window.scrollY, width: r.width, height: r.height };
        }),
      }), c.selectors);
    case 'ax': {
      const cdp = await page.createCDPSession();
      const { nodes } = await cdp.send('Accessibility.getFullAXTree');
      await cdp.detach();
      const byId = new Map(nodes.map((n) => [n.nodeId, n]));
      const textOf = (n) => {
        if (!n) return '';
        if (n.role && n.role.value === 'StaticText') return n.name ? n.name.value : '';
        return (n.childIds || []).map((id) => textOf(byId.get(id))).join('');
      };
      const live = nodes.filter((n) => (n.properties || []).some((p) => p.name === 'live' && p.value.value === 'polite')
        && !(n.properties || []).some((p) => p.name === 'container-live'));
      const own = nodes.filter((n) => (n.properties || []).some((p) => p.name === 'live' && p.value.value === 'polite'));
      return {
        texts: nodes.filter((n) => n.role && n.role.value === 'StaticText' && n.name).map((n) => n.name.value),
        live: (live.length ? live : own).map(textOf),
      };
    }
    case 'paste':
      await page.evaluate((text) => {
        const data = new DataTransfer();
        data.setData('text/plain', text);
        const target = document.activeElement || document.body;
        target.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
      }, c.text);
      return {};
    case 'insert': {
      const cdp = await page.createCDPSession();
      await cdp.send('Input.insertText', { text: c.text });
      await cdp.detach();
      return {};
    }
    case 'imeKey': {
      const cdp = await page.createCDPSession();
      await cdp.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', windowsVirtualKeyCode: 229, key: 'Unidentified' });
      const taken = await page.evaluate((inputType) => {
        const e = new InputEvent('beforeinput', { inputType, bubbles: true, cancelable: true });
        document.activeElement.dispatchEvent(e);
        return e.defaultPrevented;
      }, c.inputType);
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', windowsVirtualKeyCode: 229, key: 'Unidentified' });
      await cdp.detach();
      return { taken };
    }
    case 'imeDelete': {
      const cdp = await page.createCDPSession();
      await cdp.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', windowsVirtualKeyCode: 229, key: 'Unidentified' });
      await page.evaluate(() => document.execCommand('delete'));
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', windowsVirtualKeyCode: 229, key: 'Unidentified' });
      await cdp.detach();
      return {};
    }
    case 'tap':
      await page.tap(c.selector);
      return {};
    case 'select':
      return { selection: await page.evaluate((q) => {
        document.activeElement.blur();  // as a press of the mouse on the text does
        const range = document.createRange();
        range.selectNodeContents(document.querySelector(q));
        const s = window.getSelection();
        s.removeAllRanges();
        s.addRange(range);
        return s.toString();
      }, c.selector) };
    case 'copied':
      return { copied: await page.evaluate(() => window.__copied || []) };
    case 'sent':
      return { sent };
    case 'fullscreen':
      return { fullscreen: await page.evaluate(() => !!document.fullscreenElement) };
    case 'goto': {
      const response = await page.goto(c.url, { waitUntil: 'load' });
      return { status: response ? response.status() : 0 };
    }
    case 'fill':
      await page.type(c.selector, c.text);
      return {};
    case 'submit': {
      const [response] = await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(c.selector)]);
      return { status: response ? response.status() : 0 };
    }
    case 'eval':
      return { value: await page.evaluate(c.expr) };
    case 'pageShot':
      await page.screenshot({ path: c.path, fullPage: true });
      return {};
    case 'reload':
      // A question before leaving (beforeunload) is answered yes, and counted.
      await page.reload({ waitUntil: 'load' });
      return { dialogs: dialogs.splice(0) };
    case 'newTab': {
      // Another tab of the same browser: a sessionStorage of its own.
      page = await browser.newPage();
      page.on('dialog', async (d) => { dialogs.push(d.type()); await d.accept(); });
      const response = await page.goto(c.url, { waitUntil: 'load' });
      return { status: response ? response.status() : 0 };
    }
    case 'session':
      // The page's session: its reconnections, whether a road is under way, whether it holds a token.
      return await page.evaluate(() => ({ reconnections: window.kelmScreen.reconnections || 0,
        roadUnderWay: !!window.kelmScreen.roadUnderWay, token: !!sessionStorage.getItem('kelm-resume-token') }));
    case 'quit':
      return {};
    default:
      throw new Error('unknown command ' + c.cmd);
  }
}

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  let c;
  try { c = JSON.parse(line); } catch { continue; }
  let answer;
  try {
    answer = { ok: true, ...(await run(c)) };
  } catch (e) {
    answer = { ok: false, error: String(e && e.message || e) };
  }
  answer.errors = errors;
  answer.warnings = warnings;
  process.stdout.write(JSON.stringify(answer) + '\n');
  if (c.cmd === 'quit') break;
}
if (browser) await browser.close().catch(() => {});
rmSync(profile, { recursive: true, force: true });
