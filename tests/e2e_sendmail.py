#!/usr/bin/env python3
"""The program run as sendmail, as its callers run it: cron, mutt, git
send-email, PHP and Python; exact bytes at the relay, nothing on standard
output, and the sysexits status each failure gets."""
import os
import re
import tempfile
import unittest

import certs
import e2e
import e2e_auth as auth
from e2e import Case, run

LINKS = tempfile.mkdtemp(prefix="send-sendmail-")
SENDMAIL = os.path.join(LINKS, "sendmail")
if not os.path.lexists(SENDMAIL):
    os.symlink(os.path.abspath(e2e.SEND), SENDMAIL)

CONF = "host 127.0.0.1\nfrom cron@alpha\nqueue off\n"  # these cases pin the exit status without the queue
EHLO = ["EHLO", "250-relay.test\r\n250-PIPELINING\r\n250-8BITMIME\r\n250 DSN\r\n"]
# As Debian's cron runs it: HOME and PATH alone, the file in HOME.
CRON = 'exec env -i HOME="$PWD" PATH=/usr/bin:/bin "$@"'
SETUP = "mkdir -p .config/send && mv config .config/send/config"
DATE = rb"[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d \+0000"


def sendmail(args, stdin=b"Subject: hi\n\nHello.\n", conf=CONF, relay=None, setup=SETUP, shell=CRON, **kw):
    files = dict(kw.pop("files", {}))
    files.setdefault("config", conf)
    return run(list(args), stdin=stdin, program=SENDMAIL, files=files, setup=setup, shell=shell,
               relay=relay if relay is not None else {"replies": [EHLO]}, **kw)


