#!/usr/bin/env python3
"""Undeliverable-mail notices in the bag directory, end to end."""
import os
import re
import unittest

import e2e
import e2e_callers as callers
from e2e import OTHER, WORKED_TIME, Case, require_other_user, run

REFUSE_EVE = {"replies": [["RCPT TO: <eve>", "550 no such user\r\n"]]}
REFUSE_ALL = {"replies": [["RCPT", "550 no such user\r\n"]]}


def notice(sender, blocks, host="alpha", date=b"07 Mar 95 14:03:09"):
    """With a configuration file (the dates in RFC 5322's form) the notice
    comes from MAILER-DAEMON at the sender's domain, else the host's; the
    plain run's from mailer-daemon at the host."""
    if b"," in date:
        mailer = b"MAILER-DAEMON@" + (sender.rsplit(b"@", 1)[1] if b"@" in sender else host.encode())
    else:
        mailer = b"mailer-daemon@" + host.encode()
    text = (b"From: " + mailer + b"\nTo: " + sender + b"\nDate: " + date +
            b"\nSubject: undeliverable mail\n\nThe following address(es) were undeliverable.\n\n")
    for address, reason in blocks:
        text += b" address: " + address + b"\n reason : " + reason + b"\n\n"
    return text + b"\n --- Message follows: --- (may be truncated if long)\n\n"


def bagfile(sender, blocks, copy, date=b"07 Mar 95 14:03:09"):
    body = notice(sender, blocks, date=date) + copy
    return b"#! rmail %d %s\n" % (len(body), sender) + body


