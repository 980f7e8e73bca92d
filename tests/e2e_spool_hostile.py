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
                hostile = sp.ready(1, 0).replace(was, now)
                r = sp.spoolrun(["-q"], [("1.1.aa", sp.ready(0, 0), sp.ROOTS), ("1.2.bb", hostile, sp.ROOTS)],
                                relay={"replies": [EHLO]})
                self.assertEqual(r.wire, FIRST + b"QUIT\r\n", r)
                # Said once, however often the run reads the spool.
                self.assertEqual(r.err, b"sendmail: cannot read /var/spool/send/1.2.bb: its %s would "
                                        b"add to the SMTP commands\n" % field.encode(), r)
                self.assertTrue(r.files["maillog"].endswith(hostile), r)


class Cut(Case):
    """A spool file cut short or grown from outside is never sent."""

    def setUp(self):
        super().setUp()
        require_other_user(self)

    def test_cuts_in_the_header_and_the_text(self):
        text = b"Subject: s\n\n" + b"line\n" * 20
        whole = sp.entry(text=text).replace(b"send-queue 1\n", b"send-queue 2\nText-Length: %020d\n" % len(text))
        textat = len(whole) - len(text)
        entries, whys = [], []
        for i, cut in enumerate([1, 30, textat // 2, textat - 1, textat, textat + 7, len(whole) - 1, len(whole) + 3]):
            data = whole[:cut] if cut <= len(whole) else whole + b"x" * (cut - len(whole))
            entries.append(("1.%d.aa" % i, data, sp.OWNED))
            whys.append(b"not a queue file, or one with a line that does not belong" if cut < textat else
                        b"its text is %d bytes, not the %d its Text-Length says: cut short or grown"
                        % (cut - textat, len(text)))
        r = sp.spoolrun(["-q"], entries)
        self.assertEqual((r.rc, r.out, r.wire), (0, b"", b""), r)
        self.assertEqual(r.err, b"".join(b"sendmail: cannot read /var/spool/send/%s: %s\n" % (n.encode(), why)
                                         for (n, _, _), why in zip(entries, whys)), r)


class Grown(Case):
    """A spool file its owner makes longer once the run has checked it: the
    run reads its text no further than the size it checked, for the SIZE it
    declares as for the text it sends (a vast sparse file would hold it)."""

    def setUp(self):
        super().setUp()
        require_other_user(self)

    def test_the_owner_extends_it_during_the_try(self):
        if not os.path.exists(OWNERLOCK):
            self.fail("no library at %s: build first" % OWNERLOCK)
        text = b"Subject: s\n\nHi\n"
        data = sp.entry(text=text).replace(b"send-queue 1\n", b"send-queue 2\nText-Length: %020d\n" % len(text))
        wired = (b"Received: by alpha; " + sp.DATE + b"\r\nFrom: spooler@example.org\r\n"
                 b"Date: Tue, 07 Mar 1995 13:53:09 +0000\r\nSubject: s\r\n\r\nHi\r\n")
        r = e2e.run(["-q"], program="./sendmail", files={"sysconf": sp.SYSCONF, "entry": data.decode()},
                    setup=sp.SPOOL + " && f=/var/spool/send/1.1.aa && cp entry \"$f\" && " + sp.OWNED,
                    shell=sp.ROOT.replace("env -i ", "env -i OWNERLOCK_EXTEND=1048576 "), all_ids=True,
                    fake_time=e2e.WORKED_TIME, relay={"replies": [["EHLO", "250-relay.test\r\n250 SIZE 100000\r\n"]]},
                    preload=OWNERLOCK)
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b"sendmail: ownerlock: extended\n"), r)
        self.assertEqual(r.wire, b"EHLO alpha\r\nMAIL FROM:<spooler@example.org> SIZE=%d\r\n"
                                 b"RCPT TO:<bob@example.org>\r\nDATA\r\n%s.\r\nQUIT\r\n" % (len(wired), wired), r)


