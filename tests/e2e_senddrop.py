#!/usr/bin/env python3
"""senddrop end to end: the built helper, set-group-id to a spool group of
the namespace's own, run by another user against /var/spool/send, with a
hostile environment and hostile descriptors, a full disk and planted links."""
import json
import os
import re
import shlex
import tempfile
import unittest

from e2e import HERE, FAKECLOCK, WORKED_TIME, Case, run

SENDDROP = os.path.abspath(os.environ.get("SENDDROP_BIN", os.path.join(HERE, "..", "build", "senddrop")))
USER = 12345   # the caller
GROUP = 12346  # the spool's group, the helper's
SPOOL = "/var/spool/send"

ENVELOPE = (b"Full-Name: Jane Doe\n"
            b"Recipient: SUCCESS joe@example.org\nRecipient: - ann@example.net\n\n")
MESSAGE = b"Subject: hello\r\n\r\nbody\r\n"

# The spool as send-mta makes it: root's, the group's to write, sticky.
SPOOL_SETUP = """
mount -t tmpfs -o mode=0755 tmpfs /var/spool
mkdir -m 1775 {spool} && chown 0:{group} {spool}
"""

# Run as root in the scratch directory $W, after the drops: the spool, the
# files outside it and each drop's outcome, as JSON.
REPORT = r"""
import json, os, stat, sys
w = sys.argv[1]
def files(d):
    out = {}
    for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
        p = os.path.join(d, name)
        st = os.lstat(p)
        text = open(p, "rb").read(1 << 20).decode("latin-1") if stat.S_ISREG(st.st_mode) else os.readlink(p) if stat.S_ISLNK(st.st_mode) else ""
        out[name] = {"uid": st.st_uid, "gid": st.st_gid, "mode": stat.S_IMODE(st.st_mode),
                     "type": "file" if stat.S_ISREG(st.st_mode) else "link" if stat.S_ISLNK(st.st_mode) else "other",
                     "links": st.st_nlink, "text": text}
    return out
drops = []
i = 0
while os.path.exists(os.path.join(w, "drop%d.rc" % i)):
    read = lambda kind: open(os.path.join(w, "drop%d.%s" % (i, kind)), "rb").read().decode("latin-1")
    drops.append({"rc": int(read("rc")), "out": read("out"), "err": read("err")})
    i += 1
json.dump({"drops": drops, "spool": files(sys.argv[2]), "outside": files(os.path.join(w, "outside"))}, sys.stdout)
"""


def drop(stdin="stdin", redirect="", env="", program="bin/senddrop", prelude=""):
    """Shell text: the helper run as USER, with env (VAR=value ...) and
    redirect (applied last, by the exec that starts it), its outcome as
    drop<N>.* in $W; prelude, shell text run as USER just before."""
    inner = '%s exec "$@" %s' % (prelude, redirect)
    return ('setpriv --reuid=%d --regid=%d --clear-groups sh -c %s sh env %s "$W/%s" <"$W/%s" >"$W/drop$n.out" '
            '2>"$W/drop$n.err"; echo $? >"$W/drop$n.rc"; n=$((n+1))\n'
            % (USER, USER, shlex.quote(inner), env, program, stdin))


def scenario(drops, setup="", spool=SPOOL, stdin=ENVELOPE + MESSAGE, files=None):
    """The drops, in one namespace with the spool made and setup done; the report."""
    full = ("chmod 0755 .\nmkdir -m 0755 bin outside\n"
            "cp %s bin/senddrop && chown 0:%d bin/senddrop && chmod 2755 bin/senddrop\n"
            "rm -rf /etc/send\n" % (shlex.quote(SENDDROP), GROUP)
            + SPOOL_SETUP.format(spool=SPOOL, group=GROUP) + setup)
    shell = 'export W=$PWD; n=0; cd /\n' + "".join(drops) + 'python3 "$W/report.py" "$W" %s\n' % shlex.quote(spool)
    given = {"report.py": (REPORT, 0o644), "stdin": (stdin.decode("latin-1"), 0o644)}
    given.update(files or {})
    r = run([], program=SENDDROP, all_ids=True, setup=full, shell=shell, files=given)
    if r.rc != 0:
        raise AssertionError("the scenario's shell failed: %r" % r)
    return json.loads(r.out)


