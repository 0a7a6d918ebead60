#!/usr/bin/env python3
"""chromium.py URL UNTIL: loads URL in headless Chromium, waits until the script expression UNTIL
holds (on the page's own changes, at most BOUND_S seconds), and prints the document's HTML.
Exits 1 when the page never got there, 77 when Chromium is missing. As a module: the Browser
that the page tests drive over Chromium's DevTools pipe."""
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile

CHROMIUM = '/usr/bin/chromium-headless-shell'
SKIP = 77
BOUND_S = 90  # how long a page may take to show what a case waits for, on a busy machine


class Browser:
    """Chromium driven over its DevTools pipe (descriptors 3 and 4)."""

    def __init__(self, profile):
        to_chrome, self.out = os.pipe()
        self.inp, from_chrome = os.pipe()

        def descriptors():
            a, b = os.dup(to_chrome), os.dup(from_chrome)
            os.dup2(a, 3)
            os.dup2(b, 4)

        args = [CHROMIUM, '--headless', '--disable-gpu', '--no-first-run',
                '--disable-background-networking', '--disable-component-update',
                '--disable-sync', '--hide-scrollbars', '--user-data-dir=' + profile,
                '--remote-debugging-pipe', 'about:blank']
        if os.geteuid() == 0:
            args.insert(1, '--no-sandbox')
        self.proc = subprocess.Popen(args, preexec_fn=descriptors, close_fds=False,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_chrome)
        os.close(from_chrome)
        self.buffer = b''
        self.events = []
        self.next_id = 0
        self.session = None
        targets = self.call('Target.getTargets')['targetInfos']
        page = [t for t in targets if t['type'] == 'page'][0]['targetId']
        self.session = self.call('Target.attachToTarget',
                                 {'targetId': page, 'flatten': True})['sessionId']

    def call(self, method, params=None):
        self.next_id += 1
        message = {'id': self.next_id, 'method': method, 'params': params or {}}
        if self.session and not method.startswith(('Target.', 'Browser.')):
            message['sessionId'] = self.session
        os.write(self.out, json.dumps(message).encode() + b'\0')
        while True:
            answer = self.receive()
            if answer.get('id') == self.next_id:
                if 'error' in answer:
                    raise RuntimeError(method + ': ' + json.dumps(answer['error']))
                return answer['result']

    def receive(self):
        """The next message; events are kept for wait_event."""
        while b'\0' not in self.buffer:
            ready, _, _ = select.select([self.inp], [], [], BOUND_S)
            if not ready:
                raise RuntimeError('Chromium sent nothing for %d s' % BOUND_S)
            chunk = os.read(self.inp, 1 << 16)
            if not chunk:
                raise RuntimeError('Chromium closed its DevTools pipe')
            self.buffer += chunk
        text, self.buffer = self.buffer.split(b'\0', 1)
        message = json.loads(text)
        if 'method' in message:
            self.events.append(message['method'])
        return message

    def wait_event(self, name):
        """Waits for the page's event `name` (since the events were last cleared)."""
        while name not in self.events:
            self.receive()

    def js(self, expression):
        """The value of a script expression (a promise is awaited)."""
        result = self.call('Runtime.evaluate', {'expression': expression, 'awaitPromise': True,
                                                'returnByValue': True})
        if 'exceptionDetails' in result:
            raise RuntimeError(expression + ': ' + json.dumps(result['exceptionDetails']))
        return result['result'].get('value')

    def close(self):
        try:
            self.call('Browser.close')
        except RuntimeError:
            pass
        self.proc.wait(timeout=60)


# Waits, on the page's own changes, until `test` (a function body over `d`, the document) is
# true; fails after the bound.
WAIT = '''
new Promise(function(resolve, reject) {
  var test = function(d) { %s };
  function check() { try { if (test(document)) { done(); resolve(true); } } catch (e) {} }
  var seen = new MutationObserver(check);
  var timer = setTimeout(function() { seen.disconnect(); reject(new Error('not shown: %s')); },
                         %d);
  function done() { seen.disconnect(); clearTimeout(timer); }
  seen.observe(document, {childList: true, subtree: true, characterData: true, attributes: true});
  check();
})
'''


def main(url, until):
    if not os.access(CHROMIUM, os.X_OK):
        print('SKIP: %s is missing (the Debian package chromium-headless-shell)' % CHROMIUM,
              file=sys.stderr)
        return SKIP
    profile = tempfile.mkdtemp(prefix='chromium.')
    b = Browser(profile)
    reached = True
    try:
        b.call('Page.enable')
        b.events.clear()
        b.call('Page.navigate', {'url': url})
        b.wait_event('Page.loadEventFired')
        said = ' '.join(until.split())
        try:
            b.js(WAIT % ('return (%s);' % until, said.replace("'", '').replace('\\', ''),
                         BOUND_S * 1000))
        except RuntimeError:
            print('chromium.py: %s did not hold within %d s on %s' % (said, BOUND_S, url),
                  file=sys.stderr)
            reached = False
        print(b.js('document.documentElement.outerHTML'))
    finally:
        b.close()
        shutil.rmtree(profile, ignore_errors=True)
    return 0 if reached else 1


if __name__ == '__main__':
    if len(sys.argv) != 3:
        print('usage: chromium.py URL UNTIL', file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
