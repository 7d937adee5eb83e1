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
//   {"cmd":"tones"}                          the tones that Web Audio was asked to play
//   {"cmd":"html"}                           the text of the page's body
//   {"cmd":"quit"}
// Every answer has "ok"; "errors" lists what the browser's console reported as errors so far.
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
  '--disable-extensions', '--disable-domain-reliability', '--autoplay-policy=no-user-gesture-required',
  '--window-size=1400,900', `--user-data-dir=${profile}`];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');  // chromium refuses root otherwise

const errors = [];
let browser, page;

function toneRecorder() {
  window.__tones = [];
  const proto = window.OscillatorNode && OscillatorNode.prototype;
  if (!proto) return;
  const start = proto.start, stop = proto.stop;
  proto.start = function (when) { this.__start = when || 0; return start.apply(this, arguments); };
  proto.stop = function (when) {
    window.__tones.push({ type: this.type, frequency: this.frequency.value, duration: (when || 0) - this.__start });
    return stop.apply(this, arguments);
  };
}

async function run(c) {
  switch (c.cmd) {
    case 'open': {
      browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: true, args,
        defaultViewport: { width: 1400, height: 900, deviceScaleFactor: 1 }, ignoreDefaultArgs: ['--enable-automation'] });
      page = (await browser.pages())[0] || await browser.newPage();
      page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
      page.on('pageerror', (e) => errors.push(String(e)));
      page.on('requestfailed', (r) => errors.push('request failed: ' + r.url()));
      if (downloads) {
        const cdp = await browser.target().createCDPSession();
        await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
      }
      await page.evaluateOnNewDocument(toneRecorder);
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
  process.stdout.write(JSON.stringify(answer) + '\n');
  if (c.cmd === 'quit') break;
}
if (browser) await browser.close().catch(() => {});
rmSync(profile, { recursive: true, force: true });
