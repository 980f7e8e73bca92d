#!/usr/bin/env python3
"""TLS end to end: STARTTLS and TLS from the first byte, against the
scripted relay and a real server, with a test CA made at test time."""
import os
import re
import shutil
import tempfile
import unittest

import certs
import e2e
from e2e import Case, run
from e2e_transaction import exactly

BUILT = os.path.dirname(e2e.SEND)
# Stand-ins for a module of another build and one with a longer table.
OTHERBUILD = os.environ.get("OTHERBUILD", os.path.join(BUILT, "othermodule-build.so"))
OTHERSIZE = os.environ.get("OTHERSIZE", os.path.join(BUILT, "othermodule-size.so"))
CERTS = tempfile.mkdtemp(prefix="send-certs-")
os.environ["SEND_TEST_CERTS"] = CERTS
HOSTS = "127.0.0.1\tlocalhost relay.test other.test\n127.0.0.2\tfar.test\n"
OK_OUT = b"VESK smtp sender\nConnnection handle 220\nClosing socket.\n"
EHLO_TLS = "250-relay.test\r\n250-PIPELINING\r\n250 STARTTLS\r\n"
TLS_LINE = re.compile(rb"\*\*\* TLS: TLSv1\.[23] \S+, (certificate of \S+ verified|certificate matches "
                      rb"tls_fingerprint|certificate not verified)\n")


def cert(name):
    return os.path.join(CERTS, name)


def relaytls(name="relay", **kw):
    tls = {"cert": cert(name + ".pem"), "key": cert(name + ".key")}
    tls.update(kw)
    return tls


def conf(host="relay.test", extra="", trust=True):
    text = "host %s\ntls on\n" % host
    if trust:
        text += "tls_trust_file %s\n" % cert("ca.pem")
    return text + extra


# These tests send the text as it is: completing the header block is
# tested on its own.
PLAIN_TEXT = "set_from_header off\nset_date_header off\nset_msgid_header off\n"


def sent(conf_text, relay, args=("bob",), stdin=b"Hi\n", **kw):
    kw.setdefault("env", {"MAILSERVER": None})
    return run(["-Csend.conf"] + list(args), stdin=stdin, files={"send.conf": conf_text + PLAIN_TEXT}, relay=relay,
               hosts=HOSTS, **kw)  # the real clock: certificates have dates


class Accepted(Case):
    @classmethod
    def setUpClass(cls):
        certs.make(CERTS)

    def assertDelivered(self, r, tls_lines=1):
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.out, OK_OUT, r)
        self.assertEqual(len(TLS_LINE.findall(r.err)), tls_lines, r)
        self.assertRegex(r.wire, rb"RCPT TO:<bob>\r\n(RCPT TO:<eve>\r\n)?DATA\r\nReceived: by alpha; [^\r]*\r\nHi\r\n"
                                 rb"\.\r\nQUIT\r\n$")

    def test_starttls(self):
        r = sent(conf(), {"replies": [["EHLO", EHLO_TLS]], "tls": relaytls()})
        self.assertDelivered(r)
        self.assertTrue(r.wire.startswith(b"EHLO alpha\r\nSTARTTLS\r\nEHLO alpha\r\nMAIL FROM:<nobody>\r\n"), r)
        self.assertIn(b">>> STARTTLS\n*** TLS: ", r.err)
        self.assertIn(b", certificate of relay.test verified\n>>> EHLO alpha\n", r.err)

    def test_implicit_tls(self):
        r = sent(conf(extra="tls_starttls off\n"), {"listen": ["127.0.0.1:465"], "tls": relaytls(implicit=True)})
        self.assertDelivered(r)
        self.assertTrue(r.wire.startswith(b"EHLO alpha\r\nMAIL FROM:<nobody>\r\n"), r)
        self.assertTrue(r.err.startswith(b"*** TLS: "), r)

    def test_accepted_variants(self):
        fp = certs.fingerprint(cert("relay.pem"))
        cases = [
            # (what, file, relay certificate, relay options, listen, warning)
            ("the right fingerprint, no CA", conf(trust=False, extra="tls_fingerprint %s\n" % fp), "relay", {},
             "127.0.0.1:25", b""),
            ("fingerprint in lower case without colons",
             conf(trust=False, extra="tls_fingerprint %s\n" % fp.replace(":", "").lower()), "relay", {},
             "127.0.0.1:25", b""),
            ("certificate check off, self-signed", conf(trust=False, extra="tls_certcheck off\n"), "self", {},
             "127.0.0.1:25", b"Warning: tls_certcheck is off: the identity of relay.test is not checked.\n"),
            ("an address and tls_host_override", conf(host="127.0.0.2", extra="tls_host_override relay.test\n"),
             "relay", {}, "127.0.0.2:25", b""),
            ("an address in the certificate", conf(host="127.0.0.1"), "relay", {}, "127.0.0.1:25", b""),
            ("a client certificate the relay requires",
             conf(extra="tls_cert_file %s\ntls_key_file %s\n" % (cert("client.pem"), cert("client.key"))), "relay",
             {"client_ca": cert("ca.pem")}, "127.0.0.1:25", b""),
        ]
        for what, text, name, options, listen, warning in cases:
            with self.subTest(what):
                r = sent(text, {"listen": [listen], "replies": [["EHLO", EHLO_TLS]], "tls": relaytls(name, **options)})
                self.assertDelivered(r)
                self.assertTrue(r.err.startswith(b">>> EHLO alpha\n>>> STARTTLS\n" + warning + b"*** TLS: "), r)

    def test_refused_recipients_under_tls_give_the_notice(self):
        r = sent(conf(), {"replies": [["EHLO", EHLO_TLS], ["RCPT TO:<eve>", "550 no such user\r\n"]],
                          "tls": relaytls()}, args=("bob", "eve"))
        self.assertDelivered(r)
        self.assertEqual(len(r.bags), 1, r)
        self.assertIn(b" address: eve\n reason : 550 no such user\n", list(r.bags.values())[0])

    def test_real_server_requiring_starttls(self):
        r = sent(conf(host="127.0.0.1"), None, args=("bob@example.org", "refuse-me@example.org"),
                 server="aiosmtpd_tls_server")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(len(TLS_LINE.findall(r.err)), 1, r)
        self.assertRegex(r.files["received"], rb"^FROM nobody TO bob@example.org\nReceived: by alpha; [^\r]*\r\nHi\r\n$")
        self.assertEqual(len(r.bags), 1, r)


