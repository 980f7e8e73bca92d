#!/usr/bin/env python3
"""A private OpenSMTPD, for the end-to-end tests: Debian's package unpacked
(dpkg -x, never installed: it would become the machine's MTA) under ROOT
($OPENSMTPD_ROOT, else /var/cache/send-tests/opensmtpd, as .ci/run leaves
it), started in the test's own namespaces with its own configuration,
queue and log, on 127.0.0.1:25. It takes every recipient and delivers each
message to a maildir of its own; its defaults stay as they are (at most
100 messages a session, then 452 4.5.3 to MAIL). Needs root (its
privilege-separated processes run as users of their own).

smtpd's paths are built in (/var/spool/smtpd, /var/run/smtpd.sock,
/var/lib/opensmtpd/empty, /usr/libexec/opensmtpd), so inside the namespace
/var is an overlay of the run's own and the package's /usr/libexec is laid
over the machine's; its users go into the run's overlay of /etc. The
machine's /etc, /var and /run stay as they are.

As tests/e2e.py's server (start(work)): once every message taken has been
delivered, each one's copy in WORK/received (see messages()) and the log in
WORK/maillog."""
import os
import shutil
import socket
import subprocess
import time

ROOT = os.environ.get("OPENSMTPD_ROOT", "/var/cache/send-tests/opensmtpd")
SMTPD = os.path.join(ROOT, "usr/sbin/smtpd")
SPOOL = "/var/spool/smtpd"
# The users Debian's maintainer scripts would make (OpenBSD's _smtpd and
# _smtpq), and one that owns the maildir.
USERS = ("opensmtpd", "opensmtpq", "opensmtpmail")

CONF = """\
listen on 127.0.0.1 port 25
table everyone {{ "@" = opensmtpmail }}
action "keep" maildir "{maildir}" virtual <everyone>
match from any for any action "keep"
"""


def missing():
    """Why a private OpenSMTPD cannot run here, or None when it can."""
    if not os.access(SMTPD, os.X_OK):
        return ("OpenSMTPD is not unpacked at %s (.ci/run does it: apt-get download opensmtpd, then dpkg -x)"
                % ROOT)
    if os.geteuid() != 0:
        return "OpenSMTPD's processes need root to run as their own users"
    return None


def messages(data):
    """The copies in WORK/received, in the order they were delivered."""
    out, i = [], 0
    while i < len(data):
        j = data.index(b"\n", i)
        n = int(data[i:j])
        out.append(data[j + 1:j + 1 + n])
        i = j + 1 + n
    return out


def _adduser(name, home):
    """Adds a user and its group of the same name to this namespace's
    /etc (the run's overlay), under ids nobody else has."""
    import grp
    import pwd
    try:
        return pwd.getpwnam(name)
    except KeyError:
        pass
    taken = {p.pw_uid for p in pwd.getpwall()} | {g.gr_gid for g in grp.getgrall()}
    n = next(i for i in range(12400, 60000) if i not in taken)
    with open("/etc/passwd", "a") as f:
        f.write("%s:x:%d:%d::%s:/usr/sbin/nologin\n" % (name, n, n, home))
    with open("/etc/group", "a") as f:
        f.write("%s:x:%d:\n" % (name, n))
    return pwd.getpwnam(name)


def _overlay(target, lower, upper=None, work=None):
    opts = "lowerdir=" + lower
    if upper:
        # userxattr: a user namespace's overlay keeps its whiteouts so.
        opts += ",upperdir=%s,workdir=%s,userxattr" % (upper, work)
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o", opts, target], check=True)


class OpenSMTPD:
    """A running instance whose files are under DIR (made)."""

    def __init__(self, dir):
        self.dir = dir
        os.makedirs(dir)
        os.chmod(dir, 0o755)
        for sub in ("var-upper", "var-work"):
            os.mkdir(os.path.join(dir, sub))
        _overlay("/var", "/var", os.path.join(dir, "var-upper"), os.path.join(dir, "var-work"))
        # The control socket goes into /var/run, which must not be the machine's /run.
        if os.path.islink("/var/run"):
            os.remove("/var/run")
        os.makedirs("/var/run", exist_ok=True)
        shutil.rmtree(SPOOL, ignore_errors=True)
        os.makedirs(SPOOL, 0o711)
        os.makedirs("/var/lib/opensmtpd/empty", 0o755, exist_ok=True)
        libexec = "/usr/libexec" if os.path.isdir("/usr/libexec") else "/usr"
        _overlay(libexec, os.path.join(ROOT, libexec.lstrip("/")) + ":" + libexec)
        for name in USERS[:2]:
            _adduser(name, "/var/lib/opensmtpd/empty")
        self.maildir = os.path.join(dir, "maildir")
        owner = _adduser(USERS[2], self.maildir)
        for sub in ("", "tmp", "new", "cur"):
            os.makedirs(os.path.join(self.maildir, sub), exist_ok=True)
            os.chown(os.path.join(self.maildir, sub), owner.pw_uid, owner.pw_gid)
        # Names are the run's own /etc/hosts alone: no DNS to wait for.
        if os.path.lexists("/etc/resolv.conf"):
            os.remove("/etc/resolv.conf")
        with open("/etc/resolv.conf", "w") as f:
            f.write("lookup file\n")
        self.conf = os.path.join(dir, "smtpd.conf")
        with open(self.conf, "w") as f:
            f.write(CONF.format(maildir=self.maildir))
        self.logpath = os.path.join(dir, "log")
        with open(self.logpath, "wb") as log:
            self.proc = subprocess.Popen([SMTPD, "-d", "-f", self.conf], stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=subprocess.STDOUT)
        self._wait_listening()

    def _wait_listening(self):
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("smtpd exited with %s: %s" % (self.proc.returncode, self.log()))
            try:
                with socket.create_connection(("127.0.0.1", 25), timeout=60) as s:
                    f = s.makefile("rwb")
                    greeting = f.readline()
                    f.write(b"QUIT\r\n")
                    f.flush()
                    f.readline()
                if greeting.startswith(b"220 "):
                    return
            except OSError:
                pass
            time.sleep(0.05)

    def log(self):
        """The instance's log so far."""
        with open(self.logpath, "rb") as f:
            return f.read().decode("latin-1")

    def queued(self):
        """How many files the queue holds: messages taken and not yet delivered."""
        return sum(len(files) for sub in ("incoming", "queue")
                   for _, _, files in os.walk(os.path.join(SPOOL, sub)))

    def wait_idle(self):
        """Waits until the queue holds nothing, or smtpd has stopped, or a
        delivery failed (what is left then stays queued)."""
        while self.queued() and self.proc.poll() is None and "result=TempFail" not in self.log():
            time.sleep(0.05)

    def delivered(self):
        """Each delivered message, in the order of its maildir name."""
        new = os.path.join(self.maildir, "new")
        out = []
        for name in sorted(os.listdir(new), key=lambda n: (n.split(".")[0], n)):
            with open(os.path.join(new, name), "rb") as f:
                out.append(f.read())
        return out

    def stop(self):
        """Stops the instance and waits for it."""
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait()


def start(work):
    """tests/e2e.py's server: see above. Returns the function that stops it."""
    os.chmod(work, 0o755)  # for the maildir's user; what is private in it is 0600
    instance = OpenSMTPD(os.path.join(work, "opensmtpd"))

    def stop():
        instance.wait_idle()
        instance.stop()
        with open(os.path.join(work, "received"), "wb") as f:
            for text in instance.delivered():
                f.write(b"%d\n" % len(text) + text)
        shutil.copy(instance.logpath, os.path.join(work, "maillog"))
    return stop
