#!/usr/bin/env python3
"""The system spool as root's `sendmail -q` delivers it: files that local
users handed over (owned by them, of the spool's group), delivered with
the system's file whatever they say, each file checked before it goes;
and `sendmail -bp` showing each user their own. Whole wire texts."""
import os
import re
import sys
import unittest

import e2e
import e2e_sendmail as sm
from e2e import OTHER, WORKED_TIME, Case, require_other_user, run

GROUP = 4242       # the spool's group
STRANGER = 4343    # a third user
DATE = b"Tue, 07 Mar 1995 14:03:09 +0000"
SYSCONF = ("account main\nhost 127.0.0.1\nfrom www@example.org\nset_msgid_header off\naliases /etc/aliases\n"
           "\naccount other\nhost 127.0.0.2\nfrom other@example.org\nset_msgid_header off\n"
           "\naccount default : main\n")
EHLO = ["EHLO", "250 relay.test\r\n"]
# The spool on a tmpfs of the namespace's own, with its owner and modes.
SPOOL = ("chmod 755 . && ln -s %s sendmail && mount -t tmpfs tmpfs /var/spool && mkdir /var/spool/send && chgrp %d /var/spool/send && "
         "chmod 1775 /var/spool/send && cp sysconf /etc/send.conf && chmod 600 /etc/send.conf && "
         "printf 'bob: bob@example.org\\n' > /etc/aliases && "
         "printf 'spooler:x:%d:%d::/nonexistent:/bin/false\\nstranger:x:%d:%d::/nonexistent:/bin/false\\n' >> /etc/passwd"
         % (os.path.abspath(e2e.SEND), GROUP, OTHER, OTHER, STRANGER, STRANGER))
# What the spool holds afterwards, after the run's own output.
AFTER = ('"$@"; rc=$?; for f in /var/spool/send/* /var/spool/send/.*; do [ -f "$f" ] || continue; '
         'stat -c "%n %u %g %a %h" "$f"; cat "$f"; done > maillog 2>&1; exit $rc')
# The fixed clock and the sanitizers' settings pass; nothing else does.
KEEP = 'FAKE_TIME="$FAKE_TIME" LD_PRELOAD="$LD_PRELOAD" ASAN_OPTIONS="$ASAN_OPTIONS" UBSAN_OPTIONS="$UBSAN_OPTIONS"'
ROOT = 'env -i HOME="$PWD" BAGS="$BAGS" PATH=/usr/bin:/bin ' + KEEP + ' ' + AFTER
AS_OTHER = ('setpriv --reuid=%d --regid=%d --clear-groups env -i HOME=/nonexistent PATH=/usr/bin:/bin %s %s'
            % (OTHER, OTHER, KEEP, AFTER))


def entry(uid=OTHER, fields="", text=b"Subject: s\n\nHi\n"):
    head = "send-queue 1\nCreated: %d\nNext-Try: 0\nTries: 0\nUid: %d\n%sRecipient: - bob\n\n" % (
        WORKED_TIME - 600, uid, fields)
    return head.encode() + text


def spoolrun(args, entries, shell=ROOT, relay=None, extra="", conf=SYSCONF, size=None):
    """Runs sendmail inside a spool whose entries are (name, bytes, setup
    shell placing it as "$f"); size: the spool's file system's, in KiB."""
    files = {"sysconf": conf}
    setup = SPOOL if size is None else SPOOL.replace("tmpfs tmpfs", "tmpfs -o size=%dk tmpfs" % size, 1)
    for i, (name, data, place) in enumerate(entries):
        files["entry%d" % i] = data.decode("latin-1")
        setup += " && f=/var/spool/send/%s && cp entry%d \"$f\" && %s" % (name, i, place)
    setup += extra
    return run(args, program="./sendmail", files=files, setup=setup, shell=shell, all_ids=True,
               fake_time=WORKED_TIME, relay=relay if relay is not None else {"replies": [EHLO]})