def expected_file(created):
    return ("send-queue 2\nText-Length: %020d\nCreated: %s\nNext-Try: 0\nTries: 0\nUid: %d\nAccount: \n"
            "Full-Name: Jane Doe\nEnvid: \nRet: \nBody: \nReceived: \nFrom-Field: \nReplace-From: no\nDate-Field: \n"
            "Message-ID-Field: \nRemove-Bcc: yes\nRecipient: SUCCESS joe@example.org\nRecipient: - ann@example.net\n\n"
            % (len(MESSAGE), created, USER) + MESSAGE.decode("latin-1"))


class SendDrop(Case):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            if os.environ.get("CI"):
                self.fail("the helper's tests map a spool group and a second user: CI must run them as root")
            self.skipTest("a spool group and a second user can be mapped only by root")
        if not os.access(SENDDROP, os.X_OK):
            self.fail("no program at %s: build first" % SENDDROP)
        # A nosuid mount would run the helper without its group, and every
        # refusal below would pass for the wrong reason.
        if os.statvfs(tempfile.gettempdir()).f_flag & os.ST_NOSUID:
            if os.environ.get("CI"):
                self.fail("%s is mounted nosuid: the helper cannot run set-group-id there" % tempfile.gettempdir())
            self.skipTest("%s is mounted nosuid: the helper cannot run set-group-id there" % tempfile.gettempdir())

    def assertStored(self, report, result, created_not=None):
        self.assertEqual(result["rc"], 0, report)
        self.assertEqual(result["err"], "", report)
        self.assertRegex(result["out"], r"^[0-9]+\.[0-9]+\.[0-9a-f]{12}\n$")
        f = report["spool"][result["out"].strip()]
        self.assertEqual((f["type"], f["uid"], f["gid"], f["mode"], f["links"]), ("file", USER, GROUP, 0o640, 1))
        created = re.search(r"\nCreated: ([0-9]+)\n", f["text"]).group(1)
        self.assertNotEqual(created, created_not)
        self.assertEqual(f["text"], expected_file(created))

    def test_drop_is_the_callers_file_in_the_group(self):
        # The caller may not write the spool; the helper may, for it; the
        # same program without its set-group-id bit may not.
        touch = ('setpriv --reuid=%d --regid=%d --clear-groups sh -c \': > %s/mine\' 2>/dev/null; '
                 'echo $? >"$W/touch.rc"\n' % (USER, USER, SPOOL))
        report = scenario([touch, drop(), "cp $W/bin/senddrop $W/bin/plain\n", drop(program="bin/plain")])
        first, plain = report["drops"]
        self.assertStored(report, first)
        self.assertEqual(list(report["spool"]), [first["out"].strip()])
        self.assertEqual(plain["rc"], 78)
        self.assertEqual(plain["err"], "senddrop: %s cannot be the spool: its group is gid %d, not senddrop's gid %d\n"
                         % (SPOOL, GROUP, USER))

    def test_hostile_environment_changes_nothing(self):
        env = ("LD_PRELOAD=%s FAKE_TIME=%d HOME=$W/outside TMPDIR=$W/outside TMP=$W/outside IFS=/ "
               "PATH=$W/outside LANG=xx LC_ALL=xx MALLOC_CHECK_=3 GCONV_PATH=$W/outside"
               % (shlex.quote(FAKECLOCK), WORKED_TIME))
        report = scenario([drop(env=env)])
        self.assertStored(report, report["drops"][0], created_not=str(WORKED_TIME))
        self.assertEqual(report["outside"], {})

    def test_hostile_descriptors_change_nothing(self):
        refused = "Uid: 0\nRecipient: - joe@example.org\n\n"
        report = scenario([
            drop(redirect="<%s" % SPOOL),            # standard input a directory
            drop(redirect=">&-"),                     # standard output closed: no one learns the id
            drop(redirect='3>>"$W/outside/fd3" 7<"$W/outside/fd3"'),  # descriptors it must not use
            drop(stdin="refused", redirect="2>&-"),  # nowhere to say why
            drop(redirect="<&-"),                     # no standard input
            drop(stdin="big", prelude="ulimit -f 4;"),  # a file size limit: an error, not SIGXFSZ's death
        ], setup=': > outside/fd3\nchmod 666 outside/fd3\n',
            files={"refused": (refused, 0o644), "big": ((ENVELOPE + b"x" * 65536).decode(), 0o644)})
        directory, closed, extra, quiet, noinput, sized = report["drops"]
        self.assertEqual((directory["rc"], directory["out"], directory["err"]),
                         (65, "", "senddrop: cannot read the message: Is a directory\n"))
        # A set-group-id start finds a closed 1 reopened read-only (glibc's
        # doing): the id cannot be handed back, so the file is withdrawn.
        self.assertEqual((closed["rc"], closed["out"], closed["err"]), (75, "", "senddrop: cannot hand back the "
                         "queue id, so the message is withdrawn: Bad file descriptor\n"))
        self.assertStored(report, extra)
        self.assertEqual((quiet["rc"], quiet["out"]), (65, ""))
        self.assertEqual((noinput["rc"], noinput["out"], noinput["err"]),
                         (65, "", "senddrop: cannot read the message: Bad file descriptor\n"))
        self.assertEqual((sized["rc"], sized["out"], sized["err"]),
                         (73, "", "senddrop: cannot store the message in %s: File too large\n" % SPOOL))
        self.assertEqual(report["outside"]["fd3"]["text"], "")
        self.assertEqual(list(report["spool"]), [extra["out"].strip()])

    def test_full_disk_is_a_later_try_and_leaves_nothing(self):
        full = "mount -t tmpfs -o size=16k,mode=1775,uid=0,gid=%d tmpfs %s\n" % (GROUP, SPOOL)
        report = scenario([drop()], setup=full, stdin=ENVELOPE + b"x" * 65536 + b"\n")
        self.assertEqual(report["drops"], [{"rc": 75, "out": "",
                                            "err": "senddrop: cannot store the message in %s: "
                                                   "No space left on device\n" % SPOOL}])
        self.assertEqual(report["spool"], {})

    def test_planted_links_lead_nowhere(self):
        # What root or the group may have left in the spool, and what may
        # stand for the spool or its limit: nothing outside is written.
        plant = ("echo precious > outside/target && chmod 666 outside/target\n"
                 "ln -s $PWD/outside/target %s/.0.1.000000000000.new\n"
                 "echo precious > /var/spool/precious && chmod 666 /var/spool/precious\n"
                 "ln /var/spool/precious %s/hard\n"
                 "ln -s $PWD/outside/missing %s/0.1.000000000000\n" % (SPOOL, SPOOL, SPOOL))
        moved = ("mkdir -m 1775 /var/spool/elsewhere && chown 0:%d /var/spool/elsewhere\n"
                 "rmdir %s && ln -s /var/spool/elsewhere %s\n" % (GROUP, SPOOL, SPOOL))
        limit = "mkdir -p /etc/send && echo 100000 > outside/limit && ln -s $PWD/outside/limit /etc/send/spool-limit\n"
        planted = scenario([drop(), 'cp /var/spool/precious "$W/outside/precious"\n'], setup=plant)
        self.assertStored(planted, planted["drops"][0])
        self.assertEqual(planted["outside"]["target"]["text"], "precious\n")
        self.assertEqual(planted["outside"]["precious"]["text"], "precious\n")
        self.assertNotIn("missing", planted["outside"])
        self.assertEqual(len(planted["spool"]), 4)
        spool_link = scenario([drop()], setup=moved, spool="/var/spool/elsewhere")
        self.assertEqual(spool_link["drops"], [{"rc": 78, "out": "", "err": "senddrop: %s cannot be the spool: "
                                                "a symbolic link, or not a directory\n" % SPOOL}])
        self.assertEqual(spool_link["spool"], {})
        limit_link = scenario([drop()], setup=limit)
        self.assertEqual(limit_link["drops"], [{"rc": 78, "out": "", "err": "senddrop: /etc/send/spool-limit cannot "
                                                "set the spool's limit: a symbolic link, or not a regular file\n"}])
        self.assertEqual(limit_link["spool"], {})

    def test_the_sender_and_the_completion_are_roots_alone(self):
        # A user's sender is the login, and the header is the account's to
        # complete: each such line, and each the spool decides, is refused.
        fields = ["Sender: boss@example.org", "Sender: ", "Received: from trusted by relay",
                  "From-Field: From: boss@example.org", "Replace-From: no", "Date-Field: Date: x",
                  "Message-ID-Field: Message-ID: <x@y>", "Remove-Bcc: no"]
        # A field of a later version, which the queue's reader keeps, is
        # no field a caller may give either.
        spools = ["Uid: 0", "Created: 0", "Next-Try: 0", "Tries: 0", "Done: joe@example.org 250 ok",
                  "Config: /home/eve/evil.conf", "Last-Reason: x", "Text-Length: 00000000000000000001",
                  "Require-TLS: no"]
        lines = fields + spools
        files = {"in%d" % i: ("Full-Name: J\n%s\nRecipient: - joe@example.org\n\nHi\n" % line, 0o644)
                 for i, line in enumerate(lines)}
        report = scenario([drop(stdin="in%d" % i) for i in range(len(lines))], files=files)
        name = lambda line: line.split(":")[0]
        self.assertEqual(report["drops"], [
            {"rc": 65, "out": "", "err": "senddrop: refused: line 2: %s is root's to give, and the account's "
                                         "to make\n" % name(line)} for line in fields] + [
            {"rc": 65, "out": "", "err": "senddrop: refused: line 2 names a field senddrop does not take\n"}
            for line in spools])
        self.assertEqual(report["spool"], {})

    def test_root_bounds_each_users_files(self):
        # The part-file of a helper the user killed counts against them too.
        limit = ("mkdir -p /etc/send && printf '100000\\nuser-files 3\\n' > /etc/send/spool-limit && "
                 "printf x > %s/.1.1.aa.new && chown %d:%d %s/.1.1.aa.new\n" % (SPOOL, USER, GROUP, SPOOL))
        report = scenario([drop(), drop(), drop()], setup=limit)
        self.assertEqual([d["rc"] for d in report["drops"]], [0, 0, 75], report)
        self.assertEqual(report["drops"][2]["err"], "senddrop: your files in the spool are at its limit of "
                                                    "user-files (3) in /etc/send/spool-limit\n")
        self.assertEqual(sorted(report["spool"]), sorted([".1.1.aa.new"] + [d["out"].strip() for d in report["drops"][:2]]))

    def test_helpers_started_together_share_one_bound(self):
        # The first is held mid-text while the second stores a whole file:
        # each found room at its start, and only one of them fits.
        limit = "mkdir -p /etc/send && printf '100000\\nuser-bytes 3000\\n' > /etc/send/spool-limit\n"
        body = b"x" * 1499 + b"\n"
        first = drop(stdin="held")
        shell = ('mkfifo "$W/held" && chmod 0644 "$W/held"\n'
                 '(n=0; %s) &\n'
                 'exec 3>"$W/held"; cat "$W/head" >&3\n'
                 'until [ -n "$(find %s -name \'.*.new\' -size +100c)" ]; do sleep 0.05; done\n'
                 'n=1\n%s'
                 'cat "$W/tail" >&3; exec 3>&-; wait\n' % (first, SPOOL, drop(stdin="whole")))
        files = {"head": ((ENVELOPE + b"x" * 200).decode(), 0o644), "tail": (body[200:].decode(), 0o644),
                 "whole": ((ENVELOPE + body).decode(), 0o644)}
        report = scenario([shell], setup=limit, files=files)
        held, whole = report["drops"]
        self.assertEqual(whole["rc"], 0, report)
        self.assertEqual((held["rc"], held["out"], held["err"]),
                         (75, "", "senddrop: your files in the spool would be over its limit of user-bytes (3000) in "
                                  "/etc/send/spool-limit\n"))
        self.assertEqual(list(report["spool"]), [whole["out"].strip()])

    def test_helpers_held_open_together_share_one_bound(self):
        # Both start with room for 3 MiB; the first then holds 2.5 MiB, and
        # the second, held open, may not take more than what is left.
        limit = "mkdir -p /etc/send && printf '100000000\\nuser-bytes 3145728\\n' > /etc/send/spool-limit\n"
        line = b"x" * 1023 + b"\n"
        parts = 'find %s -name ".*.new" -size +%s' % (SPOOL, "%s")
        shell = ('mkfifo "$W/a" "$W/b" && chmod 0644 "$W/a" "$W/b"\n'
                 '(n=0; %s) &\nexec 3>"$W/a"; cat "$W/head" >&3\n'
                 'until [ -n "$(%s)" ]; do sleep 0.05; done\n'
                 '(n=1; %s) &\nexec 4>"$W/b"; cat "$W/head" >&4\n'
                 'until [ "$(%s | wc -l)" = 2 ]; do sleep 0.05; done\n'
                 'cat "$W/more" >&3; until [ -n "$(%s)" ]; do sleep 0.05; done\n'
                 'cat "$W/most" >&4 2>/dev/null\n'
                 '%s | wc -l >"$W/held"; exec 4>&-; exec 3>&-; wait; n=2\n'
                 'mv "$W/held" "$W/drop2.out"; : >"$W/drop2.err"; echo 0 >"$W/drop2.rc"\n'
                 % (drop(stdin="a"), parts % "100c", drop(stdin="b"), parts % "100c", parts % "2500k",
                    parts % "2M"))
        files = {"head": ((ENVELOPE + b"x\n").decode(), 0o644), "more": ((line * 2560).decode(), 0o644),
                 "most": ((line * 2970).decode(), 0o644)}
        report = scenario([shell], setup=limit, files=files)
        first, second, held = report["drops"]
        self.assertEqual(held["out"].strip(), "1", report["drops"])
        self.assertEqual(first["rc"], 0, report["drops"])
        self.assertEqual((second["rc"], second["out"], second["err"]),
                         (75, "", "senddrop: your files in the spool would be over its limit of user-bytes (3145728) "
                                  "in /etc/send/spool-limit\n"))
        self.assertEqual(list(report["spool"]), [first["out"].strip()])

    def test_sizes_that_would_wrap_the_count(self):
        # Its own files, made sparse and vast: their sum must not wrap round
        # to a little and let the bound pass.
        most = 2 ** 63 - 1
        limit = "mkdir -p /etc/send && printf '100000\\nuser-bytes 3000\\n' > /etc/send/spool-limit\n" + "".join(
            "truncate -s %d %s/1.1.%s && chown %d:%d %s/1.1.%s\n" % (size, SPOOL, name, USER, GROUP, SPOOL, name)
            for name, size in [("aa", most), ("bb", most), ("cc", 2)])
        report = scenario([drop()], setup=limit)
        self.assertEqual(sorted(report["spool"]), ["1.1.aa", "1.1.bb", "1.1.cc"], report["drops"])
        self.assertEqual(report["drops"], [{"rc": 75, "out": "", "err": "senddrop: your files in the spool would be "
                                            "over its limit of user-bytes (3000) in /etc/send/spool-limit\n"}])

    def test_root_sets_the_limit(self):
        limit = "mkdir -p /etc/send && echo 340 > /etc/send/spool-limit\n"
        report = scenario([drop(), drop(stdin="small")], setup=limit,
                          stdin=ENVELOPE + b"x" * 340, files={"small": ((ENVELOPE + b"x\n").decode(), 0o644)})
        big, small = report["drops"]
        self.assertEqual((big["rc"], big["err"]), (65, "senddrop: the message is over the spool's limit of 340 bytes\n"))
        self.assertEqual(small["rc"], 0, report)
        self.assertEqual(list(report["spool"]), [small["out"].strip()])


if __name__ == "__main__":
    unittest.main()
