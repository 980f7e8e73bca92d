#!/usr/bin/env python3
"""sendbags end to end: bags made by send and planted ones, delivered through
the scripted relay in one connection; refusals, lost links, unsafe files,
locks and two runs at once."""
import json
import os
import re
import shutil
import tempfile
import unittest

from e2e import HERE, SEND, SENDBAGS, WORKED_TIME, Case, run

LOCKRACE = os.environ.get("LOCKRACE", os.path.join(HERE, "..", "build", "liblockrace.so"))

TRACE = b"Received: by alpha; 07 Mar 95 14:03:09\r\n"
TRACE_C = b"Received: by alpha; Tue, 07 Mar 1995 14:03:09 +0000\r\n"  # with a file: RFC 5322's date
GREETED = b"Connnection handle 220\n>>> HELO alpha\n"
CLOSED = b">>> QUIT\nClosing socket.\n"


def bagfile(address, body):
    return b"#! rmail %d %s\n" % (len(body), address) + body


def message(n):
    """A bag's text with a line that must be dot-stuffed."""
    return b"Subject: %d\n\nbag %d\n.dot\r\n" % (n, n)


def onwire(n):
    return b"Subject: %d\r\n\r\nbag %d\r\n..dot\r\n" % (n, n)


def transaction(address, text, sized=False, trace=TRACE):
    """With sized, SIZE= as the relay's SIZE asks: the exact bytes of the
    text, counted as RFC 1870 counts them, without the doubled dots."""
    plain = b"".join(line[1:] if line.startswith(b".") else line for line in text.splitlines(True))
    size = b" SIZE=%d" % (len(trace) + len(plain)) if sized else b""
    return b"MAIL FROM:<>" + size + b"\r\nRCPT TO:<" + address + b">\r\nDATA\r\n" + trace + text + b".\r\n"


# An account that sends a bag's text as it is, for cases about other things.
ASIS = "set_date_header off\nset_msgid_header off\n"


def counts(delivered=0, kept=0, refused=0, skipped=0):
    return b"%d delivered, %d kept, %d refused, %d skipped\n" % (delivered, kept, refused, skipped)


def lines(*verdicts):
    return b"".join(b"bags/%s: %s\n" % (name.encode() if isinstance(name, str) else name, verdict)
                    for name, verdict in verdicts)


def sendbags(planted=None, args=("bags",), setup=None, **kw):
    """Runs sendbags on the directory bags/, planted with {name: bytes}
    (mode 0600, the runner's own), after setup. A shell gets the arguments
    in "$@" after the program."""
    files = dict(kw.pop("files", {}))
    for name, data in (planted or {}).items():
        files["plant." + name] = data.decode("ascii")  # files= writes text
    steps = ["mkdir -p bags", 'for f in plant.*; do [ -e "$f" ] && mv "$f" "bags/${f#plant.}"; done; true']
    if setup:
        steps.append(setup)
    kw.setdefault("fake_time", WORKED_TIME)
    return run(list(args), program=SENDBAGS, files=files, setup=" && ".join(steps), **kw)


def notice(sender):
    """The notice send writes for the worked example: bob accepted, eve refused."""
    return (b"From: mailer-daemon@alpha\nTo: " + sender + b"\nDate: 07 Mar 95 14:03:09\n"
            b"Subject: undeliverable mail\n\nThe following address(es) were undeliverable.\n\n"
            b" address: eve\n reason : 550 no such user\n\n\n"
            b" --- Message follows: --- (may be truncated if long)\n\n")


class Bags(Case):
    def setUp(self):
        super().setUp()
        if not os.access(SENDBAGS, os.X_OK):
            self.fail("no program at %s: build first" % SENDBAGS)


