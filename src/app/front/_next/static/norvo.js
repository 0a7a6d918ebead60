// The pages' one script: the bridge to the app, the refresh rules, the frame every page shares
// (sidebar, status line, pause, banner, terms, sign-in, star prompt, agent dock) and small
// helpers that show answers plainly.
(function() {
'use strict';

var norvo = (window.norvo = {});

norvo.NO_APP = 'This page runs outside the norvo app.';
norvo.NO_ANSWER = 'No answer from the app.';

// Texts that name the system: the macOS word beside the Linux one. WebKit names the platform.
norvo.ON_MAC = /^Mac/.test(navigator.platform);
norvo.ACCESS_LABEL = norvo.ON_MAC ? 'Access on this Mac' : 'Access on this computer';
norvo.CALL_LIMIT_MS = 30000;

norvo.LIGHTS = {
    green: 'rgb(52, 199, 89)',
    amber: 'rgb(255, 204, 0)',
    red: 'rgb(255, 59, 48)',
    grey: 'rgb(142, 142, 147)'
};

// The status light's symbol beside its colour.
norvo.LIGHT_SYMBOLS = {
    green: '✓',
    amber: '!',
    red: '✕',
    grey: '–'
};

norvo.PAGES = [
    {key: 'computer', path: '/computer', label: 'This computer', group: 'computer', sidebar: true},
    {key: 'tools', path: '/computer/tools', label: 'Local tools', group: 'computer', sidebar: true},
    {
        key: 'access',
        path: '/computer/access',
        label: norvo.ACCESS_LABEL,
        group: 'computer',
        sidebar: true
    },
    {
        key: 'connections',
        path: '/connections',
        label: 'Connections',
        group: 'connections',
        sidebar: true
    },
    {
        key: 'history',
        path: '/activity/history',
        label: 'Activity',
        group: 'activity',
        sidebar: true
    },
    {key: 'tasks', path: '/activity/tasks', label: 'Tasks', group: 'activity', sidebar: true}, {
        key: 'processes',
        path: '/activity/processes',
        label: 'Processes',
        group: 'activity',
        sidebar: true
    },
    {key: 'usage', path: '/activity/usage', label: 'Usage', group: 'activity', sidebar: true},
    {key: 'settings', path: '/settings', label: 'Settings', group: 'settings', sidebar: true},
    {key: 'about', path: '/settings/about', label: 'About', group: 'settings', sidebar: true},
    {key: 'setup', path: '/setup', label: 'Setup', group: 'none', sidebar: false}
];

// ---- The bridge -------------------------------------------------------------------------

function toError(err) {
    if (err && typeof err === 'object') {
        return {
            code: typeof err.code === 'string' ? err.code : 'other',
            message: typeof err.message === 'string' ? err.message : '',
            details: err.details
        };
    }
    return {code: 'other', message: 'The app answered in a shape this page does not know.'};
}

function parsed(value) {
    if (typeof value !== 'string')
        return value;
    try {
        return JSON.parse(value);
    } catch (e) {
        return undefined;
    }
}

// A bridge over `win.ipc`: calls answered through `win.__reply`, events through
// `win.__event`. Calls without an answer within `limitMs` fail with "timeout".
norvo.createBridge = function(win, limitMs) {
    var pending = {};
    var nextId = 1;
    var subscribers = [];
    var limit = typeof limitMs === 'number' ? limitMs : norvo.CALL_LIMIT_MS;

    function channel() {
        var ipc = win.ipc;
        return ipc && typeof ipc.postMessage === 'function' ? ipc : null;
    }

    function post(message) {
        var ipc = channel();
        if (!ipc)
            return false;
        ipc.postMessage(JSON.stringify(message));
        return true;
    }

    win.__reply = function(id, reply) {
        var waiting = pending[id];
        if (!waiting)
            return;
        delete pending[id];
        clearTimeout(waiting.timer);
        reply = parsed(reply);
        if (reply && typeof reply === 'object' &&
            Object.prototype.hasOwnProperty.call(reply, 'ok')) {
            waiting.resolve(reply.ok === undefined ? null : reply.ok);
        } else {
            waiting.reject(toError(reply && reply.err));
        }
    };

    win.__event = function(event) {
        event = parsed(event);
        subscribers.slice().forEach(function(fn) {
            try {
                fn(event);
            } catch (e) {
                // One subscriber's fault does not keep the event from the others.
            }
        });
    };

    return {
        call: function(method, params) {
            if (!channel()) {
                return Promise.reject({code: 'no_app', message: norvo.NO_APP});
            }
            var id = nextId++;
            return new Promise(function(resolve, reject) {
                var timer = setTimeout(function() {
                    delete pending[id];
                    reject({code: 'timeout', message: norvo.NO_ANSWER});
                }, limit);
                pending[id] = {resolve: resolve, reject: reject, timer: timer};
                try {
                    post({kind: 'rpc', id: id, method: method, params: params || {}});
                } catch (e) {
                    clearTimeout(timer);
                    delete pending[id];
                    reject({code: 'no_app', message: norvo.NO_APP});
                }
            });
        },
        drag: function() {
            try {
                post({kind: 'drag'});
            } catch (e) {
            }
        },
        resize: function(open) {
            try {
                post({
                    kind: 'window_resize',
                    mode: open ? 'expand' : 'restore',
                    dock_width: open ? 420 : 440
                });
            } catch (e) {
            }
        },
        subscribe: function(fn) {
            subscribers.push(fn);
            return function() {
                subscribers = subscribers.filter(function(s) {
                    return s !== fn;
                });
            };
        },
        waiting: function() {
            return Object.keys(pending).length;
        }
    };
};

// ---- Refresh rules ----------------------------------------------------------------------

norvo.EVERY_5S = [
    'app.status', 'app.permissions', 'app.shell', 'app.update.status', 'app.agents',
    'app.signin.needed', 'ceiling.get', 'config.get', 'capabilities.list', 'audit.tail',
    'tasks.snapshot'
];
norvo.EVERY_60S = ['usage.get'];
norvo.ON_EVENT = [
    'app.status', 'app.permissions', 'app.shell', 'ceiling.get', 'config.get', 'audit.tail',
    'tasks.snapshot', 'app.agents', 'app.agreement', 'app.update.status'
];
norvo.WINDOW_EVENTS = ['window.shown', 'line.lost', 'line.back'];
norvo.TOUCHES = {
    'app.ask': ['app.permissions'],
    'app.restart_agent': [
        'app.status', 'app.permissions', 'app.shell', 'ceiling.get', 'config.get', 'audit.tail',
        'tasks.snapshot', 'processes.snapshot'
    ],
    'app.copy_setup': ['app.agents'],
    'app.dismiss_banner': ['app.permissions'],
    'app.onboarded': ['app.shell'],
    'control.pause': ['app.status', 'dock.presets'],
    'control.resume': ['app.status', 'dock.presets'],
    'ceiling.apply': ['ceiling.get', 'app.status', 'app.permissions'],
    'capabilities.approve': ['capabilities.list', 'app.status'],
    'capabilities.revoke': ['capabilities.list', 'app.status']
};
norvo.EVENT_DELAY_MS = 150;

// The queries of one page load and when they are asked again. `doc` tells whether the page
// is visible; `onFailure(title, error)` shows a failed state-changing call.
norvo.createRefresher = function(bridge, doc, onFailure) {
    var queries = [];
    var eventTimer = null;
    var handlers = {dock: [], shown: [], stage: []};

    function visible() {
        return !doc || doc.visibilityState !== 'hidden';
    }

    // An answer like the one last drawn is not drawn again: drawing replaces the nodes under
    // the person's pointer and cursor, which loses a click pressed on one of them and what they
    // were typing.
    function show(q, value, error) {
        var seen =
            JSON.stringify(error ? {code: error.code, message: error.message} : {value: value});
        if (seen === q.shown)
            return;
        q.shown = seen;
        q.render(value, error);
    }

    function ask(q) {
        return bridge.call(q.method, q.params())
            .then(
                function(value) {
                    show(q, value, null);
                    return value;
                },
                function(error) {
                    show(q, null, error);
                });
    }

    function askAgain(methods) {
        queries.forEach(function(q) {
            if (methods.indexOf(q.method) >= 0)
                ask(q);
        });
    }

    function tick(list) {
        if (!visible())
            return;
        askAgain(list);
    }

    setInterval(function() {
        tick(norvo.EVERY_5S);
    }, 5000);
    setInterval(function() {
        tick(norvo.EVERY_60S);
    }, 60000);

    bridge.subscribe(function(event) {
        var name = event && typeof event === 'object' && typeof event.event === 'string' ?
            event.event :
            null;
        if (!name)
            return;
        if (name === 'dock.data' || name === 'dock.exit') {
            handlers.dock.forEach(function(fn) {
                fn(event);
            });
            return;
        }
        if (name === 'window.shown') {
            handlers.shown.forEach(function(fn) {
                fn(event);
            });
        }
        if (name === 'stage.changed') {
            handlers.stage.forEach(function(fn) {
                fn(event);
            });
        }
        if (norvo.WINDOW_EVENTS.indexOf(name) >= 0)
            askAgain(['processes.snapshot']);
        if (eventTimer !== null)
            clearTimeout(eventTimer);
        eventTimer = setTimeout(function() {
            eventTimer = null;
            askAgain(norvo.ON_EVENT);
        }, norvo.EVENT_DELAY_MS);
    });

    return {
        // Registers a query: asked now, then by the rules above. `params` may be a function.
        query: function(method, params, render) {
            var q = {
                method: method,
                params: typeof params === 'function' ? params :
                                                       function() {
                                                           return params || {};
                                                       },
                render: render
            };
            queries.push(q);
            return ask(q);
        },
        askAgain: askAgain,
        // A state-changing call: on success the queries it touches are asked again; on failure
        // the page shows `title` with the error's message.
        act: function(method, params, title) {
            return bridge.call(method, params)
                .then(
                    function(value) {
                        askAgain(norvo.TOUCHES[method] || []);
                        return value;
                    },
                    function(error) {
                        if (onFailure)
                            onFailure(title, error);
                        throw error;
                    });
        },
        on: function(kind, fn) {
            handlers[kind].push(fn);
        }
    };
};

// ---- Showing answers --------------------------------------------------------------------

function el(tag, attrs, children) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function(k) {
        if (k === 'text')
            node.textContent = attrs[k];
        else if (k === 'onclick')
            node.addEventListener('click', attrs[k]);
        else
            node.setAttribute(k, attrs[k]);
    });
    (children || []).forEach(function(c) {
        if (c)
            node.appendChild(c);
    });
    return node;
}
norvo.el = el;