class Callers(Case):
    def test_each_caller_gets_its_mail_delivered(self):
        cases = [
            # (caller, argv, envelope the relay must see)
            ("Debian cron", ["-FCronDaemon", "-i", "-B8BITMIME", "-oem", "root"],
             b"MAIL FROM:<cron@alpha> BODY=8BITMIME\r\nRCPT TO:<root>\r\nDATA\r\n"),
            ("mutt with DSN", ["-f", "joe@example.org", "-N", "failure,delay", "-R", "hdrs", "--", "bob@example.org"],
             b"MAIL FROM:<joe@example.org> BODY=8BITMIME RET=HDRS\r\nRCPT TO:<bob@example.org> NOTIFY=FAILURE,DELAY\r\n"
             b"DATA\r\n"),
            ("git send-email", ["-i", "bob@example.org", "carol@example.org"],
             b"MAIL FROM:<cron@alpha> BODY=8BITMIME\r\nRCPT TO:<bob@example.org>\r\nRCPT TO:<carol@example.org>\r\n"
             b"DATA\r\n"),
            ("-fADDR attached", ["-fjoe@x", "bob", "carol"],
             b"MAIL FROM:<joe@x> BODY=8BITMIME\r\nRCPT TO:<bob>\r\nRCPT TO:<carol>\r\nDATA\r\n"),
            ("-V as xtext", ["-V", "id+1=2", "bob"],
             b"MAIL FROM:<cron@alpha> BODY=8BITMIME ENVID=id+2B1+3D2\r\nRCPT TO:<bob>\r\nDATA\r\n"),
        ]
        for caller, argv, envelope in cases:
            with self.subTest(caller):
                r = sendmail(argv)
                self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
                self.assertTrue(r.wire.startswith(b"EHLO alpha\r\n" + envelope), r)
                self.assertRegex(r.wire, b"DATA\r\nReceived: by alpha; " + DATE + rb"\r\n")
                self.assertTrue(r.wire.endswith(b"\r\nHello.\r\n.\r\nQUIT\r\n"), r)

    def test_recipients_from_the_header_block(self):
        # Python's smtplib-less scripts, PHP's mail() and sudo: -t -i.
        head = (b"From: Joe <joe@example.org>\nTo: Bob <bob@example.org>, \"Doe, Jane\" <jane@example.org>\n"
                b"Cc: team: ann@example.org,\n (folded) carl@example.org;, undisclosed-recipients:;\n"
                b"Bcc: hidden@example.org\nSubject: hi\n\nHello.\n")
        r = sendmail(["-t", "-i", "extra@example.org"], stdin=head)
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
        rcpts = re.findall(rb"RCPT TO:<([^>]*)>", r.wire)
        self.assertEqual(rcpts, [b"extra@example.org", b"bob@example.org", b"jane@example.org", b"ann@example.org",
                                 b"carl@example.org", b"hidden@example.org"])
        self.assertNotIn(b"hidden@example.org", r.wire.split(b"DATA\r\n", 1)[1], "the Bcc field goes")
        cases = [
            ("a field it cannot read", b"To: Bob <bob@example.org\n\nHi\n", 65, b"the To field"),
            ("nobody in it", b"Subject: hi\n\nHi\n", 64, b"no recipients"),
        ]
        for what, stdin, status, line in cases:
            with self.subTest(what):
                r = sendmail(["-t"], stdin=stdin)
                self.assertEqual((r.rc, r.out, r.wire), (status, b"", b""), r)
                self.assertIn(line, r.err)

    def test_aliases_for_local_names(self):
        aliases = "# where cron's mail goes\nroot: admin@example.org, ops@example.org\ndefault: me@example.org\n"
        r = sendmail(["root", "daemon", "bob@example.org"], conf=CONF + "aliases ~/aliases\n",
                     files={"aliases": aliases})
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
        self.assertEqual(re.findall(rb"RCPT TO:<([^>]*)>", r.wire),
                         [b"admin@example.org", b"ops@example.org", b"me@example.org", b"bob@example.org"])

    def test_the_account_chosen(self):
        conf = "account default\n" + CONF + "\naccount work\nhost 127.0.0.1\nfrom *@work.example\ndomain work.example\n"
        cases = [
            ("-a", ["-a", "work", "-f", "me@work.example", "bob"], b"EHLO work.example\r\n"),
            ("--account=", ["--account=work", "-f", "me@work.example", "bob"], b"EHLO work.example\r\n"),
            ("by the sender's pattern", ["-f", "me@work.example", "bob"], b"EHLO work.example\r\n"),
            ("the default account", ["bob"], b"EHLO alpha\r\n"),
        ]
        for what, argv, hello in cases:
            with self.subTest(what):
                r = sendmail(argv, conf=conf)
                self.assertEqual((r.rc, r.out), (0, b""), r)
                self.assertTrue(r.wire.startswith(hello), r)

    def test_a_display_name_that_needs_quoting(self):
        r = sendmail(["-F", "Joe Q. Public", "bob"], stdin=b"Subject: hi\n\nHello.\n")
        self.assertEqual((r.rc, r.out), (0, b""), r)
        self.assertIn(b'\r\nFrom: "Joe Q. Public" <cron@alpha>\r\n', r.wire)

    def test_standard_output_stays_empty_with_v(self):
        r = sendmail(["-v", "bob"])
        self.assertEqual((r.rc, r.out), (0, b""), r)
        self.assertIn(b">>> MAIL FROM:<cron@alpha> BODY=8BITMIME\n", r.err)
        self.assertIn(b"Closing socket.\n", r.err)


