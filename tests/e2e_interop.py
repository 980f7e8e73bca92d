#!/usr/bin/env python3
"""Against a real SMTP server (aiosmtpd, from Debian's packages)."""
import unittest

from e2e import WORKED_TIME, Case, require_aiosmtpd, run

MESSAGE = (b"Subject: interop\n\n.\n..two dots\n.leading dot\nplain\r\nlast line without end")


class Aiosmtpd(Case):
    def setUp(self):
        super().setUp()
        require_aiosmtpd(self)

    def test_message_arrives_intact_and_refusals_are_reported(self):
        r = run(["-f", "joe@example.org", "bob@example.org", "refuse-me@example.org", "carol@example.org"],
                stdin=MESSAGE, server="aiosmtpd_server", fake_time=WORKED_TIME, fake_clock=1234,
                relay=None)
        self.assertEqual(r.rc, 0, r)
        self.assertIn(b"*** Accepted: bob@example.org\n", r.err)
        self.assertIn(b"*** Email address not accepted: refuse-me@example.org\n", r.err)
        self.assertIn(b"*** Accepted: carol@example.org\n", r.err)
        received = r.files["received"]
        self.assertEqual(received,
                         b"FROM joe@example.org TO bob@example.org,carol@example.org\n"
                         b"Received: by alpha; 07 Mar 95 14:03:09\r\nSubject: interop\r\n\r\n.\r\n..two dots\r\n"
                         b".leading dot\r\nplain\r\nlast line without end\r\n")
        bag = r.bags["5c679dd2.BAG"]
        self.assertIn(b" address: refuse-me@example.org\n reason : 550 5.1.1 <refuse-me@example.org>: "
                      b"Recipient address rejected\n", bag)
        self.assertTrue(bag.endswith(b"\n\nSubject: interop\r\n\r\n.\r\n..two dots\r\n.leading dot\r\n"
                                     b"plain\r\nlast line without end\r\n"), bag)


if __name__ == "__main__":
    unittest.main()
