#!/usr/bin/env python3
"""One reading of the message's header for every part that uses it:
sendmail -t takes as recipients the fields that the text writer removes,
and a header that does not look like one (an mbox From line first, a stray
line, a NUL) hides no Bcc field from either. Whole wire texts, byte for
byte."""
import re
import unittest

import e2e_notice
import e2e_sendmail as sm
from e2e import WORKED_TIME, Case, run

EHLO = ["EHLO", "250 relay.test\r\n"]  # nothing offered: the plain dialogue
CONF = "host 127.0.0.1\nfrom cron@alpha\nset_date_header off\nset_msgid_header off\n"
TRACE = b"Received: by alpha; Tue, 07 Mar 1995 14:03:09 +0000\r\n"
ODD = b"Warning: the header block holds a line that is not a field; it is sent as it is.\n"
# A text that does not start with a field is not completed (no From added),
# though its Bcc fields go all the same.
ASIS = b"Warning: the message is sent as it is, since it does not start with a header field.\n"

# (what, message, its text as sent after the From field added, -t's recipients, a warning: True for ODD)
CASES = [
    ("an mbox From line first", b"From joe@x Mon Jan  1 00:00:00 2026\nTo: bob@x\nBcc: hidden@x\nSubject: s\n\nbody\n",
     b"To: bob@x\r\nSubject: s\r\n\r\nbody\r\n", [b"bob@x", b"hidden@x"], False),
    ("a stray line before the Bcc", b"To: bob@x\nstray line\nBcc: hidden@x\n\nbody\n",
     b"To: bob@x\r\nstray line\r\n\r\nbody\r\n", [b"bob@x", b"hidden@x"], True),
    ("a first line that begins with a blank", b" begins with a blank\nTo: bob@x\nBcc: hidden@x\n\nbody\n",
     b" begins with a blank\r\nTo: bob@x\r\n\r\nbody\r\n", [b"bob@x", b"hidden@x"], ASIS),
    ("a NUL in a header line before the Bcc", b"To: bob@x\nSubject: a\0b\nBcc: hidden@x\n\nbody\0cut\n",
     b"To: bob@x\r\nSubject: ab\r\n\r\nbody\r\n", [b"bob@x", b"hidden@x"], False),
    ("a line of a NUL alone before the Bcc", b"To: bob@x\n\0\nBcc: hidden@x\n\nbody\n",
     b"To: bob@x\r\n\r\nbody\r\n", [b"bob@x", b"hidden@x"], False),
    ("a NUL before a Bcc on the same line", b"To: bob@x\n\0Bcc: hidden@x\n\nbody\n",
     b"To: bob@x\r\n\r\nbody\r\n", [b"bob@x", b"hidden@x"], False),
    ("a Bcc folded over lines, after an mbox From line",
     b"From joe@x Mon Jan  1 00:00:00 2026\nTo: bob@x\nBcc: hidden@x,\n more@x,\n\tlast@x\nSubject: s\n\nbody\n",
     b"To: bob@x\r\nSubject: s\r\n\r\nbody\r\n", [b"bob@x", b"hidden@x", b"more@x", b"last@x"], False),
    ("Resent-Bcc after a stray line", b"To: bob@x\nstray\nResent-Bcc: hidden@x,\n more@x\nSubject: s\n\nbody\n",
     b"To: bob@x\r\nstray\r\nSubject: s\r\n\r\nbody\r\n", [b"hidden@x", b"more@x"], True),
]


def warning(odd):
    return ODD if odd is True else odd or b""


def added(sender, odd):
    """The From field the text gets, unless it does not start with a field."""
    return b"" if odd == ASIS else b"From: %s\r\n" % sender


def sendmail(args, stdin, relay):
    return sm.sendmail(["-C", "config"] + args, stdin=stdin, conf=CONF, relay=relay, setup=None, shell=None, env={"MAILSERVER": None},
                       fake_time=WORKED_TIME)


def send_c(stdin, relay=None):
    return run(["-Csend.conf", "-f", "joe", "bob@x"], stdin=stdin, files={"send.conf": CONF},
               relay=relay if relay is not None else {"replies": [EHLO]}, env={"MAILSERVER": None},
               fake_time=WORKED_TIME)


def transaction(sender, recipients, text):
    return (b"MAIL FROM:<%s>\r\n" % sender + b"".join(b"RCPT TO:<%s>\r\n" % r for r in recipients) +
            b"DATA\r\n" + TRACE + text + b".\r\n")


def copied(message):
    """The copy in the notice: the lines as read, cut at a NUL, but for the
    header's Bcc and Resent-Bcc fields (NULs dropped there) with their
    folded lines."""
    out, header, dropping = b"", True, False
    for line in message.split(b"\n")[:-1]:
        read = line.replace(b"\0", b"")
        if header and line == b"":
            header = False
        elif header and re.match(rb"[\x21-\x39\x3b-\x7e]+[ \t]*:", read):
            dropping = re.match(rb"(?i)(resent-)?bcc[ \t]*:", read) is not None
        elif header and read != b"" and read[:1] not in (b" ", b"\t"):
            dropping = False
        if not (header and dropping):
            out += line.split(b"\0")[0] + b"\r\n"
    return out


