#!/usr/bin/env python3
"""SMTP AUTH end to end, always inside TLS: against aiosmtpd and against the
scripted relay's SASL server (SCRAM-SHA-256 with its proofs, the bearer-token
mechanisms), the refusals, and the rule that no secret is ever shown, stored
or sent in the clear."""
import base64
import os
import shutil
import tempfile
import unittest

import certs
import e2e
from e2e import SENDBAGS, Case, run

CERTS = tempfile.mkdtemp(prefix="send-certs-")
os.environ["SEND_TEST_CERTS"] = CERTS
HOSTS = "127.0.0.1\tlocalhost relay.test\n"
OK_OUT = b"VESK smtp sender\nConnnection handle 220\nClosing socket.\n"
PASSWORD = "Tr0ub4dor&3-not-shown"
# The program run as sendmail, as the package installs it.
SENDMAIL = os.path.join(tempfile.mkdtemp(prefix="send-sendmail-"), "sendmail")
os.symlink(os.path.abspath(e2e.SEND), SENDMAIL)
TOKEN = "ya29." + "tok3n" * 799  # 4000 characters
EHLO = "250-relay.test\r\n250-STARTTLS\r\n250 AUTH %s\r\n"


def b64(data):
    return base64.b64encode(data)


def relay(mechanisms="PLAIN LOGIN SCRAM-SHA-256", secret=PASSWORD, **auth):
    settings = {"user": "joe", "password": secret, "host": "relay.test", "port": 25}
    settings.update(auth)
    return {"replies": [["EHLO", EHLO % mechanisms]], "auth": settings,
            "tls": {"cert": os.path.join(CERTS, "relay.pem"), "key": os.path.join(CERTS, "relay.key")}}


def conf(auth="on", secret="password %s\n" % PASSWORD, extra=""):
    return ("host relay.test\ntls on\ntls_trust_file %s\nauth %s\nuser joe\n" % (os.path.join(CERTS, "ca.pem"), auth) +
            secret + extra)


# Runs "$@" with SIGCHLD ignored, as some daemons and shells leave it.
IGNORE_SIGCHLD = ('exec python3 -c "import signal, os, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); '
                  'os.execvp(sys.argv[1], sys.argv[1:])" "$@"')

# These tests send the text as it is: completing the header block is
# tested on its own.
PLAIN_TEXT = "set_from_header off\nset_date_header off\nset_msgid_header off\n"


def sent(text, relay_script, mode=0o600, args=("bob", "eve"), **kw):
    kw.setdefault("env", {"MAILSERVER": None})
    return run(["-Csend.conf"] + list(args), stdin=b"Hi\n", files={"send.conf": (text + PLAIN_TEXT, mode)}, relay=relay_script,
               hosts=HOSTS, **kw)  # the real clock: certificates have dates


class Secrets(Case):
    """Every test here checks that its secret went nowhere it must not."""

    @classmethod
    def setUpClass(cls):
        certs.make(CERTS)

    def assertNoSecret(self, r, secret=PASSWORD, user=b"joe"):
        s = secret.encode()
        forms = [s, b64(s), b64(b"\0" + user + b"\0" + s), b64(b"user=" + user + b"\x01auth=Bearer " + s)]
        # base64 of the secret at each of the three alignments it can take
        for pad in (b"", b"x", b"xx"):
            forms.append(b64(pad + s)[4 if pad else 0:][:-4])
        places = [("stdout", r.out), ("stderr", r.err), ("the wire outside TLS", r.clear)]
        places += [("bag " + name, data) for name, data in r.bags.items()]
        for where, data in places:
            for form in forms:
                self.assertNotIn(form, data, "a secret reached %s" % where)


