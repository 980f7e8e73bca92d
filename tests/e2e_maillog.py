#!/usr/bin/env python3
"""The mail log: a line for each recipient's outcome and for each message
queued or refused, as the system's log gets them through a /dev/log of the
run's own (syslogsink.py), or in a file (logfile); the sendmail front end
logs by default, send -C and sendbags when asked, send never."""
import os
import re
import shlex
import types
import unittest

import certs
import e2e_auth as auth
import e2e_queue as q
import e2e_spool as spool
from e2e import OTHER, SENDBAGS, WORKED_TIME as T, Case, require_other_user, run

SINK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "syslogsink.py")
LOGGED = 'exec python3 %s "$@"' % SINK
AT_HOME = 'HOME="$PWD" ' + LOGGED  # the sendmail front end's file in the run's own directory
EHLO = q.EHLO
RELAY = "relay=127.0.0.1[127.0.0.1]:25"
MAIL = 2 * 8  # LOG_MAIL
INFO, ERR = 6, 3
LINE = re.compile(rb"^<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d ([\w-]+)\[(\d+)\]: (.*)$")
LATER = ["MAIL", "451 4.3.0 later\r\n"]
# A sent line holds the relay's verdict on the text, which names the message
# at the next hop; the reply to RCPT TO differs, so a line shows which it holds.
QUEUED = "250 2.0.0 Ok: queued as 4Xyz"
TRACED = {"final": QUEUED + "\r\n"}
BDAT = ["EHLO", "250-relay.test\r\n250-PIPELINING\r\n250-CHUNKING\r\n250 SIZE 10000000\r\n"]
PIPELINED = ["EHLO", "250-relay.test\r\n250-PIPELINING\r\n250 SIZE 10000000\r\n"]


def syslogged(r):
    """(priority, ident, text) of each line the run's /dev/log got, the
    queue's ids and the bags' names as ID and BAG."""
    lines = []
    for line in r.files.get("syslog", b"").splitlines():
        m = LINE.match(line)
        assert m, line
        lines.append((int(m.group(1)), m.group(2).decode(), normal(m.group(4))))
    return lines


def normal(text):
    text = re.sub(rb"\b\d+\.\d+\.[0-9a-f]{12}\b", b"ID", text)
    return re.sub(rb"\b[0-9A-Za-z]+\.BAG\b", b"BAG", text).decode()


class Log(q.Queue):
    maxDiff = None

    def logged(self, args, relay=q.UP, t=T, **kw):
        return self.sendmail(args, relay=relay, t=t, shell=LOGGED, **kw)

    def assertLines(self, r, ident, lines, rc=0):
        self.assertEqual(r.rc, rc, r)
        self.assertEqual(syslogged(r), [(MAIL + (ERR if "status=refused" in l else INFO), ident, l) for l in lines], r)


