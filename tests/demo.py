#!/usr/bin/env python3
"""The quick-start demo: one message to two recipients through the project's
scripted relay, in a private namespace where it listens on 127.0.0.1:25.
The relay accepts bob@example.org and refuses eve@example.org."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402

MESSAGE = b"""Subject: lunch

Shall we meet at noon?
.
A lone dot above, sent as two.
"""


def show(title, data):
    print("---- %s ----" % title)
    text = data.decode("latin-1")
    sys.stdout.write(text if text.endswith("\n") or not text else text + "\n")


def main():
    if not e2e.namespaces_available():
        sys.exit("demo: private user/network namespaces are not available (see README)")
    args = ["-f", "joe@example.org", "bob@example.org", "eve@example.org"]
    relay = {"replies": [["RCPT TO: <eve@example.org>", "550 5.1.1 <eve@example.org>: no such user\r\n"]]}
    r = e2e.run(args, stdin=MESSAGE, relay=relay, merge=True, hostname="alpha")
    print("$ send %s < message      (MAILSERVER=127.0.0.1 TZ=PST8PDT BAGS=bags)" % " ".join(args))
    show("what send printed (exit status %s)" % r.rc, r.out)
    show("what the relay received", r.wire.replace(b"\r\n", b"\n"))
    for name, data in r.bags.items():
        show("bags/%s, the notice for the refused recipient" % name, data.replace(b"\r", b""))
    return 0 if r.rc == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
