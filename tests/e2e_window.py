#!/usr/bin/env python3
"""A window of transactions against a relay that says one line more than it
was asked, after each reply in turn: every reply behind that line then
passes for the one before. Whatever the place, no message is lost and none
goes twice, but for one kept as "may have been delivered": each file's or
bag's fate is checked against what the relay took."""
import os
import re
import shutil
import unittest

import e2e_queue as uq
import e2e_sendbags as sb
import e2e_spool as sp
from e2e import Case, require_other_user

BDAT = ["EHLO", "250-relay.test\r\n250-PIPELINING\r\n250-CHUNKING\r\n250 SIZE 10000000\r\n"]
DATA = ["EHLO", "250-relay.test\r\n250-PIPELINING\r\n250-8BITMIME\r\n250 SIZE 10000000\r\n"]
STRAY = "250 2.0.0 stray\r\n"
# The commands a run of three answers before QUIT, EHLO the first: in one
# window, MAIL, RCPT, BDAT, then RSET before each of the others, and NOOP;
# with DATA, MAIL, RCPT, DATA and the text each (a verdict ends each: no
# RSET), the next one's MAIL, RCPT and DATA sent behind each text's end.
# With the second's recipient refused, DATA for nobody takes an empty text,
# NOOP follows, and RSET comes before the third.
ANSWERED = {"BDAT": 1 + 3 + 4 + 4 + 1, "DATA": 1 + 4 + 4 + 1 + 5}
# The relay's verdicts: its replies to texts, its other replies, and the
# messages it refuses.
VERDICTS = {"all taken": ([], [], set()),
            "the last refused": ([["\r\n%s 2\r\n", "554 5.7.1 refused\r\n"]], [], {2}),
            "the second's recipient refused": ([], [["RCPT TO:<u1", "550 5.1.1 no such user\r\n"]], {1})}


def cases(caps=("BDAT", "DATA"), verdicts=tuple(VERDICTS), ways=(True, False)):
    """(name, capabilities, the relay's verdicts, whether it answers a flight
    of commands in one write, the command the stray line follows), for the
    capabilities, verdicts and ways of answering named: the tests take the
    table in parts, so that they run side by side."""
    for cap, ehlo in (("BDAT", BDAT), ("DATA", DATA)):
        if cap not in caps:
            continue
        for verdicts_, refused in VERDICTS.items():
            if verdicts_ not in verdicts:
                continue
            for flights in ways:
                for after in range(1, ANSWERED[cap] + 1):
                    yield ("%s, %s, %s, after reply %d" % (cap, verdicts_, "in flights" if flights else "one by one",
                                                           after), ehlo, refused, flights, after)


class Fates(Case):
    maxDiff = None

    def check(self, what, n, delivered, kept, noticed, refused):
        """Message i (its address u<i>) went to the relay as many times as its
        fate says: once when it is gone as delivered, never when it was
        refused, at most once (the documented window) when it is kept."""
        for i in range(n):
            sent = delivered.count("u%d" % i)
            with self.subTest(what, message=i):
                self.assertLessEqual(sent, 1)
                if i in noticed:
                    self.assertEqual((sent, i in kept), (0, False), "refused, yet taken or kept")
                    self.assertIn(i, refused, "only those the relay refused")
                elif i not in kept:
                    self.assertEqual(sent, 1, "gone, yet never taken")

    def relay(self, ehlo, verdicts, flights, after, word):
        texts, replies, _ = verdicts
        return {"replies": replies + [ehlo], "flights": flights, "stray_after": [after, STRAY],
                "text_replies": [[part % word, reply] for part, reply in texts]}