class FirstTry(Log):
    def test_each_outcome_of_the_first_try(self):
        cases = [
            ("sent", dict(TRACED, replies=[EHLO, ["RCPT", "250 2.1.5 ok\r\n"]]),
             ["bob@example.org", "carol@example.org"], 0,
             ["to=<bob@example.org>, from=<joe@alpha>, %s, delay=0, dsn=2.0.0, status=sent (%s)" % (RELAY, QUEUED),
              "to=<carol@example.org>, from=<joe@alpha>, %s, delay=0, dsn=2.0.0, status=sent (%s)" % (RELAY, QUEUED)]),
            ("deferred and queued", {"replies": [EHLO, LATER]}, ["bob@example.org"], 0,
             ["ID: to=<bob@example.org>, from=<joe@alpha>, %s, delay=0, dsn=4.3.0, status=deferred "
              "(127.0.0.1 refused MAIL FROM: 451 4.3.0 later)" % RELAY,
              "ID: from=<joe@alpha>, nrcpt=1, status=queued (127.0.0.1 refused MAIL FROM: 451 4.3.0 later)"]),
            ("no connection", q.DOWN, ["bob@example.org"], 0,
             ["ID: to=<bob@example.org>, from=<joe@alpha>, relay=127.0.0.1, delay=0, dsn=4.4.1, status=deferred "
              "(no connection to 127.0.0.1)",
              "ID: from=<joe@alpha>, nrcpt=1, status=queued (no connection to 127.0.0.1)"]),
            ("bounced: the sender refused for good", {"replies": [EHLO, ["MAIL", "550 5.7.1 not you\r\n"]]},
             ["bob@example.org"], 69,
             ["to=<bob@example.org>, from=<joe@alpha>, %s, delay=0, dsn=5.7.1, status=bounced (550 5.7.1 not you)"
              % RELAY,
              "from=<joe@alpha>, nrcpt=1, status=refused (550 5.7.1 not you)"]),
            ("bounced: the text refused", {"replies": [EHLO], "final": "554 5.6.0 spam\r\n"}, ["bob@example.org"], 69,
             ["to=<bob@example.org>, from=<joe@alpha>, %s, delay=0, dsn=5.6.0, status=bounced (554 5.6.0 spam)"
              % RELAY,
              "from=<joe@alpha>, nrcpt=1, status=refused (554 5.6.0 spam)"]),
            ("partial: one taken, one put off, one refused",
             {"replies": [EHLO, ["RCPT TO:<b@", "451 4.2.0 busy\r\n"], ["RCPT TO:<c@", "550 5.1.1 unknown\r\n"]]},
             ["a@example.org", "b@example.org", "c@example.org"], 0,
             ["to=<a@example.org>, from=<joe@alpha>, %s, delay=0, dsn=2.0.0, status=sent (250 queued)" % RELAY,
              "to=<c@example.org>, from=<joe@alpha>, %s, delay=0, dsn=5.1.1, status=bounced (550 5.1.1 unknown)"
              % RELAY,
              "ID: to=<b@example.org>, from=<joe@alpha>, %s, delay=0, dsn=4.2.0, status=deferred (451 4.2.0 busy)"
              % RELAY,
              "ID: from=<joe@alpha>, nrcpt=1, status=queued (127.0.0.1 put off b@example.org)",
              "notice=BAG, to=<joe@alpha>, nrcpt=1, status=stored",
              "BAG: to=<joe@alpha>, from=<>, %s, delay=0, dsn=2.0.0, status=sent (250 queued)" % RELAY]),
            ("taken by a first transaction, the rest put off in a second",
             dict(TRACED, replies=[EHLO, ["RCPT TO:<b@", ["421 4.3.2 closing\r\n", "close"]]], rcpt_limit=1),
             ["a@example.org", "b@example.org"], 0,
             ["to=<a@example.org>, from=<joe@alpha>, %s, delay=0, dsn=2.0.0, status=sent (%s)" % (RELAY, QUEUED),
              "ID: to=<b@example.org>, from=<joe@alpha>, %s, delay=0, dsn=4.3.2, status=deferred "
              "(127.0.0.1 refused RCPT TO: 421 4.3.2 closing)" % RELAY,
              "ID: from=<joe@alpha>, nrcpt=1, status=queued (127.0.0.1 refused RCPT TO: 421 4.3.2 closing)"]),
            ("a reply of lines and terminal escapes, one printable line",
             {"replies": [EHLO, ["RCPT", "550-5.1.1 no \x1b[2J such\r\n550 5.1.1 user\r\n"]]}, ["bob@example.org"], 67,
             ["to=<bob@example.org>, from=<joe@alpha>, %s, delay=0, dsn=5.1.1, status=bounced "
              "(550 5.1.1 no ?[2J such / user)" % RELAY]),
        ]
        for what, relay, args, rc, lines in cases:
            with self.subTest(what):
                for name in os.listdir(self.queue) if os.path.isdir(self.queue) else []:
                    os.remove(os.path.join(self.queue, name))
                self.assertLines(self.logged(args, relay=relay), "sendmail", lines, rc)

    def test_the_sent_line_holds_the_verdict_on_the_text(self):
        """However the text goes, the sent line holds the reply to its end."""
        cases = [
            # (what, EHLO, the text)
            ("DATA", EHLO, q.TEXT),
            ("BDAT, pipelined with the envelope", BDAT, q.TEXT),
            ("BDAT without PIPELINING", ["EHLO", "250-relay.test\r\n250 CHUNKING\r\n"], q.TEXT),
            ("BDAT in several chunks", BDAT, b"Subject: big\n\n" + (b"x" * 999 + b"\n") * 1100),
        ]
        for what, ehlo, text in cases:
            with self.subTest(what):
                # The last chunk's text holds these; a chunk before it gets 250 ok.
                relay = {"replies": [ehlo, ["RCPT", "250 2.1.5 ok\r\n"]],
                         "text_replies": [["Hello.", QUEUED + "\r\n"], ["xxxx\r\n", QUEUED + "\r\n"]]}
                r = self.logged(["bob@example.org"], relay=relay, stdin=text)
                self.assertLines(r, "sendmail", ["to=<bob@example.org>, from=<joe@alpha>, %s, delay=0, dsn=2.0.0, "
                                                 "status=sent (%s)" % (RELAY, QUEUED)])


