#!/usr/bin/env python3
"""A local FTP server for the tests (pyftpdlib on loopback, one virtual user).

Prints the port it listens on as the first line of standard output, then serves until it is
terminated. --without takes commands the server should not know (MLSD, SIZE, MFMT), as older or
smaller servers do not.
"""
import argparse
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--without", action="append", default=[])
    a = p.parse_args()

    logging.disable(logging.CRITICAL)
    authorizer = DummyAuthorizer()
    authorizer.add_user(a.user, a.password, a.root, perm="elradfmwMT")

    class Handler(FTPHandler):
        proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items() if k not in a.without}

    Handler.authorizer = authorizer
    Handler.banner = "damvex test FTP"
    Handler.auth_failed_timeout = 0.1  # not pyftpdlib's 3 s: the tests' time
    server = FTPServer(("127.0.0.1", 0), Handler)
    print(server.socket.getsockname()[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
