#!/usr/bin/env python3
"""Times sendmail -bp over a queue of COUNT files whose header, as a spool
file's owner may write it, is a mebibyte of short lines with no end: the
seconds it takes to read them all and set them aside. Each file is read
once through, so the time grows with the bytes, not with their square.
Runs the build's send (through a link named sendmail) on a private queue
in a scratch directory of its own; needs nothing else.
  bench/queueheader.py [COUNT...]   (default 10 100)"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SEND = os.path.abspath(os.environ.get("SEND_BIN", os.path.join(HERE, "..", "build", "send")))


def main():
    counts = [int(c) for c in sys.argv[1:]] or [10, 100]
    with tempfile.TemporaryDirectory() as work:
        os.symlink(SEND, os.path.join(work, "sendmail"))
        env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "HOME": work}
        for count in counts:
            queue = os.path.join(work, "queue%d" % count)
            os.mkdir(queue, 0o700)
            for i in range(count):
                with open(os.path.join(queue, "1.%d.aa" % i), "wb") as f:
                    f.write(b"send-queue 2\n" + b"a\n" * (1 << 19))
                os.chmod(os.path.join(queue, "1.%d.aa" % i), 0o600)
            start = time.monotonic()
            subprocess.run([os.path.join(work, "sendmail"), "-bp"], env=dict(env, QUEUE=queue),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
            print("%6d files: %.2f s" % (count, time.monotonic() - start))


if __name__ == "__main__":
    main()
