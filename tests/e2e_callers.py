#!/usr/bin/env python3
"""The callers of /usr/sbin/sendmail as they run it, each of which lost its
mail once: PHP's mail() as a user without a home, Python's subprocess, a
vacation reply from the null sender, git's mbox text; then tables of the
recipients, the names on the wire and the commands of a mail transport
agent. Whole wire texts, byte for byte."""
import os
import re
import shutil
import sys
import unittest

import e2e
import e2e_sendmail as sm
from e2e import OTHER, WORKED_TIME, Case, require_other_user, run

SEND = os.path.abspath(e2e.SEND)
EHLO = sm.EHLO
DATE = b"Tue, 07 Mar 1995 14:03:09 +0000"
TRACE = b"Received: by alpha; " + DATE + b"\r\n"
# Dates fixed, no Message-ID: the texts are known to the byte.
CONF = "host 127.0.0.1\nfrom www@example.org\nset_msgid_header off\nqueue off\n"  # these cases pin the exit status without the queue
# The program under the name callers use, in a directory any user may read.
LINK = "chmod 755 . && ln -s %s sendmail" % SEND
# As a daemon user runs it: another user, HOME=/nonexistent, the system's file.
# The fixed clock and the sanitizers' settings pass; nothing else does.
KEEP = 'LD_PRELOAD="$LD_PRELOAD" FAKE_TIME="$FAKE_TIME" ASAN_OPTIONS="$ASAN_OPTIONS" UBSAN_OPTIONS="$UBSAN_OPTIONS"'
AS_DAEMON = ('exec setpriv --reuid=%d --regid=%d --clear-groups env -i HOME=/nonexistent PATH="$PWD:/usr/bin:/bin" '
             '%s "$@"' % (OTHER, OTHER, KEEP))
SYSTEM_CONF = LINK + " && cp config /etc/send.conf && chmod 644 /etc/send.conf"
# As cron runs it: the user's own file in HOME.
AS_USER = 'exec env -i HOME="$PWD" PATH="$PWD:/usr/bin:/bin" %s "$@"' % KEEP
USER_CONF = LINK + " && " + sm.SETUP


def caller(args, stdin=b"", conf=CONF, relay=None, shell=AS_USER, setup=USER_CONF, program="./sendmail", **kw):
    files = dict(kw.pop("files", {}))
    files["config"] = (conf, 0o644)
    return run(list(args), stdin=stdin, program=program, files=files, setup=setup, shell=shell,
               relay=relay if relay is not None else {"replies": [EHLO]}, fake_time=WORKED_TIME,
               env={"MAILSERVER": None}, **kw)


def envelope(sender, recipients):
    return (b"EHLO alpha\r\nMAIL FROM:<%s> BODY=8BITMIME\r\n" % sender +
            b"".join(b"RCPT TO:<%s>\r\n" % r for r in recipients) + b"DATA\r\n")


def wire(sender, recipients, text, added=b""):
    """One transaction and QUIT, the text completed with its trace line,
    the fields added (a From) and Date."""
    return envelope(sender, recipients) + TRACE + added + b"Date: " + DATE + b"\r\n" + text + b".\r\nQUIT\r\n"


def crlf(text):
    return text.replace(b"\n", b"\r\n")


