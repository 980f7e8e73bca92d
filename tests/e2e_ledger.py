#!/usr/bin/env python3
"""The ledger of replies owed, end to end: a relay that answers each command
as soon as it reads it (RFC 2920 lets it) behind a small receive window, a
reply other than 354 to DATA, a line behind the verdict on BDAT LAST, a 421
at each point, and a window whose replies fill the relay's side."""
import unittest

from e2e import WORKED_TIME, Case, run
import e2e_sendbags as bags
import e2e_sendmail as sm
import e2e_tls as tls
from e2e_transaction import MAYBE, OUT_OF_STEP, TRACE, TRACE_C, ehlo

CONF = "host 127.0.0.1\ntimeout 30\nset_from_header off\nset_date_header off\nset_msgid_header off\n"
# Some 600 KiB: one chunk, far more than the relay's receive window.
BIG = b"Subject: big\n\n" + b"".join(b"%099d\n" % i for i in range(6000))
WIRED = BIG.replace(b"\n", b"\r\n")
KEYWORDS = {"neither": [], "PIPELINING": ["PIPELINING"], "CHUNKING": ["CHUNKING"],
            "both": ["PIPELINING", "CHUNKING"]}


def send_c(relay, stdin=BIG, args=("bob",)):
    """send -C with the relay offering what relay's EHLO says."""
    return run(["-Csend.conf", "-f", "joe"] + list(args), stdin=stdin, relay=relay, fake_time=WORKED_TIME,
               files={"send.conf": CONF}, env={"MAILSERVER": None})


def transaction(keywords, text, trace=TRACE_C, quit=True):
    """What send -C sends for text to bob: the exact bytes."""
    chunk = trace + text
    if "CHUNKING" in keywords:
        wire = b"MAIL FROM:<joe>\r\nRCPT TO:<bob>\r\nBDAT %d LAST\r\n" % len(chunk) + chunk
    else:
        wire = b"MAIL FROM:<joe>\r\nRCPT TO:<bob>\r\nDATA\r\n" + chunk + b".\r\n"
    return b"EHLO alpha\r\n" + wire + (b"QUIT\r\n" if quit else b"")


class EarlyReplies(Case):
    """Replies that come while the flight is still going out are owed:
    read, never taken for a relay out of step."""

    def test_each_front_end_delivers(self):
        for name, keywords in KEYWORDS.items():
            relay = {"replies": [["EHLO", ehlo(*keywords)]], "rcvbuf": 4096}
            with self.subTest(name, front="send -C"):
                r = send_c(relay)
                self.assertIsNone(r.signal)
                self.assertEqual(r.rc, 0, r.err)
                self.assertEqual(r.wire, transaction(keywords, WIRED), r.err)
                self.assertEqual(r.delivered, ["<bob>"])
            with self.subTest(name, front="sendmail"):
                r = sm.sendmail(["bob"], stdin=BIG, relay=relay)
                self.assertEqual((r.rc, r.out), (0, b""), r.err)
                self.assertEqual(r.delivered, ["<bob>"])
                self.assertEqual(r.wire.count(b"%099d\r\n" % 5999), 1, r.err)
            with self.subTest(name, front="sendbags"):
                r = bags.sendbags({"1.BAG": bags.bagfile(b"bob", BIG)}, args=("-Csend.conf", "bags"),
                                  files={"send.conf": CONF}, relay=relay, env={"MAILSERVER": None})
                self.assertEqual(r.rc, 0, r.err)
                self.assertEqual(r.out, bags.lines(("1.BAG", b"delivered")) + bags.counts(1), r.err)
                self.assertEqual(r.bags, {})
                self.assertEqual(r.delivered, ["<bob>"])


def sendbags_c(planted, relay):
    return bags.sendbags(planted, args=("-Csend.conf", "bags"), files={"send.conf": CONF}, relay=relay,
                         env={"MAILSERVER": None})


