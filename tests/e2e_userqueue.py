#!/usr/bin/env python3
"""A user's own queue as the system's callers leave it: cron's run with no
HOME finds the home in the password entry, and a queued message is a
success, said only under -v. Whole wire texts."""
import os
import re
import shlex
import shutil
import unittest

import e2e_queue as q
from e2e import WORKED_TIME as T

# As cron starts the mailer: PATH alone (the fixed clock and the
# sanitizers' settings pass too); the password entry names the home.
CRON = ('exec env -i PATH=/usr/bin:/bin LD_PRELOAD="$LD_PRELOAD" FAKE_TIME="$FAKE_TIME" '
        'ASAN_OPTIONS="$ASAN_OPTIONS" UBSAN_OPTIONS="$UBSAN_OPTIONS" "$@"')


def homed(home):
    """Setup shell text: root's password entry names home."""
    return ("awk -F: -v OFS=: -v h=%s '$1 == \"root\" { $6 = h } { print }' /etc/passwd > passwd && "
            "cat passwd > /etc/passwd" % shlex.quote(home))


class Cron(q.Queue):
    def test_a_run_with_only_path_queues_into_the_home(self):
        r = self.sendmail(["bob@example.org"], relay=q.DOWN, shell=CRON, setup=homed(self.home))
        self.assertEqual((r.rc, r.out), (0, b""), r)
        name, text, msgid = self.only()
        self.assertEqual(text, self.expect(b"no connection to 127.0.0.1", [b"bob@example.org"], msgid))
        r = self.sendmail(["-q"], t=T + 60, shell=CRON, setup=homed(self.home))
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
        self.assertEqual(r.wire, b"EHLO alpha\r\n" + q.transaction([b"bob@example.org"], q.TEXT, msgid) + b"QUIT\r\n")
        self.assertEqual(self.queued(), {})


def dialogue(line):
    """Whether a line of standard error is of the dialogue that -v shows."""
    return re.match(rb"^(>>> |\*\*\* |Connnection handle |Closing socket\.|trying |giving up\.\.\.)", line) is not None


class Quiet(q.Queue):
    def test_queued_is_success_said_once_under_v(self):
        cases = [
            # (what, relay, why it is queued)
            ("the relay down", q.DOWN, b"no connection to 127.0.0.1"),
            ("421 greeting", {"greeting": "421 4.3.2 busy\r\n"}, b"127.0.0.1 refused the greeting: 421 4.3.2 busy"),
            ("451 to MAIL", {"replies": [q.EHLO, ["MAIL", "451 4.3.0 later\r\n"]]},
             b"127.0.0.1 refused MAIL FROM: 451 4.3.0 later"),
            ("451 to the recipient", {"replies": [q.EHLO, ["RCPT", "451 4.2.0 later\r\n"]]},
             b"127.0.0.1 put off bob@example.org"),
            ("451 to one of two", {"replies": [q.EHLO, ["RCPT TO:<bob", "451 4.2.0 later\r\n"]]},
             b"127.0.0.1 put off bob@example.org"),
        ]
        for what, relay, why in cases:
            for verbose in (False, True):
                with self.subTest(what, verbose=verbose):
                    for n in os.listdir(self.queue) if os.path.isdir(self.queue) else []:
                        os.remove(os.path.join(self.queue, n))
                    args = ["-v"] * verbose + ["bob@example.org"] + ["ann@example.org"] * (what == "451 to one of two")
                    r = self.sendmail(args, relay=relay)
                    self.assertEqual((r.rc, r.out), (0, b""), r)
                    name, _, _ = self.only()
                    told = [line for line in r.err.splitlines() if not dialogue(line)]
                    self.assertEqual(told, [b"sendmail: %s; queued as %s, to be tried again at %s"
                                            % (why, name.encode(), q.utc(T + 60))] if verbose else [], r)



class Verbose(q.Queue):
    def test_the_dialogue_unprefixed_and_the_diagnostics_prefixed(self):
        self.config(q.CONF + "auto_from on\n")
        relay = {"replies": [q.EHLO, ["RCPT TO:<nobody", "550 5.1.1 no\r\n"]]}
        r = self.sendmail(["-v", "bob@example.org", "nobody@example.org"], relay=relay)
        self.assertEqual((r.rc, r.out), (0, b""), r)
        self.assertEqual(r.err, b"sendmail: %s/.config/send/config: ignored, not used: auto_from\n" % self.home.encode() +
                         b"Connnection handle 220\n>>> EHLO alpha\n>>> MAIL FROM:<joe@alpha> BODY=8BITMIME\n"
                         b">>> RCPT TO:<bob@example.org>\n*** Accepted: bob@example.org\n"
                         b">>> RCPT TO:<nobody@example.org>\n*** Email address not accepted: nobody@example.org\n"
                         b">>> DATA\nsendmail: 127.0.0.1 refused nobody@example.org: 550 5.1.1 no\n"
                         b">>> MAIL FROM:<> BODY=8BITMIME\n>>> RCPT TO:<joe@alpha>\n*** Accepted: joe@alpha\n"
                         b">>> DATA\n>>> QUIT\nClosing socket.\n", r)



class NamesBeforeAConnection(q.Queue):
    """A message queued before any connection goes later with the names a
    connected run would have given it: the sender's domain in its
    Message-ID, and a trace line of the host's name, or, on a host with no
    name, of the first try that connects."""

    def test_a_message_queued_while_the_relay_is_down(self):
        cases = [
            # (what, /etc/mailname, the later try's name for EHLO, its trace line)
            ("a mail name", "mail.example.net\n", b"mail.example.net", b"Received: by mail.example.net; " + q.date(T)),
            ("no name", None, b"[127.0.0.1]", b"Received: by [127.0.0.1]; " + q.date(T + 60)),
        ]
        for what, mailname, ehlo, received in cases:
            with self.subTest(what):
                shutil.rmtree(self.queue, True)
                self.config("host 127.0.0.1\nfrom joe@example.org\n")
                r = self.sendmail(["bob@example.org"], relay=q.DOWN, mailname=mailname)
                self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
                (text,) = self.queued().values()
                msgid = re.search(rb"\nMessage-ID-Field: Message-ID: (<%d\.\d+\.[0-9a-f]{32}@example\.org>)\n" % T,
                                  text)
                self.assertIsNotNone(msgid, text)
                msgid = msgid.group(1)
                r = self.sendmail(["-q"], t=T + 60, mailname=mailname)
                self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
                self.assertEqual(r.wire, b"EHLO " + ehlo + b"\r\nMAIL FROM:<joe@example.org> BODY=8BITMIME\r\n"
                                         b"RCPT TO:<bob@example.org>\r\nDATA\r\n" + received +
                                         b"\r\nFrom: joe@example.org\r\nDate: " + q.date(T) + b"\r\n"
                                         b"Message-ID: " + msgid + b"\r\nSubject: hi\r\n\r\nHello.\r\n.\r\nQUIT\r\n", r)
                self.assertEqual(self.queued(), {})


if __name__ == "__main__":
    unittest.main()
