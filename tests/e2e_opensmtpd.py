#!/usr/bin/env python3
"""Against a real OpenSMTPD (tests/opensmtpd.py, in the test's namespaces),
which offers SIZE without CHUNKING and takes at most 100 messages a session:
send -C's message as it delivered it, and the user's queue flushed by one
sendmail -q, each message once."""
import collections
import os
import re
import shutil
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

import e2e_sendmail
import e2e_wire as wire
import opensmtpd
from e2e import HERE, WORKED_TIME, Case, require_server, run

sys.path.insert(0, os.path.join(HERE, "..", "bench"))
import makequeue  # noqa: E402

# What smtpd writes before the text it took: the envelope, its trace field.
PREPENDED = (rb"Return-Path: <joe@alpha>\nDelivered-To: bob@example\.org\n"
             rb"Received: from alpha \(localhost \[127\.0\.0\.1\]\)\n\tby alpha \(OpenSMTPD\) with ESMTP id [0-9a-f]{8}\n"
             rb"\tfor <bob@example\.org>;\n\t[A-Z][a-z]{2}, \d{1,2} [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d \+0000 \(UTC\)\n")
# Its refusal of a session's 101st MAIL, in its log.
CAPPED = 'result="452 4.5.3 Too many recipients: Too many messages sent"'


def sessions(log):
    """How many messages each session of the log gave smtpd, the start's
    probe (which gave none) left out."""
    counts = collections.OrderedDict()
    for session, what in re.findall(r"^([0-9a-f]{16}) smtp (connected|message) ", log, re.M):
        counts[session] = counts.get(session, 0) + (what == "message")
    return [n for n in counts.values()][1:]


class OpenSMTPD(Case):
    maxDiff = None

    def setUp(self):
        super().setUp()
        require_server(self, opensmtpd.missing())

    def delivered(self, r):
        self.assertIn("received", r.files, r)
        return opensmtpd.messages(r.files["received"])

    def test_send_C_messages_arrive_as_sent(self):
        # smtpd keeps the text it took, with LF ends, under its own fields.
        # It refuses a text that does not start with a header field, which
        # send -C sends as it is.
        refused = {"one line": b"5.7.1 Delivery not authorized, message refused: Message is not RFC 2822 compliant"}
        with ThreadPoolExecutor(len(wire.TEXTS)) as pool:
            runs = {what: pool.submit(run, ["-Csend.conf", "-f", "joe@alpha", "bob@example.org"], stdin=text,
                                      shell=wire.shell("file"), files={"send.conf": wire.CONF}, server="opensmtpd",
                                      all_ids=True, fake_time=WORKED_TIME)
                    for what, (text, _) in wire.TEXTS.items()}
        for what, done in runs.items():
            with self.subTest(what):
                r = done.result()
                if what in refused:
                    self.assertEqual(r.rc, 1, r)
                    self.assertIn(b"Article not accepted by server; not posted.\n" + refused[what], r.out)
                    self.assertEqual(self.delivered(r), [], r)
                    continue
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.bags, {}, r)
                (copy,) = self.delivered(r)
                ours = re.match(PREPENDED, copy)
                self.assertIsNotNone(ours, copy[:400])
                (sent,), _ = wire.transactions("send -C", "file", wire.TEXTS[what][0])
                want = sent.msg.replace(b"\r\n", b"\n")
                if b"Message-ID: <MSGID>" in want:
                    msgid = re.search(rb"\n(" + wire.MSGID + rb")\n", copy)
                    self.assertIsNotNone(msgid, copy[:400])
                    want = want.replace(b"Message-ID: <MSGID>", msgid.group(1))
                self.assertEqual(copy[ours.end():], want)

    def flush(self, n):
        """Queues n messages in a user's queue, flushes them with one
        sendmail -q, and checks that each arrived once and none is left."""
        home = tempfile.mkdtemp(prefix="send-opensmtpd-")
        self.addCleanup(shutil.rmtree, home, True)
        config = os.path.join(home, ".config/send/config")
        os.makedirs(os.path.dirname(config))
        with open(config, "w") as f:
            f.write("host 127.0.0.1\nport 25\n")
        queue = os.path.join(home, ".local/state/send/queue")
        os.makedirs(os.path.dirname(queue))
        makequeue.makequeue(queue, config, n)
        r = run(["-q"], program=e2e_sendmail.SENDMAIL, server="opensmtpd", all_ids=True,
                env={"HOME": home, "BAGS": os.path.join(home, "bags"), "MAILSERVER": None})
        log = r.files.get("maillog", b"").decode("latin-1")
        counts = sessions(log)
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), counts)
        got = collections.Counter()
        for text in self.delivered(r):
            msgid = re.search(rb"^Message-ID: <q\.(\d+)\.send-bench@example\.org>$", text, re.M)
            got[int(msgid.group(1)) if msgid else text[:200]] += 1
        missing = [i for i in range(1, n + 1) if i not in got]
        extra = sorted(((k, c) for k, c in got.items() if c > 1 or k not in range(1, n + 1)), key=repr)
        self.assertEqual((len(missing), extra), (0, []), "missing %s..., each session's messages %s" % (
            missing[:5], counts))
        self.assertEqual(os.listdir(queue), [], counts)
        return log, counts

    def test_a_flush_within_one_session(self):
        log, counts = self.flush(50)
        self.assertEqual(counts, [50], log)
        self.assertNotIn(CAPPED, log)

    # smtpd refuses the 101st MAIL of a session with 452; the flush must go
    # on in a new session within the same run.
    def test_a_flush_over_sessions_capped_at_100_messages(self):
        log, counts = self.flush(500)
        self.assertIn(CAPPED, log)

if __name__ == "__main__":
    unittest.main()
