#!/usr/bin/env python3
"""Start-up and command line, end to end."""
import unittest

from e2e import Case, run

RELAY = {}  # a relay that accepts everything
OK_OUT = b"VESK smtp sender\nConnnection handle 220\nClosing socket.\n"
LONG = "a" * 256


def transcript(envelope):
    """Standard error of a run whose relay accepts everyone."""
    err = b">>> HELO alpha\n"
    for line in envelope:
        err += b">>> " + line.encode() + b"\n"
        if line.startswith("RCPT TO: <"):
            err += b"*** Accepted: " + line[len("RCPT TO: <"):-1].encode() + b"\n"
    return err + b">>> DATA\n>>> QUIT\n"


def envelope(wire):
    """The MAIL FROM and RCPT TO lines of a dialogue."""
    return [l for l in wire.decode("latin-1").split("\r\n") if l.startswith(("MAIL", "RCPT"))]


# -C with nothing attached reads no file, and says so.
NOT_ATTACHED = b"-C without a path reads no file: attach the path to the option, as in -C/etc/send.conf.\n"

class Refusals(Case):
    """Runs that end in start-up: exact output, nothing on standard error."""

    CASES = [
        # (what, args, env, stdout)
        ("no TZ", ["bob"], {"TZ": None}, b"TZ variable not set (ie, SET TZ=PST8PDT)"),
        ("empty TZ", ["bob"], {"TZ": ""}, b"TZ variable not set (ie, SET TZ=PST8PDT)"),
        ("neither TZ nor BAGS", ["-x", "bob"], {"TZ": None, "BAGS": None},
         b"TZ variable not set (ie, SET TZ=PST8PDT)"),
        ("no BAGS", ["-x", "bob"], {"BAGS": None}, b"BAGS variable not set (ie, SET BAGS=C:/BAGS/)"),
        ("empty BAGS", ["bob"], {"BAGS": ""}, b"BAGS variable not set (ie, SET BAGS=C:/BAGS/)"),
        ("no arguments", [], {}, b"Nobody to send to.\n"),
        ("options only", ["-x", "-", "-c", "-F", "-Cmy.cf", "-C"], {},
         b"Unknown option -x; ignored\nUnknown option -; ignored\nUnknown option -c; ignored\n"
         b"Unknown option -F; ignored\nNobody to send to.\n"),
        ("-f takes the next argument", ["-f", "joe"], {}, b"Nobody to send to.\n"),
        ("-fjoe bob: bob is the sender", ["-fjoe", "bob"], {}, b"Nobody to send to.\n"),
        ("TZ too long", ["bob"], {"TZ": LONG}, b"TZ variable too long (at most 255 characters).\n"),
        ("BAGS too long", ["bob"], {"BAGS": LONG}, b"BAGS variable too long (at most 255 characters).\n"),
        ("BAGS too long for a path", ["bob"], {"BAGS": "/" + "b" * 242},
         b"BAGS variable too long for a bag file path (at most 242 characters).\n"),
        ("recipient too long", ["-x", "ok", LONG, "-y"], {},
         b"Unknown option -x; ignored\nRecipient address 2 too long (at most 255 characters).\n"),
        ("sender too long", ["bob", "-f", LONG], {}, b"Sender address too long (at most 255 characters).\n"),
        ("-C too long", ["-C" + LONG, "bob"], {}, b"Configuration path too long (at most 255 characters).\n"),
        ("-f last", ["bob", "-q", "-f"], {},
         b"Unknown option -q; ignored\nOption -f needs the sender address as the next argument.\n"),
        ("too many recipients", ["r%d" % i for i in range(257)], {}, b"Too many recipients (at most 256).\n"),
        ("line break in a recipient", ["bob", "eve\r\nRSET"], {},
         b"Recipient address 2 contains a line break.\n"),
        ("line break in the sender", ["-f", "joe\nDATA", "bob"], {}, b"Sender address contains a line break.\n"),
    ]

    def test_refusals(self):
        for what, args, env, out in self.CASES:
            with self.subTest(what):
                r = run(args, env=env, relay=None)
                self.assertRun(r, rc=1, out=out, err=NOT_ATTACHED if "-C" in args else b"", wire=b"")


class HelpAndVersion(Case):
    def test_alone_they_answer_before_any_test(self):
        for arg, start in (("--help", b"usage: send [-CPATH] [-f SENDER] RECIPIENT...\n"), ("--version", b"send 1.")):
            with self.subTest(arg):
                r = run([arg], env={"TZ": None, "BAGS": None}, relay=None)
                self.assertRun(r, rc=0, err=b"", wire=b"")
                self.assertTrue(r.out.startswith(start), r)
                self.assertTrue(r.out.endswith(b"\n"), r)

    def test_with_other_arguments_they_are_unknown_options(self):
        r = run(["--help", "bob"], relay=RELAY)
        self.assertRun(r, rc=0, out=b"Unknown option --help; ignored\n" + OK_OUT)


class Accepted(Case):
    """Command lines that pass: what reaches the relay's envelope."""

    CASES = [
        ("-f and joe", ["-f", "joe", "bob"], ["MAIL FROM: <joe>", "RCPT TO: <bob>"]),
        ("default sender", ["bob"], ["MAIL FROM: <nobody>", "RCPT TO: <bob>"]),
        ("empty -f value", ["-f", "", "bob"], ["MAIL FROM: <nobody>", "RCPT TO: <bob>"]),
        ("-f takes an option-like value", ["-f", "-x", "bob"], ["MAIL FROM: <-x>", "RCPT TO: <bob>"]),
        ("later -f wins", ["-f", "a", "bob", "-f", "b"], ["MAIL FROM: <b>", "RCPT TO: <bob>"]),
        ("-C alone reads nothing", ["-C", "my.cf"], ["MAIL FROM: <nobody>", "RCPT TO: <my.cf>"]),
        ("recipients as they stand", ["a", "b", "a", ""],
         ["MAIL FROM: <nobody>", "RCPT TO: <a>", "RCPT TO: <b>", "RCPT TO: <a>", "RCPT TO: <>"]),
        ("longest values", ["-f", "s" * 255, "r" * 255],
         ["MAIL FROM: <%s>" % ("s" * 255), "RCPT TO: <%s>" % ("r" * 255)]),
    ]

    def test_envelopes(self):
        for what, args, expected in self.CASES:
            with self.subTest(what):
                r = run(args, relay=RELAY)
                self.assertRun(r, rc=0, out=OK_OUT, err=(NOT_ATTACHED if "-C" in args else b"") + transcript(expected))
                self.assertEqual(envelope(r.wire), expected)

    def test_unknown_options_come_before_the_banner(self):
        r = run(["-x", "bob"], relay=RELAY)
        self.assertRun(r, rc=0, out=b"Unknown option -x; ignored\n" + OK_OUT)

    def test_full_table_and_longest_bag_directory(self):
        args = ["r%d" % i for i in range(256)]
        r = run(args, relay=RELAY, bags="b" * 100 + "/" + "c" * 100 + "/")
        self.assertRun(r, rc=0, out=OK_OUT)
        self.assertEqual(len(envelope(r.wire)), 257)

    def test_banner_comes_before_reaching_the_relay(self):
        r = run(["bob"], relay=None)
        self.assertRun(r, rc=1, out=b"VESK smtp sender\nCouldn't connect to 127.0.0.1 mail server, try again later.\n")


if __name__ == "__main__":
    unittest.main()
