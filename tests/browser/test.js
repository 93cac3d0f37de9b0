'use strict';
// luci-app-tovra in headless Chromium: the pages of the app, served by
// ./server.js with our LuCI runtime, against the real rpcd plugin and
// real tovra services (packaging/openwrt/tests/router, two tovra-sim
// providers on loopback). Checks: every account's state shown; Log out
// makes the provider see a logout; Log in again; the log view shows the
// service's lines; the accounts form never shows a password back and its
// Save & Apply changes /etc/config/tovra; a password typed in it reaches
// the plugin's set_password alone and no answer after, and an account
// deleted there loses its stored password; no page error, no console
// error.
//
// Usage: node tests/browser/test.js BUILD_DIR [SCREENSHOT.png]
//   Chromium: $TOVRA_CHROMIUM, else chromium or chromium-browser on PATH.
// Exit 0 passed, 1 failed, 77 when puppeteer-core (npm ci in tests/browser)
// or Chromium is missing.
const childProcess = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const here = __dirname;
const source = path.resolve(here, '../..');
const build = path.resolve(process.argv[2] || 'build');
const screenshot = process.argv[3];

function onPath(names) {
  for (const name of names) {
    for (const dir of (process.env.PATH || '').split(path.delimiter)) {
      const file = path.join(dir, name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return file;
      } catch (e) { /* next */ }
    }
  }
  return null;
}

let puppeteer;
try {
  puppeteer = require('puppeteer-core');
} catch (e) {
  console.error('browser test: puppeteer-core is missing (cd tests/browser && npm ci)');
  process.exit(77);
}
const chromium = process.env.TOVRA_CHROMIUM || onPath(['chromium', 'chromium-browser']);
const busybox = onPath(['busybox']);
if (!chromium || !busybox) {
  console.error('browser test: needs chromium and busybox (Debian: apt-get install chromium busybox)');
  process.exit(77);
}
const server = require('./server.js');

const root = fs.mkdtempSync(path.join(os.tmpdir(), `tovra-browser.${process.pid}.`));
let router = null;
let web = null;
let browser = null;
let failed = 0;
let passed = 0;

function check(what, ok) {
  if (ok) passed++;
  else {
    failed++;
    console.error('FAILED: ' + what);
  }
}

// Waits (polling every 100 ms) until CONDITION returns true, or fails with WHAT.
async function until(what, condition, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await condition()) return true;
    if (Date.now() > end) {
      check(what, false);
      return false;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}
const read = (file) => { try { return fs.readFileSync(path.join(root, file), 'utf8'); } catch (e) { return ''; } };

async function cleanup() {
  if (browser) await browser.close().catch(() => {});
  if (web) await web.close();
  if (router) {
    // The router stops the services and the providers when its input closes.
    const ended = new Promise((r) => router.once('close', r));
    router.stdin.end();
    const timer = setTimeout(() => router.kill('SIGKILL'), 20000);
    await ended;
    clearTimeout(timer);
  }
  fs.rmSync(root, { recursive: true, force: true });
}
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => { cleanup().finally(() => process.exit(1)); });
}