class Statuses(Case):
    def test_each_failure_has_its_status(self):
        cases = [
            # (what, argv, relay, status, a line of standard error)
            ("a usage error", ["-x", "bob"], None, 64, b"sendmail: "),
            ("not supported", ["-bs"], None, 64, b"not supported"),
            ("no recipients", [], None, 64, b"no recipients"),
            ("every recipient refused for good", ["bob"], {"replies": [EHLO, ["RCPT", "550 5.1.1 no bob\r\n"]]}, 67,
             b"sendmail: 127.0.0.1 refused bob: 550 5.1.1 no bob\n"),
            ("every recipient refused for now", ["bob"], {"replies": [EHLO, ["RCPT", "451 4.3.0 later\r\n"]]}, 75,
             b"refused bob: 451 4.3.0 later"),
            ("the sender refused", ["bob"], {"replies": [EHLO, ["MAIL", "553 5.7.1 not you\r\n"]]}, 69,
             b"refused MAIL FROM: 553 5.7.1 not you"),
            ("the sender deferred", ["bob"], {"replies": [EHLO, ["MAIL", "421 4.3.2 busy\r\n"]]}, 75, b"421 4.3.2 busy"),
            ("the text refused", ["bob"], {"replies": [EHLO], "final": "554 5.7.1 spam\r\n"}, 69,
             b"refused the end of the text: 554 5.7.1 spam"),
            ("no connection", ["bob"], {"listen": ["127.0.0.1:26"]}, 75, b"no connection to 127.0.0.1"),
        ]
        for what, argv, relay, status, line in cases:
            with self.subTest(what):
                r = sendmail(argv, relay=relay)
                self.assertEqual((r.rc, r.out), (status, b""), r)
                self.assertIn(line, r.err, r)

    def test_a_text_that_cannot_go(self):
        # A header block too long to remove its Bcc fields is the message's
        # fault, never an input error: no read failed, whatever errno holds.
        pad = b"".join(b"X-Pad-%05d: %s\n" % (i, b"p" * 60) for i in range(16000))
        r = sendmail(["bob"], stdin=b"Bcc: eve\n" + pad + b"\nHello.\n")
        self.assertEqual((r.rc, r.out), (65, b""), r)
        self.assertEqual(r.err, b"sendmail: the message's header is longer than 1048576 bytes, too long to remove "
                                b"its Bcc fields; nothing was sent\n", r)
        self.assertEqual(r.wire, b"", r)  # found before the relay is asked

    def test_an_empty_sender(self):
        # -f '' and -f '<>' are the null sender (vacation replies, bounces),
        # whether the account has a from or not; no From is added for it,
        # and no notice goes for a refused recipient: there is nobody to tell.
        text = (b"DATA\r\nReceived: by alpha; Tue, 07 Mar 1995 14:03:09 +0000\r\n"
                b"Date: Tue, 07 Mar 1995 14:03:09 +0000\r\nSubject: hi\r\n\r\nHello.\r\n.\r\nQUIT\r\n")
        refuse = {"replies": [EHLO, ["RCPT TO:<eve>", "550 5.1.1 no eve\r\n"]]}
        cases = [
            # (what, sender, file, recipients, relay, status, standard error, RCPTs)
            ("'' with from", "", CONF, ["bob"], None, 0, b"", b"RCPT TO:<bob>\r\n"),
            ("'<>' with from", "<>", CONF, ["bob"], None, 0, b"", b"RCPT TO:<bob>\r\n"),
            ("'' without from", "", "host 127.0.0.1\n", ["bob"], None, 0, b"", b"RCPT TO:<bob>\r\n"),
            ("one refused: said, no notice", "<>", CONF, ["bob", "eve"], refuse, 0,
             b"sendmail: 127.0.0.1 refused eve: 550 5.1.1 no eve\n", b"RCPT TO:<bob>\r\nRCPT TO:<eve>\r\n"),
            ("all refused: the status says so", "", CONF, ["eve"], refuse, 67,
             b"sendmail: 127.0.0.1 refused eve: 550 5.1.1 no eve\n", b"RCPT TO:<eve>\r\n"),
        ]
        for what, sender, conf, rcpts, relay, status, err, envelope in cases:
            with self.subTest(what):
                r = sendmail(["-C", "config", "-f", sender] + rcpts, conf=conf + "set_msgid_header off\n",
                             relay=relay, setup=None, shell=None, env={"MAILSERVER": None},
                             fake_time=e2e.WORKED_TIME)
                self.assertEqual((r.rc, r.out, r.err, r.bags), (status, b"", err, {}), r)
                wire = b"EHLO alpha\r\nMAIL FROM:<> BODY=8BITMIME\r\n" + envelope
                # Every recipient refused: DATA was sent ahead, and an empty text ends it.
                self.assertEqual(r.wire, wire + (text if status == 0 else b"DATA\r\n.\r\nQUIT\r\n"), r)

    def test_unreadable_input_and_a_relay_out_of_step(self):
        r = sendmail(["bob"], shell=CRON + " < .")  # a directory for standard input
        self.assertEqual((r.rc, r.out, r.wire), (74, b"", b""), r)
        self.assertIn(b"cannot read the message", r.err)
        stray = {"replies": [["EHLO", EHLO[1] + "250 2.0.0 stray\r\n"]]}
        r = sendmail(["bob"], relay=stray)
        self.assertEqual((r.rc, r.out), (76, b""), r)
        self.assertIn(b"out of step", r.err)
        self.assertNotIn(b"MAIL FROM", r.wire)

    def test_authentication_refused(self):
        certs.make(auth.CERTS)
        conf = auth.conf(secret="password wrong-one\n") + "from joe@example.org\n"
        r = sendmail(["bob"], conf=conf, relay=auth.relay(), hosts=auth.HOSTS, files={"config": (conf, 0o600)})
        self.assertEqual((r.rc, r.out), (77, b""), r)
        self.assertIn(b"sendmail: ", r.err)
        self.assertNotIn(b"wrong-one", r.err + r.wire)

    def test_passwordeval_with_sigchld_left_ignored(self):
        certs.make(auth.CERTS)
        conf = auth.conf("plain", "passwordeval \"echo '%s'\"\n" % auth.PASSWORD) + "from joe@example.org\n"
        r = sendmail(["bob"], conf=conf, relay=auth.relay(), hosts=auth.HOSTS, files={"config": (conf, 0o600)},
                     shell=auth.IGNORE_SIGCHLD.replace('"$@"', '/usr/bin/env -i HOME="$PWD" PATH=/usr/bin:/bin "$@"'))
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
        self.assertIn(b"AUTH PLAIN ", r.wire)

    def test_configuration_errors(self):
        cases = [
            ("no file anywhere", {"setup": None}, b"no configuration file"),
            ("no sender", {"conf": "host 127.0.0.1\n"}, b"no sender: give -f, or set from in the account"),
            ("an unknown host", {"conf": CONF.replace("127.0.0.1", "nowhere.test")}, b"nowhere.test: Unknown host."),
        ]
        for what, kw, line in cases:
            with self.subTest(what):
                r = sendmail(["bob"], **kw)
                self.assertEqual(r.out, b"", r)
                self.assertIn(line, r.err, r)
                self.assertEqual(r.rc, 68 if what == "an unknown host" else 78, r)