// ---- Words, times, sizes and states -----------------------------------------------------

// Field names as words; a name not listed reads as its own words ("other_count" → "Other count").
norvo.WORDS = {
    bundle_id: 'Bundle identifier',
    cli_note: 'Command line',
    commit: 'Commit',
    config_dir: 'Config folder',
    control_protocol: 'Control protocol version',
    dirty: 'Local changes',
    editable_here: 'Editable here',
    helper: 'Desktop helper',
    helper_protocol: 'Helper protocol version',
    kind: 'Build',
    log: 'Log file',
    login_agent: 'Start at login',
    machine_label: 'Machine service',
    machine_running: 'Machine program running',
    mcp: 'MCP address',
    other_count: 'Other processes',
    pipe_supported: 'Pipe tasks possible',
    schema_version: 'Record version',
    signed: 'Signed',
    terminal_supported: 'Terminal tasks possible',
    unpaired_risks: 'Risks for unpaired clients'
};

function words(key) {
    if (Object.prototype.hasOwnProperty.call(norvo.WORDS, key))
        return norvo.WORDS[key];
    var s = String(key).replace(/([a-z])([A-Z])/g, '$1 $2').replace(/[_.]+/g, ' ').toLowerCase();
    return s.charAt(0).toUpperCase() + s.slice(1);
}
norvo.words = words;

// The clock the pages read, in Unix milliseconds.
norvo.now = function() {
    return Date.now();
};

// A moment as the desktop's locale writes a date and time, in local time.
function localTime(ms) {
    return new Intl.DateTimeFormat(undefined, {dateStyle: 'medium', timeStyle: 'short'})
        .format(new Date(ms));
}
norvo.localTime = localTime;

// How long ago a moment was, in the largest whole unit: "just now", "3 min ago", "2 h ago".
function ago(ms, nowMs) {
    var s = Math.max(0, Math.floor(((nowMs === undefined ? norvo.now() : nowMs) - ms) / 1000));
    if (s < 60)
        return 'just now';
    var m = Math.floor(s / 60);
    if (m < 60)
        return m + ' min ago';
    var h = Math.floor(m / 60);
    if (h < 24)
        return h + ' h ago';
    var d = Math.floor(h / 24);
    return d + (d === 1 ? ' day ago' : ' days ago');
}
norvo.ago = ago;

// A span of seconds in one or two units: "45 s", "12 min", "2 h 5 min", "3 days 4 h".
function duration(secs) {
    secs = Math.max(0, Math.floor(secs));
    if (secs < 60)
        return secs + ' s';
    var m = Math.floor(secs / 60);
    if (m < 60)
        return m + ' min';
    var h = Math.floor(m / 60);
    if (h < 24)
        return h + ' h' + (m % 60 ? ' ' + (m % 60) + ' min' : '');
    var d = Math.floor(h / 24);
    return d + (d === 1 ? ' day' : ' days') + (h % 24 ? ' ' + (h % 24) + ' h' : '');
}
norvo.duration = duration;