class Delivery(Bags):
    def test_three_bags_from_send_in_one_connection(self):
        # send stores three notices through a relay that refuses eve; the
        # copies (*.orig) show what it wrote, which is not a *.BAG.
        second = {"replies": [["RCPT TO: <eve>", "550 no such user\r\n"]], "connections": 3, "record": None}
        shell = ("set -e\n"
                 "for who in joe ann sue; do\n"
                 "  printf 'Hi\\n.end\\n' | MAILSERVER=127.0.0.2 \"$SEND\" -f $who bob eve >/dev/null 2>&1\n"
                 "done\n"
                 "for f in bags/*.BAG; do cp -p \"$f\" \"$f.orig\"; done\n"
                 "\"$@\"\n")
        r = run(["bags"], program=SENDBAGS, relay={}, server="second_relay", shell=shell,
                files={"second.json": json.dumps(second)}, env={"SEND": SEND},
                fake_time=WORKED_TIME, fake_clock=1234)
        senders = [(b"5c679dd2.BAG", b"joe"), (b"5c679dd3.BAG", b"ann"), (b"5c679dd4.BAG", b"sue")]
        self.assertEqual(r.bags, {name.decode() + ".orig": bagfile(who, notice(who) + b"Hi\r\n.end\r\n")
                                  for name, who in senders}, r)
        self.assertRun(r, rc=0,
                       out=b"".join(b"bags/%s: delivered\n" % name for name, _ in senders) + counts(3),
                       err=GREETED + b"".join(b">>> MAIL FROM:<>\n>>> RCPT TO:<%s>\n*** Accepted: %s\n>>> DATA\n"
                                              % (who, who) for _, who in senders) + CLOSED,
                       wire=b"HELO alpha\r\n" + b"".join(
                           transaction(who, notice(who).replace(b"\n", b"\r\n") + b"Hi\r\n..end\r\n")
                           for _, who in senders) + b"QUIT\r\n")

    def test_text_rules(self):
        body = b"a\nb\r\n.\n..x\ne\0f\r\n\nlast"
        bags = {"1.BAG": bagfile(b"a", body), "2.BAG": bagfile(b"b", b"")}
        r = sendbags(bags, relay={})
        self.assertRun(r, rc=0, out=lines(("1.BAG", b"delivered"), ("2.BAG", b"delivered")) + counts(2),
                       wire=b"HELO alpha\r\n" +
                       transaction(b"a", b"a\r\nb\r\n..\r\n...x\r\ne\r\n\r\nlast\r\n") +
                       transaction(b"b", b"") + b"QUIT\r\n")
        self.assertEqual(r.bags, {})

    def test_oldest_number_first(self):
        names = ["100.BAG", "ff.BAG", "0fe.BAG", "zz.BAG", "5c679dd2.BAG"]
        bags = {name: bagfile(name[:-4].encode(), message(i)) for i, name in enumerate(names)}
        r = sendbags(bags, relay={})
        order = ["0fe.BAG", "ff.BAG", "100.BAG", "5c679dd2.BAG", "zz.BAG"]
        self.assertRun(r, rc=0, out=lines(*[(name.encode(), b"delivered") for name in order]) + counts(5))
        self.assertEqual(re.findall(rb"RCPT TO:<(\w+)>", r.wire), [name[:-4].encode() for name in order])

    def test_configuration_file(self):
        # The default account's relay, port and EHLO; MAILSERVER is not used.
        conf = "defaults\nhost 127.0.0.1\nport 2525\ndomain client.example\n\naccount other\nport 9\n\n" \
               "account default\nhost 127.0.0.1\nport 2525\n"
        r = sendbags({"1.BAG": bagfile(b"joe", message(1))}, args=("-Csend.conf", "bags"),
                     files={"send.conf": conf}, relay={"listen": ["127.0.0.1:2525"]},
                     env={"MAILSERVER": "127.0.0.9"})
        # The account's header rules complete the bag's text as they do send's:
        # a Date and a Message-ID, and no From for the null sender.
        completed = b"Date: Tue, 07 Mar 1995 14:03:09 +0000\r\nMessage-ID: <MSGID>\r\n" + onwire(1)
        self.assertRun(r, rc=0, out=lines(("1.BAG", b"delivered")) + counts(1))
        self.assertRegex(r.wire, b"^" + re.escape(b"EHLO client.example\r\n" + transaction(b"joe", completed, trace=TRACE_C)
                                                  + b"QUIT\r\n").replace(b"MSGID", rb"794584989\.\d+\.[0-9a-f]{32}@client\.example") + b"$")

    def test_where_the_bags_are(self):
        bag = {"1.BAG": bagfile(b"a", message(1))}
        cases = [
            # (what, arguments, BAGS under the scratch directory, first line)
            ("a directory argument, trailing slash dropped", ["bags/"], "bags", rb"bags/1\.BAG: delivered\n"),
            ("BAGS with a trailing slash", [], "bags/", rb"/[^ ]*[^/]/bags/1\.BAG: delivered\n"),
            ("BAGS", [], "bags", rb"/[^ ]*[^/]/bags/1\.BAG: delivered\n"),
        ]
        for what, args, bags, first in cases:
            with self.subTest(what):
                r = sendbags(bag, args=args, bags=bags, relay={})
                self.assertEqual(r.rc, 0, r)
                self.assertRegex(r.out, b"^" + first + re.escape(counts(1)) + b"$")
                self.assertNotIn(b"//", r.out)
                self.assertEqual(r.bags, {})

    def test_several_directories_in_one_connection(self):
        r = sendbags({"2.BAG": bagfile(b"b", message(2))}, args=("two", "bags"), relay={},
                     setup="mkdir two && cp -p bags/2.BAG two/1.BAG && chmod 600 two/1.BAG")
        self.assertRun(r, rc=0, out=b"two/1.BAG: delivered\nbags/2.BAG: delivered\n" + counts(2),
                       wire=b"HELO alpha\r\n" + transaction(b"b", onwire(2)) * 2 + b"QUIT\r\n")

    def test_a_directory_named_twice_is_taken_once(self):
        bag = bagfile(b"later", message(1))
        r = sendbags({"1.BAG": bag}, args=("bags", "bags/", "./bags"), relay={"replies": [["RCPT", "451 later\r\n"]]})
        self.assertRun(r, rc=1, out=lines(("1.BAG", b"kept: RCPT TO: 451 later")) + counts(kept=1),
                       wire=b"HELO alpha\r\nMAIL FROM:<>\r\nRCPT TO:<later>\r\nRSET\r\nQUIT\r\n")
        self.assertEqual(r.bags, {"1.BAG": bag})

    def test_help_and_version(self):
        r = sendbags(args=["--help"])
        self.assertRun(r, rc=0, err=b"")
        self.assertTrue(r.out.startswith(b"usage: sendbags [-CPATH] [DIR...]\n"), r)
        r = sendbags(args=["--version"])
        self.assertRun(r, rc=0, err=b"")
        self.assertRegex(r.out, rb"^sendbags \d+\.\d+\.\d+\n$")


