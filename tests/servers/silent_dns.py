#!/usr/bin/python3
"""Runs a command with a DNS server that reads every query and never answers as its only name server.

usage: silent_dns.py COMMAND [ARG...]

The command (and every process it starts) runs in a mount namespace of its own, where a private
resolv.conf is bind-mounted over the machine's /etc/resolv.conf (over the file a symbolic link points
to). That resolv.conf names one server, a UDP socket on port 53 of a free loopback address
(127.0.0.2 and up) that this script reads; its only option sets how long a lookup waits: 2 x 15 s,
as long as a resolver with a few search suffixes or servers waits, and longer than the program's
20 s FTP connect timeout, so that a transfer gives up while its lookup still waits. Only the namespace
sees the private file: the machine and the other tests keep their own name servers.

Before the command starts, a lookup of a probe name must have reached the server. The command gets
ORVANESHOT_TEST_SILENT_DNS_LOG, the Windows path (Z:) of a file that receives each query's name as
one line, in the order they arrive. The exit code is the command's (128 and the signal's number for a
command ended by a signal); a code other than 0 is also printed on a line of its own.

A mount namespace and a bind mount need root. When the namespace, the mount or the server cannot be
made, one line starting with "silent DNS:" says why, and the exit code is 1.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

INSIDE = "ORVANESHOT_SILENT_DNS_FOLDER"
PROBE = "probe.silent-dns.orvaneshot.test"


def cannot(why):
    print("silent DNS: cannot stage a name server that never answers: %s" % why, flush=True)
    return 1


def query_name(packet):
    """The name asked for in a DNS query, or "?" when the packet is not one."""
    labels, at = [], 12
    while at < len(packet):
        size = packet[at]
        if size == 0:
            return ".".join(labels) or "?"
        if size > 63 or at + 1 + size > len(packet):
            break
        labels.append(packet[at + 1:at + 1 + size].decode("ascii", "replace"))
        at += 1 + size
    return "?"


def listen(server, log_path):
    with open(log_path, "a", encoding="ascii") as log:
        while True:
            packet, _ = server.recvfrom(4096)
            log.write(query_name(packet).lower() + "\n")
            log.flush()


def free_loopback_server():
    for last in range(2, 255):
        server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            server.bind(("127.0.0.%d" % last, 53))
            return server
        except OSError:
            server.close()
    return None


def probe():
    try:
        socket.getaddrinfo(PROBE, 443)
    except OSError:
        pass


def logged(log_path, name):
    try:
        with open(log_path, encoding="ascii") as log:
            return name in log.read().split()
    except OSError:
        return False


def inside(folder, command):
    open(os.path.join(folder, "entered"), "w").close()
    server = free_loopback_server()
    if server is None:
        return cannot("no loopback address 127.0.0.2-254 has port 53 free")
    address = server.getsockname()[0]
    private = os.path.join(folder, "resolv.conf")
    with open(private, "w", encoding="ascii") as conf:
        conf.write("nameserver %s\noptions timeout:15 attempts:2\n" % address)
    target = os.path.realpath("/etc/resolv.conf")
    mounted = subprocess.run(["mount", "--bind", private, target], capture_output=True, text=True)
    if mounted.returncode != 0:
        return cannot("mount --bind over %s failed: %s" % (target, mounted.stderr.strip()))
    log_path = os.path.join(folder, "queries.log")
    open(log_path, "w").close()
    threading.Thread(target=listen, args=(server, log_path), daemon=True).start()

    # The probe never gets an answer either: its thread is left to give up on its own.
    threading.Thread(target=probe, daemon=True).start()
    deadline = time.monotonic() + 10
    while not logged(log_path, PROBE):
        if time.monotonic() > deadline:
            return cannot("a lookup of %s did not reach %s:53 (see /etc/nsswitch.conf)" % (PROBE, address))
        time.sleep(0.05)

    print("silent DNS: %s:53 is the only name server and never answers" % address, flush=True)
    env = dict(os.environ)
    env.pop(INSIDE, None)
    env["ORVANESHOT_TEST_SILENT_DNS_LOG"] = "Z:" + log_path.replace("/", "\\")
    ended = subprocess.run(command, env=env).returncode
    if ended != 0:
        # A Wine process that fails to start at all prints nothing of its own: the code tells it apart.
        print("silent DNS: the command ended %s" % ("with exit code %d" % ended if ended > 0
                                                    else "through signal %d" % -ended), flush=True)
    return ended if ended >= 0 else 128 - ended


def main():
    command = sys.argv[1:]
    if not command:
        print(__doc__, file=sys.stderr)
        return 2
    folder = os.environ.get(INSIDE)
    if folder:
        return inside(folder, command)
    if os.geteuid() != 0:
        return cannot("a private /etc/resolv.conf needs a mount namespace, which needs root")
    unshare = shutil.which("unshare")
    if not unshare:
        return cannot("unshare (util-linux) is not installed")
    folder = tempfile.mkdtemp(prefix="orvaneshot-silent-dns-")
    try:
        env = dict(os.environ, **{INSIDE: folder})
        started = subprocess.run([unshare, "--mount", "--propagation", "private", sys.executable,
                                  os.path.abspath(__file__)] + command, env=env)
        if not os.path.exists(os.path.join(folder, "entered")):
            return cannot("unshare --mount failed (exit code %d)" % started.returncode)
        return started.returncode
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