// A count with the locale's digit grouping.
function count(n) {
    return new Intl.NumberFormat().format(n);
}
norvo.count = count;

// A moment as <time>: the local date and time, and how long ago when recency matters.
function when(ms, recent) {
    if (ms === null || ms === undefined)
        return el('span', {class: 'none', text: '—'});
    return el('time', {datetime: new Date(ms).toISOString()}, [
        el('span', {class: 'moment', text: localTime(ms)}),
        recent ? el('span', {class: 'ago', 'data-at': String(ms), text: ' (' + ago(ms) + ')'}) :
                 null
    ]);
}
norvo.when = when;

// How long since a moment, as a duration that the minute timer keeps current.
function since(ms) {
    return el(
        'span',
        {class: 'since', 'data-from': String(ms), text: duration((norvo.now() - ms) / 1000)});
}
norvo.since = since;

// Writes every "3 min ago" and running time again from the clock; nothing is asked anew.
function retime() {
    var now = norvo.now();
    document.querySelectorAll('.ago[data-at]').forEach(function(n) {
        n.textContent = ' (' + ago(Number(n.getAttribute('data-at')), now) + ')';
    });
    document.querySelectorAll('.since[data-from]').forEach(function(n) {
        n.textContent = duration((now - Number(n.getAttribute('data-from'))) / 1000);
    });
}
norvo.retime = retime;
setInterval(retime, 60000);

// A state in words with a symbol and a colour, so that no colour stands alone.
norvo.TONES = {
    ok: '✓',
    busy: '●',
    warn: '⚠',
    bad: '✕',
    off: '○'
};
function state(tone, text) {
    return el('span', {class: 'state state-' + tone, 'data-tone': tone}, [
        el('span', {class: 'symbol', 'aria-hidden': 'true', text: norvo.TONES[tone] || '○'}),
        el('span', {text: text})
    ]);
}
norvo.state = state;

// A table of like rows. `columns` are {label, cell(row) → text or node, num}; a cell that gives
// null or undefined shows a dash. In a narrow window each row becomes a card, unless `grid`
// keeps the columns (a grid of numbers).
function table(label, columns, rows, grid) {
    function cellNode(value) {
        if (value === null || value === undefined || value === '')
            return el('span', {class: 'none', text: '—'});
        return typeof value === 'object' ? value : document.createTextNode(String(value));
    }
    var head = el('tr', {}, columns.map(function(c) {
        return el('th', {scope: 'col', class: c.num ? 'num' : '', text: c.label});
    }));
    var body = rows.map(function(row) {
        return el('tr', {}, columns.map(function(c) {
            return el(
                'td', {class: c.num ? 'num' : '', 'data-label': c.label}, [cellNode(c.cell(row))]);
        }));
    });
    return el(
        'div', {class: 'table-wrap'},
        [el('table', {class: grid ? 'list grid' : 'list', 'aria-label': label},
            [el('thead', {}, [head]), el('tbody', {}, body)])]);
}
norvo.table = table;

// Name and value pairs as a list of facts; pairs whose value is undefined are left out.
function facts(pairs) {
    var dl = el('dl', {class: 'facts'});
    pairs.forEach(function(p) {
        if (p[1] === undefined)
            return;
        dl.appendChild(el('dt', {text: p[0]}));
        dl.appendChild(el('dd', {}, [typeof p[1] === 'object' && p[1] ? p[1] : plain(p[1])]));
    });
    return dl;
}
norvo.facts = facts;

// A value as nested lists: objects as named facts, arrays as items, yes and no in words.
function plain(value) {
    if (value === null || value === undefined)
        return el('span', {class: 'none', text: '—'});
    if (typeof value === 'boolean')
        return el('span', {text: value ? 'Yes' : 'No'});
    if (Array.isArray(value)) {
        if (!value.length)
            return el('span', {class: 'none', text: 'None'});
        return el('ul', {}, value.map(function(v) {
            return el('li', {}, [plain(v)]);
        }));
    }
    if (typeof value === 'object') {
        return facts(Object.keys(value).map(function(k) {
            return [words(k), plain(value[k])];
        }));
    }
    return el('span', {text: String(value)});
}
norvo.plain = plain;

// ---- The words of the lists' values -----------------------------------------------------

// Who started a process: "agent:claude-code" names the agent; "user" is the person.
norvo.origin = function(origin) {
    var m = /^agent:(.+)$/.exec(origin || '');
    if (m)
        return 'Agent ' + m[1];
    if (origin === 'user')
        return 'You';
    return words(origin || 'unknown');
};

norvo.TASK_KINDS = {
    pty: 'Terminal',
    pipe: 'Pipes',
    unknown: 'Unknown'
};

norvo.taskState = function(row) {
    if (row.state === 'no_end_record')
        return state('busy', 'Running');
    if (row.state === 'end_recorded') {
        if (row.signal !== null && row.signal !== undefined)
            return state('bad', 'Stopped by signal ' + row.signal);
        if (row.code === 0 || row.code === null || row.code === undefined)
            return state('ok', 'Finished');
        return state('bad', 'Failed with exit code ' + row.code);
    }
    return state('off', 'Unknown');
};

norvo.OUTCOMES = {
    ok: ['ok', 'Done'],
    denied: ['warn', 'Refused'],
    refused: ['warn', 'Refused'],
    cancelled: ['off', 'Cancelled'],
    timeout: ['bad', 'Timed out']
};

norvo.outcome = function(outcome) {
    var known = norvo.OUTCOMES[outcome];
    return known ? state(known[0], known[1]) :
                   state('bad', 'Failed: ' + words(outcome || 'unknown'));
};

norvo.toolState = function(c) {
    if (c.state === 'ready')
        return state('ok', 'Approved');
    if (c.state === 'changed')
        return state('warn', 'Changed: needs your approval' + (c.why ? ' (' + c.why + ')' : ''));
    if (c.state === 'broken')
        return state('bad', 'Broken' + (c.why ? ': ' + c.why : ''));
    return state('off', words(c.state || 'unknown'));
};

norvo.PERMISSION_TONES = {
    granted: 'ok',
    denied: 'bad',
    needs_restart: 'warn',
    not_applicable: 'off',
    unknown: 'warn'
};

norvo.permissionState = function(card) {
    return state(
        norvo.PERMISSION_TONES[card.state] || 'warn', card.state_label || words(card.state));
};

norvo.LINK_STATES = {
    up: ['ok', 'Connected'],
    connecting: ['busy', 'Connecting'],
    moved: ['busy', 'Moving to another server'],
    down: ['bad', 'Offline'],
    refused: ['bad', 'Refused by the server'],
    failed: ['bad', 'Cannot work: fix the server address'],
    unknown: ['off', 'Unknown']
};

