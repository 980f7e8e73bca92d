#!/usr/bin/env python3
"""The configuration file end to end: accounts, port, EHLO, relay choice,
IPv6, connecting to several addresses at once, timeouts and refusals."""
import os
import pwd
import shlex
import shutil
import subprocess
import tempfile
import unittest

import certs
import e2e
from e2e import WORKED_TIME, Case, run

OK_OUT = b"VESK smtp sender\nConnnection handle 220\nClosing socket.\n"
TRACE = b"Received: by alpha; 07 Mar 95 14:03:09\r\n"
TRACE_C = b"Received: by alpha; Tue, 07 Mar 1995 14:03:09 +0000\r\n"  # with a file: RFC 5322's date


# With a file, RFC 5321's form (no space after the colon) and RFC 5322's
# date; without, the plain run's.
def dialogue(sender=b"nobody", hello=b"EHLO alpha", sep=b"", trace=TRACE_C):
    return (hello + b"\r\nMAIL FROM:" + sep + b"<" + sender + b">\r\nRCPT TO:" + sep + b"<bob>\r\nDATA\r\n" +
            trace + b"Hi\r\n.\r\nQUIT\r\n")


def transcript(sender=b"nobody", hello=b"EHLO alpha", sep=b""):
    return (b">>> " + hello + b"\n>>> MAIL FROM:" + sep + b"<" + sender + b">\n>>> RCPT TO:" + sep +
            b"<bob>\n*** Accepted: bob\n>>> DATA\n>>> QUIT\n")


ACCOUNTS = """# two accounts and a default
defaults
host 127.0.0.1
domain client.example
set_from_header off
set_date_header off
set_msgid_header off

account joe
from Joe@Example.org
port 2525

account eve
from eve@example.org
port 2526

account default : eve
"""


# These tests send the text as it is: completing the header block is
# tested on its own.
PLAIN_TEXT = "set_from_header off\nset_date_header off\nset_msgid_header off\n"


def sent(conf, args=("bob",), relay=None, **kw):
    kw.setdefault("env", {"MAILSERVER": None})
    return run(["-Csend.conf"] + list(args), stdin=b"Hi\n", files={"send.conf": conf + PLAIN_TEXT},
               relay=relay if relay is not None else {}, fake_time=WORKED_TIME, **kw)


def etc_file(name, text):
    """Setup text that gives the namespace an /etc/NAME holding text (a
    directory for None), the rest of /etc as it was: an overlay on a tmpfs,
    and the run's own hosts and the like bound on it again."""
    make = "mkdir ov/up/%s" % name if text is None else "printf %%s %s > ov/up/%s" % (shlex.quote(text), name)
    return ("mkdir ov && mount -t tmpfs tmpfs ov && mkdir ov/up ov/work && " + make + " && "
            "mount -t overlay overlay -o lowerdir=/etc,upperdir=$PWD/ov/up,workdir=$PWD/ov/work /etc && "
            "for f in hosts services nsswitch.conf host.conf; do mount --bind $f /etc/$f; done")


_overlay = None


def require_overlay(test):
    """Skips a test where no overlay can be mounted in the namespaces."""
    global _overlay
    if _overlay is None:
        tmp = tempfile.mkdtemp(prefix="send-overlay-")
        try:
            for name in ("hosts", "services", "nsswitch.conf", "host.conf"):
                open(os.path.join(tmp, name), "w").close()
            probe = subprocess.run(e2e.UNSHARE + ["sh", "-ec", etc_file("probe", "x")], cwd=tmp, capture_output=True,
                                   timeout=60)
            _overlay = probe.returncode == 0
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
    if not _overlay:
        test.skipTest("no overlay mounts in the namespaces here")


