#!/usr/bin/env python3
"""ESMTP extensions with a configuration file, each used only when the relay
offers it: PIPELINING, SIZE, SMTPUTF8 and DSN."""
import unittest

from e2e import WORKED_TIME, Case, run

OK_OUT = b"VESK smtp sender\nConnnection handle 220\nClosing socket.\n"
TRACE = b"Received: by alpha; Tue, 07 Mar 1995 14:03:09 +0000\r\n"  # with a file: RFC 5322's date
CONF = "host 127.0.0.1\ntimeout 5\n"


def ehlo(*keywords):
    lines = ["relay.test"] + list(keywords)
    return "".join("250%s%s\r\n" % ("-" if i < len(lines) - 1 else " ", k) for i, k in enumerate(lines))


# These tests send the text as it is: completing the header block is
# tested on its own.
PLAIN_TEXT = "set_from_header off\nset_date_header off\nset_msgid_header off\n"


def sent(relay, args=("-f", "joe", "bob", "eve"), stdin=b"Hi\n", conf=CONF, **kw):
    kw.setdefault("env", {"MAILSERVER": None})
    return run(["-Csend.conf"] + list(args), stdin=stdin, files={"send.conf": conf + PLAIN_TEXT}, relay=relay,
               fake_time=WORKED_TIME, **kw)


class Pipelining(Case):
    REFUSE_EVE = ["RCPT TO:<eve>", "550 5.1.1 no such user\r\n"]
    TRANSCRIPT = (b">>> EHLO alpha\n>>> MAIL FROM:<joe>\n>>> RCPT TO:<bob>\n*** Accepted: bob\n"
                  b">>> RCPT TO:<eve>\n*** Email address not accepted: eve\n>>> DATA\n>>> QUIT\n")

    def test_replies_held_until_data(self):
        # Only a client that sends MAIL FROM, RCPT TO and DATA at once gets
        # any reply from this relay.
        r = sent({"replies": [["EHLO", ehlo("PIPELINING")], self.REFUSE_EVE], "hold": True})
        self.assertRun(r, rc=0, out=OK_OUT, err=self.TRANSCRIPT,
                       wire=b"EHLO alpha\r\nMAIL FROM:<joe>\r\nRCPT TO:<bob>\r\nRCPT TO:<eve>\r\nDATA\r\n" + TRACE +
                       b"Hi\r\n.\r\nQUIT\r\n")
        self.assertEqual(len(r.bags), 1, r)

    def test_one_at_a_time_without_it(self):
        r = sent({"replies": [["EHLO", ehlo("ENHANCEDSTATUSCODES")], self.REFUSE_EVE], "in_turn": True})
        self.assertRun(r, rc=0, out=OK_OUT, err=self.TRANSCRIPT)
        self.assertEqual(len(r.bags), 1, r)

    def test_default_run_never_pipelines(self):
        r = run(["-f", "joe", "bob", "eve"], stdin=b"Hi\n", fake_time=WORKED_TIME,
                relay={"replies": [["HELO", ehlo("PIPELINING")], self.REFUSE_EVE], "in_turn": True})
        self.assertEqual(r.rc, 0, r)
        self.assertTrue(r.wire.startswith(b"HELO alpha\r\nMAIL FROM: <joe>\r\n"), r)

    def test_every_recipient_refused(self):
        cases = [
            # (what the relay answers to DATA, what follows it on the wire)
            ("554 5.5.1 no valid recipients\r\n", b"QUIT\r\n"),
            ("354 go on anyway\r\n", b".\r\nQUIT\r\n"),  # a lone dot ends it
        ]
        for data, tail in cases:
            with self.subTest(data):
                r = sent({"replies": [["EHLO", ehlo("PIPELINING")], ["RCPT", "550 5.1.1 no\r\n"], ["DATA", data]],
                          "hold": True})
                self.assertRun(r, rc=0, out=OK_OUT,
                               wire=b"EHLO alpha\r\nMAIL FROM:<joe>\r\nRCPT TO:<bob>\r\nRCPT TO:<eve>\r\nDATA\r\n" +
                               tail)
                self.assertEqual(len(r.bags), 1, r)
                self.assertTrue(list(r.bags.values())[0].endswith(b"\n\nHi\n"), r)

    def test_refused_sender(self):
        r = sent({"replies": [["EHLO", ehlo("PIPELINING")], ["MAIL", "553 5.1.8 bad sender\r\n"],
                              ["RCPT", "503 5.5.1 need MAIL\r\n"], ["DATA", "503 5.5.1 need RCPT\r\n"]]})
        self.assertRun(r, rc=1, out=OK_OUT,
                       err=b">>> EHLO alpha\n>>> MAIL FROM:<joe>\n*** Remote error: 553 5.1.8 bad sender\n>>> QUIT\n",
                       wire=b"EHLO alpha\r\nMAIL FROM:<joe>\r\nRCPT TO:<bob>\r\nRCPT TO:<eve>\r\nDATA\r\nQUIT\r\n")


    def test_quit_goes_with_the_dot(self):
        # The reply to QUIT comes with the verdict on the text: both are
        # read, the verdict judged first, and no second QUIT goes out.
        head = b"EHLO alpha\r\nMAIL FROM:<joe>\r\nRCPT TO:<bob>\r\nDATA\r\n" + TRACE + b"Hi\r\n.\r\nQUIT\r\n"
        cases = [
            ("accepted", "250 queued\r\n", 0, OK_OUT),
            ("refused", "554 5.7.1 spam\r\n", 1,
             b"VESK smtp sender\nConnnection handle 220\nClosing socket.\n"
             b"Article not accepted by server; not posted.\n5.7.1 spam"),
        ]
        for what, final, rc, out in cases:
            with self.subTest(what):
                r = sent({"replies": [["EHLO", ehlo("PIPELINING")]], "final": final}, args=("-f", "joe", "bob"))
                self.assertRun(r, rc=rc, wire=head,
                               err=b">>> EHLO alpha\n>>> MAIL FROM:<joe>\n>>> RCPT TO:<bob>\n*** Accepted: bob\n"
                               b">>> DATA\n>>> QUIT\n")
                self.assertTrue(r.out.startswith(out), r)