class Callers(Case):
    def test_php_mail_as_a_user_without_a_home(self):
        # PHP runs sendmail_path ("/usr/sbin/sendmail -t -i") through the
        # shell and writes To, Subject, the extra headers, an empty line and
        # the message; www-data's home does not exist, nor may it make one.
        require_other_user(self)
        text = b"To: bob@example.org\nSubject: hi\nFrom: www@example.org\n\nHello.\n"
        if shutil.which("php"):
            php = ("mail('bob@example.org', 'hi', 'Hello.', 'From: www@example.org') or exit(1);")
            r = caller(["-n", "-d", "sendmail_path=./sendmail -t -i", "-r", php], program=shutil.which("php"),
                       shell=AS_DAEMON, setup=SYSTEM_CONF, other_user=True)
        else:
            r = caller(["-t", "-i"], stdin=text, shell=AS_DAEMON, setup=SYSTEM_CONF, other_user=True)
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
        self.assertEqual(r.wire, wire(b"www@example.org", [b"bob@example.org"], crlf(text)), r)

    def test_python_subprocess(self):
        script = ('import subprocess, sys\n'
                  'msg = b"From: www@example.org\\nTo: ann@example.org\\nSubject: report\\n\\nAll well.\\n"\n'
                  'sys.exit(subprocess.run(["sendmail", "-t", "-oi"], input=msg).returncode)\n')
        r = caller(["-c", script], program=sys.executable)
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
        self.assertEqual(r.wire, wire(b"www@example.org", [b"ann@example.org"],
                                      b"From: www@example.org\r\nTo: ann@example.org\r\nSubject: report\r\n"
                                      b"\r\nAll well.\r\n"), r)

    def test_a_vacation_reply_from_the_null_sender(self):
        # A reply no one may answer (RFC 3834): MAIL FROM:<>, its own From
        # kept, and a recipient refused is said but earns no notice.
        text = (b"From: bob@example.org\nTo: joe@example.org\nSubject: away\nAuto-Submitted: auto-replied\n\n"
                b"I am away.\n")
        refuse = {"replies": [EHLO, ["RCPT TO:<eve@example.org>", "550 5.1.1 no eve\r\n"]]}
        for what, recipients, relay, err in (
                ("delivered", [b"joe@example.org"], None, b""),
                ("one refused", [b"joe@example.org", b"eve@example.org"], refuse,
                 b"sendmail: 127.0.0.1 refused eve@example.org: 550 5.1.1 no eve\n")):
            with self.subTest(what):
                r = caller(["-oi", "-f", "<>", "--"] + [x.decode() for x in recipients], stdin=text, relay=relay)
                self.assertEqual((r.rc, r.out, r.err, r.bags), (0, b"", err, {}), r)
                self.assertEqual(r.wire, wire(b"", recipients, crlf(text)), r)

    def test_git_send_email_mbox_text(self):
        # format-patch's mbox "From " line first: not sent; -i and the
        # recipients after -f, as git's sendmail_parameters are.
        text = (b"From 2f8e6c3a Mon Sep 17 00:00:00 2001\nFrom: Joe <joe@example.org>\nTo: list@example.org\n"
                b"Subject: [PATCH] fix\n\n---\n a | 1 +\n-- \n2.39.2\n")
        r = caller(["-f", "joe@example.org", "-i", "list@example.org", "maint@example.org"], stdin=text)
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
        self.assertEqual(r.wire, wire(b"joe@example.org", [b"list@example.org", b"maint@example.org"],
                                      crlf(text.split(b"\n", 1)[1])), r)