OWNED = "chown %d:%d \"$f\" && chmod 640 \"$f\"" % (OTHER, GROUP)
# A file root's run handed over: its sender and completion stand.
ROOTS = "chown 0:%d \"$f\" && chmod 640 \"$f\"" % GROUP


class Delivery(Case):
    def setUp(self):
        super().setUp()
        require_other_user(self)

    def test_a_handed_over_message_goes_with_the_system_file(self):
        # No sender, no account, a local recipient: the login at the mail
        # domain, the default account, the system's aliases; a Config the
        # file names is not read.
        cases = [
            ("as handed over", "", b"spooler@example.org"),
            # A user's file says what its owner wrote there: the sender is the login.
            ("a sender written in", "Sender: joe@example.org\n", b"spooler@example.org"),
            ("a configuration named", "Config: /nonexistent/evil\n", b"spooler@example.org"),
            ("a completion but no sender", "Received: Received: by evil\nFrom-Field: From: boss@example.org\n",
             b"spooler@example.org"),
        ]
        for what, fields, sender in cases:
            with self.subTest(what):
                r = spoolrun(["-q"], [("1.1.aa", entry(fields=fields), OWNED)])
                self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
                # Dated when it was handed over, not when it went.
                want = (b"EHLO alpha\r\nMAIL FROM:<" + sender + b">\r\nRCPT TO:<bob@example.org>\r\nDATA\r\n"
                        b"Received: by alpha; " + DATE + b"\r\nFrom: " + sender +
                        b"\r\nDate: Tue, 07 Mar 1995 13:53:09 +0000\r\nSubject: s\r\n\r\nHi\r\n.\r\nQUIT\r\n")
                self.assertEqual(r.wire, want, r)
                self.assertEqual(r.files.get("maillog", b""), b"", "the spool is empty afterwards")

    def test_the_accounts_dsn_wishes_where_the_caller_gave_none(self):
        conf = SYSCONF.replace("aliases /etc/aliases\n", "aliases /etc/aliases\ndsn_notify failure,delay\n"
                               "dsn_return headers\n", 1)
        ehlo = ["EHLO", "250-relay.test\r\n250 DSN\r\n"]
        given = entry().replace(b"Recipient: - bob\n", b"Ret: FULL\nRecipient: SUCCESS bob\n")
        for what, data, envelope in (
                ("none given", entry(), b"MAIL FROM:<spooler@example.org> RET=HDRS\r\n"
                                        b"RCPT TO:<bob@example.org> NOTIFY=FAILURE,DELAY\r\n"),
                ("the caller's", given, b"MAIL FROM:<spooler@example.org> RET=FULL\r\n"
                                        b"RCPT TO:<bob@example.org> NOTIFY=SUCCESS\r\n")):
            with self.subTest(what):
                r = spoolrun(["-q"], [("1.1.aa", data, OWNED)], relay={"replies": [ehlo]}, conf=conf)
                self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
                self.assertEqual(r.wire, b"EHLO alpha\r\n" + envelope + b"DATA\r\nReceived: by alpha; " + DATE +
                                 b"\r\nFrom: spooler@example.org\r\nDate: Tue, 07 Mar 1995 13:53:09 +0000\r\n"
                                 b"Subject: s\r\n\r\nHi\r\n.\r\nQUIT\r\n", r)

    def test_a_file_that_is_not_what_the_helper_writes_stays(self):
        # Each stays where it is, named on standard error; nothing goes.
        cases = [
            ("its Uid is not its owner", entry(uid=STRANGER), OWNED, b"its Uid is not its owner"),
            ("no Uid", entry().replace(b"Uid: %d\n" % OTHER, b""), OWNED, b"its Uid is not its owner"),
            ("another group", entry(), "chown %d:%d \"$f\" && chmod 640 \"$f\"" % (OTHER, OTHER),
             b"not of the spool's group"),
            ("writable by its group", entry(), OWNED + " && chmod 660 \"$f\"", b"writable by others"),
            ("a second link", entry(), OWNED + " && ln \"$f\" /var/spool/link", b"more than one link"),
            ("not a queue file", b"Subject: s\n\nHi\n", OWNED, b"not a queue file, or one with a line that does not belong"),
            ("grown past root's limit", entry(text=b"Subject: s\n\n" + b"x" * 200 + b"\n"),
             OWNED + " && mkdir -p /etc/send && echo 200 > /etc/send/spool-limit",
             b"larger than the spool's limit of 200 bytes"),
        ]
        for what, data, place, why in cases:
            with self.subTest(what):
                r = spoolrun(["-q"], [("1.1.aa", data, place)])
                self.assertEqual((r.rc, r.out), (0, b""), r)
                self.assertEqual(r.err, b"sendmail: cannot read /var/spool/send/1.1.aa: " + why + b"\n", r)
                self.assertEqual(r.wire, b"", r)
                self.assertTrue(r.files["maillog"].endswith(data), r)

    def test_a_symlink_is_not_followed(self):
        r = spoolrun(["-q"], [("1.1.aa", entry(), OWNED + " && mv \"$f\" /var/spool/real && "
                               "ln -s /var/spool/real \"$f\"")])
        self.assertEqual(r.wire, b"", r)
        self.assertIn(b"/var/spool/send/1.1.aa", r.err)

    def test_a_relay_that_is_down_leaves_it_its_owners(self):
        r = spoolrun(["-q"], [("1.1.aa", entry(), OWNED)], relay={"replies": [["", "421 4.3.2 busy\r\n"]]})
        self.assertEqual(r.rc, 75, r)
        log = r.files["maillog"]
        head = log.split(b"\n\n", 1)[0]
        self.assertTrue(head.startswith(b"/var/spool/send/1.1.aa %d %d 640 1\nsend-queue 2\nText-Length: %020d\n"
                                        % (OTHER, GROUP, len(b"Subject: s\n\nHi\n"))), r)
        self.assertIn(b"\nTries: 1\n", head)
        self.assertIn(b"\nNext-Try: %d\n" % (WORKED_TIME + 60), head)
        self.assertIn(b"\nLast-Reason: 127.0.0.1 refused EHLO: 421 4.3.2 busy\n", head)
        self.assertNotIn(b"\nSender:", head, "the sender is still the uid's to choose")
        self.assertTrue(log.endswith(b"\n\nSubject: s\n\nHi\n"), r)

    def test_a_user_cannot_touch_anothers_file(self):
        # Read, overwrite, remove, rename, link over: each refused, the file as it was.
        tries = ("ls /var/spool/send", "cat {f}", "echo x >{f}", "echo x >>{f}", "rm -f {f}", "mv {f} /var/spool/send/mine",
                 "ln -sf /etc/passwd {f}", "touch /var/spool/send/new", "chmod 666 {f}")
        f = "/var/spool/send/2.2.bb"
        shell = ("for t in %s; do setpriv --reuid=%d --regid=%d --clear-groups sh -c \"$t\" >/dev/null 2>&1 "
                 "&& echo \"allowed: $t\"; done >received; " % (" ".join("'%s'" % t.format(f=f) for t in tries),
                                                              OTHER, OTHER) + AFTER.split("; ", 1)[1].replace("$rc", "0"))
        theirs = entry(uid=STRANGER)
        r = spoolrun([], [("2.2.bb", theirs, "chown %d:%d \"$f\" && chmod 640 \"$f\"" % (STRANGER, GROUP))],
                     shell="rc=0; " + shell)
        # The one allowed: the spool may be looked into (a user opens their own files by name).
        self.assertEqual(r.files.get("received", b""), b"allowed: ls /var/spool/send\n", r)
        self.assertEqual(r.files["maillog"], b"%s %d %d 640 1\n" % (f.encode(), STRANGER, GROUP) + theirs, r)

    def test_each_user_lists_their_own(self):
        entries = [("1.1.aa", entry(), OWNED),
                   ("2.2.bb", entry(uid=STRANGER), "chown %d:%d \"$f\" && chmod 640 \"$f\"" % (STRANGER, GROUP))]
        mine = b"1.1.aa 600s 15B from <uid %d> to <bob>; tries 0, next now: \n" % OTHER
        theirs = b"2.2.bb 600s 15B from <uid %d> to <bob>; tries 0, next now: \n" % STRANGER
        for who, shell, listed in (("a user", AS_OTHER, [mine]), ("root", ROOT, [mine, theirs])):
            with self.subTest(who):
                r = spoolrun(["-bp"], entries, shell=shell)
                self.assertEqual((r.rc, r.err), (0, b""), r)
                self.assertEqual(r.out, b"0 stored notices in %s\n" % r.out.split(b" in ", 1)[1].split(b"\n")[0]
                                 + b"".join(listed) + b"%d queued messages in /var/spool/send\n" % len(listed), r)


