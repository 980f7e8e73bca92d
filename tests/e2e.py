"""End-to-end harness: runs build/send in a private user, network, mount and
UTS namespace against the scripted relay, and hands back what it printed,
its exit status, the bytes the relay received and the bag files it left.

Each run gets its own /etc/hosts, /etc/services, /etc/host.conf,
/etc/nsswitch.conf (files only: no DNS) and /etc/mailname, a host name,
and, when asked, a fixed clock. Nothing leaves the namespace's loopback.
"""
import atexit
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

_shared = None


def _others_reach(path):
    """Whether a user other than the file's owner may read path: every
    directory on the way searchable by all, the file readable by all."""
    path = os.path.abspath(path)
    try:
        if not os.stat(path).st_mode & 0o004:
            return False
        while path != "/":
            path = os.path.dirname(path)
            if not os.stat(path).st_mode & 0o001:
                return False
    except OSError:
        return True  # missing: the test says so itself
    return True


def reachable(path, along=()):
    """path, or where a second user can reach the same file: a checkout in a
    private directory (such as root's home) keeps its build from the other
    users that some runs switch to. The stand-in is a link, or a copy, in a
    directory of mode 0755 of this process's own; along: the names of files
    beside path that must stay beside it (the program's module)."""
    global _shared
    if len(sys.argv) == 3 and sys.argv[1] == "--inside":
        return path
    if _others_reach(path):
        return path
    if _shared is None:
        _shared = tempfile.mkdtemp(prefix="send-e2e-build-")
        os.chmod(_shared, 0o755)
        atexit.register(shutil.rmtree, _shared, True)
    for name in (os.path.basename(path),) + tuple(along):
        source, target = os.path.join(os.path.dirname(os.path.abspath(path)), name), os.path.join(_shared, name)
        if os.path.exists(target) or not os.path.exists(source):
            continue
        try:
            os.link(source, target)
        except OSError:
            shutil.copy2(source, target)
    return os.path.join(_shared, os.path.basename(path))


SEND = reachable(os.environ.get("SEND_BIN", os.path.join(HERE, "..", "build", "send")), ("send-openssl.so",))
SENDBAGS = reachable(os.environ.get("SENDBAGS_BIN", os.path.join(HERE, "..", "build", "sendbags")),
                     ("send-openssl.so",))
FAKECLOCK = reachable(os.environ.get("FAKECLOCK", os.path.join(HERE, "..", "build", "libfakeclock.so")))
SLOWWRITE = reachable(os.environ.get("SLOWWRITE", os.path.join(HERE, "..", "build", "libslowwrite.so")))
# A command to run send under, such as valgrind.
WRAPPER = os.environ.get("SEND_WRAPPER", "")
UNSHARE = ["unshare", "--user", "--map-root-user", "--net", "--mount", "--uts"]
# A second user (and group) of that number, in a run that asks for one.
OTHER = 12345

SERVICES = "smtp\t\t25/tcp\t\tmail\n"
HOSTS = "127.0.0.1\tlocalhost\n"
NSSWITCH = "hosts: files\nservices: files\nnetworks: files\nprotocols: files\n"
HOSTCONF = "multi on\n"

WORKED_TIME = 794584989  # 07 Mar 95 14:03:09 UTC


# valgrind's own note on a system call it does not know (pidfd_open in
# 3.19): it fails the call with ENOSYS, which the program meets as an older
# kernel; the note is valgrind's, not the program's.
VALGRIND_NOTE = re.compile(rb"--\d+-- WARNING: unhandled \S+ syscall: \d+\n(?:--\d+-- [^\n]*\n){0,4}")


class Result:
    def __init__(self, data):
        self.rc = data["rc"]
        self.signal = data["signal"]
        self.out = data["out"].encode("latin-1")
        self.err = VALGRIND_NOTE.sub(b"", data["err"].encode("latin-1"))
        self.wire = data["wire"].encode("latin-1")
        self.clear = data["clear"].encode("latin-1")  # what crossed the link unencrypted
        self.auth = data["auth"]  # the relay's verdict on each AUTH
        self.flights = data["flights"]  # transactions in each flight of replies (relay's flights)
        self.delivered = data["delivered"]  # each delivered text's recipients, a text each
        self.quit = data["quit"]  # with quit_delay: "closed first" or "answered"
        # The wire cut where each of the client's writes began (relay's writes).
        at = sorted(set([0] + data.get("writes", []))) + [len(self.wire)]
        self.writes = [self.wire[a:b] for a, b in zip(at, at[1:]) if a < b]
        self.wires = [w.encode("latin-1") for w in data["wires"]]  # each connection's, when more than one
        self.deliveries = data["deliveries"]  # the same connections' delivered texts, recipients a line each
        self.bags = {k: v.encode("latin-1") for k, v in data["bags"].items()}
        self.files = {k: v.encode("latin-1") for k, v in data["files"].items()}
        self.statuses = [a["rc"] for a in data["all"]]
        self.all = data["all"]
        self.timedout = data["timedout"]  # killed at the run's time limit

    def __repr__(self):
        return "rc=%r out=%r err=%r wire=%r bags=%r" % (self.rc, self.out, self.err, self.wire, self.bags)


