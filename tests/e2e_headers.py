#!/usr/bin/env python3
"""Completing the message with a configuration file: From, Date and
Message-ID added when missing, Bcc removed, BODY=8BITMIME declared; the
default run and the notice's copy keep the message as read."""
import re
import unittest

from e2e import WORKED_TIME, Case, run

TRACE = b"Received: by alpha; 07 Mar 95 14:03:09\r\n"
TRACE_C = b"Received: by alpha; Tue, 07 Mar 1995 14:03:09 +0000\r\n"  # with a file: RFC 5322's date
FROM = b"From: joe\r\n"
DATE = b"Date: Tue, 07 Mar 1995 14:03:09 +0000\r\n"
MSGID = rb"Message-ID: <794584989\.\d+\.[0-9a-f]{32}@alpha>\r\n"
ADDED = re.escape(FROM + DATE) + MSGID
WARNING = b"Warning: %s.\n"
ODD = b"the header block holds a line that is not a field; it is sent as it is"


def text_of(wire, trace=TRACE_C):
    """The text between the trace line and the dot line."""
    start = wire.index(trace) + len(trace)
    return wire[start:wire.rindex(b"\r\n.\r\nQUIT\r\n") + 2]


def sent(stdin, conf="host 127.0.0.1\n", relay="accept", args=("-f", "joe", "bob"), **kw):
    return run(["-Csend.conf"] + list(args), stdin=stdin, files={"send.conf": conf},
               relay={} if relay == "accept" else relay,
               env={"MAILSERVER": None}, fake_time=WORKED_TIME, **kw)


