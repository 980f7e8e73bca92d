#!/usr/bin/env python3
"""sendmail -q as its users drive it: which files a run takes, and what
becomes of those that no run can take. Whole wire texts and whole notices."""
import unittest

import e2e_spool as sp
from e2e import OTHER, WORKED_TIME, Case, require_other_user

DAY = 86400


def aged(data, seconds):
    """A spool entry created seconds before the run."""
    return data.replace(b"\nCreated: %d\n" % (WORKED_TIME - 600), b"\nCreated: %d\n" % (WORKED_TIME - seconds), 1)


def theirs(n):
    """Spool file n of the third user, ready to go."""
    return sp.ready(n).replace(b"\nUid: %d\n" % OTHER, b"\nUid: %d\n" % sp.STRANGER)


STRANGERS = "chown %d:%d \"$f\" && chmod 640 \"$f\"" % (sp.STRANGER, sp.GROUP)
BROKEN = sp.SYSCONF + "\naccount broken\nhost 127.0.0.1\nfrom b@example.org\nauth on\nuser b\ntls off\n"


# The other user's file, which goes whatever the spool holds before it.
THEIRS = (b"EHLO alpha\r\nMAIL FROM:<joe@example.org>\r\nRCPT TO:<u0@example.org>\r\nDATA\r\nReceived: by alpha; " +
          sp.DATE + b"\r\nSubject: 0\r\n\r\nmsg 0\r\n.\r\nQUIT\r\n")


def bag(to, reason, copy=b"Subject: s\n\nHi\n"):
    """The notice stored for a file's owner."""
    text = (b"From: MAILER-DAEMON@example.org\nTo: " + to + b"\nDate: " + sp.DATE +
            b"\nSubject: undeliverable mail\n\nThe following address(es) were undeliverable.\n\n address: bob\n"
            b" reason : " + reason + b"\n\n\n --- Message follows: --- (may be truncated if long)\n\n" + copy)
    return b"#! rmail %d %s\n" % (len(text), to) + text


class Untaken(Case):
    """A spool file that names an account the system's file lacks goes back
    to its owner at once; every file no run can take keeps its lifetime."""

    def setUp(self):
        super().setUp()
        require_other_user(self)

    def test_files_naming_no_such_account(self):
        owner = b"spooler@example.org"
        cases = [
            # (what, spool entries, configuration, notices, what stays, standard error)
            ("two accounts that are not there, another user's file after them",
             [("1.1.aa", sp.entry(fields="Account: nosuch1\n"), sp.OWNED),
              ("1.2.bb", sp.entry(fields="Account: nosuch2\nSender: boss@example.org\n"), sp.OWNED),
              ("2.1.cc", theirs(0), STRANGERS)], sp.SYSCONF,
             [bag(owner, b"no account nosuch1 in /etc/send.conf"), bag(owner, b"no account nosuch2 in /etc/send.conf")],
             [],
             b"sendmail: /var/spool/send/1.1.aa: no account nosuch1 in /etc/send.conf; a notice goes to %s\n"
             b"sendmail: /var/spool/send/1.2.bb: no account nosuch2 in /etc/send.conf; a notice goes to %s\n"
             % (owner, owner)),
            ("an account no run can use, past its lifetime and not",
             [("1.1.aa", aged(sp.entry(fields="Account: broken\n"), 6 * DAY), sp.OWNED),
              ("1.2.bb", sp.entry(fields="Account: broken\n"), sp.OWNED),
              ("2.1.cc", theirs(0), STRANGERS)], BROKEN,
             [bag(owner, b"not delivered within queue_lifetime; the last try: ")], ["1.2.bb"],
             b"sendmail: /etc/send.conf: the account broken asks for auth without tls on: no credential crosses an "
             b"unencrypted link.\n"),
        ]
        for what, entries, conf, notices, stays, err in cases:
            with self.subTest(what):
                r = sp.spoolrun(["-q"], entries, conf=conf)
                self.assertEqual((r.rc, r.err), (75 if stays else 0, err), r)
                self.assertEqual(r.wire, THEIRS, r)
                self.assertEqual(sorted(r.bags.values()), sorted(notices), r)
                left = [line.split(b" ")[0].rsplit(b"/", 1)[1].decode()
                        for line in r.files.get("maillog", b"").splitlines() if line.startswith(b"/var/spool/send/")]
                self.assertEqual(left, stays, r)


if __name__ == "__main__":
    unittest.main()