_ns_checked = None


def other_user_possible():
    """Whether a run can have a second user: only root may map more ids
    than its own into a namespace (without newuidmap)."""
    return os.geteuid() == 0


def missing(test, failure, skip):
    """Skips a test (skip says why) for what it needs and this machine lacks,
    except under CI, which must run every test: there it fails with failure."""
    if os.environ.get("CI"):
        test.fail(failure)
    test.skipTest(skip)


def require_other_user(test):
    """Skips a test that needs a second user where none can be made, except under CI."""
    if not other_user_possible():
        missing(test, "a second user cannot be mapped, and CI must run these tests",
                "a second user can be mapped into a namespace only by root")


def require_server(test, why):
    """Skips a test of a real server that this machine lacks (why, from the
    server's module), except under CI."""
    if why:
        missing(test, why + ", and CI must run these tests", why)


def require_aiosmtpd(test):
    """Skips a test against aiosmtpd where it is not installed, except under CI."""
    try:
        import aiosmtpd  # noqa: F401
    except ImportError:
        missing(test, "aiosmtpd is missing, and CI must run this test",
                "aiosmtpd is not installed (Debian package python3-aiosmtpd)")


def _unshare(argv, other_user, all_ids=False):
    """Runs argv in fresh namespaces, root inside; with other_user, the
    user and group OTHER are mapped to themselves there too; with all_ids,
    every user and group is."""
    if not other_user and not all_ids:
        return subprocess.run(UNSHARE + argv, capture_output=True, timeout=300)
    ids = "0 0 4294967295\n" if all_ids else "0 0 1\n%d %d 1\n" % (OTHER, OTHER)
    # unshare maps one id by itself; more the parent writes, once the
    # namespace exists (the shell's first line) and before argv starts.
    proc = subprocess.Popen(
        [u for u in UNSHARE if u != "--map-root-user"] + ["sh", "-c", 'echo; read _ && exec "$@"', "sh"] + argv,
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        proc.stdout.readline()
        for name in ("uid_map", "gid_map"):
            with open("/proc/%d/%s" % (proc.pid, name), "w") as f:
                f.write(ids)
        proc.stdin.write(b"\n")
        out, err = proc.communicate(timeout=300)
    except BaseException:
        proc.kill()
        proc.wait()
        raise
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def namespaces_available():
    global _ns_checked
    if _ns_checked is None:
        try:
            r = subprocess.run(UNSHARE + ["true"], capture_output=True, timeout=30)
            _ns_checked = r.returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            _ns_checked = False
    return _ns_checked


def require_namespaces(test):
    """Skips a test where namespaces cannot be made, except under CI."""
    if namespaces_available():
        return
    if os.environ.get("CI"):
        test.fail("private namespaces are not available, and CI must run these tests")
    test.skipTest("private user/network namespaces are not available here")


def run(args, stdin=b"", env=None, relay=None, hosts=HOSTS, services=SERVICES,
        hostname="alpha", fake_time=None, fake_clock=None, bags="bags", setup=None,
        runs=1, server=None, merge=False, shell=None, preload=None, files=None, program=None,
        other_user=False, all_ids=False, timeout=120, mailname=True):
    """Runs send with args inside a fresh namespace and returns a Result.

    env: variables for send, on top of TZ, BAGS and MAILSERVER=127.0.0.1
    (a value of None removes one). relay: a relay script, or None for no
    relay. bags: the bag directory, relative to the run's scratch directory.
    setup: shell text run inside the namespace first, in the scratch directory.
    runs: how many copies of send to start at once (they share the relay).
    server: instead of the relay, a module of tests/ whose start(work) starts
    another SMTP server on 127.0.0.1:25 and returns a function that stops it.
    merge: standard error goes where standard output goes, as on a terminal.
    shell: shell text that runs send as "$@", for redirections and signals;
    the result's status is then the shell's.
    preload: a library to preload into send, such as the slow writer.
    files: {name: text} or {name: (text, mode)} written into the scratch
    directory, send's working directory (mode 0600 unless given).
    program: the program to run instead of send, such as SENDBAGS.
    other_user: the namespace has a second user and group, OTHER, besides
    root (see require_other_user).
    all_ids: every user and group is mapped to itself, for a server that
    runs as users of its own, such as Postfix (root only, as other_user).
    timeout: seconds each run may take before it is killed (see timedout).
    mailname: the text of /etc/mailname; True: the host name and a line
    end; None: there is none.
    """
    work = tempfile.mkdtemp(prefix="send-e2e-")
    try:
        sendenv = {"PATH": "/usr/bin:/bin", "TZ": "PST8PDT", "BAGS": os.path.join(work, bags),
                   "MAILSERVER": "127.0.0.1",
                   # A sanitizer report must fail the run, never pass as status 1.
                   "ASAN_OPTIONS": "exitcode=86:verify_asan_link_order=0",
                   "UBSAN_OPTIONS": "exitcode=86:halt_on_error=1:print_stacktrace=1"}
        for k, v in (env or {}).items():
            if v is None:
                sendenv.pop(k, None)
            else:
                sendenv[k] = v
        preloads = [preload] if preload else []
        if fake_time is not None:
            preloads.append(FAKECLOCK)
            sendenv["FAKE_TIME"] = str(fake_time)
            if fake_clock is not None:
                sendenv["FAKE_CLOCK"] = str(fake_clock)
        if preloads:
            sendenv["LD_PRELOAD"] = ":".join(preloads)
        for name, text in (("hosts", hosts), ("services", services),
                           ("nsswitch.conf", NSSWITCH), ("host.conf", HOSTCONF)):
            with open(os.path.join(work, name), "w") as f:
                f.write(text)
        with open(os.path.join(work, "stdin"), "wb") as f:
            f.write(stdin)
        for name, value in (files or {}).items():
            text, mode = value if isinstance(value, tuple) else (value, 0o600)
            path = os.path.join(work, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, mode)
        argv = shlex.split(WRAPPER) + [program or SEND] + list(args)
        if shell is not None:
            argv = ["/bin/sh", "-c", shell, "sh"] + argv
        if mailname is True:
            mailname = hostname + "\n"
        spec = {"args": argv, "env": sendenv, "relay": relay, "hostname": hostname, "mailname": mailname,
                "work": work, "setup": setup, "runs": runs, "server": server,
                "merge": merge, "timeout": timeout}
        with open(os.path.join(work, "spec.json"), "w") as f:
            json.dump(spec, f)
        proc = _unshare([sys.executable, os.path.abspath(__file__), "--inside", os.path.join(work, "spec.json")],
                        other_user, all_ids)
        if proc.returncode != 0:
            raise RuntimeError("namespace run failed: %s" % proc.stderr.decode(errors="replace"))
        with open(os.path.join(work, "result.json")) as f:
            return Result(json.load(f))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def _inside(specpath):
    """The part that runs inside the namespace."""
    import relay as relaymod
    with open(specpath) as f:
        spec = json.load(f)
    work = spec["work"]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # /etc as the machine has it, with files of the run's own laid over it.
    for name in ("etc-upper", "etc-work"):
        os.mkdir(os.path.join(work, name))
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o", "lowerdir=/etc,upperdir=%s,workdir=%s"
                    % (os.path.join(work, "etc-upper"), os.path.join(work, "etc-work")), "/etc"], check=True)
    if os.path.lexists("/etc/mailname"):
        os.remove("/etc/mailname")
    if spec["mailname"] is not None:
        with open("/etc/mailname", "w") as f:
            f.write(spec["mailname"])
    # A run without HOME takes root's home from the password entry: the
    # scratch directory, never the machine's own.
    with open("/etc/passwd") as f:
        entries = [line.split(":") for line in f.read().splitlines()]
    with open("/etc/passwd", "w") as f:
        f.write("".join(":".join(e[:5] + [work] + e[6:] if e[0] == "root" and len(e) >= 7 else e) + "\n"
                        for e in entries))
    for name in ("hosts", "services", "nsswitch.conf", "host.conf"):
        subprocess.run(["mount", "--bind", os.path.join(work, name), "/etc/" + name], check=True)
    subprocess.run(["hostname", spec["hostname"]], check=True)
    # The sendmail front end logs to syslog: never to the machine's own.
    if os.path.exists("/dev/log"):
        subprocess.run(["mount", "--bind", "/dev/null", "/dev/log"], check=True)
    if spec["setup"]:
        subprocess.run(["sh", "-ec", spec["setup"]], cwd=work, check=True)

    server = None
    record = os.path.join(work, "wire")
    if spec["relay"] is not None:
        script = dict(spec["relay"])
        script["record"] = record
        script.setdefault("connections", spec["runs"])
        server = relaymod.Relay(script)
        thread = threading.Thread(target=server.serve)
        thread.start()

    stop = None
    if spec["server"]:
        import importlib
        stop = importlib.import_module(spec["server"]).start(work)

    procs = []
    for _ in range(spec["runs"]):
        stdin = open(os.path.join(work, "stdin"), "rb")
        procs.append(subprocess.Popen(spec["args"], stdin=stdin, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT if spec["merge"] else subprocess.PIPE,
                                      env=spec["env"], cwd=work))
        stdin.close()
    outputs = []
    timedout = False
    for p in procs:
        try:
            outputs.append(p.communicate(timeout=spec["timeout"]))
        except subprocess.TimeoutExpired:
            timedout = True
            p.kill()
            outputs.append(p.communicate())
    if server is not None:
        server.stop()  # a connection never made is not waited for
        thread.join(timeout=60)
    if stop is not None:
        stop()

    p, (out, err) = procs[0], outputs[0]
    wires = []
    deliveries = []  # with more than one connection: each one's delivered texts
    extra = {}
    connections = script["connections"] if spec["relay"] is not None else spec["runs"]
    if connections == 1:
        if os.path.exists(record):
            wires.append(open(record, "rb").read())
        for kind in ("clear", "auth", "flights", "delivered", "quit", "writes"):
            if os.path.exists(record + "." + kind):
                extra[kind] = open(record + "." + kind, "rb").read().decode("latin-1")
    else:
        for i in range(connections):
            path = "%s.%d" % (record, i)
            if os.path.exists(path):
                wires.append(open(path, "rb").read())
                with open(path + ".delivered", "rb") as f:
                    deliveries.append(f.read().decode("latin-1").splitlines())
    bags = {}
    bagdir = spec["env"].get("BAGS")
    if bagdir and os.path.isdir(bagdir):
        for name in sorted(os.listdir(bagdir)):
            path = os.path.join(bagdir, name)
            if os.path.isfile(path) and not os.path.islink(path):
                bags[name] = open(path, "rb").read().decode("latin-1")
    result = {
        "timedout": timedout,
        "rc": p.returncode if p.returncode >= 0 else None,
        "signal": -p.returncode if p.returncode < 0 else None,
        "out": out.decode("latin-1"), "err": (err or b"").decode("latin-1"),
        "wire": wires[0].decode("latin-1") if wires else "",
        "clear": extra.get("clear", wires[0].decode("latin-1") if wires else ""),
        "auth": extra.get("auth", ""),
        "flights": [int(n) for n in extra.get("flights", "").split()],
        "delivered": extra.get("delivered", "").splitlines(),
        "quit": extra.get("quit", "").strip(),
        "writes": [int(n) for n in extra.get("writes", "").split()],
        "wires": [w.decode("latin-1") for w in wires],
        "deliveries": deliveries,
        "bags": bags,
        "files": {name: open(os.path.join(work, name), "rb").read().decode("latin-1")
                  for name in ("received", "auth-received", "maillog", "syslog") if os.path.exists(os.path.join(work, name))},
        "all": [{"rc": q.returncode, "out": o.decode("latin-1"), "err": (e or b"").decode("latin-1")}
                for q, (o, e) in zip(procs, outputs)],
    }
    with open(os.path.join(work, "result.json"), "w") as f:
        json.dump(result, f)


class Case(unittest.TestCase):
    """Base for the end-to-end suites."""

    def setUp(self):
        require_namespaces(self)
        if not os.access(SEND, os.X_OK):
            self.fail("no program at %s: build first" % SEND)

    def assertRun(self, result, rc=None, out=None, err=None, wire=None):
        if rc is not None:
            self.assertEqual(result.rc, rc, result)
        if out is not None:
            self.assertEqual(result.out, out, result)
        if err is not None:
            self.assertEqual(result.err, err, result)
        if wire is not None:
            self.assertEqual(result.wire, wire, result)


if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "--inside":
    _inside(sys.argv[2])