class Outcomes(Bags):
    def test_one_bag(self):
        bag = bagfile(b"a", message(1))
        mail = b"MAIL FROM:<>\r\nRCPT TO:<a>\r\n"
        whole = transaction(b"a", onwire(1))
        cases = [
            # (what, relay, verdict, files left, exit status, counts, wire after HELO)
            ("250", {}, b"delivered", {}, 0, counts(1), whole + b"QUIT\r\n"),
            ("5xx to RCPT TO, in several lines with a control character",
             {"replies": [["RCPT", "550-5.1.1 no such\x01 user\r\n550 5.1.1 really\r\n"]]},
             b"refused: RCPT TO: 550-5.1.1 no such? user 5.1.1 really", {"1.BAD": bag}, 0, counts(refused=1),
             mail + b"RSET\r\nQUIT\r\n"),
            ("4xx to RCPT TO", {"replies": [["RCPT", "451 4.3.0 later\r\n"]]},
             b"kept: RCPT TO: 451 4.3.0 later", {"1.BAG": bag}, 1, counts(kept=1), mail + b"RSET\r\nQUIT\r\n"),
            ("no code to RCPT TO", {"replies": [["RCPT", "hello\r\n"]]},
             b"kept: RCPT TO: hello", {"1.BAG": bag}, 1, counts(kept=1), mail + b"RSET\r\nQUIT\r\n"),
            ("5xx to the text", {"final": "554 5.7.1 spam\r\n"}, b"refused: the message: 554 5.7.1 spam",
             {"1.BAD": bag}, 0, counts(refused=1), whole + b"QUIT\r\n"),
            ("4xx to the text", {"final": "452 4.3.1 full\r\n"}, b"kept: the message: 452 4.3.1 full",
             {"1.BAG": bag}, 1, counts(kept=1), whole + b"QUIT\r\n"),
            ("DATA refused", {"replies": [["DATA", "554 5.5.1 no\r\n"]]}, b"kept: DATA: 554 5.5.1 no",
             {"1.BAG": bag}, 1, counts(kept=1), mail + b"DATA\r\nRSET\r\nQUIT\r\n"),
            ("the null sender refused", {"replies": [["MAIL", "553 5.7.1 no null sender\r\n"]]},
             b"kept: MAIL FROM: 553 5.7.1 no null sender", {"1.BAG": bag}, 1, counts(kept=1),
             b"MAIL FROM:<>\r\nQUIT\r\n"),
        ]
        for what, relay, verdict, left, rc, tally, wire in cases:
            with self.subTest(what):
                r = sendbags({"1.BAG": bag}, relay=relay)
                self.assertRun(r, rc=rc, out=lines(("1.BAG", verdict)) + tally, wire=b"HELO alpha\r\n" + wire)
                self.assertEqual(r.bags, left)

    def test_one_connection_carries_on_after_refusals(self):
        addresses = [b"a", b"gone", b"later", b"d"]
        bags = {"%d.BAG" % (i + 1): bagfile(a, message(i + 1)) for i, a in enumerate(addresses)}
        relay = {"replies": [["RCPT TO:<gone>", "550 5.1.1 no such user\r\n"],
                             ["RCPT TO:<later>", "450 4.2.1 try later\r\n"]]}
        r = sendbags(bags, relay=relay)
        self.assertRun(r, rc=1,
                       out=lines(("1.BAG", b"delivered"), ("2.BAG", b"refused: RCPT TO: 550 5.1.1 no such user"),
                                 ("3.BAG", b"kept: RCPT TO: 450 4.2.1 try later"), ("4.BAG", b"delivered")) +
                       counts(2, 1, 1),
                       err=GREETED + b">>> MAIL FROM:<>\n>>> RCPT TO:<a>\n*** Accepted: a\n>>> DATA\n"
                       b">>> MAIL FROM:<>\n>>> RCPT TO:<gone>\n*** Email address not accepted: gone\n>>> RSET\n"
                       b">>> MAIL FROM:<>\n>>> RCPT TO:<later>\n*** Email address not accepted: later\n>>> RSET\n"
                       b">>> MAIL FROM:<>\n>>> RCPT TO:<d>\n*** Accepted: d\n>>> DATA\n" + CLOSED,
                       wire=b"HELO alpha\r\n" + transaction(b"a", onwire(1)) +
                       b"MAIL FROM:<>\r\nRCPT TO:<gone>\r\nRSET\r\n"
                       b"MAIL FROM:<>\r\nRCPT TO:<later>\r\nRSET\r\n" +
                       transaction(b"d", onwire(4)) + b"QUIT\r\n")
        self.assertEqual(r.bags, {"2.BAD": bags["2.BAG"], "3.BAG": bags["3.BAG"]})

    def test_kept_on_4xx_and_delivered_by_the_next_run(self):
        # The first run's relay wants it later; the second's takes it.
        bag = bagfile(b"joe", message(1))
        shell = ('"$@"; echo "status $?"\n'
                 'MAILSERVER=127.0.0.2 "$@"; echo "status $?"\n')
        r = sendbags({"5c679dd2.BAG": bag}, relay={"final": "451 4.3.0 try again later\r\n"},
                     server="second_relay", files={"second.json": json.dumps({})}, shell=shell)
        self.assertRun(r, rc=0, out=lines(("5c679dd2.BAG", b"kept: the message: 451 4.3.0 try again later")) +
                       counts(kept=1) + b"status 1\n" + lines(("5c679dd2.BAG", b"delivered")) + counts(1) +
                       b"status 0\n")
        dialogue = b"HELO alpha\r\n" + transaction(b"joe", onwire(1)) + b"QUIT\r\n"
        self.assertEqual(r.wire, dialogue)
        self.assertEqual(r.files["received"], dialogue)
        self.assertEqual(r.bags, {})

    def test_malformed_bags_are_renamed_and_never_sent(self):
        good = bagfile(b"good", message(2))
        bags = {
            "1.BAG": b"#! rmail 300 joe\n" + message(1),
            "2.BAG": good,
            "3.BAG": b"#! rmail 3 joe\n" + message(3),
            "4.BAG": b"Subject: no header\n\nbag 4\n",
            "5.BAG": b"#! rmail 6 joe\r\nbag 5\n",
            "6.BAG": b"",
        }
        r = sendbags(bags, relay={})
        n = [len(message(i)) for i in (1, 3)]
        self.assertRun(r, rc=0, out=lines(
            ("1.BAG", b"refused: malformed: its count is 300, and %d bytes follow" % n[0]),
            ("2.BAG", b"delivered"),
            ("3.BAG", b"refused: malformed: its count is 3, and %d bytes follow" % n[1]),
            ("4.BAG", b"refused: malformed: its first line is not \"#! rmail COUNT ADDRESS\""),
            ("5.BAG", b"refused: malformed: its address holds a carriage return or a NUL byte"),
            ("6.BAG", b"refused: malformed: the file is empty")) + counts(1, 0, 5),
            wire=b"HELO alpha\r\n" + transaction(b"good", onwire(2)) + b"QUIT\r\n")
        self.assertEqual(r.bags, {name[:-4] + ".BAD": data for name, data in bags.items() if data != good})

    def test_a_bad_file_of_the_same_name_is_never_replaced(self):
        bag = bagfile(b"a", message(1))
        r = sendbags({"1.BAG": bag, "1.BAD": b"older\n"}, relay={"replies": [["RCPT", "550 no\r\n"]]})
        self.assertRun(r, rc=1, out=lines(("1.BAG", b"refused: RCPT TO: 550 no; not renamed to bags/1.BAD: "
                                                     b"File exists")) + counts(refused=1))
        self.assertEqual(r.bags, {"1.BAG": bag, "1.BAD": b"older\n"})