class Refused(Case):
    """Each ends the run before MAIL FROM: nothing of the mail reaches the relay."""

    @classmethod
    def setUpClass(cls):
        certs.make(CERTS)

    def test_refusals(self):
        fp = certs.fingerprint(cert("other.pem"))
        weak = {"tls": relaytls("weak", weak_key=True)}
        no_tls = "250-relay.test\r\n250 PIPELINING\r\n"
        cases = [
            # (what, file, relay, on standard error)
            ("wrong host name", conf(host="other.test"), {"tls": relaytls()}, b"other.test"),
            # The name only in the subject's CN names nothing (RFC 9525).
            ("the name in the CN alone", conf(), {"tls": relaytls("cnonly")},
             b"TLS handshake with relay.test failed: certificate verify failed (hostname mismatch)\n"),
            ("unknown CA", conf(), {"tls": relaytls("self")}, b"certificate verify failed"),
            # A key below OpenSSL's security level, whether the certificate
            # is verified or pinned.
            ("a 1024-bit RSA key", conf(), weak,
             b"TLS handshake with relay.test failed: certificate verify failed (EE certificate key too weak)\n"),
            ("a 1024-bit RSA key, the right fingerprint",
             conf(trust=False, extra="tls_fingerprint %s\n" % certs.fingerprint(cert("weak.pem"))), weak,
             b"TLS handshake with relay.test failed: ee key too small\n"),
            ("expired", conf(), {"tls": relaytls("expired")}, b"certificate has expired"),
            ("wrong fingerprint", conf(trust=False, extra="tls_fingerprint %s\n" % fp), {"tls": relaytls()},
             b"does not match tls_fingerprint"),
            # Under TLS 1.3 the relay refuses after the client's side of the
            # handshake is done: its alert, or a reset, ends the next read.
            ("no client certificate", conf(), {"tls": relaytls(client_ca=cert("ca.pem"))},
             b"Lost the connection to relay.test while waiting for the reply to EHLO alpha.\n"),
            ("only TLS 1.1", conf(), {"tls": relaytls(max_version="1.1")}, b"TLS handshake with relay.test failed"),
            ("STARTTLS not offered", conf(), {"replies": [["EHLO", no_tls]], "tls": relaytls()},
             b"relay.test does not offer STARTTLS, and the configuration asks for TLS.\n"),
            ("EHLO unknown, so no STARTTLS", conf(), {"replies": [["EHLO", "502 what\r\n"]], "tls": relaytls()},
             b"relay.test does not offer STARTTLS"),
            ("STARTTLS answered 454", conf(), {"replies": [["STARTTLS", "454 4.7.0 not now\r\n"]], "tls": relaytls()},
             b"*** Remote error: 454 4.7.0 not now\n"),
            ("plaintext injected after the 220", conf(),
             {"replies": [["STARTTLS", "220 go ahead\r\n250 injected\r\n"]], "tls": relaytls()},
             b"relay.test sent more after its reply to STARTTLS; none of it is read.\n"),
            ("hang-up in the handshake", conf(), {"replies": [["STARTTLS", ["220 go ahead\r\n", "hangup"]]],
                                                  "tls": relaytls()}, b"TLS handshake with relay.test"),
            ("implicit TLS to a plain relay", conf(extra="tls_starttls off\nport 25\n"), {}, b"TLS handshake"),
        ]
        for what, text, relay, err_has in cases:
            with self.subTest(what):
                relay = dict(relay)
                relay.setdefault("replies", [])
                relay["replies"] = relay["replies"] + [["EHLO", EHLO_TLS]]
                relay["timeout"] = 5
                r = sent(text, relay)
                self.assertIsNone(r.signal, r)
                self.assertEqual(r.rc, 1, r)
                self.assertIn(err_has, r.err)
                self.assertNotIn(b"MAIL FROM", r.wire)
                if what != "no client certificate":
                    self.assertNotIn(b"*** TLS", r.err)
                    self.assertNotIn(b"Error on socket", r.err)
                self.assertEqual(r.bags, {})

    def test_without_the_openssl_module(self):
        # The program alone, its module not beside it nor installed: the
        # run ends before connecting, and says so.
        lone = tempfile.mkdtemp(prefix="send-lone-")
        try:
            shutil.copy(os.environ["SEND_BIN"], os.path.join(lone, "send"))
            r = sent(conf(), {"replies": [["EHLO", EHLO_TLS]], "tls": relaytls()},
                     program=os.path.join(lone, "send"))
        finally:
            shutil.rmtree(lone)
        self.assertEqual(r.rc, 1, r)
        self.assertRegex(r.out, rb"^TLS and AUTH are not available: its module /\S+/send-openssl\.so "
                                rb"is not installed\.\n$")
        self.assertEqual(r.wire, b"")

    def test_hang_up_in_the_text(self):
        r = sent(conf(), {"replies": [["EHLO", EHLO_TLS]], "tls": relaytls(), "cut_text": 100000},
                 args=("bob", "eve"), stdin=b"".join(b"%077d\n" % i for i in range(20000)))
        self.assertIsNone(r.signal, r)
        self.assertEqual(r.rc, 1, r)
        self.assertEqual(r.bags, {})


