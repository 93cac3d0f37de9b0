'use strict';
// The router's web server for the browser test, on 127.0.0.1: the pages
// of luci-app-tovra (its menu.d entries, each a page that loads our LuCI
// runtime and the view), its static files, and /ubus, the JSON-RPC
// endpoint LuCI's pages call. /ubus checks the session and the app's
// acl.d grants as rpcd does, runs the real rpcd plugin (busybox sh) for
// the object "tovra", and plays rpcd's uci object over ROOT/etc/config:
// changes are kept, as deltas on the file, until commit (or luci-base's
// apply, which commits the changed configs), which writes the file and
// reloads the service as procd's reload trigger does.
const childProcess = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');

// ubus status codes, as rpcd answers them.
const UBUS = { OK: 0, INVALID_ARGUMENT: 2, METHOD_NOT_FOUND: 3, NOT_FOUND: 4, NO_DATA: 5, PERMISSION_DENIED: 6 };

// ---- UCI files: "config TYPE 'NAME'", "option KEY 'VALUE'", "list KEY 'VALUE'".
function uciWords(line) {
  const words = [];
  let i = 0;
  while (i < line.length) {
    const c = line[i];
    if (/\s/.test(c)) { i++; continue; }
    if (c === '#') break;
    let word = '';
    while (i < line.length && !/\s/.test(line[i])) {
      const q = line[i];
      if (q === '\\' && i + 1 < line.length) {
        word += line[i + 1];
        i += 2;
      } else if (q === '\'' || q === '"') {
        const end = line.indexOf(q, i + 1);
        if (end < 0) throw new Error('unterminated quote: ' + line);
        word += line.slice(i + 1, end);
        i = end + 1;
      } else {
        word += q;
        i++;
      }
    }
    words.push(word);
  }
  return words;
}

function uciParse(text) {
  const sections = [];
  let anonymous = 0;
  let current = null;
  for (const line of text.split('\n')) {
    const w = uciWords(line);
    if (w.length === 0) continue;
    if (w[0] === 'config') {
      const named = w.length > 2;
      current = { name: named ? w[2] : `cfg${(anonymous++).toString(16).padStart(2, '0')}`,
                  type: w[1], anonymous: !named, options: {} };
      sections.push(current);
    } else if (w[0] === 'option' && current) {
      current.options[w[1]] = w[2] || '';
    } else if (w[0] === 'list' && current) {
      const list = Array.isArray(current.options[w[1]]) ? current.options[w[1]] : [];
      list.push(w[2] || '');
      current.options[w[1]] = list;
    }
  }
  return sections;
}

function uciQuote(value) { return '\'' + String(value).replace(/'/g, '\'\\\'\'') + '\''; }

function uciWrite(sections) {
  let out = '';
  for (const s of sections) {
    out += `\nconfig ${s.type}${s.anonymous ? '' : ' ' + uciQuote(s.name)}\n`;
    for (const [key, value] of Object.entries(s.options)) {
      if (Array.isArray(value)) for (const v of value) out += `\tlist ${key} ${uciQuote(v)}\n`;
      else out += `\toption ${key} ${uciQuote(value)}\n`;
    }
  }
  return out;
}

function sectionValues(sections) {
  const values = {};
  sections.forEach((s, index) => {
    values[s.name] = Object.assign({ '.anonymous': s.anonymous, '.type': s.type, '.name': s.name, '.index': index },
                                   s.options);
  });
  return values;
}

const ACCESS_DENIED = { code: -32002, message: 'Access denied' };

const plainName = (name) => typeof name === 'string' && /^[A-Za-z0-9_]+$/.test(name);

