#!/usr/bin/env python3
"""A user's own queue as the system's callers leave it: cron's run with no
HOME finds the home in the password entry. Whole wire texts."""
import os
import shlex
import unittest

import e2e_queue as q
from e2e import WORKED_TIME as T

# As cron starts the mailer: PATH alone (the fixed clock and the
# sanitizers' settings pass too); the password entry names the home.
CRON = ('exec env -i PATH=/usr/bin:/bin LD_PRELOAD="$LD_PRELOAD" FAKE_TIME="$FAKE_TIME" '
        'ASAN_OPTIONS="$ASAN_OPTIONS" UBSAN_OPTIONS="$UBSAN_OPTIONS" "$@"')


def homed(home):
    """Setup shell text: root's password entry names home."""
    return ("awk -F: -v OFS=: -v h=%s '$1 == \"root\" { $6 = h } { print }' /etc/passwd > passwd && "
            "cat passwd > /etc/passwd" % shlex.quote(home))


class Cron(q.Queue):
    def test_a_run_with_only_path_queues_into_the_home(self):
        r = self.sendmail(["bob@example.org"], relay=q.DOWN, shell=CRON, setup=homed(self.home))
        self.assertEqual((r.rc, r.out), (0, b""), r)
        name, text, msgid = self.only()
        self.assertEqual(text, self.expect(b"no connection to 127.0.0.1", [b"bob@example.org"], msgid))
        r = self.sendmail(["-q"], t=T + 60, shell=CRON, setup=homed(self.home))
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
        self.assertEqual(r.wire, b"EHLO alpha\r\n" + q.transaction([b"bob@example.org"], q.TEXT, msgid) + b"QUIT\r\n")
        self.assertEqual(self.queued(), {})


if __name__ == "__main__":
    unittest.main()