// The app's `app.status` answer as facts.
norvo.statusFacts = function(v) {
    if (!v)
        return plain(v);
    if (!v.reachable)
        return problem({code: 'machine_down', message: v.error});
    var s = v.status || {};
    var link = s.link || {};
    var ls = norvo.LINK_STATES[link.state] || norvo.LINK_STATES.unknown;
    var box = facts([
        ['State',
         state(
             s.paused                ? 'warn' :
                 v.light === 'green' ? 'ok' :
                                       'warn',
             v.headline)],
        ['Link', state(ls[0], ls[1])],
        ['Server', link.server ? el('code', {text: link.server}) : 'None'],
        ['Computer name', link.name || undefined], ['Machine', s.machine || undefined],
        ['Version', v.version_line], ['Process ID', s.pid === null ? undefined : s.pid],
        [
            'Last call',
            v.last_action ? el('span', {},
                               [
                                   document.createTextNode(v.last_action.tool + ', '),
                                   when(v.last_action.t, true)
                               ]) :
                            'None yet'
        ]
    ]);
    (v.blocking || []).forEach(function(b) {
        box.appendChild(el('dt', {text: 'Needs attention'}));
        box.appendChild(el('dd', {}, [state('warn', b.text)]));
    });
    return box;
};

norvo.AVAILABILITY = {
    unavailable: ['off', 'No update service here'],
    checking: ['busy', 'Checking for updates'],
    up_to_date: ['ok', 'Up to date'],
    update_available: ['warn', 'An update is available'],
    downloading: ['busy', 'Downloading the update'],
    applying: ['busy', 'Installing the update'],
    restarting: ['busy', 'Restarting after the update'],
    failed: ['bad', 'The update failed'],
    manual_recovery: ['bad', 'The update needs your help']
};

// The `app.update.status` answer as facts.
norvo.updateFacts = function(u) {
    if (!u)
        return plain(u);
    var a = norvo.AVAILABILITY[u.availability] || ['off', words(u.availability || 'unknown')];
    var installed = u.installed || {};
    return facts([
        ['Updates', state(a[0], a[1])], ['What norvo says', u.message || undefined],
        ['Installed version', installed.version || undefined],
        ['Update channel', u.channel ? words(u.channel) : undefined],
        ['Available version', u.candidate ? u.candidate.version : undefined],
        ['Last checked', u.checked_at ? when(u.checked_at * 1000, true) : 'Never']
    ]);
};

// The `app.shell` answer as facts; what has no value on this system is left out.
norvo.shellFacts = function(s) {
    if (!s)
        return plain(s);
    function path(p) {
        return p ? el('code', {text: p}) : undefined;
    }
    return facts([
        ['Version', s.version + (s.commit ? ' (' + s.commit + ')' : '')],
        [
            'Build',
            s.kind === 'release' ? 'Release' :
                s.kind === 'dev' ? 'Development build' :
                                   words(s.kind || 'unknown')
        ],
        ['Local changes', s.dirty ? 'Yes: built from a changed checkout' : undefined],
        ['Config folder', path(s.config_dir)], ['Log file', path(s.log)],
        ['Desktop helper', words(s.helper || 'unknown')],
        ['Machine service', s.machine_label ? el('code', {text: s.machine_label}) : undefined],
        [
            'Machine program',
            state(s.machine_running ? 'ok' : 'off', s.machine_running ? 'Running' : 'Not running')
        ],
        ['Program file', path(s.executable)], ['Bundle', path(s.bundle)],
        ['Bundle identifier', s.bundle_id || undefined],
        ['Start at login', s.login_agent ? (s.login_agent.installed ? 'Yes' : 'No') : undefined],
        ['Command line', s.cli_note || undefined],
        ['Protocols', 'control ' + s.control_protocol + ', helper ' + s.helper_protocol]
    ]);
};

// ---- Usage over time --------------------------------------------------------------------

// One bucket's tokens: the five counts are apart (output does not hold reasoning).
function bucketTokens(b) {
    var t = (b && b.tokens) || {};
    return (t.input_uncached || 0) + (t.cache_read || 0) + (t.cache_write || 0) + (t.output || 0) +
        (t.reasoning || 0);
}

// The periods of a picture, oldest first: the last seven local days, or the last 24 hours.
norvo.usagePeriods = function(kind, nowMs) {
    var out = [];
    if (kind === 'days') {
        var day = new Intl.DateTimeFormat(undefined, {weekday: 'short', day: 'numeric'});
        var today = new Date(nowMs);
        today.setHours(0, 0, 0, 0);
        for (var i = 6; i >= 0; i--) {
            var start = new Date(today);
            start.setDate(today.getDate() - i);
            var end = new Date(start);
            end.setDate(start.getDate() + 1);
            out.push({start: start.getTime(), end: end.getTime(), label: day.format(start)});
        }
    } else {
        var hour = new Intl.DateTimeFormat(undefined, {hour: '2-digit', minute: '2-digit'});
        var now = Math.floor(nowMs / 3600000) * 3600000;
        for (var j = 23; j >= 0; j--) {
            var at = now - j * 3600000;
            out.push({start: at, end: at + 3600000, label: hour.format(new Date(at))});
        }
    }
    return out;
};

// The `usage.get` answer summed by period and agent: {agents, cells[period][agent] =
// {tokens, cost}}, cost in US dollars where the buckets report it in micro-dollars.
norvo.usageSeries = function(usage, periods) {
    var agents = [];
    var cells = periods.map(function() {
        return {};
    });
    ((usage && usage.slices) || []).forEach(function(s) {
        var ms = s.hour * 1000;
        for (var i = 0; i < periods.length; i++) {
            if (ms < periods[i].start || ms >= periods[i].end)
                continue;
            if (agents.indexOf(s.agent) < 0)
                agents.push(s.agent);
            var c = cells[i][s.agent] || (cells[i][s.agent] = {tokens: 0, cost: null});
            (s.buckets || []).forEach(function(b) {
                c.tokens += bucketTokens(b);
                if (b.cost_reported && b.cost_reported.unit === 'micro_usd')
                    c.cost = (c.cost || 0) + b.cost_reported.amount / 1e6;
            });
            break;
        }
    });
    agents.sort();
    return {agents: agents, cells: cells};
};

norvo.SERIES_COLOURS = 6;

function svg(tag, attrs, children) {
    var node = document.createElementNS('http://www.w3.org/2000/svg', tag);
    Object.keys(attrs || {}).forEach(function(k) {
        if (k === 'text')
            node.textContent = attrs[k];
        else
            node.setAttribute(k, attrs[k]);
    });
    (children || []).forEach(function(c) {
        node.appendChild(c);
    });
    return node;
}

// A round top for the axis: 1, 2 or 5 times a power of ten.
function roundUp(n) {
    if (n <= 0)
        return 1;
    var p = Math.pow(10, Math.floor(Math.log10(n)));
    var steps = [1, 2, 5, 10];
    for (var i = 0; i < steps.length; i++)
        if (steps[i] * p >= n)
            return steps[i] * p;
    return 10 * p;
}

