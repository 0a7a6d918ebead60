#!/usr/bin/env python3
"""browser_test.py FRONT RECORDS_PROGRAM OUT PAGE: opens one page of the front end in headless
Chromium, with a fake app bridge that answers each call with the record the host wrote for it
(RECORDS_PROGRAM writes them), and checks what a person sees there: the tables, the times, the
state sentences. A screenshot of each case is kept in OUT. Exits 77 when Chromium is missing."""
import base64
import datetime
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from chromium import BOUND_S, CHROMIUM, SKIP, WAIT, Browser

FRONT, RECORDS_PROGRAM, OUT, PAGE = sys.argv[1:5]


class Front(http.server.BaseHTTPRequestHandler):
    """The front end as the app's scheme serves it: pages without their extension."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split('?', 1)[0].split('#', 1)[0]
        relative = os.path.normpath(path.lstrip('/'))
        file = os.path.join(FRONT, relative)
        if relative.startswith('..') or not os.path.isfile(file):
            file += '.html'
        if relative.startswith('..') or not os.path.isfile(file):
            self.send_response(404)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        with open(file, 'rb') as f:
            body = f.read()
        kind = {'.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css'}
        self.send_response(200)
        self.send_header('Content-Type', kind.get(os.path.splitext(file)[1], 'text/plain'))
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)


# The fake app bridge: every posted message is kept in window.__posted, and each call is
# answered (after the page's own turn, as the app does) with the host's record for it.
FAKE_IPC = '''
(function() {
  var records = %s;
  window.__records = records;  // a case may change an answer while the page is open
  window.__posted = [];
  window.ipc = {postMessage: function(text) {
    var m = JSON.parse(text);
    window.__posted.push(m);
    if (m.kind !== 'rpc') return;
    var reply = Object.prototype.hasOwnProperty.call(records, m.method) ? records[m.method]
        : '{"ok":null}';
    if (reply === null) return;  // held: the answer never comes
    setTimeout(function() { window.__reply(m.id, reply); }, 0);
  }};
})();
'''

# A table's headings and rows as text.
TABLE = '''
(function() {
  var t = document.querySelector(%s);
  if (!t) return null;
  return {
    head: Array.from(t.querySelectorAll('thead th')).map(function(th) { return th.textContent; }),
    rows: Array.from(t.querySelectorAll('tbody tr')).map(function(tr) {
      return Array.from(tr.children).map(function(td) { return td.textContent; });
    })
  };
})()
'''


# When the current case's page was opened (Unix seconds).
OPENED = [0.0]


def minutes(seconds, word):
    """The texts a page may show for a moment some minutes back: its minute may turn between
    the page's opening and the check."""
    lo = int((OPENED[0] - seconds) // 60)
    hi = int((time.time() - seconds) // 60)
    return set(word % m for m in range(lo, hi + 1))


def local(seconds):
    """What the page shows for a moment in the test's locale (en-GB) and zone (UTC)."""
    d = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return '%d %s %d, %s' % (d.day, d.strftime('%b'), d.year, d.strftime('%H:%M'))


class Case:
    def __init__(self, name, path, records, wait, width=1100, dark=False, locale='en-GB'):
        self.name, self.path, self.records, self.wait = name, path, records, wait
        self.width, self.dark, self.locale = width, dark, locale


class Failed(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failed(what)


def text(b):
    return b.js('document.body.innerText')


def record(folder, method, case):
    with open(os.path.join(folder, method, case + '.json')) as f:
        return json.load(f)


def table(b, label):
    return b.js(TABLE % json.dumps('table[aria-label="%s"]' % label))


def check_processes(b, folder):
    rows = record(folder, 'processes.snapshot', 'up')['ok']['rows']
    t = table(b, 'Your processes')
    expect(t['head'] == ['Program', 'Process ID', 'Started by', 'Started', 'Running for'],
           'headings %r' % t['head'])
    cargo = [r for r in t['rows'] if r[0] == 'cargo'][0]
    started = [r for r in rows if r['name'] == 'cargo'][0]['started']
    expect(cargo[2] == 'Agent claude-code', 'started by %r' % cargo[2])
    expect(cargo[3] in {local(started) + t for t in minutes(started, ' (%d min ago)')},
           'started %r' % cargo[3])
    expect(cargo[4] in minutes(started, '%d min'), 'running for %r' % cargo[4])
    vim = [r for r in t['rows'] if r[0] == 'vim'][0]
    expect(vim[2] == 'You' and vim[3].endswith('(3 days ago)') and vim[4] == '3 days', repr(vim))
    body = text(b)
    expect('222 more processes of yours are not listed.' in body, 'other count sentence')
    expect(str(started) not in body and 'other_count' not in body, 'raw record in the page')


def check_minutes_pass(b, folder):
    """Minutes pass with the page open and no new answer: its times move on all the same."""
    def cargo():
        row = [r for r in table(b, 'Your processes')['rows'] if r[0] == 'cargo'][0]
        ago = row[3][row[3].rindex('(') + 1:]
        expect(ago.endswith(' min ago)') and row[4].endswith(' min'), repr(row))
        return int(ago.split(' ')[0]), int(row[4].split(' ')[0])

    asked = 'window.__posted.filter(function(m) { return m.method === "processes.snapshot"; })' \
        '.length'
    before, calls = cargo(), b.js(asked)
    # Two minutes and a half on the page's own clock (its timers run, its time flows).
    b.events.clear()
    b.call('Emulation.setVirtualTimePolicy', {'policy': 'advance', 'budget': 150000})
    b.wait_event('Emulation.virtualTimeBudgetExpired')
    after = cargo()
    expect(all(a - x in (2, 3) for a, x in zip(after, before)),
           'after two and a half minutes %r, before %r' % (after, before))
    expect(b.js(asked) == calls, 'the processes were asked for again')


def check_empty(sentence):
    def check(b, folder):
        expect(sentence in text(b), 'no sentence: ' + sentence)
        expect(b.js('document.querySelector("#content table.list") === null'),
               'a table for no rows')
    return check


def one_row(b, selector):
    """Whether the element's children all sit on one line."""
    return b.js('''(function() {
      var tops = Array.from(document.querySelector(%s).children).filter(function(c) {
        return c.offsetParent !== null; }).map(function(c) { return c.getBoundingClientRect().top; });
      return Math.max.apply(null, tops) - Math.min.apply(null, tops) < 8; })()''' % json.dumps(selector))


def check_down(b, folder):
    body = text(b)
    # Said once, under the status line; the sections only say that they wait for it.
    expect('Nothing to show here while the machine program is not running.' in body,
           'machine-down sentence')
    expect(body.count('systemctl --user start norvo-machine') == 1, 'the command, once')
    b.js('''Array.from(document.querySelectorAll('#machine-down button'))
              .filter(function(x) { return x.textContent === 'Restart the machine program'; })[0]
              .click()''')
    b.js(WAIT % ('return window.__posted.some(function(m) { return m.method === '
                 '"app.restart_agent"; });', 'restart sent', BOUND_S * 1000))
    expect(b.js('document.getElementById("status-dot").getAttribute("data-light")') == 'grey',
           'status light')
    # The status line keeps a short headline on one row, and offers no pause without a machine;
    # what to do is said below it, in the page, with the button that does it.
    line = b.js('document.getElementById("status").innerText')
    expect('Not running' in line and 'systemctl' not in line and 'Pause access' not in line, line)
    expect(one_row(b, '#status'), 'the status line wraps: %r' % line)
    said = b.js('document.getElementById("machine-down").innerText')
    expect('systemctl --user start norvo-machine' in said and
           'Restart the machine program' in said and 'in the app' not in said, said)


def check_tasks(b, folder):
    t = table(b, 'Tasks')
    expect(t['head'] == ['Task', 'Runs in', 'Process ID', 'State'], 'headings %r' % t['head'])
    expect(t['rows'] == [['t-build', 'Terminal', '3101', '●Running'],
                         ['t-tests', 'Background', '3102', '✕Failed with exit code 1']],
           'rows %r' % t['rows'])
    tones = b.js('Array.from(document.querySelectorAll("#content table .state")).map(function(s) {'
                 ' return s.getAttribute("data-tone") + " " + getComputedStyle(s).color; })')
    expect(len(set(tones)) == 2, 'each state its own colour: %r' % tones)
    expect('Agents can start long-running programs here: interactive programs' in text(b), 'ways')
    expect('pipe_supported' not in text(b) and 'pipes' not in text(b), 'internal words in the page')


def check_history(b, folder):
    lines = record(folder, 'audit.tail', 'up')['ok']['lines']
    t = table(b, 'Recent calls')
    expect(t['head'] == ['When', 'Agent', 'Tool', 'Outcome', 'Made changes', 'Detail'],
           'headings %r' % t['head'])
    newest = lines[-1]
    at = newest['t'] // 1000
    expect(t['rows'][0][0] in {local(at) + x for x in minutes(at, ' (%d min ago)')} and
           t['rows'][0][1:] == ['claude-code', 'Run a command', '✓Done', 'Yes', 'ls -la'],
           'newest %r' % t['rows'][0])
    expect(t['rows'][1][0].endswith('(2 h ago)') and t['rows'][1][3] == '⚠Refused',
           'older %r' % t['rows'][1])
    # A line with no client is named by its author; a call the server cancelled reads so.
    expect(t['rows'][2][1:4] == ['ci-runner', 'Run a command', '○Cancelled'],
           'cancelled %r' % t['rows'][2])
    expect('exec_run' not in text(b), 'a tool identifier in the page')
    expect(str(newest['t']) not in text(b), 'Unix milliseconds in the page')


def check_connections(b, folder):
    t = table(b, 'Paired clients')
    expect(t['head'] == ['Client', 'Key'] and t['rows'] == [['laptop', 'pk-4f2a9c']], repr(t))
    expect('https://s.example/mcp' in text(b), 'MCP address')
    expect('Copy MCP address' not in text(b), 'the internal word as a button')


def check_unknown_pairs(b, folder):
    """With the machine program down its pairings are unknown, not none."""
    b.js(WAIT % ('return d.body.textContent.indexOf("is unknown while the machine program") >= 0;',
                 'unknown pairs', BOUND_S * 1000))
    expect('No clients are paired' not in text(b), 'none paired while unknown')


def check_tools(b, folder):
    t = table(b, 'Local tools')
    expect(t['head'] == ['Tool', 'What it does', 'Risk', 'Runs', 'State', 'Action'],
           'headings %r' % t['head'])
    expect(t['rows'][0][4] == '✓Approved' and t['rows'][0][5] == 'Revoke backup', repr(t['rows']))
    expect(t['rows'][1][4] == '⚠Changed: needs your approval' and
           t['rows'][1][5] == 'Approve deploy', repr(t['rows']))
    refused = table(b, 'Files that could not be read')
    expect(refused['rows'][0][2] == 'missing field `runs`', repr(refused))
    b.js('Array.from(document.querySelectorAll("button")).filter(function(x) {'
         ' return x.textContent === "Approve deploy"; })[0].click()')
    b.js(WAIT % ('return window.__posted.some(function(m) { return m.method === '
                 '"capabilities.approve" && m.params.name === "deploy" && '
                 'm.params.fingerprint === "f2"; });', 'approve sent', BOUND_S * 1000))


def day_totals(usage):
    """Tokens and cost per UTC day of the last seven, oldest first, as the table should show."""
    to = usage['to']
    today = datetime.datetime.fromtimestamp(to, datetime.timezone.utc).replace(
        hour=0, minute=0, second=0, microsecond=0)
    days = [today - datetime.timedelta(days=i) for i in range(6, -1, -1)]
    out = []
    for d in days:
        start, end = d.timestamp(), (d + datetime.timedelta(days=1)).timestamp()
        tokens, cost = 0, None
        for s in usage['slices']:
            if start <= s['hour'] < end:
                for bucket in s['buckets']:
                    tokens += sum(bucket['tokens'].values())
                    c = bucket['cost_reported']
                    if c and c['unit'] == 'micro_usd':
                        cost = (cost or 0) + c['amount'] / 1e6
        out.append((d, tokens, cost))
    return out


def check_usage(b, folder):
    usage = record(folder, 'usage.get', 'up')['ok']
    label = 'Tokens per day, the last seven days'
    t = table(b, label)
    expect(t['head'] == ['Day', 'claude-code', 'codex', 'All agents', 'Cost'],
           'headings %r' % t['head'])
    want = day_totals(usage)
    expect(len(t['rows']) == 7, 'seven days')
    for row, (day, tokens, cost) in zip(t['rows'], want):
        expect(row[0] == '%s %d' % (day.strftime('%a'), day.day), 'day %r' % row[0])
        expect(row[3] == '{:,}'.format(tokens), 'total of %s: %r, not %d' % (row[0], row, tokens))
        expect(row[4] == ('—' if cost is None else 'US$%.2f' % cost), 'cost %r' % row)
    bars = b.js('Array.from(document.querySelectorAll("figure svg.chart")[0]'
                '.querySelectorAll("rect.bar")).map(function(r) {'
                ' return r.getAttribute("data-agent") + " " + getComputedStyle(r).fill; })')
    agents = sorted(set(x.split(' ')[0] for x in bars))
    expect(agents == ['claude-code', 'codex'], 'bars %r' % bars)
    fills = set(x.split(' ', 1)[1] for x in bars)
    expect(len(fills) == 2, 'one colour a series: %r' % fills)
    expect(b.js('document.querySelectorAll("figure .legend li").length') >= 2, 'legend')
    hours = table(b, 'Tokens per hour, the last day')
    expect(len(hours['rows']) == 24 and hours['head'][0] == 'Hour', 'hours %r' % hours['head'])
    last = hours['rows'][-1]
    expect(last[hours['head'].index('codex')] == '42,000', 'this hour %r' % last)
    # Cost has its own picture where the records carry one: only codex reported a cost.
    costs = b.js('Array.from(document.querySelectorAll(\'svg.chart[aria-label^="Cost per day"] '
                 'rect.bar\')).map(function(r) { return r.getAttribute("data-agent"); })')
    expect(costs == ['codex'], 'cost bars %r' % costs)
    # Each agent's sums over the week.
    by = table(b, 'By agent, the last seven days')
    expect(by['head'] == ['Agent', 'Tokens', 'Requests', 'Reported cost'], repr(by['head']))
    for row in by['rows']:
        slices = [x for x in usage['slices'] if x['agent'] == row[0]]
        tokens = sum(sum(k['tokens'].values()) for x in slices for k in x['buckets'])
        requests = sum(k['requests'] for x in slices for k in x['buckets'])
        expect(row[1:3] == ['{:,}'.format(tokens), '{:,}'.format(requests)], repr(row))
    expect([r[0] for r in by['rows']] == ['claude-code', 'codex'] and
           by['rows'][0][3] == '—' and by['rows'][1][3] == 'US$1.25', repr(by['rows']))
    expect(no_sideways(b), 'the page scrolls sideways')
    # The chart's labels are drawn at the page's text size at every width, and the last hour's
    # label ends inside its picture.
    labels = b.js('''Array.from(document.querySelectorAll('svg.chart')).map(function(c) {
      var box = c.getBoundingClientRect();
      var texts = Array.from(c.querySelectorAll('text.axis'));
      var last = texts[texts.length - 1].getBoundingClientRect();
      return {size: Math.min.apply(null, texts.map(function(t) {
                return parseFloat(getComputedStyle(t).fontSize) * box.width /
                       c.viewBox.baseVal.width; })),
              out: last.right - box.right, text: texts[texts.length - 1].textContent};
    })''')
    for chart in labels:
        expect(chart['size'] >= 10.5, 'labels drawn at %.1f px' % chart['size'])
        expect(chart['out'] <= 1, 'the last label %r is cut by %.1f px' % (chart['text'], chart['out']))


def check_usage_grouping(b, folder):
    """Counts are grouped as the desktop's locale groups digits (German: a full stop)."""
    want = day_totals(record(folder, 'usage.get', 'up')['ok'])
    rows = table(b, 'Tokens per day, the last seven days')['rows']
    for row, (day, tokens, cost) in zip(rows, want):
        expect(row[3] == '{:,}'.format(tokens).replace(',', '.'), 'total %r, not %d' % (row, tokens))


def no_sideways(b):
    """Whether the page column fits its width (a wide table scrolls in its own box)."""
    return b.js('(function() { var c = document.getElementById("content");'
                ' return c.scrollWidth <= c.clientWidth + 1; })()')


def check_narrow(check):
    def narrow(b, folder):
        check(b, folder)
        expect(no_sideways(b), 'the page scrolls sideways at %d px' % b.js('window.innerWidth'))
    return narrow


def check_signed_out(b, folder):
    # Never set up: the status line says so in a few words, and the advice is to finish setting
    # up, not to start a service that does not exist.
    line = b.js('document.getElementById("status").innerText')
    expect('Not set up yet' in line, 'status line %r' % line)
    said = b.js('document.getElementById("machine-down").innerText')
    expect('Finish setting up' in said and 'systemctl' not in said, said)
    body = text(b)
    expect('This computer needs to be signed in before agents can reach it' in body, 'sentence')
    expect('norvo setup' in body, 'the command')
    expect(b.js('document.getElementById("signin-email") !== null'), 'the email field')


def check_signed_in(b, folder):
    expect('Signed in' in text(b), 'signed in')
    expect(b.js('document.getElementById("signin-email") === null'), 'an email field')


def check_paused(b, folder):
    status = b.js('document.getElementById("status").innerText')
    expect('Paused: agents cannot act' in status and 'Resume access' in status, status)
    expect(b.js('document.getElementById("status-dot").getAttribute("data-light")') == 'amber',
           'amber light')
    expect(b.js('document.getElementById("status-dot").textContent') == '!', 'light symbol')


def check_settings(b, folder):
    body = text(b)
    for word in ['Connected', 'Online', 'Config folder', 'Machine program', 'Updates']:
        expect(word in body, 'no ' + word)
    for raw in ['helper_protocol', 'machine_label', 'config_dir', 'version_line', 'true', 'null']:
        expect(raw not in body, 'raw %r in the page' % raw)
    last = record(folder, 'app.status', 'up')['ok']['last_action']['t']
    at = last // 1000
    expect(any(local(at) + x in body for x in minutes(at, ' (%d min ago)')), 'last call time')
    check_updates(b, folder)


def check_updates(b, folder):
    """One update story: the machine's own failed check, in words, and nothing that says an
    update failed or that no update service is here beside it."""
    body = text(b)
    line = b.js('document.getElementById("status").innerText')
    for said in (body, line):
        expect("couldn't update" not in said, "couldn't update: %r" % said)
    expect('No update service here' not in body and 'transaction' not in body, 'two stories')
    expect('Could not check for updates' in body, 'the failed check')
    expect('could not be reached over the network' in body and
           'Name or service not known' not in body, 'the reason in words')
    checked = record(folder, 'app.status', 'up')['ok']['status']['update']['checked_at']
    expect(any(local(checked) + x in body for x in minutes(checked, ' (%d min ago)')),
           'when it was checked')


def check_about(b, folder):
    body = text(b)
    expect('Development build' in body or 'Release' in body, 'build')
    expect('helper_protocol' not in body and 'bundle_id' not in body, 'field names')
    # The helper's sentence as the app wrote it: its dots and capitals kept.
    helper = record(folder, 'app.shell', 'up')['ok']['helper']
    expect(helper in body, 'helper line: %r' % helper)
    expect('Protocols' not in body, 'protocols')
    check_updates(b, folder)
    # The machine answers (the status line says so), so the About page says it runs.
    expect('Online' in b.js('document.getElementById("status").innerText'), 'status line')
    shown = b.js('''(function() {
      var dt = Array.from(document.querySelectorAll('dl.facts dt')).filter(function(d) {
        return d.textContent === 'Machine program'; })[0];
      return dt ? dt.nextElementSibling.textContent : null; })()''')
    expect(shown == '✓Running', 'machine program %r' % shown)


def check_access(b, folder):
    body = text(b)
    expect('Folders agents may use' in body and '/home/me/projects' in body, 'roots')
    expect('this Mac' not in body and 'macOS' not in body, 'macOS words on Linux')
    # A card that is not confirmed says why and what to do.
    card = b.js('''(function() {
      var rows = Array.from(document.querySelectorAll('.row')).filter(function(r) {
        return r.textContent.indexOf('Screen (X11 session)') >= 0; });
      return rows.length ? rows[0].innerText : null; })()''')
    expect(card and 'Not confirmed' in card and 'desktop helper' in card and
           'Open norvo in your own desktop session' in card,
           'screen card %r' % card)
    # Risks and apps in words, without glob patterns or the other system's apps.
    expect('Read files, Change files' in body, 'risk words')
    expect('*' not in body and 'Keychain' not in body, 'patterns in the page')


def check_loading(b, folder):
    expect('Loading: asking the machine program; this takes a moment.' in text(b), 'loading')
    expect('Online' in b.js('document.getElementById("status").innerText'), 'status line')


def luminance(colour):
    r, g, b_ = [int(x) for x in colour[colour.index('(') + 1:colour.index(')')].split(',')[:3]]
    return 0.2126 * r + 0.7152 * g + 0.0722 * b_


def check_theme(dark):
    def check(b, folder):
        page = b.js('getComputedStyle(document.body).backgroundColor')
        ink = b.js('getComputedStyle(document.body).color')
        expect((luminance(page) < 80) == dark and (luminance(ink) > 160) == dark,
               'page %s, text %s' % (page, ink))
        # Tab from the page's start reaches the first link of the sidebar, with a ring.
        for kind in ('keyDown', 'keyUp'):
            b.call('Input.dispatchKeyEvent', {'type': kind, 'key': 'Tab', 'code': 'Tab',
                                              'windowsVirtualKeyCode': 9})
        focus = b.js('''(function() {
          var a = document.activeElement;
          var s = getComputedStyle(a);
          return [a.tagName, a.textContent, s.outlineStyle, s.outlineWidth];
        })()''')
        expect(focus[:2] == ['A', 'This computer'] and focus[2] == 'solid' and
               focus[3] != '0px', 'focus %r' % focus)
    return check


def check_frame(b, folder):
    # Opening the dock keeps it beside the page, as tall as the window; scrolling the page
    # moves neither the sidebar nor the status line.
    b.js('Array.from(document.querySelectorAll("button")).filter(function(x) {'
         ' return x.textContent === "Agent dock"; })[0].click()')
    b.js(WAIT % ('var d = document.getElementById("dock"); return d && !d.hidden;', 'dock',
                 BOUND_S * 1000))
    box = b.js('''(function() {
      function r(id) { var b = document.getElementById(id).getBoundingClientRect();
                       return [b.left, b.top, b.right, b.bottom]; }
      var c = document.getElementById('content');
      c.style.paddingBottom = '3000px';
      c.scrollTop = 2000;
      return {dock: r('dock'), content: r('content'), side: r('sidebar'), status: r('status'),
              scrolled: c.scrollTop, h: window.innerHeight, w: window.innerWidth};
    })()''')
    expect(box['scrolled'] > 0, 'the page does not scroll on its own')
    expect(box['dock'][0] >= box['content'][2] - 1, 'dock beside the page %r' % box)
    expect(box['dock'][1] <= 0 and box['dock'][3] >= box['h'] - 1, 'dock height %r' % box)
    expect(box['side'][1] == 0 and box['status'][1] == 0, 'frame scrolled away %r' % box)
    expect(box['dock'][2] <= box['w'] + 1, 'dock outside the window %r' % box)
    b.js('var c = document.getElementById("content"); c.scrollTop = 0; c.style.paddingBottom = ""')
    # The dock's agents as a table with their states in words, and Start for an installed one.
    b.js(WAIT % ('return d.querySelector(\'table[aria-label="Coding agents"]\') !== null;',
                 'agents', BOUND_S * 1000))
    agents = table(b, 'Coding agents')
    expect(agents['head'] == ['Agent', 'State', 'Action'], 'headings %r' % agents['head'])
    rows = dict((r[0], r[1:]) for r in agents['rows'])
    expect(rows['Claude Code'] == ['✓Installed', 'Start Claude Code'], repr(rows))
    expect(rows['Codex'] == ['⚠Another program has taken its name', 'Copy install command'],
           repr(rows))
    expect(rows['Gemini CLI'] == ['○Not installed', 'Copy install command'], repr(rows))
    b.js('Array.from(document.querySelectorAll("#dock button")).filter(function(x) {'
         ' return x.textContent === "Start Claude Code"; })[0].click()')
    b.js(WAIT % ('return window.__posted.some(function(m) { return m.method === "dock.open" && '
                 'm.params.clientId === "claude-code"; });', 'dock.open', BOUND_S * 1000))
    # Every control is reached with Tab and shows where the focus is.
    ring = b.js('''(function() {
      var a = document.querySelector('#sidebar a');
      a.focus();
      var s = getComputedStyle(a);
      return s.outlineStyle + ' ' + s.outlineWidth;
    })()''')
    expect(ring.startswith('solid') and not ring.endswith(' 0px'), 'focus ring %r' % ring)


def click(b, label, where='document'):
    b.js('''Array.from(%s.querySelectorAll('button')).filter(function(x) {
         return x.textContent === %s; })[0].click()''' % (where, json.dumps(label)))


def posted(b, condition, what):
    b.js(WAIT % ('return window.__posted.some(function(m) { return %s; });' % condition, what,
                 BOUND_S * 1000))


def check_dock_session(b, folder):
    """A page that loads while an agent runs shows it at once: the dock opens with the agent's
    output so far, takes typed lines for it and can stop it; quitting asks first."""
    live = record(folder, 'dock.presets', 'live')['ok']['sessions'][0]
    b.js(WAIT % ('return d.getElementById("dock-output").textContent.indexOf("agent ready") >= 0;',
                 'the agent output', BOUND_S * 1000))
    expect(b.js('document.getElementById("dock").hidden') is False, 'the dock is closed')
    running = b.js('Array.from(document.querySelectorAll("#dock .session")).map(function(p) {'
                   ' return p.textContent; })')
    expect(len(running) == 1 and running[0].startswith('Claude Code runs here in ' + live['cwd']),
           'running %r' % running)
    expect(b.js('document.getElementById("dock-button").textContent') ==
           'Agent dock (1 running)', 'dock button')
    # A line typed goes to that session.
    b.js('''var i = document.getElementById('dock-input'); i.value = 'hello agent';
            i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'}))''')
    posted(b, 'm.method === "dock.write" && m.params.id === %d && m.params.data === '
              '"hello agent\\r"' % live['id'], 'the typed line')
    # Output already in the kept part is not drawn twice; what follows it is.
    b.js('''window.__event({event: 'dock.data', id: %d, data: btoa('agent ready\\r\\n'), at: 0});
            window.__event({event: 'dock.data', id: %d, data: btoa('agent answered\\r\\n'),
                            at: %d})''' % (live['id'], live['id'], live['end']))
    shown = b.js('document.getElementById("dock-output").textContent')
    expect(shown.count('agent ready') == 1 and 'agent answered' in shown, 'output %r' % shown)
    # Quitting while it runs asks first; keeping it running sends nothing.
    click(b, 'Quit norvo')
    b.js(WAIT % ('return d.getElementById("quit-question") !== null;', 'question', BOUND_S * 1000))
    question = b.js('document.getElementById("quit-question").innerText')
    expect('Claude Code is still running' in question and 'stops it' in question, question)
    expect(b.js('document.activeElement.textContent') == 'Keep it running', 'focus')
    click(b, 'Keep it running')
    expect(b.js('document.getElementById("quit-question") === null'), 'question stays')
    # The tray's quit asks through the page too.
    b.js('window.__event({event: "quit.asked"})')
    b.js(WAIT % ('return d.getElementById("quit-question") !== null;', 'question', BOUND_S * 1000))
    expect(not b.js('window.__posted.some(function(m) { return m.method === "app.quit"; })'),
           'quit without asking')
    click(b, 'Quit and stop the agent')
    posted(b, 'm.method === "app.quit"', 'app.quit')
    # Stop ends that session.
    click(b, 'Stop Claude Code', 'document.getElementById("dock")')
    posted(b, 'm.method === "dock.close" && m.params.id === %d' % live['id'], 'dock.close')


def check_dock_paused(b, folder):
    """The dock's paused notice follows the machine: it goes with the machine's resume, even
    while the dock's own flag (set a moment later) still says paused."""
    b.js('''window.__records['dock.presets'] =
                window.__records['dock.presets'].replace('"paused":false', '"paused":true')''')
    click(b, 'Agent dock')
    b.js(WAIT % ('var n = d.querySelector("#dock .paused-note"); return n && !n.hidden;',
                 'paused notice', BOUND_S * 1000))
    asked = 'window.__posted.filter(function(m) { return m.method === "dock.presets"; }).length'
    before = b.js(asked)
    b.js("window.__records['app.status'] = %s; window.__event({event: 'control'})" %
         json.dumps(json.dumps(record(folder, 'app.status', 'up'))))
    b.js(WAIT % ('return d.querySelector("#dock .paused-note").hidden;', 'notice gone',
                 BOUND_S * 1000))
    expect(b.js(asked) > before, 'the dock was not asked again')
    expect('Pause access' in b.js('document.getElementById("status").innerText'), 'status line')


def check_result_beside(b, folder):
    """A failed action says so beside its button, in words, not as an exit status."""
    b.js('''window.__records['app.reveal'] =
            '{"err":{"code":"failed","message":"xdg-open: exited with status 3"}}';''')
    click(b, 'Show the config folder')
    b.js(WAIT % ('return d.querySelector("#page .result") !== null;', 'result', BOUND_S * 1000))
    beside = b.js('''(function() {
      var r = document.querySelector('#page .result');
      return [r.previousElementSibling.textContent, r.textContent]; })()''')
    expect(beside[0] == 'Show the config folder', 'beside %r' % beside)
    expect(beside[1].startswith('Could not show the folder: No program on this computer') and
           'status 3' not in beside[1], 'said %r' % beside[1])
    expect(b.js('document.getElementById("failure").textContent') == '', 'the failure line')
    posted(b, 'm.kind === "log" && m.text.indexOf("xdg-open: exited with status 3") >= 0',
           'the detail in the log')
    # A copy that worked says so beside its button too.
    click(b, 'Copy the address for agent apps')
    b.js(WAIT % ('var r = d.querySelector("#page .result.ok"); return r && '
                 'r.previousElementSibling.textContent === "Copy the address for agent apps" && '
                 'r.textContent === "Copied.";', 'copied', BOUND_S * 1000))


UP = {'*': 'up', 'app.signin.needed': 'signed-in'}
CASES = {
    'processes': [
        Case('processes', '/activity/processes', UP, 'table.list', ),
        Case('processes-minutes', '/activity/processes', UP, 'table.list'),
        Case('processes-empty', '/activity/processes', {'*': 'empty'}, '.empty'),
        Case('processes-down', '/activity/processes', {'*': 'down'}, '.problem'),
        Case('processes-loading', '/activity/processes', {'*': 'up', 'processes.snapshot': None},
             '#status-dot[data-light="green"]'),
    ],
    'tasks': [
        Case('tasks', '/activity/tasks', UP, 'table.list'),
        Case('tasks-empty', '/activity/tasks', {'*': 'empty'}, '.empty'),
    ],
    'history': [
        Case('history', '/activity/history', UP, 'table.list'),
        Case('history-empty', '/activity/history', {'*': 'empty'}, '.empty'),
        Case('history-narrow', '/activity/history', UP, 'table.list', width=640),
    ],
    'usage': [
        Case('usage', '/activity/usage', UP, 'svg.chart'),
        Case('usage-narrow', '/activity/usage', UP, 'svg.chart', width=640),
        Case('usage-grouping', '/activity/usage', UP, 'svg.chart', locale='de-DE'),
        Case('usage-empty', '/activity/usage', {'*': 'empty'}, '.empty'),
        Case('usage-down', '/activity/usage', {'*': 'down'}, '.problem'),
    ],
    'connections': [
        Case('connections', '/connections', UP, 'table.list'),
        Case('connections-empty', '/connections', {'*': 'empty'}, '.empty'),
        Case('connections-down', '/connections', {'*': 'down', 'app.signin.needed': 'signed-in'},
             '#status-dot[data-light="grey"]'),
    ],
    'tools': [
        Case('tools', '/computer/tools', UP, 'table.list'),
        Case('tools-empty', '/computer/tools', {'*': 'empty'}, '.empty'),
        Case('tools-narrow', '/computer/tools', UP, 'table.list', width=640),
    ],
    'computer': [
        Case('computer-signed-out', '/computer', {'*': 'down', 'app.signin.needed': 'signed-out'},
             '#signin-email'),
        Case('computer-signed-in', '/computer', UP, '.state-ok'),
        Case('computer-paused', '/computer', {'*': 'paused', 'app.signin.needed': 'signed-in'},
             '#status-dot[data-light="amber"]'),
    ],
    'settings': [
        Case('settings', '/settings', UP, 'dl.facts time'),
        Case('about', '/settings/about', UP, 'dl.facts'),
        Case('settings-narrow', '/settings', UP, 'dl.facts time', width=640),
        Case('access', '/computer/access', UP, 'dl.facts code'),
        Case('setup-down', '/setup', {'*': 'down'}, '.problem'),
    ],
    'dock': [
        Case('dock-session', '/activity/tasks', dict(UP, **{'dock.presets': 'live'}),
             '#dock:not([hidden])'),
        Case('dock-session-narrow', '/activity/tasks', dict(UP, **{'dock.presets': 'live'}),
             '#dock:not([hidden])', width=640),
        Case('dock-paused', '/computer', {'*': 'paused', 'app.signin.needed': 'signed-in'},
             '#status-dot[data-light="amber"]'),
        Case('result-beside', '/computer', UP, '.state-ok'),
    ],
    'frame': [
        Case('frame-dock', '/activity/history', UP, 'table.list'),
        Case('frame-dock-narrow', '/activity/history', UP, 'table.list', width=640),
        Case('frame-light', '/activity/tasks', UP, 'table.list'),
        Case('frame-dark', '/activity/tasks', UP, 'table.list', dark=True),
    ],
}
CHECKS = {
    'processes': check_processes,
    'processes-minutes': check_minutes_pass,
    'processes-empty': check_empty('No processes are listed.'),
    'processes-down': check_down,
    'processes-loading': check_loading,
    'tasks': check_tasks,
    'tasks-empty': check_empty('No tasks.'),
    'history': check_history,
    'history-empty': check_empty('No calls yet.'),
    'history-narrow': check_narrow(check_history),
    'usage': check_usage,
    'usage-narrow': check_usage,
    'usage-grouping': check_usage_grouping,
    'usage-empty': check_empty('No agent used tokens on this computer in the last seven days.'),
    'usage-down': check_down,
    'connections': check_connections,
    'connections-empty': check_empty('No clients are paired.'),
    'connections-down': check_unknown_pairs,
    'tools': check_tools,
    'tools-empty': check_empty('No local tools.'),
    'tools-narrow': check_narrow(check_tools),
    'computer-signed-out': check_signed_out,
    'computer-signed-in': check_signed_in,
    'computer-paused': check_paused,
    'settings': check_settings,
    'about': check_about,
    'settings-narrow': check_narrow(check_settings),
    'access': check_access,
    'setup-down': check_down,
    'dock-session': check_dock_session,
    'dock-session-narrow': check_dock_session,
    'dock-paused': check_dock_paused,
    'result-beside': check_result_beside,
    'frame-dock': check_frame,
    'frame-dock-narrow': check_frame,
    'frame-light': check_theme(False),
    'frame-dark': check_theme(True),
}


def replies(folder, choice):
    """The reply text for each method: the case chosen for it, else the default case."""
    out = {}
    for method in os.listdir(folder):
        case = choice.get(method, choice['*'])
        if case is None:
            out[method] = None
            continue
        file = os.path.join(folder, method, case + '.json')
        if os.path.isfile(file):
            with open(file) as f:
                out[method] = f.read()
    return out


def main():
    if not os.access(CHROMIUM, os.X_OK):
        print('SKIP: %s is missing (the Debian package chromium-headless-shell)' % CHROMIUM)
        return SKIP
    os.makedirs(OUT, exist_ok=True)
    work = tempfile.mkdtemp(prefix='pages.')
    folder = os.path.join(work, 'records')
    subprocess.run([RECORDS_PROGRAM, folder], check=True)
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Front)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    failed = []
    try:
        for case in CASES[PAGE]:
            b = Browser(os.path.join(work, 'profile-' + case.name))
            try:
                b.call('Emulation.setTimezoneOverride', {'timezoneId': 'UTC'})
                b.call('Emulation.setLocaleOverride', {'locale': case.locale})
                b.call('Emulation.setDeviceMetricsOverride',
                       {'width': case.width, 'height': 640, 'deviceScaleFactor': 1,
                        'mobile': False})
                b.call('Emulation.setEmulatedMedia', {'features': [
                    {'name': 'prefers-color-scheme', 'value': 'dark' if case.dark else 'light'}]})
                b.call('Page.enable')
                b.call('Page.addScriptToEvaluateOnNewDocument',
                       {'source': FAKE_IPC % json.dumps(replies(folder, case.records))})
                OPENED[0] = time.time()
                b.events.clear()
                b.call('Page.navigate',
                       {'url': 'http://127.0.0.1:%d%s' % (server.server_address[1], case.path)})
                # The page's own document, not the blank one before it, answers from here on.
                b.wait_event('Page.loadEventFired')
                b.js(WAIT % ('return d.querySelector(%s) !== null;' % json.dumps(case.wait),
                             case.wait.replace("'", ''), BOUND_S * 1000))
                try:
                    CHECKS[case.name](b, folder)
                    print('ok   %s' % case.name)
                except Failed as e:
                    failed.append(case.name)
                    print('FAIL %s: %s' % (case.name, e))
                    print(text(b))
                # The whole page for the person who looks at it: the window as tall as its
                # content.
                tall = b.js('''(function() {
                  var c = document.getElementById('content');
                  var h = c ? c.getBoundingClientRect().top + c.scrollHeight
                            : document.documentElement.scrollHeight;
                  return Math.min(4000, Math.max(window.innerHeight, Math.ceil(h)));
                })()''')
                b.call('Emulation.setDeviceMetricsOverride',
                       {'width': case.width, 'height': tall, 'deviceScaleFactor': 1,
                        'mobile': False})
                shot = b.call('Page.captureScreenshot', {'format': 'png'})['data']
                with open(os.path.join(OUT, case.name + '.png'), 'wb') as f:
                    f.write(base64.b64decode(shot))
            finally:
                b.close()
    finally:
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    print('screenshots in ' + OUT)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
