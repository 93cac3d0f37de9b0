'use strict';
'require view';
'require rpc';
'require poll';
'require ui';

// The accounts as the ubus object "tovra" (tovra's rpcd plugin) reports
// them, refreshed every 5 seconds, with a Log in, Log out and Restart
// button each. Text from the service goes in as text nodes, never markup.

var callStatus = rpc.declare({
	object: 'tovra',
	method: 'status',
	expect: { accounts: [] }
});

var callAction = {
	login: rpc.declare({ object: 'tovra', method: 'login', params: [ 'account' ] }),
	logout: rpc.declare({ object: 'tovra', method: 'logout', params: [ 'account' ] }),
	restart: rpc.declare({ object: 'tovra', method: 'restart', params: [ 'account' ] })
};

function text(value) {
	return document.createTextNode(value == null ? '' : String(value));
}

function since(seconds) {
	if (typeof seconds != 'number')
		return '';
	var d = new Date(seconds * 1000);
	var pad = function(n) { return (n < 10 ? '0' : '') + n; };
	return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' +
		pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
}

function stateText(a) {
	if (a.offline)
		return a.offline_until ? _('Offline until %s').format(a.offline_until) : _('Offline all day');
	switch (a.state) {
	case 'logged-in': return _('Logged in');
	case 'logging-in': return _('Logging in');
	case 'retrying': return _('Retrying');
	case 'logged-out': return _('Logged out');
	case 'stopped': return _('Stopping');
	case 'not-running': return a.enabled ? _('Not running') : _('Disabled');
	default: return String(a.state || '');
	}
}

return view.extend({
	load: function() {
		return callStatus();
	},

	handleAction: function(account, action, ev) {
		return callAction[action](account).then(L.bind(function(reply) {
			if (reply == null || typeof reply != 'object' || reply.ok !== true)
				ui.addNotification(null, E('p', {}, [
					text(_('%s of account %s failed: %s').format(action, account,
						(reply && reply.error) || reply))
				]), 'error');
			return this.refresh();
		}, this)).catch(function(e) {
			ui.addNotification(null, E('p', {}, [ text(e.message || e) ]), 'error');
		});
	},

	refresh: function() {
		return callStatus().then(L.bind(this.updateTable, this));
	},

	// Rows are kept across refreshes and their cells rewritten in place: a
	// button stays the same node, so a click or the keyboard focus on it
	// is not lost to the next poll.
	updateTable: function(accounts) {
		var body = document.getElementById('tovra-accounts');
		if (!body)
			return;
		var old = Object.create(null);
		Array.prototype.forEach.call(body.querySelectorAll('tr[data-account]'), function(tr) {
			old[tr.getAttribute('data-account')] = tr;
		});
		var rows = (accounts || []).map(L.bind(function(a) {
			// A disabled account runs no service: no error to show.
			var error = a.last_error ? a.last_error.message : (a.state == 'not-running' && a.enabled ? a.error : '');
			var values = [ a.account, stateText(a), a.user, a.family, since(a.since), a.interface || _('none'), error ];
			var tr = old[a.account];
			if (!tr) {
				var buttons = [ [ 'login', _('Log in'), 'cbi-button-apply' ],
					[ 'logout', _('Log out'), 'cbi-button-reset' ],
					[ 'restart', _('Restart'), 'cbi-button-action' ] ].map(L.bind(function(b) {
					return E('button', {
						'class': 'cbi-button ' + b[2],
						'data-action': b[0],
						'click': ui.createHandlerFn(this, 'handleAction', a.account, b[0])
					}, [ text(b[1]) ]);
				}, this));
				tr = E('tr', { 'class': 'tr', 'data-account': a.account }, values.map(function(v, i) {
					return E('td', { 'class': i == 1 ? 'td tovra-state' : 'td' }, [ text('') ]);
				// LuCI's themes stack each child of an actions cell: one
				// div keeps the buttons side by side.
				}).concat([ E('td', { 'class': 'td cbi-section-actions' }, [ E('div', {}, buttons) ]) ]));
			}
			values.forEach(function(v, i) {
				var cell = tr.children[i];
				var value = v == null ? '' : String(v);
				if (cell.textContent !== value)
					cell.textContent = value;
			});
			tr.children[1].setAttribute('data-state', a.state || '');
			return tr;
		}, this));
		if (!rows.length)
			rows = [ E('tr', { 'class': 'tr placeholder' }, [
				E('td', { 'class': 'td', 'colspan': '8' }, [ text(_('No account in /etc/config/tovra')) ])
			]) ];
		// Move a row only when its place changed, and drop the rest.
		rows.forEach(function(row, i) {
			if (body.children[i] !== row)
				body.insertBefore(row, body.children[i] || null);
		});
		while (body.children.length > rows.length)
			body.removeChild(body.lastChild);
	},

	render: function(accounts) {
		var head = [ _('Account'), _('State'), _('User'), _('Family'), _('Since'), _('Interface'),
			_('Last error'), '' ].map(function(title) {
			return E('th', { 'class': 'th' }, [ text(title) ]);
		});
		var node = E('div', { 'class': 'cbi-map' }, [
			E('h2', {}, [ text(_('TOVRA: login services')) ]),
			E('div', { 'class': 'cbi-map-descr' }, [
				text(_('One login service per account of /etc/config/tovra.'))
			]),
			E('table', { 'class': 'table', 'id': 'tovra-status' }, [
				E('thead', {}, [ E('tr', { 'class': 'tr table-titles' }, head) ]),
				E('tbody', { 'id': 'tovra-accounts' }, [])
			])
		]);
		var self = this;
		// The table is in the page once render's node is; fill it then.
		window.setTimeout(function() { self.updateTable(accounts); }, 0);
		poll.add(L.bind(this.refresh, this), 5);
		return node;
	},

	handleSaveApply: null,
	handleSave: null,
	handleReset: null
});
