#!/usr/bin/python3
"""The suite's FTP servers: several plain-FTP and explicit-FTPS servers in one process, all on 127.0.0.1.

usage: ftp_server.py --user USER --password PASSWORD --ready FILE --log FILE
                     --server NAME ROOT [CERT_AND_KEY_PEM] ... [--dropbox NAME ROOT LISTING] ...
                     [--account NAME ROOT LISTING] ...

Each server listens on a free port that the system picks. Once all of them listen, FILE receives one
line "NAME PORT" per server (written to a temporary name first, so a reader never sees half of it).
A server given a certificate demands TLS 1.2 or newer on the control and the data connection
(AUTH TLS, PROT P); one without a certificate speaks plain FTP only and refuses AUTH. Every command
line that reaches any server is appended to the log as "NAME LINE", so that tests can tell what a
client sent. The process ends by itself when its parent (the test run) is gone.

A drop box is a plain-FTP server whose account may list, read and upload but neither delete nor
rename (DELE is refused with 550 while the file stays), and whose name listings (NLST) go the way
LISTING says, each as a real server does it:
  unopened  every folder is one the server could not open (vsftpd): 150, no names, then
            "226 Transfer done (but failed to open directory)."
  refused   NLST is answered 450 (ProFTPD when it cannot open the data connection)
  cut       NLST stops after the first 10,000 names in order and still ends with 226 (Pure-FTPd)
  prefixed  NLST lines carry the listed folder before the name ("up/shot.png")
  unreadable  as unopened, and SIZE of any file is answered "550 Could not get file size." (vsftpd
            for files this account may not read), so that a copy still there looks like none
  dotted    every folder is one the server could not open, listed as only "." and ".." and then
            226; SIZE as unreadable
  emptyrefused  NLST of a folder without names is answered 450 (ProFTPD), other folders as usual

An account is a plain-FTP server like plain, whose account may delete, with its NLST going the way
LISTING says (one of the above).

On every server, the data of an upload whose file name starts with "held " is not read until a file
of the same name with ".go" added lies beside it: the client's sends back up behind the hold, so that
a test can act while the transfer runs, whatever the machine's speed, and then let it finish.
"""
import argparse
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import DTPHandler, FTPHandler, TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.ioloop import IOLoop
from pyftpdlib.servers import FTPServer


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--ready", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--server", nargs="+", action="append", required=True, metavar="NAME ROOT [PEM]")
    p.add_argument("--dropbox", nargs=3, action="append", default=[], metavar=("NAME", "ROOT", "LISTING"))
    p.add_argument("--account", nargs=3, action="append", default=[], metavar=("NAME", "ROOT", "LISTING"))
    return p.parse_args()


class EarlyHandshakeDTP(TLS_DTPHandler):
    # pyftpdlib 1.5.7 closes a data connection whose client starts the TLS handshake before the
    # STOR command arrives (curl does): keep reading while the handshake is under way.
    def readable(self):
        if self._ssl_accepting or self._ssl_want_read:
            return True
        return super().readable()


class HeldReceipt:
    """Holds the data of an upload named "held ..." (see the top of the file): the data connection
    leaves the loop and looks again every 50 ms, as pyftpdlib's own throttling does."""

    def held(self):
        name = getattr(self.file_obj, "name", None) if self.receive else None
        return (isinstance(name, str) and os.path.basename(name).startswith("held ")
                and not os.path.exists(name + ".go") and not getattr(self, "_ssl_accepting", False))

    def handle_read_event(self):
        if not self.held():
            super().handle_read_event()
            return
        self.del_channel()

        def look_again():
            if not self._closed:
                self.add_channel(events=self.ioloop.READ)

        self.ioloop.call_later(0.05, look_again, _errback=self.handle_error)


class HeldDTP(HeldReceipt, DTPHandler):
    pass


class HeldTlsDTP(HeldReceipt, EarlyHandshakeDTP):
    pass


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


# ---- The drop boxes' name listings (see the top of the file) ----