class Notice(Case):
    def assertOneBag(self, result, expected, name="5c679dd2.BAG"):
        self.assertEqual(result.rc, 0, result)
        self.assertEqual(list(result.bags), [name], result)
        self.assertEqual(result.bags[name], expected)

    def test_worked_example(self):
        r = run(["-f", "joe", "bob", "eve"], stdin=b"Hi\n.end\n", relay=REFUSE_EVE,
                fake_time=WORKED_TIME, fake_clock=1234)
        expected = (b"#! rmail 242 joe\n"
                    b"From: mailer-daemon@alpha\nTo: joe\nDate: 07 Mar 95 14:03:09\n"
                    b"Subject: undeliverable mail\n\nThe following address(es) were undeliverable.\n\n"
                    b" address: eve\n reason : 550 no such user\n\n\n"
                    b" --- Message follows: --- (may be truncated if long)\n\nHi\r\n.end\r\n")
        self.assertEqual(len(expected), 259)
        self.assertOneBag(r, expected)
        self.assertEqual(r.err[-8:], b">>> QUIT\n"[-8:])

    def test_notices(self):
        long_reply = "550 " + "r" * 296
        cases = [
            # (what, args, stdin, relay, bag file)
            ("default sender, one of three refused", ["a", "eve", "c"], b"one\r\ntwo\n", REFUSE_EVE,
             bagfile(b"nobody", [(b"eve", b"550 no such user")], b"one\r\ntwo\r\n")),
            ("all refused: LF copy, table order", ["-f", "joe", "x", "y"], b"one\r\n.two\nlast", REFUSE_ALL,
             bagfile(b"joe", [(b"x", b"550 no such user"), (b"y", b"550 no such user")], b"one\n.two\nlast\n")),
            ("empty input", ["eve"], b"", REFUSE_ALL, bagfile(b"nobody", [(b"eve", b"550 no such user")], b"")),
            ("reason cut to 255", ["eve"], b"x\n", {"replies": [["RCPT", long_reply + "\r\n"]]},
             bagfile(b"nobody", [(b"eve", long_reply[:255].encode())], b"x\n")),
            ("copy stops past 12000 inside a long line", ["eve"],
             b"a" * 11000 + b"\n" + b"L" * 3000 + b"\nshort\n", REFUSE_ALL,
             bagfile(b"nobody", [(b"eve", b"550 no such user")], b"a" * 11000 + b"\n" + b"L" * 3000 + b"\n")),
        ]
        for what, args, stdin, relay, expected in cases:
            with self.subTest(what):
                r = run(args, stdin=stdin, relay=relay, fake_time=WORKED_TIME, fake_clock=1234)
                self.assertOneBag(r, expected)

    def test_dates_with_and_without_a_configuration_file(self):
        # The trace line and the notice's Date: the plain run's old form, a
        # run with a file RFC 5322's (four-digit year, day name, zone).
        conf = {"send.conf": "host 127.0.0.1\nset_from_header off\nset_date_header off\nset_msgid_header off\n"}
        cases = [
            # (what, options, relay, files, environment, date)
            ("default run", [], REFUSE_EVE, None, None, b"07 Mar 95 14:03:09"),
            ("with a file", ["-Csend.conf"], {"replies": [["RCPT TO:<eve>", "550 no such user\r\n"]]}, conf,
             {"MAILSERVER": None}, b"Tue, 07 Mar 1995 14:03:09 +0000"),
        ]
        for what, options, relay, files, env, date in cases:
            with self.subTest(what):
                r = run(options + ["-f", "joe", "bob", "eve"], stdin=b"Hi\n", relay=relay, files=files, env=env,
                        fake_time=WORKED_TIME, fake_clock=1234)
                self.assertIn(b"DATA\r\nReceived: by alpha; " + date + b"\r\nHi\r\n.\r\nQUIT\r\n", r.wire, r)
                self.assertOneBag(r, bagfile(b"joe", [(b"eve", b"550 no such user")], b"Hi\r\n", date))

    def test_no_notice_when_all_accepted(self):
        r = run(["bob"], stdin=b"x\n", relay={}, fake_time=WORKED_TIME)
        self.assertEqual((r.rc, r.bags), (0, {}), r)

    def test_bag_directory_text(self):
        for bags in ("bags", "bags/", "deep/er/"):
            with self.subTest(bags):
                setup = "mkdir -p deep" if bags.startswith("deep") else None
                r = run(["eve"], relay=REFUSE_ALL, bags=bags, setup=setup, fake_time=WORKED_TIME, fake_clock=1234)
                self.assertEqual(list(r.bags), ["5c679dd2.BAG"], r)

    def test_taken_names_and_symlinks_are_never_written_through(self):
        setup = ("mkdir bags && echo keep > victim && "
                 "for n in 2 3 4 5; do echo old > bags/5c679dd$n.BAG; done && "
                 "for n in 6 7 8 9; do ln -s ../victim bags/5c679dd$n.BAG; done && ln -s ../nothing bags/5c679dda.BAG")
        r = run(["eve"], stdin=b"x\n", relay=REFUSE_ALL, setup=setup + " && chmod 0 victim",
                fake_time=WORKED_TIME, fake_clock=1234)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(sorted(r.bags), ["5c679dd%s.BAG" % n for n in "2345b"], r)
        self.assertEqual(r.bags["5c679ddb.BAG"], bagfile(b"nobody", [(b"eve", b"550 no such user")], b"x\n"))
        for n in "2345":
            self.assertEqual(r.bags["5c679dd%s.BAG" % n], b"old\n")

    def test_a_drop_box_takes_the_notice(self):
        # A bag directory that its user may write in but not read, as a
        # drop box is: the notice is stored there all the same.
        require_other_user(self)
        setup = "chmod 755 . && ln -s %s send && mkdir drop && chown %d:%d drop && chmod 300 drop" % (
            os.path.abspath(e2e.SEND), OTHER, OTHER)
        shell = 'exec setpriv --reuid=%d --regid=%d --clear-groups env -i PATH=/usr/bin:/bin BAGS="$BAGS" ' \
                'MAILSERVER="$MAILSERVER" TZ="$TZ" %s "$@"' % (OTHER, OTHER, callers.KEEP)
        r = run(["eve"], stdin=b"x\n", relay=REFUSE_ALL, bags="drop", setup=setup, shell=shell, program="./send",
                other_user=True)
        self.assertEqual((r.rc, len(r.bags)), (0, 1), r)
        self.assertIn(b"\n address: eve\n reason : 550 no such user\n", list(r.bags.values())[0], r)

    def test_cannot_create(self):
        r = run(["eve"], relay=REFUSE_ALL, env={"BAGS": "/nonexistent/parent/bags"})
        self.assertRun(r, rc=0, out=b"VESK smtp sender\nConnnection handle 220\nClosing socket.\n")
        self.assertTrue(r.err.endswith(b">>> QUIT\nCan not create file in /nonexistent/parent/bags! "
                                    b"No such file or directory\n"), r)

    def test_write_error_leaves_no_file(self):
        setup = "mkdir tiny && mount -t tmpfs -o size=4k tmpfs tiny"
        r = run(["eve"], stdin=(b"z" * 99 + b"\n") * 150, relay=REFUSE_ALL, bags="tiny", setup=setup)
        self.assertEqual((r.rc, r.bags), (0, {}), r)
        self.assertRegex(r.err.decode(), r"Can not write file in .*/tiny! No space left on device\n$")

    def test_forty_at_once(self):
        r = run(["eve", "mallory"], stdin=b"line\n" * 200, relay=REFUSE_ALL, runs=40)
        self.assertEqual(r.statuses, [0] * 40, r.all)
        self.assertEqual(len(r.bags), 40, sorted(r.bags))
        for name, data in r.bags.items():
            head, _, rest = data.partition(b"\n")
            self.assertEqual(head, b"#! rmail %d nobody" % len(rest), name)
            self.assertTrue(rest.endswith(b"line\n" * 200), name)


