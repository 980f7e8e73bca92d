#!/usr/bin/env python3
"""Against a real Postfix (tests/postfix.py, in the test's namespaces), which
offers PIPELINING and CHUNKING: send -C's and sendbags' transactions as
Postfix takes them, by its log."""
import re
import unittest
from concurrent.futures import ThreadPoolExecutor

import postfix
from e2e import SENDBAGS, WORKED_TIME, Case, require_server, run

CONF = {"send.conf": "host 127.0.0.1\nport 25\n"}


def transactions(log):
    """The command counts of each session Postfix logged, such as
    {"ehlo": "1", "rcpt": "100", "bdat": "1"}: "n/m" where some failed. The
    start's probe, which said nothing, is left out."""
    return [dict(re.findall(r"(\w+)=(\d+(?:/\d+)?)", m.group(1)))
            for m in re.finditer(r"smtpd\[\d+\]: disconnect from \S+ (.*)", log) if m.group(1) != "commands=0/0"]


def discarded(log):
    """The recipients the discard transport had, in the order it had them."""
    return re.findall(r"discard\[\d+\]: \w+: to=<([^>]*)>.*status=sent", log)


def body(log):
    """The body lines of the messages, as Postfix took them."""
    return re.findall(r"warning: body (.*?) from \S+; from=<", log)


def postfix_run(args, stdin=b"", program=None, **kw):
    files = dict(CONF)
    files.update(kw.pop("files", {}))
    return run(["-Csend.conf"] + list(args), stdin=stdin, server="postfix", relay=None, all_ids=True,
               files=files, fake_time=WORKED_TIME, program=program, **kw)


class Postfix(Case):
    def setUp(self):
        super().setUp()
        require_server(self, postfix.missing())

    def log(self, r):
        self.assertIn("maillog", r.files, r)
        return r.files["maillog"].decode("latin-1")

    def test_a_hundred_recipients_in_one_flight(self):
        rcpts = ["r%d@example.org" % i for i in range(1, 101)]
        r = postfix_run(["-f", "joe@example.org"] + rcpts, stdin=b"Subject: many\n\nHello.\n")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.err.count(b"*** Accepted: "), 100, r.err)
        self.assertIn(b">>> BDAT ", r.err)
        log = self.log(r)
        self.assertEqual(transactions(log), [{"ehlo": "1", "mail": "1", "rcpt": "100", "bdat": "1", "quit": "1",
                                              "commands": "104"}], log)
        self.assertEqual(sorted(discarded(log)), sorted(rcpts), log)

    def test_texts_whose_lines_smtp_treats_specially(self):
        # BDAT carries them as they are: Postfix must take the size, and
        # see the same lines DATA with its dots would have given it.
        cases = [
            ("dots at line starts", b"Subject: dots\n\n.\n..two\n.lead\nend\n", [".", "..two", ".lead", "end"]),
            # send ends a line at a bare CR, as some relays would.
            ("a bare CR inside a line", b"Subject: cr\n\na\rb\nnext\n", ["a", "b", "next"]),
            ("a command after a bare CR and a dot", b"Subject: cr\n\nx\r.\r\nMAIL FROM:<evil>\r\n",
             ["x", ".", "MAIL FROM:<evil>"]),
            ("no final newline", b"Subject: tail\n\nfirst\nlast without end", ["first", "last without end"]),
            ("a line of a dot alone, last", b"Subject: dot\n\nbefore\n.", ["before", "."]),
        ]
        with ThreadPoolExecutor(len(cases)) as pool:  # a Postfix each, side by side
            runs = [pool.submit(postfix_run, ["-f", "joe@example.org", "bob@example.org"], stdin=text)
                    for _, text, _ in cases]
        for (what, text, lines), done in zip(cases, runs):
            with self.subTest(what):
                r = done.result()
                self.assertEqual(r.rc, 0, r)
                self.assertIn(b">>> BDAT ", r.err)
                log = self.log(r)
                self.assertEqual([(t.get("mail"), t.get("bdat")) for t in transactions(log)], [("1", "1")], log)
                self.assertEqual(discarded(log), ["bob@example.org"], log)
                self.assertEqual(body(log), lines, log)

    def test_a_refused_recipient_is_reported_and_the_others_get_it(self):
        r = postfix_run(["-f", "joe@example.org", "bob@example.org", "refused@example.org", "carol@example.org"],
                        stdin=b"Subject: some\n\nHello.\n")
        self.assertEqual(r.rc, 0, r)
        self.assertIn(b"*** Email address not accepted: refused@example.org\n", r.err)
        log = self.log(r)
        self.assertEqual(discarded(log), ["bob@example.org", "carol@example.org"], log)
        self.assertEqual([t.get("rcpt") for t in transactions(log)], ["2/3"], log)
        (bag,) = r.bags.values()
        self.assertIn(b" address: refused@example.org\n reason : 550 5.1.1 <refused@example.org>: "
                      b"Recipient address rejected: no such user here\n", bag)

    def test_sendbags_delivers_two_hundred_bags_in_one_connection(self):
        files = {}
        for i in range(200):
            text = "Subject: %d\n\nbag %d\n.dot\n" % (i, i)
            files["plant.%x.BAG" % (0x5c679000 + i)] = "#! rmail %d r%d@example.org\n%s" % (len(text), i, text)
        r = postfix_run(["bags"], program=SENDBAGS, files=files,
                        setup='mkdir -p bags && for f in plant.*; do mv "$f" "bags/${f#plant.}"; done')
        self.assertEqual(r.rc, 0, r)
        self.assertTrue(r.out.endswith(b"200 delivered, 0 kept, 0 refused, 0 skipped\n"), r.out)
        log = self.log(r)
        (session,) = transactions(log)
        self.assertEqual((session["mail"], session["rcpt"], session["bdat"]), ("200", "200", "200"), log)
        self.assertEqual(sorted(discarded(log)), sorted("r%d@example.org" % i for i in range(200)), log)
        self.assertEqual(body(log).count(".dot"), 200, log)


if __name__ == "__main__":
    unittest.main()
