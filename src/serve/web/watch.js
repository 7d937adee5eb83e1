// The instructor room's watch page: a student's session screen, live, from the server's watch socket
// (/instructor/watch/ID: the whole screen first, then what the session sends), drawn with the screen
// of kelm.js (window.kelm). Nothing is sent: a watcher never types into a session.
'use strict';

(() => {
  const id = new URLSearchParams(location.search).get('session') || '';
  const canvas = document.getElementById('screen');
  const statusBox = document.getElementById('status');
  const statusText = document.getElementById('status-text');
  const en = (navigator.language || '').startsWith('en');
  const screen = new kelm.ScreenReplica();
  Object.assign(screen, { connected: false, ended: null, notice: '', messages: 0, beeps: 0, prints: 0 });
  window.kelmScreen = screen;  // what the page shows, for whoever looks (tests)
  const view = new kelm.ScreenView(screen, canvas, document.getElementById('screen-text'));
  const utf8 = new TextDecoder('utf-8', { fatal: false });

  function show(text) {
    statusText.textContent = text;
    statusBox.hidden = false;
  }
  function fit() { view.fit(window.innerWidth - 16, window.innerHeight - 48, true); }

  async function handle(buffer) {
    for (const part of kelm.batchParts(new Uint8Array(buffer))) await handleOne(part);
  }

  async function handleOne(m) {
    screen.messages++;
    if (await screen.apply(m)) return;
    if (m[0] === 0x06) screen.beeps++;
    else if (m[0] === 0x08) screen.ended = { status: m[1], message: utf8.decode(m.subarray(2)) };
    else if (m[0] === 0x0B) { screen.notice = utf8.decode(m.subarray(1)); show(screen.notice); }
  }

  kelm.loadScreenFont().then((f) => {
    view.setFont(f);
    fit();
    view.run();
    const url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/instructor/watch/' +
      encodeURIComponent(id);
    const ws = new WebSocket(url);
    ws.binaryType = 'arraybuffer';
    let chain = Promise.resolve();
    ws.onopen = () => { screen.connected = true; };
    ws.onmessage = (e) => { chain = chain.then(() => handle(e.data)).catch(() => ws.close()); };
    ws.onclose = () => {
      chain.then(() => {
        screen.connected = false;
        show(screen.notice || (en ? 'The session is not being watched any more.' : 'Просмотр сеанса закончен.'));
      });
    };
  }).catch(() => show(en ? 'The page did not load completely: reload it.' : 'Страница не загрузилась полностью: обновите её.'));
  window.addEventListener('resize', fit);
})();
