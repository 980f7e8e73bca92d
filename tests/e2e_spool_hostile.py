#!/usr/bin/env python3
"""The system spool against its own users: a spool file is its owner's to
rewrite at any time, so root's delivery takes nothing in it on trust.
Whole wire texts."""
import os
import unittest

import e2e
import e2e_spool as sp
from e2e import Case, require_other_user

EHLO = ["EHLO", "250-relay.test\r\n250-8BITMIME\r\n250 DSN\r\n"]
# The first file, as a first try left it, goes; the second is the attacker's.
FIRST = (b"EHLO alpha\r\nMAIL FROM:<joe@example.org> BODY=8BITMIME\r\nRCPT TO:<u0@example.org>\r\nDATA\r\n"
         b"Received: by alpha; " + sp.DATE + b"\r\nSubject: 0\r\n\r\nmsg 0\r\n.\r\n")


class Commands(Case):
    """An envelope value that would close its brackets or add parameters
    to MAIL FROM or RCPT TO keeps the file out of the session."""

    def setUp(self):
        super().setUp()
        require_other_user(self)

    def test_values_that_would_add_parameters(self):
        auth = b" AUTH=<boss@example.org>"
        cases = [
            ("Sender", b"Sender: joe@example.org\n", b"Sender: joe@example.org>" + auth + b"\n"),
            ("Recipient", b"Recipient: - u1@example.org\n", b"Recipient: - u1@example.org>" + auth + b"\n"),
            ("Recipient", b"Recipient: - u1@example.org\n", b"Recipient: SUCCESS>" + auth + b" u1@example.org\n"),
            ("Envid", b"Account: main\n", b"Account: main\nEnvid: x" + auth + b"\n"),
            ("Ret", b"Account: main\n", b"Account: main\nRet: HDRS" + auth + b"\n"),
            ("Body", b"Account: main\n", b"Account: main\nBody: 7BIT" + auth + b"\n"),
        ]
        for field, was, now in cases:
            with self.subTest(now):
                hostile = sp.ready(1).replace(was, now)
                r = sp.spoolrun(["-q"], [("1.1.aa", sp.ready(0), sp.OWNED), ("1.2.bb", hostile, sp.OWNED)],
                                relay={"replies": [EHLO]})
                self.assertEqual(r.wire, FIRST + b"QUIT\r\n", r)
                # Said by each walk of the spool: the one for its group and the one that delivers.
                self.assertEqual(set(r.err.splitlines()), {b"sendmail: cannot read /var/spool/send/1.2.bb: its %s would "
                                                           b"add to the SMTP commands" % field.encode()}, r)
                self.assertTrue(r.files["maillog"].endswith(hostile), r)


if __name__ == "__main__":
    unittest.main()
