#!/usr/bin/env python3
"""After the reply to QUIT the link is closed at once (under TLS,
close_notify sent and the relay's not awaited), and that reply is awaited
10 seconds at most, whatever the time limits: a relay that then holds the
link open, or never answers QUIT, changes nothing in the outcome. The relay
here holds it far longer than a run may take. The cases run side by side,
since those without a reply each wait out the 10 seconds."""
import re
import shutil
import unittest
from concurrent.futures import ThreadPoolExecutor

import certs
import e2e_sendmail as sm
import e2e_tls as tls
from e2e import WORKED_TIME, Case, run

OUT_CLOSED = b"VESK smtp sender\nConnnection handle 220\nClosing socket.\n"
HOLD = {"after_quit": "hold", "hold_time": 600, "timeout": 600}


def plain(args, files, bye):
    relay = dict(HOLD, replies=[["RCPT TO: <b>", "550 no\r\n"], ["RCPT TO:<b>", "550 no\r\n"], ["QUIT", bye]])
    return run(args, stdin=b"Subject: hi\n\nHi\n", relay=relay, files=files, timeout=40,
               env={"MAILSERVER": None} if files else None)


def secure(text, bye):
    relay = dict(HOLD, replies=[["EHLO", tls.EHLO_TLS], ["RCPT TO:<eve>", "550 no\r\n"], ["QUIT", bye]],
                 tls=tls.relaytls())
    return tls.sent(text, relay, args=("bob", "eve"), timeout=40)


class AfterQuit(Case):
    @classmethod
    def setUpClass(cls):
        certs.make(tls.CERTS)

    def test_a_relay_that_holds_the_link(self):
        conf = {"send.conf": "host 127.0.0.1\ntimeout off\n"}
        cases = [
            # (what, under TLS, the run)
            ("221, no time limits", False, lambda: plain(["a", "b"], None, "221 bye\r\n")),
            ("221, timeout off", False, lambda: plain(["-Csend.conf", "a", "b"], conf, "221 bye\r\n")),
            ("no reply, no time limits", False, lambda: plain(["a", "b"], None, "")),
            ("no reply, timeout off", False, lambda: plain(["-Csend.conf", "a", "b"], conf, "")),
            ("TLS, 221, the default time limits", True, lambda: secure(tls.conf(), "221 bye\r\n")),
            ("TLS, 221, timeout off", True, lambda: secure(tls.conf(extra="timeout off\n"), "221 bye\r\n")),
            ("TLS, no reply, timeout off", True, lambda: secure(tls.conf(extra="timeout off\n"), "")),
        ]
        with ThreadPoolExecutor(len(cases)) as pool:
            runs = [pool.submit(case) for _, _, case in cases]
        for (what, secured, _), done in zip(cases, runs):
            with self.subTest(what):
                r = done.result()
                self.assertFalse(r.timedout, r)
                self.assertIsNone(r.signal, r)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.out, OUT_CLOSED, r)
                self.assertEqual(len(r.bags), 1, r)
                if secured:
                    self.assertTrue(r.err.endswith(b">>> DATA\n>>> QUIT\n"), r)
                    self.assertTrue(r.wire.endswith(b"Hi\r\n.\r\nQUIT\r\n"), r)
                else:
                    self.assertTrue(r.err.endswith(b"*** Email address not accepted: b\n>>> DATA\n>>> QUIT\n"), r)
                    self.assertTrue(r.wire.endswith(b"\r\nHi\r\n.\r\nQUIT\r\n"), r)


def unique(text):
    """The wire or the transcript without what differs from run to run: each
    Message-ID's unique part (and so the counts of BDAT and SIZE), and the
    time of a run on the real clock."""
    for pattern, fixed in ((sm.DATE, b"DATE"), (rb"Message-ID: <[^@>]*@", b"Message-ID: <@"),
                           (rb"BDAT \d+", b"BDAT n"), (rb"SIZE=\d+", b"SIZE=n")):
        text = re.sub(pattern, fixed, text)
    return text


