'use strict';
'require view';
'require form';

// The accounts of /etc/config/tovra: add, edit, enable, disable. The
// password is never sent back to the page: its field starts empty, and
// an empty field keeps the password that is set.

return view.extend({
	render: function() {
		var m, s, o;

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

		o = s.option(form.Value, 'password', _('Password'));
		o.password = true;
		o.placeholder = _('unchanged');
		o.cfgvalue = function() {
			return '';
		};
		o.write = function(section_id, value) {
			if (value != null && value !== '')
				return form.Value.prototype.write.apply(this, [ section_id, value ]);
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
