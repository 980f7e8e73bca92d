#!/usr/bin/env python3
"""A user's own queue that the system's runs retry: her run that queues
marks it through the spool's helper, and root's sendmail -q runs her
queue as her. The helper's request and root's reading of the marks
against hostile ones. Whole wire texts."""
import os
import re
import shlex
import subprocess
import unittest

import e2e
import e2e_queue as q
import e2e_senddrop as sd
import e2e_spool as sp
from e2e import OTHER, WORKED_TIME as T, Case, require_other_user, run

WAITING = "/var/spool/send/.waiting"
GROUP = sp.GROUP
STRANGER = sp.STRANGER


class Helper(sd.SendDrop):
    """The helper's request to mark the caller's queue: it takes the uid
    from the caller's credentials alone, and makes its mark only in a
    directory of root's, of its group, that no one else may write."""

    def mark(self, setup, as_root=False, prelude=""):
        drop = sd.drop(redirect="--waiting", prelude=prelude)  # an argument, given by the exec
        if as_root:
            drop = ('"$W/bin/senddrop" --waiting <"$W/stdin" >"$W/drop$n.out" 2>"$W/drop$n.err"; '
                    'echo $? >"$W/drop$n.rc"; n=$((n+1))\n')
        made = ("mkdir -m 1770 %s && chgrp %d %s\n" % (WAITING, sd.GROUP, WAITING))
        report = sd.scenario([drop], setup=made + setup, spool=WAITING)
        return report["drops"][0], report["spool"]

    def test_the_mark_and_what_it_refuses(self):
        mine = {"uid": sd.USER, "gid": sd.GROUP, "mode": 0o640, "type": "file", "links": 1, "text": ""}
        unusable = "senddrop: %s cannot hold the marks of waiting queues: %%s\n" % WAITING
        in_the_way = "senddrop: cannot mark the queue as waiting in %s: a file of another's is in the way\n" % WAITING
        cases = [
            # (what, setup, status, stderr, the marks afterwards[, the caller's own shell text])
            ("marked", "", 0, "", {"12345": mine}),
            ("marked, whatever the caller's umask", "", 0, "", {"12345": mine}, "umask 0;"),
            ("marked, the caller's umask all", "", 0, "", {"12345": mine}, "umask 0777;"),
            ("marked, descriptors of the caller's open", "", 0, "", {"12345": mine}, "exec 5<>/dev/null 7</;"),
            ("marked already", "echo kept > %s/12345 && chown 12345:%d %s/12345\n" % (WAITING, sd.GROUP, WAITING),
             0, "", {"12345": dict(mine, mode=0o644, text="kept\n")}),
            ("no directory", "rmdir %s\n" % WAITING, 78, unusable % "No such file or directory", {}),
            ("a link to a directory", "rmdir %s && mkdir /var/spool/x && chgrp %d /var/spool/x && chmod 1770 /var/spool/x"
             " && ln -s /var/spool/x %s\n" % (WAITING, sd.GROUP, WAITING), 78,
             unusable % "a symbolic link, or not a directory", {}),
            ("a user's directory", "chown %d %s\n" % (sd.USER, WAITING), 78, unusable % "owned by uid 12345, not by root",
             {}),
            ("another group's", "chgrp 0 %s && chmod 1775 %s\n" % (WAITING, WAITING), 78, unusable % "its group is gid 0, not senddrop's gid 12346",
             {}),
            ("others may write", "chmod 1773 %s\n" % WAITING, 78, unusable % "others may write to it (mode 1773)", {}),
            ("another's file in the way", "touch %s/12345 && chown 4343 %s/12345\n" % (WAITING, WAITING), 75,
             in_the_way, {"12345": dict(mine, uid=4343, gid=0, mode=0o644)}),
            ("a link in the way", "ln -s /etc/passwd %s/12345\n" % WAITING, 75, in_the_way,
             {"12345": {"uid": 0, "gid": 0, "mode": 0o777, "type": "link", "links": 1, "text": "/etc/passwd"}}),
        ]
        for what, setup, status, err, marks, *prelude in cases:
            with self.subTest(what):
                got, after = self.mark(setup, prelude="".join(prelude))
                self.assertEqual((got["rc"], got["err"], got["out"]), (status, err, ""), what)
                self.assertEqual(after, marks, what)

    def test_root_has_no_mark(self):
        got, after = self.mark("", as_root=True)
        self.assertEqual((got["rc"], got["err"]), (65, "senddrop: refused: root's queue waits for root's own runs\n"))
        self.assertEqual(after, {})