class TheModule(Case):
    """A run takes only a module of its own: root's or the program owner's,
    in a directory that is too, neither writable by anyone else."""

    @classmethod
    def setUpClass(cls):
        certs.make(CERTS)

    def lone(self):
        """A copy of the program and its module, alone in a directory."""
        lone = tempfile.mkdtemp(prefix="send-lone-")
        self.addCleanup(shutil.rmtree, lone, True)
        shutil.copy(e2e.SEND, os.path.join(lone, "send"))
        shutil.copy(os.path.join(BUILT, "send-openssl.so"), lone)
        return lone

    def test_whole_and_of_this_build(self):
        with open(os.path.join(BUILT, "send-openssl.so"), "rb") as f:
            module = f.read()
        with open(OTHERBUILD, "rb") as f:
            otherbuild = f.read()
        with open(OTHERSIZE, "rb") as f:
            othersize = f.read()
        cases = [
            # (what, the module's bytes, the reason it is refused)
            ("cut short in its ELF header", module[:40], "is cut short"),
            ("cut short in what is mapped", module[:5000], "is cut short"),
            ("cut short at its end", module[:-100], "is cut short"),
            ("not ELF", b"not a module\n" * 10, ": invalid ELF header"),
            ("of another build", otherbuild, "is not this version's"),
            ("with a longer table", othersize, "is not this version's"),
        ]
        for what, data, refused in cases:
            with self.subTest(what):
                lone = self.lone()
                path = os.path.join(lone, "send-openssl.so")
                with open(path, "wb") as f:
                    f.write(data)
                r = sent(conf(), None, program=os.path.join(lone, "send"))
                self.assertIsNone(r.signal, r)
                self.assertEqual(r.rc, 1, r)
                self.assertEqual(r.out, b"TLS and AUTH are not available: %s%s%s.\n" % (
                    path.encode(), b"" if refused.startswith(":") else b" ", refused.encode()), r)
                self.assertEqual(r.err, b"", r)

    def test_only_its_own(self):
        module = "$L/send-openssl.so"
        mapped = "neither root nor the program's owner"
        setgid = "chmod 2755 $L/send"
        cases = [
            # (what, setup with $L the program's directory and $O the other
            # user, the reason it is refused or None)
            ("root's", "", None),
            ("the program owner's", "chown $O $L $L/send $L/send-openssl.so", None),
            ("another user's", "chown $O $L/send-openssl.so", module + " is owned by uid $O, " + mapped),
            ("in another user's directory", "chown $O $L", "$L is owned by uid $O, " + mapped),
            ("writable by its group", "chmod 664 $L/send-openssl.so",
             module + " is writable by group or others (mode 0664)"),
            ("writable by others", "chmod 646 $L/send-openssl.so",
             module + " is writable by group or others (mode 0646)"),
            ("in a directory its group can write", "chmod 770 $L", "$L is writable by group or others (mode 0770)"),
            ("in a directory anyone can write, sticky", "chmod 1777 $L",
             "$L is writable by group or others (mode 1777)"),
            ("a symbolic link to it", "mv $L/send-openssl.so $L/real.so && ln -s real.so $L/send-openssl.so",
             module + " is a symbolic link"),
            ("a FIFO", "rm $L/send-openssl.so && mkfifo -m 644 $L/send-openssl.so", module + " is not a regular file"),
            ("a set-group-id run, root's", "chgrp $O $L/send && " + setgid, None),
            ("a set-group-id run, the program owner's", "chown $O:$O $L/send $L/send-openssl.so && " + setgid,
             module + " is owned by uid $O, not root, in a set-id run"),
        ]
        for what, setup, refused in cases:
            with self.subTest(what):
                other = "$O" in setup
                if other and not e2e.other_user_possible():
                    e2e.require_other_user(self)
                if setgid in setup and e2e.WRAPPER:
                    self.skipTest("%s runs no set-id program" % e2e.WRAPPER.split()[0])
                lone = self.lone()

                def subst(text):
                    return text.replace("$L", lone).replace("$O", str(e2e.OTHER))
                relay = {"replies": [["EHLO", EHLO_TLS]], "tls": relaytls()} if refused is None else None
                r = sent(conf(), relay, program=os.path.join(lone, "send"), setup=subst(setup) or None,
                         other_user=other)
                self.assertIsNone(r.signal, r)
                if refused is None:
                    self.assertEqual(r.rc, 0, r)
                    self.assertEqual(len(TLS_LINE.findall(r.err)), 1, r)
                else:
                    self.assertEqual(r.rc, 1, r)
                    self.assertEqual(r.out, b"TLS and AUTH are not available: %s.\n" % subst(refused).encode(), r)
                    self.assertEqual(r.err, b"", r)


