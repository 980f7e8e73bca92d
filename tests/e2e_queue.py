#!/usr/bin/env python3
"""The sendmail front end's own queue: a message the relay cannot take now
is stored whole, with its envelope and its header's completion, and goes on
a later sendmail -q or the next run, the same bytes as the first try would
have sent. Every run of a case shares one home; the fake clock moves."""
import os
import re
import shlex
import shutil
import tempfile
import time
import unittest

import e2e_sendmail as sm
from e2e import WORKED_TIME as T, Case, run

EHLO = sm.EHLO
SENDMAIL = sm.SENDMAIL
CONF = "host 127.0.0.1\nfrom joe@alpha\n"
TEXT = b"Subject: hi\n\nHello.\n"
UP = {"replies": [EHLO]}
DOWN = {"listen": ["127.0.0.1:26"]}


def date(t):
    return time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(t)).encode()


def utc(t):
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(t)).encode()


def crlf(text):
    return text.replace(b"\n", b"\r\n")


def transaction(recipients, text, msgid, t=T):
    """One transaction of a message first tried at t, its header completed."""
    return (b"MAIL FROM:<joe@alpha> BODY=8BITMIME\r\n" + b"".join(b"RCPT TO:<%s>\r\n" % r for r in recipients) +
            b"DATA\r\nReceived: by alpha; " + date(t) + b"\r\nFrom: joe@alpha\r\nDate: " + date(t) + b"\r\n" +
            b"Message-ID: " + msgid + b"\r\n" + crlf(text) + b".\r\n")


def expiry(wire, t, last, copy, to=b"joe@alpha", recipients=(b"bob@example.org",)):
    """The transaction of an expiry notice sent at t, its Message-ID the one on wire."""
    msgid = re.search(rb"\r\nMessage-ID: (<%d\.\d+\.[0-9a-f]{32}@alpha>)\r\n" % t, wire)
    text = (b"From: MAILER-DAEMON@alpha\nTo: " + to + b"\nDate: " + date(t) + b"\nSubject: undeliverable mail\n\n"
            b"The following address(es) were undeliverable.\n\n" +
            b"".join(b" address: " + r + b"\n reason : not delivered within queue_lifetime; the last try: " + last +
                     b"\n\n" for r in recipients) +
            b"\n --- Message follows: --- (may be truncated if long)\n\n" + copy)
    stuffed = b"".join(b"." + line if line.startswith(b".") else line for line in crlf(text).splitlines(True))
    return (b"MAIL FROM:<> BODY=8BITMIME\r\nRCPT TO:<" + to + b">\r\nDATA\r\nReceived: by alpha; " + date(t) +
            b"\r\nMessage-ID: " + (msgid.group(1) if msgid else b"?") + b"\r\n" + stuffed + b".\r\n")