class Spool(Fates):
    """Root's sendmail -q over three spool files (the user's queue goes
    through the same flush)."""

    def setUp(self):
        super().setUp()
        require_other_user(self)

    def run_spool(self, n, relay):
        r = sp.spoolrun(["-q"], [("%04d.1.aa" % i, sp.ready(i), sp.OWNED) for i in range(n)], relay=relay)
        kept = set(int(name) for name in re.findall(rb"/var/spool/send/(\d{4})\.1\.aa ", r.files.get("maillog", b"")))
        noticed = set(int(a) for bag in r.bags.values() for a in re.findall(rb" address: u(\d+)@", bag))
        delivered = [line.strip("<>").split("@")[0] for line in r.delivered]
        return r, kept, noticed, delivered

    def test_a_stray_line_after_each_reply_bdat(self):
        self.strays(cases(("BDAT",)))

    def test_a_stray_line_after_each_reply_data(self):
        self.strays(cases(("DATA",)))

    def strays(self, table):
        for what, ehlo, refused, flights, after in table:
            r, kept, noticed, delivered = self.run_spool(3, self.relay(ehlo, refused, flights, after, "msg"))
            self.assertIsNone(r.signal, r)
            self.check(what, 3, delivered, kept, noticed, refused[2])
            if ehlo is DATA:
                # With DATA, a message stands as the relay answered it once
                # the reply behind its verdict came before the stray line:
                # the next one's 354, or NOOP's behind the second for nobody;
                # the last, with nothing owed behind it, is never shifted.
                behind = [10, 10] if refused[2] == {1} else [8, 12]
                for i in range(2):
                    if behind[i] <= after - 1:
                        self.assertNotIn(i, kept, (what, r))

    def test_the_window_before_stands(self):
        # The stray line in the second window: the first one's 32 files
        # were settled as their replies came, and the rest waits.
        n = 34
        after = 1 + 3 + 31 * 4 + 1 + 2  # NOOP, then the second window's RSET and MAIL FROM
        r, kept, noticed, delivered = self.run_spool(n, self.relay(BDAT, VERDICTS["all taken"], True, after, "msg"))
        self.assertEqual(kept, {32, 33}, r)
        self.check("the second window", n, delivered, kept, noticed, False)
        self.assertEqual(r.err, b"sendmail: 127.0.0.1 sent something before it was asked: its replies are out of "
                                b"step with the commands, and nothing more is sent to it. The message may have been "
                                b"delivered: check before sending it again.\n", r)


class UserQueue(uq.Queue, Fates):
    """A user's own queue of three, from sendmail's first tries with the
    relay down, then sendmail -q."""

    # BDAT alone: the same flush as the spool's, its windows the point.
    def test_a_stray_line_after_each_reply_all_taken(self):
        self.strays(cases(("BDAT",), ("all taken",)))

    def test_a_stray_line_after_each_reply_the_last_refused(self):
        self.strays(cases(("BDAT",), ("the last refused",)))

    def test_a_stray_line_after_each_reply_a_recipient_refused(self):
        self.strays(cases(("BDAT",), ("the second's recipient refused",)))

    def strays(self, table):
        for what, ehlo, refused, flights, after in table:
            shutil.rmtree(self.queue, True)
            shutil.rmtree(self.bagdir, True)
            for i in range(3):
                self.queue_one(relay=uq.DOWN, args=("u%d@example.org" % i,), stdin=b"Subject: %d\n\nmsg %d\n" % (i, i))
            r = self.sendmail(["-q"], t=uq.T + 60, relay=self.relay(ehlo, refused, flights, after, "msg"))
            self.assertIsNone(r.signal, r)
            kept = set(int(i) for text in self.queued().values() for i in re.findall(rb"\nRecipient: - u(\d+)@", text))
            noticed = set()
            if os.path.isdir(self.bagdir):
                for name in os.listdir(self.bagdir):
                    with open(os.path.join(self.bagdir, name), "rb") as f:
                        noticed |= set(int(a) for a in re.findall(rb" address: u(\d+)@", f.read()))
            delivered = [line.strip("<>").split("@")[0] for line in r.delivered]
            self.check(what, 3, delivered, kept, noticed, refused[2])


