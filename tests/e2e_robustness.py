#!/usr/bin/env python3
"""Real relays and careless callers: multi-line replies at every step, a
message that cannot be read, closed standard descriptors, a transcript
nobody reads, bag files interrupted or crowded out, and relay text that
tries to reach the terminal."""
import unittest

from e2e import SLOWWRITE, WORKED_TIME, WRAPPER, Case, run

TRACE = b"Received: by alpha; 07 Mar 95 14:03:09\r\n"
OK_OUT = b"VESK smtp sender\nConnnection handle 220\nClosing socket.\n"
ENVELOPE = b"HELO alpha\r\nMAIL FROM: <joe>\r\nRCPT TO: <bad@x>\r\nRCPT TO: <good@x>\r\n"
SENT = ENVELOPE + b"DATA\r\n" + TRACE + b"Hi\r\n.\r\nQUIT\r\n"
REFUSE_BAD = ["RCPT TO: <bad@x>", "550-5.1.1 no such user\r\n550 5.1.1 see help\r\n"]


def bag(reason, copy=b"Hi\r\n"):
    notice = (b"From: mailer-daemon@alpha\nTo: joe\nDate: 07 Mar 95 14:03:09\nSubject: undeliverable mail\n"
              b"\nThe following address(es) were undeliverable.\n\n"
              b" address: bad@x\n reason : " + reason + b"\n\n"
              b"\n --- Message follows: --- (may be truncated if long)\n\n" + copy)
    return b"#! rmail %d joe\n" % len(notice) + notice


class MultiLineReplies(Case):
    """Every reply is read to its last line, so the dialogue keeps in step."""

    def test_at_every_step(self):
        joined = b"550-5.1.1 no such user 5.1.1 see help"
        cases = [
            # (what, extra replies, exit status, wire, stdout, stderr tail)
            ("greeting", {"greeting": "220-relay.example ESMTP\r\n220-more\r\n220 ready\r\n"}, 0, SENT, OK_OUT,
             None),
            ("HELO answered like EHLO", {"replies": [["HELO", "250-relay\r\n250-PIPELINING\r\n250 8BITMIME\r\n"]]},
             0, SENT, OK_OUT, None),
            ("MAIL FROM", {"replies": [["MAIL", "250-2.1.0 sender\r\n250 2.1.0 ok\r\n"]]}, 0, SENT, OK_OUT, None),
            ("RCPT TO accepted in two lines", {"replies": [["RCPT TO: <good@x>", "250-2.1.5 ok\r\n250 2.1.5 ok\r\n"]]},
             0, SENT, OK_OUT, None),
            ("DATA", {"replies": [["DATA", "354-go\r\n354 on\r\n"]]}, 0, SENT, OK_OUT, None),
            ("the dot, accepted", {"final": "250-2.0.0 queued\r\n250 2.0.0 as 1234\r\n"}, 0, SENT, OK_OUT, None),
            ("QUIT", {"replies": [["QUIT", "221-2.0.0 bye\r\n221 2.0.0 closing\r\n"]]}, 0, SENT, OK_OUT, None),
            ("HELO like EHLO, then the dot refused", {
                "replies": [["HELO", "250-relay\r\n250 SIZE 10\r\n"]], "final": "554-5.6.0 rejected\r\n554 5.6.0 spam\r\n"},
             1, SENT, OK_OUT + b"Article not accepted by server; not posted.\n5.6.0 rejected 5.6.0 spam", None),
            ("MAIL FROM refused in two lines", {"replies": [["MAIL", "553-5.1.8 bad\r\n553 5.1.8 sender\r\n"]]}, 1,
             b"HELO alpha\r\nMAIL FROM: <joe>\r\nQUIT\r\n", OK_OUT,
             b"*** Remote error: 553-5.1.8 bad 5.1.8 sender\n>>> QUIT\n"),
        ]
        for what, relay, rc, wire, out, err_tail in cases:
            with self.subTest(what):
                relay = dict(relay)
                relay["replies"] = relay.get("replies", []) + [REFUSE_BAD]
                r = run(["-f", "joe", "bad@x", "good@x"], stdin=b"Hi\n", relay=relay, fake_time=WORKED_TIME)
                self.assertRun(r, rc=rc, wire=wire, out=out)
                if b"RCPT" in wire:
                    self.assertIn(b"*** Email address not accepted: bad@x\n>>> RCPT TO: <good@x>\n"
                                  b"*** Accepted: good@x\n", r.err)
                if err_tail is not None:
                    self.assertTrue(r.err.endswith(err_tail), r)
                if rc == 0:
                    self.assertEqual(list(r.bags.values()), [bag(joined)], r)
                else:
                    self.assertEqual(r.bags, {}, r)

    def test_reason_is_cut_to_255(self):
        long = "550-" + "a" * 200 + "\r\n550 " + "b" * 200 + "\r\n"
        r = run(["-f", "joe", "bad@x", "good@x"], stdin=b"Hi\n", fake_time=WORKED_TIME,
                relay={"replies": [["RCPT TO: <bad@x>", long]]})
        self.assertEqual(list(r.bags.values()), [bag((b"550-" + b"a" * 200 + b" " + b"b" * 200)[:255])], r)