# A sanitized build's runtime must come before any preloaded library: the
# run root starts for her has a clean environment, so /etc/ld.so.preload
# names it first.
SANITIZER = " ".join(re.findall(r"=> (\S*/libasan\.so\S*)", subprocess.run(
    ["ldd", e2e.SEND], capture_output=True, text=True).stdout))


# The spool and its helper as send-mta lays them out, with the directory of
# the marks; her home and her own file, the relay down (port 26) for now.
HOME_SETUP = (sp.SPOOL.split(" && cp sysconf")[0] + " && mkdir -m 1770 %s && chgrp %d %s" % (WAITING, GROUP, WAITING)
              + sp.HELPER + " && printf 'her:x:%d:%d::%%s/her:/bin/sh\\n' \"$PWD\" >> /etc/passwd"
              " && mkdir -p her/.config/send && cp herconf her/.config/send/config && chown -R %d:%d her"
              " && chmod 600 her/.config/send/config" % (OTHER, OTHER, OTHER, OTHER)
              # Her run that root starts, in an environment of its own, on a clock at her next try.
              + " && echo %d > /etc/fakeclock-time && echo %s > /etc/ld.so.preload"
              % (T + 60, " ".join(shlex.quote(p) for p in SANITIZER.split() + [e2e.FAKECLOCK])))
AS_HER = ('setpriv --reuid=%d --regid=%d --clear-groups env -i HOME="$PWD/her" PATH=/usr/bin:/bin %s'
          % (OTHER, OTHER, sp.KEEP))
BACK = AS_HER + " sh -c 'sed s/26/25/ her/.config/send/config > her/c && cat her/c > her/.config/send/config'; "
MARKS = 'for f in %s/*; do [ -e "$f" ] || [ -L "$f" ] && stat -c "%%n %%u %%g %%a %%F" "$f"; done' % WAITING
# Her run while the relay is down; then what the case does; then root's
# sendmail -q, as the units run it (with a file "again", once more after
# it, its status in first.rc). What each step left, in "received".
ROOTS = 'env -i HOME="$PWD" PATH=/usr/bin:/bin ' + sp.KEEP + ' "$@" -q; rc=$?; '
SHELL = (AS_HER + ' "$@" bob@example.org <stdin >her.out 2>her.err; echo $? >her.rc; '
         + MARKS + ' >marks.before; cat her/.local/state/send/queue/* >queued.before; BETWEEN' + ROOTS +
         'if [ -e again ]; then echo $rc >first.rc; rm -f /etc/markrace; ' + ROOTS + 'fi; '
         + MARKS + ' >marks.after; ls her/.local/state/send/queue >queue.after; '
         'find her ! -user %d ! -name fds >foreign; pwd >home; '
         'for f in her.rc her.out her.err marks.before queued.before marks.after queue.after foreign her/fds home roots.err '
         'first.rc; do echo "== $f"; cat $f 2>/dev/null; done >received; exit $rc' % OTHER)