class Recipients(Case):
    def test_recipients(self):
        many = [b"%05x@x" % i for i in range(300)]
        resent = (b"Resent-From: m@example.org\nResent-To: new@example.org\nResent-Cc: cc@example.org\n"
                  b"Resent-Bcc: blind@example.org\nResent-Date: " + DATE + b"\nResent-To: older@example.org\n"
                  b"To: first@example.org\n\nHi\n")
        aliases = "ops: a#b@example.org, c@example.org # the team\nroot: ops\n"
        cases = [
            # (what, arguments, message, recipients the relay gets, text as it goes: the message's own)
            ("300 on the command line", [m.decode() for m in many], b"Subject: s\n\nHi\n", many, None),
            ("300 with -t", ["-t"], b"To: " + b",\n ".join(many) + b"\n\nHi\n", many, None),
            ("the newest Resent block", ["-t"], resent, [b"new@example.org", b"cc@example.org", b"blind@example.org"],
             crlf(resent.replace(b"Resent-Bcc: blind@example.org\n", b""))),
            ("each mailbox once; the domain's case is no other one",
             ["-t", "Bob@Example.org", "ops"], b"To: Bob@EXAMPLE.ORG, bob@example.org\nCc: c@example.org\n\nHi\n",
             [b"Bob@Example.org", b"a#b@example.org", b"c@example.org", b"bob@example.org"], None),
        ]
        for what, args, message, rcpts, text in cases:
            with self.subTest(what):
                r = caller(args, stdin=message, conf=CONF + "aliases aliases\n", files={"aliases": aliases})
                self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
                self.assertEqual(r.wire, wire(b"www@example.org", rcpts, text or crlf(message),
                                              b"From: www@example.org\r\n"), r)

    def test_100000_recipients(self):
        # Bounded by memory alone, in the front end and in send -C; the
        # relay takes them all in one go (PIPELINING, its replies held
        # until DATA), so that it is not the slow part.
        many = [b"%05x@x" % i for i in range(100000)]
        relay = {"replies": [["EHLO", "250-relay.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n"]], "hold": True}
        for what, program, args in (("sendmail", "./sendmail", ["-C", "config"]),
                                    ("send -C", SEND, ["-Cconfig", "-f", "www@example.org"])):
            with self.subTest(what):
                r = caller(args + [m.decode() for m in many], stdin=b"Subject: s\n\nHi\n", relay=relay,
                           program=program, setup=LINK, shell=None)
                self.assertEqual(r.rc, 0, r.err)
                sent = r.wire.split(b"DATA\r\n", 1)
                self.assertEqual(sent[0], envelope(b"www@example.org", many).split(b"DATA\r\n")[0], what)
                self.assertEqual(sent[1], TRACE + b"From: www@example.org\r\nDate: " + DATE + b"\r\n" +
                                 b"Subject: s\r\n\r\nHi\r\n.\r\nQUIT\r\n", what)

    def test_send_keeps_its_limit(self):
        # send's default run: 256 at most, an address given twice sent to twice.
        r = run(["r%d" % i for i in range(257)], relay={"replies": [EHLO]})
        self.assertEqual((r.rc, r.out, r.wire), (1, b"Too many recipients (at most 256).\n", b""), r)
        r = run(["bob", "bob"], relay={})
        self.assertEqual(r.wire.count(b"RCPT TO: <bob>\r\n"), 2, r)


