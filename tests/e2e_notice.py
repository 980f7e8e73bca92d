#!/usr/bin/env python3
"""Undeliverable-mail notices in the bag directory, end to end."""
import unittest

from e2e import WORKED_TIME, Case, run

REFUSE_EVE = {"replies": [["RCPT TO: <eve>", "550 no such user\r\n"]]}
REFUSE_ALL = {"replies": [["RCPT", "550 no such user\r\n"]]}


def notice(sender, blocks, host="alpha", date=b"07 Mar 95 14:03:09"):
    text = (b"From: mailer-daemon@" + host.encode() + b"\nTo: " + sender + b"\nDate: " + date +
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


if __name__ == "__main__":
    unittest.main()