async function main() {
  router = childProcess.spawn(busybox, ['sh', path.join(source, 'packaging/openwrt/tests/router'), build, root],
                              { stdio: ['pipe', 'inherit', 'inherit'] });
  if (!await until('the router\'s accounts log in', () => fs.existsSync(path.join(root, 'ready')), 40000)) return;
  web = await server.start({ root, busybox, app: path.join(source, 'packaging/openwrt/luci-app-tovra'),
                             runtime: path.join(here, 'runtime/luci.js') });

  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', '--user-data-dir=' + path.join(root, 'chromium')];
  // Chromium's sandbox cannot start as root; nowhere else is it left off.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({ executablePath: chromium, headless: true, args, ignoreDefaultArgs: false });
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 400 });
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
  page.on('requestfailed', (r) => problems.push('request failed: ' + r.url() + ' ' + (r.failure() && r.failure().errorText)));
  const base = `http://127.0.0.1:${web.port}/cgi-bin/luci/admin/services/tovra`;
  const stateOf = (account) => page.$eval(`tr[data-account="${account}"] .tovra-state`, (n) => n.dataset.state)
    .catch(() => null);

  // --- Status: the menu's first page; every account with its state.
  await page.goto(base, { waitUntil: 'load' });
  check('the menu leads to the status page', page.url().endsWith('/tovra/status'));
  await until('a1 shown logged in', async () => (await stateOf('a1')) === 'logged-in');
  await until('a2 shown logged in', async () => (await stateOf('a2')) === 'logged-in');
  await until('spare shown not running', async () => (await stateOf('spare')) === 'not-running');
  const row = await page.$eval('tr[data-account="a1"]', (n) => n.textContent);
  check('a1\'s row has its user and family', row.includes('demo') && row.includes('Digital'));
  if (screenshot) await page.screenshot({ path: screenshot });

  // --- A refresh keeps the rows' nodes: the keyboard focus on a button stays.
  await page.focus('tr[data-account="a2"] button[data-action="restart"]');
  const polled = web.calls.filter((c) => c.params && c.params[2] === 'status').length;
  await until('the page polled the status', () => web.calls.filter((c) => c.params && c.params[2] === 'status').length > polled + 1);
  check('the focus stayed on a2\'s Restart across a refresh', await page.evaluate(() => {
    const b = document.activeElement;
    return b && b.dataset.action === 'restart' && b.closest('tr').dataset.account === 'a2';
  }));

  // --- Log out: the provider sees it; the poll shows the new state.
  await page.click('tr[data-account="a1"] button[data-action="logout"]');
  await until('the provider saw a1\'s logout', () => read('sim.log').includes('session of "demo" ended'));
  await until('a1 shown logged out', async () => (await stateOf('a1')) === 'logged-out');
  check('a2 left logged in', (await stateOf('a2')) === 'logged-in');
  await page.click('tr[data-account="a1"] button[data-action="login"]');
  await until('a1 shown logged in again', async () => (await stateOf('a1')) === 'logged-in');

  // --- Log: the service's lines.
  await page.goto(base + '/log', { waitUntil: 'load' });
  await until('the log shows the service\'s lines', () => page.$eval('#tovra-log', (n) => n.value)
    .then((v) => /logged in/i.test(v) && v.includes('tovra')).catch(() => false));

  // --- Accounts: no password shown back; a change saved and applied; a
  // password set goes to the plugin's set_password alone, and no answer
  // the page gets holds it.
  await page.goto(base + '/accounts', { waitUntil: 'load' });
  const field = (sid, option) => `[id="widget.cbid.tovra.${sid}.${option}"]`;
  const placeholder = (sid) => page.$eval(field(sid, '_password'), (n) => n.placeholder).catch(() => null);
  await until('the form shows the accounts', () => page.$(field('spare', 'username')).then((n) => n !== null));
  const passwords = await page.$$eval('input[type="password"]', (ns) => ns.map((n) => n.value));
  check('three password fields, all empty', passwords.length === 3 && passwords.every((v) => v === ''));
  check('each says its password is set', (await placeholder('a1')) === 'set' && (await placeholder('spare')) === 'set');
  const html = await page.content();
  check('no password in the page', !/right-pass|second-pass|third-pass/.test(html));
  // Bytes a shell, UCI's quoting or JSON would take for their own.
  const secret = 'zq7 it\'s "$(x)" \\ <b>&amp; é';
  const secret9 = 'zq9-ninth';
  await page.$eval(field('spare', 'username'), (n) => { n.value = ''; });
  await page.type(field('spare', 'username'), 'fourth');
  await page.type(field('spare', '_password'), secret);
  await page.type('.cbi-section-create-name', 'a9');
  // (As LuCI's form saves at an Add, the typed password is set here.)
  const answered = web.responses.length;
  await page.click('.cbi-button-add');
  await until('the new account\'s fields', () => page.$(field('a9', 'username')).then((n) => n !== null));
  check('the edit survived the add', await page.$eval(field('spare', 'username'), (n) => n.value) === 'fourth');
  check('a new account has no password', (await placeholder('a9')) === 'not set');
  await page.type(field('a9', 'username'), 'ninth');
  await page.type(field('a9', '_password'), secret9);
  await page.click('.cbi-page-actions .cbi-button-apply');
  await until('Save & Apply wrote /etc/config/tovra', () => read('etc/config/tovra').includes('ninth'));
  await until('the page confirmed the apply', () => page.evaluate(() => document.body.innerText.includes('Configuration applied.')));
  const conf = read('etc/config/tovra');
  const section = (name) => (conf.split(/\nconfig /).find((s) => s.startsWith(`account '${name}'`)) || '');
  check('spare has its new user', section('spare').includes('option username \'fourth\''));
  check('spare\'s password left UCI', !section('spare').includes('option password'));
  check('no password of the page in UCI', !conf.includes('zq'));
  const stored = (name) => { try { return fs.readFileSync(path.join(root, 'etc/tovra/passwords', name)); } catch (e) { return null; } };
  check('spare\'s password file holds exactly its bytes', String(stored('spare')) === secret &&
        (fs.statSync(path.join(root, 'etc/tovra/passwords/spare')).mode & 0o777) === 0o600);
  check('a9\'s password is stored', String(stored('a9')) === secret9);
  check('spare stays disabled', section('spare').includes('option enabled \'0\''));
  check('a1 keeps its password', section('a1').includes('option password \'right-pass\''));
  check('a9 added, disabled', section('a9').includes('option username \'ninth\'') &&
        section('a9').includes('option enabled \'0\''));
  const carrying = web.calls.filter((c) => JSON.stringify(c.params).includes('zq'));
  check('the passwords went through set_password alone', carrying.length === 2 && carrying.every((c) =>
    c.params[1] === 'tovra' && c.params[2] === 'set_password') &&
    carrying[0].params[3].account === 'spare' && carrying[0].params[3].password === secret &&
    carrying[1].params[3].account === 'a9' && carrying[1].params[3].password === secret9);
  await page.goto(base + '/accounts', { waitUntil: 'load' });
  await until('the form shows a9 again', () => page.$(field('a9', 'username')).then((n) => n !== null));
  check('spare and a9 now say set', (await placeholder('spare')) === 'set' && (await placeholder('a9')) === 'set');
  check('no answer to the page held a password set', web.responses.length > answered &&
        !web.responses.some((r) => r.body.includes('zq')));
  check('nor spare\'s old one, once it was set', !web.responses.slice(answered).some((r) => r.body.includes('third-pass')));
  // (A reload that restarted a1 would show another state for a while.)
  await page.goto(base + '/status', { waitUntil: 'load' });
  await until('a1 still logged in after the apply', async () => (await stateOf('a1')) === 'logged-in');
  check('spare still not running', await stateOf('spare') === 'not-running');
  check('a9 shown, not running', await stateOf('a9') === 'not-running');

  // --- An account deleted in the form: its stored password goes with the apply.
  await page.goto(base + '/accounts', { waitUntil: 'load' });
  await until('the form shows a9', () => page.$(field('a9', 'username')).then((n) => n !== null));
  await page.click('#cbi-tovra-a9 .cbi-button-remove');
  await until('a9 left the form', () => page.$(field('a9', 'username')).then((n) => n === null));
  await page.click('.cbi-page-actions .cbi-button-apply');
  await until('Save & Apply removed a9', () => !read('etc/config/tovra').includes('ninth'));
  await until('and its stored password', () => stored('a9') === null);
  check('spare\'s stays', String(stored('spare')) === secret);

  // --- The app's ACL: only the tovra object and the tovra config.
  const call = (object, method, args) => page.evaluate((o, m, a) => fetch('/ubus/', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'call', params: [L.env.sessionid, o, m, a] })
  }).then((r) => r.json()), object, method, args);
  const denied = (reply) => reply.error && reply.error.code === -32002;
  check('the ACL refuses file exec', denied(await call('file', 'exec', { command: '/bin/true' })));
  check('the ACL refuses another object', denied(await call('system', 'reboot', {})));
  check('the ACL refuses a method the plugin lacks', denied(await call('tovra', 'reboot', {})));
  check('the ACL refuses another config', (await call('uci', 'get', { config: 'network' })).result[0] === 6);
  check('the ACL grants tovra status', (await call('tovra', 'status', {})).result[0] === 0);
  // LuCI's own rpc class batches its calls and names them in the path.
  const batch = await page.evaluate(() => fetch('/ubus/tovra.status;uci.get', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify([{ jsonrpc: '2.0', id: 7, method: 'call', params: [L.env.sessionid, 'tovra', 'status', {}] },
                          { jsonrpc: '2.0', id: 8, method: 'call', params: [L.env.sessionid, 'uci', 'get', { config: 'network' }] }])
  }).then((r) => r.json()));
  check('a batch gets its replies in order', Array.isArray(batch) && batch.length === 2 && batch[0].id === 7 &&
        batch[0].result[0] === 0 && Array.isArray(batch[0].result[1].accounts) && batch[1].id === 8 && batch[1].result[0] === 6);

  check('no page errors: ' + problems.join('; '), problems.length === 0);
}

main().catch((e) => {
  failed++;
  console.error('FAILED: ' + (e && e.stack || e));
}).finally(async () => {
  await cleanup();
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
});