class QuitSentAhead(Case):
    """With PIPELINING, QUIT goes in the write that ends the text. Once the
    verdict on the text is read, whatever comes in the place of 221 is the
    reply to QUIT and changes nothing: Haraka refuses a QUIT pipelined
    behind the dot with 503, others say 250 or 421, Courier answers only
    after 10 seconds. Each run ends as it does with 221, and does not wait
    for a late reply."""

    BYES = [("221", "221 bye\r\n", None),
            ("Haraka's 503", "503 5.5.0 Bad sequence of commands - pipelined after end of DATA\r\n", None),
            ("250", "250 2.0.0 Ok\r\n", None),
            ("421", "421 4.4.2 closing\r\n", None),
            # Before the 10 s any QUIT not sent ahead is awaited, long after the
            # second at most that one sent ahead is.
            ("221 after 5 s", "221 bye\r\n", 5)]
    PIPELINING = "250-relay.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n"
    CHUNKING = "250-relay.test\r\n250-PIPELINING\r\n250-CHUNKING\r\n250 8BITMIME\r\n"

    def runs(self, bye, delay):
        """(front end, whether QUIT goes ahead, the run) for each way QUIT
        goes ahead, and one where it does not."""
        conf = {"send.conf": "host 127.0.0.1\ntimeout 30\n"}

        def relay(ehlo, refused=("RCPT TO:<eve>",)):
            replies = [["EHLO", ehlo], ["QUIT", bye]] + [[r, "550 5.1.1 no such user\r\n"] for r in refused]
            return {"replies": replies, "quit_delay": delay, "timeout": 30}

        def send(ehlo):
            return lambda: run(["-Csend.conf", "-f", "joe", "bob", "eve"], stdin=b"Subject: hi\n\nHi\n",
                               relay=relay(ehlo), files=conf, env={"MAILSERVER": None}, fake_time=WORKED_TIME)

        def sendmail(ehlo, refused):
            return lambda: sm.sendmail(["bob", "eve"], relay=relay(ehlo, refused), fake_time=WORKED_TIME)

        return [
            ("send -C, DATA", True, send(self.PIPELINING)),
            ("send -C, BDAT", True, send(self.CHUNKING)),
            ("sendmail, everyone accepted", True, sendmail(self.PIPELINING, ())),
            # The text goes with the envelope, before anyone is known to be
            # accepted: a notice may follow, so QUIT waits, and its reply
            # is awaited as any QUIT's.
            ("sendmail, BDAT, everyone accepted", False, sendmail(self.CHUNKING, ())),
            # QUIT goes ahead with the notice, the session's last transaction.
            ("sendmail, the notice at once", True, sendmail(self.PIPELINING, ("RCPT TO:<eve>",))),
            ("sendmail, BDAT, the notice at once", True, sendmail(self.CHUNKING, ("RCPT TO:<eve>",))),
        ]

    def test_whatever_answers_quit_changes_nothing(self):
        with ThreadPoolExecutor(8) as pool:
            done = {(what, name): pool.submit(go)
                    for what, bye, delay in self.BYES for name, _, go in self.runs(bye, delay)}
        for what, bye, delay in self.BYES:
            for name, ahead, _ in self.runs(bye, delay):
                with self.subTest(name, quit=what):
                    r, want = done[what, name].result(), done["221", name].result()
                    self.assertFalse(r.timedout, r)
                    self.assertEqual((r.rc, r.out, unique(r.err), sorted(r.bags.values()), unique(r.wire)),
                                     (want.rc, want.out, unique(want.err), sorted(want.bags.values()),
                                      unique(want.wire)))
                    self.assertEqual(r.rc, 0, r)
                    self.assertTrue(r.wire.endswith(b"QUIT\r\n"), r)
                    self.assertEqual(r.wire.count(b"QUIT"), 1, r)
                    if delay:
                        self.assertEqual(r.quit, "closed first" if ahead else "answered", r)


def tearDownModule():
    shutil.rmtree(tls.CERTS, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
