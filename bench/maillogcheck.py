#!/usr/bin/env python3
"""Counts in Postfix's log the messages of bench/makequeue.py that its
cleanup took (one "message-id=<q.I.send-bench@example.org>" line each),
waiting a while for the log to catch up, and prints one line:
"once A twice-or-more B missing C stray D" for I in 1..N.
  maillogcheck.py MAILLOG N"""
import collections
import re
import sys
import time

ID = re.compile(r"postfix/cleanup\[\d+\]: \w+: message-id=<q\.(\d+)\.send-bench@example\.org>")


def counts(path):
    try:
        text = open(path, errors="replace").read()
    except FileNotFoundError:
        return collections.Counter()
    return collections.Counter(int(m.group(1)) for m in ID.finditer(text))


def main():
    path, n = sys.argv[1], int(sys.argv[2])
    seen = counts(path)
    # Postfix's log goes through postlogd: the last lines may come late.
    for _ in range(600):
        if sum(seen.values()) >= n:
            break
        time.sleep(0.1)
        seen = counts(path)
    time.sleep(0.5)
    seen = counts(path)
    once = sum(1 for i in range(1, n + 1) if seen[i] == 1)
    more = sum(1 for i in range(1, n + 1) if seen[i] > 1)
    stray = sum(c for i, c in seen.items() if not 1 <= i <= n)
    print("once %d twice-or-more %d missing %d stray %d" % (once, more, n - once - more, stray))


if __name__ == "__main__":
    main()