class Chunking(Case):
    TRANSCRIPT = b">>> EHLO alpha\n>>> MAIL FROM:<joe> SIZE=%d\n>>> RCPT TO:<bob>\n*** Accepted: bob\n"

    def test_text_as_one_bdat(self):
        text = b"Hi\n.dot\n.\nbare\rcr\nlast"
        chunk = TRACE + b"Hi\r\n.dot\r\n.\r\nbare\r\ncr\r\nlast\r\n"  # no dot doubled, no dot line
        head = b"EHLO alpha\r\nMAIL FROM:<joe> SIZE=%d\r\nRCPT TO:<bob>\r\nBDAT %d LAST\r\n" % (len(chunk), len(chunk))
        cases = [
            # (what, EHLO keywords, reply to BDAT, rc, what follows the chunk)
            ("pipelining", ("PIPELINING", "CHUNKING", "SIZE"), "250 queued\r\n", 0, b"QUIT\r\n"),
            ("without pipelining", ("CHUNKING", "SIZE"), "250 queued\r\n", 0, b"QUIT\r\n"),
            ("refused", ("PIPELINING", "CHUNKING", "SIZE"), "554 5.7.1 spam\r\n", 1, b"QUIT\r\n"),
            ("deferred", ("CHUNKING", "SIZE"), "451 4.3.0 later\r\n", 1, b"QUIT\r\n"),
            ("hang-up", ("CHUNKING", "SIZE"), None, 1, b""),
        ]
        for what, keywords, reply, rc, tail in cases:
            with self.subTest(what):
                r = sent({"replies": [["EHLO", ehlo(*keywords)], ["BDAT", reply]], "in_turn": "PIPELINING" not in keywords},
                         args=("-f", "joe", "bob"), stdin=text)
                self.assertEqual(r.rc, rc, r)
                self.assertEqual(r.wire, head + chunk + tail, r)
                self.assertTrue(r.err.startswith(self.TRANSCRIPT % len(chunk) + b">>> BDAT %d LAST\n" % len(chunk)), r)
                if reply is not None and reply[0] != "2":
                    self.assertIn(b"Article not accepted by server; not posted.\n", r.out)
                if reply is None:  # as after the dot line
                    self.assertIn(b"Lost the connection to 127.0.0.1 while waiting for the reply to the end of the "
                                  b"message.\n", r.err)

    def test_a_small_text_from_a_pipe(self):
        # Its size is known once it is read whole: SIZE is exact even so.
        chunk = TRACE + b"Hi\r\n.dot\r\n"
        r = sent({"replies": [["EHLO", ehlo("PIPELINING", "CHUNKING", "SIZE")]]}, args=("-f", "joe", "bob"),
                 stdin=b"Hi\n.dot\n", shell='cat | "$@"')
        self.assertRun(r, rc=0, out=OK_OUT,
                       wire=b"EHLO alpha\r\nMAIL FROM:<joe> SIZE=%d\r\nRCPT TO:<bob>\r\nBDAT %d LAST\r\n"
                       % (len(chunk), len(chunk)) + chunk + b"QUIT\r\n")

    def test_every_recipient_refused(self):
        r = sent({"replies": [["EHLO", ehlo("PIPELINING", "CHUNKING")], ["RCPT", "550 5.1.1 no\r\n"],
                              ["BDAT", "554 5.5.1 no valid recipients\r\n"]]}, args=("-f", "joe", "bob"))
        self.assertRun(r, rc=0, out=OK_OUT)
        self.assertTrue(r.wire.endswith(b"Hi\r\nQUIT\r\n"), r)
        self.assertEqual(len(r.bags), 1, r)