class Later(Log):
    def test_each_outcome_of_a_queued_message(self):
        # (what, the relay at -q, its time, the lines)
        cases = [
            ("sent", dict(TRACED, replies=[EHLO, ["RCPT", "250 2.1.5 ok\r\n"]]), T + 60,
             ["ID: to=<bob@example.org>, from=<joe@alpha>, %s, delay=60, dsn=2.0.0, status=sent (%s)"
              % (RELAY, QUEUED)]),
            ("deferred again", {"replies": [EHLO, ["MAIL", "452 4.3.1 full\r\n"]]}, T + 60,
             ["ID: to=<bob@example.org>, from=<joe@alpha>, %s, delay=60, dsn=4.3.1, status=deferred "
              "(127.0.0.1 refused MAIL FROM: 452 4.3.1 full)" % RELAY]),
            ("bounced", {"replies": [EHLO, ["RCPT", "550 5.1.1 gone\r\n"]]}, T + 60,
             ["ID: to=<bob@example.org>, from=<joe@alpha>, %s, delay=60, dsn=5.1.1, status=bounced (550 5.1.1 gone)"
              % RELAY,
              "ID: notice=BAG, to=<joe@alpha>, nrcpt=1, status=stored"]),
            ("no connection", q.DOWN, T + 60,
             ["ID: to=<bob@example.org>, from=<joe@alpha>, relay=127.0.0.1, delay=60, dsn=4.4.1, status=deferred "
              "(no connection to 127.0.0.1)"]),
        ]
        for what, relay, t, lines in cases:
            with self.subTest(what):
                for name in os.listdir(self.queue) if os.path.isdir(self.queue) else []:
                    os.remove(os.path.join(self.queue, name))
                self.queue_one()
                self.assertLines(self.logged(["-q"], relay=relay, t=t), "sendmail", lines,
                                 75 if relay is q.DOWN else 0)

    def test_a_window_of_texts(self):
        """In a window (PIPELINING and CHUNKING), and with each text's end
        read behind the next message's commands (PIPELINING without
        CHUNKING), each message's lines hold the reply to its own text; one
        refused keeps the reply that put it off."""
        for ehlo in (BDAT, PIPELINED):
            with self.subTest(ehlo[1]):
                self.queue_three_and_flush(ehlo)

    def queue_three_and_flush(self, ehlo):
        q.shutil.rmtree(self.queue, True)
        for n, to in enumerate(["bob@example.org", "carol@example.org", "dave@example.org"]):
            self.queue_one(args=(to,), stdin=b"Subject: %d\n\nHello.\n" % n)
        relay = {"replies": [ehlo, ["RCPT", "250 2.1.5 ok\r\n"]],
                 "text_replies": [["Subject: 0", "250 2.0.0 Ok: queued as 1Abc\r\n"],
                                  ["Subject: 1", "451 4.3.0 later\r\n"],
                                  ["Subject: 2", "250 2.0.0 Ok: queued as 3Cde\r\n"]]}
        r = self.logged(["-q"], relay=relay, t=T + 60)
        # The queue goes in the order of its names, which hold a random part
        # when the clock stands still: the lines are compared as a set.
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(sorted(syslogged(r)), sorted((MAIL + INFO, "sendmail", l) for l in [
            "ID: to=<bob@example.org>, from=<joe@alpha>, %s, delay=60, dsn=2.0.0, status=sent "
            "(250 2.0.0 Ok: queued as 1Abc)" % RELAY,
            "ID: to=<carol@example.org>, from=<joe@alpha>, %s, delay=60, dsn=4.3.0, status=deferred "
            "(127.0.0.1 refused the end of the text: 451 4.3.0 later)" % RELAY,
            "ID: to=<dave@example.org>, from=<joe@alpha>, %s, delay=60, dsn=2.0.0, status=sent "
            "(250 2.0.0 Ok: queued as 3Cde)" % RELAY]), r)

    def test_expired(self):
        self.queue_one()
        r = self.logged(["-q"], t=T + 5 * 86400)
        lines = [l for _, _, l in syslogged(r)]
        # What comes of the notice itself is the next lines' to say: queued,
        # it goes on the connection that found the message expired.
        self.assertEqual(lines[:2], [
            "ID: to=<bob@example.org>, from=<joe@alpha>, relay=none, delay=432000, dsn=4.4.7, status=expired "
            "(not delivered within queue_lifetime; the last try: 127.0.0.1 refused MAIL FROM: 451 4.3.0 later)",
            "ID: notice=ID, to=<joe@alpha>, nrcpt=1, status=stored"], r)
        self.assertEqual(self.queued(), {})