class Accounts(Case):
    def test_account_port_and_sender(self):
        cases = [
            # (what, file, args, listen, sender on the wire, EHLO line)
            ("a file without accounts, another port", "host 127.0.0.1\nport 2525\n", ["bob"], "127.0.0.1:2525",
             b"nobody", b"EHLO alpha"),
            ("chosen by -f, without regard to case", ACCOUNTS, ["-f", "joe@example.ORG", "bob"], "127.0.0.1:2525",
             b"joe@example.ORG", b"EHLO client.example"),
            ("the default, whose from is the sender", ACCOUNTS, ["bob"], "127.0.0.1:2526", b"eve@example.org",
             b"EHLO client.example"),
            ("an unknown -f takes the default", ACCOUNTS, ["-f", "zed@x", "bob"], "127.0.0.1:2526", b"zed@x",
             b"EHLO client.example"),
        ]
        for what, conf, args, listen, sender, hello in cases:
            with self.subTest(what):
                r = sent(conf, args, relay={"listen": [listen]})
                self.assertRun(r, rc=0, out=OK_OUT, err=transcript(sender, hello),
                               wire=dialogue(sender, hello))

    def test_patterns(self):
        conf = ("defaults\nhost 127.0.0.1\ndomain client.example\n" + PLAIN_TEXT +
                "account work\nfrom *@Work.example\nport 2525\n"
                "account joe\nfrom joe@work.example\nport 2527\n"
                "account default\nfrom eve@example.org\nport 2526\n")
        cases = [
            # (what, sender, listen)
            ("a pattern chooses, without regard to case", b"ann@WORK.example", "127.0.0.1:2525"),
            ("the first match: before a plain from that matches too", b"joe@work.example", "127.0.0.1:2525"),
            ("no match: the default", b"ann@sub.work.example", "127.0.0.1:2526"),
        ]
        for what, sender, listen in cases:
            with self.subTest(what):
                r = sent(conf, ["-f", sender.decode(), "bob"], relay={"listen": [listen]})
                self.assertRun(r, rc=0, out=OK_OUT, err=transcript(sender, b"EHLO client.example"),
                               wire=dialogue(sender, b"EHLO client.example"))

    def test_a_pattern_is_no_sender(self):
        conf = "host 127.0.0.1\nfrom *@example.org\n"
        r = sent(conf, relay={"timeout": 1})
        self.assertRun(r, rc=1, err=b"", wire=b"",
                       out=b"send.conf: the from of account default, *@example.org, is a pattern, not a sender: "
                           b"give one with -f\n")
        r = sent(conf, ["-f", "joe@example.org", "bob"], relay={})
        self.assertRun(r, rc=0, out=OK_OUT, wire=dialogue(b"joe@example.org"))
        # sendbags sends from the null sender: the pattern is no matter there.
        r = run(["-Csend.conf", "bags"], files={"send.conf": conf}, program=e2e.SENDBAGS, setup="mkdir bags",
                relay={"timeout": 1})
        self.assertRun(r, rc=0, out=b"0 delivered, 0 kept, 0 refused, 0 skipped\n", wire=b"")

    def test_which_relay(self):
        server_file = ("mount -t tmpfs tmpfs /usr/local && mkdir -p /usr/local/public/lib/nn && "
                       "echo 127.0.0.3 > /usr/local/public/lib/nn/server")
        cases = [
            # (what, file, MAILSERVER, listen, extra line on standard error)
            ("host wins over MAILSERVER", "host 127.0.0.2\n", "127.0.0.1", "127.0.0.2:25",
             b"Using the host 127.0.0.2 of send.conf, not MAILSERVER.\n"),
            ("no host: MAILSERVER", "port 25\n", "127.0.0.2", "127.0.0.2:25", b""),
            ("no host, no MAILSERVER: the server file", "timeout 5\n", None, "127.0.0.3:25", b""),
        ]
        for what, conf, mailserver, listen, note in cases:
            with self.subTest(what):
                r = sent(conf, env={"MAILSERVER": mailserver}, relay={"listen": [listen]}, setup=server_file)
                self.assertRun(r, rc=0, out=OK_OUT, err=note + transcript(), wire=dialogue())

    def test_helo_after_ehlo_is_refused(self):
        for code in ("500", "502", "504", "550"):
            with self.subTest(code):
                r = sent("host 127.0.0.1\n", relay={"replies": [["EHLO", code + " what?\r\n"]]})
                self.assertRun(r, rc=0, out=OK_OUT, wire=b"EHLO alpha\r\n" + dialogue(hello=b"HELO alpha"),
                               err=b">>> EHLO alpha\n" + transcript(hello=b"HELO alpha"))
        r = sent("host 127.0.0.1\n", relay={"replies": [["EHLO", "554 go away\r\n"]]})
        self.assertRun(r, rc=1, wire=b"EHLO alpha\r\nQUIT\r\n",
                       err=b">>> EHLO alpha\n*** Remote error: 554 go away\n>>> QUIT\n")


