#!/usr/bin/env python3
"""The exact bytes each front end puts on the wire: send without and with a
configuration file, sendmail, sendmail -t, the notice sent at once, and
sendbags; read from a pipe, a file, a file whose descriptor starts past a
prefix, and nothing; through relays offering each set of extensions, and
through aiosmtpd. Each text is compared whole with what the wire format
makes of the input, the SIZE= with the bytes that followed."""
import json
import os
import re
import shutil
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

import e2e
from e2e import WORKED_TIME, Case, require_aiosmtpd, run

HOST = b"alpha"
SENDER = b"joe@alpha"
TO = b"bob@example.org"
REFUSED = b"eve@example.org"
REASON = b"550 5.1.1 no eve"
DATE = b"Tue, 07 Mar 1995 14:03:09 +0000"  # WORKED_TIME as RFC 5322 writes it
TRACE_PLAIN = b"Received: by alpha; 07 Mar 95 14:03:09"
TRACE = b"Received: by alpha; " + DATE
MSGID = rb"Message-ID: <794584989\.\d+\.[0-9a-f]{32}@alpha>"
CONF = "host 127.0.0.1\nfrom joe@alpha\n"
# Read past by the program's caller before the program starts: not the message.
PREFIX = b"Bcc: prefix@example.org\nnot part of the message\n"


def long_text():
    """5000 lines, over 1 MiB: dots to stuff, bare CRs, NULs, CR LF ends, no final line end."""
    lines = [b"Subject: long"]
    for i in range(5000):
        body = b"%04d " % i + b"abcdefghij" * (41 + i % 7)
        lines.append([b"." + body, b".." + body, b".", body[:9] + b"\r." + body[9:], body[:12] + b"\0" + body,
                      body + b"\r", body + b"\r\r", b"", b"\0.hidden", body][i % 10])
    lines.insert(1, b"")
    return b"\n".join(lines) + b"\nlast line without its end"


BCC = (b"From: Joe <joe@alpha>\nTo: Ann <ann@example.org>,\n Carl <carl@example.org>\n"
       b"Bcc: hidden@example.org,\n\tfolded-hidden@example.org\nSubject: blind copies\n"
       b"Resent-Bcc: resent-hidden@example.org,\n  resent-folded@example.org\nCc: dan@example.org\n"
       b"bcc: lower@example.org\nMessage-ID: <fixed@alpha>\n\n"
       b"Body: Bcc: not-a-field@example.org\nBcc: in the body stays\n.\n")

# name: (input, the recipients sendmail -t finds besides the one it is given)
TEXTS = {
    "one line": (b"Hello.\n", []),
    "5000 lines": (long_text(), []),
    # Its Resent-Bcc makes it a message sent on: that block names the recipients.
    "Bcc fields": (BCC, [b"resent-hidden@example.org", b"resent-folded@example.org"]),
    "empty": (b"", []),
}


# What the wire format makes of an input.

def lines(text):
    """The lines as the wire carries them: each ends at a LF, a CR right
    before it belonging to the line end; a NUL ends the text of its line; a
    CR alone ends a line too."""
    out = []
    for line in readlines(text):
        out += line.split(b"\r")
    return out


def readlines(text):
    """The lines as read: split at LF, a CR before it dropped, cut at a NUL."""
    parts = text.split(b"\n")
    ended = parts[-1] == b""
    if ended:
        parts.pop()
    out = []
    for i, line in enumerate(parts):
        if (ended or i < len(parts) - 1) and line.endswith(b"\r"):
            line = line[:-1]
        out.append(line.split(b"\0")[0])
    return out


def fieldname(line):
    m = re.match(rb"([\x21-\x39\x3b-\x7e]+)[ \t]*:", line)
    return m.group(1).lower() if m else None


def completed(text_lines, added, removebcc=True):
    """The header block completed: the fields of added ((name, line), ...)
    that it lacks first, its Bcc and Resent-Bcc fields dropped. A text
    that starts with neither a field nor the empty line goes as it is."""
    if text_lines and text_lines[0] != b"" and fieldname(text_lines[0]) is None:
        return text_lines
    end = 0
    while end < len(text_lines) and (fieldname(text_lines[end]) or (end > 0 and text_lines[end][:1] in (b" ", b"\t"))):
        end += 1
    block = text_lines[:end]
    names = {fieldname(line) for line in block}
    kept, dropping = [], False
    for line in block:
        if fieldname(line):
            dropping = removebcc and fieldname(line) in (b"bcc", b"resent-bcc")
        if not dropping:
            kept.append(line)
    return [line for name, line in added if name not in names] + kept + text_lines[end:]