class Queue(Case):
    maxDiff = None

    def setUp(self):
        super().setUp()
        self.home = tempfile.mkdtemp(prefix="send-queue-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.queue = os.path.join(self.home, ".local/state/send/queue")
        self.bagdir = os.path.join(self.home, "bags")
        self.config(CONF)

    def config(self, text):
        os.makedirs(os.path.join(self.home, ".config/send"), exist_ok=True)
        with open(os.path.join(self.home, ".config/send/config"), "w") as f:
            f.write(text)

    def sendmail(self, args, relay=UP, t=T, stdin=TEXT, **kw):
        env = {"HOME": self.home, "BAGS": self.bagdir, "MAILSERVER": None}
        return run(list(args), stdin=stdin, program=SENDMAIL, relay=relay, fake_time=t, env=env, **kw)

    def queued(self):
        if not os.path.isdir(self.queue):
            return {}
        files = {}
        for n in sorted(os.listdir(self.queue)):
            with open(os.path.join(self.queue, n), "rb") as f:
                files[n] = f.read()
        return files

    def only(self):
        """The one queued file's name, text and Message-ID."""
        files = self.queued()
        self.assertEqual(len(files), 1, files)
        (name, text), = files.items()
        self.assertRegex(name, r"^%d\.\d+\.[0-9a-f]{12}$" % T)
        msgid = re.search(rb"\nMessage-ID-Field: Message-ID: (<%d\.\d+\.[0-9a-f]{32}@alpha>)\n" % T, text)
        self.assertIsNotNone(msgid, text)
        return name, text, msgid.group(1)

    def expect(self, reason, recipients, msgid, tries=1, nexttry=T + 60, done=(), text=TEXT, created=T):
        return (b"send-queue 2\nText-Length: %020d\nCreated: %d\nNext-Try: %d\nTries: %d\nLast-Reason: %s\n"
                % (len(text), created, nexttry, tries, reason) +
                b"Config: %s/.config/send/config\nAccount: default\nSender: joe@alpha\nEnvid: \nRet: \nBody: \n"
                % self.home.encode() +
                b"Received: Received: by alpha; " + date(created) + b"\nFrom-Field: From: joe@alpha\n"
                b"Replace-From: no\nDate-Field: Date: " + date(created) + b"\nMessage-ID-Field: Message-ID: " +
                msgid + b"\nRemove-Bcc: yes\n" + b"".join(b"Recipient: - %s\n" % r for r in recipients) +
                b"".join(b"Done: %s\n" % d for d in done) + b"\n" + text)

    def queue_one(self, relay={"replies": [EHLO, ["MAIL", "451 4.3.0 later\r\n"]]}, args=("bob@example.org",),
                  **kw):
        r = self.sendmail(args, relay=relay, **kw)
        self.assertEqual((r.rc, r.out), (0, b""), r)
        return r


class Deferred(Queue):
    CASES = [
        # (what, relay, conf, reason, whether the first try sent the text whole)
        ("relay down", DOWN, "", b"no connection to 127.0.0.1", False),
        ("421 greeting", {"greeting": "421 4.3.2 busy\r\n"}, "", b"127.0.0.1 refused the greeting: 421 4.3.2 busy",
         False),
        ("451 to MAIL", {"replies": [EHLO, ["MAIL", "451 4.3.0 later\r\n"]]}, "",
         b"127.0.0.1 refused MAIL FROM: 451 4.3.0 later", False),
        ("452 to DATA", {"replies": [EHLO, ["DATA", "452 4.3.1 full\r\n"]]}, "",
         b"127.0.0.1 refused DATA: 452 4.3.1 full", False),
        ("451 to the text", {"replies": [EHLO], "final": "451 4.3.0 try again\r\n"}, "",
         b"127.0.0.1 refused the end of the text: 451 4.3.0 try again", True),
        ("a hang-up before the verdict", {"replies": [EHLO], "final": None}, "",
         b"lost the connection waiting for the reply to the end of the message from 127.0.0.1; "
         b"the message may have been delivered", True),
        ("a time limit", {"greeting": "", "timeout": 10}, "timeout 1\n",
         b"timed out waiting for the greeting from 127.0.0.1", False),
    ]

    def check_first(self, relay, conf, reason, whole):
        self.config(CONF + conf)
        shutil.rmtree(self.queue, True)
        r = self.queue_one(relay=relay)
        name, text, msgid = self.only()
        self.assertEqual(r.err, b"", r)  # queued is success
        self.assertEqual(text, self.expect(reason, [b"bob@example.org"], msgid))
        sent = b"EHLO alpha\r\n" + transaction([b"bob@example.org"], TEXT, msgid) + b"QUIT\r\n"
        if whole:
            self.assertTrue(r.wire.startswith(sent[:-len(b"QUIT\r\n")]), r)
        return msgid, sent

    def test_sendmail_q_delivers_what_was_put_off(self):
        for what, relay, conf, reason, whole in self.CASES:
            with self.subTest(what):
                msgid, sent = self.check_first(relay, conf, reason, whole)
                r = self.sendmail(["-q"], t=T + 60)
                self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
                self.assertEqual(r.wire, sent, r)
                self.assertEqual(self.queued(), {})

    def test_the_next_run_delivers_it_after_its_own(self):
        own = b"Message-ID: <own@alpha>\nSubject: mine\n\nMine.\n"
        for what, relay, conf, reason, whole in self.CASES:
            with self.subTest(what):
                msgid, sent = self.check_first(relay, conf, reason, whole)
                r = self.sendmail(["carol@example.org"], t=T + 60, stdin=own)
                self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
                mine = (b"MAIL FROM:<joe@alpha> BODY=8BITMIME\r\nRCPT TO:<carol@example.org>\r\nDATA\r\n"
                        b"Received: by alpha; " + date(T + 60) + b"\r\nFrom: joe@alpha\r\nDate: " + date(T + 60) +
                        b"\r\n" + crlf(own) + b".\r\n")
                self.assertEqual(r.wire, b"EHLO alpha\r\n" + mine + sent[len(b"EHLO alpha\r\n"):], r)
                self.assertEqual(self.queued(), {})

    def test_a_relative_configuration_path(self):
        # Queued from one directory, delivered by sendmail -q run from another.
        with open(os.path.join(self.home, "mine.conf"), "w") as f:
            f.write(CONF)
        self.queue_one(args=["-C", "mine.conf", "bob@example.org"], shell='cd %s && exec "$@"' % shlex.quote(self.home))
        name, text, msgid = self.only()
        self.assertIn(b"\nConfig: %s/mine.conf\n" % self.home.encode(), text)
        r = self.sendmail(["-q"], t=T + 60)
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
        self.assertEqual(r.wire, b"EHLO alpha\r\n" + transaction([b"bob@example.org"], TEXT, msgid) + b"QUIT\r\n")
        self.assertEqual(self.queued(), {})


class Recipients(Queue):
    def test_one_recipient_put_off_among_accepted_ones(self):
        relay = {"replies": [EHLO, ["RCPT TO:<b>", "451 4.2.0 b later\r\n"], ["RCPT TO:<c>", "550 5.1.1 no c\r\n"]]}
        r = self.sendmail(["a", "b", "c"], relay=relay)
        name, text, msgid = self.only()
        self.assertEqual((r.rc, r.out), (0, b""), r)
        # b waits, which is no failure: c's refusal alone is told.
        self.assertEqual(r.err, b"sendmail: 127.0.0.1 refused c: 550 5.1.1 no c\n", r)
        self.assertEqual(text, self.expect(b"127.0.0.1 put off b", [b"b"], msgid))
        first, notice = r.wire.split(b".\r\nMAIL FROM:<>", 1)
        self.assertEqual(first + b".\r\n", b"EHLO alpha\r\n" + transaction([b"a", b"b", b"c"], TEXT, msgid))
        # Today's notice names c alone: b is not refused, it waits.
        self.assertRegex(notice, rb"^ BODY=8BITMIME\r\nRCPT TO:<joe@alpha>\r\nDATA\r\n")
        self.assertIn(b"550 5.1.1 no c", notice)
        self.assertNotIn(b"<b>", notice)
        r = self.sendmail(["-q"], t=T + 60)
        # The notices' directory exists now: -q counts them first.
        self.assertEqual((r.rc, r.err), (0, b"sendmail: 0 delivered, 0 kept, 0 refused, 0 skipped\n"), r)
        self.assertEqual(r.wire, b"EHLO alpha\r\n" + transaction([b"b"], TEXT, msgid) + b"QUIT\r\n")
        self.assertEqual(self.queued(), {})

    def test_those_a_first_transaction_delivered_are_not_queued_with_the_rest(self):
        # The relay takes one recipient a transaction; the second
        # transaction, for b, ends when the relay closes: a failure for now
        # that queues b, never a, whose text the first one took.
        relay = {"replies": [EHLO, ["RCPT TO:<b>", ["421 4.3.2 closing\r\n", "close"]]], "rcpt_limit": 1}
        r = self.sendmail(["a", "b"], relay=relay)
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
        self.assertEqual(r.delivered, ["<a>"], r)
        name, text, msgid = self.only()
        self.assertEqual(r.wire, b"EHLO alpha\r\n" + transaction([b"a", b"b"], TEXT, msgid) +
                         b"MAIL FROM:<joe@alpha> BODY=8BITMIME\r\nRCPT TO:<b>\r\nDATA\r\n", r)
        self.assertIn(b"\nRecipient: - b\n", text)
        self.assertNotIn(b"\nRecipient: - a\n", text)

    def test_a_recipient_accepted_on_a_retry_while_another_waits(self):
        self.queue_one(args=("a", "b"))
        name, _, msgid = self.only()
        relay = {"replies": [EHLO, ["RCPT TO:<b>", "452 4.2.2 b full\r\n"]]}
        r = self.sendmail(["-q"], t=T + 60, relay=relay)
        self.assertEqual((r.rc, r.out), (0, b""), r)
        self.assertEqual(r.wire, b"EHLO alpha\r\n" + transaction([b"a", b"b"], TEXT, msgid) + b"QUIT\r\n")
        self.assertEqual(self.queued(), {name: self.expect(b"452 4.2.2 b full", [b"b"], msgid, tries=2,
                                                           nexttry=T + 60 + 300, done=[b"a 250 ok"])})
        r = self.sendmail(["-q"], t=T + 360)
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
        self.assertEqual(r.wire, b"EHLO alpha\r\n" + transaction([b"b"], TEXT, msgid) + b"QUIT\r\n")
        self.assertEqual(self.queued(), {})


class Timing(Queue):
    def test_retries_at_growing_intervals(self):
        self.queue_one()
        name, _, msgid = self.only()
        steps = [
            # (when, relay, reason recorded (None: not due, not tried), tries, next try)
            (T + 59, UP, None, 1, T + 60),
            (T + 60, {"replies": [EHLO, ["MAIL", "451 4.3.0 second\r\n"]]},
             b"127.0.0.1 refused MAIL FROM: 451 4.3.0 second", 2, T + 60 + 300),
            (T + 359, UP, None, 2, T + 360),
            (T + 360, DOWN, b"no connection to 127.0.0.1", 3, T + 360 + 900),
            (T + 1260, {"replies": [EHLO, ["RCPT", "451 4.3.0 fourth\r\n"]]}, b"451 4.3.0 fourth", 4, T + 1260 + 1800),
            (T + 3060, {"replies": [EHLO], "final": "421 4.3.0 fifth\r\n"},
             b"127.0.0.1 refused the end of the text: 421 4.3.0 fifth", 5, T + 3060 + 3600),
            (T + 6660, {"greeting": "421 4.3.2 sixth\r\n"}, b"127.0.0.1 refused the greeting: 421 4.3.2 sixth", 6,
             T + 6660 + 3600),
        ]
        reason = b"127.0.0.1 refused MAIL FROM: 451 4.3.0 later"
        for when, relay, why, tries, nexttry in steps:
            with self.subTest(when - T):
                r = self.sendmail(["-q", "--due"], t=when, relay=relay)
                self.assertEqual(r.out, b"", r)
                if why is None:
                    self.assertEqual((r.rc, r.err, r.wire), (0, b"", b""), r)
                else:
                    self.assertEqual(r.rc, 75 if relay is DOWN or "greeting" in relay else 0, r)
                    reason = why
                self.assertEqual(self.queued(), {name: self.expect(reason, [b"bob@example.org"], msgid, tries=tries,
                                                                   nexttry=nexttry)})

    def test_expiry_after_queue_lifetime(self):
        cases = [
            # (what, conf, its lifetime)
            ("the default, 5 days", "", 5 * 86400),
            ("queue_lifetime 2h", "queue_lifetime 2h\n", 7200),
            ("queue_lifetime 30, shorter than the first interval", "queue_lifetime 30\n", 30),
        ]
        for what, conf, lifetime in cases:
            with self.subTest(what):
                self.config(CONF + conf)
                shutil.rmtree(self.queue, True)
                self.queue_one()
                name, text, msgid = self.only()
                # The next try is no later than the end of its lifetime.
                self.assertIn(b"\nNext-Try: %d\n" % min(T + 60, T + lifetime), text)
                last = b"127.0.0.1 refused MAIL FROM: 451 4.3.0 later"
                if lifetime > 60:
                    last = b"127.0.0.1 refused MAIL FROM: 451 4.3.0 not yet"
                    r = self.sendmail(["-q"], t=T + lifetime - 1,
                                      relay={"replies": [EHLO, ["MAIL", "451 4.3.0 not yet\r\n"]]})
                    self.assertEqual(r.rc, 0, r)
                    self.assertEqual(self.queued(), {name: self.expect(last, [b"bob@example.org"], msgid, tries=2,
                                                                       nexttry=T + lifetime)})
                r = self.sendmail(["-q"], t=T + lifetime)
                self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
                # Its notice goes on the connection that found it, from the null sender.
                self.assertEqual(r.wire, b"EHLO alpha\r\n" + expiry(r.wire, T + lifetime, last, TEXT) + b"QUIT\r\n", r)
                self.assertEqual(self.queued(), {})
                self.assertEqual(r.bags, {})

    def test_expiry_while_the_relay_stays_down(self):
        self.config(CONF + "queue_lifetime 2h\n")
        self.queue_one(relay=DOWN)
        r = self.sendmail(["-q"], t=T + 7200, relay=DOWN)
        self.assertEqual((r.rc, r.out), (75, b""), r)
        self.assertEqual(self.queued(), {})
        self.assertEqual(len(r.bags), 1, r)
        self.assertIn(b"not delivered within queue_lifetime; the last try: no connection to 127.0.0.1",
                      list(r.bags.values())[0])

    def test_an_expiry_notice_names_the_host_however_the_try_failed(self):
        # A run that cannot connect, or has no relay to try, names the notice
        # as one that connects would: from the host's mail name.
        for what, conf in (("the relay down", CONF), ("no relay named", "from joe@alpha\n")):
            with self.subTest(what):
                shutil.rmtree(self.queue, True)
                shutil.rmtree(self.bagdir, True)
                self.config(CONF + "queue_lifetime 2h\n")
                self.queue_one(relay=DOWN, mailname="mx.example.net\n")
                self.config(conf + "queue_lifetime 2h\n")
                r = self.sendmail(["-q"], t=T + 7200, relay=DOWN, mailname="mx.example.net\n")
                self.assertEqual((r.rc, r.out), (75, b""), r)
                self.assertEqual(len(r.bags), 1, r)
                self.assertIn(b"\nFrom: mailer-daemon@mx.example.net\n", list(r.bags.values())[0], r)

    def test_queue_off(self):
        self.config(CONF + "queue off\n")
        r = self.sendmail(["bob@example.org"], relay={"replies": [EHLO, ["MAIL", "451 4.3.0 later\r\n"]]})
        self.assertEqual((r.rc, r.out, r.err),
                         (75, b"", b"sendmail: 127.0.0.1 refused MAIL FROM: 451 4.3.0 later\n"), r)
        self.assertFalse(os.path.exists(self.queue))


class Interrupted(Queue):
    # The relay holds its reply to the text until the file go exists; the
    # shell waits for held, then does what a case says.
    HOLD = ["Subject:", "held", "go"]
    WAIT = 'while [ ! -e held ] && kill -0 $pid; do sleep 0.05; done; '

    def test_a_hang_up_while_a_queued_message_goes(self):
        self.queue_one()
        name, _, msgid = self.only()
        r = self.sendmail(["-q"], t=T + 60, relay={"replies": [EHLO], "final": None})
        # A link lost is said, and fails the run: the next one tries again.
        self.assertEqual((r.rc, r.out), (75, b""), r)
        self.assertRegex(r.err, rb"^sendmail: \S+/config: lost the connection waiting for the reply to the end of "
                                rb"the message from 127\.0\.0\.1; the message may have been delivered\n$")
        self.assertEqual(r.wire, b"EHLO alpha\r\n" + transaction([b"bob@example.org"], TEXT, msgid), r)
        reason = (b"lost the connection waiting for the reply to the end of the message from 127.0.0.1; "
                  b"the message may have been delivered")
        self.assertEqual(self.queued(), {name: self.expect(reason, [b"bob@example.org"], msgid, tries=2,
                                                           nexttry=T + 60 + 300)})

    def test_kill_9_during_delivery(self):
        self.queue_one()
        name, text, msgid = self.only()
        shell = '"$@" & pid=$!; ' + self.WAIT + 'kill -9 $pid; wait $pid; touch go; exit 0'
        r = self.sendmail(["-q"], t=T + 60, relay={"replies": [EHLO], "hold_text": self.HOLD}, shell=shell)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.queued(), {name: text}, "left as it was")
        r = self.sendmail(["-q"], t=T + 60)
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
        self.assertEqual(r.wire, b"EHLO alpha\r\n" + transaction([b"bob@example.org"], TEXT, msgid) + b"QUIT\r\n")
        self.assertEqual(self.queued(), {})

    def test_two_queue_runs_at_once(self):
        texts = [b"Subject: one\n\nOne.\n", b"Subject: two\n\nTwo.\n"]
        for text in texts:
            self.queue_one(stdin=text)
        files = self.queued()
        ids = [re.search(rb"Message-ID-Field: Message-ID: (\S+)\n", files[n]).group(1) for n in sorted(files)]
        texts = [files[n].split(b"\n\n", 1)[1] for n in sorted(files)]
        # The first holds the files it took while the second runs whole:
        # the first text's verdict is held with the second's envelope sent
        # behind it, so the second run finds both taken.
        shell = '"$@" & pid=$!; ' + self.WAIT + '"$@" 2>second.err; touch go; wait $pid'
        r = self.sendmail(["-q"], t=T + 60, relay={"replies": [EHLO], "hold_text": self.HOLD, "connections": 2},
                          shell=shell)
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
        both = b"".join(transaction([b"bob@example.org"], text, msgid) for text, msgid in zip(texts, ids))
        self.assertEqual(sorted(r.wires), sorted([b"EHLO alpha\r\n" + both + b"QUIT\r\n", b"EHLO alpha\r\nQUIT\r\n"]), r)
        self.assertEqual(self.queued(), {})