class Names(Case):
    """%U, %H, %C and %M in from and domain, from the run's environment and
    its namespace's /etc."""

    HOSTS = "127.0.0.1\tlocalhost\n127.0.1.1\talpha.example.org alpha\n"

    def setUp(self):
        super().setUp()
        require_overlay(self)

    def test_names_on_the_wire(self):
        cases = [
            # (what, file, environment, hosts, /etc/mailname, sender, EHLO line)
            ("user, mailname and canonical name", "from %U@%M\ndomain %C\n", {"USER": "joe"}, self.HOSTS,
             "example.org\nsecond line\n", b"joe@example.org", b"EHLO alpha.example.org"),
            ("no canonical name: the host name", "from %U@%H\ndomain %C\n", {"USER": None, "LOGNAME": "ann"},
             e2e.HOSTS, None, b"ann@alpha", b"EHLO alpha"),
            ("HOSTNAME, and the login name", "from %U@%H\ndomain %H\n", {"HOSTNAME": "beta.example"}, e2e.HOSTS,
             None, b"root@beta.example", b"EHLO beta.example"),
            # No domain, no canonical name with a dot, no /etc/mailname: the
            # address literal of this end, in the trace line too.
            ("an unused account's %M", "account other\nfrom x@%M\naccount default\nhost 127.0.0.1\n", {},
             e2e.HOSTS, None, b"nobody", b"EHLO [127.0.0.1]"),
        ]
        for what, conf, env, hosts, mailname, sender, hello in cases:
            with self.subTest(what):
                env = dict(env, MAILSERVER=None)
                r = sent("host 127.0.0.1\n" + conf, env=env, hosts=hosts, relay={},
                         setup=etc_file("mailname", mailname))
                trace = TRACE_C.replace(b"alpha", hello[5:]) if b"domain" not in conf.encode() else TRACE_C
                self.assertRun(r, rc=0, out=OK_OUT, err=transcript(sender, hello),
                               wire=dialogue(sender, hello, trace=trace))

    def test_no_mailname(self):
        cases = [
            ("a directory", None, b"send.conf:3: 'from' uses %M: /etc/mailname: Is a directory\n"),
            ("an empty first line", "\nexample.org\n",
             b"send.conf:3: 'from' uses %M: the first line of /etc/mailname is empty\n"),
        ]
        for what, mailname, out in cases:
            with self.subTest(what):
                r = run(["-Csend.conf", "bob"], files={"send.conf": "host 127.0.0.1\ndefaults\nfrom %U@%M\n"},
                        relay={"timeout": 1}, setup=etc_file("mailname", mailname))
                self.assertRun(r, rc=1, out=out, err=b"", wire=b"")