class Names(Case):
    def test_names_on_the_wire(self):
        # Without domain: the canonical name when it has a dot, else
        # /etc/mailname, else this end's address literal; the Message-ID
        # has the sender's domain, the EHLO name's for a sender without one.
        fqdn = e2e.HOSTS + "127.0.1.1\talpha.example.net alpha\n"
        v6 = "::1\tlocalhost\n"
        cases = [
            # (what, hosts, /etc/mailname, relay's address, sender, domain, EHLO name, Message-ID domain)
            ("the canonical name", fqdn, "mail.example.com\n", "127.0.0.1", "joe@example.org", None,
             b"alpha.example.net", b"example.org"),
            ("/etc/mailname", e2e.HOSTS, "mail.example.com\nsecond\n", "127.0.0.1", "joe", None,
             b"mail.example.com", b"mail.example.com"),
            ("the address literal", e2e.HOSTS, None, "127.0.0.1", "joe", None, b"[127.0.0.1]", b"[127.0.0.1]"),
            ("the IPv6 address literal", v6, None, "::1", "joe@example.org", None, b"[IPv6:::1]", b"example.org"),
            ("domain given: as before", fqdn, None, "127.0.0.1", "joe", "client.example", b"client.example",
             b"client.example"),
        ]
        for what, hosts, mailname, address, sender, domain, name, msgid in cases:
            with self.subTest(what):
                conf = "host %s\nfrom %s\n" % (address, sender) + ("domain %s\n" % domain if domain else "")
                relay = {"replies": [EHLO, ["RCPT TO:<eve>", "550 5.1.1 no eve\r\n"]],
                         "listen": ["[%s]:25" % address if ":" in address else address + ":25"]}
                r = caller(["bob", "eve"], stdin=b"Subject: s\n\nHi\n", conf=conf, relay=relay, hosts=hosts,
                           mailname=mailname)
                self.assertEqual((r.rc, r.err), (0, b"sendmail: %s refused eve: 550 5.1.1 no eve\n" % address.encode()),
                                 r)
                # The notice delivered at once comes from the Message-ID's domain.
                r.wire, notice = r.wire.split(b"MAIL FROM:<>", 1)
                self.assertIn(b"\r\nFrom: MAILER-DAEMON@" + msgid + b"\r\n", notice, r)
                self.assertTrue(r.wire.endswith(b".\r\n"), r)
                r.wire = r.wire.replace(b"RCPT TO:<eve>\r\n", b"") + b"QUIT\r\n"
                by = b"alpha" if domain else name
                head, rest = r.wire.split(b"Message-ID: <", 1)
                self.assertEqual(head, b"EHLO " + name + b"\r\nMAIL FROM:<" + sender.encode() +
                                 b"> BODY=8BITMIME\r\nRCPT TO:<bob>\r\nDATA\r\nReceived: by " + by + b"; " + DATE +
                                 b"\r\nFrom: " + sender.encode() + b"\r\nDate: " + DATE + b"\r\n", r)
                ident, tail = rest.split(b">\r\n", 1)
                self.assertRegex(ident, rb"^794584989\.\d+\.[0-9a-f]{32}@" + msgid.replace(b".", rb"\.")
                                 .replace(b"[", rb"\[").replace(b"]", rb"\]") + b"$")
                self.assertEqual(tail, b"Subject: s\r\n\r\nHi\r\n.\r\nQUIT\r\n", r)


