#!/usr/bin/python3
"""The suite's FTP servers: several plain-FTP and explicit-FTPS servers in one process, all on 127.0.0.1.

usage: ftp_server.py --user USER --password PASSWORD --ready FILE --log FILE
                     --server NAME ROOT [CERT_AND_KEY_PEM] ...

Each server listens on a free port that the system picks. Once all of them listen, FILE receives one
line "NAME PORT" per server (written to a temporary name first, so a reader never sees half of it).
A server given a certificate demands TLS 1.2 or newer on the control and the data connection
(AUTH TLS, PROT P); one without a certificate speaks plain FTP only and refuses AUTH. Every command
line that reaches any server is appended to the log as "NAME LINE", so that tests can tell what a
client sent. The process ends by itself when its parent (the test run) is gone.
"""
import argparse
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.ioloop import IOLoop
from pyftpdlib.servers import FTPServer


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--ready", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--server", nargs="+", action="append", required=True, metavar="NAME ROOT [PEM]")
    return p.parse_args()


class EarlyHandshakeDTP(TLS_DTPHandler):
    # pyftpdlib 1.5.7 closes a data connection whose client starts the TLS handshake before the
    # STOR command arrives (curl does): keep reading while the handshake is under way.
    def readable(self):
        if self._ssl_accepting or self._ssl_want_read:
            return True
        return super().readable()


def tls_context(pem):
    from OpenSSL import SSL

    ctx = SSL.Context(SSL.TLS_METHOD)
    ctx.set_min_proto_version(SSL.TLS1_2_VERSION)
    ctx.use_certificate_chain_file(pem)
    ctx.use_privatekey_file(pem)
    # Wine never resumes a TLS session on the data connection: do not demand it.
    ctx.set_session_cache_mode(SSL.SESS_CACHE_SERVER)
    ctx.set_session_id(b"orvaneshot-tests")
    return ctx


def handler_for(name, root, pem, authorizer, log):
    base = TLS_FTPHandler if pem else FTPHandler

    class Handler(base):
        def pre_process_command(self, line, cmd, arg):
            log.write("%s %s\n" % (name, line))
            log.flush()
            return super().pre_process_command(line, cmd, arg)

    Handler.authorizer = authorizer
    # File names go out as the bytes on disk, as most servers send them, even when they are not UTF-8.
    Handler.unicode_errors = "surrogateescape"
    Handler.permit_foreign_addresses = False
    Handler.passive_ports = None  # a free port per data connection
    if pem:
        Handler.ssl_context = tls_context(pem)
        Handler.dtp_handler = EarlyHandshakeDTP
        Handler.tls_control_required = True
        Handler.tls_data_required = True
    return Handler


def main():
    args = parse()
    logging.basicConfig(level=logging.INFO, format="[ftp] %(message)s")
    log = open(args.log, "a", encoding="utf-8", errors="backslashreplace")
    servers = []
    for spec in args.server:
        if len(spec) not in (2, 3):
            sys.exit("--server takes NAME ROOT [PEM]")
        name, root = spec[0], spec[1]
        pem = spec[2] if len(spec) == 3 else None
        authorizer = DummyAuthorizer()
        authorizer.add_user(args.user, args.password, root, perm="elradfmwMT")
        servers.append((name, FTPServer(("127.0.0.1", 0), handler_for(name, root, pem, authorizer, log))))

    temp = args.ready + ".part"
    with open(temp, "w") as f:
        for name, server in servers:
            f.write("%s %d\n" % (name, server.socket.getsockname()[1]))
    os.replace(temp, args.ready)

    parent = os.getppid()

    def orphaned():
        if os.getppid() != parent:
            os._exit(0)

    IOLoop.instance().call_every(1.0, orphaned)
    # A poll timeout lets the scheduled check run while no client is connected.
    servers[0][1].serve_forever(timeout=1.0)


if __name__ == "__main__":
    main()