class Killed(Case):
    """root's sendmail -q killed while it waits for a verdict in a window of
    spool files: each message is recorded as its replies are read, so the
    next run sends again only those whose verdicts were not read."""

    def setUp(self):
        super().setUp()
        require_other_user(self)

    def test_kill_while_a_verdict_is_awaited(self):
        n = 50
        for stall in (5, 40):  # in the first window, and in the second
            with self.subTest(stall=stall):
                # The relay holds its reply to that text; once the run has
                # recorded all before it (each once the reply behind its own
                # came), it is killed, and then a second run goes.
                run = sp.ROOT.split('"$@"')[0] + '"$@"'
                shell = (run + ' & pid=$!; while [ ! -e held ] || [ $(ls /var/spool/send | wc -l) -gt %d ]; do '
                         'sleep 0.05; done; { kill -9 $pid; wait $pid; } 2>/dev/null; touch go; ' % (n - stall) +
                         sp.ROOT)
                relay = {"replies": [BDAT], "hold_text": ["\r\nmsg %d\r\n" % stall, "held", "go"], "hold_time": 100,
                         "connections": 2}
                r = sp.spoolrun(["-q"], [("%04d.1.aa" % i, sp.ready(i), sp.OWNED) for i in range(n)], shell=shell,
                                relay=relay)
                self.assertEqual((r.rc, r.err), (0, b""), r)
                self.assertEqual(r.files.get("maillog", b""), b"", "the spool is empty")
                went = [sum(d.count("<u%d@example.org>" % i) for d in r.deliveries) for i in range(n)]
                # Once each before the one in flight; that one twice; those sent
                # behind it, twice when the relay took them after the kill.
                self.assertEqual(went[:stall + 1], [1] * stall + [2], r.deliveries)
                for i in range(stall + 1, n):
                    self.assertIn(went[i], (1, 2) if i < stall - stall % 32 + 32 else (1,), i)


def alone(n, reset=True):
    """Spool file n's transaction with DATA, RSET first but for the session's first."""
    text = b"Received: by alpha; " + sp.DATE + b"\r\nSubject: %d\r\n\r\nmsg %d\r\n" % (n, n)
    return ((b"RSET\r\n" if reset else b"") + b"MAIL FROM:<joe@example.org> SIZE=%d BODY=8BITMIME\r\n"
            b"RCPT TO:<u%d@example.org>\r\nDATA\r\n" % (len(text), n) + text + b".\r\n")


class Capped(Case):
    """A relay that takes two messages a session, then answers MAIL FROM
    with OpenSMTPD's 452 4.5.3: the flush goes on in a new session, and a
    message so turned away stays as it was, no try counted against it."""

    def setUp(self):
        super().setUp()
        require_other_user(self)

    def flush(self, ehlo, connections):
        relay = {"replies": [ehlo], "flights": True, "mail_limit": 2, "connections": connections}
        return sp.spoolrun(["-q"], [("%04d.1.aa" % i, sp.ready(i, 0), sp.ROOTS) for i in range(5)], relay=relay)

    def test_a_new_session_for_the_rest(self):
        hello, bye = b"EHLO alpha\r\n", b"NOOP\r\nQUIT\r\n"
        # In a window all five go; the relay's 452 turns three away, then
        # one, each time behind two it took.
        windowed = [hello + sp.chunked(0, False) + b"".join(sp.chunked(i) for i in range(1, 5)) + bye,
                    hello + sp.chunked(2, False) + sp.chunked(3) + sp.chunked(4) + bye,
                    hello + sp.chunked(4, False) + bye]
        # With DATA, the session ends at the first 452; no text goes after
        # it. Each text's verdict ends its transaction: no RSET between
        # them. The envelope refused went behind the text before: NOOP's
        # reply shows that the verdict on that text came in step.
        refused = (b"MAIL FROM:<joe@example.org> SIZE=74 BODY=8BITMIME\r\nRCPT TO:<u%d@example.org>\r\nDATA\r\n"
                   b"NOOP\r\nQUIT\r\n")
        each = [hello + alone(0, False) + alone(1, False) + refused % 2,
                hello + alone(2, False) + alone(3, False) + refused % 4, hello + alone(4, False) + b"QUIT\r\n"]
        for what, ehlo, wires in (("BDAT", BDAT, windowed), ("DATA", DATA, each)):
            with self.subTest(what):
                r = self.flush(ehlo, 3)
                self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
                self.assertEqual(r.wires, wires)
                self.assertEqual(r.deliveries, [["<u0@example.org>", "<u1@example.org>"],
                                                ["<u2@example.org>", "<u3@example.org>"], ["<u4@example.org>"]])
                self.assertEqual(r.files.get("maillog", b""), b"", "the spool is empty")

    def test_without_a_new_session_they_stay_untouched(self):
        r = self.flush(BDAT, 1)  # the relay takes no second connection
        self.assertEqual((r.rc, r.out), (75, b""), r)
        # Refused or reset, as the relay's listener goes: said once, as the run's end.
        self.assertRegex(r.err, rb"\nsendmail: /etc/send.conf: [^\n]*127\.0\.0\.1\n$|^sendmail: /etc/send.conf: "
                                rb"no connection to 127\.0\.0\.1\n$")
        self.assertEqual(r.deliveries if r.deliveries else [r.delivered], [["<u0@example.org>", "<u1@example.org>"]])
        left = re.split(rb"(?m)^/var/spool/send/", r.files["maillog"])[1:]
        self.assertEqual(len(left), 3, r.files["maillog"])
        for i, f in zip(range(2, 5), left):
            self.assertEqual(f.split(b"\n", 1)[1], sp.ready(i, 0), "as it was")