class Rules(Case):
    """A user's spool file is the user's to rewrite: at every try the
    sender is the owner's login, and the From and Bcc rules the account's,
    whatever the file says."""

    def setUp(self):
        super().setUp()
        require_other_user(self)

    def test_what_the_owner_wrote_in_does_not_stand(self):
        conf = sp.SYSCONF.replace("from www@example.org\n", "from www@example.org\nset_from_header on\n", 1)
        text = b"From: boss@example.org\nBcc: spy@example.org\nSubject: s\n\nHi\n"
        cases = [
            ("as handed over", ""),
            ("a sender", "Sender: boss@example.org\n"),
            ("a whole completion", "Sender: boss@example.org\nAccount: main\nReceived: Received: from trusted by alpha; x\n"
             "From-Field: From: boss@example.org\nReplace-From: no\nDate-Field: Date: x\n"
             "Message-ID-Field: Message-ID: <x@y>\nRemove-Bcc: no\n"),
            # As a try that left it would have: its recipient mapped, our trace line.
            ("after a try", "Received: Received: by alpha; %s\nReplace-From: no\nRemove-Bcc: no\n" % sp.DATE.decode()),
        ]
        for what, fields in cases:
            with self.subTest(what):
                data = sp.entry(fields=fields, text=text).replace(b"Recipient: - bob\n", b"Recipient: - bob@example.org\n")
                r = sp.spoolrun(["-q"], [("1.1.aa", data, sp.OWNED)], conf=conf,
                                relay={"replies": [EHLO]})
                self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
                self.assertEqual(r.wire, b"EHLO alpha\r\nMAIL FROM:<spooler@example.org> BODY=8BITMIME\r\n"
                                         b"RCPT TO:<bob@example.org>\r\n"
                                         b"DATA\r\nReceived: by alpha; " + sp.DATE + b"\r\nFrom: spooler@example.org\r\n"
                                         b"Date: Tue, 07 Mar 1995 13:53:09 +0000\r\nSubject: s\r\n\r\nHi\r\n.\r\n"
                                         b"QUIT\r\n", r)


class FullDisk(Case):
    """A spool its users filled: root's run still delivers, and frees what
    it delivered; a try it cannot record leaves the file as it was, to go
    again (at least once, never lost)."""

    def setUp(self):
        super().setUp()
        require_other_user(self)

    def test_delivery_on_a_full_spool(self):
        relay = {"replies": [EHLO, ["RCPT TO:<carol@example.org>", "451 4.2.0 later\r\n"]]}
        first = sp.entry(text=b"Subject: 1\n\n" + b"1" * 6000 + b"\n").replace(
            b"Recipient: - bob\n", b"Recipient: - bob\nRecipient: - carol@example.org\n")
        second = sp.entry(text=b"Subject: 2\n\n" + b"2" * 6000 + b"\n")
        # Whatever room is left, a user's file takes.
        fill = (" && mkdir /var/spool/user && chown %d /var/spool/user && (setpriv --reuid=%d --regid=%d "
                "--clear-groups sh -c 'cat /dev/zero > /var/spool/user/fill' 2>/dev/null; true)"
                " && ! (echo x > /var/spool/send/.probe) 2>/dev/null && rm /var/spool/send/.probe" % ((e2e.OTHER,) * 3))
        shell = sp.ROOT.replace('exit $rc', 'df -k --output=avail /var/spool | tail -1 >> maillog; exit $rc')
        r = sp.spoolrun(["-q"], [("1.1.aa", first, sp.OWNED), ("1.2.bb", second, sp.OWNED)], relay=relay,
                        extra=fill, shell=shell, size=64)
        self.assertEqual((r.rc, r.out), (0, b""), r)
        self.assertEqual(r.err, b"sendmail: cannot record the delivery of /var/spool/send/1.1.aa: "
                                b"No space left on device\n", r)
        self.assertEqual(r.delivered, ["<bob@example.org>", "<bob@example.org>"], r)
        # The second went and is gone; the first is as it was.
        log, free = r.files["maillog"].rsplit(b"\n", 2)[0:2]
        self.assertEqual(log + b"\n", b"/var/spool/send/1.1.aa %d %d 640 1\n" % (e2e.OTHER, sp.GROUP) + first, r)
        self.assertGreater(int(free), 0, r)