def ready(n, uid=OTHER):
    """Spool file n as a first try left it: its sender and header completion
    known (root's to give: see ROOTS)."""
    fields = ("Sender: joe@example.org\nAccount: main\nReceived: Received: by alpha; %s\nFrom-Field: \n"
              "Replace-From: no\nDate-Field: \nMessage-ID-Field: \nRemove-Bcc: yes\n" % DATE.decode())
    return entry(uid=uid, fields=fields, text=b"Subject: %d\n\nmsg %d\n" % (n, n)).replace(
        b"Recipient: - bob\n", b"Recipient: - u%d@example.org\n" % n)


def chunked(n, reset=True):
    chunk = b"Received: by alpha; " + DATE + b"\r\nSubject: %d\r\n\r\nmsg %d\r\n" % (n, n)
    return ((b"RSET\r\n" if reset else b"") + b"MAIL FROM:<joe@example.org> SIZE=%d\r\n"
            b"RCPT TO:<u%d@example.org>\r\nBDAT %d LAST\r\n" % (len(chunk), n, len(chunk)) + chunk)


class Window(Case):
    """With PIPELINING and CHUNKING, the spool goes in windows of
    transactions, 32 before their replies are read; each file goes once,
    or stays for the next try."""
    EHLO = ["EHLO", "250-relay.test\r\n250-PIPELINING\r\n250-CHUNKING\r\n250 SIZE 10000000\r\n"]

    def setUp(self):
        super().setUp()
        require_other_user(self)

    def test_70_files_with_refusals_and_a_lost_link(self):
        total, answered = 70, 60
        entries = [("%04d.1.aa" % i, ready(i, 0), ROOTS) for i in range(total)]
        relay = {"replies": [["RCPT TO:<u7@", "550 5.1.1 no such user\r\n"],
                             ["RCPT TO:<u13@", "450 4.2.1 try later\r\n"], self.EHLO],
                 "text_replies": [["\r\nmsg 41\r\n", "451 4.3.0 later\r\n"]],
                 "hangup_after": answered, "flights": True}
        r = spoolrun(["-q"], entries, shell=ROOT, relay=relay)
        self.assertEqual((r.rc, r.out), (75, b""), r)
        self.assertEqual(r.err, b"sendmail: /etc/send.conf: lost the connection waiting for the reply to RSET from "
                                b"127.0.0.1\n", r)
        self.assertEqual([n for n in r.flights if n > 0], [32, answered - 32], r.flights)
        # Two windows went whole before the hang-up, each with NOOP behind
        # its last text (its reply shows that text's verdict in step), the
        # second without RSET first: the first window's last transaction
        # ended with its verdict. QUIT on the way out.
        self.assertEqual(r.wire, b"EHLO alpha\r\n" + chunked(0, False) + b"".join(chunked(i) for i in range(1, 32))
                         + b"NOOP\r\n" + chunked(32, False) + b"".join(chunked(i) for i in range(33, 64))
                         + b"NOOP\r\nQUIT\r\n", r)
        left = set(int(name[:4]) for name in re.findall(rb"/var/spool/send/(\d{4})\.1\.aa ", r.files["maillog"]))
        self.assertEqual(left, {13, 41} | set(range(answered, total)), r)
        delivered = [line.strip("<>") for line in r.delivered]
        for i in range(total):
            self.assertEqual(delivered.count("u%d@example.org" % i), 0 if i in left | {7} else 1, i)
        # The refused recipient's notice, for its sender.
        self.assertEqual(len(r.bags), 1, r.bags)
        self.assertEqual(list(r.bags.values()), [
            b"#! rmail 301 joe@example.org\nFrom: MAILER-DAEMON@example.org\nTo: joe@example.org\nDate: " + DATE +
            b"\nSubject: undeliverable mail\n\nThe following address(es) were undeliverable.\n\n address: u7@example.org\n"
            b" reason : 550 5.1.1 no such user\n\n\n --- Message follows: --- (may be truncated if long)\n\n"
            b"Subject: 7\r\n\r\nmsg 7\r\n"])  # the copy taken as the text went, as a first try's

    def test_without_chunking_each_goes_alone(self):
        # aiosmtpd's set: SIZE, 8BITMIME, SMTPUTF8, no PIPELINING and no
        # CHUNKING. Each file in a DATA transaction of its own; the relay's
        # verdict on a text ends it, and the next needs no RSET.
        ehlo = ["EHLO", "250-relay.test\r\n250-SIZE 33554432\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n250 HELP\r\n"]
        r = spoolrun(["-q"], [("%04d.1.aa" % i, ready(i, 0), ROOTS) for i in range(3)], relay={"replies": [ehlo]})
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)

        def alone(n):
            text = b"Received: by alpha; " + DATE + b"\r\nSubject: %d\r\n\r\nmsg %d\r\n" % (n, n)
            return (b"MAIL FROM:<joe@example.org> SIZE=%d BODY=8BITMIME\r\nRCPT TO:<u%d@example.org>\r\nDATA\r\n"
                    % (len(text), n) + text + b".\r\n")
        self.assertEqual(r.wire, b"EHLO alpha\r\n" + alone(0) + alone(1) + alone(2) + b"QUIT\r\n", r)
        self.assertEqual(r.files.get("maillog", b""), b"", "the spool is empty")

    def test_a_spool_of_10000_files_goes_whole(self):
        total = 10000
        make = ("import os\n"
                "for i in range(%d):\n"
                "    p = '/var/spool/send/%%05d.1.aa' %% i\n"
                "    open(p, 'wb').write(open('entry0', 'rb').read().replace(b'u0@', b'u%%d@' %% i))\n"
                "    os.chown(p, %d, %d); os.chmod(p, 0o640)\n" % (total, OTHER, GROUP))
        files = {"make.py": make}
        r = run(["-q"], program="./sendmail", files=dict(files, sysconf=SYSCONF, entry0=ready(0).decode("latin-1")),
                setup=SPOOL + " && python3 make.py", shell=ROOT, all_ids=True, fake_time=WORKED_TIME,
                relay={"replies": [self.EHLO]})
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
        self.assertEqual(sorted(r.delivered), sorted("<u%d@example.org>" % i for i in range(total)))
        self.assertEqual(r.files.get("maillog", b""), b"", "the spool is empty")