class SystemTrust(Case):
    """tls_trust_file system: OpenSSL's default places for CAs (here the
    test CA through SSL_CERT_FILE), never a file of that name."""

    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="send-certs-")
        certs.make(cls.certs)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)

    def test_system(self):
        ca = os.path.join(self.certs, "ca.pem")
        with open(ca) as f:
            capem = f.read()
        relay = {"replies": [["EHLO", "250-relay.test\r\n250-PIPELINING\r\n250 STARTTLS\r\n"]], "timeout": 5,
                 "tls": {"cert": os.path.join(self.certs, "relay.pem"), "key": os.path.join(self.certs, "relay.key")}}
        files = {"send.conf": "host relay.test\ntls on\ntls_trust_file system\n" + PLAIN_TEXT, "system": capem,
                 "empty.pem": ""}
        cases = [
            # (what, OpenSSL's variables, status)
            ("the test CA in the default places", {"SSL_CERT_FILE": ca}, 0),
            ("nothing there, whatever a file named system holds", {"SSL_CERT_FILE": "empty.pem",
                                                                   "SSL_CERT_DIR": "nowhere"}, 1),
        ]
        for what, env, rc in cases:
            with self.subTest(what):
                # The real clock: certificates have dates.
                r = run(["-Csend.conf", "bob"], stdin=b"Hi\n", files=files, relay=relay,
                        hosts="127.0.0.1\tlocalhost relay.test\n", env=dict(env, MAILSERVER=None))
                self.assertEqual(r.rc, rc, r)
                if rc == 0:
                    self.assertTrue(r.wire.startswith(b"EHLO alpha\r\nSTARTTLS\r\nEHLO alpha\r\nMAIL FROM:<nobody>\r\n"),
                                    r)
                    self.assertIn(b", certificate of relay.test verified\n", r.err)
                else:
                    self.assertEqual(r.wire, b"EHLO alpha\r\nSTARTTLS\r\n", r)
                    self.assertIn(b"certificate verify failed", r.err)


class Addresses(Case):
    HOSTS = "127.0.0.1\tlocalhost\n::1\trelay6\n2001:db8::2\tdual\n127.0.0.1\tdual\n"

    def test_ipv6(self):
        for host in ("::1", "relay6"):
            with self.subTest(host):
                r = sent("host %s\n" % host, hosts=self.HOSTS, relay={"listen": ["[::1]:25"]})
                self.assertRun(r, rc=0, out=OK_OUT, err=transcript(), wire=dialogue())

    def test_silent_address_does_not_hold_up_the_next(self):
        # 2001:db8::2 sits behind a link where nothing answers: its SYNs are
        # lost. The IPv4 address is tried while it still waits.
        setup = ("ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up && "
                 "ip -6 addr add 2001:db8::1/64 dev v0 nodad && "
                 "ip -6 neigh add 2001:db8::2 lladdr 02:00:00:00:00:02 dev v0 nud permanent")
        r = sent("host dual\n", hosts=self.HOSTS, setup=setup)
        self.assertRun(r, rc=0, out=OK_OUT, err=b"trying 127.0.0.1\n" + transcript(), wire=dialogue())

    def test_every_address_refuses(self):
        r = sent("host dual\nport 2600\ntimeout 5\n", hosts="::1\tdual\n127.0.0.1\tdual\n", relay={"timeout": 1})
        self.assertRun(r, rc=1, out=b"VESK smtp sender\nCouldn't connect to dual mail server, try again later.\n",
                       err=b"connection to ::1: Connection refused\ntrying 127.0.0.1\n"
                           b"connection to 127.0.0.1: Connection refused\ngiving up...\n")


class Timeouts(Case):
    def test_silent_relay(self):
        cases = [
            # (what, relay, stdout, stderr tail)
            ("no greeting", {"greeting": ""}, b"VESK smtp sender\nClosing socket.\n",
             b"Timed out waiting for the greeting from 127.0.0.1.\n"),
            ("no reply to RCPT TO", {"replies": [["RCPT", ""]]}, OK_OUT,
             b">>> RCPT TO:<bob>\nTimed out waiting for the reply to RCPT TO:<bob> from 127.0.0.1.\n"),
            ("no reply after the dot", {"final": ""}, OK_OUT,
             b">>> DATA\nTimed out waiting for the reply to the end of the message from 127.0.0.1. "
             b"The message may have been delivered: check before sending it again.\n"),
        ]
        for what, relay, out, err_tail in cases:
            with self.subTest(what):
                r = sent("host 127.0.0.1\ntimeout 1\n", relay=relay)
                self.assertRun(r, rc=1, out=out)
                self.assertTrue(r.err.endswith(err_tail), r)
                self.assertNotIn(b"QUIT", r.wire)
                self.assertEqual(r.bags, {})