class DataReply(Case):
    """Only 354 lets the text go. Any other reply to DATA refuses it, or,
    a 2xx to a DATA sent ahead, shows the replies out of step; nothing of
    the text reaches the relay, which would take its lines for commands."""

    TEXT = b"Subject: hi\n\nRCPT TO:<mallory>\n"
    CASES = [("250", "250 2.0.0 go ahead\r\n"), ("334", "334 go ahead\r\n")]

    def test_no_text_after_a_reply_other_than_354(self):
        for code, reply in self.CASES:
            with self.subTest(code, front="send"):
                r = run(["bob"], stdin=self.TEXT, fake_time=WORKED_TIME, relay={"replies": [["DATA", reply]]})
                self.assertEqual(r.rc, 1, r)
                self.assertEqual(r.wire, b"HELO alpha\r\nMAIL FROM: <nobody>\r\nRCPT TO: <bob>\r\nDATA\r\nQUIT\r\n")
                self.assertIn(b"*** Remote error: " + reply.rstrip().encode() + b"\n", r.err)
            with self.subTest(code, front="sendmail"):
                r = sm.sendmail(["bob"], stdin=self.TEXT, relay={"replies": [["EHLO", ehlo("PIPELINING")],
                                                                            ["DATA", reply]]})
                self.assertNotIn(b"mallory", r.wire)
                self.assertEqual(r.delivered, [])
                if code == "250":
                    # Pipelined, a 2xx to DATA is the reply to RCPT TO pushed
                    # along by a line nothing asked for: out of step, and
                    # nothing more goes.
                    self.assertEqual((r.rc, r.out), (76, b""), r)
                    self.assertTrue(r.wire.endswith(b"RCPT TO:<bob>\r\nDATA\r\n"), r)
                    self.assertIn(b"its replies are out of step", r.err)
                else:
                    self.assertEqual((r.rc, r.out), (69, b""), r)
                    self.assertTrue(r.wire.endswith(b"DATA\r\nQUIT\r\n"), r)
            with self.subTest(code, front="sendbags"):
                r = bags.sendbags({"1.BAG": bags.bagfile(b"bob", self.TEXT)}, relay={"replies": [["DATA", reply]]})
                self.assertEqual(r.out, bags.lines(("1.BAG", b"kept: DATA: " + reply.rstrip().encode())) +
                                 bags.counts(kept=1), r)
                self.assertEqual(r.bags, {"1.BAG": bags.bagfile(b"bob", self.TEXT)})
                self.assertEqual(r.wire, b"HELO alpha\r\nMAIL FROM:<>\r\nRCPT TO:<bob>\r\nDATA\r\nRSET\r\nQUIT\r\n")


class StrayBehindLast(Case):
    """CHUNKING without PIPELINING: a line behind the reply to BDAT LAST
    means that reply may not be the verdict on this text, as behind the
    reply to the dot."""

    RELAY = {"replies": [["EHLO", ehlo("CHUNKING")], ["BDAT", "550 5.0.0 stray\r\n250 2.0.0 queued\r\n"]]}

    def test_out_of_step_and_the_bag_kept(self):
        text = b"Subject: hi\n\nHello.\n"
        r = send_c(self.RELAY, stdin=text)
        self.assertEqual(r.rc, 1, r)
        self.assertTrue(r.err.endswith(OUT_OF_STEP + MAYBE + b"\n"), r)
        self.assertEqual(r.wire, transaction(["CHUNKING"], text.replace(b"\n", b"\r\n"), quit=False))
        r = sm.sendmail(["bob"], relay=self.RELAY)
        self.assertEqual((r.rc, r.out), (76, b""), r)
        planted = {"1.BAG": bags.bagfile(b"bob", text)}
        r = sendbags_c(planted, self.RELAY)
        self.assertEqual(r.bags, planted, r)
        self.assertEqual(r.out, bags.lines(("1.BAG", b"kept: the relay's replies are out of step; it may have been "
                                                     b"delivered")) + bags.counts(kept=1), r)


CLOSING = "421 4.3.2 closing\r\n"