class Notices(Case):
    BAG = "mkdir bags && printf '#! rmail 6 u1\\nbag 1\\n' > bags/1.BAG && chmod 600 bags/1.BAG && " \
          "touch -d @%d bags/1.BAG" % (T - 30)

    def test_sendbags_logs_when_asked(self):
        cases = [
            ("not asked", "", None),
            ("syslog on", "syslog on\n", (MAIL + INFO, "sendbags",
                                          "BAG: to=<u1>, from=<>, %s, delay=30, dsn=2.0.0, status=sent (%s)"
                                          % (RELAY, QUEUED))),
            ("in a window", "syslog on\n", (MAIL + INFO, "sendbags",
                                            "BAG: to=<u1>, from=<>, %s, delay=30, dsn=2.0.0, status=sent (%s)"
                                            % (RELAY, QUEUED))),
            ("a facility", "syslog LOG_LOCAL3\n", (19 * 8 + INFO, "sendbags",
                                                   "BAG: to=<u1>, from=<>, %s, delay=30, dsn=2.0.0, status=sent (%s)"
                                                   % (RELAY, QUEUED))),
            ("refused", "syslog on\n", (MAIL + INFO, "sendbags",
                                        "BAG: to=<u1>, from=<>, %s, delay=30, dsn=5.1.1, status=bounced "
                                        "(RCPT TO: 550 5.1.1 gone)" % RELAY)),
        ]
        for what, conf, line in cases:
            with self.subTest(what):
                relay = {"replies": [["RCPT", "550 5.1.1 gone\r\n"]]} if what == "refused" else dict(
                    TRACED, replies=[BDAT] if "window" in what else [], text_replies=[["bag 1", QUEUED + "\r\n"]])
                r = run(["-Csend.conf", "bags"], program=SENDBAGS, relay=relay, setup=self.BAG, fake_time=T,
                        files={"send.conf": "host 127.0.0.1\n" + conf}, shell=LOGGED)
                self.assertEqual(syslogged(r), [line] if line else [], r)