class Mechanisms(Secrets):
    def test_against_the_scripted_relay(self):
        cases = [
            # (what, auth keyword, secret line, relay, mechanism the relay saw)
            ("on picks SCRAM-SHA-256", "on", None, relay(), "SCRAM-SHA-256 ok\n"),
            ("on without SCRAM picks PLAIN", "on", None, relay("LOGIN PLAIN"), "PLAIN ok\n"),
            ("on with LOGIN only", "on", None, relay("login"), "LOGIN ok\n"),
            ("plain named", "plain", None, relay(), "PLAIN ok\n"),
            ("login named", "login", None, relay(), "LOGIN ok\n"),
            ("xoauth2 with a 4000-character token from passwordeval", "xoauth2",
             "passwordeval \"printf '%%s\\n' %s\"\n" % TOKEN, relay("XOAUTH2 PLAIN", TOKEN), "XOAUTH2 ok\n"),
            ("oauthbearer", "oauthbearer", "passwordeval \"echo %s\"\n" % TOKEN,
             relay("OAUTHBEARER", TOKEN), "OAUTHBEARER ok\n"),
        ]
        for what, auth, secret, script, seen in cases:
            with self.subTest(what):
                r = sent(conf(auth, secret) if secret else conf(auth), script)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.out, OK_OUT, r)
                self.assertEqual(r.auth, seen)
                name = seen.split()[0].encode()
                self.assertIn(b"\n>>> AUTH " + name + (b"" if name == b"LOGIN" else b" ********") + b"\n>>> MAIL FROM",
                              r.err)
                self.assertIn(b"MAIL FROM:<nobody>", r.wire)
                self.assertNoSecret(r, TOKEN if auth in ("xoauth2", "oauthbearer") else PASSWORD)

    def test_plain_alone_then_a_window_of_bags(self):
        # sendbags: AUTH goes on its own, nothing behind it (a relay judges
        # what follows a refused AUTH without it, and might deliver it), and
        # then the bags go in a window.
        script = relay("PLAIN")
        script["replies"] = [["EHLO", "250-relay.test\r\n250-STARTTLS\r\n250-PIPELINING\r\n250-CHUNKING\r\n"
                                      "250 AUTH PLAIN\r\n"]]
        setup = ("mkdir bags && for i in 1 2 3; do printf '#! rmail 6 u%s\\nbag %s\\n' $i $i > bags/$i.BAG && "
                 "chmod 600 bags/$i.BAG; done")
        r = run(["-Csend.conf", "bags"], program=SENDBAGS, files={"send.conf": (conf() + PLAIN_TEXT, 0o600)},
                relay=script, hosts=HOSTS, env={"MAILSERVER": None}, setup=setup)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.out, b"".join(b"bags/%d.BAG: delivered\n" % i for i in (1, 2, 3)) +
                         b"3 delivered, 0 kept, 0 refused, 0 skipped\n", r)
        self.assertEqual(r.auth, "PLAIN ok\n")
        self.assertIn(b"\n>>> AUTH PLAIN ********\n>>> MAIL FROM:<>", r.err)
        self.assertRegex(r.err, rb"\n>>> BDAT \d+ LAST\n>>> RSET\n>>> MAIL FROM:<>")
        self.assertEqual(r.wire.count(b"\r\nRSET\r\nMAIL FROM:<>"), 2, r)
        self.assertEqual(r.bags, {})
        self.assertNoSecret(r)

    def test_saslprep(self):
        # Each side holds its own form; both give the same prepared one.
        client = "Tr0ub4dor\u00ad&3\u00a0scho\u0308n \u2168"
        held = "Tr0ub4dor&3 sch\u00f6n IX"
        prepared = "Tr0ub4dor&3 sch\u00f6n IX"
        text = conf("on", "password %s\n" % client).replace("user joe", "user jo\u0308rg")
        r = sent(text, relay(secret=held, user="j\u00f6rg"))
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.auth, "SCRAM-SHA-256 ok\n")
        self.assertIn(b"MAIL FROM:<nobody>", r.wire)
        for secret in (client, prepared):
            self.assertNoSecret(r, secret, "j\u00f6rg".encode())

    def test_real_server(self):
        for mechanism in ("plain", "login"):
            with self.subTest(mechanism):
                r = sent(conf(mechanism).replace("host relay.test", "host 127.0.0.1"), None,
                         args=("bob@example.org",), server="aiosmtpd_auth_server")
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.files["auth-received"], b"%s joe %s\n" % (mechanism.upper().encode(),
                                                                            PASSWORD.encode()))
                self.assertIn(b"FROM nobody TO bob@example.org\n", r.files["received"])
                self.assertNoSecret(r)