function money(dollars) {
    return new Intl.NumberFormat(undefined, {style: 'currency', currency: 'USD'}).format(dollars);
}
norvo.money = money;

// One measure of each period as stacked bars, one colour and one legend entry per agent;
// `order` gives each agent its colour across pictures. `measure` is 'tokens' (the default) or
// 'cost'.
norvo.usageChart = function(title, periods, series, order, measure) {
    measure = measure || 'tokens';
    function amount(cell) {
        return (cell && cell[measure]) || 0;
    }
    function said(n) {
        return measure === 'cost' ? money(n) : count(n) + ' tokens';
    }
    var width = 560, height = 220, left = 52, right = 8, top = 12, bottom = 28;
    var totals = series.cells.map(function(c) {
        return Object.keys(c).reduce(function(sum, a) {
            return sum + amount(c[a]);
        }, 0);
    });
    var top_value = roundUp(Math.max.apply(null, totals.concat([0])));
    var plotW = width - left - right, plotH = height - top - bottom;
    var step = plotW / periods.length;
    var compact = new Intl.NumberFormat(undefined, {notation: 'compact'});
    var chart = svg(
        'svg',
        {class: 'chart', viewBox: '0 0 ' + width + ' ' + height, role: 'img', 'aria-label': title},
        [svg('title', {text: title})]);
    [0, 0.5, 1].forEach(function(f) {
        var y = top + plotH - f * plotH;
        chart.appendChild(svg('line', {class: 'grid', x1: left, x2: width - right, y1: y, y2: y}));
        chart.appendChild(svg('text', {
            class: 'axis',
            x: left - 6,
            y: y + 4,
            'text-anchor': 'end',
            text: measure === 'cost' ? money(f * top_value) : compact.format(f * top_value)
        }));
    });
    var every = periods.length > 12 ? 4 : 1;
    periods.forEach(function(p, i) {
        var x = left + i * step + step * 0.15;
        var y = top + plotH;
        series.agents.forEach(function(agent) {
            var cell = series.cells[i][agent];
            if (!amount(cell))
                return;
            var h = amount(cell) / top_value * plotH;
            y -= h;
            chart.appendChild(
                svg('rect', {
                    class: 'bar series-' + (order.indexOf(agent) % norvo.SERIES_COLOURS),
                    x: x.toFixed(1),
                    y: y.toFixed(1),
                    width: (step * 0.7).toFixed(1),
                    height: h.toFixed(1),
                    'data-agent': agent
                },
                    [svg('title', {text: agent + ', ' + p.label + ': ' + said(amount(cell))})]));
        });
        if (i % every === 0 || i === periods.length - 1) {
            chart.appendChild(svg('text', {
                class: 'axis',
                x: (left + i * step + step / 2).toFixed(1),
                y: height - 8,
                'text-anchor': 'middle',
                text: p.label
            }));
        }
    });
    var legend = el('ul', {class: 'legend'}, series.agents.map(function(agent) {
        return el('li', {}, [
            el('span', {
                class: 'swatch series-' + (order.indexOf(agent) % norvo.SERIES_COLOURS),
                'aria-hidden': 'true'
            }),
            el('span', {text: agent})
        ]);
    }));
    return el('figure', {class: 'chart-box'}, [chart, legend]);
};

// Whether any bucket of the series reported a cost in dollars.
norvo.usageHasCost = function(series) {
    return series.cells.some(function(c) {
        return Object.keys(c).some(function(a) {
            return c[a].cost !== null;
        });
    });
};

// Each agent's sums over the answer's slices: tokens, requests, and cost where reported.
norvo.usageByAgent = function(usage) {
    var by = {};
    ((usage && usage.slices) || []).forEach(function(s) {
        var a = by[s.agent] || (by[s.agent] = {agent: s.agent, tokens: 0, requests: 0, cost: null});
        (s.buckets || []).forEach(function(b) {
            a.tokens += bucketTokens(b);
            a.requests += b.requests || 0;
            if (b.cost_reported && b.cost_reported.unit === 'micro_usd')
                a.cost = (a.cost || 0) + b.cost_reported.amount / 1e6;
        });
    });
    return Object.keys(by).sort().map(function(k) {
        return by[k];
    });
};

// The same numbers as a table: one row a period, one column an agent, the total, and the cost
// where any bucket reported one.
norvo.usageTable = function(title, periodWord, periods, series) {
    var costs = norvo.usageHasCost(series);
    var columns = [{
        label: periodWord,
        cell: function(i) {
            return periods[i].label;
        }
    }];
    series.agents.forEach(function(agent) {
        columns.push({
            label: agent,
            num: true,
            cell: function(i) {
                var c = series.cells[i][agent];
                return c ? count(c.tokens) : '0';
            }
        });
    });
    columns.push({
        label: 'All agents',
        num: true,
        cell: function(i) {
            var c = series.cells[i];
            return count(Object.keys(c).reduce(function(sum, a) {
                return sum + c[a].tokens;
            }, 0));
        }
    });
    if (costs) {
        columns.push({
            label: 'Cost',
            num: true,
            cell: function(i) {
                var c = series.cells[i];
                var known = Object.keys(c).filter(function(a) {
                    return c[a].cost !== null;
                });
                return known.length ? money(known.reduce(function(sum, a) {
                    return sum + c[a].cost;
                }, 0)) : null;
            }
        });
    }
    return table(
        title, columns, periods.map(function(p, i) {
            return i;
        }),
        true);
};

// ---- What a section says when it has nothing to show --------------------------------------

norvo.LOADING = 'Loading: asking the machine program; this takes a moment.';
norvo.MACHINE_DOWN =
    'The machine program is not running, so there is nothing to show here yet. Start it with ' +
    '“systemctl --user start norvo-machine” in a terminal, or press Restart the machine program.';
norvo.SIGNED_OUT =
    'This computer needs to be signed in before agents can reach it: enter your email in the ' +
    'sign-in form above and then the code we send you, or run “norvo setup” in a terminal.';

// One sentence (and the button that does what it says) for an error a section got.
function problem(error) {
    var box = el('div', {class: 'problem', role: 'status'});
    if (error && error.code === 'machine_down') {
        box.appendChild(el('p', {class: 'sentence', text: norvo.MACHINE_DOWN}));
        box.appendChild(button('Restart the machine program', function() {
            if (norvo.page)
                norvo.page.act('app.restart_agent', {}, 'Could not restart the machine program')
                    .catch(function() {});
        }));
        return box;
    }
    box.appendChild(
        el('p', {class: 'error', text: (error && (error.message || error.code)) || ''}));
    return box;
}
norvo.problem = problem;

// The sentence of an empty list: what it means and what makes something appear.
function empty(text) {
    return el('p', {class: 'empty sentence', text: text});
}
norvo.empty = empty;