class Large(Bags):
    BIG = 64 << 30  # sparse: no test writes it

    def sparse(self, name, count, size):
        """Setup for a bag of size bytes that says count, its text a hole."""
        return ("printf '#! rmail %d big\\n' > bags/%s && truncate -s %d bags/%s && chmod 600 bags/%s"
                % (count, name, size, name, name))

    def test_a_bag_too_large_is_renamed_and_the_others_go(self):
        big = self.BIG
        head = len(b"#! rmail %d big\n" % big)
        good = {"1.BAG": bagfile(b"a", message(1)), "3.BAG": bagfile(b"c", message(3))}
        conf = ("-Csend.conf", "bags")
        without = b"too large: its text is %d bytes, more than the 1073741824 taken without SIZE" % big
        cases = [
            # (what, arguments, EHLO keywords or None for HELO, bag 2 planted or None for a sparse
            #  one, its setup, its line)
            ("64 GiB, no SIZE", ("bags",), None, None, self.sparse("2.BAG", big, head + big),
             b"refused: " + without),
            ("64 GiB, SIZE 0: no limit stated", conf, "SIZE 0", None, self.sparse("2.BAG", big, head + big),
             b"refused: " + without),
            ("64 GiB, over SIZE", conf, "SIZE 10000000", None, self.sparse("2.BAG", big, head + big),
             b"refused: too large: its text is %d bytes, and the relay takes at most 10000000 (SIZE)" % big),
            ("64 GiB, its count wrong", ("bags",), None, None, self.sparse("2.BAG", 5, head + big),
             b"refused: malformed: its count is 5, and %d bytes follow" % (head + big - len(b"#! rmail 5 big\n"))),
            ("one byte over SIZE", conf, "SIZE 100", bagfile(b"b", b"x" * 101), None,
             b"refused: too large: its text is 101 bytes, and the relay takes at most 100 (SIZE)"),
        ]
        for what, args, keywords, planted, setup, verdict in cases:
            with self.subTest(what):
                bags = dict(good)
                if planted is not None:
                    bags["2.BAG"] = planted
                relay = {} if keywords is None else {"replies": [["EHLO", "250-relay\r\n250 %s\r\n" % keywords]]}
                # The refused bag is shown by its size and taken away before
                # the harness would read it.
                r = sendbags(bags, args=args, relay=relay, setup=setup, files={"send.conf": "host 127.0.0.1\n" + ASIS},
                             env={"MAILSERVER": None} if keywords else None,
                             shell='"$@"; s=$?; stat -c "%n %s" bags/2.*; rm bags/2.*; exit $s')
                size = len(planted) if planted is not None else head + big
                trace = TRACE_C if args == conf else TRACE
                self.assertIsNone(r.signal, r)
                self.assertRun(r, rc=0, out=lines(("1.BAG", b"delivered"), ("2.BAG", verdict), ("3.BAG", b"delivered"))
                               + counts(2, refused=1) + b"bags/2.BAD %d\n" % size,
                               wire=(b"HELO alpha\r\n" if keywords is None else b"EHLO alpha\r\n") +
                               transaction(b"a", onwire(1), bool(keywords), trace) + transaction(b"c", onwire(3), bool(keywords), trace)
                               + b"QUIT\r\n")
                self.assertEqual(r.bags, {})

    def test_a_large_bag_is_streamed(self):
        # 640 MiB, its middle a hole: sent from the file in blocks, the
        # program never holding more than a small part of it.
        size = 640 << 20
        head = b"#! rmail %d big\n" % (size - len(b"#! rmail %d big\n" % size))
        setup = ("printf '%s' > bags/1.BAG && printf 'Subject: big\\n\\n' >> bags/1.BAG && "
                 "truncate -s %d bags/1.BAG && printf '\\nend\\n' >> bags/1.BAG && chmod 600 bags/1.BAG"
                 % (head.decode().replace("\n", "\\n"), size - 5))
        rss = ("import resource, subprocess, sys\n"
               "rc = subprocess.call(sys.argv[1:])\n"
               "print('maxrss %d' % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, flush=True)\n"
               "sys.exit(rc)\n")
        r = sendbags({"2.BAG": bagfile(b"b", message(2))}, relay={}, setup=setup, files={"rss.py": rss},
                     shell='python3 rss.py "$@"')
        self.assertIsNone(r.signal, r)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.wire, b"HELO alpha\r\n" + transaction(b"big", b"Subject: big\r\n\r\n\r\nend\r\n") +
                         transaction(b"b", onwire(2)) + b"QUIT\r\n")
        out = r.out.split(b"\n")
        self.assertEqual(out[:3], lines(("1.BAG", b"delivered"), ("2.BAG", b"delivered")).split(b"\n")[:2] +
                         [counts(2).rstrip(b"\n")], r)
        maxrss = int(re.match(rb"maxrss (\d+)$", out[3]).group(1))  # KiB
        self.assertLess(maxrss, (size >> 10) // 3, r)
        self.assertEqual(r.bags, {})


class Unsafe(Bags):
    def other_owner(self):
        """A readable bag owned by someone else: as root, one of our own
        chowned to an unused uid; else a file of root's."""
        if os.geteuid() != 0:
            return "/etc/passwd"
        tmp = tempfile.mkdtemp(prefix="sendbags-owner-")
        self.addCleanup(shutil.rmtree, tmp, True)
        os.chmod(tmp, 0o755)
        path = os.path.join(tmp, "other.BAG")
        with open(path, "wb") as f:
            f.write(bagfile(b"victim", message(9)))
        os.chown(path, 12345, 12345)
        os.chmod(path, 0o644)
        return path

    def test_unsafe_files_are_skipped(self):
        good = bagfile(b"good", message(2))
        with open("/proc/sys/kernel/overflowuid") as f:
            nobody = int(f.read())
        other = self.other_owner()
        setup = ("printf '%s' > target.BAG && chmod 600 target.BAG && ln -s ../target.BAG bags/1.BAG && "
                 "ln -s 2.BAG bags/3.BAG && mkfifo -m 600 bags/4.BAG && "
                 # Inside the namespace an owner that is not mapped shows as the overflow uid.
                 "touch bags/5.BAG && mount --bind %s bags/5.BAG && "
                 "chmod 620 bags/6.BAG && chmod 602 bags/7.BAG && mkdir bags/8.BAG") % (
                     bagfile(b"linked", message(1)).decode().replace("\n", "\\n"), other)
        bags = {"2.BAG": good, "6.BAG": bagfile(b"group", message(6)), "7.BAG": bagfile(b"others", message(7))}
        r = sendbags(bags, relay={}, setup=setup)
        self.assertRun(r, rc=0, out=lines(
            ("1.BAG", b"skipped: a symbolic link"),
            ("2.BAG", b"delivered"),
            ("3.BAG", b"skipped: a symbolic link"),
            ("4.BAG", b"skipped: not a regular file"),
            ("5.BAG", b"skipped: owned by another user (uid %d)" % nobody),
            ("6.BAG", b"skipped: writable by group or others (mode 0620)"),
            ("7.BAG", b"skipped: writable by group or others (mode 0602)"),
            ("8.BAG", b"skipped: not a regular file")) + counts(1, skipped=7),
            wire=b"HELO alpha\r\n" + transaction(b"good", onwire(2)) + b"QUIT\r\n")
        with open(other, "rb") as f:
            self.assertEqual(r.bags, {"5.BAG": f.read(), "6.BAG": bags["6.BAG"], "7.BAG": bags["7.BAG"]})

    def test_addresses_that_could_end_the_brackets_are_skipped(self):
        # After a '>' the relay would read ESMTP parameters of the bag's making.
        quoted = b'"john doe"@example.org'
        bags = {"1.BAG": bagfile(b"a@b> NOTIFY=SUCCESS", message(1)), "2.BAG": bagfile(b"<eve@x", message(2)),
                "3.BAG": bagfile(b"joe doe@x", message(3)), "4.BAG": bagfile(b"joe\tdoe@x", message(4)),
                "5.BAG": bagfile(b"a\x01b@x", message(5)), "6.BAG": bagfile(quoted, message(6))}
        r = sendbags(bags, relay={})
        self.assertRun(r, rc=0, out=lines(
            ("1.BAG", b"skipped: its address contains '>'"),
            ("2.BAG", b"skipped: its address contains '<'"),
            ("3.BAG", b"skipped: its address contains a blank outside a quoted local part"),
            ("4.BAG", b"skipped: its address contains a blank outside a quoted local part"),
            ("5.BAG", b"skipped: its address contains a control character"),
            ("6.BAG", b"delivered")) + counts(1, skipped=5),
            wire=b"HELO alpha\r\n" + transaction(quoted, onwire(6)) + b"QUIT\r\n")
        self.assertEqual(r.bags, {name: data for name, data in bags.items() if name != "6.BAG"})

    def test_skipped_only_no_connection(self):
        # No relay at all: a connection attempt would keep the bag and fail the run.
        r = sendbags({"1.BAG": bagfile(b"a", message(1)), "2.BAG": b"#! rmail 1 a\n"},
                     setup="chmod 660 bags/1.BAG")
        self.assertRun(r, rc=0, err=b"", out=lines(
            ("1.BAG", b"skipped: writable by group or others (mode 0660)"),
            ("2.BAG", b"refused: malformed: its count is 1, and 0 bytes follow")) + counts(refused=1, skipped=1))

    def test_a_locked_bag_is_left_without_a_word(self):
        bags = {"1.BAG": bagfile(b"a", message(1)), "2.BAG": bagfile(b"b", message(2))}
        r = sendbags(bags, relay={}, shell='flock -o bags/1.BAG "$@"')
        self.assertRun(r, rc=0, out=lines(("2.BAG", b"delivered")) + counts(1),
                       wire=b"HELO alpha\r\n" + transaction(b"b", onwire(2)) + b"QUIT\r\n")
        self.assertEqual(r.bags, {"1.BAG": bags["1.BAG"]})

    def test_a_bag_gone_between_open_and_lock_is_left_alone(self):
        # The other run delivers bag 1 while this one waits for its lock;
        # the descriptor still reads the old bag, which must not go out again.
        if not os.path.exists(LOCKRACE):
            self.fail("no library at %s: build first" % LOCKRACE)
        bags = {"1.BAG": bagfile(b"a", message(1)), "2.BAG": bagfile(b"b", message(2))}
        newer = bagfile(b"new", message(3))
        cases = [
            # (what, environment, files left)
            ("removed", {"LOCKRACE_PATH": "bags/1.BAG"}, {}),
            ("replaced by another bag of that name", {"LOCKRACE_PATH": "bags/1.BAG", "LOCKRACE_WITH": "newer"},
             {"1.BAG": newer}),
        ]
        for what, env, left in cases:
            with self.subTest(what):
                r = sendbags(bags, relay={}, preload=LOCKRACE, env=env, files={"newer": newer.decode()})
                self.assertRun(r, rc=0, out=lines(("2.BAG", b"delivered")) + counts(1),
                               wire=b"HELO alpha\r\n" + transaction(b"b", onwire(2)) + b"QUIT\r\n")
                self.assertEqual(r.bags, left)

    def test_two_runs_at_once_deliver_each_bag_once(self):
        total = 200
        bags = {"%08x.BAG" % (0x5c679d00 + i): bagfile(b"u%d" % i, message(i)) for i in range(total)}
        r = sendbags(bags, relay={}, runs=2)
        self.assertEqual(r.statuses, [0, 0], r.all)
        self.assertEqual(r.bags, {})
        delivered = []
        for result in r.all:
            out = result["out"].encode("latin-1").split(b"\n")
            self.assertEqual(out[-1], b"")
            self.assertEqual(out[-2], counts(len(out) - 2).rstrip(b"\n"), result)
            for line in out[:-2]:
                self.assertRegex(line, rb"^bags/[0-9a-f]{8}\.BAG: delivered$")
                delivered.append(line)
        self.assertEqual(sorted(delivered), sorted(b"bags/%s: delivered" % n.encode() for n in bags))
        wire = b"".join(r.wires)
        for i in range(total):
            self.assertEqual(wire.count(b"\r\nbag %d\r\n" % i), 1, i)
        self.assertEqual(wire.count(b"MAIL FROM:<>\r\n"), total)


class Lost(Bags):
    def test_relay_hangs_up_in_the_middle(self):
        bags = {"%d.BAG" % i: bagfile(a, message(i)) for i, a in ((1, b"a"), (2, b"b"), (3, b"c"))}
        not_tried = ("3.BAG", b"kept: not tried")
        cases = [
            # (what, relay, bag lines, files left, counts)
            ("at the second RCPT TO", {"replies": [["RCPT TO:<b>", None]]},
             [("1.BAG", b"delivered"), ("2.BAG", b"kept: lost the connection while waiting for the reply to "
                                                  b"RCPT TO:<b>"), not_tried], ["2.BAG", "3.BAG"], counts(1, 2)),
            ("at the first dot", {"final": None},
             [("1.BAG", b"kept: lost the connection while waiting for the reply to the end of the message"),
              ("2.BAG", b"kept: not tried"), not_tried], ["1.BAG", "2.BAG", "3.BAG"], counts(kept=3)),
            ("inside the first text", {"cut_text": 20},
             [("1.BAG", b"kept: lost the connection while waiting for the reply to the end of the message"),
              ("2.BAG", b"kept: not tried"), not_tried], ["1.BAG", "2.BAG", "3.BAG"], counts(kept=3)),
            ("at RSET after a refusal", {"replies": [["RCPT TO:<a>", "550 no\r\n"], ["RSET", None]]},
             [("1.BAG", b"refused: RCPT TO: 550 no"), ("2.BAG", b"kept: not tried"), not_tried],
             ["1.BAD", "2.BAG", "3.BAG"], counts(0, 2, 1)),
            ("before the greeting", {"greeting": None},
             [("1.BAG", b"kept: no session with the relay"), ("2.BAG", b"kept: not tried"), not_tried],
             ["1.BAG", "2.BAG", "3.BAG"], counts(kept=3)),
            ("at HELO", {"replies": [["HELO", None]]},
             [("1.BAG", b"kept: no session with the relay"), ("2.BAG", b"kept: not tried"), not_tried],
             ["1.BAG", "2.BAG", "3.BAG"], counts(kept=3)),
        ]
        for what, relay, verdicts, left, tally in cases:
            with self.subTest(what):
                r = sendbags(bags, relay=relay)
                self.assertIsNone(r.signal, r)
                self.assertRun(r, rc=1, out=lines(*verdicts) + tally)
                self.assertEqual(sorted(r.bags), left, r)
                for name in left:
                    self.assertEqual(r.bags[name], bags[name[:-4] + ".BAG"])

    def test_relay_goes_inside_a_chunked_text(self):
        # A text over one chunk goes in several, each awaiting its reply; a
        # relay that hangs up or resets there is a lost link, not a time limit.
        text = b"Subject: big\n\n" + b"".join(b"%077d\n" % i for i in range(20000))
        bags = {"1.BAG": bagfile(b"a", text), "2.BAG": bagfile(b"b", message(2))}
        rendered = TRACE_C + text.replace(b"\n", b"\r\n")
        ehlo = ["EHLO", "250-relay\r\n250 CHUNKING\r\n"]
        lost = b"lost the connection while waiting for the reply to BDAT"
        for how in ("hangup", "reset"):
            with self.subTest(how):
                r = sendbags(bags, args=("-Csend.conf", "bags"), files={"send.conf": "host 127.0.0.1\n" + ASIS},
                             relay={"replies": [ehlo, ["BDAT", ["", how]]]}, env={"MAILSERVER": None})
                self.assertRun(r, rc=1, out=lines(("1.BAG", b"kept: " + lost), ("2.BAG", b"kept: not tried")) +
                               counts(kept=2))
                # send's line, and QUIT tried on a closed link, never on a reset one.
                said = b"Lost the connection to 127.0.0.1 while waiting for the reply to BDAT.\n"
                self.assertTrue(r.err.endswith(said + (b">>> QUIT\n" if how == "hangup" else b"") +
                                               b"Closing socket.\n"), r)
                n = int(re.search(rb"\r\nBDAT (\d+)\r\n", r.wire).group(1))
                self.assertGreaterEqual(n, 1 << 20)
                self.assertEqual(r.wire, b"EHLO alpha\r\nMAIL FROM:<>\r\nRCPT TO:<a>\r\nBDAT %d\r\n" % n +
                                 rendered[:n], r)
                self.assertEqual(r.bags, bags)

    def test_no_relay_at_all(self):
        r = sendbags({"1.BAG": bagfile(b"a", message(1))}, relay=None)
        self.assertRun(r, rc=1, out=lines(("1.BAG", b"kept: no session with the relay")) + counts(kept=1))
        self.assertIn(b"Couldn't connect to 127.0.0.1 mail server, try again later.\n", r.err)
        self.assertEqual(list(r.bags), ["1.BAG"])

    def test_time_limits_of_the_configuration_file(self):
        bags = {"1.BAG": bagfile(b"a", message(1)), "2.BAG": bagfile(b"b", message(2))}
        conf = {"send.conf": "host 127.0.0.1\ntimeout 1\n" + ASIS}
        cases = [
            # (what, relay, first bag's line, wire after EHLO, end of the transcript)
            ("no reply after the dot", {"final": ""},
             b"kept: timed out waiting for the reply to the end of the message; it may have been delivered",
             transaction(b"a", onwire(1), trace=TRACE_C),
             b">>> DATA\nTimed out waiting for the reply to the end of the message from 127.0.0.1. "
             b"The message may have been delivered: check before sending it again.\nClosing socket.\n"),
            ("no reply to RCPT TO", {"replies": [["RCPT", ""]]},
             b"kept: timed out waiting for the reply to RCPT TO:<a>", b"MAIL FROM:<>\r\nRCPT TO:<a>\r\n",
             b">>> RCPT TO:<a>\nTimed out waiting for the reply to RCPT TO:<a> from 127.0.0.1.\n"
             b"Closing socket.\n"),
        ]
        for what, relay, verdict, wire, err_tail in cases:
            with self.subTest(what):
                relay = dict(relay, timeout=5)
                r = sendbags(bags, args=("-Csend.conf", "bags"), files=conf, relay=relay,
                             env={"MAILSERVER": None})
                self.assertRun(r, rc=1, out=lines(("1.BAG", verdict), ("2.BAG", b"kept: not tried")) +
                               counts(kept=2), wire=b"EHLO alpha\r\n" + wire)
                self.assertTrue(r.err.endswith(err_tail), r)
                self.assertEqual(r.bags, bags)


class Start(Bags):
    def test_nothing_to_do(self):
        cases = [
            ("an empty directory", None),
            ("no bags among other files", "printf x > bags/1.BAD && printf x > bags/2.TMP && "
                                          "printf x > bags/3.bag && printf x > bags/.BAG"),
        ]
        for what, setup in cases:
            with self.subTest(what):
                r = sendbags(setup=setup)  # no relay: any connection would fail the run
                self.assertRun(r, rc=0, out=counts(), err=b"")

    def test_errors_before_the_first_bag(self):
        bag = {"1.BAG": bagfile(b"a", message(1))}
        cases = [
            # (what, arguments, environment, setup, standard error)
            ("no directory and no BAGS", [], {"BAGS": None}, None, b"BAGS variable not set, and no directory given.\n"),
            ("an empty BAGS", [], {"BAGS": ""}, None, b"BAGS variable not set, and no directory given.\n"),
            ("a missing directory", ["nothere"], None, None, b"nothere: No such file or directory\n"),
            ("a missing second directory", ["bags", "nothere"], None, None, b"nothere: No such file or directory\n"),
            ("a file for a directory", ["bags/1.BAG"], None, None, b"bags/1.BAG: Not a directory\n"),
            ("a directory where bags cannot be removed", ["bags"], None,
             "mount --bind bags bags && mount -o remount,bind,ro bags",
             b"bags: delivered bags could not be removed from it: Read-only file system\n"),
            ("a missing configuration file", ["-Cmissing.conf", "bags"], None, None,
             b"missing.conf: No such file or directory\n"),
            ("a configuration error", ["-Csend.conf", "bags"], None, "printf 'prot 25\\n' > send.conf",
             b"send.conf:1: unknown keyword 'prot'; did you mean 'port'?\n"),
            ("a configuration path too long", ["-C" + "x" * 256, "bags"], None, None,
             b"Configuration path too long (at most 255 characters).\n"),
            # Said as the arguments are read, before what comes after them.
            ("a configuration path too long, and no BAGS", ["-C" + "x" * 256], {"BAGS": None}, None,
             b"Configuration path too long (at most 255 characters).\n"),
            ("a configuration path too long before a short one", ["-C" + "x" * 256, "-Cmissing.conf", "bags"], None,
             None, b"Configuration path too long (at most 255 characters).\n"),
        ]
        for what, args, env, setup, err in cases:
            with self.subTest(what):
                r = sendbags(bag, args=args, env=env, setup=setup)  # no relay
                self.assertRun(r, rc=1, out=b"", err=err)
                if "BAGS" not in (env or {}):  # else the harness has no directory to show
                    self.assertEqual(list(r.bags), ["1.BAG"])

    def test_unknown_options_are_ignored(self):
        r = sendbags({"1.BAG": bagfile(b"a", message(1))}, args=("-x", "bags"), relay={})
        self.assertRun(r, rc=0, out=lines(("1.BAG", b"delivered")) + counts(1))
        self.assertTrue(r.err.startswith(b"Unknown option -x; ignored\n"), r)


class OutOfStep(Bags):
    """A line that comes before its command was sent would pass for that
    command's reply: found before a write, or behind a verdict that decides
    a bag, it ends the run with the bag kept, whatever the relay said."""

    STRAY = "250 2.0.0 stray\r\n"
    SAID = (b"127.0.0.1 sent something before it was asked: its replies are out of step with the commands, "
            b"and nothing more is sent to it.")
    MAYBE = b" The message may have been delivered: check before sending it again."
    OUT = b"the relay's replies are out of step"

    def test_the_bag_is_kept(self):
        # far more than goes ahead of the relay; a header of its own, since a
        # message with no empty line is all header, too long to hold
        big = b"Subject: big\n\n" + b"".join(b"%099d\n" % i for i in range(100000))
        bags = {"1.BAG": bagfile(b"a", message(1)), "2.BAG": bagfile(b"b", message(2))}
        mail, rcpt, data = b"MAIL FROM:<>\r\n", b"RCPT TO:<a>\r\n", b"DATA\r\n"
        stray = self.STRAY
        cases = [
            # (point, relay, first bag's line, wire after the greeting, the message may have gone)
            ("after the greeting", {"greeting": "220 ready\r\n" + stray}, b"kept: no session with the relay",
             None, False),
            ("after HELO or EHLO", {"replies": [["HELO", "250 hi\r\n" + stray]]}, b"kept: " + self.OUT, b"", False),
            ("after MAIL FROM", {"replies": [["MAIL", "250 ok\r\n" + stray]]}, b"kept: " + self.OUT, mail, False),
            ("after RCPT TO", {"replies": [["RCPT", "250 ok\r\n" + stray]]}, b"kept: " + self.OUT, mail + rcpt,
             False),
            # A refusal for good is never taken on a line out of step.
            ("after a refused RCPT TO", {"replies": [["RCPT", "550 5.1.1 no\r\n" + stray]]}, b"kept: " + self.OUT,
             mail + rcpt, False),
            ("after 354, the text then refused for now", {"replies": [["DATA", "354 go\r\n" + stray]],
                                                          "final": "451 4.3.0 later\r\n"},
             b"kept: " + self.OUT, mail + rcpt + data, False),
            ("while the text goes out", {"stray_text": [65536, stray], "rcvbuf": 65536}, b"kept: " + self.OUT,
             mail + rcpt + data, False),
            ("behind the text's verdict", {"final": "250 queued\r\n" + stray},
             b"kept: " + self.OUT + b"; it may have been delivered", transaction(b"a", onwire(1)), True),
            ("behind the text's refusal", {"final": "554 5.7.1 spam\r\n" + stray},
             b"kept: " + self.OUT + b"; it may have been delivered", transaction(b"a", onwire(1)), True),
        ]
        conf = {"send.conf": "host 127.0.0.1\ntimeout 30\n" + ASIS}
        for point, relay, verdict, wire, maybe in cases:
            for how in ("default", "file"):
                with self.subTest(point, how=how):
                    planted = dict(bags)
                    if "stray_text" in relay:
                        planted["1.BAG"] = bagfile(b"a", big)
                    relay = dict(relay)
                    hello = b"HELO alpha\r\n"
                    trace = TRACE
                    kw = {}
                    if how == "file":
                        # With PIPELINING the envelope goes in one write: a line behind
                        # a reply inside it is found before the next write, the text.
                        hello = b"EHLO alpha\r\n"
                        if wire in (mail, mail + rcpt):
                            wire = mail + rcpt + data
                        trace = TRACE_C
                        if wire is not None:
                            wire = wire.replace(TRACE, trace)
                        kw = {"args": ("-Csend.conf", "bags"), "files": conf, "env": {"MAILSERVER": None}}
                        relay["replies"] = [["EHLO" + p[4:] if p.startswith("HELO") else p, r]
                                            for p, r in relay.get("replies", [])]
                        if not any(p == "EHLO" for p, _ in relay["replies"]):
                            relay["replies"].append(["EHLO", "250-relay.test\r\n250 PIPELINING\r\n"])
                        # The envelope's replies in one write, as a pipelining
                        # relay gathers them: the line is then waiting when the
                        # text is to go, however fast each reply is read.
                        relay["hold"] = True
                    r = sendbags(planted, relay=relay, **kw)
                    why = "rc=%r out=%r err=%r, %d bytes on the wire" % (r.rc, r.out, r.err, len(r.wire))
                    self.assertIsNone(r.signal, why)
                    self.assertEqual(r.rc, 1, why)
                    self.assertEqual(r.out, lines(("1.BAG", verdict), ("2.BAG", b"kept: not tried")) + counts(kept=2),
                                     why)
                    self.assertEqual(r.bags, planted, why)
                    self.assertTrue(r.err.endswith(self.SAID + (self.MAYBE if maybe else b"") + b"\nClosing socket.\n"),
                                    why)
                    self.assertNotIn(b">>> QUIT", r.err, why)
                    if wire is None:
                        self.assertEqual(r.wire, b"", why)
                    elif "stray_text" in relay:
                        self.assertTrue(r.wire.startswith(hello + wire + trace), why)
                        self.assertLess(len(r.wire), len(hello + wire + trace) + len(big) + 100000, why)
                        self.assertFalse(r.wire.endswith(b"\r\n.\r\n"), why)
                    else:
                        self.assertEqual(r.wire, hello + wire, why)


def chunked(address, n, reset=True):
    """Bag n's transaction in a window: its text as one BDAT LAST, RSET first but for the session's first."""
    chunk = TRACE_C + b"Subject: %d\r\n\r\nbag %d\r\n.dot\r\n" % (n, n)
    return ((b"RSET\r\n" if reset else b"") + b"MAIL FROM:<> SIZE=%d\r\nRCPT TO:<%s>\r\nBDAT %d LAST\r\n"
            % (len(chunk), address, len(chunk)) + chunk)


class Window(Bags):
    """With a configuration file and a relay that offers PIPELINING and
    CHUNKING, each bag's transaction goes in one write, behind those before
    it, up to 32 in flight before their replies are read."""

    EHLO = ["EHLO", "250-relay.test\r\n250-PIPELINING\r\n250-CHUNKING\r\n250 SIZE 10000000\r\n"]
    CONF = {"send.conf": "host 127.0.0.1\ntimeout 30\n" + ASIS}

    def windowed(self, bags, relay, **kw):
        relay = dict(relay, flights=True)
        relay["replies"] = relay.get("replies", []) + [self.EHLO]
        return sendbags(bags, args=("-Csend.conf", "bags"), files=self.CONF, relay=relay, env={"MAILSERVER": None},
                        **kw)

    def test_200_bags_with_refusals_and_a_lost_link(self):
        total, answered = 200, 100  # the relay hangs up once it has answered 100 texts, inside the 4th flight
        name = ["%08x.BAG" % (0x5c679d00 + i) for i in range(total)]
        bags = {name[i]: bagfile(b"u%d" % i, message(i)) for i in range(total)}
        relay = {"replies": [["RCPT TO:<u7>", "550 5.1.1 no such user\r\n"],
                             ["RCPT TO:<u13>", "450 4.2.1 try later\r\n"],
                             ["RCPT TO:<u70>", "550 5.1.1 gone\r\n"]],
                 "text_replies": [["\r\nbag 20\r\n", "554 5.7.1 spam\r\n"], ["\r\nbag 41\r\n", "451 4.3.0 later\r\n"]],
                 "hangup_after": answered}
        r = self.windowed(bags, relay)
        self.assertIsNone(r.signal, r)
        verdict = {7: b"refused: RCPT TO: 550 5.1.1 no such user", 13: b"kept: RCPT TO: 450 4.2.1 try later",
                   70: b"refused: RCPT TO: 550 5.1.1 gone", 20: b"refused: the message: 554 5.7.1 spam",
                   41: b"kept: the message: 451 4.3.0 later",
                   answered: b"kept: lost the connection while waiting for the reply to RSET"}
        for i in range(answered + 1, total):
            verdict[i] = b"kept: lost the connection before the replies to its transaction" if i < 128 else \
                b"kept: not tried"  # 128 went out, in four flights of 32
        out = lines(*[(name[i], verdict.get(i, b"delivered")) for i in range(total)])
        refused = [i for i in verdict if verdict[i].startswith(b"refused")]
        kept = [i for i in verdict if verdict[i].startswith(b"kept")]
        self.assertRun(r, rc=1, out=out + counts(total - len(refused) - len(kept), len(kept), len(refused)))
        # Each bag went to the relay once, or is still here; never both, never neither.
        delivered = [line.strip("<>") for line in r.delivered]
        for i in range(total):
            here = name[i] in r.bags or name[i][:-4] + ".BAD" in r.bags
            self.assertNotEqual(here, delivered.count("u%d" % i) == 1, i)
            self.assertLessEqual(delivered.count("u%d" % i), 1, i)
            self.assertEqual(r.wire.count(b"\r\nbag %d\r\n" % i), 1 if i < 128 else 0, i)
        self.assertEqual(sorted(r.bags), sorted(name[i][:-4] + (".BAD" if i in refused else ".BAG") for i in verdict))
        # Whole flights of transactions came before any of their replies went, 32 at most.
        self.assertEqual([n for n in r.flights if n > 0], [32, 32, 32, answered - 96], r.flights)
        self.assertTrue(r.wire.startswith(b"EHLO alpha\r\n" + chunked(b"u0", 0, False) + chunked(b"u1", 1)), r)
        # The transcript shows each command as its reply is read, in order.
        self.assertEqual(re.findall(rb"\*\*\* [^\n]*: (u\d+)\n", r.err), [b"u%d" % i for i in range(answered)])
        self.assertRegex(r.err, rb">>> BDAT 82 LAST\n>>> RSET\nLost the connection to 127\.0\.0\.1 while waiting for "
                                rb"the reply to RSET\.\n>>> QUIT\nClosing socket\.\n$")

    def test_a_bag_too_large_for_one_chunk_goes_alone_between_windows(self):
        big = b"Subject: big\n\n" + b"".join(b"%099d\n" % i for i in range(11000))  # more than 1 MiB
        bags = {"1.BAG": bagfile(b"a", message(1)), "2.BAG": bagfile(b"big", big), "3.BAG": bagfile(b"c", message(3)),
                "4.BAG": b"#! rmail 1 bad\n", "5.BAG": bagfile(b"e", message(5))}
        r = self.windowed(bags, {"replies": [["RCPT TO:<a>", "550 5.1.1 no\r\n"]]})
        r.bags.pop("2.BAG", None)  # too large to show
        self.assertRun(r, rc=0, out=lines(("1.BAG", b"refused: RCPT TO: 550 5.1.1 no"), ("2.BAG", b"delivered"),
                                          ("3.BAG", b"delivered"),
                                          ("4.BAG", b"refused: malformed: its count is 1, and 0 bytes follow"),
                                          ("5.BAG", b"delivered")) + counts(3, refused=2))
        # The first window's replies are read, NOOP's behind its last, and
        # its refused transaction ended, before the large bag's MAIL FROM goes.
        first = b"EHLO alpha\r\n" + chunked(b"a", 1, False)
        # In several chunks, it goes without SIZE.
        self.assertTrue(r.wire.startswith(first + b"NOOP\r\nRSET\r\nMAIL FROM:<>\r\nRCPT TO:<big>\r\nBDAT "), r)
        self.assertLess(r.err.index(b"*** Email address not accepted: a\n>>> BDAT"), r.err.index(b"RCPT TO:<big>"))
        # The large bag's verdict ended its transaction: no RSET after it.
        self.assertTrue(r.wire.endswith(chunked(b"c", 3, False) + chunked(b"e", 5) + b"NOOP\r\nQUIT\r\n"), r)
        self.assertEqual([n for n in r.flights if n > 0][-1], 2, r.flights)
        self.assertEqual(r.bags, {"1.BAD": bags["1.BAG"], "4.BAD": bags["4.BAG"]})
        self.assertEqual(r.delivered, ["<big>", "<c>", "<e>"])

    def test_replies_out_of_step_keep_the_window(self):
        # A line beyond those asked for, inside the first window: every
        # reply after it passes for the one before, and one is left over.
        bags = {"%d.BAG" % i: bagfile(b"u%d" % i, message(i)) for i in range(1, 41)}
        r = self.windowed(bags, {"replies": [["RCPT TO:<u5>", "250 ok\r\n250 2.0.0 stray\r\n"],
                                             ["RCPT TO:<u6>", "550 no\r\n"]]})
        self.assertIsNone(r.signal, r)
        order = sorted(bags, key=lambda n: int(n[:-4], 16))
        self.assertRun(r, rc=1, out=lines(*[(n, b"kept: " + OutOfStep.OUT + b"; it may have been delivered"
                                             if i < 32 else b"kept: not tried") for i, n in enumerate(order)])
                       + counts(kept=40))
        self.assertEqual(r.bags, bags)
        self.assertTrue(r.err.endswith(OutOfStep.SAID + OutOfStep.MAYBE + b"\nClosing socket.\n"), r)
        self.assertNotIn(b">>> QUIT", r.err)
        self.assertEqual(r.wire.count(b"MAIL FROM"), 32)


if __name__ == "__main__":
    unittest.main()
