#!/usr/bin/env python3
"""Files that steer a run: the configuration file, the aliases file and the
TLS files are each refused, before anything of them is used, when someone
other than the caller or root could have written them or put another in
their place, and the files with secrets when others may read them."""
import pwd
import re
import unittest
from concurrent.futures import ThreadPoolExecutor

import e2e
from e2e import OTHER, Case, require_other_user, run
from e2e_sendmail import SENDMAIL

ROOT = b"root (uid 0)"
try:
    OTHER_NAME = b"%s (uid %d)" % (pwd.getpwuid(OTHER).pw_name.encode(), OTHER)
except KeyError:
    OTHER_NAME = b"uid %d" % OTHER

TLS = "host 127.0.0.1\ntls on\n"
PASSWORD = "Tr0ub4dor&3-not-shown"
SECRET_CONF = TLS + "auth on\nuser joe\npassword %s\n" % PASSWORD

# Each file that steers a run: (what, the program (None: send), its
# arguments, the configuration or None when that is the file, the file's
# text, what secret it holds (or None), the exit status of a refusal).
# NAME stands for the file's name: "target" in the run's directory, unless
# the fault puts it elsewhere.
TARGETS = [
    ("the configuration file", None, ["-CNAME", "bob"], None, "host 127.0.0.1\n", None, 1),
    ("the configuration file with a password", None, ["-CNAME", "bob"], None, SECRET_CONF, "a password", 1),
    ("the configuration file of sendmail", SENDMAIL, ["-CNAME", "bob"], None, "host 127.0.0.1\nfrom cron@alpha\n",
     None, 78),
    ("aliases", SENDMAIL, ["-Csend.conf", "root"], "host 127.0.0.1\nfrom cron@alpha\naliases NAME\n",
     "root: admin@example.org\n", None, 78),
    ("tls_trust_file", None, ["-Csend.conf", "bob"], TLS + "tls_trust_file NAME\n", "not read\n", None, 1),
    ("tls_cert_file", None, ["-Csend.conf", "bob"], TLS + "tls_cert_file NAME\ntls_key_file key\n", "not read\n",
     None, 1),
    ("tls_cert_file holding the key", None, ["-Csend.conf", "bob"], TLS + "tls_cert_file NAME\n", "not read\n",
     "a private key", 1),
    ("tls_key_file", None, ["-Csend.conf", "bob"], TLS + "tls_cert_file cert\ntls_key_file NAME\n", "not read\n",
     "a private key", 1),
    ("tls_key_file of sendmail", SENDMAIL, ["-Csend.conf", "bob"],
     "from cron@alpha\n" + TLS + "tls_cert_file cert\ntls_key_file NAME\n", "not read\n", "a private key", 78),
    ("tls_key_file of sendbags", e2e.SENDBAGS, ["-Csend.conf", "bags"],
     TLS + "tls_cert_file cert\ntls_key_file NAME\n", "not read\n", "a private key", 1),
]

# Where the refusal names the directory a link leads to: its full name.
REAL = b"REAL/"


def writable(name, mode):
    return b"%s: others may write to this file (owner root (uid 0), mode %s): chmod go-w %s" % (name, mode, name)


def open_directory(name, directory):
    return (b"%s: others may replace this file: its directory %s is writable by group or others and not sticky "
            b"(owner root (uid 0), mode 0777): chmod go-w %s" % (name, directory, directory))


def pattern(text):
    """The refusal as a pattern: REAL/ stands for the run's own directory."""
    return re.escape(text).replace(re.escape(REAL), rb"/\S+/") + rb"\n"


# Each fault: (what, setup after target is written 0600, the name the run
# is given, the refusal or None for a file that passes, which files it
# applies to: True only those with a secret, False only those without,
# None all).
FAULTS = [
    ("a file of its own", "", b"target", None, None),
    ("root's own file in a sticky directory anyone can write",
     "mkdir pub && chmod 1777 pub && mv target pub/", b"pub/target", None, None),
    ("readable by others, without a secret", "chmod 644 target", b"target", None, False),
    ("another user's", "chmod 644 target && chown %d target" % OTHER, b"target",
     b"target: owned by " + OTHER_NAME + b", not by you or root (mode 0644): use a copy of your own, or chown it to "
     b"yourself", None),
    ("writable by its group", "chmod 620 target", b"target", writable(b"target", b"0620"), None),
    ("writable by others", "chmod 602 target", b"target", writable(b"target", b"0602"), None),
    ("in a directory anyone can write", "mkdir pub && chmod 777 pub && mv target pub/", b"pub/target",
     open_directory(b"pub/target", b"pub"), None),
    ("in a directory of another user", "mkdir pub && chown %d pub && mv target pub/" % OTHER, b"pub/target",
     b"pub/target: its directory pub is owned by " + OTHER_NAME + b", not by you or root (mode 0755): keep the file "
     b"in a directory of your own", None),
    ("a link to a file its group can write", "mv target real && chmod 660 real && ln -s real target", b"target",
     writable(b"target", b"0660"), None),
    ("a link to a file in a directory anyone can write",
     "mkdir pub && chmod 777 pub && mv target pub/ && ln -s pub/target target", b"target",
     open_directory(b"target", REAL + b"pub"), None),
    ("a link in a directory anyone can write", "mkdir pub && chmod 777 pub && ln -s ../target pub/link",
     b"pub/link", open_directory(b"pub/link", b"pub"), None),
    ("a secret others may read", "chmod 604 target", b"target", b"target: it holds WHAT, so group and others may have "
     b"no access to it (owner root (uid 0), mode 0604): chmod go= target", True),
]


class Trust(Case):
    def setUp(self):
        super().setUp()
        require_other_user(self)

    def test_every_file_that_steers_a_run(self):
        cells = []
        for target, program, args, conf, text, secret, status in TARGETS:
            for fault, setup, name, refusal, applies in FAULTS:
                if applies is not None and applies != (secret is not None):
                    continue
                files = {"target": text, "cert": "not read\n", "key": "not read\n"}
                if conf is not None:
                    files["send.conf"] = conf.replace("NAME", name.decode())
                argv = [a.replace("NAME", name.decode()) for a in args]
                cells.append((target, fault, refusal, secret, status,
                              dict(args=argv, files=files, setup=setup or None, program=program)))
        with ThreadPoolExecutor(8) as pool:  # each in namespaces of its own, side by side
            runs = [pool.submit(lambda kw: run(kw.pop("args"), other_user=True, relay=None,
                                               env={"MAILSERVER": None}, **kw), dict(cell[5])) for cell in cells]
        for (target, fault, refusal, secret, status, _), done in zip(cells, runs):
            with self.subTest(target=target, fault=fault):
                r = done.result()
                shown = r.out + r.err
                self.assertNotIn(PASSWORD.encode(), shown)
                if refusal is None:  # on to the relay, which is not there
                    self.assertNotIn(b"target", shown, r)
                    self.assertNotIn(b"mode 0", shown, r)
                    continue
                self.assertRegex(shown, pattern(refusal.replace(b"WHAT", (secret or "").encode())))
                self.assertEqual(r.rc, status, r)
                self.assertEqual(r.wire, b"", r)

if __name__ == "__main__":
    unittest.main()