def message(trace, text_lines):
    """The message as the relay takes it: CR LF line ends, the trace line first."""
    return b"".join(line + b"\r\n" for line in [trace] + text_lines)


def dotstuffed(msg):
    """The same as DATA carries it, with the dot line."""
    return b"".join(b"." + line if line.startswith(b".") else line for line in msg.splitlines(True)) + b".\r\n"


def copy(text):
    """The copy of the message in a notice: the lines as read but for the
    Bcc and Resent-Bcc fields of the header, which went from the text too,
    CR LF ends, whole lines until it holds 12000 bytes."""
    out = b""
    header, dropping = True, False
    for line in readlines(text):
        if header and line == b"":
            header = False
        elif header and fieldname(line):
            dropping = fieldname(line) in (b"bcc", b"resent-bcc")
        elif header and line[:1] not in (b" ", b"\t"):
            dropping = False
        if header and dropping:
            continue
        if len(out) >= 12000:
            break
        out += line + b"\r\n"
    return out


def notice(text):
    """The notice to the sender for the refused recipient."""
    return (b"From: MAILER-DAEMON@alpha\nTo: " + SENDER + b"\nDate: " + DATE + b"\nSubject: undeliverable mail\n"
            b"\nThe following address(es) were undeliverable.\n\n address: " + REFUSED + b"\n reason : " + REASON +
            b"\n\n\n --- Message follows: --- (may be truncated if long)\n\n" + copy(text))


ADDED = [(b"from", b"From: " + SENDER), (b"date", b"Date: " + DATE), (b"message-id", b"Message-ID: <MSGID>")]


class Transaction:
    """One mail transaction as the client sends it."""

    def __init__(self, sender, rcpts, msg, strict=True):
        self.sender, self.rcpts, self.msg, self.strict = sender, rcpts, msg, strict

    def wire(self, keywords, sized):
        """Its bytes for a relay offering keywords; sized: the size is known
        before the text is (a regular file, or a text held whole)."""
        bdat = "CHUNKING" in keywords
        gap = b"" if self.strict else b" "
        params = b""
        # A text of more than one chunk goes without SIZE.
        if "SIZE" in keywords and (sized or bdat) and not (bdat and len(self.msg) > 1024 * 1024):
            params += b" SIZE=%d" % len(self.msg)
        if "8BITMIME" in keywords:
            params += b" BODY=8BITMIME"
        out = b"MAIL FROM:" + gap + b"<" + self.sender + b">" + params + b"\r\n"
        out += b"".join(b"RCPT TO:" + gap + b"<" + r + b">\r\n" for r in self.rcpts)
        if bdat:
            return out + b"BDAT %d LAST\r\n" % len(self.msg) + self.msg
        return out + b"DATA\r\n" + dotstuffed(self.msg)


def joined(wire):
    """The client's bytes with each text's BDAT chunks joined into one BDAT
    LAST, each chunk taken by its count. ValueError when the bytes do not
    parse so."""
    out, pending, i = [], None, 0
    while i < len(wire):
        j = wire.find(b"\r\n", i)
        if j < 0:
            raise ValueError("no line end after %r" % wire[i:i + 80])
        line, i = wire[i:j + 2], j + 2
        bdat = re.fullmatch(rb"BDAT (\d+)( LAST)?\r\n", line)
        if bdat:
            n = int(bdat.group(1))
            if len(wire) - i < n:
                raise ValueError("BDAT %d with %d bytes behind it" % (n, len(wire) - i))
            pending = (pending or b"") + wire[i:i + n]
            i += n
            if bdat.group(2):
                out.append(b"BDAT %d LAST\r\n" % len(pending) + pending)
                pending = None
            continue
        if pending is not None:
            raise ValueError("%r after BDAT chunks without LAST" % line)
        out.append(line)
        if line == b"DATA\r\n":
            k = wire.find(b"\r\n.\r\n", i - 2)
            if k < 0:
                raise ValueError("no dot line after DATA")
            out.append(wire[i:k + 5])
            i = k + 5
    return b"".join(out)