class MtaCommands(Case):
    BAGS = ("mkdir -p .local/state/send/bags && "
            "printf '#! rmail 18 joe@x\\nSubject: s\\r\\n\\r\\nHi\\r\\n' > .local/state/send/bags/1.BAG")

    def test_mta_commands(self):
        aliases_bad = "root: me@example.org\nops a@example.org\n"
        cases = [
            # (what, program name, arguments, setup, file, aliases file, status, stdout, stderr)
            ("mailq lists without a file", "mailq", [], LINK + " && " + self.BAGS, None, None, 0,
             b"$PWD/.local/state/send/bags/1.BAG\n1 stored notices in $PWD/.local/state/send/bags\n", b""),
            ("-bp and nothing stored", "sendmail", ["-bp"], LINK, None, None, 0,
             b"0 stored notices in $PWD/.local/state/send/bags\n", b""),
            ("-bp and a directory it cannot read", "sendmail", ["-bp"],
             LINK + " && mkdir -p .local/state/send/bags && chmod 0 .local/state/send/bags && chown %d ." % OTHER,
             None, None, 77, b"", b"sendmail: cannot read $PWD/.local/state/send/bags: Permission denied\n"),
            ("newaliases: the file parses", "newaliases", [], USER_CONF, CONF + "aliases aliases\n",
             "root: me@example.org\n", 0, b"", b""),
            ("newaliases: its error at file:line", "newaliases", [], USER_CONF, CONF + "aliases aliases\n",
             aliases_bad, 78, b"", b"sendmail: aliases:2: no ':' after the alias name\n"),
            ("newaliases: no aliases file configured", "newaliases", [], USER_CONF, CONF, None, 0, b"", b""),
            ("newaliases: none present", "newaliases", [], USER_CONF, CONF + "aliases aliases\n", None, 0, b"", b""),
            ("newaliases: no configuration file", "newaliases", [], LINK, None, None, 0, b"", b""),
            ("-bi as newaliases", "sendmail", ["-bi"], USER_CONF, CONF + "aliases aliases\n", aliases_bad, 78, b"",
             b"sendmail: aliases:2: no ':' after the alias name\n"),
        ]
        for what, name, args, setup, conf, aliases, status, out, err in cases:
            with self.subTest(what):
                files = {"aliases": aliases} if aliases is not None else {}
                if conf is None:
                    setup += " && rm config"
                setup += " && ln -s sendmail %s" % name if name != "sendmail" else ""
                # Not root, who reads any directory, where that is the point.
                other = status == 77
                if other:
                    require_other_user(self)
                shell = AS_DAEMON.replace("/nonexistent", '"$PWD"') if other else AS_USER
                r = caller(args, conf=conf or CONF, setup=setup, shell=shell, program="./" + name, files=files,
                           relay={}, other_user=other)
                self.assertEqual(r.rc, status, r)
                # $PWD, HOME, is the run's scratch directory.
                for got, want in ((r.out, out), (r.err, err)):
                    self.assertRegex(got, b"^" + re.escape(want).replace(re.escape(b"$PWD"), rb"/tmp/send-e2e-[^/]+")
                                     + b"$")

    def test_queue_run_and_the_warning_of_v(self):
        # -q: a line for each bag and the counts, not the dialogue; -v
        # adds the dialogue, and names only keywords that are ignored.
        conf = CONF + "aliases aliases\nauto_from on\n"
        for what, args, err in (
                ("-q", ["-q"], None),
                ("-q -v", ["-q", "-v"], b"\n>>> EHLO alpha\n"),  # the dialogue as other mailers show it
        ):
            with self.subTest(what):
                r = caller(args, conf=conf, setup=USER_CONF + " && " + MtaCommands.BAGS, files={"aliases": "a: b@x\n"},
                           relay={"replies": [EHLO]})
                self.assertEqual(r.rc, 0, r)
                lines = r.err.splitlines()
                dialogue = re.compile(rb"^(>>> |\*\*\* |Connnection handle |Closing socket\.)")
                self.assertTrue(all(line.startswith(b"sendmail: ") != bool(dialogue.match(line)) for line in lines),
                                r.err)
                self.assertIn(b"sendmail: 1 delivered, 0 kept, 0 refused, 0 skipped", lines, r.err)
                if err is None:
                    self.assertEqual(len(lines), 2, r.err)
                    self.assertRegex(lines[0], rb"^sendmail: \S*1\.BAG: delivered$")
                else:
                    self.assertIn(err, r.err)
                self.assertEqual(r.wire, b"EHLO alpha\r\nMAIL FROM:<> BODY=8BITMIME\r\nRCPT TO:<joe@x>\r\nDATA\r\n"
                                         + TRACE + b"Date: " + DATE + b"\r\nSubject: s\r\n\r\nHi\r\n.\r\nQUIT\r\n", r)
        r = caller(["-v", "bob"], conf=conf, files={"aliases": "a: b@x\n"}, stdin=b"Subject: s\n\nHi\n")
        self.assertRegex(r.err, rb"^sendmail: /\S*/\.config/send/config: ignored, not used: auto_from\n")
        self.assertNotIn(b"aliases", r.err)


class StandardError(Case):
    def test_every_line_says_sendmail(self):
        cases = [
            ("a connection refused", CONF.replace("127.0.0.1", "127.0.0.1\nport 26"), {"replies": [EHLO]}, 75),
            ("an unknown host", CONF.replace("127.0.0.1", "nowhere.test"), {"replies": [EHLO]}, 68),
            ("a text that is sent as it is", CONF, {"replies": [EHLO]}, 0),
        ]
        for what, conf, relay, status in cases:
            with self.subTest(what):
                r = caller(["bob"], conf=conf, relay=relay, stdin=b" not a field\n\nHi\n")
                self.assertEqual(r.rc, status, r)
                self.assertTrue(r.err, r)
                for line in r.err.splitlines():
                    self.assertTrue(line.startswith(b"sendmail: "), r.err)


