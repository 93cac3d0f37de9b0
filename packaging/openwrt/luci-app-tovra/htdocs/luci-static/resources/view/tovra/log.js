'use strict';
'require view';
'require rpc';
'require poll';

// The service's lines of the system log (the tovra plugin's log method),
// the newest last, refreshed every 10 seconds.

var callLog = rpc.declare({
	object: 'tovra',
	method: 'log',
	expect: { lines: [] }
});

return view.extend({
	load: function() {
		return callLog();
	},

	show: function(lines) {
		var box = document.getElementById('tovra-log');
		if (box)
			box.value = (lines && lines.length) ? lines.join('\n') : _('No lines of tovra in the log yet.');
	},

	render: function(lines) {
		var box = E('textarea', {
			'id': 'tovra-log',
			'readonly': 'readonly',
			'wrap': 'off',
			'rows': 30,
			'style': 'width:100%; font-family:monospace'
		}, []);
		var self = this;
		window.setTimeout(function() { self.show(lines); }, 0);
		poll.add(function() { return callLog().then(L.bind(self.show, self)); }, 10);
		return E('div', { 'class': 'cbi-map' }, [
			E('h2', {}, [ document.createTextNode(_('TOVRA: log')) ]),
			E('div', { 'class': 'cbi-section' }, [ box ])
		]);
	},

	handleSaveApply: null,
	handleSave: null,
	handleReset: null
});