class UnopenedFolders:
    failed_open = False

    def ftp_NLST(self, path):
        self.failed_open = True
        self.push_dtp_data(b"", cmd="NLST")
        return path

    ftp_LIST = ftp_NLST

    def respond(self, resp, *args, **kwargs):
        if self.failed_open and resp.startswith("226 "):
            self.failed_open = False
            resp = "226 Transfer done (but failed to open directory)."
        super().respond(resp, *args, **kwargs)


def refuse_name_list(handler):
    # The client may have connected already: close quietly, without the 226 of a finished transfer.
    handler._shutdown_connecting_dtp()
    if handler.data_channel is not None:
        handler.data_channel.close()
    handler.respond("450 No files found")


class RefusedNameList:
    def ftp_NLST(self, path):
        refuse_name_list(self)


class CutFS(AbstractedFS):
    MAX_NAMES = 10000

    def listdir(self, path):
        return sorted(super().listdir(path))[: self.MAX_NAMES]


class CutNameList:
    abstracted_fs = CutFS


class FolderPrefixedNames:
    def ftp_NLST(self, path):
        if not self.fs.isdir(path):
            return super().ftp_NLST(path)
        folder = self.fs.fs2ftp(path).strip("/")
        prefix = folder + "/" if folder else ""
        names = sorted(self.run_as_current_user(self.fs.listdir, path))
        data = "".join("%s%s\r\n" % (prefix, n) for n in names)
        self.push_dtp_data(data.encode("utf8", self.unicode_errors), cmd="NLST")
        return path


class UnreadableSizes:
    def ftp_SIZE(self, path):
        self.respond("550 Could not get file size.")


class UnreadableFiles(UnreadableSizes, UnopenedFolders):
    pass


class DotsOnly(UnreadableSizes):
    def ftp_NLST(self, path):
        self.push_dtp_data(b".\r\n..\r\n", cmd="NLST")
        return path

    ftp_LIST = ftp_NLST


class EmptyFolderRefused:
    def ftp_NLST(self, path):
        if self.fs.isdir(path) and not self.run_as_current_user(self.fs.listdir, path):
            refuse_name_list(self)
            return None
        return super().ftp_NLST(path)


LISTINGS = {
    "unopened": UnopenedFolders,
    "refused": RefusedNameList,
    "cut": CutNameList,
    "prefixed": FolderPrefixedNames,
    "unreadable": UnreadableFiles,
    "dotted": DotsOnly,
    "emptyrefused": EmptyFolderRefused,
}


def handler_for(name, pem, authorizer, log, listing=None):
    base = TLS_FTPHandler if pem else FTPHandler
    bases = (listing, base) if listing else (base,)

    class Handler(*bases):
        def pre_process_command(self, line, cmd, arg):
            log.write("%s %s\n" % (name, line))
            log.flush()
            return super().pre_process_command(line, cmd, arg)

    Handler.authorizer = authorizer
    # File names go out as the bytes on disk, as most servers send them, even when they are not UTF-8.
    Handler.unicode_errors = "surrogateescape"
    Handler.permit_foreign_addresses = False
    Handler.passive_ports = None  # a free port per data connection
    Handler.dtp_handler = HeldDTP
    if pem:
        Handler.ssl_context = tls_context(pem)
        Handler.dtp_handler = HeldTlsDTP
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
        servers.append((name, FTPServer(("127.0.0.1", 0), handler_for(name, pem, authorizer, log))))
    # A drop box may list, read and upload; an account may do everything plain's account may.
    for kind, perm in (("dropbox", "elrawm"), ("account", "elradfmwMT")):
        for name, root, listing in getattr(args, kind):
            if listing not in LISTINGS:
                sys.exit("--%s LISTING is one of %s" % (kind, ", ".join(LISTINGS)))
            authorizer = DummyAuthorizer()
            authorizer.add_user(args.user, args.password, root, perm=perm)
            handler = handler_for(name, None, authorizer, log, LISTINGS[listing])
            servers.append((name, FTPServer(("127.0.0.1", 0), handler)))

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
