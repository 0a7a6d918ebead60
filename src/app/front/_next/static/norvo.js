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
        log: function(text) {
            try {
                post({kind: 'log', text: String(text)});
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
    var handlers = {dock: [], shown: [], stage: [], quit: []};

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
        if (name === 'quit.asked') {
            handlers.quit.forEach(function(fn) {
                fn(event);
            });
            return;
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
        // The button that was pressed last, when it is still on the page, is where the failure
        // is shown: next to the action, in view.
        act: function(method, params, title) {
            var origin = norvo.pressed();
            if (onFailure && onFailure.clear)
                onFailure.clear(origin);
            return bridge.call(method, params)
                .then(
                    function(value) {
                        askAgain(norvo.TOUCHES[method] || []);
                        return value;
                    },
                    function(error) {
                        if (onFailure)
                            onFailure(title, error, origin);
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
    pipe: 'Background',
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

// The machine's tools in words; a tool not listed shows its own name.
norvo.TOOL_WORDS = {
    agent_cancel: 'Stop an agent run',
    agent_list: 'List the coding agents',
    agent_prompt: 'Ask a coding agent',
    agent_sessions: 'List agent sessions',
    app_open: 'Open an app',
    capability_call: 'Run a local tool',
    disk_clean: 'Free disk space',
    disk_usage: 'Measure disk use',
    exec_run: 'Run a command',
    fs_delete: 'Delete a file',
    fs_edit: 'Edit a file',
    fs_list: 'List a folder',
    fs_read: 'Read a file',
    fs_search: 'Search files',
    fs_stat: 'Look at a file',
    fs_upload_abort: 'Cancel an upload',
    fs_upload_begin: 'Upload a file',
    fs_upload_chunk: 'Upload a file',
    fs_upload_commit: 'Upload a file',
    fs_upload_status: 'Check an upload',
    fs_write: 'Write a file',
    key_press: 'Press keys',
    pointer_click: 'Click',
    pointer_drag: 'Drag',
    pointer_move: 'Move the pointer',
    pointer_scroll: 'Scroll',
    proc_kill: 'Stop a process',
    proc_list: 'List processes',
    screen_capture: 'Take a screenshot',
    screen_info: 'Read the screen layout',
    screen_locked: 'Check the screen lock',
    screen_stable: 'Wait for the screen',
    stage_show: 'Show a preview',
    sys_info: 'Read system facts',
    sys_metrics: 'Read system load',
    task_output: 'Read a task’s output',
    task_start: 'Start a task',
    task_stop: 'Stop a task',
    ui_act: 'Use an app’s controls',
    ui_snapshot: 'Read an app’s window',
    ui_wait: 'Wait for an app',
    window_appears: 'Wait for a window',
    window_list: 'List windows'
};

norvo.toolWords = function(tool) {
    return Object.prototype.hasOwnProperty.call(norvo.TOOL_WORDS, tool) ? norvo.TOOL_WORDS[tool] :
                                                                          tool;
};

// A paired client by its note, else by the start of its key.
norvo.shortKey = function(key) {
    key = String(key || '');
    return key.length > 12 ? key.slice(0, 8) + '…' : key;
};
norvo.pairName = function(p) {
    return p.note || 'Client ' + norvo.shortKey(p.key);
};

// A result shown beside the button that asked for it (a failure goes there too).
norvo.done = function(origin, text) {
    if (!origin || !origin.parentNode)
        return;
    var next = origin.nextElementSibling;
    var r = next && next.classList.contains('result') ? next : null;
    if (!r) {
        r = el('span', {class: 'result', role: 'status'});
        origin.parentNode.insertBefore(r, origin.nextSibling);
    }
    r.className = 'result ok';
    r.textContent = text;
};

// The ceiling's risk classes in words.
norvo.RISK_WORDS = {
    read: 'Read files',
    write: 'Change files',
    destructive: 'Delete or overwrite',
    exec: 'Run commands',
    network: 'Use the network',
    screen: 'See the screen',
    control: 'Use the mouse and keyboard',
    agent: 'Drive coding agents',
    capability: 'Use local tools'
};

norvo.riskWords = function(risks) {
    return (risks || [])
        .map(function(r) {
            return norvo.RISK_WORDS[r] || words(r);
        })
        .join(', ');
};

// The apps computer use never drives, by name; the other system's own apps are left out.
norvo.APP_NAMES = {
    '1password': '1Password',
    bitwarden: 'Bitwarden',
    keepass: 'KeePass',
    dashlane: 'Dashlane',
    lastpass: 'LastPass',
    norvo: 'norvo itself',
    'keychain access': norvo.ON_MAC ? 'Keychain Access' : null,
    keychainaccess: null
};

// An app pattern as words: "*name*" is any app whose name holds "name".
norvo.appPattern = function(pattern) {
    var m = /^\*([^*]+)\*$/.exec(pattern);
    if (!m)
        return pattern;
    var known = norvo.APP_NAMES[m[1].toLowerCase()];
    if (known !== undefined)
        return known;
    return 'apps named like “' + m[1] + '”';
};

norvo.appList = function(patterns) {
    var out = [];
    (patterns || []).forEach(function(p) {
        var w = norvo.appPattern(p);
        if (w && out.indexOf(w) < 0)
            out.push(w);
    });
    return out.join(', ');
};

// Who made a call: the agent the link named, else the server's author, else the door.
norvo.caller = function(line) {
    return line.client || line.author || line.door || null;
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

// Why a card is as it is and what to do: the host's hint, then the machine's own advice; a card
// that is not confirmed always says why.
norvo.permissionHint = function(card) {
    var said = [card.hint, card.human_action].filter(function(t) {
        return typeof t === 'string' && t;
    });
    if (!said.length && card.state === 'unknown')
        said.push('norvo has not been able to check this yet; it checks again every few seconds.');
    return said.length ? el('p', {class: 'hint', text: said.join(' ')}) : null;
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
            v.last_action ?
                el('span', {},
                   [
                       document.createTextNode(norvo.toolWords(v.last_action.tool) + ', '),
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

// The machine program's own update check (its status's `update`), where no update service
// runs beside it.
norvo.MACHINE_UPDATES = {
    up_to_date: ['ok', 'Up to date'],
    available: ['warn', 'An update is available'],
    installed: ['busy', 'Installing the update'],
    skipped: ['off', 'The last update was skipped'],
    put_back: ['warn', 'The last update was undone'],
    failed: ['bad', 'Could not check for updates']
};

function seconds(t) {
    return t > 1e12 ? t : t * 1000;
}

// The `app.update.status` answer as facts; `machine`, the machine's own update state, tells
// the story where no update service runs here, so that the page says one thing.
norvo.updateFacts = function(u, machine) {
    if (!u)
        return plain(u);
    var a = norvo.AVAILABILITY[u.availability] || ['off', words(u.availability || 'unknown')];
    var installed = u.installed || {};
    var own = u.availability === 'unavailable' && machine && norvo.MACHINE_UPDATES[machine.state];
    if (own) {
        return facts([
            ['Updates', state(own[0], own[1])],
            [
                'Why',
                machine.state === 'failed' ? (machine.error ? plainError({message: machine.error}) :
                                                              'The update server did not answer.') :
                                             undefined
            ],
            ['Available version', machine.state === 'available' ? machine.version : undefined],
            ['Installed version', installed.version || undefined],
            ['How updates come', 'The machine program checks for them itself.'],
            ['Last checked', machine.checked_at ? when(seconds(machine.checked_at), true) : 'Never']
        ]);
    }
    return facts([
        ['Updates', state(a[0], a[1])],
        ['What norvo says', u.availability === 'unavailable' ? undefined : u.message || undefined],
        ['Installed version', installed.version || undefined],
        ['Update channel', u.channel ? words(u.channel) : undefined],
        ['Available version', u.candidate ? u.candidate.version : undefined],
        ['Last checked', u.checked_at ? when(seconds(u.checked_at), true) : 'Never']
    ]);
};

// The Updates section: the update service's answer beside the machine's own check.
norvo.updatesSection = function(page) {
    var section = norvo.section(page.main, 'Updates');
    var got = {value: null, error: null, machine: null, asked: false};
    function draw() {
        if (!got.asked)
            return;
        section.show(got.value, got.error, function(u) {
            return norvo.updateFacts(u, got.machine);
        });
    }
    page.query('app.update.status', {}, function(value, error) {
        got.value = value;
        got.error = error;
        got.asked = true;
        draw();
    });
    page.query('app.status', {}, function(value) {
        got.machine = (value && value.status && value.status.update) || null;
        draw();
    });
    return section;
};

// The host's helper sentence as it is, with the socket's path (from its first slash) as code.
function helperLine(text) {
    if (!text)
        return el('span', {class: 'none', text: 'Unknown'});
    var at = text.indexOf('/');
    if (at < 0)
        return el('span', {text: text});
    var tail = /[).,;]*$/.exec(text.slice(at))[0];
    var path = text.slice(at, text.length - tail.length);
    return el('span', {}, [
        document.createTextNode(text.slice(0, at)), el('code', {text: path}),
        document.createTextNode(tail)
    ]);
}
norvo.helperLine = helperLine;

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
        ['Desktop helper', helperLine(s.helper)],
        ['Machine service', s.machine_label ? el('code', {text: s.machine_label}) : undefined],
        [
            'Machine program',
            state(s.machine_running ? 'ok' : 'off', s.machine_running ? 'Running' : 'Not running')
        ],
        ['Program file', path(s.executable)], ['Bundle', path(s.bundle)],
        ['Bundle identifier', s.bundle_id || undefined],
        ['Start at login', s.login_agent ? (s.login_agent.installed ? 'Yes' : 'No') : undefined],
        ['Command line', s.cli_note || undefined],
        [
            'Link versions',
            'machine program ' + s.control_protocol + ', desktop helper ' + s.helper_protocol
        ]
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

// The width a chart is laid out for: the page column's, within bounds, so that its text keeps
// the page's size instead of being scaled with the picture.
norvo.chartWidth = function() {
    var c = document.getElementById('content');
    var w = c ? c.clientWidth - 72 : 560;
    return Math.max(260, Math.min(560, Math.floor(w)));
};

// One measure of each period as stacked bars, one colour and one legend entry per agent;
// `order` gives each agent its colour across pictures. `measure` is 'tokens' (the default) or
// 'cost'; `layoutWidth` the width in pixels to lay it out for (560 when not given).
norvo.usageChart = function(title, periods, series, order, measure, layoutWidth) {
    measure = measure || 'tokens';
    function amount(cell) {
        return (cell && cell[measure]) || 0;
    }
    function said(n) {
        return measure === 'cost' ? money(n) : count(n) + ' tokens';
    }
    var width = layoutWidth || 560, height = 220, left = 52, right = 8, top = 12, bottom = 28;
    var totals = series.cells.map(function(c) {
        return Object.keys(c).reduce(function(sum, a) {
            return sum + amount(c[a]);
        }, 0);
    });
    var top_value = roundUp(Math.max.apply(null, totals.concat([0])));
    var plotW = width - left - right, plotH = height - top - bottom;
    var step = plotW / periods.length;
    var compact = new Intl.NumberFormat(undefined, {notation: 'compact'});
    var chart =
        svg('svg', {
            class: 'chart',
            viewBox: '0 0 ' + width + ' ' + height,
            width: width,
            height: height,
            role: 'img',
            'aria-label': title
        },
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
    // As many labels as fit at about 60 pixels apart; the last one always, ending at the plot's
    // right edge, with none too close before it.
    var fit = Math.max(2, Math.floor(plotW / 60));
    var every = Math.max(1, Math.ceil(periods.length / fit));
    var last = periods.length - 1;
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
        var labelled = i === last || (i % every === 0 && (last - i) * step >= 60);
        if (labelled) {
            var centre = left + i * step + step / 2;
            var end = i === last && centre + 30 > width - right;
            chart.appendChild(svg('text', {
                class: 'axis',
                x: (end ? width - right : centre).toFixed(1),
                y: height - 8,
                'text-anchor': end ? 'end' : 'middle',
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
// What a section says when the machine program does not answer; what to do about it is said
// once, under the status line.
norvo.MACHINE_DOWN = 'Nothing to show here while the machine program is not running.';
norvo.NOT_SET_UP_YET = 'Nothing to show here until norvo is set up on this computer.';
norvo.SIGNED_OUT =
    'This computer needs to be signed in before agents can reach it: enter your email in the ' +
    'sign-in form above and then the code we send you, or run “norvo setup” in a terminal.';

// One sentence (and the button that does what it says) for an error a section got.
function problem(error) {
    var box = el('div', {class: 'problem', role: 'status'});
    if (error && error.code === 'machine_down') {
        var unset = norvo.page && norvo.page.signedOut;
        box.appendChild(
            el('p', {class: 'sentence', text: unset ? norvo.NOT_SET_UP_YET : norvo.MACHINE_DOWN}));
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

// Output events of sessions a page does not show yet are held, this many a session, so that a
// page that takes a session up (from `dock.presets` or `dock.open`) loses none of what came
// between the answer's making and its arrival.
norvo.DOCK_HELD_EVENTS = 256;

// "Claude Code" or "Claude Code and Codex" or "Claude Code, Codex and Gemini CLI".
function andList(names) {
    if (names.length < 2)
        return names.join('');
    return names.slice(0, -1).join(', ') + ' and ' + names[names.length - 1];
}
norvo.andList = andList;

function createDock(bridge, refresher, root) {
    // `session` is the id of the session this page shows; `end` the offset in its output up to
    // which the page has drawn it. `sessions` are the running ones, as the host last listed them.
    var state = {
        open: false,
        session: null,
        end: 0,
        presets: false,
        sessions: [],
        dockPaused: false,
        machinePaused: null,
        listener: null,
        wanted: null,
        labels: {}
    };
    var held = {};
    // The session's byte stream and screen, made new for each session.
    var stream = {decode: norvo.createStreamDecoder(), screen: norvo.createTerminalText()};
    var running = el('div', {class: 'running'});
    var pausedNote = el(
        'p',
        {class: 'paused-note', hidden: 'hidden', text: 'Access is paused: agents cannot start.'});
    var presets = el('div', {class: 'presets'});
    var output = el('pre', {id: 'dock-output'});
    var input = el('input', {
        id: 'dock-input',
        type: 'text',
        autocomplete: 'off',
        placeholder: 'Type a line for the agent'
    });
    var links = el('div', {class: 'links'});
    var note = el('p', {class: 'note', role: 'status'});
    var stop = button('Stop the agent', function() {
        if (state.session !== null)
            stopSession(state.session);
    });
    stop.hidden = true;
    var panel = el('aside', {id: 'dock', hidden: 'hidden'}, [
        el('h2', {text: 'Agent dock'}), running, pausedNote, presets, output, input, links, note,
        el('div', {class: 'dock-actions'},
           [
               stop,
               button(
                   'Close the dock',
                   function() {
                       close();
                   })
           ])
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

    function labelOf(s) {
        return s.label || s.clientId || 'The agent';
    }

    function shown() {
        return state.sessions.filter(function(s) {
            return s.id === state.session;
        })[0];
    }

    // The notice follows the machine's own state when the page knows it, and the dock's flag
    // (which the app sets from the machine's state a moment later) before that.
    function drawPaused() {
        var paused = state.machinePaused === null ? state.dockPaused : state.machinePaused;
        if (paused)
            pausedNote.removeAttribute('hidden');
        else
            pausedNote.setAttribute('hidden', 'hidden');
    }

    // The running sessions, one line each: the one shown here, and a way to show or stop any
    // other.
    function drawRunning() {
        running.textContent = '';
        if (state.listener)
            state.listener(state.sessions.length);
        state.sessions.forEach(function(s) {
            var here = s.id === state.session;
            var line = el('p', {class: 'session' + (here ? ' shown' : '')}, [
                el('strong', {text: labelOf(s)}),
                document.createTextNode(here ? ' runs here' : ' runs'),
                s.cwd ? document.createTextNode(' in ') : null,
                s.cwd ? el('code', {text: s.cwd}) : null,
                s.started ? document.createTextNode(', started ') : null,
                s.started ? when(s.started, true) : null, document.createTextNode('.')
            ]);
            if (!here) {
                line.appendChild(button('Show', function() {
                    show(s.id);
                }));
                line.appendChild(button('Stop ' + labelOf(s), function() {
                    stopSession(s.id);
                }));
            }
            running.appendChild(line);
        });
    }

    function drawOutput() {
        output.textContent = stream.screen.text();
        output.scrollTop = output.scrollHeight;
    }

    function take(event) {
        if (typeof event.at === 'number' && event.at < state.end)
            return;  // already drawn from the session's kept output
        var decoded = stream.decode(event.data);
        stream.screen.write(decoded);
        drawOutput();
        var found = norvo.plainTerminal(decoded).match(/https?:\/\/[^\s"'<>]+/g);
        if (found) {
            var uri = found[found.length - 1];
            links.textContent = '';
            links.appendChild(button('Open ' + uri, function() {
                bridge.call('dock.link', {uri: uri}).catch(failed('Could not open the link'));
            }));
        }
    }

    // Shows session `s` ({id, output, end, ...}): its kept output, then what came after it.
    function attach(s, started) {
        state.session = s.id;
        state.end = 0;
        stream = {decode: norvo.createStreamDecoder(), screen: norvo.createTerminalText()};
        links.textContent = '';
        if (s.output)
            stream.screen.write(stream.decode(s.output));
        state.end = s.end || 0;
        var later = held[s.id] || [];
        delete held[s.id];
        later.forEach(take);
        drawOutput();
        stop.textContent = 'Stop ' + labelOf(s);
        stop.hidden = false;
        say(started ? 'Started ' + labelOf(s) + ' in ' + s.cwd + '.' :
                      'Type a line below for ' + labelOf(s) + ', or stop it.');
        drawRunning();
    }

    // Shows another running session: the next list brings its kept output.
    function show(id) {
        state.wanted = id;
        refresher.askAgain(['dock.presets']);
    }

    function stopSession(id) {
        bridge.call('dock.close', {id: id}).then(function() {
            var s = state.sessions.filter(function(x) {
                return x.id === id;
            })[0];
            say('Stopping ' + (s ? labelOf(s) : 'the agent') + '…');
        }, failed('Could not stop the agent'));
    }

    function showPresets(value, error) {
        presets.textContent = '';
        if (error) {
            presets.appendChild(el('p', {class: 'error', text: error.message}));
            return;
        }
        state.dockPaused = !!(value && value.paused);
        drawPaused();
        state.sessions = (value && value.sessions) || [];
        var listed = state.sessions.filter(function(s) {
            return s.id === state.session;
        })[0];
        var wanted = state.sessions.filter(function(s) {
            return s.id === state.wanted;
        })[0];
        state.wanted = null;
        if (wanted && wanted.id !== state.session) {
            attach(wanted, false);
        } else if (!listed && state.session === null && state.sessions.length) {
            // A session runs that this page does not show yet: it is shown at once, so that no
            // agent runs out of the owner's sight.
            attach(state.sessions[state.sessions.length - 1], false);
            open();
            input.focus({preventScroll: true});
        } else {
            drawRunning();
        }
        var list = (value && value.presets) || [];
        list.forEach(function(p) {
            state.labels[p.clientId] = p.label;
        });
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
                state.size = s;
                attach(
                    {
                        id: opened.id,
                        clientId: opened.clientId,
                        cwd: opened.cwd,
                        label: state.labels[opened.clientId],
                        output: '',
                        end: 0
                    },
                    true);
                refresher.askAgain(['dock.presets']);
                input.focus({preventScroll: true});
            }, failed('Could not start the agent'));
    }

    function open() {
        if (!state.open) {
            state.open = true;
            panel.removeAttribute('hidden');
        }
        bridge.resize(true);
    }

    // Hides the dock; an agent in it runs on, and the status line's dock button says so.
    function close() {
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
        if (state.session === null || event.id !== state.session) {
            if (event.event === 'dock.data') {
                var list = held[event.id] || (held[event.id] = []);
                list.push(event);
                if (list.length > norvo.DOCK_HELD_EVENTS)
                    list.shift();
            } else {
                delete held[event.id];
                refresher.askAgain(['dock.presets']);
            }
            return;
        }
        if (event.event === 'dock.data') {
            take(event);
        } else {
            var s = shown();
            stream.screen.write(stream.decode());
            drawOutput();
            say((s ? labelOf(s) : 'The agent') + ' ended' +
                (event.code === null || event.code === undefined ?
                     '.' :
                     ' with exit code ' + event.code + '.'));
            state.session = null;
            stop.hidden = true;
            refresher.askAgain(['dock.presets']);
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

    // Every page asks which sessions run, so that one started on another page is shown here.
    refresher.query('dock.presets', {}, showPresets);

    return {
        open: function() {
            open();
            refresher.askAgain(['dock.presets']);
        },
        close: close,
        start: start,
        state: state,
        // The machine's own pause state from its status; null when it is not known.
        machinePaused: function(paused) {
            if (paused === state.machinePaused)
                return;
            var was = state.machinePaused;
            state.machinePaused = paused;
            drawPaused();
            if (was !== null && paused !== null)
                refresher.askAgain(['dock.presets']);
        },
        // `fn(count)` hears how many sessions run, each time the list is drawn.
        onRunning: function(fn) {
            state.listener = fn;
            fn(state.sessions.length);
        }
    };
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
        askToQuit(norvo.bridge);
    }));
    return nav;
}

// Quitting ends the agents in the dock: while one runs, the owner is asked first.
function askToQuit(bridge) {
    function quit() {
        bridge.call('app.quit', {}).catch(function() {});
    }
    bridge.call('dock.presets', {}).then(function(value) {
        var now = (value && value.sessions) || [];
        if (!now.length)
            return quit();
        quitQuestion(now, quit);
    }, quit);
}
norvo.askToQuit = askToQuit;

function quitQuestion(sessions, quit) {
    var old = document.getElementById('quit-question');
    if (old)
        old.remove();
    var names = sessions.map(function(s) {
        return s.label || s.clientId;
    });
    var one = sessions.length === 1;
    var box;
    var keep = button(one ? 'Keep it running' : 'Keep them running', function() {
        box.remove();
    });
    var go = button(one ? 'Quit and stop the agent' : 'Quit and stop the agents', function() {
        box.remove();
        quit();
    });
    box =
        el('div', {id: 'quit-question', class: 'overlay'},
           [el('div', {
               class: 'question',
               role: 'alertdialog',
               'aria-modal': 'true',
               'aria-labelledby': 'quit-title',
               'aria-describedby': 'quit-text'
           },
               [
                   el('h2', {id: 'quit-title', text: 'Quit norvo?'}), el('p', {
                       id: 'quit-text',
                       text: andList(names) + (one ? ' is' : ' are') +
                           ' still running in the agent dock. Quitting norvo stops ' +
                           (one ? 'it' : 'them') + '; the machine stays online.'
                   }),
                   el('div', {class: 'actions'}, [keep, go])
               ])]);
    box.addEventListener('keydown', function(e) {
        if (e.key === 'Escape')
            box.remove();
    });
    document.body.appendChild(box);
    keep.focus();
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
    pause.hidden = true;
    var bar = el('header', {id: 'status', class: 'strip'}, [dot, headline, version, pause]);
    var paused = false;
    var last = null;
    pause.addEventListener('click', function() {
        refresher
            .act(
                paused ? 'control.resume' : 'control.pause', {},
                paused ? 'Could not resume' : 'Could not pause')
            .catch(function() {});
    });
    // The headline stays one short phrase; what a machine that does not answer needs is said
    // below the status line, in the page (`machineDown`).
    function draw() {
        var value = last;
        if (!value || !value.reachable) {
            var word = page.signedOut ? 'Not set up yet' : 'Not running';
            setText(headline, value || page.signedOut ? word : 'Asking the machine program…');
            setText(version, value ? value.version_line || '' : '');
            pause.hidden = true;
            return;
        }
        setText(headline, value.headline);
        setText(version, value.version_line || '');
        paused = !!(value.status && value.status.paused);
        setText(pause, paused ? 'Resume access' : 'Pause access');
        pause.hidden = false;
    }
    page.redrawStatus = draw;
    bar.addEventListener('mousedown', function(e) {
        if (e.button === 0 && e.target === bar)
            norvo.bridge.drag();
    });
    refresher.query('app.status', {}, function(value, error) {
        if (error)
            value = {reachable: false, error: error.message, light: 'grey'};
        var light = norvo.LIGHTS[value.light] ? value.light : 'grey';
        dot.style.backgroundColor = norvo.LIGHTS[light];
        dot.setAttribute('data-light', light);
        setText(dot, norvo.LIGHT_SYMBOLS[light]);
        last = value;
        page.status = value.reachable ? value : null;
        draw();
        if (page.dock)
            page.dock.machinePaused(value.reachable ? paused : null);
        if (page.machineDown)
            page.machineDown(value.reachable ? null : value);
        page.machineUp = !!value.reachable;
        page.onStatus.forEach(function(fn) {
            fn(value);
        });
    });
    return bar;
}

// What a machine program that does not answer needs: setting up on a computer never set up,
// else a restart, with the button that does it.
norvo.NOT_SET_UP =
    'norvo is not set up on this computer yet. Finish setting up: sign this computer in below, ' +
    'or run “norvo setup” in a terminal.';
norvo.NOT_ANSWERING =
    'The machine program is not answering: it has stopped, or it is still starting. Restart it ' +
    'here, or run “systemctl --user start norvo-machine” in a terminal.';

function machineDownBox(page) {
    var box = el('div', {id: 'machine-down', class: 'notice', role: 'status', hidden: 'hidden'});
    var down = null;
    function draw() {
        box.textContent = '';
        if (!down) {
            box.setAttribute('hidden', 'hidden');
            return;
        }
        box.removeAttribute('hidden');
        if (page.signedOut) {
            box.appendChild(el('p', {class: 'sentence', text: norvo.NOT_SET_UP}));
            return;
        }
        box.appendChild(el('p', {class: 'sentence', text: norvo.NOT_ANSWERING}));
        box.appendChild(button('Restart the machine program', function() {
            page.act('app.restart_agent', {}, 'Could not restart the machine program')
                .catch(function() {});
        }));
    }
    page.machineDown = function(value) {
        var was = JSON.stringify(down);
        down = value;
        if (JSON.stringify(down) !== was)
            draw();
    };
    page.onSignin.push(draw);
    return box;
}

function notices(refresher, page) {
    var box = el('div', {id: 'notices'});
    box.appendChild(machineDownBox(page));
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
        page.signedOut = signinNeeded(value);
        page.onSignin.forEach(function(fn) {
            fn();
        });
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

// The button last pressed (by pointer or key), for a result to be shown beside it.
var lastPressed = null;
document.addEventListener('click', function(e) {
    var t = e.target;
    lastPressed = t && t.closest ? t.closest('button') : null;
}, true);
norvo.pressed = function() {
    return lastPressed && document.contains(lastPressed) ? lastPressed : null;
};

// Failures a person cannot act on, as the sentence that says what to do; the detail goes to
// the app's log. Texts not listed are shown as the app wrote them.
norvo.PLAIN_ERRORS = [
    [
        /Name or service not known|Temporary failure in name resolution|could not be reached|Network is unreachable|Connection refused|connect: |timed out/i,
        'norvo could not be reached over the network. Check the network connection, then try again.'
    ],
    [
        /org\.freedesktop|systemctl|daemon-reload|D-Bus/,
        'This computer\'s user services do not answer, so the machine program cannot be started ' +
            'from here. Start it in a terminal with “norvo run”.'
    ],
    [
        /^xdg-open|xdg-open: /,
        'No program on this computer could open it. Open the folder in your file manager instead.'
    ],
    [/^xclip|xclip: /, 'The clipboard could not be used on this display.'],
    [/exited with status \d+|\(os error \d+\)/, 'The program that does this did not succeed.']
];

function plainError(error) {
    var text = (error && (error.message || error.code)) || '';
    for (var i = 0; i < norvo.PLAIN_ERRORS.length; i++) {
        if (norvo.PLAIN_ERRORS[i][0].test(text)) {
            if (norvo.bridge)
                norvo.bridge.log('action failed: ' + text);
            return norvo.PLAIN_ERRORS[i][1];
        }
    }
    return text;
}
norvo.plainError = plainError;

// A failed action's sentence: beside the button that started it, else on the page's failure
// line. `show(null, null, origin)` clears what an earlier press of that button left.
function failureLine() {
    var line = el('p', {id: 'failure', class: 'error', role: 'alert'});
    function beside(origin) {
        var next = origin.nextElementSibling;
        if (next && next.classList.contains('result'))
            return next;
        var r = el('span', {class: 'result error', role: 'alert'});
        origin.parentNode.insertBefore(r, origin.nextSibling);
        return r;
    }
    function show(title, error, origin) {
        var text = title + ': ' + plainError(error);
        // The status line keeps one row: its buttons' failures show right under it.
        if (origin && origin.closest && origin.closest('#status'))
            origin = null;
        if (origin && origin.parentNode) {
            var r = beside(origin);
            r.className = 'result error';
            r.setAttribute('role', 'alert');
            r.textContent = text;
            line.textContent = '';
        } else {
            line.textContent = text;
        }
    }
    // What an earlier press of the same button left beside it goes as it is pressed again.
    show.clear = function(origin) {
        if (origin && origin.nextElementSibling &&
            origin.nextElementSibling.classList.contains('result'))
            origin.nextElementSibling.remove();
        line.textContent = '';
    };
    return {node: line, show: show};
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
        status: null,
        signedOut: null,
        machineUp: null,
        onSignin: [],
        onStatus: []
    });
    page.onSignin.push(function() {
        if (page.redrawStatus)
            page.redrawStatus();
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
            content.appendChild(notices(refresher, page));
            content.appendChild(failure.node);
            document.title = entry.label + ' · norvo';
            main.appendChild(el('h1', {text: entry.label}));
            content.appendChild(main);
            document.body.appendChild(content);
            var dock = (page.dock = createDock(bridge, refresher, document.body));
            var dockButton = button('Agent dock', function() {
                dock.open();
            });
            dockButton.id = 'dock-button';
            strip.appendChild(dockButton);
            // An agent that runs while the dock is closed is named on its button.
            dock.onRunning(function(n) {
                setText(dockButton, n ? 'Agent dock (' + n + ' running)' : 'Agent dock');
            });
            refresher.on('quit', function() {
                askToQuit(bridge);
            });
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