SENDDROP = e2e.reachable(os.path.abspath(os.environ.get("SENDDROP_BIN", os.path.join(e2e.HERE, "..", "build", "senddrop"))))
# The helper where the front end looks for it, set-group-id to the spool's group.
# /usr/libexec as the machine has it (valgrind's tools are there), the
# helper laid over it.
HELPER = (" && mkdir lx-up lx-work && mount -t overlay overlay -o lowerdir=/usr/libexec,upperdir=$PWD/lx-up,"
          "workdir=$PWD/lx-work /usr/libexec && mkdir -p -m 0755 /usr/libexec/send && "
          "cp %s /usr/libexec/send/senddrop && chown 0:%d /usr/libexec/send/senddrop && "
          "chmod 2755 /usr/libexec/send/senddrop" % (SENDDROP, GROUP))
# A user's run of sendmail (its outcome kept), then root's sendmail -q: the
# spool's units do that as soon as a file arrives.
HANDED = ('setpriv --reuid=%d --regid=%d --clear-groups env -i HOME=/nonexistent PATH=/usr/bin:/bin '
          'ASAN_OPTIONS="$ASAN_OPTIONS" UBSAN_OPTIONS="$UBSAN_OPTIONS" "$@" <stdin >user.out 2>user.err; '
          'echo $? >user.rc; env -i HOME="$PWD" BAGS="$BAGS" PATH=/usr/bin:/bin %s ./sendmail -q; rc=$?; '
          'cat user.rc user.out user.err >>received; ' % (OTHER, OTHER, KEEP) + AFTER.split("; ", 1)[1])


