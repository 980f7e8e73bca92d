#!/usr/bin/env python3
"""Fills a fresh queue directory with N queue files as the sendmail front
end writes them after a first try the relay put off: all due now, for the
account "default" of CONFIG, each a one-line message to one recipient
whose Message-ID (the header completion the file keeps) is
<q.I.send-bench@example.org> for I in 1..N.
  makequeue.py DIR CONFIG N"""
import os
import sys
import time

DATE = "Fri, 25 Dec 2026 00:00:00 +0000"
TEXT = b"To: bob@example.org\nSubject: queued\n\nHello.\n"


def queuefile(config, i, created):
    fields = [
        ("Created", str(created)),
        ("Next-Try", "0"),
        ("Tries", "1"),
        ("Last-Reason", "127.0.0.1 put off bob@example.org"),
        ("Config", config),
        ("Account", "default"),
        ("Sender", "joe@example.org"),
        ("Envid", ""),
        ("Ret", ""),
        ("Body", ""),
        ("Received", "Received: by bench.test; " + DATE),
        ("From-Field", "From: joe@example.org"),
        ("Replace-From", "no"),
        ("Date-Field", "Date: " + DATE),
        ("Message-ID-Field", "Message-ID: <q.%d.send-bench@example.org>" % i),
        ("Remove-Bcc", "yes"),
        ("Recipient", "- bob@example.org"),
    ]
    head = "send-queue 1\n" + "".join("%s: %s\n" % f for f in fields) + "\n"
    return head.encode() + TEXT


def makequeue(dir, config, n):
    """Makes the queue directory dir (not there before) with its n files."""
    os.mkdir(dir, 0o700)
    created = int(time.time())
    for i in range(1, n + 1):
        # Named as the front end names them, oldest first by name.
        name = "%d.%d.%012x" % (created, 4242, i)
        fd = os.open(os.path.join(dir, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, queuefile(config, i, created))
        os.close(fd)


def main():
    makequeue(sys.argv[1], sys.argv[2], int(sys.argv[3]))


if __name__ == "__main__":
    main()
