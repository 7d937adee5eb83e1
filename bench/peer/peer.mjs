// The load benchmark's comparison: a generic web terminal, as a course could assemble it from npm.
// Each WebSocket at /session gets a pseudo-terminal of 80x25 running the program given on the
// command line; the pty's output goes to the socket as it comes (text messages), the socket's
// messages go to the pty as typed input. A page at / shows it with xterm.js and its image addon
// (sixel). Listens on 127.0.0.1 only. Usage: node peer.mjs PORT PROGRAM [ARG...]
// Prints "listening on 127.0.0.1:PORT" once it accepts connections (PORT 0: any free port).
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import pty from 'node-pty';
import { WebSocketServer } from 'ws';

const here = dirname(fileURLToPath(import.meta.url));
const [port, program, ...args] = process.argv.slice(2);
if (!program) {
  console.error('usage: node peer.mjs PORT PROGRAM [ARG...]');
  process.exit(2);
}

const files = {
  '/': ['text/html; charset=utf-8', () => readFileSync(join(here, 'index.html'))],
  '/xterm.js': ['text/javascript', () => readFileSync(join(here, 'node_modules/@xterm/xterm/lib/xterm.js'))],
  '/xterm.css': ['text/css', () => readFileSync(join(here, 'node_modules/@xterm/xterm/css/xterm.css'))],
  '/addon-image.js': ['text/javascript',
    () => readFileSync(join(here, 'node_modules/@xterm/addon-image/lib/addon-image.js'))],
};
const server = createServer((req, res) => {
  const file = files[req.url];
  if (!file) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'content-type': file[0] }).end(file[1]());
});

const wss = new WebSocketServer({ server, path: '/session', maxPayload: 4096 });
wss.on('connection', (ws) => {
  const term = pty.spawn(program, args, {
    name: 'xterm-256color', cols: 80, rows: 25, cwd: process.env.HOME || '/',
    env: { TERM: 'xterm-256color', LANG: 'C.UTF-8', PATH: process.env.PATH || '/usr/bin:/bin' },
  });
  term.onData((data) => ws.send(data));
  term.onExit(() => ws.close(1000));
  ws.on('message', (data) => term.write(data.toString()));
  ws.on('close', () => term.kill('SIGHUP'));
});

server.listen(Number(port), '127.0.0.1', () => {
  console.log(`listening on 127.0.0.1:${server.address().port}`);
});
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => {
    for (const ws of wss.clients) ws.terminate();
    process.exit(0);
  });
}