// A titled section whose body shows one query's answer or its error; until the first answer
// it says that it is loading.
norvo.section = function(parent, title) {
    var body =
        el('div', {class: 'body'}, [el('p', {class: 'loading sentence', text: norvo.LOADING})]);
    var section = el('section', {}, [el('h2', {text: title}), body]);
    parent.appendChild(section);
    return {
        node: section,
        body: body,
        show: function(value, error, draw) {
            body.textContent = '';
            if (error) {
                body.appendChild(problem(error));
                return;
            }
            body.appendChild(draw ? draw(value) : plain(value));
        }
    };
};

function button(label, onclick) {
    return el('button', {type: 'button', text: label, onclick: onclick});
}
norvo.button = button;

// The app's `app.signin.needed` answer is the record {"needed": bool}; anything else (no answer
// yet, or a shape this page does not know) asks for no sign-in.
function signinNeeded(value) {
    return !!value && typeof value === 'object' && value.needed === true;
}
norvo.signinNeeded = signinNeeded;

// ---- The agent dock ---------------------------------------------------------------------

// Terminal output as plain text: escape sequences and other control characters dropped.
norvo.plainTerminal = function(text) {
    return text.replace(/\x1b\][^\x07\x1b]*(\x07|\x1b\\)?/g, '')
        .replace(/\x1b\[[0-?]*[ -\/]*[@-~]/g, '')
        .replace(/\x1b[P^_][^\x1b]*(\x1b\\)?/g, '')
        .replace(/\x1b[ -\/]+[0-~]/g, '')
        .replace(/\x1b[@-Z\\-_]?/g, '')
        .replace(/\r\n/g, '\n')
        .replace(/[\x00-\x08\x0b-\x1f\x7f]/g, '');
};

