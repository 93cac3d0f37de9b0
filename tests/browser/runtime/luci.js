// A small runtime with LuCI's client-side API, as its documentation
// describes it, for testing luci-app-tovra's views in a browser: module
// loading ('require NAME' lines at a module's top, L.require), E(), _(),
// and the modules view, rpc (ubus over JSON-RPC at /ubus), uci, form (Map,
// TypedSection, Value, Flag, ListValue), poll and ui. Only what the views
// use, with the same names and call forms.
(function(window, document) {
	'use strict';

	var env = window.TOVRA_LUCI_ENV || {};
	var modules = {};
	var loading = {};

	function isNode(x) { return x instanceof Node; }

	function append(node, children) {
		if (children == null)
			return node;
		if (Array.isArray(children)) {
			children.forEach(function(c) { append(node, c); });
			return node;
		}
		node.appendChild(isNode(children) ? children : document.createTextNode(String(children)));
		return node;
	}

	// E(tag, [attributes], [children]); E([], children) is a fragment.
	function E(tag, attrs, children) {
		if (Array.isArray(tag)) {
			return append(document.createDocumentFragment(), attrs);
		}
		var node = document.createElement(tag);
		if (attrs != null && (typeof attrs != 'object' || Array.isArray(attrs) || isNode(attrs))) {
			children = attrs;
			attrs = null;
		}
		Object.keys(attrs || {}).forEach(function(key) {
			var value = attrs[key];
			if (value == null || value === false)
				return;
			if (typeof value == 'function')
				node.addEventListener(key, value);
			else if (typeof value == 'object')
				node.setAttribute(key, JSON.stringify(value));
			else
				node.setAttribute(key, value === true ? '' : String(value));
		});
		return append(node, children);
	}

	// Translations: the text itself (no catalogue is loaded here).
	function translate(text) { return text; }

	// "%s %d %%" as LuCI's String.prototype.format takes them.
	if (!String.prototype.format) {
		String.prototype.format = function() {
			var args = arguments, i = 0;
			return this.replace(/%([sd%])/g, function(m, kind) {
				if (kind == '%')
					return '%';
				var v = args[i++];
				return kind == 'd' ? String(parseInt(v, 10)) : String(v);
			});
		};
	}

	// Classes: Base.extend(properties) makes a subclass whose constructor
	// calls __init__; this.super(name, args) calls the parent's method.
	function Class() {}
	Class.extend = function(props) {
		var parent = this;
		var child = function() {
			if (typeof this.__init__ == 'function')
				return this.__init__.apply(this, arguments);
		};
		child.prototype = Object.create(parent.prototype);
		Object.keys(props || {}).forEach(function(k) { child.prototype[k] = props[k]; });
		child.prototype.constructor = child;
		child.prototype.__parent__ = parent.prototype;
		child.extend = Class.extend;
		child.instantiate = function(args) {
			var o = Object.create(child.prototype);
			child.apply(o, args);
			return o;
		};
		return child;
	};
	Class.prototype.super = function(name, args) {
		var p = Object.getPrototypeOf(Object.getPrototypeOf(this));
		while (p && p[name] === this[name])
			p = Object.getPrototypeOf(p);
		return p && typeof p[name] == 'function' ? p[name].apply(this, args || []) : undefined;
	};

	var L = {
		env: env,
		Class: Class,
		bind: function(fn, self) {
			var bound = Array.prototype.slice.call(arguments, 2);
			return function() { return fn.apply(self, bound.concat(Array.prototype.slice.call(arguments))); };
		},
		resolveDefault: function(promise, value) {
			return Promise.resolve(promise).catch(function() { return value; });
		},
		isObject: function(x) { return x != null && typeof x == 'object'; },
		toArray: function(x) { return x == null ? [] : (Array.isArray(x) ? x : [ x ]); },
		resource: function(path) { return (env.resource || '/luci-static/resources') + '/' + path; },
		url: function() {
			return (env.scriptname || '/cgi-bin/luci') + '/' + Array.prototype.join.call(arguments, '/');
		},
		// A module NAME ("view.tovra.status") is the file NAME with the dots
		// as slashes under the resource folder. Its 'require X [as Y]'
		// lines name the modules it gets as variables; its body returns
		// the module.
		require: function(name) {
			if (modules.hasOwnProperty(name))
				return Promise.resolve(modules[name]);
			if (loading[name])
				return loading[name];
			loading[name] = fetch(L.resource(name.replace(/\./g, '/') + '.js'), { credentials: 'same-origin' })
				.then(function(res) {
					if (!res.ok)
						throw new Error('module ' + name + ': HTTP ' + res.status);
					return res.text();
				}).then(function(source) {
					var names = [], wanted = [];
					var re = /^\s*(?:'([^']*)'|"([^"]*)")\s*;?/;
					var rest = source, m;
					while ((m = re.exec(rest)) !== null) {
						var directive = m[1] != null ? m[1] : m[2];
						var r = /^require\s+([A-Za-z0-9_.]+)(?:\s+as\s+([A-Za-z0-9_]+))?$/.exec(directive);
						if (r) {
							wanted.push(r[1]);
							names.push(r[2] || r[1].split('.').pop());
						} else if (directive != 'use strict') {
							break;
						}
						rest = rest.slice(m[0].length);
					}
					return Promise.all(wanted.map(L.require)).then(function(deps) {
						var fn = new Function(names.join(','), '\'use strict\';\n' + source +
							'\n//# sourceURL=' + L.resource(name.replace(/\./g, '/') + '.js'));
						var value = fn.apply(L, deps);
						modules[name] = value;
						return value;
					});
				});
			return loading[name];
		}
	};

	// ---- rpc: ubus calls through the JSON-RPC endpoint.
	var rpcId = 1;
	function ubusCall(object, method, args) {
		return fetch(env.ubuspath || '/ubus/', {
			method: 'POST',
			credentials: 'same-origin',
			headers: { 'Content-Type': 'application/json' },
			body: JSON.stringify({
				jsonrpc: '2.0', id: rpcId++, method: 'call',
				params: [ env.sessionid || '00000000000000000000000000000000', object, method, args || {} ]
			})
		}).then(function(res) {
			return res.json();
		}).then(function(msg) {
			if (msg.error)
				throw new Error('RPC error: ' + msg.error.message);
			var result = msg.result;
			if (!Array.isArray(result) || result[0] !== 0)
				return Array.isArray(result) ? result[0] : result;
			return result.length > 1 ? result[1] : null;
		});
	}
	modules.rpc = {
		// declare({object, method, params, expect, filter}): a function
		// whose arguments are the params in order; expect picks a member
		// of the reply (its value the default), '' the whole reply.
		declare: function(spec) {
			return function() {
				var args = {}, values = arguments;
				(spec.params || []).forEach(function(p, i) {
					if (values[i] !== undefined)
						args[p] = values[i];
				});
				return ubusCall(spec.object, spec.method, args).then(function(reply) {
					var result = reply;
					if (spec.expect) {
						var key = Object.keys(spec.expect)[0];
						var dflt = spec.expect[key];
						if (typeof reply != 'object' || reply == null)
							result = dflt;
						else {
							result = key === '' ? reply : reply[key];
							if (result === undefined || (dflt != null && typeof dflt == 'object' &&
								Array.isArray(dflt) != Array.isArray(result)))
								result = dflt;
						}
					}
					return spec.filter ? spec.filter(result, args) : result;
				});
			};
		}
	};

	// ---- uci: a config's sections as rpcd's uci object gives them, with
	// local changes until save() sends them and apply() commits.
	var uciState = { values: {}, changes: {} };
	modules.uci = {
		load: function(config) {
			return ubusCall('uci', 'get', { config: config }).then(function(reply) {
				uciState.values[config] = (reply && reply.values) || {};
				uciState.changes[config] = [];
				return config;
			});
		},
		sections: function(config, type, cb) {
			var values = uciState.values[config] || {};
			var list = Object.keys(values).map(function(k) { return values[k]; })
				.filter(function(s) { return !type || s['.type'] == type; })
				.sort(function(a, b) { return (a['.index'] || 0) - (b['.index'] || 0); });
			if (cb)
				list.forEach(function(s) { cb.call(this, s, s['.name']); });
			return list;
		},
		get: function(config, sid, option) {
			var s = (uciState.values[config] || {})[sid];
			if (!s)
				return null;
			return option == null ? s : s[option];
		},
		set: function(config, sid, option, value) {
			var s = (uciState.values[config] || {})[sid];
			if (!s || String(s[option]) === String(value))
				return;
			s[option] = value;
			uciState.changes[config].push([ 'set', sid, option, value ]);
		},
		unset: function(config, sid, option) {
			var s = (uciState.values[config] || {})[sid];
			if (!s || !(option in s))
				return;
			delete s[option];
			uciState.changes[config].push([ 'unset', sid, option ]);
		},
		add: function(config, type, name) {
			var values = uciState.values[config];
			values[name] = { '.name': name, '.type': type, '.anonymous': false,
				'.index': Object.keys(values).length };
			uciState.changes[config].push([ 'add', name, type ]);
			return name;
		},
		remove: function(config, sid) {
			delete uciState.values[config][sid];
			uciState.changes[config].push([ 'remove', sid ]);
		},
		save: function() {
			var calls = [];
			Object.keys(uciState.changes).forEach(function(config) {
				uciState.changes[config].forEach(function(c) {
					if (c[0] == 'set') {
						var values = {};
						values[c[2]] = c[3];
						calls.push([ 'set', { config: config, section: c[1], values: values } ]);
					} else if (c[0] == 'unset') {
						calls.push([ 'delete', { config: config, section: c[1], options: [ c[2] ] } ]);
					} else if (c[0] == 'add') {
						calls.push([ 'add', { config: config, type: c[2], name: c[1] } ]);
					} else {
						calls.push([ 'delete', { config: config, section: c[1] } ]);
					}
				});
				uciState.changes[config] = [];
			});
			return calls.reduce(function(p, c) {
				return p.then(function() { return ubusCall('uci', c[0], c[1]); });
			}, Promise.resolve());
		},
		// As LuCI's ui.changes.apply does it: luci-base's controller applies
		// the session's changes with rollback (200 and a token; 204 when
		// there is nothing to apply), then the page confirms them with the
		// token so that they stay.
		apply: function() {
			var post = function(what, query) {
				return fetch(L.url('admin/uci', what) + '?' + new URLSearchParams(query).toString(),
					{ method: 'POST', credentials: 'same-origin' });
			};
			return post('apply_rollback', { sid: env.sessionid || '', token: env.token || '' }).then(function(res) {
				if (res.status === 204)
					return null;
				if (res.status !== 200)
					throw new Error('apply failed: HTTP ' + res.status);
				return res.json().then(function(tok) {
					return post('confirm', { token: tok.token });
				}).then(function(res) {
					return res.text().then(function() {
						if (res.status !== 200 && res.status !== 204)
							throw new Error('confirm failed: HTTP ' + res.status);
					});
				});
			});
		}
	};

	// ---- poll: functions run every N seconds, one run at a time each.
	modules.poll = {
		add: function(fn, interval) {
			var seconds = interval || 5;
			var run = function() {
				Promise.resolve().then(fn).catch(function(e) { console.warn('poll: ' + e); })
					.then(function() { window.setTimeout(run, seconds * 1000); });
			};
			window.setTimeout(run, seconds * 1000);
		}
	};

	// ---- ui: notifications and button handlers.
	modules.ui = {
		addNotification: function(title, children, cls) {
			var box = E('div', { 'class': 'alert-message ' + (cls || '') }, [
				title ? E('h4', {}, [ document.createTextNode(title) ]) : null,
				E('div', {}, children)
			].filter(function(x) { return x; }));
			var area = document.getElementById('tabmenu') || document.getElementById('maincontent');
			area.parentNode.insertBefore(box, area);
			return box;
		},
		// A click handler that calls fn (or ctx's method of that name)
		// with the arguments and the event, the button disabled until the
		// promise it returns settles.
		createHandlerFn: function(ctx, fn) {
			var bound = Array.prototype.slice.call(arguments, 2);
			if (typeof fn == 'string')
				fn = ctx[fn];
			return function(ev) {
				var button = ev.currentTarget;
				button.disabled = true;
				button.classList.add('spinning');
				return Promise.resolve(fn.apply(ctx, bound.concat([ ev ]))).finally(function() {
					button.disabled = false;
					button.classList.remove('spinning');
				});
			};
		}
	};

	// ---- form: a Map over one config, its sections and options.
	var uci = modules.uci;
	var formMaps = [];
	var AbstractValue = Class.extend({
		__init__: function(section, option, title, description) {
			this.section = section;
			this.map = section.map;
			this.option = option;
			this.title = title || '';
			this.description = description || '';
			this.rmempty = true;
			this.default = null;
		},
		cbid: function(sid) { return 'cbid.' + this.map.config + '.' + sid + '.' + this.option; },
		cfgvalue: function(sid) { return uci.get(this.map.config, sid, this.option); },
		formvalue: function(sid) {
			var node = document.getElementById('widget.' + this.cbid(sid));
			return node ? node.value : null;
		},
		write: function(sid, value) { return uci.set(this.map.config, sid, this.option, value); },
		remove: function(sid) { return uci.unset(this.map.config, sid, this.option); },
		parse: function(sid) {
			var value = this.formvalue(sid);
			if (value == null)
				return;
			if (value === '' && this.rmempty)
				return this.remove(sid);
			var old = this.cfgvalue(sid);
			if (old == null || String(old) !== String(value))
				return this.write(sid, value);
		},
		renderWidget: function(sid, index, value) {
			return E('input', { 'id': 'widget.' + this.cbid(sid), 'type': 'text', 'class': 'cbi-input-text',
				'value': value == null ? '' : value, 'placeholder': this.placeholder });
		},
		render: function(sid) {
			var value = this.cfgvalue(sid);
			if (value == null)
				value = this.default;
			return E('div', { 'class': 'cbi-value', 'data-name': this.option }, [
				E('label', { 'class': 'cbi-value-title', 'for': 'widget.' + this.cbid(sid) }, [ this.title ]),
				E('div', { 'class': 'cbi-value-field' }, [
					this.renderWidget(sid, 0, value),
					this.description ? E('div', { 'class': 'cbi-value-description' }, [ this.description ]) : null
				].filter(function(x) { return x; }))
			]);
		}
	});
	var Value = AbstractValue.extend({
		renderWidget: function(sid, index, value) {
			return E('input', { 'id': 'widget.' + this.cbid(sid),
				'type': this.password ? 'password' : 'text',
				'class': this.password ? 'cbi-input-password' : 'cbi-input-text',
				'autocomplete': this.password ? 'new-password' : null,
				'value': value == null ? '' : value, 'placeholder': this.placeholder });
		}
	});
	var Flag = AbstractValue.extend({
		__init__: function(section, option, title, description) {
			this.super('__init__', [ section, option, title, description ]);
			this.enabled = '1';
			this.disabled = '0';
		},
		formvalue: function(sid) {
			var node = document.getElementById('widget.' + this.cbid(sid));
			return node ? (node.checked ? this.enabled : this.disabled) : null;
		},
		parse: function(sid) {
			var value = this.formvalue(sid);
			if (value == null)
				return;
			if (value === this.disabled && this.rmempty)
				return this.remove(sid);
			var old = this.cfgvalue(sid);
			if (old == null || String(old) !== value)
				return this.write(sid, value);
		},
		renderWidget: function(sid, index, value) {
			return E('input', { 'id': 'widget.' + this.cbid(sid), 'type': 'checkbox', 'class': 'cbi-input-checkbox',
				'checked': String(value) === this.enabled });
		}
	});
	var ListValue = AbstractValue.extend({
		__init__: function(section, option, title, description) {
			this.super('__init__', [ section, option, title, description ]);
			this.keylist = [];
			this.vallist = [];
		},
		value: function(key, label) {
			this.keylist.push(String(key));
			this.vallist.push(label != null ? label : key);
		},
		renderWidget: function(sid, index, value) {
			var current = value == null ? '' : String(value);
			return E('select', { 'id': 'widget.' + this.cbid(sid), 'class': 'cbi-input-select' },
				this.keylist.map(L.bind(function(k, i) {
					return E('option', { 'value': k, 'selected': k === current }, [ this.vallist[i] ]);
				}, this)));
		}
	});
	var TypedSection = Class.extend({
		__init__: function(map, sectiontype, title, description) {
			this.map = map;
			this.sectiontype = sectiontype;
			this.title = title || '';
			this.description = description || '';
			this.children = [];
			this.addremove = false;
			this.anonymous = false;
		},
		option: function(cls, option, title, description) {
			var o = cls.instantiate([ this, option, title, description ]);
			this.children.push(o);
			return o;
		},
		cfgsections: function() {
			return uci.sections(this.map.config, this.sectiontype).map(function(s) { return s['.name']; });
		},
		// Every option's parse, as LuCI's: a write may return a promise.
		parse: function() {
			var self = this, tasks = [];
			this.cfgsections().forEach(function(sid) {
				self.children.forEach(function(o) { tasks.push(Promise.resolve(o.parse(sid))); });
			});
			return Promise.all(tasks);
		},
		handleAdd: function(ev) {
			var input = ev.currentTarget.parentNode.querySelector('input');
			var name = input.value;
			if (!/^[A-Za-z0-9_]+$/.test(name) || uci.get(this.map.config, name)) {
				input.classList.add('cbi-input-invalid');
				return;
			}
			var self = this;
			return this.map.parse().then(function() {
				uci.add(self.map.config, self.sectiontype, name);
				return self.map.rerender();
			});
		},
		handleRemove: function(sid) {
			var self = this;
			return this.map.parse().then(function() {
				uci.remove(self.map.config, sid);
				return self.map.rerender();
			});
		},
		render: function() {
			var self = this;
			var nodes = this.cfgsections().map(function(sid) {
				return E('div', { 'class': 'cbi-section-node', 'id': 'cbi-' + self.map.config + '-' + sid }, [
					self.anonymous ? null : E('h3', {}, [ sid ]),
					self.children.map(function(o) { return o.render(sid); }),
					self.addremove ? E('div', { 'class': 'cbi-section-remove right' }, [
						E('button', { 'class': 'cbi-button cbi-button-remove',
							'click': modules.ui.createHandlerFn(self, 'handleRemove', sid) }, [ translate('Delete') ])
					]) : null
				].filter(function(x) { return x; }));
			});
			if (this.addremove)
				nodes.push(E('div', { 'class': 'cbi-section-create' }, [
					E('input', { 'type': 'text', 'class': 'cbi-section-create-name', 'placeholder': translate('New name') }),
					E('button', { 'class': 'cbi-button cbi-button-add',
						'click': modules.ui.createHandlerFn(this, 'handleAdd') }, [ translate('Add') ])
				]));
			return E('div', { 'class': 'cbi-section' }, [
				this.title ? E('h3', {}, [ this.title ]) : null,
				this.description ? E('div', { 'class': 'cbi-section-descr' }, [ this.description ]) : null,
				nodes
			].filter(function(x) { return x; }));
		}
	});
	var Map = Class.extend({
		__init__: function(config, title, description) {
			this.config = config;
			this.title = title || '';
			this.description = description || '';
			this.children = [];
			this.node = null;
		},
		section: function(cls) {
			var s = cls.instantiate([ this ].concat(Array.prototype.slice.call(arguments, 1)));
			this.children.push(s);
			return s;
		},
		parse: function() {
			return Promise.all(this.children.map(function(s) { return s.parse(); }));
		},
		save: function() {
			return this.parse().then(function() { return uci.save(); });
		},
		renderContents: function() {
			return [
				this.title ? E('h2', {}, [ this.title ]) : null,
				this.description ? E('div', { 'class': 'cbi-map-descr' }, [ this.description ]) : null,
				this.children.map(function(s) { return s.render(); })
			].filter(function(x) { return x; });
		},
		rerender: function() {
			while (this.node.firstChild)
				this.node.removeChild(this.node.firstChild);
			append(this.node, this.renderContents());
		},
		render: function() {
			var self = this;
			return uci.load(this.config).then(function() {
				self.node = E('div', { 'class': 'cbi-map', 'id': 'cbi-' + self.config }, self.renderContents());
				if (formMaps.indexOf(self) < 0)
					formMaps.push(self);
				return self.node;
			});
		}
	});
	modules.form = { Map: Map, TypedSection: TypedSection, NamedSection: TypedSection,
		AbstractValue: AbstractValue, Value: Value, Flag: Flag, ListValue: ListValue };

	// ---- view: load() then render(data) into #view; the footer's buttons
	// save the page's forms (Save) and commit them (Save & Apply).
	var View = Class.extend({
		__init__: function() {
			var self = this;
			var target = document.getElementById('view');
			target.textContent = translate('Loading view…');
			return Promise.resolve(this.load()).then(function(data) {
				return self.render(data);
			}).then(function(node) {
				target.textContent = '';
				append(target, node);
				var footer = self.addFooter();
				if (footer)
					append(target, footer);
			}).catch(function(e) {
				target.textContent = 'Error: ' + (e && e.message);
				throw e;
			});
		},
		load: function() {},
		render: function() {},
		handleSave: function() {
			return formMaps.reduce(function(p, m) {
				return p.then(function() { return m.save(); });
			}, Promise.resolve());
		},
		handleSaveApply: function() {
			return this.handleSave().then(function() { return uci.apply(); }).then(function() {
				return Promise.all(formMaps.map(function(m) {
					return uci.load(m.config).then(function() { m.rerender(); });
				}));
			}).then(function() {
				modules.ui.addNotification(null, E('p', {}, [ translate('Configuration applied.') ]), 'info');
			});
		},
		handleReset: function() { window.location.reload(); },
		addFooter: function() {
			var buttons = [];
			if (this.handleSaveApply)
				buttons.push(E('button', { 'class': 'cbi-button cbi-button-apply', 'id': 'save-apply',
					'click': modules.ui.createHandlerFn(this, 'handleSaveApply') }, [ translate('Save & Apply') ]));
			if (this.handleSave)
				buttons.push(E('button', { 'class': 'cbi-button cbi-button-save', 'id': 'save',
					'click': modules.ui.createHandlerFn(this, 'handleSave') }, [ translate('Save') ]));
			if (this.handleReset)
				buttons.push(E('button', { 'class': 'cbi-button cbi-button-reset', 'id': 'reset',
					'click': modules.ui.createHandlerFn(this, 'handleReset') }, [ translate('Reset') ]));
			return buttons.length ? E('div', { 'class': 'cbi-page-actions' }, buttons) : null;
		}
	});
	modules.view = View;
	modules.baseclass = Class;

	window.L = L;
	window.E = E;
	window._ = translate;
	window.N_ = function(n, singular, plural) { return n == 1 ? singular : plural; };

	// The page names its view (env.view, "tovra/status"): loaded, made.
	if (env.view)
		L.require('view.' + env.view.replace(/\//g, '.')).then(function(V) {
			return V.instantiate([]);
		}).catch(function(e) {
			console.error('view ' + env.view + ': ' + (e && e.stack || e));
		});
})(window, document);