class Chunks(Case):
    """A text too large for one chunk: the envelope alone, then BDAT chunks
    that together are the text as BDAT sends it."""
    # A header of its own: a message with no empty line is all header, too long to hold.
    TEXT = b"Subject: chunks\n\n" + b"".join(
        b".dot %d\n" % i if i % 500 == 0 else b"bare\rcr\0nul\n" if i % 777 == 0 else b"x" * 77 + b"\n"
        for i in range(40000)) + b"no line end"

    @classmethod
    def wired(cls):
        lines = cls.TEXT.replace(b"\r", b"\n").split(b"\n")
        return TRACE + b"".join(line.split(b"\0")[0] + b"\r\n" for line in lines)

    def chunks(self, wire):
        """The commands and the chunks on the wire after EHLO."""
        commands, chunks = [], []
        rest = wire.split(b"\r\n", 1)[1]
        while rest:
            line, rest = rest.split(b"\r\n", 1)
            commands.append(line)
            if line.startswith(b"BDAT "):
                n = int(line.split()[1])
                chunks.append(rest[:n])
                rest = rest[n:]
        return commands, chunks

    def test_chunks(self):
        whole = self.wired()
        cases = [
            # (what, keywords, reply to each BDAT, shell, rc)
            # A text in several chunks is never counted ahead: no SIZE.
            ("pipelining, a file", ("PIPELINING", "CHUNKING", "SIZE"), "250 ok\r\n", None, 0),
            ("pipelining, a pipe", ("PIPELINING", "CHUNKING", "SIZE"), "250 ok\r\n", 'cat | "$@"', 0),
            ("without pipelining", ("CHUNKING", "SIZE"), "250 ok\r\n", None, 0),
            ("refused", ("PIPELINING", "CHUNKING"), "554 5.7.1 spam\r\n", None, 1),
            ("deferred, without pipelining", ("CHUNKING",), "452 4.3.1 full\r\n", None, 1),
            ("a hang-up", ("PIPELINING", "CHUNKING"), None, None, 1),
        ]
        for what, keywords, reply, shell, rc in cases:
            with self.subTest(what):
                r = sent({"replies": [["EHLO", ehlo(*keywords)], ["BDAT", reply]],
                          "in_turn": "PIPELINING" not in keywords}, args=("-f", "joe", "bob"), stdin=self.TEXT,
                         shell=shell, timeout=60)
                self.assertEqual(r.rc, rc, r)
                commands, chunks = self.chunks(r.wire)
                self.assertEqual(commands[:2], [b"MAIL FROM:<joe>", b"RCPT TO:<bob>"], r)
                self.assertNotIn(b"DATA", commands)
                if rc == 0:
                    self.assertEqual(b"".join(chunks), whole, "no dot doubled, no dot line")
                    self.assertGreaterEqual(len(chunks), 2)
                    self.assertEqual(commands[-2:], [b"BDAT %d LAST" % len(chunks[-1]), b"QUIT"])
                    self.assertIn(b">>> BDAT %d\n" % len(chunks[0]), r.err)
                elif "PIPELINING" not in keywords:
                    self.assertEqual(len(chunks), 1, "nothing after a refused chunk")
                    self.assertFalse(commands[2].endswith(b"LAST"))
                if reply is not None and reply[0] != "2":
                    if "PIPELINING" not in keywords:
                        self.assertEqual(commands[-2:], [b"RSET", b"QUIT"], "the transaction ends before QUIT")
                    else:  # unless QUIT went with LAST before the refusal was read
                        self.assertEqual(commands[-1], b"QUIT")
                        self.assertEqual(commands.count(b"QUIT"), 1)
                    self.assertIn(b"Article not accepted by server; not posted.\n", r.out)
                if reply is None:
                    # What went ahead before the hang-up was seen depends on timing.
                    self.assertIn(b"Lost the connection to 127.0.0.1 while waiting for the reply to ", r.err)

    def test_everyone_refused(self):
        r = sent({"replies": [["EHLO", ehlo("PIPELINING", "CHUNKING")], ["RCPT", "550 5.1.1 no\r\n"]]},
                 args=("-f", "joe", "bob"), stdin=self.TEXT)
        self.assertRun(r, rc=0, out=OK_OUT, wire=b"EHLO alpha\r\nMAIL FROM:<joe>\r\nRCPT TO:<bob>\r\nQUIT\r\n")
        self.assertEqual(len(r.bags), 1, r)