class OutOfStep(Case):
    """A line that comes under TLS before its command was sent is found as
    in the clear, whether it is still in the socket, decrypted and waiting
    in TLS's buffer, or read ahead; nothing more is sent."""

    @classmethod
    def setUpClass(cls):
        certs.make(CERTS)

    def test_nothing_is_sent_behind_an_unread_line(self):
        said = (b"relay.test sent something before it was asked: its replies are out of step with the commands, "
                b"and nothing more is sent to it.")
        maybe = b" The message may have been delivered: check before sending it again."
        stray = "250 2.0.0 stray\r\n"
        starttls = {"replies": [["EHLO", "250-relay.test\r\n250 STARTTLS\r\n"]], "tls": relaytls()}
        implicit = {"listen": ["127.0.0.1:465"], "tls": relaytls(implicit=True)}
        cases = [
            # (what, implicit TLS, relay, the wire's end, the message may have gone)
            ("after MAIL FROM", False, {"replies": [["MAIL", "250 ok\r\n" + stray]]}, b"MAIL FROM:<nobody>\r\n",
             False),
            # The client reads 4096 bytes at a time: the line stays decrypted
            # in TLS's buffer.
            ("behind a reply of exactly 4096 bytes", False, {"replies": [["MAIL", exactly(4096) + stray]]},
             b"MAIL FROM:<nobody>\r\n", False),
            ("after the greeting", True, {"greeting": "220 relay.test ready\r\n" + stray}, b"", False),
            ("after 354", True, {"replies": [["DATA", "354 go\r\n" + stray]]}, b"DATA\r\n", False),
            ("behind the text's verdict", True, {"final": "250 queued\r\n" + stray}, b"Hi\r\n.\r\n", True),
        ]
        for what, tls_first, relay, end, delivered in cases:
            with self.subTest(what):
                script = dict(implicit if tls_first else starttls)
                replies = script.get("replies", []) + relay.pop("replies", []) if "replies" in relay else None
                script.update(relay)
                if replies is not None:
                    script["replies"] = replies
                text = conf(extra="tls_starttls off\n" if tls_first else "")
                r = sent(text, script, args=("bob", "eve"))
                self.assertIsNone(r.signal, r)
                self.assertEqual(r.rc, 1, r)
                self.assertEqual(r.out, OK_OUT, r)
                self.assertEqual(r.bags, {}, r)
                self.assertTrue(r.err.endswith(said + (maybe if delivered else b"") + b"\n"), r)
                self.assertNotIn(b">>> QUIT", r.err)
                self.assertTrue(r.wire.endswith(end), r)
                self.assertNotIn(b"QUIT", r.wire)
                if end == b"":
                    self.assertEqual(r.wire, b"", r)


def tearDownModule():
    shutil.rmtree(CERTS, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
