#!/usr/bin/env python3
"""What the user's own queue trusts: a file cut short or grown from outside,
a file that is not the user's own, or in a directory others may write to,
is refused and stays where it is, said once; no clock that was wrong when a
message was queued holds it back or keeps it forever."""
import os
import shlex
import unittest

import e2e_queue as q
from e2e import OTHER, WORKED_TIME as T, require_other_user

UP = q.UP


class Trust(q.Queue):
    def place(self, files):
        """The queue holds files alone: {name: bytes}."""
        for n in os.listdir(self.queue):
            os.unlink(os.path.join(self.queue, n))
        for n, data in files.items():
            with open(os.path.join(self.queue, n), "wb") as f:
                f.write(data)

    def refused(self, r, whys):
        """r delivered nothing and said why, once a file, in name order."""
        self.assertEqual((r.rc, r.out, r.wire), (0, b"", b""), r)
        self.assertEqual(r.err, b"".join(b"sendmail: cannot read %s/%s: %s\n" % (self.queue.encode(), n.encode(), why)
                                         for n, why in sorted(whys.items())), r)

    def test_a_file_cut_short_or_grown_is_never_sent(self):
        self.queue_one()
        name, whole, _ = self.only()
        textat = whole.index(b"\n\n") + 2
        length = len(whole) - textat
        header = [0, 12, 13, 40, textat // 2, textat - 2, textat - 1]
        text = [textat, textat + 1, textat + length // 2, len(whole) - 1]
        files, whys = {}, {}
        for cut in header + text:
            n = "%s.cut%04d" % (name, cut)
            files[n] = whole[:cut]
            whys[n] = (b"not a queue file, or one with a line that does not belong" if cut < textat else
                       b"its text is %d bytes, not the %d its Text-Length says: cut short or grown"
                       % (cut - textat, length))
        for more in [b"\n", b"x" * 5000]:
            n = "%s.grown%04d" % (name, len(more))
            files[n] = whole + more
            whys[n] = (b"its text is %d bytes, not the %d its Text-Length says: cut short or grown"
                       % (length + len(more), length))
        self.place(files)
        for t in (T + 60, T + 3600):  # said once a run, and on every run
            self.refused(self.sendmail(["-q"], t=t), whys)
        self.assertEqual(self.queued(), files)

    def test_a_clock_that_was_wrong_holds_nothing_back(self):
        self.queue_one()
        name, whole, msgid = self.only()
        ahead = T + 10 * 365 * 86400
        wrong = whole.replace(b"\nCreated: %d\n" % T, b"\nCreated: %d\n" % ahead).replace(
            b"\nNext-Try: %d\n" % (T + 60), b"\nNext-Try: %d\n" % ahead)
        self.place({name: wrong})
        # Within a day and an hour of the clock it is believed; further, due now.
        r = self.sendmail(["-bp"], t=T + 60)
        self.assertRegex(r.out, rb"(?m)^%s -?\d+s \d+B from <joe@alpha> to <bob@example.org>; tries 1, next now: "
                         % name.encode())
        later = {"replies": [q.EHLO, ["MAIL", "451 4.3.0 later\r\n"]]}
        r = self.sendmail(["-q"], t=T + 60, relay=later)
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
        # Its life counts from the run that first read it, not from ten years on.
        kept = self.queued()[name]
        self.assertIn(b"\nCreated: %d\nNext-Try: %d\nTries: 2\n" % (T + 60, T + 360), kept)
        r = self.sendmail(["-q"], t=T + 60 + 5 * 86400)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.queued(), {}, "expired")
        # Its notice went on the connection that found it expired.
        self.assertEqual(r.bags, {}, r)
        self.assertEqual(r.wire, b"EHLO alpha\r\n" + q.expiry(r.wire, T + 60 + 5 * 86400, b"127.0.0.1 refused MAIL "
                                                                b"FROM: 451 4.3.0 later", q.TEXT) + b"QUIT\r\n", r)

    def test_only_the_users_own_files_go(self):
        require_other_user(self)
        self.queue_one()
        name, whole, _ = self.only()
        queue = shlex.quote(self.queue)
        cases = [
            # (what, shell that changes the queue, why)
            ("another user's file", "chown %d %s/%s" % (OTHER, queue, name), b"owned by uid %d, not by this run's uid 0"
             % OTHER),
            ("writable by its group", "chmod 660 %s/%s" % (queue, name), b"others may write to it (mode 0660)"),
            ("a shared sticky directory", "chmod 1777 %s" % queue,
             b"its directory is not this run's own, or others may write there"),
            ("another user's file planted in a shared sticky directory",
             "chmod 1777 %s && chown %d %s/%s && chmod 644 %s/%s" % (queue, OTHER, queue, name, queue, name),
             b"owned by uid %d, not by this run's uid 0" % OTHER),
            ("a directory of another user's", "chown %d %s" % (OTHER, queue),
             b"its directory is not this run's own, or others may write there"),
            ("not a regular file", "rm %s/%s && mkfifo -m 600 %s/%s" % (queue, name, queue, name),
             b"not a regular file"),
        ]
        for what, change, why in cases:
            with self.subTest(what):
                os.chmod(self.queue, 0o700)
                os.chown(self.queue, 0, 0)
                self.place({name: whole})
                os.chmod(os.path.join(self.queue, name), 0o600)
                r = self.sendmail(["-q"], t=T + 60, setup=change, other_user=True)
                self.refused(r, {name: why})
                self.assertEqual(set(os.listdir(self.queue)), {name})

    def test_a_shared_directory_takes_no_message(self):
        os.makedirs(self.queue)
        os.chmod(self.queue, 0o1777)
        r = self.sendmail(["bob@example.org"], relay={"replies": [q.EHLO, ["MAIL", "451 4.3.0 later\r\n"]]})
        self.assertEqual((r.rc, r.out), (75, b""), r)
        self.assertEqual(r.err, b"sendmail: 127.0.0.1 refused MAIL FROM: 451 4.3.0 later; and it cannot be queued "
                                b"in %s: Operation not permitted\n" % self.queue.encode(), r)
        self.assertEqual(os.listdir(self.queue), [])

    def test_names_with_terminal_controls_are_shown_printable(self):
        self.queue_one()
        name, whole, _ = self.only()
        bad = name + ".\x1b]0;owned\x07\x1b[2J"
        self.place({name: whole, bad: b"junk"})
        r = self.sendmail(["-bp"], t=T)
        self.assertEqual(r.err, b"sendmail: cannot read %s/%s.?]0;owned??[2J: not a queue file, or one with a line "
                         b"that does not belong\n" % (self.queue.encode(), name.encode()), r)
        r = self.sendmail(["-q"], t=T + 60)
        self.assertEqual(r.err, b"sendmail: cannot read %s/%s.?]0;owned??[2J: not a queue file, or one with a line "
                         b"that does not belong\n" % (self.queue.encode(), name.encode()), r)
        self.assertNotIn(b"\x1b", r.err + r.out)


if __name__ == "__main__":
    unittest.main()