# The notice's delivery through each front end that delivers one: sendmail
# at once, send -C then sendbags, and sendbags of the bag send made.
CONF = "host 127.0.0.1\nfrom cron@alpha\nset_date_header off\nset_msgid_header off\n"
EHLO = ["EHLO", "250 relay.test\r\n"]  # nothing offered: the plain dialogue
TRACE = b"Received: by alpha; Tue, 07 Mar 1995 14:03:09 +0000\r\n"
DATE = b"Tue, 07 Mar 1995 14:03:09 +0000"
# A message with Bcc fields, one folded, and a refusal with terminal escapes.
MESSAGE = (b"To: bob@x\nBcc: hidden@x,\n folded@x\nSubject: s\nresent-bcc: other@x\n\n"
           b"Bcc: in the body stays\n")
SENT = b"To: bob@x\r\nSubject: s\r\n\r\nBcc: in the body stays\r\n"
ESCAPED_EVE = ["RCPT TO:<eve@x>", "550 5.1.1 \x1b[2J\x1b]0;pwned\x07no eve\x9b\tx\r\n"]
SHOWN = b"550 5.1.1 ?[2J?]0;pwned?no eve\x9b\tx"  # tab and bytes above 127 as they are


def transaction(sender, recipients, text):
    return (b"MAIL FROM:<%s>\r\n" % sender + b"".join(b"RCPT TO:<%s>\r\n" % r for r in recipients) +
            b"DATA\r\n" + TRACE + text + b".\r\n")


def copy_of(sender):
    """The notice for eve as it is stored: LF lines, then the copy."""
    return notice(sender, [(b"eve@x", SHOWN)], date=DATE) + SENT


def wired(sender):
    """The same as its transaction carries it."""
    return transaction(b"", [sender], copy_of(sender).replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))


def stored(sender):
    body = copy_of(sender)
    return b"#! rmail %d %s\n" % (len(body), sender) + body


SENDMAIL_FIRST = b"EHLO alpha\r\n" + transaction(b"cron@alpha", [b"bob@x", b"eve@x"], b"From: cron@alpha\r\n" + SENT)
REFUSED_EVE = b"sendmail: 127.0.0.1 refused eve@x: " + SHOWN + b"\n"
BAG, BAD = "5c679dd2.BAG", "5c679dd2.BAD"


def sendmail(relay, **kw):
    import e2e_sendmail as sm
    relay = dict(relay, replies=[EHLO, ESCAPED_EVE] + relay.get("replies", []))
    return sm.sendmail(["-C", "config", "bob@x", "eve@x"], stdin=MESSAGE, conf=CONF, relay=relay,
                       setup=kw.pop("setup", None), shell=kw.pop("shell", None), env={"MAILSERVER": None},
                       fake_time=WORKED_TIME, fake_clock=1234, **kw)


def send_then_sendbags(relay):
    """send -C stores the notice, then sendbags delivers it: sendbags' session."""
    shell = '"$@" >/dev/null 2>&1; "%s" -Csend.conf bags' % e2e.SENDBAGS
    return run(["-Csend.conf", "-f", "joe", "bob@x", "eve@x"], stdin=MESSAGE, files={"send.conf": CONF},
               relay={"replies": [EHLO, ESCAPED_EVE] + relay.get("replies", []), "connections": 2}, shell=shell,
               env={"MAILSERVER": None}, fake_time=WORKED_TIME, fake_clock=1234)