def generated(done, got):
    """The transactions with the Message-ID fields the program made, as they
    arrived in got in turn, in the place of MSGID."""
    ids = iter(re.findall(b"\r\n(" + MSGID + b")\r\n", got))
    for t in done:
        if b"\r\nMessage-ID: <MSGID>\r\n" in t.msg:
            t.msg = t.msg.replace(b"Message-ID: <MSGID>", next(ids, b"Message-ID: <MSGID>"))
    return done


# The front ends, the inputs and the relays.

LINKS = None  # a directory with sendmail, a link to send, once the tests start


def shell(how, prefix=""):
    """Runs the program ("$@") on the input file stdin as how says."""
    return prefix + {
        "pipe": 'cat | "$@"',
        "file": 'exec "$@"',
        "offset": '"%s" -c "import os; os.lseek(0, %d, 0)" && exec "$@"' % (sys.executable, len(PREFIX)),
        "bag": 'exec "$@"',
    }[how]


def front(name, how, text, relay=None, server=None):
    """Runs front end name on text read as how says; the Result."""
    stdin = (PREFIX if how == "offset" else b"") + text
    kw = dict(stdin=stdin, relay=relay, server=server, fake_time=WORKED_TIME)
    if name in ("send", "send -C"):
        conf = ["-Csend.conf"] if name == "send -C" else []
        return run(conf + ["-f", SENDER.decode(), TO.decode()], shell=shell(how), files={"send.conf": CONF}, **kw)
    if name == "sendbags":
        setup = "mkdir -p bags && { printf '#! rmail %d %s\\n'; cat stdin; } > bags/1.BAG && chmod 600 bags/1.BAG" % (
            len(text), TO.decode())
        return run(["-Csend.conf", "bags"], program=e2e.SENDBAGS, shell=shell(how), setup=setup,
                   files={"send.conf": CONF}, **kw)
    args = {"sendmail": [TO], "sendmail -t": [b"-t", TO], "notice": [TO, REFUSED]}[name]
    return run([a.decode() for a in args], program=os.path.join(LINKS, "sendmail"), files={"config": CONF}, shell=shell(how, 'export HOME="$PWD"; '),
               setup="mkdir -p .config/send && mv config .config/send/config", **kw)


def transactions(name, how, text):
    """What the front end must send for text: its transactions, and whether
    the size of the first is known before its text is read."""
    if name == "send":
        return [Transaction(SENDER, [TO], message(TRACE_PLAIN, lines(text)), strict=False)], how != "pipe"
    if name == "sendbags":
        return [Transaction(b"", [TO], message(TRACE, completed(lines(text), ADDED[1:])))], True
    msg = message(TRACE, completed(lines(text), ADDED))
    if name == "send -C":
        return [Transaction(SENDER, [TO], msg)], how != "pipe"
    if name == "sendmail":
        return [Transaction(SENDER, [TO], msg)], True  # spooled: always a file
    if name == "sendmail -t":
        return [Transaction(SENDER, [TO] + TEXTS_BY_INPUT[text], msg)], True
    # The notice for the refused one follows on the same session, to the sender.
    own = message(TRACE, completed(lines(notice(text)), ADDED[1:]))
    return [Transaction(SENDER, [TO, REFUSED], msg), Transaction(b"", [SENDER], own)], True


TEXTS_BY_INPUT = {text: found for text, found in TEXTS.values()}

RELAYS = {
    "none": [],
    "SIZE": ["SIZE"],
    "PIPELINING": ["PIPELINING"],
    "as aiosmtpd": ["SIZE", "PIPELINING", "8BITMIME", "DSN"],
    "CHUNKING": ["CHUNKING"],
    "CHUNKING+PIPELINING": ["CHUNKING", "PIPELINING"],
    "all": ["SIZE", "PIPELINING", "8BITMIME", "DSN", "CHUNKING", "SMTPUTF8"],
}
FRONTS = ["send", "send -C", "sendmail", "sendmail -t", "notice", "sendbags"]


def ehlo(keywords):
    said = ["relay.test"] + [k + " 10000000" if k == "SIZE" else k for k in keywords]
    return "".join("250%s%s\r\n" % ("-" if i < len(said) - 1 else " ", k) for i, k in enumerate(said))