class Input(Case):
    def test_unreadable_message_is_never_completed(self):
        # Standard input is a directory: reading it fails at once.
        cases = [
            ("some recipient accepted", ["good@x"], b"the message was not sent",
             ENVELOPE.replace(b"RCPT TO: <bad@x>\r\n", b"") + b"DATA\r\n"),
            ("every recipient refused", ["bad@x"], b"no notice was written",
             b"HELO alpha\r\nMAIL FROM: <joe>\r\nRCPT TO: <bad@x>\r\nQUIT\r\n"),
        ]
        for what, rcpts, why, wire in cases:
            with self.subTest(what):
                r = run(["-f", "joe"] + rcpts, relay={"replies": [REFUSE_BAD]}, fake_time=WORKED_TIME,
                        shell='exec "$@" <.')
                self.assertRun(r, rc=1, out=OK_OUT, wire=wire)
                self.assertIn(b"Error reading the message from standard input: Is a directory; " + why + b"\n",
                              r.err)
                self.assertEqual(r.bags, {})

    def test_closed_standard_descriptors(self):
        wire = b"HELO alpha\r\nMAIL FROM: <nobody>\r\nRCPT TO: <bob>\r\nDATA\r\n" + TRACE
        cases = [
            # (redirection, the text the relay gets)
            ("<&-", b".\r\nQUIT\r\n"),  # an empty message, as from /dev/null
            (">&-", b"Hi\r\n.\r\nQUIT\r\n"),
            ("2>&-", b"Hi\r\n.\r\nQUIT\r\n"),
        ]
        for redirection, text in cases:
            if redirection == "2>&-" and WRAPPER:
                continue  # valgrind itself cannot start without standard error
            with self.subTest(redirection):
                r = run(["bob"], stdin=b"Hi\n", relay={}, fake_time=WORKED_TIME,
                        shell='exec "$@" ' + redirection)
                self.assertRun(r, rc=0, wire=wire + text)

    def test_transcript_reader_gone(self):
        # Standard output is a pipe whose reader has already gone.
        shell = ("exec /usr/bin/python3 -c 'import os, sys\n"
                 "r, w = os.pipe(); os.close(r); os.dup2(w, 1); os.execvp(sys.argv[1], sys.argv[1:])' \"$@\"")
        r = run(["-f", "joe", "bad@x", "good@x"], stdin=b"Hi\n", relay={"replies": [REFUSE_BAD]},
                fake_time=WORKED_TIME, shell=shell)
        self.assertRun(r, rc=0, wire=SENT, out=b"")
        self.assertEqual(list(r.bags.values()), [bag(b"550-5.1.1 no such user 5.1.1 see help")])


class BagFiles(Case):
    def test_killed_while_writing_leaves_no_bag(self):
        shell = ('"$@" & pid=$!; i=0\n'
                 'until [ -n "$(find bags -name "*.TMP" -size +0 2>/dev/null)" ] || [ $i -gt 600 ]; do\n'
                 '  sleep 0.05; i=$((i+1)); done\n'
                 'kill -TERM $pid; wait $pid')
        r = run(["-f", "joe", "bad@x", "good@x"], stdin=b"Hi\n" * 3000, relay={"replies": [REFUSE_BAD]},
                preload=SLOWWRITE, shell=shell)
        self.assertEqual(r.rc, 128 + 15, r)
        self.assertEqual([n for n in r.bags if n.endswith(".BAG")], [], r)
        self.assertEqual(len([n for n in r.bags if n.endswith(".TMP")]), 1, r)

    def test_taken_names_are_passed_over(self):
        # 1000 names from the first one on are taken; the clock is frozen
        # but for one tick a call, so only taking the next number gets by.
        setup = ("mkdir bags && n=$((0x5c679dd2)) && i=0 && "
                 "while [ $i -lt 1000 ]; do : > bags/$(printf %x $((n+i))).BAG; i=$((i+1)); done")
        r = run(["-f", "joe", "bad@x", "good@x"], stdin=b"Hi\n", relay={"replies": [REFUSE_BAD]}, setup=setup,
                fake_time=WORKED_TIME, fake_clock=1234)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(len(r.bags), 1001)
        self.assertEqual(r.bags["%x.BAG" % (0x5c679dd2 + 1000)], bag(b"550-5.1.1 no such user 5.1.1 see help"))


class Terminal(Case):
    def test_control_characters_from_the_relay_are_not_printed(self):
        cases = [
            ("remote error", {"replies": [["HELO", "554 \x1b[31mred\x07 \x9b\ttab\r\n"]]}, 1,
             b"*** Remote error: 554 ?[31mred? \x9b\ttab\n", b""),
            ("echo after the dot", {"final": "554 a\x1b]0;title\x07b\\c\r\n"}, 1, b"", b"a?]0;title?b\nc"),
        ]
        for what, relay, rc, err_has, out_tail in cases:
            with self.subTest(what):
                r = run(["bob"], stdin=b"Hi\n", relay=relay)
                self.assertEqual(r.rc, rc, r)
                self.assertIn(err_has, r.err)
                self.assertTrue(r.out.endswith(out_tail), r)
                self.assertNotIn(b"\x1b", r.out + r.err)

    def test_the_bag_shows_them_escaped(self):
        # The notice quotes the relay's reply, and goes to a mail reader.
        r = run(["-f", "joe", "bad@x", "good@x"], stdin=b"Hi\n", fake_time=WORKED_TIME,
                relay={"replies": [["RCPT TO: <bad@x>", "550 \x1b[2J\x07gone\r\n"]]})
        self.assertEqual(list(r.bags.values()), [bag(b"550 ?[2J?gone")], r)
        self.assertNotIn(b"\x1b", r.out + r.err)


if __name__ == "__main__":
    unittest.main()