class Users(Case):
    def test_sendmail_t(self):
        for what, message, text, recipients, odd in CASES:
            with self.subTest(what):
                r = sendmail(["-t"], message, {"replies": [EHLO]})
                # The front end's lines all say who speaks.
                self.assertEqual((r.rc, r.out, r.err), (0, b"", b"sendmail: " + warning(odd) if odd else b""), r)
                self.assertEqual(r.wire, b"EHLO alpha\r\n" + transaction(b"cron@alpha", recipients,
                                                                          added(b"cron@alpha", odd) + text) +
                                 b"QUIT\r\n")

    def test_send_with_a_file(self):
        for what, message, text, _, odd in CASES:
            with self.subTest(what):
                r = send_c(message)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.err.count(b"Warning"), 1 if odd else 0, r)
                self.assertEqual(r.wire, b"EHLO alpha\r\n" + transaction(b"joe", [b"bob@x"], added(b"joe", odd) + text) +
                                 b"QUIT\r\n")

    def test_the_notice_keeps_the_message_as_read_without_its_bcc_fields(self):
        # Its copy is the message as it came, but for what follows a NUL on
        # its line, as the body's lines are read; and its header is read as
        # the text's is, so the Bcc fields that the text lost, and their
        # folded lines, are gone from it too.
        notice = e2e_notice.notice(b"cron@alpha", [(b"eve", b"550 5.1.1 no eve")],
                                   date=b"Tue, 07 Mar 1995 14:03:09 +0000").replace(b"\n", b"\r\n")
        refuse = {"replies": [EHLO, ["RCPT TO:<eve>", "550 5.1.1 no eve\r\n"]]}
        for what, message, text, recipients, odd in CASES:
            with self.subTest(what):
                r = sendmail(["-t", "eve"], message, refuse)
                self.assertEqual(r.rc, 0, r)
                copy = copied(message)
                self.assertEqual(r.wire, b"EHLO alpha\r\n" +
                                 transaction(b"cron@alpha", [b"eve"] + recipients, added(b"cron@alpha", odd) + text) +
                                 transaction(b"", [b"cron@alpha"], notice + copy) + b"QUIT\r\n")


class TooLong(Case):
    def test_a_header_of_1_mib_and_one_byte_more(self):
        # The area of exactly 1 MiB, each line end counted as CR LF.
        fill = b"".join(b"X-Fill-%06d: %s\n" % (i, b"f" * 47) for i in range(16383))
        start = b"To: bob@x\n" + fill + b"Bcc: hidden@x\n"
        last = b"X: " + b"y" * ((1 << 20) - len(start) - start.count(b"\n") - 5) + b"\n"
        head = start + last
        self.assertEqual(len(head) + head.count(b"\n"), 1 << 20)
        body = b"\nbody\n"
        text = (b"To: bob@x\n" + fill + last + body).replace(b"\n", b"\r\n")
        accept = {"replies": [EHLO]}
        cases = [
            # (what, run, exact: wire, or over: status and standard error)
            ("sendmail -t", lambda m: sendmail(["-t"], m, accept),
             b"EHLO alpha\r\n" + transaction(b"cron@alpha", [b"bob@x", b"hidden@x"], b"From: cron@alpha\r\n" + text) +
             b"QUIT\r\n",
             65, b"sendmail: the message's header is longer than 1048576 bytes, too long to take its recipients (-t); "
                 b"nothing was sent\n"),
            ("sendmail", lambda m: sendmail(["bob@x"], m, accept),
             b"EHLO alpha\r\n" + transaction(b"cron@alpha", [b"bob@x"], b"From: cron@alpha\r\n" + text) +
             b"QUIT\r\n",
             65, b"sendmail: the message's header is longer than 1048576 bytes, too long to remove its Bcc fields; "
                 b"nothing was sent\n"),
        ]
        for what, sent, wire, status, said in cases:
            with self.subTest(what, size="1 MiB"):
                r = sent(head + body)
                self.assertEqual((r.rc, r.err), (0, b""))
                self.assertEqual(r.wire, wire)
            with self.subTest(what, size="1 MiB and a byte"):
                r = sent(head.replace(b"X: ", b"X:  ") + body)
                self.assertEqual((r.rc, r.out, r.err, r.wire), (status, b"", said, b""))
        with self.subTest("send -C", size="1 MiB"):
            r = send_c(head + body)
            self.assertEqual(r.rc, 0)
            self.assertEqual(r.wire, b"EHLO alpha\r\n" + transaction(b"joe", [b"bob@x"], b"From: joe\r\n" + text) +
                             b"QUIT\r\n")
        with self.subTest("send -C", size="1 MiB and a byte"):
            r = send_c(head.replace(b"X: ", b"X:  ") + body)
            self.assertEqual(r.rc, 1)
            self.assertIn(b"The header block is longer than 1048576 bytes, too long to remove its Bcc fields; "
                          b"the message was not sent.\n", r.err)
            self.assertEqual(r.wire, b"EHLO alpha\r\nMAIL FROM:<joe>\r\nRCPT TO:<bob@x>\r\nDATA\r\n")


if __name__ == "__main__":
    unittest.main()