class Spool(Case):
    def test_roots_delivery_of_the_spool(self):
        require_other_user(self)
        shell = spool.ROOT.replace('"$@"', 'python3 %s "$@"' % SINK, 1)
        for what, relay, lines in [
            ("sent", dict(TRACED, replies=[spool.EHLO]),
             ["1.1.aa: to=<bob@example.org>, from=<spooler@example.org>, %s, delay=600, dsn=2.0.0, status=sent "
              "(%s)" % (RELAY, QUEUED)]),
            ("deferred", {"replies": [spool.EHLO, LATER]},
             ["1.1.aa: to=<bob@example.org>, from=<spooler@example.org>, %s, delay=600, dsn=4.3.0, "
              "status=deferred (127.0.0.1 refused MAIL FROM: 451 4.3.0 later)" % RELAY]),
        ]:
            with self.subTest(what):
                r = spool.spoolrun(["-q"], [("1.1.aa", spool.entry(), spool.OWNED)], shell=shell, relay=relay)
                self.assertEqual(syslogged(r), [(MAIL + INFO, "sendmail", l) for l in lines], r)

    def test_a_users_hand_over(self):
        # The user's run, then root's -q, as the spool's callers have it.
        require_other_user(self)
        shell = "exec python3 %s /bin/sh -c %s sh \"$@\"" % (SINK, shlex.quote(spool.HANDED))
        r = run(["bob"], stdin=b"Subject: s\n\nHi\n", program="./sendmail", files={"sysconf": spool.SYSCONF},
                setup=spool.SPOOL + spool.HELPER, shell=shell, all_ids=True, fake_time=T,
                relay=dict(TRACED, replies=[spool.EHLO]))
        self.assertEqual(r.files["received"], b"0\n", r)
        self.assertEqual(syslogged(r), [
            (MAIL + INFO, "sendmail", "ID: from=<spooler>, nrcpt=1, status=queued (handed to the spool)"),
            (MAIL + INFO, "sendmail", "ID: to=<bob@example.org>, from=<spooler@example.org>, %s, delay=0, dsn=2.0.0, "
                                      "status=sent (%s)" % (RELAY, QUEUED))], r)

    def test_roots_log_file_where_a_user_may_write(self):
        """The system's file names a log in a directory others may write
        (sticky, as /tmp): root's run appends only to a regular file of
        its own, of one link, reached through no symbolic link, whatever a
        user laid there."""
        require_other_user(self)
        o = OTHER
        # root's files that a log line must never reach, and the shared directory.
        lay = (" && umask 022 && mkdir -m 1777 shared && mkdir rootdir && echo root > rootdir/mail.log"
               " && echo root > rootonly && chmod 600 rootonly")
        cases = [
            # (what, the user's part, the log's path in the shared directory, logged)
            ("none there yet", "true", "mail.log", True),
            ("a symbolic link to root's file", "ln -s $PWD/rootonly shared/mail.log", "mail.log", False),
            ("a symbolic link to root's directory", "ln -s $PWD/rootdir shared/d", "d/mail.log", False),
            ("a file of hers", "echo hers > shared/mail.log", "mail.log", False),
            ("a hard link to root's file", "ln $PWD/rootonly shared/mail.log", "mail.log", False),
        ]
        shell = spool.ROOT.replace("> maillog 2>&1; exit $rc",
                                   "> maillog 2>&1; { cat rootonly rootdir/mail.log; echo ==; cat shared/mail.log; } > received 2>&1;"
                                   " exit $rc")
        for what, hers, path, logged in cases:
            with self.subTest(what):
                # A hard link to a file of another's is root's to make (fs.protected_hardlinks).
                as_her = hers if "hard" in what else "setpriv --reuid=%d --regid=%d --clear-groups sh -c '%s'" % (
                    o, o, hers)
                conf = spool.SYSCONF.replace("aliases /etc/aliases\n", "aliases /etc/aliases\nlogfile %s/shared/%s\n"
                                             % ("$PWD", path))
                r = spool.spoolrun(["-q"], [("1.1.aa", spool.entry(), spool.OWNED)], shell=shell,
                                   extra=lay + " && sed -i \"s|\\$PWD|$PWD|\" sysconf /etc/send.conf && " + as_her,
                                   conf=conf)
                self.assertEqual((r.rc, r.err), (0, b""), r)
                roots, shared = r.files["received"].split(b"==\n")
                self.assertEqual(roots, b"root\nroot\n", r)
                self.assertEqual(b"1.1.aa: to=<bob@example.org>" in shared, logged, r)


class Programs(Case):
    def test_who_logs_by_default(self):
        text = "host 127.0.0.1\nfrom joe@alpha\n"
        sent = "to=<bob@example.org>, from=<joe@alpha>, %s, delay=0, dsn=2.0.0, status=sent (%s)" % (RELAY, QUEUED)
        cases = [
            ("send", [], "", []),
            ("send -C", ["-Csend.conf"], text, []),
            ("send -C, syslog on", ["-Csend.conf"], text + "syslog\n", [(MAIL + INFO, "send", sent)]),
            ("send -C, syslog LOG_USER", ["-Csend.conf"], text + "syslog LOG_USER\n", [(8 + INFO, "send", sent)]),
            ("sendmail", [], text, [(MAIL + INFO, "sendmail", sent)]),
            ("sendmail, syslog off", [], text + "syslog off\n", []),
            ("sendmail, syslog off in an account's defaults", [], "defaults\nsyslog off\naccount default\n" + text,
             []),
        ]
        for what, args, conf, lines in cases:
            with self.subTest(what):
                program = q.SENDMAIL if what.startswith("sendmail") else None
                files = {"send.conf": conf, "config": conf} if conf else {}
                setup = q.sm.SETUP if program and conf else None
                r = run(args + ["-f", "joe@alpha", "bob@example.org"], stdin=b"Subject: s\n\nHi\n", program=program,
                        relay=dict(TRACED, replies=[EHLO]), files=files, setup=setup, shell=AT_HOME,
                        fake_time=T)  # a still clock: the delay is 0 however slow the run
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(syslogged(r), lines, r)


