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

	updateTable: function(accounts) {
		var body = document.getElementById('tovra-accounts');
		if (!body)
			return;
		var rows = (accounts || []).map(L.bind(function(a) {
			// A disabled account runs no service: no error to show.
			var error = a.last_error ? a.last_error.message : (a.state == 'not-running' && a.enabled ? a.error : '');
			var buttons = [ [ 'login', _('Log in'), 'cbi-button-apply' ],
				[ 'logout', _('Log out'), 'cbi-button-reset' ],
				[ 'restart', _('Restart'), 'cbi-button-action' ] ].map(L.bind(function(b) {
				return E('button', {
					'class': 'cbi-button ' + b[2],
					'data-action': b[0],
					'click': ui.createHandlerFn(this, 'handleAction', a.account, b[0])
				}, [ text(b[1]) ]);
			}, this));
			return E('tr', { 'class': 'tr', 'data-account': a.account }, [
				E('td', { 'class': 'td' }, [ text(a.account) ]),
				E('td', { 'class': 'td tovra-state', 'data-state': a.state || '' }, [ text(stateText(a)) ]),
				E('td', { 'class': 'td' }, [ text(a.user) ]),
				E('td', { 'class': 'td' }, [ text(a.family) ]),
				E('td', { 'class': 'td' }, [ text(since(a.since)) ]),
				E('td', { 'class': 'td' }, [ text(a.interface || _('none')) ]),
				E('td', { 'class': 'td' }, [ text(error || '') ]),
				E('td', { 'class': 'td cbi-section-actions' }, buttons)
			]);
		}, this));
		if (!rows.length)
			rows = [ E('tr', { 'class': 'tr placeholder' }, [
				E('td', { 'class': 'td', 'colspan': '8' }, [ text(_('No account in /etc/config/tovra')) ])
			]) ];
		while (body.firstChild)
			body.removeChild(body.firstChild);
		rows.forEach(function(row) { body.appendChild(row); });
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