// start({root, app, runtime, build}) -> Promise<{port, sessionid, close(), calls, responses}>
function start(options) {
  const root = options.root;
  const app = options.app;
  const acl = JSON.parse(fs.readFileSync(path.join(app, 'root/usr/share/rpcd/acl.d/luci-app-tovra.json'), 'utf8'));
  const menu = JSON.parse(fs.readFileSync(path.join(app, 'root/usr/share/luci/menu.d/luci-app-tovra.json'), 'utf8'));
  const resources = path.join(app, 'htdocs/luci-static/resources');
  const sessionid = crypto.randomBytes(16).toString('hex');
  const applyToken = crypto.randomBytes(16).toString('hex');
  const env = Object.fromEntries(fs.readFileSync(path.join(root, 'env'), 'utf8').trim().split('\n')
    .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
  const plugin = path.join(root, 'usr/libexec/rpcd/tovra');
  const children = new Set();
  const calls = [];
  const responses = [];
  const staged = {};
  const changed = new Set();

  // The plugin as rpcd runs it: "PLUGIN list" or "PLUGIN call METHOD",
  // the arguments on stdin, one JSON object on stdout.
  function runPlugin(args, input) {
    return new Promise((resolve) => {
      const child = childProcess.spawn(options.busybox || 'busybox', ['sh', plugin, ...args], {
        env: { PATH: env.PATH, IPKG_INSTROOT: env.IPKG_INSTROOT },
        stdio: ['pipe', 'pipe', 'inherit'],
      });
      children.add(child);
      let out = '';
      const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
      child.stdout.on('data', (d) => { out += d; });
      child.on('close', () => {
        clearTimeout(timer);
        children.delete(child);
        let doc = null;
        try { doc = JSON.parse(out); } catch (e) { doc = null; }
        resolve(doc);
      });
      child.stdin.end(input);
    });
  }
  function runReload() {
    return new Promise((resolve) => {
      const child = childProcess.spawn(options.busybox || 'busybox',
        ['sh', path.join(root, 'etc/rc.common'), path.join(root, 'etc/init.d/tovra'), 'reload'], {
          env: Object.assign({}, process.env, { PATH: env.PATH, IPKG_INSTROOT: env.IPKG_INSTROOT, TOVRA_LOG: 'stderr' }),
          stdio: ['ignore', 'ignore', 'inherit'],
        });
      children.add(child);
      child.on('close', () => { children.delete(child); resolve(); });
    });
  }

  function granted(kind, object, method) {
    for (const group of Object.values(acl)) {
      for (const mode of kind === 'read' ? ['read', 'write'] : ['write']) {
        const grant = group[mode] || {};
        if (object === 'uci') {
          if ((grant.uci || []).includes(method)) return true;
        } else if (((grant.ubus || {})[object] || []).includes(method)) {
          return true;
        }
      }
    }
    return false;
  }

  // rpcd keeps a session's uci changes as deltas (a savedir of the
  // session's), not as a copy of the config: each call reads the file as
  // it is now with the session's changes on top, and commit writes the
  // same onto the file as it is at the commit (so uci did in a trial). What someone else committed in between (the
  // plugin's "uci commit", say) stays, unless a change of the session's
  // own touches it.
  function uciConfig(name) {
    const sections = uciParse(fs.readFileSync(path.join(root, 'etc/config', name), 'utf8'));
    for (const change of staged[name] || []) uciChange(sections, change);
    return sections;
  }

  // One change of set, add or delete onto SECTIONS: a ubus status.
  function uciChange(sections, change) {
    const find = (name) => sections.find((s) => s.name === name);
    const args = change.args;
    switch (change.method) {
      case 'set': {
        const s = find(args.section);
        if (!s) return UBUS.NOT_FOUND;
        const values = Object.entries(args.values || {});
        if (!values.every(([key]) => plainName(key))) return UBUS.INVALID_ARGUMENT;
        for (const [key, value] of values) s.options[key] = Array.isArray(value) ? value.map(String) : String(value);
        return UBUS.OK;
      }
      case 'add': {
        if (!plainName(args.type) || (args.name != null && !plainName(args.name))) return UBUS.INVALID_ARGUMENT;
        if (args.name != null && find(args.name)) return UBUS.INVALID_ARGUMENT;
        const values = args.values || {};
        if (!Object.keys(values).every(plainName)) return UBUS.INVALID_ARGUMENT;
        sections.push({ name: change.name, type: args.type, anonymous: args.name == null,
                        options: Object.fromEntries(Object.entries(values)
                          .map(([k, v]) => [k, Array.isArray(v) ? v.map(String) : String(v)])) });
        return UBUS.OK;
      }
      case 'delete': {
        const s = find(args.section);
        if (!s) return UBUS.NOT_FOUND;
        // rpcd takes one "option" or a list of "options" (LuCI's uci class sends the list).
        if (Array.isArray(args.options)) args.options.forEach((o) => { delete s.options[o]; });
        else if (args.option != null) delete s.options[args.option];
        else sections.splice(sections.indexOf(s), 1);
        return UBUS.OK;
      }
      default:
        return UBUS.METHOD_NOT_FOUND;
    }
  }

  async function uciCall(method, args) {
    const config = args.config;
    if (!plainName(config)) return [UBUS.INVALID_ARGUMENT];
    const write = method !== 'get' && method !== 'changes';
    if (!granted(write ? 'write' : 'read', 'uci', config)) return [UBUS.PERMISSION_DENIED];
    if (!fs.existsSync(path.join(root, 'etc/config', config))) return [UBUS.NOT_FOUND];
    const sections = uciConfig(config);
    switch (method) {
      case 'get': {
        const values = sectionValues(sections);
        if (args.section == null) return [UBUS.OK, { values }];
        if (!values[args.section]) return [UBUS.NOT_FOUND];
        if (args.option == null) return [UBUS.OK, { values: values[args.section] }];
        const value = values[args.section][args.option];
        return value == null ? [UBUS.NOT_FOUND] : [UBUS.OK, { value }];
      }
      case 'set':
      case 'add':
      case 'delete': {
        // An anonymous section's name is given once, when it is added.
        const change = { method, args, name: args.name || `cfg${sections.length.toString(16).padStart(2, '0')}` };
        const status = uciChange(sections, change);
        if (status !== UBUS.OK) return [status];
        (staged[config] = staged[config] || []).push(change);
        return method === 'add' ? [UBUS.OK, { section: change.name }] : [UBUS.OK];
      }
      case 'commit': {
        const file = path.join(root, 'etc/config', config);
        fs.writeFileSync(file + '.new', uciWrite(sections), { mode: 0o600 });
        fs.renameSync(file + '.new', file);
        delete staged[config];
        changed.delete(config);
        if (config === 'tovra') await runReload();
        return [UBUS.OK];
      }
      default:
        return [UBUS.METHOD_NOT_FOUND];
    }
  }

  let methods = null;
  async function ubusCall(params) {
    if (!Array.isArray(params) || params.length < 3) return null;
    const [sid, object, method, args = {}] = params;
    // A session without the grant gets uhttpd's JSON-RPC "Access denied";
    // the uci object is luci-base's to grant (its configs are checked by
    // uciCall, as rpcd's uci object checks them).
    if (sid !== sessionid || (object !== 'uci' && !granted('read', object, method))) return ACCESS_DENIED;
    if (typeof args !== 'object' || args === null || Array.isArray(args)) return [UBUS.INVALID_ARGUMENT];
    if (object === 'uci') {
      const result = await uciCall(method, args);
      if (result[0] === UBUS.OK && ['set', 'add', 'delete'].includes(method)) changed.add(args.config);
      return result;
    }
    if (object !== 'tovra') return [UBUS.NOT_FOUND];
    if (!methods) methods = (await runPlugin(['list'], '')) || {};
    if (!Object.prototype.hasOwnProperty.call(methods, method)) return [UBUS.METHOD_NOT_FOUND];
    const doc = await runPlugin(['call', method], JSON.stringify(args));
    if (doc === null || typeof doc !== 'object' || Array.isArray(doc)) return [UBUS.INVALID_ARGUMENT];
    return [UBUS.OK, doc];
  }

  // The menu's pages: "admin/services/tovra/status" -> view "tovra/status".
  function viewOf(page) {
    let entry = menu[page];
    if (entry && entry.action && entry.action.type === 'firstchild') {
      const first = Object.keys(menu).filter((k) => k.startsWith(page + '/'))
        .sort((a, b) => (menu[a].order || 0) - (menu[b].order || 0))[0];
      return first ? { redirect: first } : null;
    }
    return entry && entry.action && entry.action.type === 'view' ? { view: entry.action.path, page } : null;
  }

  function pageHtml(page, view) {
    const tabs = Object.keys(menu).filter((k) => menu[k].action && menu[k].action.type === 'view')
      .sort((a, b) => (menu[a].order || 0) - (menu[b].order || 0))
      .map((k) => `<li class="${k === page ? 'active' : ''}"><a href="/cgi-bin/luci/${k}">${menu[k].title}</a></li>`)
      .join('');
    const envDoc = JSON.stringify({ sessionid, ubuspath: '/ubus/', resource: '/luci-static/resources',
                                    scriptname: '/cgi-bin/luci', view });
    return `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>TOVRA - LuCI</title>
<link rel="icon" href="data:,">
<style>
body { font-family: sans-serif; margin: 0; background: #f4f5f7; color: #222; }
header { background: #2a4a6b; color: #fff; padding: .7em 1.2em; font-size: 1.2em; }
#tabmenu { list-style: none; margin: 0; padding: 0 1.2em; background: #fff; border-bottom: 1px solid #ccd; }
#tabmenu li { display: inline-block; padding: .6em 1em; }
#tabmenu li.active { border-bottom: 3px solid #2a4a6b; }
#tabmenu a { color: #2a4a6b; text-decoration: none; }
#maincontent { padding: 1em 1.2em; }
.cbi-map { background: #fff; padding: 1em; border-radius: 4px; }
.table { border-collapse: collapse; width: 100%; }
.th, .td { text-align: left; padding: .45em .6em; border-bottom: 1px solid #e3e5ea; font-size: .92em; }
.cbi-button { margin: 0 .2em; padding: .3em .7em; border: 1px solid #9ab; border-radius: 3px; background: #fff; }
.cbi-button-apply { border-color: #4a8; } .cbi-button-reset { border-color: #c84; }
.tovra-state, .cbi-section-actions { white-space: nowrap; }
.td[data-state="logged-in"] { color: #186a2c; font-weight: bold; }
.td[data-state="logged-out"] { color: #8a5a00; font-weight: bold; }
.cbi-value { margin: .3em 0; } .cbi-value-title { display: inline-block; width: 10em; }
.alert-message { margin: .5em 1.2em; padding: .5em; background: #fee; }
</style></head>
<body><header>OpenWrt &middot; Services &middot; TOVRA</header>
<ul id="tabmenu">${tabs}</ul>
<div id="maincontent"><div id="view"></div></div>
<script>window.TOVRA_LUCI_ENV = ${envDoc.replace(/</g, '\\u003c')};</script>
<script src="/luci-static/resources/luci.js"></script>
</body></html>`;
  }

  // Every answer's body is kept (responses), for tests that look for a
  // secret in what the page received.
  function send(res, status, type, body) {
    responses.push({ url: res.req.url, body: Buffer.isBuffer(body) ? body.toString('latin1') : String(body) });
    res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
    res.end(body);
  }

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    // uhttpd's ubus handler serves every path under its prefix (LuCI's
    // rpc class appends "/object.method" to it) and answers a JSON
    // array of requests, as LuCI's request queue batches them, with an
    // array of replies in the same order.
    if (req.method === 'POST' && (url.pathname === '/ubus' || url.pathname.startsWith('/ubus/'))) {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', async () => {
        let doc;
        try { doc = JSON.parse(body); } catch (e) {
          return send(res, 200, 'application/json',
                      JSON.stringify({ jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } }));
        }
        const answer = async (msg) => {
          if (msg === null || typeof msg !== 'object' || Array.isArray(msg)) {
            return { jsonrpc: '2.0', id: null, error: { code: -32600, message: 'Invalid request' } };
          }
          let result;
          try {
            result = msg.method === 'call' ? await ubusCall(msg.params) : null;
          } catch (e) {
            console.error('ubus: ' + e.message);
            result = [UBUS.INVALID_ARGUMENT];
          }
          calls.push({ params: msg.params, result });
          let reply;
          if (result === null) reply = { jsonrpc: '2.0', id: msg.id, error: { code: -32602, message: 'Invalid params' } };
          else if (result === ACCESS_DENIED) reply = { jsonrpc: '2.0', id: msg.id, error: ACCESS_DENIED };
          else reply = { jsonrpc: '2.0', id: msg.id, result };
          return reply;
        };
        const reply = Array.isArray(doc) ? await Promise.all(doc.map(answer)) : await answer(doc);
        send(res, 200, 'application/json', JSON.stringify(reply));
      });
      return;
    }
    if (url.pathname === '/luci-static/resources/luci.js') {
      return send(res, 200, 'application/javascript', fs.readFileSync(options.runtime));
    }
    if (url.pathname.startsWith('/luci-static/resources/')) {
      const file = path.normalize(path.join(resources, url.pathname.slice('/luci-static/resources/'.length)));
      if (file.startsWith(resources + path.sep) && fs.existsSync(file) && fs.statSync(file).isFile()) {
        return send(res, 200, 'application/javascript', fs.readFileSync(file));
      }
      return send(res, 404, 'text/plain', 'not found');
    }
    // Save & Apply, as LuCI's ui.changes posts it to luci-base's controller:
    // apply_rollback (rpcd's "uci apply" with rollback: the session's changes
    // committed, the reload triggers fired; 204 when there is nothing to
    // apply), then confirm with the token it gave. The session id comes in
    // the query.
    const applyPath = url.pathname.match(/^\/cgi-bin\/luci\/admin\/uci\/(apply_rollback|apply_unchecked|confirm)$/);
    if (req.method === 'POST' && applyPath) {
      req.resume();
      const what = applyPath[1];
      if (what === 'confirm') {
        const ok = url.searchParams.get('token') === applyToken;
        return send(res, ok ? 200 : 403, 'text/plain', ok ? 'OK' : 'Permission denied');
      }
      if (url.searchParams.get('sid') !== sessionid) return send(res, 403, 'text/plain', '');
      (async () => {
        const configs = [...changed];
        for (const config of configs) await uciCall('commit', { config });
        if (configs.length === 0) return send(res, 204, 'text/plain', '');
        if (what === 'apply_unchecked') return send(res, 204, 'text/plain', '');
        return send(res, 200, 'application/json', JSON.stringify({ token: applyToken }));
      })().catch((e) => send(res, 500, 'text/plain', String(e.message)));
      return;
    }
    if (url.pathname.startsWith('/cgi-bin/luci/')) {
      const target = viewOf(url.pathname.slice('/cgi-bin/luci/'.length).replace(/\/$/, ''));
      if (target && target.redirect) {
        res.writeHead(302, { Location: '/cgi-bin/luci/' + target.redirect });
        return res.end();
      }
      if (target) return send(res, 200, 'text/html; charset=utf-8', pageHtml(target.page, target.view));
    }
    return send(res, 404, 'text/plain', 'not found');
  });

  return new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      resolve({
        port: server.address().port,
        sessionid,
        calls,
        responses,
        close: () => new Promise((done) => {
          for (const child of children) child.kill('SIGKILL');
          server.closeAllConnections();
          server.close(() => done());
        }),
      });
    });
  });
}

module.exports = { start, uciParse, uciWrite };
