// The app's side of the bridge as a test stands it in: every message the page posts is logged
// into <pre id="ipc-log">, one JSON text a line, and calls get canned answers.
(function() {
'use strict';
var answers = {
    'app.status': {
        ok: {
            reachable: true,
            light: 'green',
            headline: 'Online',
            version_line: 'NORVO 0.1.25',
            status: {paused: false}
        }
    },
    'dock.presets': {ok: {presets: [], paused: false}},
    'app.signin.needed': {ok: {needed: false}}
};
// ?record=METHOD:CASE answers METHOD with the reply the host wrote for CASE, as its text.
var record = new URLSearchParams(window.location.search).get('record');
if (record) {
    var at = record.indexOf(':');
    var request = new XMLHttpRequest();
    request.open('GET', '/records/' + record.slice(0, at) + '/' + record.slice(at + 1) + '.json',
                 false);
    request.send();
    answers[record.slice(0, at)] = request.status === 200 ? request.responseText : {ok: null};
}
function log(text) {
    var pre = document.getElementById('ipc-log');
    if (!pre) {
        pre = document.createElement('pre');
        pre.id = 'ipc-log';
        (document.body || document.documentElement).appendChild(pre);
    }
    pre.textContent += text + '\n';
}
window.ipc = {
    postMessage: function(text) {
        log(text);
        var m = JSON.parse(text);
        if (m.kind !== 'rpc')
            return;
        var reply = answers[m.method] || {ok: null};
        if (m.method === 'dock.open')
            reply = {ok: {clientId: m.params.clientId, cwd: '/home/me', id: 7}};
        setTimeout(function() {
            window.__reply(m.id, reply);
        }, 0);
    }
};
window.addEventListener('load', function() {
    setTimeout(function() {
        var where = document.createElement('p');
        where.id = 'address';
        where.textContent = window.location.pathname + window.location.search;
        document.body.appendChild(where);
    }, 500);
});
})();