class HandedOver(Case):
    """A local user without a configuration of their own, who may not read
    the system's file, hands the message to the spool's helper; root's
    queue run delivers it with the system's file."""

    def setUp(self):
        super().setUp()
        require_other_user(self)
        if not os.access(SENDDROP, os.X_OK):
            self.fail("no helper at %s: build first" % SENDDROP)

    def test_callers_as_a_user_reach_the_relay_through_the_system_file(self):
        head = b"Date: " + DATE + b"\n"
        cases = [
            # (caller, argv, stdin, envelope, the added fields)
            ("cron", ["-FCronDaemon", "-i", "-B8BITMIME", "-oem", "bob"], head + b"Subject: job\n\nout\n",
             b"MAIL FROM:<spooler@example.org> BODY=8BITMIME\r\nRCPT TO:<bob@example.org>\r\n",
             b"From: CronDaemon <spooler@example.org>\r\n"),
            ("sudo", ["-t"], head + b"To: bob\nSubject: *** SECURITY information ***\n\nrefused\n",
             b"MAIL FROM:<spooler@example.org> BODY=8BITMIME\r\nRCPT TO:<bob@example.org>\r\n",
             b"From: spooler@example.org\r\n"),
            ("mail", ["-i", "--", "bob"], head + b"To: bob\nSubject: note\n\nhi\n",
             b"MAIL FROM:<spooler@example.org> BODY=8BITMIME\r\nRCPT TO:<bob@example.org>\r\n",
             b"From: spooler@example.org\r\n"),
            ("a script's -t -oi", ["-t", "-oi"], head + b"To: Ann <ann@example.net>\nSubject: report\n\n.\nok\n",
             b"MAIL FROM:<spooler@example.org> BODY=8BITMIME\r\nRCPT TO:<ann@example.net>\r\n",
             b"From: spooler@example.org\r\n"),
            # A user's -f is not taken: the sender is the login.
            ("PHP mail()", ["-t", "-i", "-f", "www@example.org"],
             head + b"To: ann@example.net\nBcc: carl@example.net\nSubject: form\n\nhi\n",
             b"MAIL FROM:<spooler@example.org> BODY=8BITMIME\r\nRCPT TO:<ann@example.net>\r\n"
             b"RCPT TO:<carl@example.net>\r\n", b"From: spooler@example.org\r\n"),
        ]
        ehlo = ["EHLO", "250-relay.test\r\n250 8BITMIME\r\n"]
        for caller, argv, stdin, envelope, added in cases:
            with self.subTest(caller):
                r = run(argv, stdin=stdin, program="./sendmail", files={"sysconf": SYSCONF},
                        setup=SPOOL + HELPER, shell=HANDED, all_ids=True, fake_time=WORKED_TIME,
                        relay={"replies": [ehlo]})
                self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
                self.assertEqual(r.files["received"], b"0\n", "the user's run: status 0, nothing said")
                lines = stdin.replace(b"Bcc: carl@example.net\n", b"").split(b"\n")[:-1]
                body = b"".join((b"." if l.startswith(b".") else b"") + l + b"\r\n" for l in lines)  # dots stuffed
                self.assertEqual(r.wire, b"EHLO alpha\r\n" + envelope + b"DATA\r\nReceived: by alpha; " + DATE +
                                 b"\r\n" + added + body + b".\r\nQUIT\r\n", r)
                self.assertEqual(r.files.get("maillog", b""), b"", "the spool is empty")

    def test_the_spool_refuses_what_a_user_cannot_send(self):
        # The user's run fails as the helper says, and nothing is stored.
        cases = [
            ("a recipient with a line break", ["bob\nRecipient: - evil@example.org"], 64, b"sendmail: recipient "),
            ("a sender with a line break", ["-f", "a@b\nUid: 0", "bob"], 64, b"sendmail: the sender "),
        ]
        for what, argv, status, err in cases:
            with self.subTest(what):
                r = run(argv, stdin=b"Subject: s\n\nHi\n", program="./sendmail", files={"sysconf": SYSCONF},
                        setup=SPOOL + HELPER, shell=HANDED, all_ids=True, fake_time=WORKED_TIME,
                        relay={"replies": [EHLO]})
                rc, rest = r.files["received"].split(b"\n", 1)
                self.assertEqual(int(rc), status, r)
                self.assertTrue(rest.startswith(err), r)
                self.assertEqual(r.wire, b"", r)
                self.assertEqual(r.files.get("maillog", b""), b"", "nothing in the spool")

    def test_roots_put_off_message_goes_to_the_spool_without_the_password(self):
        # The helper, as root's run starts it, records what it was given:
        # its arguments, its environment and its input; the password is in
        # none of them, nor in the spool file or on the run's output.
        conf = SYSCONF.replace("account main\n", "account main\npassword s3cret-Pw\n", 1)
        spy = ("mv /usr/libexec/send/senddrop /usr/libexec/send/real && "
               "printf '#!/bin/sh\\necho \"$0 $*\" >%s/spy.args\\nenv >%s/spy.env\\n"
               "tee %s/spy.in | exec /usr/libexec/send/real\\n' \"$PWD\" \"$PWD\" \"$PWD\" "
               ">/usr/libexec/send/senddrop && chmod 755 /usr/libexec/send/senddrop")
        shell = ('env -i HOME="$PWD" BAGS="$BAGS" PATH=/usr/bin:/bin %s "$@" <stdin; rc=$?; '
                 'cat spy.args spy.env spy.in > received; ' % KEEP + AFTER.split("; ", 1)[1])
        r = run(["bob"], stdin=b"Subject: s\n\nHi\n", program="./sendmail", files={"sysconf": conf},
                setup=SPOOL + HELPER + " && " + spy, shell=shell, all_ids=True, fake_time=WORKED_TIME,
                relay={"replies": [EHLO, ["MAIL", "451 4.3.0 later\r\n"]]})
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.err, b"", r)  # queued is success
        given = r.files["received"]
        self.assertTrue(given.startswith(b"/usr/libexec/send/senddrop \n"), given)  # no arguments
        self.assertIn(b"\nRecipient: - bob@example.org\n", given)
        self.assertNotIn(b"HOME=", given, "an empty environment")
        for where, text in (("the helper's", given), ("the spool's", r.files["maillog"]), ("stderr", r.err),
                            ("stdout", r.out), ("the wire", r.wire)):
            self.assertNotIn(b"s3cret-Pw", text, where)
        self.assertIn(b"\nUid: 0\n", r.files["maillog"])


if __name__ == "__main__":
    unittest.main()