def cells(fronts, relays):
    """(front end, input, text, relay) for each cell: the default run once
    per input and text, since it greets with HELO and uses no extension."""
    out = []
    for name in fronts:
        for how in ("bag",) if name == "sendbags" else ("pipe", "file", "offset"):
            for what in TEXTS:
                if what == "empty" and how != ("bag" if name == "sendbags" else "file"):
                    continue  # nothing read is nothing read
                for relay in relays[:1] if name == "send" else relays:
                    out.append((name, how, what, relay))
    return out


def scripted(cell):
    name, how, what, relay = cell
    replies = [["EHLO", ehlo(RELAYS[relay])], ["RCPT TO:<%s>" % REFUSED.decode(), REASON.decode() + "\r\n"]]
    return front(name, how, TEXTS[what][0], relay={"replies": replies})


def start(work):
    """aiosmtpd on 127.0.0.1:25 (run as a server= module), refusing eve and
    writing each message, its envelope and MAIL FROM's parameters to
    WORK/received, one JSON line each."""
    from aiosmtpd.controller import Controller

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if address == REFUSED.decode():
                return REASON.decode()
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            with open(os.path.join(work, "received"), "a") as f:
                f.write(json.dumps([envelope.mail_from, envelope.mail_options, envelope.rcpt_tos,
                                    envelope.original_content.decode("latin-1")]) + "\n")
            return "250 Message accepted for delivery"

    controller = Controller(Handler(), hostname="127.0.0.1", port=25)
    controller.start()
    return controller.stop


def served(cell):
    name, how, what, _ = cell
    return front(name, how, TEXTS[what][0], server="e2e_wire")


class Wire(Case):
    @classmethod
    def setUpClass(cls):
        global LINKS
        LINKS = tempfile.mkdtemp(prefix="send-wire-")
        os.symlink(os.path.abspath(e2e.SEND), os.path.join(LINKS, "sendmail"))

    def table(self, table, runner, check):
        with ThreadPoolExecutor(8) as pool:
            results = list(pool.map(runner, table))
        for cell, r in zip(table, results):
            with self.subTest("%s, %s, %s, %s" % cell):
                self.assertIsNone(r.signal, r)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.bags, {}, "nothing is left to deliver")
                check(cell, r)

    # A front end each, so that they run side by side.
    def test_send_on_each_relay(self):
        self.each_relay("send")

    def test_send_with_a_file_on_each_relay(self):
        self.each_relay("send -C")

    def test_sendmail_on_each_relay(self):
        self.each_relay("sendmail")

    def test_sendmail_t_on_each_relay(self):
        self.each_relay("sendmail -t")

    def test_the_notice_on_each_relay(self):
        self.each_relay("notice")

    def test_sendbags_on_each_relay(self):
        self.each_relay("sendbags")

    def each_relay(self, front):
        def check(cell, r):
            name, how, what, relay = cell
            keywords = [] if name == "send" else RELAYS[relay]
            done, sized = transactions(name, how, TEXTS[what][0])
            got = joined(r.wire)
            hello = b"HELO alpha\r\n" if name == "send" else b"EHLO alpha\r\n"
            want = hello + b"".join(t.wire(keywords, sized) for t in generated(done, got))
            # A bag in a window has NOOP behind it, whose reply shows its verdict in step.
            if name == "sendbags" and {"CHUNKING", "PIPELINING"} <= set(keywords) and \
                    len(done[-1].msg) <= 1024 * 1024:
                want += b"NOOP\r\n"
            self.assertEqual(got, want + b"QUIT\r\n")
        self.table(cells([front], list(RELAYS)), scripted, check)

    def test_aiosmtpd(self):
        require_aiosmtpd(self)

        def check(cell, r):
            name, how, what, _ = cell
            got = [json.loads(line) for line in r.files.get("received", b"").decode("latin-1").splitlines()]
            done, sized = transactions(name, how, TEXTS[what][0])
            generated(done, b"".join(g[3].encode("latin-1") for g in got))
            want = []
            for t in done:
                options = []
                if name != "send":
                    options = (["SIZE=%d" % len(t.msg)] if sized else []) + ["BODY=8BITMIME"]
                want.append([t.sender.decode() or "<>", options, [a.decode() for a in t.rcpts if a != REFUSED],
                             t.msg.decode("latin-1")])
            self.assertEqual(got, want)
        self.table(cells(FRONTS, ["aiosmtpd"]), served, check)


def tearDownModule():
    if LINKS is not None:
        shutil.rmtree(LINKS, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
