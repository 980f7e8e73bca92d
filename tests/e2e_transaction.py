#!/usr/bin/env python3
"""The mail transaction end to end: exact bytes on the wire, output and status."""
import unittest

from e2e import WORKED_TIME, Case, run

TRACE = b"Received: by alpha; 07 Mar 95 14:03:09\r\n"
TRACE_C = b"Received: by alpha; Tue, 07 Mar 1995 14:03:09 +0000\r\n"  # with a file: RFC 5322's date
BLOCK = 64 * 1024  # how much of the input is read at a time
HEAD = b"HELO alpha\r\nMAIL FROM: <nobody>\r\nRCPT TO: <bob>\r\nDATA\r\n"
OK_OUT = b"VESK smtp sender\nConnnection handle 220\nClosing socket.\n"
OK_ERR = b">>> HELO alpha\n>>> MAIL FROM: <nobody>\n>>> RCPT TO: <bob>\n*** Accepted: bob\n>>> DATA\n>>> QUIT\n"


def filler(n):
    """Plain 100-byte lines, exactly n bytes: a large input read in bulk."""
    lines = b"x" * 99 + b"\n"
    body = lines * (n // 100)
    rest = n - len(body)
    return body + (b"y" * (rest - 1) + b"\n" if rest else b"")


def wired(text):
    return text.replace(b"\n", b"\r\n")


FAR = 5 * BLOCK  # a block boundary far into a large file


def sent(stdin, relay=None):
    return run(["bob"], stdin=stdin, relay=relay or {}, fake_time=WORKED_TIME)


class WorkedExample(Case):
    def test_alpha_joe_bob_eve(self):
        r = run(["-f", "joe", "bob", "eve"], stdin=b"Hi\n.end\n", fake_time=WORKED_TIME,
                relay={"replies": [["RCPT TO: <eve>", "550 no such user\r\n"]]})
        self.assertRun(
            r, rc=0, out=OK_OUT,
            err=b">>> HELO alpha\n>>> MAIL FROM: <joe>\n>>> RCPT TO: <bob>\n*** Accepted: bob\n"
                b">>> RCPT TO: <eve>\n*** Email address not accepted: eve\n>>> DATA\n>>> QUIT\n",
            wire=b"HELO alpha\r\nMAIL FROM: <joe>\r\nRCPT TO: <bob>\r\nRCPT TO: <eve>\r\nDATA\r\n" + TRACE +
                 b"Hi\r\n..end\r\n.\r\nQUIT\r\n")


class Text(Case):
    """Standard input as it reaches the relay between DATA and QUIT."""

    CASES = [
        ("dot lines", b".\n..two\n.x\nx.\n", b"..\r\n...two\r\n..x\r\nx.\r\n"),
        ("empty input", b"", b""),
        ("empty lines", b"\n\n", b"\r\n\r\n"),
        ("last line without LF", b"one\ntwo", b"one\r\ntwo\r\n"),
        ("CR LF input", b"one\r\n.two\r\n", b"one\r\n..two\r\n"),
        # A bare CR would end the line for some relays: sent as a line end.
        ("CR not before LF is a line end on the wire", b"a\rb\nc\r", b"a\r\nb\r\nc\r\n\r\n"),
        ("a dot after a bare CR is doubled", b"x\r.\r\nMAIL FROM:<evil>\r\n",
         b"x\r\n..\r\nMAIL FROM:<evil>\r\n"),
        ("NUL ends a line's text", b"ab\0cd\n\0.x\nz\n", b"ab\r\n\r\nz\r\n"),
        ("bytes above 127", b"\xe4\xf6\xfc\xff\n", b"\xe4\xf6\xfc\xff\r\n"),
        ("line of 2047", b"a" * 2047 + b"\n", b"a" * 2047 + b"\r\n"),
        ("line of 2048 is not split", b"." + b"b" * 2047 + b"\n.\n", b".." + b"b" * 2047 + b"\r\n..\r\n"),
        ("very long line", b"c" * 100000 + b"\nend\n", b"c" * 100000 + b"\r\nend\r\n"),
        # The input is read in blocks of 65536 bytes.
        ("CR ends one block, LF starts the next", b"a" * (BLOCK - 1) + b"\r\nb\n", b"a" * (BLOCK - 1) + b"\r\nb\r\n"),
        ("a dot starts a block", b"x" * (BLOCK - 1) + b"\n.y\n", b"x" * (BLOCK - 1) + b"\r\n..y\r\n"),
        ("NUL ends a block", b"x" * (BLOCK - 1) + b"\0tail\nz\n", b"x" * (BLOCK - 1) + b"\r\nz\r\n"),
        ("CR alone at a block's end", b"x" * (BLOCK - 1) + b"\ry\n", b"x" * (BLOCK - 1) + b"\r\ny\r\n"),
        ("CR alone at a block's end, then a dot", b"x" * (BLOCK - 1) + b"\r.y\n", b"x" * (BLOCK - 1) + b"\r\n..y\r\n"),
        # The same far into a large file, with lines taken in bulk.
        ("large file: CR ends one block, LF starts the next", filler(FAR - 1) + b"\r\nb\n",
         wired(filler(FAR - 1)) + b"\r\nb\r\n"),
        ("large file: a dot starts a block", filler(FAR) + b".y\n", wired(filler(FAR)) + b"..y\r\n"),
        ("large file: NUL ends a block", filler(FAR - 1) + b"\0tail\nz\n", wired(filler(FAR - 1)) + b"\r\nz\r\n"),
        ("large file: CR alone at a block's end, then a dot", filler(FAR - 1) + b"\r.y\n",
         wired(filler(FAR - 1)) + b"\r\n..y\r\n"),
        ("large file: CR LF lines and dots", b"a\r\n.b\r\n" * 40000, b"a\r\n..b\r\n" * 40000),
        ("large file: no LF at the end", filler(FAR) + b"tail", wired(filler(FAR)) + b"tail\r\n"),
        ("large file: a line longer than the send buffer", filler(FAR) + b"." + b"L" * 70000 + b"\nend\n",
         wired(filler(FAR)) + b".." + b"L" * 70000 + b"\r\nend\r\n"),
    ]

    def test_text(self):
        for what, stdin, text in self.CASES:
            with self.subTest(what):
                r = sent(stdin)
                self.assertRun(r, rc=0, out=OK_OUT, err=OK_ERR,
                               wire=HEAD + TRACE + text + b".\r\nQUIT\r\n")


class Replies(Case):
    """How the relay's replies steer the run."""

    def test_refusals(self):
        cases = [
            # (what, replies, stderr, exit status)
            ("HELO 554", [["HELO", "554 no\r\n"]],
             b">>> HELO alpha\n*** Remote error: 554 no\n>>> QUIT\n", 1),
            ("HELO 999", [["HELO", "999 go away\r\n"]],
             b">>> HELO alpha\n>>> QUIT\nSorry, you can't post from this machine.\n", 1),
            ("HELO ' 999'", [["HELO", " 999\r\n"]],
             b">>> HELO alpha\n>>> QUIT\nSorry, you can't post from this machine.\n", 1),
            ("HELO 2^32+999 is not 999", [["HELO", "4294968295\r\n"]],
             b">>> HELO alpha\n*** Remote error: 4294968295\n>>> QUIT\n", 1),
            ("MAIL 451", [["MAIL", "451 later\r\n"]],
             b">>> HELO alpha\n>>> MAIL FROM: <nobody>\n*** Remote error: 451 later\n>>> QUIT\n", 1),
            ("MAIL 999", [["MAIL", "999\r\n"]],
             b">>> HELO alpha\n>>> MAIL FROM: <nobody>\n>>> QUIT\nSorry, you can't post from this machine.\n", 1),
            ("empty reply", [["HELO", "\r\n"]], b">>> HELO alpha\n*** Remote error: \n>>> QUIT\n", 1),
        ]
        for what, replies, err, rc in cases:
            with self.subTest(what):
                r = run(["bob"], relay={"replies": replies})
                self.assertRun(r, rc=rc, out=OK_OUT, err=err)
                self.assertTrue(r.wire.endswith(b"QUIT\r\n"))
                self.assertNotIn(b"DATA", r.wire)

    def test_data_reply(self):
        cases = [
            # (what, reply, exit status, end of standard error after a refusal)
            # Only 354 lets the text go: a 250 is a broken relay's refusal.
            ("250", "250 go\r\n", 1, b">>> DATA\n*** Remote error: 250 go\n>>> QUIT\n"),
            ("354", "354 go\r\n", 0, None),
            ("451", "451 not now\r\n", 1, b">>> DATA\n*** Remote error: 451 not now\n>>> QUIT\n"),
            ("554", "554 never\r\n", 1, b">>> DATA\n*** Remote error: 554 never\n>>> QUIT\n"),
            ("999", "999\r\n", 1, b">>> DATA\n>>> QUIT\nSorry, you can't post from this machine.\n"),
        ]
        for what, reply, rc, err_tail in cases:
            with self.subTest(what):
                # eve is refused, but a failed DATA leaves no notice.
                r = run(["bob", "eve"], stdin=b"Hi\n", fake_time=WORKED_TIME,
                        relay={"replies": [["DATA", reply], ["RCPT TO: <eve>", "550 no\r\n"]]})
                self.assertEqual(r.rc, rc, r)
                if rc == 0:
                    self.assertIn(b"DATA\r\n" + TRACE + b"Hi\r\n.\r\nQUIT\r\n", r.wire)
                else:
                    self.assertTrue(r.wire.endswith(b"DATA\r\nQUIT\r\n"), r)
                    self.assertEqual(r.bags, {})
                    self.assertTrue(r.err.endswith(err_tail), r)

    def test_final_reply_refused(self):
        cases = [
            ("words and a backslash", "554 first\\second\r\n", b"first\nsecond"),
            ("short reply", "55\r\n", b""),
            ("code only", "554 \r\n", b""),
            ("backslashes", "451 \\a\\\\b\\\r\n", b"\na\n\nb\n"),
        ]
        for what, final, echo in cases:
            with self.subTest(what):
                r = run(["bob"], stdin=b"Hi\n", relay={"final": final})
                self.assertRun(r, rc=1, err=OK_ERR,
                               out=OK_OUT + b"Article not accepted by server; not posted.\n" + echo)

    def test_all_refused_sends_no_data(self):
        r = run(["bob", "eve"], stdin=b"Hi\n", relay={"replies": [["RCPT", "550 no\r\n"]]})
        self.assertRun(r, rc=0, out=OK_OUT,
                       wire=b"HELO alpha\r\nMAIL FROM: <nobody>\r\nRCPT TO: <bob>\r\nRCPT TO: <eve>\r\nQUIT\r\n",
                       err=b">>> HELO alpha\n>>> MAIL FROM: <nobody>\n>>> RCPT TO: <bob>\n"
                           b"*** Email address not accepted: bob\n>>> RCPT TO: <eve>\n"
                           b"*** Email address not accepted: eve\n>>> QUIT\n")

    def test_every_recipient_is_tried_once_in_order(self):
        r = run(["a", "b", "c", "a"], relay={"replies": [["RCPT TO: <b>", "550 no\r\n"]]})
        self.assertIn(b"MAIL FROM: <nobody>\r\nRCPT TO: <a>\r\nRCPT TO: <b>\r\nRCPT TO: <c>\r\nRCPT TO: <a>\r\nDATA\r\n",
                      r.wire)
        self.assertEqual(r.rc, 0)


# What send says when the relay sends a line that nothing asked for.
OUT_OF_STEP = (b"127.0.0.1 sent something before it was asked: its replies are out of step with the commands, "
               b"and nothing more is sent to it.")
MAYBE = b" The message may have been delivered: check before sending it again."
STRAY = "250 2.0.0 stray\r\n"


def exactly(size, code="250"):
    """A reply of exactly size bytes, in lines of at most 100."""
    lines = []
    while size > 100:
        lines.append("%s-%s\r\n" % (code, "x" * 94))
        size -= 100
    return "".join(lines) + "%s %s\r\n" % (code, "y" * (size - 6))


def ehlo(*keywords):
    lines = ["relay.test"] + list(keywords)
    return "".join("250%s%s\r\n" % ("-" if i < len(lines) - 1 else " ", k) for i, k in enumerate(lines))


class OutOfStep(Case):
    """Replies are matched to commands by their order alone, so a line that
    comes before its command was sent passes for that command's reply, and
    every verdict after it answers something else. Found before a write, it
    ends the run there: nothing more is sent, status 1, and no notice for
    eve, whom the relay refuses."""

    # (point, the reply the stray line comes with in one write, the text's
    # verdict, how many of HELO, MAIL, RCPT bob, RCPT eve, DATA went out)
    POINTS = [
        ("after the greeting", "greeting", "250 queued\r\n", 0),
        ("after HELO or EHLO", "hello", "250 queued\r\n", 1),
        ("after MAIL FROM", "mail", "250 queued\r\n", 2),
        # The client reads 4096 bytes at a time: the line stays in the socket.
        ("after MAIL FROM, behind a reply of exactly 4096 bytes", "mail4096", "250 queued\r\n", 2),
        ("after the first RCPT TO", "bob", "250 queued\r\n", 3),
        ("after the last RCPT TO", "eve", "250 queued\r\n", 4),
        ("after 354, the text then refused", "data", "554 5.6.0 no\r\n", 5),
        ("while the text goes out", "text", "250 queued\r\n", 5),
        ("after the text's verdict, before QUIT", "final", "250 queued\r\n", 5),
    ]
    # Far more than a client can send ahead of a relay with a small receive
    # buffer: the stray line comes while most of the text is still to go.
    # A header of its own: a message with no empty line is all header, too long to hold.
    BIG = b"Subject: big\n\n" + b"".join(b"%099d\n" % i for i in range(100000))
    CONF = "host 127.0.0.1\ntimeout 30\nset_from_header off\nset_date_header off\nset_msgid_header off\n"

    def dialogue(self, how):
        """The commands and the transcript line of each with its verdict."""
        space = " " if how == "default" else ""
        commands = [b"HELO alpha" if how == "default" else b"EHLO alpha", b"MAIL FROM:%s<joe>" % space.encode(),
                    b"RCPT TO:%s<bob>" % space.encode(), b"RCPT TO:%s<eve>" % space.encode(), b"DATA"]
        shown = [b">>> %s\n" % c for c in commands]
        shown[2] += b"*** Accepted: bob\n"
        shown[3] += b"*** Email address not accepted: eve\n"
        return commands, shown

    def script(self, how, stray, final):
        space = " " if how == "default" else ""
        hello = "HELO" if how == "default" else "EHLO"
        replies = {hello: ehlo("PIPELINING") if how == "pipelining" else "250 hi\r\n", "MAIL": "250 ok\r\n",
                   "RCPT TO:%s<bob>" % space: "250 ok\r\n", "RCPT TO:%s<eve>" % space: "550 5.1.1 no\r\n",
                   "DATA": "354 go\r\n"}
        relay = {"greeting": "220 relay ready\r\n", "final": final, "hold": how == "pipelining"}
        key = {"greeting": None, "hello": hello, "mail": "MAIL", "bob": "RCPT TO:%s<bob>" % space,
               "eve": "RCPT TO:%s<eve>" % space, "data": "DATA"}.get(stray)
        if stray == "greeting":
            relay["greeting"] += STRAY
        elif stray == "final":
            relay["final"] += STRAY
        elif stray == "text":
            relay.update(stray_text=[65536, STRAY], rcvbuf=65536)
        elif stray == "mail4096":
            replies["MAIL"] = exactly(4096) + STRAY
        else:
            replies[key] += STRAY
        relay["replies"] = [[p, r] for p, r in replies.items()]
        return relay

    def test_nothing_is_sent_behind_an_unread_line(self):
        for point, stray, final, sent in self.POINTS:
            for how in ("default", "file", "pipelining"):
                if stray == "final" and how == "pipelining":
                    continue  # behind QUIT sent ahead, the line is its reply (e2e_quit)
                with self.subTest(point, how=how):
                    commands, shown = self.dialogue(how)
                    args = ["-f", "joe", "bob", "eve"]
                    kw = {}
                    trace = TRACE
                    if how != "default":
                        args = ["-Csend.conf"] + args
                        kw = {"files": {"send.conf": self.CONF}, "env": {"MAILSERVER": None}}
                        trace = TRACE_C
                    stdin = self.BIG if stray == "text" else b"Hi\n"
                    r = run(args, stdin=stdin, relay=self.script(how, stray, final), fake_time=WORKED_TIME, **kw)
                    # A report without the text itself, which is large.
                    why = r if stray != "text" else "rc=%r err=%r, %d bytes on the wire" % (r.rc, r.err, len(r.wire))
                    self.assertIsNone(r.signal, why)
                    self.assertEqual(r.rc, 1, why)
                    self.assertEqual(r.out, OK_OUT, why)
                    self.assertEqual(r.bags, {}, why)
                    said = OUT_OF_STEP + (MAYBE if stray == "final" else b"") + b"\n"
                    upto = sent
                    if how == "pipelining" and sent > 1:
                        # The envelope went out at once, and its replies were
                        # read out of step until a write found the line left.
                        upto = 5
                        self.assertTrue(r.err.endswith(said), why)
                    else:
                        self.assertEqual(r.err, b"".join(shown[:sent]) + said, why)
                    head = b"".join(c + b"\r\n" for c in commands[:upto])
                    self.assertTrue(r.wire.startswith(head), why)
                    text = r.wire[len(head):]
                    if stray == "final":
                        self.assertEqual(text, trace + b"Hi\r\n.\r\n", why)  # no QUIT after the line
                    elif stray == "text":
                        self.assertTrue(text.startswith(trace + wired(self.BIG[:65536])), why)
                        self.assertLess(len(text), len(trace) + len(wired(self.BIG)), why)  # no dot line
                    else:
                        self.assertEqual(text, b"", why)


if __name__ == "__main__":
    unittest.main()
