#!/usr/bin/env python3
"""Faults: a relay that hangs up at every stage or answers garbage, and
standard input that is garbage. Every run must end by itself, never by a
signal, keep its exit status rules and leave no bag file or a complete one."""
import random
import unittest

from e2e import Case, run

OUT_CLOSED = b"VESK smtp sender\nConnnection handle 220\nClosing socket.\n"
NOT_POSTED = OUT_CLOSED + b"Article not accepted by server; not posted.\n"
# What a run may print on standard error besides the transcript when its
# relay is gone: the send errors, however many there are.
SEND_ERRORS = (b"Error on socket send: Broken pipe", b"Error on socket send: Connection reset by peer",
               b"Error on socket recv: Connection reset by peer")
BIG = b"".join(b"%077d\n" % i for i in range(20000))  # 1.5 MB of 78-byte lines


class Faults(Case):
    def assertSane(self, r, rc, out, bag, err_has=()):
        self.assertIsNone(r.signal, r)
        self.assertEqual(r.rc, rc, r)
        self.assertEqual(r.out, out, r)
        for text in err_has:
            self.assertIn(text, r.err)
        for line in r.err.split(b"\n"):
            if line.startswith(b"Error on socket"):
                self.assertIn(line, SEND_ERRORS)
        self.assertEqual(len(r.bags), 1 if bag else 0, r)
        for data in r.bags.values():
            head, _, rest = data.partition(b"\n")
            self.assertEqual(head.split(b" ")[2], b"%d" % len(rest))

    def test_relay_hangs_up(self):
        # A reply that never comes ends the run with status 1 and no notice,
        # whatever was refused before: the relay may not have kept anything.
        lost = b"Lost the connection to 127.0.0.1 while waiting for the reply to %s.\n"
        cases = [
            # (stage, what the relay does there, exit status, stdout, bag file, on standard error)
            ("after the greeting", "HELO", 1, OUT_CLOSED, False, [lost % b"HELO alpha"]),
            ("after HELO", "MAIL", 1, OUT_CLOSED, False, [lost % b"MAIL FROM: <nobody>"]),
            ("after MAIL FROM", "RCPT", 1, OUT_CLOSED, False, [lost % b"RCPT TO: <a>"]),
            ("in the RCPT list", "RCPT TO: <b>", 1, OUT_CLOSED, False, [b"*** Accepted: a\n", lost % b"RCPT TO: <b>"]),
            ("after DATA", "DATA", 1, OUT_CLOSED, False, [lost % b"DATA"]),
        ]
        for stage, prefix, rc, out, bag, err_has in cases:
            for how in ("hangup", "reset"):
                with self.subTest(stage, how=how):
                    r = run(["a", "b", "c"], stdin=BIG, relay={"replies": [[prefix, ["", how]]]})
                    self.assertSane(r, rc, out, bag, err_has)
                    self.assertNotIn(b"*** Email address not accepted", r.err)
                    # QUIT is tried on a closed link, never on a reset one.
                    self.assertEqual(r.err.endswith(b">>> QUIT\n"), how == "hangup", r)
        end = b"Lost the connection to 127.0.0.1 while waiting for the reply to the end of the message.\n"
        cases = [
            ("in a large text", {"cut_text": 100000}, 1, OUT_CLOSED, False, []),
            ("before the final reply", {"final": None}, 1, OUT_CLOSED, False, [end]),
            ("after QUIT", {"replies": [["RCPT TO: <c>", "550 no\r\n"], ["QUIT", None]]}, 0, OUT_CLOSED, True, []),
            ("mid-reply", {"replies": [["RCPT TO: <b>", ["250 acc", "hangup"]]]}, 1, OUT_CLOSED, False,
             [b"*** Accepted: a\n", lost % b"RCPT TO: <b>"]),
            ("inside a multi-line reply", {"replies": [["RCPT TO: <b>", ["250-first\r\n", "hangup"]]]}, 1,
             OUT_CLOSED, False, [lost % b"RCPT TO: <b>"]),
        ]
        for stage, relay, rc, out, bag, err_has in cases:
            with self.subTest(stage):
                r = run(["a", "b", "c"], stdin=BIG, relay=relay)
                self.assertSane(r, rc, out, bag, err_has)
                self.assertNotIn(b"Article not accepted", r.out)

    def test_garbage_replies(self):
        x5000 = "x" * 5000
        lost = b"Lost the connection to 127.0.0.1 while waiting for %s.\n"
        cases = [
            # (what, relay, exit status, stdout, bag file, on standard error)
            ("5000-character greeting without line end", {"greeting": "220" + x5000, "timeout": 2}, 1,
             b"VESK smtp sender\nClosing socket.\n", False, [lost % b"the greeting"]),
            ("5000-character HELO reply without line end", {"replies": [["HELO", "250" + x5000]], "timeout": 2}, 1,
             OUT_CLOSED, False, [lost % b"the reply to HELO alpha"]),
            ("5000-character refusal is cut at 512", {"replies": [["HELO", "554" + x5000 + "\r\n"]]}, 1,
             OUT_CLOSED, False, [b"*** Remote error: 554" + b"x" * 509 + b"\n>>> QUIT\n"]),
            ("NUL in replies", {"replies": [["RCPT TO: <a>", "250 ok\0junk\r\n"], ["RCPT", "550 no\0pe\r\n"]]}, 0,
             OUT_CLOSED, True, [b"*** Accepted: a\n"]),
            ("bytes above 127", {"replies": [["RCPT", "550 \xff\xfe\x80\r\n"]]}, 0, OUT_CLOSED, True, []),
            ("NUL in the greeting", {"greeting": "2\x0020 hi\r\n"}, 1,
             b"VESK smtp sender\nConnnection handle 2\nUnexpected response code from 127.0.0.1 news server: 2\n"
             b"Closing socket.\n", False, []),
        ]
        for what, relay, rc, out, bag, err_has in cases:
            with self.subTest(what):
                r = run(["a", "b", "c"], stdin=b"hello\n", relay=relay)
                self.assertSane(r, rc, out, bag, err_has)
        r = run(["a", "b"], stdin=b"x\n", relay={"replies": [["RCPT", "550 \xff\xfe\x80\r\n"]]})
        self.assertIn(b" reason : 550 \xff\xfe\x80\n", list(r.bags.values())[0])

    def test_garbage_input(self):
        rng = random.Random(6)
        garbage = bytes(rng.randrange(256) for _ in range(200000))
        cases = [
            ("binary garbage", garbage),
            ("one 10 MB line", b"." + b"y" * (10 << 20)),
        ]
        for what, stdin in cases:
            with self.subTest(what):
                r = run(["a", "refused"], stdin=stdin, relay={"replies": [["RCPT TO: <refused>", "550 no\r\n"]]})
                self.assertSane(r, 0, OUT_CLOSED, True)
                text = r.wire[r.wire.index(b"\r\n", r.wire.index(b"DATA\r\n") + 6) + 2:]
                self.assertTrue(text.endswith(b"\r\n.\r\nQUIT\r\n"))
                self.assertEqual(text.count(b"\r\n.\r\n"), 1)
                self.assertLess(len(list(r.bags.values())[0]), 16000 + 300)


if __name__ == "__main__":
    unittest.main()