class Refusals(Secrets):
    def test_refused(self):
        cases = [
            # (what, file, mode, relay, stdout, on standard error, mail reaches no one)
            ("wrong password", conf(secret="password wrong-one\n"), 0o600, relay("PLAIN"), OK_OUT,
             b"*** Remote error: 535 5.7.8 bad credentials\n>>> QUIT\n"),
            ("forged SCRAM server signature", conf("scram-sha-256"), 0o600, relay(forge=True), OK_OUT,
             b"Authentication with relay.test failed: the relay's SCRAM-SHA-256 signature is wrong"),
            ("no AUTH offered", conf(), 0o600,
             dict(relay(), replies=[["EHLO", "250-relay.test\r\n250 STARTTLS\r\n"]]), OK_OUT,
             b"relay.test offers no AUTH, and the configuration asks for it.\n"),
            ("no mechanism in common", conf("on"), 0o600, relay("XOAUTH2 CRAM-MD5"), OK_OUT,
             b"relay.test offers AUTH XOAUTH2 CRAM-MD5, and none of it is what the configuration asks for "
             b"(SCRAM-SHA-256, PLAIN or LOGIN).\n"),
        ]
        for what, text, mode, script, out, err_has in cases:
            with self.subTest(what):
                r = sent(text, script, mode)
                self.assertEqual(r.rc, 1, r)
                self.assertEqual(r.out, out, r)
                self.assertIn(err_has, r.err)
                self.assertNotIn(b"MAIL FROM", r.wire)
                self.assertEqual(r.bags, {})
                self.assertNoSecret(r)

    def test_a_relay_that_echoes_the_refused_exchange(self):
        # What it quotes is shown, the credentials in it masked.
        setup = "mkdir bags && printf '#! rmail 6 u1\\nbag 1\\n' > bags/1.BAG && chmod 600 bags/1.BAG"
        for mechanism in ("PLAIN", "LOGIN"):
            script = relay(mechanism, secret="the-relay-wants-another", echo=True)
            for what, program, args, kw in [
                ("send", None, ["bob"], {}),
                ("sendmail", SENDMAIL, ["bob"], {}),
                ("sendbags", SENDBAGS, ["bags"], {"setup": setup}),
            ]:
                with self.subTest(mechanism=mechanism, program=what):
                    text = conf(mechanism.lower()) + PLAIN_TEXT + "from joe@example.org\n"
                    r = run(["-Csend.conf"] + args, stdin=b"Hi\n", program=program, relay=script, hosts=HOSTS,
                            files={"send.conf": (text, 0o600)}, env={"MAILSERVER": None}, **kw)
                    self.assertEqual(r.auth, mechanism + " refused\n")
                    self.assertIn(b"535 5.7.8 refused: AUTH " + mechanism.encode(), r.out + r.err)
                    self.assertIn(b"********", r.out + r.err)
                    self.assertNotIn(b"MAIL FROM", r.wire)
                    self.assertNoSecret(r)
                    for name, bag in r.bags.items():
                        self.assertNotIn(b"535", bag, name)

    def test_refused_with_pipelining_lets_nothing_through(self):
        # A relay judges what comes behind a refused AUTH without it, and may
        # take it: nothing goes behind AUTH, and nothing after its refusal.
        bags = ("mkdir bags && for i in 1 2 3; do printf '#! rmail 6 u%s\\nbag %s\\n' $i $i > bags/$i.BAG && "
                "chmod 600 bags/$i.BAG; done")
        cases = [
            # (what, keywords offered, program)
            ("BDAT", "250-PIPELINING\r\n250-CHUNKING\r\n", None),
            ("DATA", "250-PIPELINING\r\n", None),
            ("sendbags", "250-PIPELINING\r\n250-CHUNKING\r\n", SENDBAGS),
        ]
        for what, keywords, program in cases:
            with self.subTest(what):
                script = relay("PLAIN", "another")
                script["replies"] = [["EHLO", "250-relay.test\r\n250-STARTTLS\r\n" + keywords + "250 AUTH PLAIN\r\n"]]
                if program is None:
                    r = sent(conf(), script)
                else:
                    r = run(["-Csend.conf", "bags"], program=program, files={"send.conf": (conf() + PLAIN_TEXT, 0o600)},
                            relay=script, hosts=HOSTS, env={"MAILSERVER": None}, setup=bags)
                    self.assertEqual(r.out.splitlines()[-1], b"0 delivered, 3 kept, 0 refused, 0 skipped", r)
                self.assertEqual(r.rc, 1, r)
                self.assertEqual(r.auth, "PLAIN refused\n")
                self.assertIn(b"*** Remote error: 535", r.err)
                self.assertEqual(r.delivered, [], r)
                self.assertNotIn(b"MAIL FROM", r.wire)
                self.assertNoSecret(r)

    def test_saslprep_refused(self):
        # Refused before anything of it is sent.
        for what, secret, why in [
            ("private use", "Tr0ub4dor&3-\ue000", b"it holds a character that SASLprep prohibits (RFC 4013 2.3)"),
            ("unassigned", "Tr0ub4dor&3-\u0221", b"it holds a code point unassigned in Unicode 3.2, which "
             b"SASLprep refuses in a password (RFC 4013 2.5)"),
            ("bidirectional", "\u0627Tr0ub4dor&3", b"it breaks SASLprep's bidirectional rule (RFC 4013 2.4)"),
        ]:
            with self.subTest(what):
                r = sent(conf("scram-sha-256", "password %s\n" % secret), relay(secret=secret))
                self.assertEqual(r.rc, 1, r)
                self.assertIn(b"AUTH SCRAM-SHA-256 with relay.test: SCRAM-SHA-256 cannot take the password: " + why +
                              b"\n", r.err)
                self.assertNotIn(b"AUTH", r.wire)
                self.assertEqual(r.auth, "")
                self.assertNoSecret(r, secret)

    def test_refused_before_connecting(self):
        cases = [
            # (what, file, mode, stdout, stderr)
            ("auth without tls", conf().replace("tls on\n", ""), 0o600,
             b"send.conf: the account default asks for auth without tls on: no credential crosses an unencrypted "
             b"link.\n", b""),
            ("a password in a file others may read", conf(), 0o640,
             b"send.conf: it holds a password, so group and others may have no access to it (owner root (uid 0), "
             b"mode 0640): chmod go= send.conf\n", b""),
            ("passwordeval fails", conf(secret="passwordeval \"echo '%s'; exit 3\"\n" % PASSWORD), 0o644,
             b"VESK smtp sender\n", b"send.conf: passwordeval exited with status 3\n"),
            ("passwordeval prints nothing", conf(secret="passwordeval true\n"), 0o644, b"VESK smtp sender\n",
             b"send.conf: passwordeval printed nothing\n"),
            ("no password and no terminal", conf(secret=""), 0o644, b"VESK smtp sender\n",
             b"No password for joe at relay.test: there is no terminal to ask on; set password or passwordeval "
             b"in send.conf.\n"),
        ]
        for what, text, mode, out, err in cases:
            with self.subTest(what):
                # setsid: no controlling terminal, so no prompt.
                r = sent(text, {"timeout": 1}, mode, shell='exec setsid -w "$@"')
                self.assertRun(r, rc=1, out=out, err=err, wire=b"")
                self.assertNoSecret(r)