class Delivered(Case):
    def test_each_front_end_and_the_bags_fate(self):
        cases = [
            # (what, run, relay, the notice's session on the wire, bags, standard error, standard output)
            ("sendmail: taken", sendmail, {}, SENDMAIL_FIRST + wired(b"cron@alpha") + b"QUIT\r\n", {},
             REFUSED_EVE, b""),
            ("sendmail: its recipient refused for good", sendmail,
             {"replies": [["RCPT TO:<cron@alpha>", "550 5.1.1 no \x1b[1mmailbox\r\n"]]},
             SENDMAIL_FIRST + b"MAIL FROM:<>\r\nRCPT TO:<cron@alpha>\r\nQUIT\r\n",
             {BAD: stored(b"cron@alpha")},
             REFUSED_EVE + b"sendmail: the notice for the refused recipients is kept as BAGS/5c679dd2.BAD: "
                           b"127.0.0.1 refused RCPT TO: 550 5.1.1 no ?[1mmailbox\n", b""),
            ("sendmail: the null sender refused for good", sendmail,
             {"replies": [["MAIL FROM:<>", "550 5.7.1 no bounces\r\n"]]},
             SENDMAIL_FIRST + b"MAIL FROM:<>\r\nQUIT\r\n", {BAD: stored(b"cron@alpha")},
             REFUSED_EVE + b"sendmail: the notice for the refused recipients is kept as BAGS/5c679dd2.BAD: "
                           b"127.0.0.1 refused MAIL FROM: 550 5.7.1 no bounces\n", b""),
            ("sendmail: its text refused for good", sendmail,
             {"text_replies": [["undeliverable mail", "554 5.7.1 no notices\r\n"]]},
             SENDMAIL_FIRST + wired(b"cron@alpha") + b"QUIT\r\n", {BAD: stored(b"cron@alpha")},
             REFUSED_EVE + b"sendmail: the notice for the refused recipients is kept as BAGS/5c679dd2.BAD: "
                           b"127.0.0.1 refused the end of the text: 554 5.7.1 no notices\n", b""),
            # A bag would not say which file it goes with: with -C, the queue holds it.
            ("sendmail: its recipient deferred", sendmail,
             {"replies": [["RCPT TO:<cron@alpha>", "451 4.3.0 later\r\n"]]},
             SENDMAIL_FIRST + b"MAIL FROM:<>\r\nRCPT TO:<cron@alpha>\r\nQUIT\r\n", {},
             REFUSED_EVE + b"sendmail: the notice for the refused recipients is queued as ID, for sendmail -q\n", b""),
            ("send -C, then sendbags: taken", send_then_sendbags, {},
             b"EHLO alpha\r\n" + wired(b"joe") + b"QUIT\r\n", {}, None, b"bags/5c679dd2.BAG: delivered\n"
             b"1 delivered, 0 kept, 0 refused, 0 skipped\n"),
            ("send -C, then sendbags: refused for good", send_then_sendbags,
             {"replies": [["RCPT TO:<joe>", "550 5.1.1 no joe\r\n"]]},
             b"EHLO alpha\r\nMAIL FROM:<>\r\nRCPT TO:<joe>\r\nRSET\r\nQUIT\r\n",
             {BAD: stored(b"joe")}, None,
             b"bags/5c679dd2.BAG: refused: RCPT TO: 550 5.1.1 no joe\n0 delivered, 0 kept, 1 refused, 0 skipped\n"),
        ]
        for what, how, relay, wire, bags, err, out in cases:
            with self.subTest(what):
                r = how(dict(relay))
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.wire if how is sendmail else r.wires[-1], wire)
                self.assertEqual(r.bags, bags)
                if err is not None:
                    self.assertEqual(re.sub(rb"queued as \d+\.\d+\.[0-9a-f]{12}", b"queued as ID",
                                            re.sub(rb"/\S*/bags/", b"BAGS/", r.err)), err)
                self.assertEqual(r.out, out)

    def test_the_copy_as_stored(self):
        # The default run has no header rules, so its copy keeps the Bcc
        # fields; with a file they go even when nobody took the text, and
        # the copy is read for the notice alone. The reply is shown escaped
        # either way.
        cases = [
            # (what, options, recipients, RCPT's prefix, copy, date)
            ("the default run", [], ["bob@x", "eve@x"], "RCPT TO: <eve@x>", MESSAGE.replace(b"\n", b"\r\n"),
             b"07 Mar 95 14:03:09"),
            ("send -C, everyone refused", ["-Csend.conf"], ["eve@x"], "RCPT TO:<eve@x>", SENT.replace(b"\r\n", b"\n"),
             DATE),
        ]
        for what, options, recipients, rcpt, copy, date in cases:
            with self.subTest(what):
                r = run(options + ["-f", "joe"] + recipients, stdin=MESSAGE, files={"send.conf": CONF},
                        env={"MAILSERVER": None} if options else None, fake_time=WORKED_TIME, fake_clock=1234,
                        relay={"replies": [EHLO, [rcpt, ESCAPED_EVE[1]]]})
                body = notice(b"joe", [(b"eve@x", SHOWN)], date=date) + copy
                self.assertEqual(r.bags, {BAG: b"#! rmail %d joe\n" % len(body) + body}, r)

    def test_a_concurrent_sendbags_finds_it_taken(self):
        # The relay holds its reply to the notice while sendbags runs on the
        # same directory: the notice's bag is locked all along, so sendbags
        # leaves it, and the relay's record has it delivered once.
        shell = ('"$@" <stdin & pid=$!\n'
                 'while [ ! -e held ] && kill -0 $pid 2>/dev/null; do sleep 0.01; done\n'
                 '"%s" -Cconfig bags\n'
                 'touch go; wait $pid' % e2e.SENDBAGS)
        r = sendmail({"connections": 2, "hold_text": ["undeliverable mail", "held", "go"]}, shell=shell)
        delivered = [d for connection in r.deliveries for d in connection]
        self.assertEqual(delivered, ["<bob@x>", "<cron@alpha>"], r.wires)
        self.assertEqual((r.rc, r.err, r.bags), (0, REFUSED_EVE, {}), r)
        self.assertEqual(r.out, b"0 delivered, 0 kept, 0 refused, 0 skipped\n")
        self.assertEqual(r.wires, [SENDMAIL_FIRST + wired(b"cron@alpha") + b"QUIT\r\n"])

    def test_a_notice_that_cannot_be_stored_goes_all_the_same(self):
        refuse = {"replies": [["RCPT TO:<cron@alpha>", "550 5.1.1 no mailbox\r\n"]]}
        cases = [
            # (what, setup, relay, wire, standard error after the refusal's line)
            ("a read-only directory", "mkdir bags && mount -t tmpfs -o ro tmpfs bags", {},
             SENDMAIL_FIRST + wired(b"cron@alpha") + b"QUIT\r\n", b""),
            ("a full one",
             "mkdir bags && mount -t tmpfs -o size=4k tmpfs bags && head -c 4096 /dev/zero > bags/fill || :", {},
             SENDMAIL_FIRST + wired(b"cron@alpha") + b"QUIT\r\n", b""),
            ("a read-only directory, the notice refused", "mkdir bags && mount -t tmpfs -o ro tmpfs bags", refuse,
             SENDMAIL_FIRST + b"MAIL FROM:<>\r\nRCPT TO:<cron@alpha>\r\nQUIT\r\n",
             b"sendmail: the notice for the refused recipients is lost: it could not be stored in BAGS/ (Read-only "
             b"file system), and 127.0.0.1 refused RCPT TO: 550 5.1.1 no mailbox\n"),
            ("a read-only directory, the relay gone", "mkdir bags && mount -t tmpfs -o ro tmpfs bags",
             {"replies": [["MAIL FROM:<>", None]]}, SENDMAIL_FIRST + b"MAIL FROM:<>\r\n",
             b"sendmail: the notice for the refused recipients is lost: it could not be stored in BAGS/ (Read-only "
             b"file system), and lost the connection waiting for the reply to MAIL FROM:<> from 127.0.0.1\n"),
        ]
        for what, setup, relay, wire, err in cases:
            with self.subTest(what):
                r = sendmail(dict(relay), setup=setup)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.wire, wire)
                self.assertEqual(r.bags, {} if "full" not in what else {"fill": b"\0" * 4096})
                self.assertEqual(re.sub(rb"/\S*/bags", b"BAGS/", r.err), REFUSED_EVE + err)


if __name__ == "__main__":
    unittest.main()