class PartialRefusal(Case):
    def test_the_notice_goes_on_the_same_connection(self):
        r = sendmail(["bob", "eve"], relay={"replies": [EHLO, ["RCPT TO:<eve>", "550 5.1.1 no eve\r\n"]]})
        self.assertEqual((r.rc, r.out), (0, b""), r)
        self.assertEqual(r.err, b"sendmail: 127.0.0.1 refused eve: 550 5.1.1 no eve\n")
        first, second = r.wire.split(b"\r\n.\r\n", 1)[0], r.wire.split(b"\r\n.\r\n", 1)[1]
        self.assertIn(b"RCPT TO:<bob>\r\nRCPT TO:<eve>\r\nDATA\r\n", first)
        self.assertTrue(second.startswith(b"MAIL FROM:<> "), second)
        self.assertIn(b"RCPT TO:<cron@alpha>\r\nDATA\r\n", second)
        self.assertIn(b"Subject: undeliverable mail\r\n", second)
        self.assertRegex(second, rb"\r\nMessage-ID: <[^>]+@alpha>\r\n")
        self.assertRegex(second, rb"\r\nDate: " + DATE + rb"\r\n")
        self.assertIn(b" address: eve\r\n reason : 550 5.1.1 no eve\r\n", second)
        self.assertTrue(second.endswith(b"Hello.\r\n.\r\nQUIT\r\n"), second)
        self.assertEqual(r.bags, {}, "the bag goes once the relay took the notice")


if __name__ == "__main__":
    unittest.main()