class PasswordEval(Secrets):
    """Only its first line is read, and only the shell is waited for, within
    the time limit."""

    # Ends what a helper left in the background, once send is done.
    REAP = '"$@"; s=$?; [ ! -f sleeper ] || kill $(cat sleeper); exit $s'

    def test_a_child_left_holding_the_pipe_is_not_waited_for(self):
        helper = "echo '%s'; sleep 600 2>/dev/null & echo $! > sleeper" % PASSWORD
        r = sent(conf("plain", 'passwordeval "%s"\n' % helper), relay(), shell=self.REAP)
        self.assertRun(r, rc=0, out=OK_OUT)
        self.assertEqual(r.auth, "PLAIN ok\n")
        self.assertIn(b"MAIL FROM:<nobody>", r.wire)
        self.assertNoSecret(r)

    def test_a_child_left_in_the_background_holds_no_standard_error_of_the_caller(self):
        # The caller reads standard error to its end, then looks for the
        # marker the child writes when it is done sleeping: it must not be
        # there yet. What the helper said is on standard error, made printable.
        helper = ("echo '%s'; printf 'note\\033[0m\\n' >&2; "
                  "{ sleep 30 & echo $! > sleeper; wait; touch marker; } &" % PASSWORD)
        shell = ('{ { "$@" 2>&1 >&3 3>&-; } | { cat >&2; if [ -e marker ]; then echo marker; else echo EOF; fi >&2; } '
                 '3>&-; } 3>&1; kill $(cat sleeper)')
        r = sent(conf("plain", 'passwordeval "%s"\n' % helper), relay(), shell=shell)
        self.assertEqual(r.out, OK_OUT, r)
        self.assertEqual(r.auth, "PLAIN ok\n")
        self.assertTrue(r.err.startswith(b"note?[0m\n"), r)
        self.assertTrue(r.err.endswith(b"\nEOF\n"), r)
        self.assertNoSecret(r)

    def test_sigchld_left_ignored_by_the_caller(self):
        # It survives exec, and would have the kernel reap the shell unasked.
        for what, program, text in [("send", None, conf("plain", 'passwordeval "echo \'%s\'"\n' % PASSWORD))]:
            with self.subTest(what):
                r = sent(text, relay(), shell=IGNORE_SIGCHLD, program=program)
                self.assertRun(r, rc=0, out=OK_OUT)
                self.assertEqual(r.auth, "PLAIN ok\n")
                self.assertNoSecret(r)

    def test_refused_before_connecting(self):
        too_long = b"send.conf: passwordeval printed a first line longer than 64 KiB\n"
        killed = b"send.conf: passwordeval did not finish within 1 s, and was killed\n"
        cases = [
            # (what, command, stderr)
            ("endless output without a line end", "cat /dev/zero", too_long),
            ("the same through a pipeline", "yes | tr -d '\\n'", too_long),
            ("never ends", "exec sleep 1000", killed),
            ("never ends after its line", "echo '%s'; exec sleep 1000" % PASSWORD, killed),
        ]
        for what, helper, err in cases:
            with self.subTest(what):
                r = sent(conf(secret='passwordeval "%s"\n' % helper, extra="timeout 1\n"), {"timeout": 1},
                         shell=self.REAP)
                self.assertRun(r, rc=1, out=b"VESK smtp sender\n", err=err, wire=b"")
                self.assertNoSecret(r)


def tearDownModule():
    shutil.rmtree(CERTS, ignore_errors=True)
    shutil.rmtree(os.path.dirname(SENDMAIL), ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
