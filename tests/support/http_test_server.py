#!/usr/bin/env python3
"""A local HTTP server for the tests on 127.0.0.1.

Prints its port as the first line of standard output. GET /status/<code> answers with that
status, /slow waits 5 s before it answers, every other path answers 200 with "ok <path>".
"""
import http.server
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        code = 200
        if self.path.startswith("/status/"):
            code = int(self.path[len("/status/"):])
        if self.path == "/slow":
            time.sleep(5)
        body = ("ok " + self.path).encode()
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
