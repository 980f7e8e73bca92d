#!/usr/bin/env python3
"""A private Postfix, for the end-to-end tests and the benchmark: its own
configuration, queue and log under one directory, one smtpd on one loopback
address, every recipient accepted (but those listed as refused) and every
message thrown away by the discard transport. Its smtpd offers PIPELINING
and CHUNKING, as Postfix does by default. Needs root (Postfix's daemons run
as its own user) and the postfix package; nothing else of the machine's
Postfix is used or touched. DIR's parents must be open to Postfix's user,
and ADDR a loopback address the namespace has (Postfix checks).

As tests/e2e.py's server (start(work)): on 127.0.0.1:25, refusing REFUSED,
each body line as Postfix took it written to the log, the log left in
WORK/maillog once every message has gone.
  postfix.py start DIR ADDR:PORT [REFUSED...]      postfix.py stop DIR"""
import os
import shutil
import subprocess
import sys
import time

POSTFIX = "/usr/sbin/postfix"
REFUSED = ("refused@example.org",)
# The queues a message goes through before the discard transport has it.
QUEUES = ("maildrop", "incoming", "active", "deferred", "hold")

MAIN = """\
compatibility_level = 3.6
queue_directory = {dir}/queue
data_directory = {dir}/data
maillog_file = {dir}/maillog
maillog_file_prefixes = {dir}
mail_owner = postfix
setgid_group = postdrop
myhostname = postfix.test
mydomain = postfix.test
myorigin = $myhostname
inet_interfaces = {addr}
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
mydestination =
relay_domains =
local_recipient_maps =
alias_maps =
alias_database =
# Every message, whatever its address, is thrown away.
default_transport = discard
local_transport = discard
relay_transport = discard
virtual_transport = discard
message_size_limit = 0
# Neither slowed nor cut short by a fast client's many messages.
in_flow_delay = 0
smtpd_junk_command_limit = 100000
smtpd_client_restrictions =
smtpd_relay_restrictions = permit_mynetworks, reject
smtpd_recipient_restrictions = check_recipient_access texthash:{dir}/etc/refused
smtpd_banner = $myhostname ESMTP
biff = no
"""

# Each body line in the log, as "warning: body LINE from ...".
LINES = """\
body_checks = regexp:{dir}/etc/lines
"""

# No chroot: the queue and the log are where the instance is.
MASTER = """\
{addr}:{port} inet n - n - - smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
"""


def missing():
    """Why a private Postfix cannot run here, or None when it can."""
    if not os.access(POSTFIX, os.X_OK):
        return "Postfix is not installed (Debian package postfix)"
    if os.geteuid() != 0:
        return "Postfix's daemons need root to run as their own user"
    return None


class Postfix:
    """A running instance under DIR (made if missing)."""

    def __init__(self, dir, addr="127.0.0.1", port=25, refused=(), lines=False):
        self.dir, self.etc = dir, os.path.join(dir, "etc")
        os.makedirs(self.etc, exist_ok=True)
        os.chmod(dir, 0o755)
        # The queue is root's, its subdirectories (made by postfix) and the
        # data directory the mail owner's.
        import pwd
        owner = pwd.getpwnam("postfix")
        for sub, uid, gid in (("queue", 0, 0), ("data", owner.pw_uid, owner.pw_gid)):
            path = os.path.join(dir, sub)
            os.makedirs(path, exist_ok=True)
            os.chown(path, uid, gid)
            os.chmod(path, 0o755 if uid == 0 else 0o700)
        for name, text in (("main.cf", MAIN + (LINES if lines else "")), ("master.cf", MASTER),
                           ("lines", "/^/ WARN\n")):
            with open(os.path.join(self.etc, name), "w") as f:
                f.write(text.format(dir=dir, addr=addr, port=port))
        with open(os.path.join(self.etc, "refused"), "w") as f:
            f.write("".join("%s 550 5.1.1 no such user here\n" % a for a in refused))
        self.postfix("start")
        # The master listens once start has returned; make sure all the same.
        import socket
        for _ in range(200):
            try:
                socket.create_connection((addr, port), timeout=5).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("Postfix does not listen on %s:%d" % (addr, port))

    def postfix(self, command):
        r = subprocess.run([POSTFIX, "-c", self.etc, command], capture_output=True, timeout=60)
        if r.returncode != 0:
            raise RuntimeError("postfix %s: %s" % (command, (r.stdout + r.stderr).decode(errors="replace")))

    def log(self):
        """The instance's log so far."""
        path = os.path.join(self.dir, "maillog")
        return open(path, errors="replace").read() if os.path.exists(path) else ""

    def wait_idle(self, seconds=60):
        """Waits until every message taken has gone from the queues."""
        for _ in range(int(seconds * 20)):
            if not any(files for q in QUEUES for _, _, files in os.walk(os.path.join(self.dir, "queue", q))):
                return
            time.sleep(0.05)

    def stop(self):
        """Stops the instance and waits for its master to be gone."""
        pidfile = os.path.join(self.dir, "queue", "pid", "master.pid")
        try:
            pid = int(open(pidfile).read().split()[0])
        except (OSError, ValueError, IndexError):
            pid = None
        subprocess.run([POSTFIX, "-c", self.etc, "stop"], capture_output=True, timeout=60)
        for _ in range(200):
            if pid is None or not os.path.exists("/proc/%d" % pid):
                return
            time.sleep(0.05)
        os.kill(pid, 9)


def start(work):
    """tests/e2e.py's server: see above. Returns the function that stops it."""
    os.chmod(work, 0o755)  # for Postfix's user; what is private in it is 0600
    instance = Postfix(os.path.join(work, "postfix"), refused=REFUSED, lines=True)

    def stop():
        instance.wait_idle()
        instance.stop()
        if os.path.exists(os.path.join(instance.dir, "maillog")):
            shutil.copy(os.path.join(instance.dir, "maillog"), os.path.join(work, "maillog"))
    return stop


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "start":
        addr, port = sys.argv[3].rsplit(":", 1)
        Postfix(os.path.abspath(sys.argv[2]), addr, int(port), sys.argv[4:])
    elif len(sys.argv) == 3 and sys.argv[1] == "stop":
        # The instance is found by its directory; nothing is made anew.
        p = Postfix.__new__(Postfix)
        p.dir, p.etc = os.path.abspath(sys.argv[2]), os.path.join(os.path.abspath(sys.argv[2]), "etc")
        p.stop()
    else:
        sys.exit(__doc__.split("\n  ", 1)[1])


if __name__ == "__main__":
    main()