class HeaderBlock(Case):
    def test_blocks(self):
        long = b"X-Long: " + b"a" * 70000 + b"\n"
        cases = [
            # (what, message, text on the wire as a pattern, warning or None)
            ("no header block", b"Hi\nthere\n", re.escape(b"Hi\r\nthere\r\n"),
             b"the message is sent as it is, since it does not start with a header field"),
            ("empty message", b"", ADDED, None),
            ("an empty line first", b"\nbody\n", ADDED + re.escape(b"\r\nbody\r\n"), None),
            ("From in another case", b"FROM: x@y\nSubject: s\n\nbody\n",
             re.escape(DATE) + MSGID + re.escape(b"FROM: x@y\r\nSubject: s\r\n\r\nbody\r\n"), None),
            ("all three present", b"Message-id: <1@x>\nDate: Mon, 1 Jan 2024 00:00:00 +0000\nfrom: a\n\nb\n",
             re.escape(b"Message-id: <1@x>\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\nfrom: a\r\n\r\nb\r\n"), None),
            ("folded Bcc", b"To: a\nBcc: b,\n c,\n\td\nSubject: s\n\nbody\n",
             ADDED + re.escape(b"To: a\r\nSubject: s\r\n\r\nbody\r\n"), None),
            ("Bcc last before the body", b"Subject: s\nbcc: b\n\n.body\n",
             ADDED + re.escape(b"Subject: s\r\n\r\n..body\r\n"), None),
            ("no empty line at all", b"Subject: s\nTo: a", ADDED + re.escape(b"Subject: s\r\nTo: a\r\n"), None),
            ("a body line that looks like a header", b"Subject: s\n\nBcc: stays\nDate: stays\n",
             ADDED + re.escape(b"Subject: s\r\n\r\nBcc: stays\r\nDate: stays\r\n"), None),
            ("text right after the fields", b"Subject: s\nnot a field\n",
             ADDED + re.escape(b"Subject: s\r\nnot a field\r\n"), ODD),
            ("a blank before the colon", b"To: bob\nSubject : obs\nBcc : hidden\nfrom : a\n\nbody\n",
             re.escape(DATE) + MSGID + re.escape(b"To: bob\r\nSubject : obs\r\nfrom : a\r\n\r\nbody\r\n"), None),
            ("a block over 64 KiB is held whole", b"Subject: s\nBcc: b\n" + long + b"\nbody\n",
             ADDED + re.escape(b"Subject: s\r\n" + long[:-1] + b"\r\n\r\nbody\r\n"), None),
            # A CR alone is a line end on the wire, so it is one in the block too.
            ("a Bcc after a CR alone", b"Subject: s\rBcc: hidden@x\n\nbody\n",
             ADDED + re.escape(b"Subject: s\r\n\r\nbody\r\n"), None),
            ("a folded Bcc after CRs alone", b"To: a\rbcc: hidden@x,\r more@x\rSubject: s\n\nbody\n",
             ADDED + re.escape(b"To: a\r\nSubject: s\r\n\r\nbody\r\n"), None),
            ("two CRs: an empty line, the body begins", b"Subject: s\r\rBcc: body@x\r.x\n",
             ADDED + re.escape(b"Subject: s\r\n\r\nBcc: body@x\r\n..x\r\n"), None),
            ("a CR alone ends the input", b"Subject: s\r", ADDED + re.escape(b"Subject: s\r\n\r\n"), None),
            ("a CR LF line end is one line end", b"Subject: s\r\nBcc: b\r\n\r\nbody\r\n",
             ADDED + re.escape(b"Subject: s\r\n\r\nbody\r\n"), None),
            ("Resent-Bcc, folded", b"Resent-To: a\nResent-Bcc: hidden@x,\n more@x\nSubject: s\n\nb\n",
             ADDED + re.escape(b"Resent-To: a\r\nSubject: s\r\n\r\nb\r\n"), None),
            ("names that only begin alike stay", b"Bcc-Note: n\nX-Resent-Bcc: x\n\nb\n",
             ADDED + re.escape(b"Bcc-Note: n\r\nX-Resent-Bcc: x\r\n\r\nb\r\n"), None),
        ]
        for what, stdin, pattern, warning in cases:
            with self.subTest(what):
                r = sent(stdin)
                self.assertEqual(r.rc, 0, r)
                self.assertRegex(text_of(r.wire), b"^" + pattern + b"$")
                if warning is None:
                    self.assertNotIn(b"Warning", r.err)
                else:
                    self.assertIn(WARNING % warning, r.err)

    def test_keywords(self):
        message = b"From: other@x\nBcc: b\nSubject: s\n\nbody\n"
        cases = [
            ("From replaced", "set_from_header on\n", re.escape(FROM + DATE) + MSGID +
             re.escape(b"Subject: s\r\n\r\nbody\r\n")),
            ("nothing added, Bcc kept", "set_from_header off\nset_date_header off\nset_msgid_header off\n"
             "remove_bcc_headers off\n", re.escape(message.replace(b"\n", b"\r\n"))),
        ]
        for what, conf, pattern in cases:
            with self.subTest(what):
                r = sent(message, conf="host 127.0.0.1\n" + conf)
                self.assertRegex(text_of(r.wire), b"^" + pattern + b"$")

    def test_a_block_over_1_mib(self):
        # Held up to 1 MiB; past that the Bcc fields cannot be removed, so the
        # message is not sent at all, unless they are not to be removed.
        fields = b"".join(b"X-Filler-%06d: %s\n" % (i, b"f" * 40) for i in range(20000))
        message = b"To: a\n" + fields + b"Bcc: hidden@x\n\nbody\n"
        stopped = (b"The header block is longer than 1048576 bytes, too long to remove its Bcc fields; "
                   b"the message was not sent.\n")
        cases = [
            # (what, keywords, exit status, message on standard error or None, text on the wire or None)
            ("Bcc to remove", "", 1, stopped, None),
            ("Bcc kept", "remove_bcc_headers off\n", 0,
             WARNING % b"the message is sent as it is, since its header block is longer than 1048576 bytes",
             message.replace(b"\n", b"\r\n")),
            ("nothing to do to it", "remove_bcc_headers off\nset_from_header off\nset_date_header off\n"
             "set_msgid_header off\n", 0, None, message.replace(b"\n", b"\r\n")),
        ]
        for what, conf, rc, said, text in cases:
            with self.subTest(what):
                r = sent(message, conf="host 127.0.0.1\n" + conf)
                self.assertEqual(r.rc, rc, r.err)  # the whole result would be megabytes
                if said is None:
                    self.assertNotIn(b"Warning", r.err)
                else:
                    self.assertIn(said, r.err)
                if text is None:
                    self.assertNotIn(b"hidden@x", r.wire)
                    self.assertNotIn(b"\r\n.\r\n", r.wire)
                    self.assertNotIn(b"X-Filler", r.wire)
                else:
                    self.assertEqual(text_of(r.wire), text)

    def test_the_notice_keeps_the_message_as_read_without_its_bcc_fields(self):
        message = b"Bcc: secret-list\nSubject: s\n\nbody\n"
        r = sent(message, args=("-f", "joe", "bob", "eve"),
                 relay={"replies": [["RCPT TO:<eve>", "550 no such user\r\n"]]})
        self.assertEqual(r.rc, 0, r)
        self.assertNotIn(b"secret-list", r.wire)
        self.assertTrue(list(r.bags.values())[0].endswith(b"\n\nSubject: s\r\n\r\nbody\r\n"), r)

    def test_default_run_is_unchanged(self):
        message = b"Bcc: b\nSubject: s\n\nbody\n"
        r = run(["bob"], stdin=message, relay={}, fake_time=WORKED_TIME)
        self.assertEqual(text_of(r.wire, TRACE), message.replace(b"\n", b"\r\n"))

    def test_8bitmime(self):
        for keywords, mail in (("8BITMIME", b"MAIL FROM:<joe> BODY=8BITMIME\r\n"),
                               ("ENHANCEDSTATUSCODES", b"MAIL FROM:<joe>\r\n")):
            with self.subTest(keywords):
                r = sent(b"Subject: \xe4\n\n\xe4\n", relay={"replies": [["EHLO", "250-relay\r\n250 %s\r\n" % keywords]]})
                self.assertIn(b"\r\n" + mail + b"RCPT TO:<bob>\r\n", r.wire)


class RealServer(Case):
    def test_aiosmtpd_stores_the_completed_message(self):
        r = sent(b"To: bob@example.org\nBcc: hidden@example.org\nSubject: s\n\nbody\n",
                 args=("-f", "joe@example.org", "bob@example.org", "hidden@example.org"),
                 relay=None, server="aiosmtpd_server")
        self.assertEqual(r.rc, 0, r)
        stored = r.files["received"]
        self.assertTrue(stored.startswith(b"FROM joe@example.org TO bob@example.org,hidden@example.org\n" + TRACE_C +
                                          b"From: joe@example.org\r\n" + DATE), stored)
        self.assertRegex(stored, rb"\r\nMessage-ID: <794584989\.\d+\.[0-9a-f]{32}@example.org>\r\nTo: bob@example.org\r\n"
                                 rb"Subject: s\r\n\r\nbody\r\n$")
        self.assertNotIn(b"Bcc", stored)


if __name__ == "__main__":
    unittest.main()