class RecipientLimit(Case):
    """A relay that takes so many recipients a transaction answers the rest
    452: they go in the next transaction on the same connection, as many as
    it takes, each with the same text (RFC 5321 4.5.3.1.10). Only a 452 to a
    transaction's first recipient is a failure for now of those left."""

    def transactions(self, wire):
        """Each transaction's recipients and text (as BDAT carries it, or
        DATA before its dot line)."""
        out = []
        for part in wire.split(b"MAIL FROM:<")[1:]:
            if not part.startswith(b"www@example.org>"):
                continue  # the notice's, from the null sender
            rcpts = re.findall(rb"RCPT TO:<([^>]*)>", part)
            bdat = re.search(rb"BDAT (\d+) LAST\r\n", part)
            if bdat:
                text = part[bdat.end():bdat.end() + int(bdat.group(1))]
            else:
                text = part.split(b"\r\nDATA\r\n", 1)[1].split(b"\r\n.\r\n", 1)[0] + b"\r\n"
            out.append((rcpts, text))
        return out

    def test_the_rest_go_in_further_transactions(self):
        plain = ["EHLO", "250-relay.test\r\n250 8BITMIME\r\n"]
        bdat = ["EHLO", "250-relay.test\r\n250-PIPELINING\r\n250-CHUNKING\r\n250 8BITMIME\r\n"]
        many = [b"r%03d@x" % i for i in range(250)]
        cases = [
            # (what, EHLO, recipients, limit, refused for good, status, the RCPT TOs of each transaction)
            ("PIPELINING", EHLO, many, 100, [], 0, [many, many[100:], many[200:]]),
            ("one by one", plain, many, 100, [], 0, [many, many[100:], many[200:]]),
            ("BDAT in the flight", bdat, many, 100, [], 0, [many, many[100:], many[200:]]),
            # A refusal counts against the limit; its notice follows the last.
            ("a refusal among them", EHLO, many[:5], 3, [many[1]], 0, [many[:5], many[3:5]]),
            ("a 452 to the first recipient", EHLO, many[:3], 0, [], 75, [many[:3]]),
        ]
        for what, ehlo, rcpts, limit, refused, status, flights in cases:
            with self.subTest(what):
                relay = {"replies": [ehlo] + [["RCPT TO:<%s>" % r.decode(), "550 5.1.1 no\r\n"] for r in refused],
                         "rcpt_limit": limit}
                r = caller([r.decode() for r in rcpts], stdin=b"Subject: s\n\nHi\n", relay=relay)
                self.assertEqual(r.rc, status, r.err)
                got = self.transactions(r.wire)
                self.assertEqual([t for t, _ in got], flights)
                texts = {text for _, text in got}
                self.assertEqual(len(texts), 1, "each transaction carries the same text")
                if status == 0:
                    self.assertEqual(texts.pop(), b"Received: by alpha; " + DATE + b"\r\nFrom: www@example.org\r\n"
                                     b"Date: " + DATE + b"\r\nSubject: s\r\n\r\nHi\r\n")
                kept = [x for x in rcpts if x not in refused]
                said = b"".join(b"sendmail: 127.0.0.1 refused %s: 550 5.1.1 no\n" % x for x in refused)
                if status == 75:
                    kept = []
                    said = b"".join(b"sendmail: 127.0.0.1 refused %s: 452 4.5.3 Too many recipients\n" % x
                                    for x in rcpts)
                self.assertEqual(r.err, said, r)
                self.assertEqual(sorted(x for line in r.delivered for x in line.split()),
                                 sorted("<%s>" % x.decode() for x in kept) +
                                 (["<www@example.org>"] if refused else []), r)


if __name__ == "__main__":
    unittest.main()