class Now(Queue):
    """sendmail -q takes every message now; -q --due, the timers' form, only
    those due, and what waits for the same account along with them."""
    OTHER = "account default\n" + CONF + "\naccount other\nhost 127.0.0.1\nfrom joe@alpha\n"

    def put_off(self, args=("bob@example.org",), t=T, until=T + 3600, text=TEXT):
        """A message queued at t with the relay down, its next try moved to until."""
        before = set(self.queued())
        self.queue_one(relay=DOWN, args=args, t=t, stdin=text)
        name, = set(self.queued()) - before
        path = os.path.join(self.queue, name)
        with open(path, "rb") as f:
            data = f.read()
        data = re.sub(rb"\nNext-Try: \d+\n", b"\nNext-Try: %d\n" % until, data, count=1)
        with open(path, "wb") as f:
            f.write(data)
        return name, data, re.search(rb"\nMessage-ID-Field: Message-ID: (\S+)\n", data).group(1)

    def test_a_plain_q_delivers_what_waits_an_hour_the_due_form_does_not(self):
        for args, goes in ((["-q", "--due"], False), (["-q"], True), (["-q30m"], True)):
            with self.subTest(args):
                shutil.rmtree(self.queue, True)
                name, data, msgid = self.put_off()
                r = self.sendmail(args, t=T + 120)
                self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
                if goes:
                    self.assertEqual(r.wire, b"EHLO alpha\r\n" + transaction([b"bob@example.org"], TEXT, msgid) +
                                     b"QUIT\r\n", r)
                    self.assertEqual(self.queued(), {})
                else:
                    self.assertEqual(r.wire, b"", "no connection for nothing due")
                    self.assertEqual(self.queued(), {name: data})

    def test_what_waits_for_the_same_account_goes_along(self):
        one, two = b"Subject: one\n\nOne.\n", b"Subject: two\n\nTwo.\n"
        cases = [
            # (what, the run's arguments, its time, whether the other account's goes)
            ("the due form, one due", ["-q", "--due"], T + 60, False),
            ("a message of its own", ["carol@example.org"], T + 30, False),
        ]
        self.config(self.OTHER)
        for what, args, t, other in cases:
            with self.subTest(what):
                shutil.rmtree(self.queue, True)
                _, _, due = self.put_off(until=T + 60, text=one)
                _, _, later = self.put_off(t=T + 1, text=two)
                name, data, _ = self.put_off(args=("-a", "other", "dave@example.org"), t=T + 2)
                own = b"Message-ID: <own@alpha>\nSubject: mine\n\nMine.\n"
                r = self.sendmail(args, t=t, stdin=own)
                self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
                mine = b""
                if args[0] != "-q":
                    mine = (b"MAIL FROM:<joe@alpha> BODY=8BITMIME\r\nRCPT TO:<carol@example.org>\r\nDATA\r\n"
                            b"Received: by alpha; " + date(t) + b"\r\nFrom: joe@alpha\r\nDate: " + date(t) +
                            b"\r\n" + crlf(own) + b".\r\n")
                self.assertEqual(r.wire, b"EHLO alpha\r\n" + mine + transaction([b"bob@example.org"], one, due) +
                                 transaction([b"bob@example.org"], two, later, T + 1) + b"QUIT\r\n", r)
                self.assertEqual(self.queued(), {name: data}, "another account's waits for its time")

    def test_what_the_run_puts_off_waits_for_its_next_try(self):
        name, _, later = self.put_off(t=T - 10)
        r = self.sendmail(["a", "b"], relay={"replies": [EHLO, ["RCPT TO:<b>", "451 4.2.0 b later\r\n"]]})
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
        files = self.queued()
        self.assertNotIn(name, files, "the one that waited went along")
        (mine, data), = files.items()
        msgid = re.search(rb"\nMessage-ID-Field: Message-ID: (\S+)\n", data).group(1)
        self.assertEqual(r.wire, b"EHLO alpha\r\n" + transaction([b"a", b"b"], TEXT, msgid) +
                         transaction([b"bob@example.org"], TEXT, later, T - 10) + b"QUIT\r\n", r)
        self.assertEqual(data, self.expect(b"127.0.0.1 put off b", [b"b"], msgid), "tried once, not again at once")