// One session's output as a terminal leaves its lines: a carriage return goes back to the start
// of the line, which what follows overwrites; a backspace steps back one character; "erase in
// line" clears. Other escape sequences and control characters are dropped; one cut between two
// writes is held until its end arrives.
norvo.createTerminalText = function() {
    var done = '';
    var line = [];
    var col = 0;
    var held = '';
    var whole =
        /^\x1b(\[[0-?]*[ -\/]*[@-~]|\][^\x07\x1b]*(\x07|\x1b\\)|[P^_][^\x1b]*\x1b\\|[ -\/]+[0-~]|[0-OQ-Z\\`a-~])/;
    var unfinished = /^\x1b(\[[0-?]*[ -\/]*|\][^\x07\x1b]*\x1b?|[P^_][^\x1b]*\x1b?|[ -\/]*)$/;
    function put(ch) {
        while (line.length < col) line.push(' ');
        line[col] = ch;
        col++;
    }
    function escape(seq) {
        var erase = /^\x1b\[([0-2]?)K$/.exec(seq);
        if (!erase)
            return;
        if (erase[1] === '2')
            line = [];
        else if (erase[1] === '1')
            for (var k = 0; k < Math.min(col + 1, line.length); k++) line[k] = ' ';
        else
            line.length = Math.min(line.length, col);
    }
    return {
        write: function(text) {
            text = held + text;
            held = '';
            var i = 0;
            while (i < text.length) {
                var c = text[i];
                if (c === '\x1b') {
                    var rest = text.slice(i);
                    var m = whole.exec(rest);
                    if (m) {
                        escape(m[0]);
                        i += m[0].length;
                    } else if (unfinished.test(rest) && rest.length < 4096) {
                        held = rest;
                        break;
                    } else {
                        i++;
                    }
                    continue;
                }
                if (c === '\r') {
                    col = 0;
                } else if (c === '\n') {
                    done += line.join('') + '\n';
                    line = [];
                    col = 0;
                } else if (c === '\b') {
                    col = Math.max(0, col - 1);
                } else if (c === '\t' || c >= ' ' && c !== '\x7f') {
                    var code = c.charCodeAt(0);
                    if (code >= 0xd800 && code < 0xdc00 && i + 1 < text.length) {
                        c += text[++i];
                    }
                    put(c);
                }
                i++;
            }
        },
        text: function() {
            return done + line.join('');
        }
    };
};

// Base64 chunks of one byte stream as text: a character cut between two chunks comes out whole
// with the second. Called without data at the stream's end, it gives what was left.
norvo.createStreamDecoder = function() {
    var decoder = new TextDecoder('utf-8');
    return function(data) {
        if (data === undefined)
            return decoder.decode();
        try {
            var bytes = atob(data);
            var array = new Uint8Array(bytes.length);
            for (var i = 0; i < bytes.length; i++) array[i] = bytes.charCodeAt(i);
            return decoder.decode(array, {stream: true});
        } catch (e) {
            return '';
        }
    };
};

function decodeBase64(data) {
    try {
        var bytes = atob(data);
        var array = new Uint8Array(bytes.length);
        for (var i = 0; i < bytes.length; i++) array[i] = bytes.charCodeAt(i);
        return new TextDecoder('utf-8').decode(array);
    } catch (e) {
        return '';
    }
}
norvo.decodeBase64 = decodeBase64;

// A dock preset's state in words.
norvo.PRESET_STATES = {
    available: ['ok', 'Installed'],
    missing: ['off', 'Not installed'],
    namesake: ['warn', 'Another program has taken its name'],
    broken: ['bad', 'Installed but does not start'],
    outdated: ['warn', 'Out of date']
};
function presetState(name) {
    var known = norvo.PRESET_STATES[name];
    return known ? state(known[0], known[1]) : state('off', words(name || 'unknown'));
}

function createDock(bridge, refresher, root) {
    var state = {open: false, session: null, presets: false};
    // The session's byte stream and screen, made new for each session.
    var stream = {decode: norvo.createStreamDecoder(), screen: norvo.createTerminalText()};
    var presets = el('div', {class: 'presets'});
    var output = el('pre', {id: 'dock-output'});
    var input = el('input', {
        id: 'dock-input',
        type: 'text',
        autocomplete: 'off',
        placeholder: 'Type a line for the agent'
    });
    var links = el('div', {class: 'links'});
    var note = el('p', {class: 'note'});
    var panel = el('aside', {id: 'dock', hidden: 'hidden'}, [
        el('h2', {text: 'Agent dock'}), presets, output, input, links, note,
        button(
            'Close the dock',
            function() {
                close();
            })
    ]);
    root.appendChild(panel);

    function say(text) {
        note.textContent = text;
    }

    function failed(title) {
        return function(error) {
            say(title + ': ' + (error.message || error.code));
        };
    }

    function showPresets(value, error) {
        presets.textContent = '';
        if (error) {
            presets.appendChild(el('p', {class: 'error', text: error.message}));
            return;
        }
        if (value && value.paused)
            presets.appendChild(el('p', {text: 'Access is paused: agents cannot start.'}));
        var list = (value && value.presets) || [];
        if (!list.length) {
            presets.appendChild(empty('No coding agents are known to this app.'));
            return;
        }
        presets.appendChild(table(
            'Coding agents',
            [
                {
                    label: 'Agent',
                    cell: function(p) {
                        return p.label;
                    }
                },
                {
                    label: 'State',
                    cell: function(p) {
                        return presetState(p.state);
                    }
                },
                {
                    label: 'Action',
                    cell: function(p) {
                        if (p.state === 'available') {
                            return button('Start ' + p.label, function() {
                                start(p.clientId);
                            });
                        }
                        return button('Copy install command', function() {
                            bridge.call('dock.copy_install', {clientId: p.clientId})
                                .then(function() {
                                    say('Install command copied.');
                                }, failed('Could not copy the install command'));
                        });
                    }
                }
            ],
            list));
    }

    function size() {
        var cols = Math.max(20, Math.min(400, Math.floor((output.clientWidth || 640) / 8)));
        var rows = Math.max(5, Math.min(200, Math.floor((output.clientHeight || 320) / 16)));
        return {cols: cols, rows: rows};
    }

    function start(clientId) {
        var s = size();
        return bridge.call('dock.open', {clientId: clientId, cols: s.cols, rows: s.rows})
            .then(function(opened) {
                state.session = opened.id;
                state.size = s;
                stream = {decode: norvo.createStreamDecoder(), screen: norvo.createTerminalText()};
                output.textContent = '';
                say('Started ' + opened.clientId + ' in ' + opened.cwd);
                input.focus({preventScroll: true});
            }, failed('Could not start the agent'));
    }

    function open() {
        if (!state.open) {
            state.open = true;
            panel.removeAttribute('hidden');
            if (state.presets)
                refresher.askAgain(['dock.presets']);
            else
                refresher.query('dock.presets', {}, showPresets);
            state.presets = true;
        }
        bridge.resize(true);
    }

    function close() {
        if (state.session !== null) {
            bridge.call('dock.close', {id: state.session})
                .catch(failed('Could not close the session'));
            state.session = null;
        }
        state.open = false;
        panel.setAttribute('hidden', 'hidden');
        bridge.resize(false);
    }

    input.addEventListener('keydown', function(e) {
        if (e.key !== 'Enter' || state.session === null)
            return;
        var line = input.value;
        input.value = '';
        bridge.call('dock.write', {id: state.session, data: line + '\r'})
            .catch(failed('Could not send the line'));
    });

    window.addEventListener('resize', function() {
        if (state.session === null)
            return;
        var s = size();
        if (state.size && s.cols === state.size.cols && s.rows === state.size.rows)
            return;
        state.size = s;
        bridge.call('dock.resize', {id: state.session, cols: s.cols, rows: s.rows})
            .catch(function() {});
    });

    refresher.on('dock', function(event) {
        if (event.id !== state.session)
            return;
        if (event.event === 'dock.data') {
            var decoded = stream.decode(event.data);
            stream.screen.write(decoded);
            output.textContent = stream.screen.text();
            var found = norvo.plainTerminal(decoded).match(/https?:\/\/[^\s"'<>]+/g);
            if (found) {
                var uri = found[found.length - 1];
                links.textContent = '';
                links.appendChild(button('Open ' + uri, function() {
                    bridge.call('dock.link', {uri: uri}).catch(failed('Could not open the link'));
                }));
            }
        } else {
            stream.screen.write(stream.decode());
            output.textContent = stream.screen.text();
            say('The session ended' + (event.code === null ? '.' : ' with ' + event.code + '.'));
            state.session = null;
        }
    });

    // The next page has no dock open: the window goes back to its width as the page leaves.
    window.addEventListener('pagehide', function() {
        if (state.open)
            bridge.resize(false);
    });

    refresher.on('shown', function() {
        if (state.open)
            bridge.resize(true);
    });

    return {open: open, close: close, start: start, state: state};
}
norvo.createDock = createDock;

// Reads `dock` from the address: opens the dock (and starts its agent once), then takes the
// parameter out of the address, keeping the others.
norvo.takeDockParameter = function(loc, history) {
    var params = new URLSearchParams(loc.search);
    if (!params.has('dock'))
        return null;
    var agent = params.get('dock');
    params.delete('dock');
    var rest = params.toString();
    history.replaceState(history.state, '', loc.pathname + (rest ? '?' + rest : '') + loc.hash);
    return {agent: agent};
};

// ---- The frame --------------------------------------------------------------------------

function sidebar(current) {
    var nav = el('nav', {id: 'sidebar'});
    var groups = {};
    norvo.PAGES.forEach(function(p) {
        if (!p.sidebar)
            return;
        if (!groups[p.group]) {
            groups[p.group] = el('ul');
            nav.appendChild(groups[p.group]);
        }
        var a = el('a', {href: p.path, text: p.label});
        if (p.key === current)
            a.setAttribute('aria-current', 'page');
        groups[p.group].appendChild(el('li', {}, [a]));
    });
    nav.appendChild(button('Quit norvo', function() {
        norvo.bridge.call('app.quit', {}).catch(function() {});
    }));
    return nav;
}

// Writes `text` into `node` only when it differs: written anew, the text is a new node, and a
// click pressed on the old one never comes.
function setText(node, text) {
    if (node.textContent !== text)
        node.textContent = text;
}

function statusLine(refresher, page) {
    var dot = el('span', {id: 'status-dot', class: 'dot', 'aria-hidden': 'true'});
    dot.style.backgroundColor = norvo.LIGHTS.grey;
    dot.textContent = norvo.LIGHT_SYMBOLS.grey;
    var headline = el('span', {id: 'status-headline', text: ''});
    var version = el('span', {id: 'status-version', class: 'version'});
    var pause = button('Pause access', function() {});
    var bar = el('header', {id: 'status', class: 'strip'}, [dot, headline, version, pause]);
    var paused = false;
    pause.addEventListener('click', function() {
        refresher
            .act(
                paused ? 'control.resume' : 'control.pause', {},
                paused ? 'Could not resume' : 'Could not pause')
            .catch(function() {});
    });
    bar.addEventListener('mousedown', function(e) {
        if (e.button === 0 && e.target === bar)
            norvo.bridge.drag();
    });
    refresher.query('app.status', {}, function(value, error) {
        if (error) {
            dot.style.backgroundColor = norvo.LIGHTS.grey;
            dot.setAttribute('data-light', 'grey');
            setText(dot, norvo.LIGHT_SYMBOLS.grey);
            setText(headline, error.message);
            page.status = null;
            return;
        }
        var light = norvo.LIGHTS[value.light] ? value.light : 'grey';
        dot.style.backgroundColor = norvo.LIGHTS[light];
        dot.setAttribute('data-light', light);
        setText(dot, norvo.LIGHT_SYMBOLS[light]);
        setText(headline, value.reachable ? value.headline : value.error || value.headline);
        setText(version, value.version_line || '');
        paused = !!(value.status && value.status.paused);
        setText(pause, paused ? 'Resume access' : 'Pause access');
        page.status = value;
    });
    return bar;
}

function notices(refresher, fail) {
    var box = el('div', {id: 'notices'});
    var banner = el('div', {id: 'banner'});
    var terms = el('div', {id: 'terms'});
    var signin = el('div', {id: 'signin'});
    var star = el('div', {id: 'star'});
    box.appendChild(banner);
    box.appendChild(terms);
    box.appendChild(signin);
    box.appendChild(star);

    refresher.query('app.permissions', {}, function(value) {
        banner.textContent = '';
        var b = value && value.banner;
        if (!b)
            return;
        banner.appendChild(el('strong', {text: b.title}));
        banner.appendChild(el('p', {text: b.text}));
        banner.appendChild(button('Dismiss', function() {
            refresher.act('app.dismiss_banner', {}, 'Could not dismiss the notice')
                .catch(function() {});
        }));
    });

    refresher.query('app.agreement', {}, function(value) {
        terms.textContent = '';
        if (!value || !value.required || value.accepted)
            return;
        terms.appendChild(el('p', {text: 'Please read and accept the terms to go on.'}));
        terms.appendChild(button('Read the terms', function() {
            refresher.act('app.open_legal', {which: 'agreement'}, 'Could not open the terms')
                .catch(function() {});
        }));
        terms.appendChild(button('Accept', function() {
            refresher
                .act('app.agreement.accept', {version: value.version}, 'Could not accept the terms')
                .then(
                    function() {
                        refresher.askAgain(['app.agreement']);
                    },
                    function() {});
        }));
    });

    var email = '';
    function signinForm(step, attempt) {
        signin.textContent = '';
        signin.appendChild(el('h2', {text: 'Sign this computer in'}));
        var field = el('input', {type: step === 'email' ? 'email' : 'text', id: 'signin-' + step});
        var label = step === 'email' ? 'Your email' :
            step === 'code'          ? 'The code we sent to ' + email :
                                       'Your second-factor code';
        signin.appendChild(el('label', {text: label}, [field]));
        signin.appendChild(button(step === 'email' ? 'Send the code' : 'Sign in', function() {
            var text = field.value.trim();
            if (step === 'email') {
                refresher.act('app.signin.email', {email: text}, 'Could not send the code')
                    .then(
                        function() {
                            email = text;
                            signinForm('code');
                        },
                        function() {});
            } else if (step === 'code') {
                refresher.act('app.signin.code', {email: email, code: text}, 'Could not sign in')
                    .then(
                        function(answer) {
                            if (answer && answer.state === 'second_factor')
                                signinForm('second', answer.attempt);
                            else
                                refresher.askAgain(['app.signin.needed', 'app.status']);
                        },
                        function() {});
            } else {
                refresher
                    .act(
                        'app.signin.second_factor', {attempt: attempt || '', code: text},
                        'Could not sign in')
                    .then(
                        function() {
                            refresher.askAgain(['app.signin.needed', 'app.status']);
                        },
                        function() {});
            }
        }));
    }
    refresher.query('app.signin.needed', {}, function(value) {
        if (signinNeeded(value)) {
            if (!signin.firstChild)
                signinForm('email');
        } else {
            signin.textContent = '';
        }
    });

    refresher.query('app.star', {}, function(value) {
        star.textContent = '';
        if (!value || value.done || (value.days || 0) < 3)
            return;
        var today = Math.floor(Date.now() / 86400000);
        if (value.snoozed_until !== null && value.snoozed_until !== undefined &&
            today < value.snoozed_until)
            return;
        star.appendChild(el('p', {text: 'Is norvo useful to you? A star helps others find it.'}));
        star.appendChild(button('Star the repository', function() {
            refresher.act('app.open_link', {which: 'repository'}, 'Could not open the repository')
                .then(function() {
                    var saved = Object.assign({}, value, {done: true});
                    return refresher.act('app.star.save', saved, 'Could not remember that');
                })
                .then(
                    function() {
                        star.textContent = '';
                    },
                    function() {});
        }));
        star.appendChild(button('Later', function() {
            var saved =
                Object.assign({}, value, {asks: (value.asks || 0) + 1, snoozed_until: today + 7});
            refresher.act('app.star.save', saved, 'Could not remember that')
                .then(
                    function() {
                        star.textContent = '';
                    },
                    function() {});
        }));
    });
    return box;
}

function failureLine() {
    var line = el('p', {id: 'failure', class: 'error', role: 'alert'});
    return {
        node: line,
        show: function(title, error) {
            line.textContent =
                title + ': ' + ((error && error.message) || (error && error.code) || '');
        }
    };
}

// Starts a page: `key` names it in the page table (or 'stage' / 'not-found'); `setup(page)`
// draws its own part into `page.main`.
norvo.start = function(key, setup) {
    var failure = failureLine();
    var bridge = (norvo.bridge = norvo.createBridge(window, norvo.CALL_LIMIT_MS));
    var refresher = norvo.createRefresher(bridge, document, failure.show);
    var main = el('main', {id: 'page'});
    var page = (norvo.page = {
        key: key,
        bridge: bridge,
        refresher: refresher,
        main: main,
        query: refresher.query,
        act: refresher.act,
        failure: failure,
        status: null
    });
    function build() {
        var entry = norvo.PAGES.filter(function(p) {
            return p.key === key;
        })[0];
        if (entry) {
            document.body.appendChild(sidebar(key));
            var strip = statusLine(refresher, page);
            document.body.appendChild(strip);
            // The page scrolls in its own column, so the sidebar, the status line and the dock
            // stay in view.
            var content = el('div', {id: 'content'});
            content.appendChild(notices(refresher));
            content.appendChild(failure.node);
            document.title = entry.label + ' · norvo';
            main.appendChild(el('h1', {text: entry.label}));
            content.appendChild(main);
            document.body.appendChild(content);
            var dock = (page.dock = createDock(bridge, refresher, document.body));
            strip.appendChild(button('Agent dock', function() {
                dock.open();
            }));
            var asked =
                entry.sidebar ? norvo.takeDockParameter(window.location, window.history) : null;
            if (asked) {
                dock.open();
                if (asked.agent)
                    dock.start(asked.agent);
            }
        } else {
            document.body.appendChild(failure.node);
            document.body.appendChild(main);
        }
        setup(page);
    }
    if (document.readyState === 'loading')
        document.addEventListener('DOMContentLoaded', build);
    else
        build();
    return page;
};

// A list section for one query, with optional buttons for each item.
norvo.listing = function(page, title, method, params, draw) {
    var s = norvo.section(page.main, title);
    page.query(method, params, function(value, error) {
        s.show(value, error, draw);
    });
    return s;
};
})();
