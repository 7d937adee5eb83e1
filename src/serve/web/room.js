// The instructor's room: the live sessions (updated every second, oldest-stuck first, with a
// let-through for a session at the hidden entry and a watch link), the journal with its filters,
// the summary per group and the fields students get wrong most. Every text that comes from the
// server is put in as text (textContent), never as markup.
'use strict';

(() => {
  const TEXTS = {
    ru: {
      title: 'Комната преподавателя', logout: 'Выйти', live: 'Сеансы сейчас', student: 'Студент', group: 'Группа',
      variant: 'Вариант', step: 'Шаг', since: 'С', outside: 'Вне допуска', client: 'Адрес', none: 'Сеансов нет.',
      journal: 'Журнал', sinceDate: 'С даты', untilDate: 'По дату', show: 'Показать', date: 'Дата',
      verification: 'Проверка', area: 'Площадь', ended: 'Конец', letThrough: 'Пропустил', summary: 'По группам',
      students: 'Студентов', roadsCount: 'Проходов', firstTry: 'С первой попытки', overrides: 'Пропусков',
      median: 'Медиана времени', wrongMost: 'Чаще всего ошибаются в', watch: 'Смотреть', pass: 'Пропустить',
      passed: 'пропущен', steps: { form: 'ввод данных', hiddenEntry: 'ждёт кода преподавателя',
        areaQuestion: 'вопрос о площади', search: 'оптимизация', results: 'результаты', chart: 'график', other: '—' },
    },
    en: {
      title: "The instructor's room", logout: 'Log out', live: 'Live sessions', student: 'Student', group: 'Group',
      variant: 'Variant', step: 'Step', since: 'Since', outside: 'Outside tolerance', client: 'Address',
      none: 'No sessions.', journal: 'Journal', sinceDate: 'Since', untilDate: 'Until', show: 'Show', date: 'Date',
      verification: 'Verification', area: 'Area', ended: 'Ended', letThrough: 'Let through by', summary: 'Groups',
      students: 'Students', roadsCount: 'Roads', firstTry: 'First try', overrides: 'Overrides',
      median: 'Median time', wrongMost: 'Fields students get wrong most', watch: 'Watch', pass: 'Let through',
      passed: 'let through', steps: { form: 'the form', hiddenEntry: 'waits for the instructor code',
        areaQuestion: 'the area question', search: 'the search', results: 'results', chart: 'the chart', other: '—' },
    },
  };
  const lang = document.documentElement.lang === 'en' ? 'en' : 'ru';
  const T = TEXTS[lang];
  for (const el of document.querySelectorAll('[data-t]')) el.textContent = T[el.dataset.t];
  document.title = 'kelm: ' + T.title;

  let csrf = '';
  const room = { sessions: [], roads: [], groups: [], updates: 0 };
  window.kelmRoom = room;  // what the page shows, for whoever looks (tests)

  function cell(row, text) {
    const td = document.createElement('td');
    td.textContent = text === null || text === undefined ? '' : String(text);
    row.appendChild(td);
    return td;
  }
  function time(iso) {
    const d = new Date(iso);
    return isNaN(d) ? '' : d.toLocaleString(lang === 'ru' ? 'ru-RU' : 'en-GB');
  }
  function post(url) {
    return fetch(url, { method: 'POST', headers: { 'X-Kelm-CSRF': csrf }, credentials: 'same-origin' });
  }

  async function loadSessions() {
    const r = await fetch('/instructor/api/sessions', { credentials: 'same-origin' });
    if (r.status === 401) { location.reload(); return; }
    const data = await r.json();
    room.sessions = data.sessions;
    room.updates++;
    const body = document.querySelector('#sessions tbody');
    body.replaceChildren();
    for (const s of data.sessions) {
      const tr = document.createElement('tr');
      tr.dataset.id = s.id;
      if (s.atHiddenEntry) tr.className = 'waiting';
      cell(tr, s.student); cell(tr, s.group); cell(tr, s.variant); cell(tr, T.steps[s.step] || s.step);
      cell(tr, time(s.since)); cell(tr, s.outside.join(', ')); cell(tr, s.client);
      const actions = cell(tr, '');
      const watch = document.createElement('a');
      watch.href = '/instructor/watch.html?session=' + encodeURIComponent(s.id);
      watch.target = '_blank';
      watch.rel = 'noopener';
      watch.className = 'watch';
      watch.textContent = T.watch;
      actions.appendChild(watch);
      if (s.atHiddenEntry) {
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'let-through';
        b.textContent = T.pass;
        b.addEventListener('click', async () => {
          b.disabled = true;
          const res = await post('/instructor/api/sessions/' + encodeURIComponent(s.id) + '/let-through');
          if (res.ok) b.textContent = T.passed; else b.disabled = false;
          loadSessions();
        });
        actions.append(' ', b);
      }
      body.appendChild(tr);
    }
    document.getElementById('no-sessions').hidden = data.sessions.length > 0;
  }

  function query() {
    const p = new URLSearchParams();
    for (const el of document.querySelectorAll('#filters input')) if (el.value) p.set(el.name, el.value);
    const q = p.toString();
    return q ? '?' + q : '';
  }

  async function loadJournal() {
    const q = query();
    document.getElementById('csv').href = '/instructor/api/journal.csv' + q;
    document.getElementById('xlsx').href = '/instructor/api/journal.xlsx' + q;
    const r = await fetch('/instructor/api/journal' + q, { credentials: 'same-origin' });
    if (!r.ok) return;
    room.roads = (await r.json()).roads;
    const body = document.querySelector('#roads tbody');
    body.replaceChildren();
    for (const x of room.roads) {
      const tr = document.createElement('tr');
      cell(tr, time(x.start)); cell(tr, x.group); cell(tr, x.student); cell(tr, x.variant);
      cell(tr, x.verification); cell(tr, x.area); cell(tr, x.Fopt); cell(tr, x.ended); cell(tr, x.letThroughBy);
      body.appendChild(tr);
    }
    const s = await fetch('/instructor/api/summary' + q, { credentials: 'same-origin' });
    if (!s.ok) return;
    const sum = await s.json();
    room.groups = sum.groups;
    const gb = document.querySelector('#groups tbody');
    gb.replaceChildren();
    for (const g of sum.groups) {
      const tr = document.createElement('tr');
      cell(tr, g.group); cell(tr, g.students); cell(tr, g.roads); cell(tr, g.firstTry); cell(tr, g.overrides);
      cell(tr, g.medianSeconds === null ? '' : Math.round(g.medianSeconds / 60) + ' min');
      gb.appendChild(tr);
    }
    const bars = document.getElementById('wrong-fields');
    bars.replaceChildren();
    const most = sum.wrongFields.length ? sum.wrongFields[0].count : 1;
    for (const f of sum.wrongFields.slice(0, 22)) {
      const row = document.createElement('div');
      row.className = 'bar';
      const name = document.createElement('span');
      name.className = 'name';
      name.textContent = f.field;
      const fill = document.createElement('span');
      fill.className = 'fill';
      fill.style.width = (20 * f.count / most) + 'em';
      const n = document.createElement('span');
      n.textContent = String(f.count);
      row.append(name, fill, n);
      bars.appendChild(row);
    }
  }

  document.getElementById('filters').addEventListener('submit', (e) => { e.preventDefault(); loadJournal(); });
  document.getElementById('logout').addEventListener('click', async () => {
    await post('/instructor/logout');
    location.href = '/instructor/';
  });

  fetch('/instructor/api/csrf', { credentials: 'same-origin' }).then((r) => r.json()).then((d) => {
    csrf = d.token;
    document.getElementById('who').textContent = d.name;
    loadSessions();
    loadJournal();
    setInterval(() => { loadSessions().catch(() => {}); }, 1000);
  });
})();
