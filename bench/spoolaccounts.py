#!/usr/bin/env python3
"""Times root's sendmail -q over a spool that one user filled with files
each naming a different account that does not exist, and one file of
another user's after them: the seconds until that other message is
delivered, for each count of files. A run of one pass over the spool grows
with the count, not with its square. Runs the build's send in the tests'
private namespaces (needs root), against their scripted relay on loopback.
  bench/spoolaccounts.py [COUNT...]   (default 100 400 1600 6400)"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import e2e  # noqa: E402
import e2e_spool as sp  # noqa: E402

# The files, made inside the namespace: COUNT of the first user's, each
# with an account of its own, then the other user's ready file.
MAKE = """import os, sys
count = int(sys.argv[1])
bad = open('bad', 'rb').read()
for i in range(count):
    p = '/var/spool/send/1.%06d.aa' % i
    open(p, 'wb').write(bad.replace(b'Account: x', b'Account: nosuch%d' % i))
    os.chown(p, {other}, {group}); os.chmod(p, 0o640)
p = '/var/spool/send/2.0.bb'
open(p, 'wb').write(open('good', 'rb').read())
os.chown(p, {stranger}, {group}); os.chmod(p, 0o640)
""".format(other=e2e.OTHER, group=sp.GROUP, stranger=sp.STRANGER)
# The run timed alone, from inside the namespace.
TIMED = 'start=$(date +%s.%N); ' + sp.ROOT.replace('"$@"; rc=$?;', '"$@"; rc=$?; end=$(date +%s.%N); '
                                                   'echo "$start $end" >received;', 1)


def once(count):
    good = sp.ready(0).replace(b"\nUid: %d\n" % e2e.OTHER, b"\nUid: %d\n" % sp.STRANGER)
    files = {"sysconf": sp.SYSCONF, "make.py": MAKE, "bad": sp.entry(fields="Account: x\n").decode("latin-1"),
             "good": good.decode("latin-1")}
    r = e2e.run(["-q"], program="./sendmail", files=files, setup=sp.SPOOL + " && python3 make.py %d" % count,
                shell=TIMED, all_ids=True, fake_time=e2e.WORKED_TIME, relay={"replies": [sp.EHLO]}, timeout=3600)
    if b"RCPT TO:<u0@example.org>" not in r.wire:
        raise SystemExit("bench: the other user's message did not go at %d files: %r" % (count, r))
    start, end = (float(x) for x in r.files["received"].split())
    return end - start, len(r.bags)


def main():
    counts = [int(a) for a in sys.argv[1:]] or [100, 400, 1600, 6400]
    if os.geteuid() != 0:
        raise SystemExit("bench: run as root (the spool's users are mapped into a namespace)")
    print("%8s %10s %8s" % ("files", "seconds", "notices"))
    for n in counts:
        seconds, notices = once(n)
        print("%8d %10.2f %8d" % (n, seconds, notices), flush=True)


if __name__ == "__main__":
    main()
