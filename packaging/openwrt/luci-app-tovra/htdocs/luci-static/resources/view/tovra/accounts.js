'use strict';
'require view';
'require form';
'require rpc';
'require ui';

// The accounts of /etc/config/tovra: add, edit, enable, disable. A
// password never goes through UCI, which the page reads whole: the field
// is bound to no option; a password typed into it goes to the plugin's
// set_password (a root-only file on the router) when the form is saved,
// and the field says only whether one is set. An empty field keeps it.

var callStatus = rpc.declare({
	object: 'tovra',
	method: 'status',
	expect: { accounts: [] }
});

var callSetPassword = rpc.declare({
	object: 'tovra',
	method: 'set_password',
	params: [ 'account', 'password' ]
});

return view.extend({
	load: function() {
		return callStatus().catch(function() { return []; });
	},

	render: function(accounts) {
		var m, s, o;
		var hasPassword = {};

		(accounts || []).forEach(function(a) {
			hasPassword[a.account] = a.has_password === true;
		});

		m = new form.Map('tovra', _('TOVRA: accounts'),
			_('Each enabled account runs its own login service. An interface of protocol tovra that names an account runs it instead.'));

		s = m.section(form.TypedSection, 'account', _('Accounts'));
		s.addremove = true;
		s.anonymous = false;

		o = s.option(form.Flag, 'enabled', _('Enabled'));
		o.rmempty = false;
		o.default = '0';

		o = s.option(form.Value, 'username', _('User name'));
		o.rmempty = false;

		o = s.option(form.Value, '_password', _('Password'));
		o.password = true;
		o.cfgvalue = function() {
			return '';
		};
		o.renderWidget = function(section_id) {
			this.placeholder = hasPassword[section_id] ? _('set') : _('not set');
			return form.Value.prototype.renderWidget.apply(this, arguments);
		};
		o.write = function(section_id, value) {
			if (value == null || value === '')
				return;
			return callSetPassword(section_id, value).then(function(reply) {
				if (!reply || reply.ok !== true)
					throw new Error((reply && reply.error) || _('no answer'));
				hasPassword[section_id] = true;
			}).catch(function(e) {
				ui.addNotification(null, E('p', {}, [ _('The password of %s was not set: %s').format(section_id, e.message) ]), 'danger');
				throw e;
			});
		};
		o.remove = function() {};

		o = s.option(form.Value, 'domain', _('Domain'),
			_('The provider\'s domain; leave it and the name server empty to read them from the system.'));

		o = s.option(form.Value, 'nameserver', _('Name server'), _('address[:port]'));

		o = s.option(form.ListValue, 'family', _('Family'));
		o.value('', _('Detect'));
		o.value('Digital', 'Digital');
		o.value('Toshiba', 'Toshiba');
		o.value('HP', 'HP');

		return m.render();
	}
});
