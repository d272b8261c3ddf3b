#!/usr/bin/env python3
"""A local HTTP(S) server for the tests on 127.0.0.1.

Prints its port as the first line of standard output.

Without --dir: GET /status/<code> answers with that status, /slow waits 5 s before it answers,
every other path answers 200 with "ok <path>".

With --dir DIR it serves the files below DIR that the test fills: HEAD and GET with
Last-Modified from the file's mtime and Content-Length, 404 when a file is missing. Beside a file
F, marker files switch its answer: F.__gzip sends it gzip-encoded (Content-Encoding: gzip),
F.__badlength announces 100 bytes more than it sends and closes, F.__redirect answers 302 with
the URL the marker holds. With --cert and --key it speaks TLS only.
"""
import argparse
import email.utils
import gzip
import http.server
import os
import ssl
import sys
import time
import urllib.parse


def plain_handler():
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

    return Handler


def directory_handler(root):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self, with_body):
            path = urllib.parse.urlsplit(self.path).path
            local = os.path.normpath(os.path.join(root, urllib.parse.unquote(path).lstrip("/")))
            if not local.startswith(root + os.sep) or not os.path.isfile(local) or "__" in os.path.basename(local):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if os.path.exists(local + ".__redirect"):
                with open(local + ".__redirect") as f:
                    target = f.read().strip()
                self.send_response(302)
                self.send_header("Location", target)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(local, "rb") as f:
                body = f.read()
            length = len(body)
            self.send_response(200)
            self.send_header("Last-Modified", email.utils.formatdate(os.path.getmtime(local), usegmt=True))
            if os.path.exists(local + ".__gzip"):
                body = gzip.compress(body)
                length = len(body)
                self.send_header("Content-Encoding", "gzip")
            if os.path.exists(local + ".__badlength"):
                length += 100
                self.close_connection = True
            self.send_header("Content-Length", str(length))
            self.end_headers()
            if with_body:
                self.wfile.write(body)

        def do_HEAD(self):
            self.answer(False)

        def do_GET(self):
            self.answer(True)

        def log_message(self, *args):
            pass

    return Handler


parser = argparse.ArgumentParser()
parser.add_argument("--dir")
parser.add_argument("--cert")
parser.add_argument("--key")
args = parser.parse_args()

handler = directory_handler(os.path.realpath(args.dir)) if args.dir else plain_handler()
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
server.daemon_threads = True
if args.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    sys.exit(0)