class Pipelined(Case):
    """With PIPELINING and without CHUNKING, the spool's next message's MAIL
    FROM, RCPT TO and DATA go in the write of the dot line before it: one
    round trip a message. The verdict on a text settles it; after a 421 to
    it, or with the link lost there, the message behind stays as it was."""

    def setUp(self):
        super().setUp()
        require_other_user(self)

    def test_behind_each_text(self):
        envelope = b"MAIL FROM:<joe@example.org> SIZE=74 BODY=8BITMIME\r\nRCPT TO:<u%d@example.org>\r\nDATA\r\n"
        text = b"Received: by alpha; " + sp.DATE + b"\r\nSubject: %d\r\n\r\nmsg %d\r\n.\r\n"
        hello, each = b"EHLO alpha\r\n", [envelope % (i, ) for i in range(3)]
        texts = [text % (i, i) for i in range(3)]
        # The relay's verdict on the first text; the writes; the files left
        # (None: as they were).
        table = [
            ("taken", "250 2.0.0 ok\r\n",
             [hello, each[0], texts[0] + each[1], texts[1] + each[2], texts[2], b"QUIT\r\n"], {}),
            ("refused", "554 5.7.1 no\r\n",
             [hello, each[0], texts[0] + each[1], texts[1] + each[2], texts[2], b"QUIT\r\n"], {}),
            ("a 421", "421 4.3.2 going down\r\n", [hello, each[0], texts[0] + each[1]],
             {0: b"127.0.0.1 refused the end of the text: 421 4.3.2 going down", 1: None, 2: None}),
            ("the link lost", None, [hello, each[0], texts[0] + each[1]],
             {0: b"lost the connection waiting for the reply to the end of the message from 127.0.0.1; "
                 b"the message may have been delivered", 1: None, 2: None}),
        ]
        for what, verdict, writes, left in table:
            with self.subTest(what):
                relay = {"replies": [DATA], "text_replies": [["msg 0\r\n", verdict]]}
                r = sp.spoolrun(["-q"], [("%04d.1.aa" % i, sp.ready(i, 0), sp.ROOTS) for i in range(3)], relay=relay)
                self.assertEqual(r.wire, b"".join(writes), r)
                self.assertEqual(r.writes, writes, r)
                files = {int(f[:4]): f.split(b"\n", 1)[1] for f in
                         re.split(rb"(?m)^/var/spool/send/", r.files.get("maillog", b""))[1:]}
                self.assertEqual(sorted(files), sorted(left), r)
                for i, reason in left.items():
                    if reason is None:
                        self.assertEqual(files[i], sp.ready(i, 0), "as it was")
                    else:
                        self.assertIn(b"\nTries: 1\n", files[i])
                        self.assertIn(b"\nLast-Reason: " + reason + b"\n", files[i])
                self.assertEqual(r.delivered, [] if left else ["<u1@example.org>", "<u2@example.org>"]
                                 if verdict.startswith("5") else ["<u%d@example.org>" % i for i in range(3)], r)

    def test_a_strict_relay_without_pipelining_gets_each_command_alone(self):
        # It refuses whatever comes behind a command before its reply (as
        # smtpd_data_restrictions = reject_unauth_pipelining would): so
        # nothing goes behind a dot line, and each message takes its turns.
        strict = ["EHLO", "250-relay.test\r\n250-8BITMIME\r\n250 SIZE 10000000\r\n"]
        envelope = [b"MAIL FROM:<joe@example.org> SIZE=74 BODY=8BITMIME\r\n", b"RCPT TO:<u%d@example.org>\r\n",
                    b"DATA\r\n"]
        text = b"Received: by alpha; " + sp.DATE + b"\r\nSubject: %d\r\n\r\nmsg %d\r\n.\r\n"
        writes = [b"EHLO alpha\r\n"]
        for i in range(3):
            writes += [envelope[0], envelope[1] % i, envelope[2], text % (i, i)]
        writes.append(b"QUIT\r\n")
        r = sp.spoolrun(["-q"], [("%04d.1.aa" % i, sp.ready(i, 0), sp.ROOTS) for i in range(3)],
                        relay={"replies": [strict], "in_turn": True})
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
        self.assertEqual(r.wire, b"".join(writes), r)
        self.assertEqual(r.writes, writes, r)
        self.assertEqual(r.delivered, ["<u%d@example.org>" % i for i in range(3)], r)
        self.assertEqual(r.files.get("maillog", b""), b"", "the spool is empty")