class Listing(Queue):
    def test_a_full_disk(self):
        queue = shlex.quote(self.queue)
        setup = "mkdir -p %s && mount -t tmpfs -o size=8k,mode=0700 tmpfs %s" % (queue, queue)
        shell = '"$@"; rc=$?; ls -A %s >%s; exit $rc' % (queue, shlex.quote(os.path.join(self.home, "left")))
        stdin = b"Subject: big\n\n" + b"0123456789abcdef" * 4096
        r = self.sendmail(["bob@example.org"], relay={"replies": [EHLO, ["MAIL", "451 4.3.0 later\r\n"]]},
                          stdin=stdin, setup=setup, shell=shell)
        self.assertEqual((r.rc, r.out), (75, b""), r)
        self.assertEqual(r.err, b"sendmail: 127.0.0.1 refused MAIL FROM: 451 4.3.0 later; and it cannot be queued "
                         b"in %s: No space left on device\n" % self.queue.encode(), r)
        with open(os.path.join(self.home, "left"), "rb") as f:
            self.assertEqual(f.read(), b"", "not even a temporary file")

    def test_bp_lists_notices_and_queued_messages(self):
        # A notice that could not go stays a bag; then a message is put off.
        r = self.sendmail(["a", "c"], relay={"replies": [EHLO, ["RCPT TO:<c>", "550 5.1.1 no c\r\n"],
                                                         ["MAIL FROM:<>", "451 4.3.0 not now\r\n"]]})
        self.assertEqual(len(r.bags), 1, r)
        bag, = r.bags
        self.queue_one()
        name, _, _ = self.only()
        # Not due yet: its next try's time (once due, "now").
        r = self.sendmail(["-bp"], t=T + 30, relay=None)
        self.assertEqual((r.rc, r.err), (0, b""), r)
        self.assertEqual(r.out, b"%s/%s\n1 stored notices in %s\n" % (self.bagdir.encode(), bag.encode(),
                                                                        self.bagdir.encode()) +
                         b"%s 30s 20B from <joe@alpha> to <bob@example.org>; tries 1, next %s: "
                         b"127.0.0.1 refused MAIL FROM: 451 4.3.0 later\n1 queued messages in %s\n"
                         % (name.encode(), utc(T + 60), self.queue.encode()), r)


