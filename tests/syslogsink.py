#!/usr/bin/env python3
"""Runs a program with a syslog socket of its own: inside the run's private
mount namespace, a /dev of the few devices a program needs and a datagram
socket at /dev/log. What arrives there is written to ./syslog, a message a
line, once the program has ended; the exit status is the program's.

    syslogsink.py PROGRAM ARG...
"""
import os
import socket
import subprocess
import sys
import threading

DEVICES = ("null", "zero", "full", "random", "urandom", "tty")


def private_dev(work):
    """/dev replaced by a directory of work's holding the devices and the socket."""
    dev = os.path.join(work, "dev")
    os.mkdir(dev)
    for name in DEVICES:
        if os.path.exists("/dev/" + name):
            open(os.path.join(dev, name), "w").close()
            subprocess.run(["mount", "--bind", "/dev/" + name, os.path.join(dev, name)], check=True)
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"), ("stdout", "/proc/self/fd/1"),
                         ("stderr", "/proc/self/fd/2")):
        os.symlink(target, os.path.join(dev, name))
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(os.path.join(dev, "log"))
    os.chmod(os.path.join(dev, "log"), 0o666)
    subprocess.run(["mount", "--bind", dev, "/dev"], check=True)
    return sock


def main():
    work = os.getcwd()
    sock = private_dev(work)
    received = []
    done = threading.Event()

    def read():
        # Read as they come, so that a full socket never holds the program up.
        sock.settimeout(0.2)
        while not done.is_set():
            try:
                received.append(sock.recv(65536))
            except socket.timeout:
                continue

    reader = threading.Thread(target=read)
    reader.start()
    rc = subprocess.call(sys.argv[1:])
    done.set()
    reader.join()
    # Whatever the program sent is queued by now: read what is left.
    sock.setblocking(False)
    while True:
        try:
            received.append(sock.recv(65536))
        except BlockingIOError:
            break
    with open(os.path.join(work, "syslog"), "wb") as f:
        for m in received:
            f.write(m.rstrip(b"\n").replace(b"\n", b" ") + b"\n")
    sys.exit(rc if rc >= 0 else 128 - rc)


if __name__ == "__main__":
    main()
