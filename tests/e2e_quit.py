#!/usr/bin/env python3
"""After the reply to QUIT the link is closed at once (under TLS,
close_notify sent and the relay's not awaited), and that reply is awaited
10 seconds at most, whatever the time limits: a relay that then holds the
link open, or never answers QUIT, changes nothing in the outcome. The relay
here holds it far longer than a run may take. The cases run side by side,
since those without a reply each wait out the 10 seconds."""
import shutil
import unittest
from concurrent.futures import ThreadPoolExecutor

import certs
import e2e_tls as tls
from e2e import Case, run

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


def tearDownModule():
    shutil.rmtree(tls.CERTS, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