class PartFiles(Case):
    """Part-files a killed helper left: mailq counts them, and root's run
    removes those older than an hour whose writer is gone."""

    def setUp(self):
        super().setUp()
        require_other_user(self)

    def test_old_part_files_of_writers_gone_are_removed(self):
        t = e2e.WORKED_TIME
        parts = [
            # (name, its age, whether a writer holds it, whether it stays)
            (".1.1.aa.new", 7200, False, False),
            (".1.2.bb.new", 600, False, True),
            (".1.3.cc.new", 7200, True, True),
            # Dated ahead by its owner, or by a clock that was wrong: it never ages.
            (".1.5.ee.new", -400 * 86400, False, False),
            (".1.4.dd", 7200, False, True),  # no part-file: neither removed nor counted
        ]
        extra = "".join(" && printf 'half\\n' > /var/spool/send/%s && chown %d:%d /var/spool/send/%s && "
                        "touch -d @%d /var/spool/send/%s" % (n, e2e.OTHER, sp.GROUP, n, t - age, n)
                        for n, age, held, stays in parts)
        # The shell holds a writer's lock on its own open file, for the whole run.
        hold = "".join("exec %d</var/spool/send/%s && flock %d && " % (9 - i, n, 9 - i)
                       for i, (n, age, h, stays) in enumerate(parts) if h)
        shell = hold + "./sendmail -bp | grep -v 'stored notices' > listed; " + sp.ROOT
        shell = shell.replace("> maillog 2>&1", "> maillog 2>&1; cat listed >> maillog")
        r = sp.spoolrun(["-q"], [], extra=extra, shell=shell)
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
        listing = b"".join(b"/var/spool/send/%s %d %d 644 1\nhalf\n" % (n.encode(), e2e.OTHER, sp.GROUP)
                           for n, age, h, stays in parts if stays)
        self.assertEqual(r.files["maillog"].decode(), (listing + b"0 queued messages in /var/spool/send\n"
                         b"4 files being written, or left half-written, of 20 bytes in /var/spool/send\n").decode(), r)


    def test_vast_part_files_are_counted_without_wrapping(self):
        extra = "".join(" && truncate -s %d /var/spool/send/%s && chown %d:%d /var/spool/send/%s"
                        % (2 ** 63 - 1, n, e2e.OTHER, sp.GROUP, n) for n in [".1.1.aa.new", ".1.2.bb.new"])
        r = sp.spoolrun(["-bp"], [], extra=extra, shell=sp.ROOT.replace("for f in", "true || for f in"))
        self.assertEqual((r.rc, r.err), (0, b""), r)
        self.assertEqual(r.out.split(b"\n", 1)[1], b"0 queued messages in /var/spool/send\n2 files being written, "
                         b"or left half-written, of %d bytes in /var/spool/send\n" % (2 ** 63 - 1), r)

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
        # A try that leaves a recipient rewrites the file and gives it to its
        # owner, who may open it at once, or add to the file it is copied
        # from: the run's lock on it comes first, and the copy ends where the
        # file did when it was checked.
        if not os.path.exists(OWNERLOCK):
            self.fail("no library at %s: build first" % OWNERLOCK)
        cases = [("a lock", "", b""), ("a file that grows", "OWNERLOCK_GROW='grown\n' ", b"sendmail: ownerlock: grown\n")]
        for what, env, err in cases:
            with self.subTest(what):
                self.pickup(env, err)

    def pickup(self, env, err):
        r = e2e.run(["-q"], program="./sendmail", files={"sysconf": sp.SYSCONF, "entry": sp.entry().decode()},
                    setup=sp.SPOOL + " && f=/var/spool/send/1.1.aa && cp entry \"$f\" && " + sp.OWNED,
                    shell=sp.ROOT.replace('env -i ', 'env -i ' + env), all_ids=True, fake_time=e2e.WORKED_TIME,
                    relay={"replies": [sp.EHLO, ["RCPT", "451 4.2.0 later\r\n"]]}, preload=OWNERLOCK)
        self.assertEqual((r.rc, r.out, r.err), (0, b"", err), r)
        self.assertEqual(r.wire, b"EHLO alpha\r\nMAIL FROM:<spooler@example.org>\r\nRCPT TO:<bob@example.org>\r\n"
                                 b"QUIT\r\n", r)
        log = r.files["maillog"]
        self.assertTrue(log.startswith(b"/var/spool/send/1.1.aa %d %d 640 1\nsend-queue 2\nText-Length: %020d\n"
                                       % (e2e.OTHER, sp.GROUP, len(b"Subject: s\n\nHi\n"))), r)
        self.assertIn(b"\nRecipient: - bob@example.org\n", log)
        self.assertTrue(log.endswith(b"\n\nSubject: s\n\nHi\n"), r)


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