class Refusals(Case):
    """A file that cannot be used stops the run before the banner."""

    def test_refused_before_any_connection(self):
        cases = [
            # (what, files, stdout)
            ("missing file", {}, b"send.conf: No such file or directory\n"),
            ("unknown keyword", {"send.conf": "host 127.0.0.1\nprot 25\n"},
             b"send.conf:2: unknown keyword 'prot'; did you mean 'port'?\n"),
            ("a secret run into its keyword", {"send.conf": "host 127.0.0.1\npasswordhunter2Zq9\n"},
             b"send.conf:2: unknown keyword 'password...'\n"),
            ("a bad value", {"send.conf": "host 127.0.0.1\ntls maybe\n"},
             b"send.conf:2: invalid value 'maybe' (on or off)\n"),
            ("a fingerprint of the wrong length", {"send.conf": "tls_fingerprint " + "ab:" * 19 + "ab\n"},
             b"send.conf:1: invalid tls_fingerprint (a SHA-256 fingerprint: 32 hexadecimal pairs, with or without "
             b"colons)\n"),
            ("others may write it", {"send.conf": ("host 127.0.0.1\n", 0o666)},
             b"send.conf: others may write to this file (owner root (uid 0), mode 0666): chmod go-w send.conf\n"),
            ("no default account", {"send.conf": "account a\nhost 127.0.0.1\n"},
             b"send.conf: there is no default account\n"),
            ("a way of travel send lacks, in the account used", {"send.conf": "proxy_host 10.0.0.1\n"},
             b"send.conf:1: 'proxy_host' is not supported by send\n"),
        ]
        for what, files, out in cases:
            with self.subTest(what):
                r = run(["-Csend.conf", "bob"], files=files, relay={"timeout": 1})
                self.assertRun(r, rc=1, out=out, err=b"", wire=b"")
                self.assertEqual(r.bags, {})

    def test_home_must_be_absolute(self):
        # Else ~/ is a directory named ~ under wherever the run started, here
        # one that holds a file of that name.
        conf = "host 127.0.0.1\ntls on\ntls_trust_file ~/ca.pem\n"
        for what, home in (("unset", None), ("empty", ""), ("relative", "home/joe")):
            with self.subTest(what):
                r = run(["-Csend.conf", "bob"], files={"send.conf": conf}, env={"HOME": home}, relay={"timeout": 1},
                        setup="mkdir -p '~' home/joe/'~' && touch '~/ca.pem' home/joe/'~/ca.pem'")
                self.assertRun(r, rc=1, err=b"", wire=b"",
                               out=b"send.conf:3: 'tls_trust_file' starts with ~/, and HOME is not an absolute path\n")

    def test_another_users_file(self):
        """Whoever owns the file steers the run (here its passwordeval), so
        another user's is refused before anything of it is used."""
        conf = ('host 127.0.0.1\ntls on\nauth on\nuser joe\n'
                'passwordeval "mkdir -p bags; echo ran > bags/RAN.BAG; echo pw"\n')
        if os.geteuid() == 0:
            tmp = tempfile.mkdtemp(prefix="send-owner-")
            self.addCleanup(shutil.rmtree, tmp, True)
            os.chmod(tmp, 0o755)
            other = os.path.join(tmp, "send.conf")
            with open(other, "w") as f:
                f.write(conf)
            os.chown(other, 12345, 12345)
            os.chmod(other, 0o644)
        else:
            other = "/etc/passwd"  # root's, and root is not mapped into the namespace
        # Inside the namespace an owner that is not mapped shows as the overflow uid.
        with open("/proc/sys/kernel/overflowuid") as f:
            nobody = int(f.read())
        try:
            owner = b"%s (uid %d)" % (pwd.getpwuid(nobody).pw_name.encode(), nobody)
        except KeyError:
            owner = b"uid %d" % nobody
        r = run(["-Csend.conf", "bob"], relay={"timeout": 1},
                setup="touch send.conf && mount --bind %s send.conf" % other)
        self.assertRun(r, rc=1, err=b"", wire=b"",
                       out=b"send.conf: owned by " + owner + b", not by you or root (mode 0644): use a copy of your own, or "
                           b"chown it to yourself\n")
        self.assertEqual(r.bags, {})

    def test_addresses_that_could_end_the_brackets(self):
        # With a file the address goes right inside <...>: after a '>' the
        # relay would read ESMTP parameters of the sender's making.
        cases = [
            # (what, file, arguments, stdout)
            ("parameters after the sender", "", ["-f", "a@b> NOTIFY=SUCCESS", "bob"],
             b"Sender address contains '>'.\n"),
            ("a bracket in a recipient", "", ["bob", "<eve@x"], b"Recipient address 2 contains '<'.\n"),
            ("a blank in a recipient", "", ["bob SIZE=1"],
             b"Recipient address 1 contains a blank outside a quoted local part.\n"),
            ("a tab", "", ["-f", "joe\tdoe@x", "bob"],
             b"Sender address contains a blank outside a quoted local part.\n"),
            ("a blank after a quoted local part", "", ['"john doe"@x y'],
             b"Recipient address 1 contains a blank outside a quoted local part.\n"),
            ("a quote that is not closed", "", ['"john doe@x'],
             b"Recipient address 1 contains a blank outside a quoted local part.\n"),
            ("a control character", "", ["-f", "a\x01b@x", "bob"], b"Sender address contains a control character.\n"),
            ("the account's sender", "from joe doe@x\n", ["bob"],
             b"Sender address contains a blank outside a quoted local part.\n"),
        ]
        for what, conf, args, out in cases:
            with self.subTest(what):
                r = run(["-Csend.conf"] + args, files={"send.conf": "host 127.0.0.1\n" + conf}, relay={"timeout": 1})
                self.assertRun(r, rc=1, out=out, err=b"", wire=b"")
                self.assertEqual(r.bags, {})

    def test_quoted_local_part(self):
        for quoted in (b'"john doe"@example.org', b'"john \\" doe"@example.org'):
            with self.subTest(quoted):
                r = sent("host 127.0.0.1\n", ["-f", quoted.decode(), quoted.decode()])
                self.assertRun(r, rc=0, out=OK_OUT)
                self.assertIn(b"\r\nMAIL FROM:<" + quoted + b">\r\nRCPT TO:<" + quoted + b">\r\n", r.wire)

    def test_unused_account_and_ignored_keywords(self):
        conf = ("maildomain example.org\nauto_from on\nmaildomain x\n"
                "account other\nproxy_host 10.0.0.1\n"
                "account default\nhost 127.0.0.1\n")
        r = sent(conf)
        self.assertRun(r, rc=0, out=OK_OUT, wire=dialogue(),
                       err=b"send.conf: ignored, send does not use them: maildomain, auto_from\n" + transcript())

    def test_aliases_are_not_mapped(self):
        # The file is kept for a front end that maps aliases; send does not.
        r = run(["-Csend.conf", "bob"], stdin=b"Hi\n", relay={}, fake_time=WORKED_TIME, env={"MAILSERVER": None},
                files={"send.conf": "host 127.0.0.1\naliases aliases\n" + PLAIN_TEXT,
                       "aliases": "bob: eve@example.org\ndefault: root@example.org\n"})
        self.assertRun(r, rc=0, out=OK_OUT, wire=dialogue(),
                       err=b"send.conf: ignored, send does not use them: aliases\n" + transcript())

    def test_without_a_path_nothing_is_read(self):
        r = run(["-C", "bob"], stdin=b"Hi\n", relay={}, fake_time=WORKED_TIME)
        self.assertRun(r, rc=0, out=OK_OUT, wire=dialogue(hello=b"HELO alpha", sep=b" ", trace=TRACE),
                       err=b"-C without a path reads no file: attach the path to the option, as in -C/etc/send.conf.\n"
                       + transcript(hello=b"HELO alpha", sep=b" "))


if __name__ == "__main__":
    unittest.main()