class Parameters(Case):
    def test_size(self):
        text = b"Hi\n.dot\n"
        wire_size = len(TRACE) + len(b"Hi\r\n.dot\r\n")  # RFC 1870: no doubled dot, no dot line
        cases = [
            # (what, SIZE keyword, shell, MAIL FROM line or None when refused)
            ("a regular file", "SIZE 1000", None, b"MAIL FROM:<joe> SIZE=%d" % wire_size),
            ("no limit", "SIZE", None, b"MAIL FROM:<joe> SIZE=%d" % wire_size),
            ("a pipe: no size", "SIZE 1000", 'cat | "$@"', b"MAIL FROM:<joe>"),
            ("over the limit", "SIZE %d" % (wire_size - 1), None, None),
        ]
        for what, keyword, shell, mail in cases:
            with self.subTest(what):
                r = sent({"replies": [["EHLO", ehlo(keyword)]]}, args=("-f", "joe", "bob"), stdin=text, shell=shell)
                if mail is None:
                    self.assertRun(r, rc=1, out=OK_OUT, wire=b"EHLO alpha\r\nQUIT\r\n")
                    self.assertIn(b"The message takes %d bytes on the wire, more than the %d that 127.0.0.1 takes.\n"
                                  % (wire_size, wire_size - 1), r.err)
                else:
                    self.assertRun(r, rc=0, out=OK_OUT)
                    self.assertIn(b"\r\n" + mail + b"\r\nRCPT TO:<bob>\r\n", r.wire)
                    self.assertTrue(r.wire.endswith(TRACE + b"Hi\r\n..dot\r\n.\r\nQUIT\r\n"), r)

    def test_smtputf8(self):
        cases = [
            ("offered", ehlo("SMTPUTF8"), 0, b"MAIL FROM:<j\xc3\xb6e@x> SMTPUTF8\r\nRCPT TO:<bob>\r\n"),
            ("not offered", ehlo("ENHANCEDSTATUSCODES"), 1, None),
        ]
        for what, reply, rc, envelope in cases:
            with self.subTest(what):
                r = sent({"replies": [["EHLO", reply]]}, args=("-f", "j\xf6e@x", "bob"))
                self.assertEqual(r.rc, rc, r)
                if envelope is None:
                    self.assertIn(b"127.0.0.1 does not offer SMTPUTF8, and the address j\xc3\xb6e@x is not ASCII.\n",
                                  r.err)
                    self.assertNotIn(b"MAIL FROM", r.wire)
                else:
                    self.assertIn(envelope, r.wire)

    def test_dsn(self):
        conf = CONF + "dsn_notify failure,delay\ndsn_return headers\n"
        cases = [
            ("offered", ehlo("DSN"), b"MAIL FROM:<joe> RET=HDRS\r\nRCPT TO:<bob> NOTIFY=FAILURE,DELAY\r\n", b""),
            ("not offered", ehlo("ENHANCEDSTATUSCODES"), b"MAIL FROM:<joe>\r\nRCPT TO:<bob>\r\n",
             b"127.0.0.1 does not offer DSN: dsn_notify and dsn_return are not used.\n"),
        ]
        for what, reply, envelope, warning in cases:
            with self.subTest(what):
                r = sent({"replies": [["EHLO", reply]]}, args=("-f", "joe", "bob"), conf=conf)
                self.assertRun(r, rc=0, out=OK_OUT)
                self.assertIn(b"EHLO alpha\r\n" + envelope, r.wire)
                self.assertTrue(r.err.startswith(b">>> EHLO alpha\n" + warning + b">>> MAIL FROM"), r)