class LogFile(Log):
    def test_logfile(self):
        path = os.path.join(self.home, "mail.log")
        self.config(q.CONF + "syslog off\nlogfile ~/mail.log\nlogfile_time_format %Y-%m-%d %H:%M\n")
        r = self.logged(["bob@example.org"])
        self.assertEqual(syslogged(r), [], r)
        pid = r"\[(\d+)\]"
        with open(path) as f:
            self.assertRegex(f.read(), r"^1995-03-07 06:03 sendmail%s: to=<bob@example.org>, from=<joe@alpha>, "
                                       r"%s, delay=0, dsn=2\.0\.0, status=sent \(250 queued\)\n$"
                             % (pid, re.escape(RELAY)))
        # msmtp's time by default; a second line is appended.
        self.config(q.CONF + "logfile ~/mail.log\n")
        r = self.logged(["carol@example.org"], relay={"replies": [EHLO, ["RCPT", "550 5.1.1 no\r\n"]]})
        self.assertEqual(r.rc, 67, r)
        with open(path) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[1], r"^Mar 07 06:03:09 sendmail%s: to=<carol@example.org>, " % pid)
        self.assertEqual(len(syslogged(r)), 1, r)  # and to syslog, as by default

    def test_standard_output(self):
        r = run(["-Csend.conf", "-f", "joe@alpha", "bob@example.org"], stdin=b"Hi\n", relay={"replies": [EHLO]},
                fake_time=T, files={"send.conf": "host 127.0.0.1\nlogfile -\nlogfile_time_format x\n"})
        self.assertEqual(r.rc, 0, r)
        self.assertRegex(r.out, rb"\nx send\[\d+\]: to=<bob@example.org>, from=<joe@alpha>, %s, delay=0, "
                                rb"dsn=2\.0\.0, status=sent \(250 queued\)\n" % re.escape(RELAY).encode())


class Secrets(Case):
    MARKER = "m4rker-S3cret-9f2c"

    @classmethod
    def setUpClass(cls):
        certs.make(auth.CERTS)

    def test_no_secret_in_any_line(self):
        for what, script, status in [
            ("taken", auth.relay("PLAIN", secret=self.MARKER), b"status=sent"),
            ("refused, the exchange echoed", auth.relay("PLAIN", secret="another", echo=True), b"status=refused"),
            ("taken, then the message put off", dict(auth.relay("LOGIN", secret=self.MARKER),
                                                     replies=[["EHLO", auth.EHLO % "LOGIN"], LATER]),
             b"status=queued"),
            # A relay that has it may still not put it in the system's log.
            ("taken, and echoed in each reply", dict(auth.relay("PLAIN", secret=self.MARKER), replies=[
                ["EHLO", auth.EHLO % "PLAIN"], ["MAIL", "250 2.1.0 ok %s\r\n" % self.MARKER],
                ["RCPT", "250 2.1.5 ok %s\r\n" % self.MARKER]], final="250 2.0.0 ok %s\r\n" % self.MARKER),
             b"status=sent"),
            ("taken, then refused, echoing it", dict(auth.relay("PLAIN", secret=self.MARKER), replies=[
                ["EHLO", auth.EHLO % "PLAIN"], ["RCPT", "550 5.1.1 %s unknown\r\n" % self.MARKER]]),
             b"status=bounced"),
        ]:
            with self.subTest(what):
                conf = auth.conf("on", secret="password %s\n" % self.MARKER,
                                 extra="from joe@example.org\nlogfile maillog\n")
                r = run(["bob@example.org"], stdin=b"Hi\n", program=q.SENDMAIL, relay=script, hosts=auth.HOSTS,
                        files={"config": conf}, setup=q.sm.SETUP, shell=AT_HOME, env={"MAILSERVER": None})
                logged = r.files.get("syslog", b"") + r.files.get("maillog", b"")
                self.assertIn(status, r.files.get("syslog", b""), r)
                self.assertEqual(len(logged.splitlines()), 2 * len(r.files.get("syslog", b"x").splitlines()), r)
                self.assertNotIn(b"AUTH", logged)
                auth.Secrets.assertNoSecret(self, types.SimpleNamespace(out=logged, err=b"", clear=b"", bags={}),
                                            secret=self.MARKER)


if __name__ == "__main__":
    unittest.main()
