#!/usr/bin/env python3
"""server.py FRONT TESTS [RECORDS]: serves the front end on a loopback port as the app's scheme
does (pages without their extension), the test files under /test/, the host's written answers
under /records/, and under /with-app/ the same pages with the fake app bridge put in first.
Prints the port, then serves until killed."""
import http.server
import os
import sys

FRONT, TESTS = sys.argv[1], sys.argv[2]
RECORDS = sys.argv[3] if len(sys.argv) > 3 else None
MIME = {'.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css',
        '.json': 'application/json'}
SHIM = b'<script src="/test/fake_ipc.js"></script>'


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split('?', 1)[0].split('#', 1)[0]
        root, shim = FRONT, False
        if path.startswith('/test/'):
            root, path = TESTS, path[len('/test'):]
        elif path.startswith('/records/') and RECORDS:
            root, path = RECORDS, path[len('/records'):]
        elif path.startswith('/with-app/'):
            path, shim = path[len('/with-app'):], True
        relative = os.path.normpath(path.lstrip('/'))
        if relative.startswith('..'):
            return self.missing()
        file = os.path.join(root, relative)
        if not os.path.isfile(file) and os.path.isfile(file + '.html'):
            file += '.html'
        if not os.path.isfile(file):
            return self.missing()
        with open(file, 'rb') as f:
            body = f.read()
        if shim:
            body = body.replace(b'<head>', b'<head>' + SHIM, 1)
        self.send_response(200)
        self.send_header('Content-Type', MIME.get(os.path.splitext(file)[1], 'text/plain'))
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def missing(self):
        self.send_response(404)
        self.send_header('Content-Length', '0')
        self.end_headers()


server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