class Refusals(Case):
    """A refusal of several lines is shown with its code once and each line's
    text after it, as Postfix's come with a help line: on standard error and
    in the notice. The plain run keeps the form it has always had."""

    REFUSAL = ("550-5.1.1 <eve>: Recipient address rejected: User unknown\r\n"
               "550 5.1.1 Help: https://help.test/\r\n")
    JOINED = b"550 5.1.1 <eve>: Recipient address rejected: User unknown / Help: https://help.test/"
    PLAIN = b"550-5.1.1 <eve>: Recipient address rejected: User unknown 5.1.1 Help: https://help.test/"

    def test_a_refusal_of_several_lines(self):
        import e2e_sendmail as sm
        relay = {"replies": [["RCPT TO:<eve>", self.REFUSAL], ["RCPT TO: <eve>", self.REFUSAL]]}
        conf = {"send.conf": "host 127.0.0.1\n"}
        cases = [
            # (what, the run, its reason as shown)
            ("sendmail", lambda: sm.sendmail(["bob", "eve"], relay=relay), self.JOINED),
            ("send -C", lambda: run(["-Csend.conf", "-f", "joe", "bob", "eve"], stdin=b"Subject: s\n\nHi\n",
                                    relay=relay, files=conf, env={"MAILSERVER": None}, fake_time=WORKED_TIME),
             self.JOINED),
            ("send", lambda: run(["-f", "joe", "bob", "eve"], stdin=b"Subject: s\n\nHi\n", relay=relay,
                                 fake_time=WORKED_TIME), self.PLAIN),
        ]
        for what, go, reason in cases:
            with self.subTest(what):
                r = go()
                self.assertEqual(r.rc, 0, r)
                if what == "sendmail":
                    self.assertEqual(r.err, b"sendmail: 127.0.0.1 refused eve: " + reason + b"\n", r)
                    self.assertIn(b" address: eve\r\n reason : " + reason + b"\r\n", r.wire)  # delivered at once
                else:
                    (bag,) = r.bags.values()
                    self.assertIn(b" address: eve\n reason : " + reason + b"\n", bag)


if __name__ == "__main__":
    unittest.main()