class Closing(Case):
    """A 421 (the relay closing the session, RFC 5321 3.8) in the place of a
    reply, or unasked, is a failure for now: never out of step. Behind the
    verdict on the text it changes nothing."""

    # (point, what the relay's script gets, whether the text is delivered)
    POINTS = [
        ("unasked after EHLO", {"EHLO": "%s" + CLOSING}, False),
        ("for MAIL FROM", {"MAIL": CLOSING}, False),
        ("for RCPT TO", {"RCPT": CLOSING}, False),
        ("unasked after RCPT TO", {"RCPT": "250 ok\r\n" + CLOSING}, False),
        ("for DATA or BDAT", {"DATA": CLOSING, "BDAT": CLOSING}, False),
        ("while the text goes", {"stray_text": [65536, CLOSING, "close"], "rcvbuf": 65536}, False),
        ("for the text", {"final": CLOSING, "BDAT": CLOSING}, False),
        ("behind the verdict", {"final": "250 queued\r\n" + CLOSING, "BDAT": "250 queued\r\n" + CLOSING}, True),
    ]

    def relay(self, point, keywords):
        hello = ehlo(*keywords)
        relay = {"replies": [["EHLO", hello]]}
        for key, reply in point.items():
            if key in ("stray_text", "rcvbuf", "final"):
                relay[key] = reply
            elif key == "BDAT" and "CHUNKING" not in keywords:
                continue
            elif reply.startswith("250 queued"):
                relay["replies"].insert(0, [key, reply])  # the verdict, then the 421 unasked
            else:  # then the relay closes, as it says
                relay["replies"].insert(0, [key, [reply.replace("%s", hello), "close"]])
        return relay

    def test_a_failure_for_now_in_each_front_end(self):
        for what, point, delivered in self.POINTS:
            for name in ("neither", "both"):
                keywords = KEYWORDS[name]
                relay = self.relay(point, keywords)
                text = BIG if "stray_text" in point else b"Subject: hi\n\nHello.\n"
                if "stray_text" in point and "CHUNKING" in keywords:
                    continue  # owed replies come while BDAT goes: the 421 answers MAIL FROM
                with self.subTest(what, keywords=name, front="send -C"):
                    r = send_c(relay, stdin=text)
                    self.assertEqual(r.rc, 0 if delivered else 1, r.err[-500:])
                    self.assertNotIn(b"out of step", r.err)
                    if not delivered:
                        self.assertIn(b"4.3.2 closing", r.out + r.err)
                with self.subTest(what, keywords=name, front="sendmail"):
                    r = sm.sendmail(["bob"], stdin=text, relay=relay)
                    self.assertEqual((r.rc, r.out), (0 if delivered else 75, b""), r.err[-500:])
                    self.assertEqual(r.delivered, ["<bob>"] if delivered else [])
                with self.subTest(what, keywords=name, front="sendbags"):
                    planted = {"1.BAG": bags.bagfile(b"bob", text), "2.BAG": bags.bagfile(b"eve", text)}
                    r = sendbags_c(planted, relay)
                    self.assertNotIn(b"out of step", r.out + r.err)
                    if delivered:
                        self.assertTrue(r.out.startswith(bags.lines(("1.BAG", b"delivered"))), r.out)
                        self.assertNotIn(b"1.BAG", b"".join(n.encode() for n in r.bags))
                    else:
                        self.assertRegex(r.out, rb"^bags/1\.BAG: kept: [^\n]*421 4\.3\.2 closing\nbags/2\.BAG: kept: "
                                                rb"(not tried|the relay closed the session before the replies to its "
                                                rb"transaction)\n")
                        self.assertEqual(r.bags, planted)


class WindowReplies(Case):
    """A window of 32 bags of some 900 KiB each, against a relay that
    answers each command as it reads it, with replies far larger than its
    side of the link holds: it stops reading while its replies are unread,
    so they are read while the window goes out, and every bag is delivered."""

    EHLO = ["EHLO", ehlo("PIPELINING", "CHUNKING")]
    LARGE = "".join("250-%s\r\n" % ("x" * 500) for _ in range(100)) + "250 ok\r\n"

    def test_no_deadlock(self):
        text = b"Subject: big\n\n" + b"".join(b"%099d\n" % i for i in range(9000))
        planted = {"%08x.BAG" % i: bags.bagfile(b"u%d" % i, text) for i in range(32)}
        relay = {"replies": [self.EHLO, ["RCPT", self.LARGE], ["MAIL", self.LARGE]], "rcvbuf": 4096, "sndbuf": 4096}
        r = sendbags_c(planted, relay)
        self.assertIsNone(r.signal, r.err[-500:])
        self.assertEqual(r.rc, 0, r.err[-500:])
        self.assertEqual(r.out, bags.lines(*[(n, b"delivered") for n in sorted(planted)]) + bags.counts(32))
        self.assertEqual(r.bags, {})
        self.assertEqual(r.delivered, ["<u%d>" % i for i in range(32)])
        self.assertEqual(r.wire.count(text.replace(b"\n", b"\r\n")), 32)


class EarlyRepliesUnderTls(Case):
    """The same under TLS: the replies are read from the TLS layer while a
    write waits."""

    @classmethod
    def setUpClass(cls):
        import certs
        certs.make(tls.CERTS)

    def test_delivered(self):
        relay = {"replies": [["EHLO", ehlo("PIPELINING", "CHUNKING", "STARTTLS")]], "rcvbuf": 4096,
                 "tls": tls.relaytls()}
        r = tls.sent(tls.conf(), relay, stdin=BIG)
        self.assertEqual(r.rc, 0, r.err[-500:])
        self.assertEqual(r.delivered, ["<bob>"])
        self.assertTrue(r.wire.endswith(b"\r\n" + WIRED + b"QUIT\r\n"), r.err[-500:])


def tearDownModule():
    import shutil
    shutil.rmtree(tls.CERTS, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