class Bags(Fates):
    """sendbags over three bags: a refused one is renamed, never noticed."""

    def test_a_stray_line_after_each_reply_bdat(self):
        self.strays(cases(("BDAT",)))

    # DATA's table in parts, side by side: with the second's recipient
    # refused and the replies one by one, a stray line after the 6th or the
    # 7th reply has the run wait out QUIT's reply.
    def test_a_stray_line_after_each_reply_data_the_texts_judged(self):
        self.strays(cases(("DATA",), ("all taken", "the last refused")))

    def test_a_stray_line_after_each_reply_data_a_recipient_refused_in_flights(self):
        self.strays(cases(("DATA",), ("the second's recipient refused",), (True,)))

    def test_a_stray_line_after_each_reply_data_a_recipient_refused_one_by_one_to_6(self):
        self.strays(c for c in cases(("DATA",), ("the second's recipient refused",), (False,)) if c[4] <= 6)

    def test_a_stray_line_after_each_reply_data_a_recipient_refused_one_by_one_from_7(self):
        self.strays(c for c in cases(("DATA",), ("the second's recipient refused",), (False,)) if c[4] > 6)

    def strays(self, table):
        for what, ehlo, refused, flights, after in table:
            bags = {"%d.BAG" % i: sb.bagfile(b"u%d" % i, sb.message(i)) for i in range(3)}
            r = sb.sendbags(bags, args=("-Csend.conf", "bags"), files={"send.conf": "host 127.0.0.1\n" + sb.ASIS},
                            relay=self.relay(ehlo, refused, flights, after, "bag"), env={"MAILSERVER": None})
            self.assertIsNone(r.signal, r)
            kept = set(i for i in range(3) if "%d.BAG" % i in r.bags)
            bad = set(i for i in range(3) if "%d.BAD" % i in r.bags)
            delivered = [line.strip("<>") for line in r.delivered]
            self.check(what, 3, delivered, kept, bad, refused[2])
            for i in range(3):
                verdict = re.search(rb"bags/%d\.BAG: (\w+)" % i, r.out)
                self.assertIsNotNone(verdict, r)
                self.assertEqual(verdict.group(1), b"kept" if i in kept else b"refused" if i in bad else b"delivered",
                                 (what, r))


if __name__ == "__main__":
    unittest.main()