class RootsRun(Case):
    """Root's queue run delivers a user's own queue as that user, with her
    file, her home and nothing of root's; the mark goes with the queue."""

    def setUp(self):
        super().setUp()
        require_other_user(self)
        if not os.access(sp.SENDDROP, os.X_OK):
            self.fail("no helper at %s: build first" % sp.SENDDROP)

    def scenario(self, between, conf=""):
        r = run([], stdin=q.TEXT, program="./sendmail", files={"herconf": (q.CONF + "port 26\n" + conf, 0o644)},
                setup=HOME_SETUP, shell=SHELL.replace("BETWEEN", between), all_ids=True, fake_time=T, relay={"replies": [q.EHLO]})
        parts = {k: e2e.VALGRIND_NOTE.sub(b"", v)
                 for k, v in re.findall(rb"== (\S+)\n((?:(?!== ).*\n)*)", r.files["received"])}
        self.assertEqual(parts[b"her.rc"] + parts[b"her.out"] + parts[b"her.err"], b"0\n", parts)
        self.assertEqual(parts[b"marks.before"], b"%s/%d %d %d 640 regular empty file\n" % (WAITING.encode(), OTHER, OTHER, GROUP))
        self.assertEqual(parts[b"foreign"], b"", "nothing in her home but hers")
        msgid = re.search(rb"\nMessage-ID-Field: Message-ID: (<[^>]+>)\n", parts[b"queued.before"])
        self.assertIsNotNone(msgid, parts)
        return r, parts, msgid.group(1)

    def test_her_queue_goes_as_her_once_the_relay_is_back(self):
        mark = b"%s/%d %d %d 640 regular empty file\n" % (WAITING.encode(), OTHER, OTHER, GROUP)
        cases = [
            # (what, shell text before root's run, whether it goes)
            ("the relay back", BACK, True),
            ("the relay still down", "", False),
        ]
        for what, between, goes in cases:
            with self.subTest(what):
                r, parts, msgid = self.scenario(between)
                self.assertEqual((r.rc, r.out), (0, b""), r)
                if goes:
                    self.assertEqual(r.err, b"", r)  # else her run's lines, as her -q says them
                sent = b"EHLO alpha\r\n" + q.transaction([b"bob@example.org"], q.TEXT, msgid) + b"QUIT\r\n"
                self.assertEqual(r.wire, sent if goes else b"", r)
                # The mark stays, hers, while her queue holds a message.
                self.assertEqual(parts[b"marks.after"], b"" if goes else mark, parts)
                self.assertEqual(parts[b"queue.after"] == b"", goes, parts)

    def test_no_stop_nor_message_between_roots_steps_leaves_her_queue_unmarked(self):
        """The mark goes only once her queue is seen empty: root's run
        stopped anywhere leaves a queue that waits marked, and a message she
        queues after root's look (her helper keeps the mark it finds) is
        found by a second look, which a stopped run leaves to the next."""
        mark = b"%s/%d %d %d 640 regular empty file\n" % (WAITING.encode(), OTHER, OTHER, GROUP)
        race = "export LD_PRELOAD=\"${LD_PRELOAD:+$LD_PRELOAD:}%s\"; " % e2e.reachable(os.path.abspath(
            os.environ.get("MARKRACE", os.path.join(e2e.HERE, "..", "build", "libmarkrace.so"))))
        # Her run that queues, the relay down for her again, as root is about to remove her mark.
        hers = ("sed 's/port 25/port 26/' her/.config/send/config > her/c && cat her/c > her/.config/send/config && "
                + AS_HER + " ./sendmail bob@example.org <stdin >her2.out 2>&1")
        queues = "printf '%%s\\n' %s > her.sh && echo \"run sh $PWD/her.sh\" >> /etc/markrace; " % shlex.quote(hers)
        killed = "echo kill >> /etc/markrace; touch again; "
        cases = [
            # (what, shell text before root's run, root's first status, whether hers goes, the mark left)
            ("root killed as a mark would go, her queue waiting", killed + race, b"0\n", False, mark),
            ("root killed as the mark of her empty queue goes", BACK + killed + race, b"137\n", True, b""),
            ("a message of hers queued as root is about to take the mark", BACK + queues + race, b"", True, mark),
            ("that, and root killed as it takes the mark", BACK + queues + killed + race, b"137\n", True, mark),
        ]
        for what, between, first, goes, marked in cases:
            with self.subTest(what):
                r, parts, msgid = self.scenario(between)
                self.assertEqual((r.rc, r.out, parts.get(b"first.rc", b"")), (0, b"", first), r)
                sent = b"EHLO alpha\r\n" + q.transaction([b"bob@example.org"], q.TEXT, msgid) + b"QUIT\r\n"
                self.assertEqual(r.wire, sent if goes else b"", r)
                self.assertEqual(parts[b"marks.after"], marked, parts)
                self.assertEqual(parts[b"queue.after"] != b"", marked != b"", parts)

    def test_marks_that_are_not_hers(self):
        w = WAITING
        cases = [
            # (what, the mark laid instead of hers, its name, why it is refused)
            ("another uid's", "touch %s/12345 && chown 4343 %s/12345" % (w, w), b"12345",
             b"it is owned by uid 4343, not by the uid it names"),
            ("root's", "touch %s/0" % w, b"0", b"it names root, whose queue root's own runs deliver"),
            ("a missing user's", "touch %s/4444 && chown 4444 %s/4444" % (w, w), b"4444", b"no user has that uid"),
            ("a symbolic link", "ln -s \"$PWD/her/.config/send/config\" %s/12345" % w, b"12345",
             b"a symbolic link, or not a regular file of one link"),
            ("a second link", "touch /var/spool/x && chown 12345 /var/spool/x && ln /var/spool/x %s/12345" % w,
             b"12345", b"a symbolic link, or not a regular file of one link"),
            ("no uid", "touch %s/x12345 && chown 12345 %s/x12345" % (w, w), b"x12345", b"it names no uid"),
            # As cron runs no crontab of an account that has expired.
            ("an expired account's", "touch %s/12345 && chown 12345 %s/12345 && printf 'her:*:9000:0:99999:7::1:\\n'"
             " >> /etc/shadow" % (w, w), b"12345", b"the user's account has expired"),
        ]
        for what, plant, name, why in cases:
            with self.subTest(what):
                r, parts, _ = self.scenario(BACK + "rm %s/12345 && %s; " % (w, plant))
                self.assertEqual((r.rc, r.out), (0, b""), r)
                self.assertEqual(r.err, b"sendmail: %s/%s: %s; removed\n" % (w.encode(), name, why), r)
                self.assertEqual(r.wire, b"", r)
                self.assertEqual(parts[b"marks.after"], b"", parts)
                self.assertNotEqual(parts[b"queue.after"], b"", parts)

    def test_what_her_run_holds_of_roots(self):
        """Her run is hers to control (she may trace it before it reads her
        file): it holds none of root's descriptors, root's terminal or
        journal stream among them, and what it says reaches root's standard
        error as hers, even where close_range is missing."""
        lib = lambda name, so: e2e.reachable(os.path.abspath(os.environ.get(
            name, os.path.join(e2e.HERE, "..", "build", so))))
        # Root's run with a file of root's open, as a caller may leave one;
        # her run records what it was given as it starts.
        given = ("umask 077 && echo s3cret > rootonly && exec 9<rootonly 2>roots.err && echo %s >> /etc/ld.so.preload; "
                 % lib("HERFDS", "libherfds.so"))
        fails = "export LD_PRELOAD=\"${LD_PRELOAD:+$LD_PRELOAD:}%s\"; " % lib("CLOSERANGEFAILS", "libcloserangefails.so")
        cases = [
            # (what, shell text before root's run)
            ("root's descriptors", given),
            ("no close_range nor pidfd_open in root's run", given + fails),
        ]
        for what, between in cases:
            with self.subTest(what):
                r, parts, _ = self.scenario(between)
                self.assertEqual((r.rc, r.out, r.err, r.wire), (0, b"", b"", b""), r)
                ids = b"Uid:\t%d\t%d\t%d\t%d\nGid:\t%d\t%d\t%d\t%d\nGroups:\t%d \n" % ((OTHER,) * 9)
                self.assertEqual(parts[b"her/fds"], b"/dev/null\npipe\npipe\nnone\n" + ids, r)
                prefix = b"sendmail: the queue of her (uid %d): sendmail: " % OTHER
                self.assertEqual(parts[b"roots.err"], prefix + b"connection to 127.0.0.1: Connection refused\n" + prefix
                                 + b"%s/her/.config/send/config: no connection to 127.0.0.1\n"
                                 % parts[b"home"].strip(), parts)

    def test_the_longest_waiting_first(self):
        """Each run takes the marks oldest first: a mark made again after
        its queue's run goes behind the others, so that a few users whose
        runs take their whole time limit cannot keep the rest waiting past
        the service's own limit, run after run. A user cannot move her own
        mark forward (she cannot open it; the helper keeps one there)."""
        him = 4545
        # His home, file and queue, his run with the relay down; his mark older than hers.
        lay = ("printf 'him:x:%d:%d::%%s/him:/bin/sh\\n' \"$PWD\" >> /etc/passwd && mkdir -p him/.config/send"
               " && cp her/.config/send/config him/.config/send/config && chown -R %d:%d him && "
               "setpriv --reuid=%d --regid=%d --clear-groups env -i HOME=\"$PWD/him\" PATH=/usr/bin:/bin %s"
               " ./sendmail bob@example.org <stdin && touch -d @%d %s/%d && touch -d @%d %s/12345; exec 2>roots.err; "
               % (him, him, him, him, him, him, sp.KEEP, T - 100, WAITING, him, T - 50, WAITING))
        r, parts, _ = self.scenario(lay)
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
        said = [line.split(b": sendmail: ")[0] for line in parts[b"roots.err"].splitlines()]
        self.assertEqual(said, [b"sendmail: the queue of him (uid %d)" % him] * 2
                         + [b"sendmail: the queue of her (uid %d)" % OTHER] * 2, parts)

if __name__ == "__main__":
    unittest.main()
