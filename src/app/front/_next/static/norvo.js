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

    function ask(q) {
        return bridge.call(q.method, q.params())
            .then(
                function(value) {
                    q.render(value, null);
                    return value;
                },
                function(error) {
                    q.render(null, error);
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

// A value as nested lists: objects as name and value, arrays as items.
function plain(value) {
    if (value === null || value === undefined)
        return el('span', {class: 'none', text: '—'});
    if (Array.isArray(value)) {
        if (!value.length)
            return el('span', {class: 'none', text: 'none'});
        return el('ol', {}, value.map(function(v) {
            return el('li', {}, [plain(v)]);
        }));
    }
    if (typeof value === 'object') {
        var dl = el('dl');
        Object.keys(value).forEach(function(k) {
            dl.appendChild(el('dt', {text: k}));
            dl.appendChild(el('dd', {}, [plain(value[k])]));
        });
        return dl;
    }
    return el('span', {text: String(value)});
}
norvo.plain = plain;

// A titled section whose body shows one query's answer or its error.
norvo.section = function(parent, title) {
    var body = el('div', {class: 'body'});
    var section = el('section', {}, [el('h2', {text: title}), body]);
    parent.appendChild(section);
    return {
        node: section,
        body: body,
        show: function(value, error, draw) {
            body.textContent = '';
            if (error) {
                body.appendChild(el('p', {class: 'error', text: error.message || error.code}));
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
        ((value && value.presets) || []).forEach(function(p) {
            var row =
                el('div', {class: 'preset'}, [el('span', {text: p.label + ' (' + p.state + ')'})]);
            if (p.state === 'available') {
                row.appendChild(button('Start', function() {
                    start(p.clientId);
                }));
            } else {
                row.appendChild(button('Copy install command', function() {
                    bridge.call('dock.copy_install', {clientId: p.clientId}).then(function() {
                        say('Install command copied.');
                    }, failed('Could not copy the install command'));
                }));
            }
            presets.appendChild(row);
        });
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

function statusLine(refresher, page) {
    var dot = el('span', {id: 'status-dot', class: 'dot'});
    dot.style.backgroundColor = norvo.LIGHTS.grey;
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
            headline.textContent = error.message;
            page.status = null;
            return;
        }
        var light = norvo.LIGHTS[value.light] ? value.light : 'grey';
        dot.style.backgroundColor = norvo.LIGHTS[light];
        dot.setAttribute('data-light', light);
        headline.textContent = value.reachable ? value.headline : value.error || value.headline;
        version.textContent = value.version_line || '';
        paused = !!(value.status && value.status.paused);
        pause.textContent = paused ? 'Resume access' : 'Pause access';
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
    var page = {
        key: key,
        bridge: bridge,
        refresher: refresher,
        main: main,
        query: refresher.query,
        act: refresher.act,
        failure: failure,
        status: null
    };
    function build() {
        var entry = norvo.PAGES.filter(function(p) {
            return p.key === key;
        })[0];
        if (entry) {
            document.body.appendChild(sidebar(key));
            var strip = statusLine(refresher, page);
            document.body.appendChild(strip);
            document.body.appendChild(notices(refresher));
            document.body.appendChild(failure.node);
            document.title = entry.label + ' · norvo';
            main.appendChild(el('h1', {text: entry.label}));
            document.body.appendChild(main);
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
