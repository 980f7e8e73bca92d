#!/usr/bin/env python3
"""The system spool against its own users: a spool file is its owner's to
rewrite at any time, so root's delivery takes nothing in it on trust.
Whole wire texts."""
import os
import unittest

import e2e
import e2e_spool as sp
from e2e import Case, require_other_user

OWNERLOCK = e2e.reachable(os.environ.get("OWNERLOCK", os.path.join(e2e.HERE, "..", "build", "libownerlock.so")))

EHLO = ["EHLO", "250-relay.test\r\n250-8BITMIME\r\n250 DSN\r\n"]
# The first file, as a first try left it, goes; the second is the attacker's.
FIRST = (b"EHLO alpha\r\nMAIL FROM:<joe@example.org> BODY=8BITMIME\r\nRCPT TO:<u0@example.org>\r\nDATA\r\n"
         b"Received: by alpha; " + sp.DATE + b"\r\nSubject: 0\r\n\r\nmsg 0\r\n.\r\n")


class Commands(Case):
    """An envelope value that would close its brackets or add parameters
    to MAIL FROM or RCPT TO keeps the file out of the session."""

    def setUp(self):
        super().setUp()
        require_other_user(self)

    def test_values_that_would_add_parameters(self):
        auth = b" AUTH=<boss@example.org>"
        cases = [
            ("Sender", b"Sender: joe@example.org\n", b"Sender: joe@example.org>" + auth + b"\n"),
            ("Recipient", b"Recipient: - u1@example.org\n", b"Recipient: - u1@example.org>" + auth + b"\n"),
            ("Recipient", b"Recipient: - u1@example.org\n", b"Recipient: SUCCESS>" + auth + b" u1@example.org\n"),
            ("Envid", b"Account: main\n", b"Account: main\nEnvid: x" + auth + b"\n"),
            ("Ret", b"Account: main\n", b"Account: main\nRet: HDRS" + auth + b"\n"),
            ("Body", b"Account: main\n", b"Account: main\nBody: 7BIT" + auth + b"\n"),
        ]
        for field, was, now in cases:
            with self.subTest(now):
                hostile = sp.ready(1).replace(was, now)
                r = sp.spoolrun(["-q"], [("1.1.aa", sp.ready(0), sp.OWNED), ("1.2.bb", hostile, sp.OWNED)],
                                relay={"replies": [EHLO]})
                self.assertEqual(r.wire, FIRST + b"QUIT\r\n", r)
                # Said once, however often the run reads the spool.
                self.assertEqual(r.err, b"sendmail: cannot read /var/spool/send/1.2.bb: its %s would "
                                        b"add to the SMTP commands\n" % field.encode(), r)
                self.assertTrue(r.files["maillog"].endswith(hostile), r)


# Holds a write lease on its own spool file until someone opens it, then
# lets go: an open that waits for the lease would wait for this user.
HOLDER = """import fcntl, os, signal
F_SETLEASE = 1024
fd = os.open('/var/spool/send/1.1.aa', os.O_RDONLY)
def broken(*_):
    fcntl.fcntl(fd, F_SETLEASE, fcntl.F_UNLCK)
    os._exit(0)
signal.signal(signal.SIGIO, broken)
fcntl.fcntl(fd, F_SETLEASE, fcntl.F_WRLCK)
print('held', flush=True)
while True:
    signal.pause()
"""


class Waits(Case):
    """Root's run waits for no user: a file its owner holds back is left
    for the next run."""

    def setUp(self):
        super().setUp()
        require_other_user(self)

    def test_a_lease_on_a_spool_file(self):
        setup = sp.SPOOL + " && f=/var/spool/send/1.1.aa && cp entry \"$f\" && " + sp.OWNED + \
            " && mkfifo ready && chmod 644 holder.py"
        shell = ("setpriv --reuid=%d --regid=%d --clear-groups python3 holder.py >ready & holder=$!; read x <ready; [ \"$x\" = held ] || echo no lease >&2; " %
                 (e2e.OTHER, e2e.OTHER) +
                 sp.ROOT.replace('"$@"; rc=$?; ', '"$@"; rc=$?; kill $holder 2>/dev/null; wait; '))
        r = e2e.run(["-q"], program="./sendmail", files={"sysconf": sp.SYSCONF, "entry": sp.ready(0).decode(),
                                                         "holder.py": HOLDER},
                    setup=setup, shell=shell, all_ids=True, fake_time=e2e.WORKED_TIME, relay={"replies": [EHLO]})
        self.assertEqual(r.wire, b"", r)
        self.assertEqual(r.err, b"sendmail: cannot read /var/spool/send/1.1.aa: Resource temporarily unavailable\n", r)
        self.assertTrue(r.files["maillog"].endswith(sp.ready(0)), r)


    def test_the_owner_at_the_rewrite(self):
        # At its first pickup the file is rewritten and given to its owner,
        # who may open it at once, or add to the file it is copied from: the
        # run's lock on it comes first, and the copy ends where the file did
        # when it was checked.
        if not os.path.exists(OWNERLOCK):
            self.fail("no library at %s: build first" % OWNERLOCK)
        cases = [("a lock", "", b""), ("a file that grows", "OWNERLOCK_GROW='grown\n' ", b"sendmail: ownerlock: grown\n")]
        for what, env, err in cases:
            with self.subTest(what):
                self.pickup(env, err)

    def pickup(self, env, err):
        r = e2e.run(["-q"], program="./sendmail", files={"sysconf": sp.SYSCONF, "entry": sp.entry().decode()},
                    setup=sp.SPOOL + " && f=/var/spool/send/1.1.aa && cp entry \"$f\" && " + sp.OWNED,
                    shell=sp.ROOT.replace('env -i ', 'env -i ' + env), all_ids=True, fake_time=e2e.WORKED_TIME, relay={"replies": [sp.EHLO]},
                    preload=OWNERLOCK)
        self.assertEqual((r.rc, r.out, r.err), (0, b"", err), r)
        self.assertEqual(r.wire, b"EHLO alpha\r\nMAIL FROM:<spooler@example.org>\r\nRCPT TO:<bob@example.org>\r\n"
                                 b"DATA\r\nReceived: by alpha; " + sp.DATE + b"\r\nFrom: spooler@example.org\r\n"
                                 b"Date: Tue, 07 Mar 1995 13:53:09 +0000\r\nSubject: s\r\n\r\nHi\r\n.\r\nQUIT\r\n", r)


class Listing(Case):
    """Root's -bp shows a spool file's values as text, never as a terminal's
    controls: its owner wrote them."""

    def setUp(self):
        super().setUp()
        require_other_user(self)

    def test_a_reason_with_terminal_controls(self):
        r = sp.spoolrun(["-bp"], [("1.1.aa", sp.entry(fields="Last-Reason: \x1b]0;owned\x07\x1b[2J\n"), sp.OWNED)])
        self.assertEqual((r.rc, r.err), (0, b""), r)
        self.assertEqual(r.out.split(b"\n", 1)[1], b"1.1.aa 600s 15B from <uid %d> to <bob>; tries 0, next now: "
                         b"?]0;owned??[2J\n1 queued messages in /var/spool/send\n" % e2e.OTHER, r)


if __name__ == "__main__":
    unittest.main()