class Notices(Queue):
    # A header with a Bcc field, lines that need stuffing and a CR LF end.
    TEXT = b"To: bob@example.org\nBcc: hidden@example.org\nSubject: hi\n\n.dot\nHello.\r\nBye.\n"
    COPY = b"To: bob@example.org\nSubject: hi\n\n.dot\nHello.\r\nBye.\n"
    FOLLOWS = b" --- Message follows: --- (may be truncated if long)\n\n"

    def test_a_refusal_on_a_retry_gets_the_first_try_s_notice(self):
        # What the first try would store, its notice not taken by the relay...
        hidden = ["RCPT TO:<hidden@example.org>", "550 5.1.1 no such user\r\n"]
        r = self.sendmail(["-t"], stdin=self.TEXT, t=T + 60,
                          relay={"replies": [EHLO, hidden, ["MAIL FROM:<>", "451 4.3.0 not now\r\n"]]})
        self.assertEqual((r.rc, len(r.bags)), (0, 1), r)
        today, = r.bags.values()
        self.assertNotIn(b"Bcc", today)
        shutil.rmtree(self.bagdir)
        # ... is what a retry of the queued message stores.
        self.queue_one(args=["-t"], stdin=self.TEXT, relay={"replies": [EHLO], "final": "451 4.3.0 later\r\n"})
        r = self.sendmail(["-q"], t=T + 60, relay={"replies": [EHLO, hidden]})
        self.assertEqual((r.rc, r.err), (0, b""), r)
        self.assertEqual(list(r.bags.values()), [today])
        self.assertEqual(self.queued(), {})

    def test_the_copy_in_an_expiry_notice(self):
        self.config(CONF + "queue_lifetime 1m\n")
        self.queue_one(args=["-t"], stdin=self.TEXT)
        r = self.sendmail(["-q"], t=T + 60)
        self.assertEqual((r.rc, r.bags, self.queued()), (0, {}, {}), r)
        # Not sent: the copy has LF line ends, as a first try's copy of a text
        # it did not send, and no Bcc; the notice's own text then goes as any.
        copy = self.COPY.replace(b"\r\n", b"\n")
        self.assertEqual(r.wire, b"EHLO alpha\r\n" + expiry(r.wire, T + 60, b"127.0.0.1 refused MAIL FROM: 451 4.3.0 "
                                                           b"later", copy,
                                                           recipients=(b"bob@example.org", b"hidden@example.org"))
                         + b"QUIT\r\n", r)


if __name__ == "__main__":
    unittest.main()
