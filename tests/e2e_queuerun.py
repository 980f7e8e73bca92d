#!/usr/bin/env python3
"""sendmail -q as its users drive it: which files a run takes, and what
becomes of those that no run can take. Whole wire texts and whole notices."""
import os
import re
import unittest

import e2e_queue as q
import e2e_spool as sp
from e2e import OTHER, WORKED_TIME, Case, require_other_user

T = WORKED_TIME

DAY = 86400


def aged(data, seconds):
    """A spool entry created seconds before the run."""
    return data.replace(b"\nCreated: %d\n" % (WORKED_TIME - 600), b"\nCreated: %d\n" % (WORKED_TIME - seconds), 1)


def theirs(n):
    """Spool file n of the third user, ready to go."""
    return sp.ready(n).replace(b"\nUid: %d\n" % OTHER, b"\nUid: %d\n" % sp.STRANGER)


STRANGERS = "chown %d:%d \"$f\" && chmod 640 \"$f\"" % (sp.STRANGER, sp.GROUP)
BROKEN = sp.SYSCONF + "\naccount broken\nhost 127.0.0.1\nfrom b@example.org\nauth on\nuser b\ntls off\n"


# The other user's file, which goes whatever the spool holds before it.
# A user's spool file goes from its owner, with the account's fields.
HANDED = b"Tue, 07 Mar 1995 13:53:09 +0000"
THEIRS = (b"EHLO alpha\r\nMAIL FROM:<stranger@example.org>\r\nRCPT TO:<u0@example.org>\r\nDATA\r\nReceived: by "
          b"alpha; " + sp.DATE + b"\r\nFrom: stranger@example.org\r\nDate: " + HANDED +
          b"\r\nSubject: 0\r\n\r\nmsg 0\r\n.\r\nQUIT\r\n")


def bag(to, reason, copy=b"Subject: s\n\nHi\n"):
    """The notice stored for a file's owner."""
    text = (b"From: MAILER-DAEMON@example.org\nTo: " + to + b"\nDate: " + sp.DATE +
            b"\nSubject: undeliverable mail\n\nThe following address(es) were undeliverable.\n\n address: bob\n"
            b" reason : " + reason + b"\n\n\n --- Message follows: --- (may be truncated if long)\n\n" + copy)
    return b"#! rmail %d %s\n" % (len(text), to) + text


class Untaken(Case):
    """A spool file that names an account the system's file lacks goes back
    to its owner at once; every file no run can take keeps its lifetime."""

    def setUp(self):
        super().setUp()
        require_other_user(self)

    def test_files_naming_no_such_account(self):
        owner = b"spooler@example.org"
        cases = [
            # (what, spool entries, configuration, notices, what stays, standard error)
            ("two accounts that are not there, another user's file after them",
             [("1.1.aa", sp.entry(fields="Account: nosuch1\n"), sp.OWNED),
              ("1.2.bb", sp.entry(fields="Account: nosuch2\nSender: boss@example.org\n"), sp.OWNED),
              ("2.1.cc", theirs(0), STRANGERS)], sp.SYSCONF,
             [bag(owner, b"no account nosuch1 in /etc/send.conf"), bag(owner, b"no account nosuch2 in /etc/send.conf")],
             [],
             b"sendmail: /var/spool/send/1.1.aa: no account nosuch1 in /etc/send.conf; a notice goes to %s\n"
             b"sendmail: /var/spool/send/1.2.bb: no account nosuch2 in /etc/send.conf; a notice goes to %s\n"
             % (owner, owner)),
            ("an account no run can use, past its lifetime and not",
             [("1.1.aa", aged(sp.entry(fields="Account: broken\n"), 6 * DAY), sp.OWNED),
              ("1.2.bb", sp.entry(fields="Account: broken\n"), sp.OWNED),
              ("2.1.cc", theirs(0), STRANGERS)], BROKEN,
             [bag(owner, b"not delivered within queue_lifetime; the last try: ")], ["1.2.bb"],
             b"sendmail: /etc/send.conf: the account broken asks for auth without tls on: no credential crosses an "
             b"unencrypted link.\n"),
        ]
        for what, entries, conf, notices, stays, err in cases:
            with self.subTest(what):
                r = sp.spoolrun(["-q"], entries, conf=conf)
                self.assertEqual((r.rc, r.err), (75 if stays else 0, err), r)
                self.assertEqual(r.wire, THEIRS, r)
                self.assertEqual(sorted(r.bags.values()), sorted(notices), r)
                left = [line.split(b" ")[0].rsplit(b"/", 1)[1].decode()
                        for line in r.files.get("maillog", b"").splitlines() if line.startswith(b"/var/spool/send/")]
                self.assertEqual(left, stays, r)

    def test_an_expired_spool_file_s_notice_goes_on_the_connection(self):
        entries = [("1.1.aa", aged(sp.ready(0), 6 * DAY), sp.OWNED), ("1.2.bb", sp.ready(1), sp.OWNED)]
        r = sp.spoolrun(["-q"], entries)
        self.assertEqual((r.rc, r.out, r.err, r.bags), (0, b"", b"", {}), r)
        notice = (b"From: MAILER-DAEMON@example.org\r\nTo: spooler@example.org\r\nDate: " + sp.DATE +
                  b"\r\nSubject: undeliverable mail\r\n\r\nThe following address(es) were undeliverable.\r\n\r\n"
                  b" address: u0@example.org\r\n reason : not delivered within queue_lifetime; the last try: \r\n"
                  b"\r\n\r\n --- Message follows: --- (may be truncated if long)\r\n\r\nSubject: 0\r\n\r\nmsg 0\r\n")
        self.assertEqual(r.wire, b"EHLO alpha\r\nMAIL FROM:<spooler@example.org>\r\nRCPT TO:<u1@example.org>\r\n"
                         b"DATA\r\nReceived: by alpha; " + sp.DATE + b"\r\nFrom: spooler@example.org\r\nDate: " +
                         HANDED + b"\r\nSubject: 1\r\n\r\nmsg 1\r\n.\r\n"
                         b"MAIL FROM:<>\r\nRCPT TO:<spooler@example.org>\r\nDATA\r\nReceived: by alpha; " + sp.DATE +
                         b"\r\n" + notice +  # the system's file adds no Message-ID
                         b".\r\nQUIT\r\n", r)
        self.assertEqual(r.files.get("maillog", b""), b"", "the spool is empty")

    def test_a_spool_file_s_sender_for_qs_is_its_owner(self):
        mine = (b"EHLO alpha\r\nMAIL FROM:<spooler@example.org>\r\nRCPT TO:<bob@example.org>\r\nDATA\r\nReceived: "
                b"by alpha; " + sp.DATE + b"\r\nFrom: spooler@example.org\r\nDate: " + HANDED +
                b"\r\nSubject: s\r\n\r\nHi\r\n.\r\nQUIT\r\n")
        cases = [
            # (selection, what goes, what stays)
            (["-qSspooler@"], mine, ["2.1.cc"]),
            (["-qSStranger@"], THEIRS, ["1.1.aa"]),
            (["-qSboss@"], b"", ["1.1.aa", "2.1.cc"]),  # the sender a user's file names does not count
        ]
        for args, wire, stays in cases:
            with self.subTest(args):
                entries = [("1.1.aa", sp.entry(fields="Sender: boss@example.org\n"), sp.OWNED),
                           ("2.1.cc", theirs(0), STRANGERS)]
                r = sp.spoolrun(args, entries)
                self.assertEqual((r.rc, r.out, r.err, r.wire), (0, b"", b"", wire), r)
                left = [line.split(b" ")[0].rsplit(b"/", 1)[1].decode()
                        for line in r.files.get("maillog", b"").splitlines() if line.startswith(b"/var/spool/send/")]
                self.assertEqual(left, stays, r)


# The user's own queue beside the spool: a file of theirs, and a link to the
# third user's spool file.
OWNQ = (" && mkdir q && ln -s /var/spool/send/2.2.bb q/3.3.cc && cp entry0 q/4.4.dd && chown -R %d:%d q && "
        "chmod 700 q" % (OTHER, OTHER))
AS = ("env -i HOME=/nonexistent QUEUE=\"$PWD/q\" PATH=/usr/bin:/bin " + sp.KEEP + " {lock}\"$@\"; rc=$?; "
      "ls -A /var/spool/send q >received 2>&1; exit $rc")
USER = "setpriv --reuid=%d --regid=%d --clear-groups " % (OTHER, OTHER) + AS


class Limit(Case):
    """A spool file the helper took within root's limit stays deliverable
    once root's tries have written their fields into its header."""

    def setUp(self):
        super().setUp()
        require_other_user(self)

    def test_a_file_near_the_limit_put_off_goes_again(self):
        text = b"Subject: s\n\n" + b"x" * 200 + b"\n"
        data = sp.entry(text=text).replace(b"send-queue 1\n", b"send-queue 2\nText-Length: %020d\n" % len(text))
        place = sp.OWNED + " && mkdir -p /etc/send && echo %d > /etc/send/spool-limit" % (len(data) + 20)
        first = 'env -i HOME="$PWD" BAGS="$BAGS" PATH=/usr/bin:/bin ' + sp.KEEP + ' "$@" 2>first; '
        r = sp.spoolrun(["-q"], [("1.1.aa", data, place)], shell=first + sp.ROOT,
                        relay={"connections": 2, "replies": [sp.EHLO, ["RCPT", "451 4.2.0 later\r\n"]]})
        # The second run tried it again, and put it off again.
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
        self.assertEqual(r.wire, b"EHLO alpha\r\nMAIL FROM:<spooler@example.org>\r\nRCPT TO:<bob@example.org>\r\n"
                                 b"QUIT\r\n", r)
        self.assertIn(b"\nTries: 2\n", r.files["maillog"], r)


class Removal(Case):
    """-Mrm removes a user's own queued messages and spool files, and no one
    else's; root removes any."""

    def setUp(self):
        super().setUp()
        require_other_user(self)

    def test_who_removes_what(self):
        both, mine, theirs = ["1.1.aa", "2.2.bb"], ["3.3.cc", "4.4.dd"], "2.2.bb"
        notid = b"no queue id (a name in the queue, not a path)"
        cases = [
            # (what, who, ids, status, standard error, the spool's names after, the own queue's)
            ("their own spool file", USER, ["1.1.aa"], 0, b"sendmail: 1.1.aa removed from /var/spool/send\n",
             [theirs], mine),
            ("their own queued message and spool file", USER, ["4.4.dd", "1.1.aa"], 0,
             b"sendmail: 4.4.dd removed from %s/q\nsendmail: 1.1.aa removed from /var/spool/send\n", [theirs],
             ["3.3.cc"]),
            ("another user's spool file", USER, [theirs], 77,
             b"sendmail: 2.2.bb not removed: another user's message; only its owner or root may remove it\n", both,
             mine),
            ("a path up and over", USER, ["../send/2.2.bb"], 64, b"sendmail: ../send/2.2.bb not removed: " + notid +
             b"\n", both, mine),
            ("the parent", USER, [".."], 64, b"sendmail: .. not removed: " + notid + b"\n", both, mine),
            ("an absolute path", USER, ["/var/spool/send/2.2.bb"], 64,
             b"sendmail: /var/spool/send/2.2.bb not removed: " + notid + b"\n", both, mine),
            ("a part-file's name", USER, [".1.1.aa.new"], 64, b"sendmail: .1.1.aa.new not removed: " + notid + b"\n",
             both, mine),
            ("a link in their queue to another's file", USER, ["3.3.cc"], 66,
             b"sendmail: 3.3.cc not removed: not a queue file\n", both, mine),
            ("an id in no queue", USER, ["9.9.zz"], 66, b"sendmail: 9.9.zz not removed: in no queue\n", both, mine),
            ("a file being delivered", USER.replace("{lock}", "flock /var/spool/send/1.1.aa "), ["1.1.aa"], 75,
             b"sendmail: 1.1.aa not removed: being delivered now; try again\n", both, mine),
            ("root, another user's spool file", "rc=0; " + AS, [theirs], 0,
             b"sendmail: 2.2.bb removed from /var/spool/send\n", ["1.1.aa"], mine),
        ]
        entries = [("1.1.aa", sp.entry(), sp.OWNED), (theirs, theirs_entry(), STRANGERS)]
        for what, shell, ids, status, err, spool, own in cases:
            with self.subTest(what):
                r = sp.spoolrun(["-Mrm"] + ids, entries, shell=shell.replace("{lock}", ""), extra=OWNQ + sp.HELPER)
                work = r.err.split(b" removed from ")[1].split(b"/q\n")[0] if b"/q\n" in r.err else b""
                self.assertEqual((r.rc, r.out, r.err), (status, b"", err.replace(b"%s", work)), r)
                self.assertEqual(r.files["received"], b"/var/spool/send:\n%s\nq:\n%s" % (
                    b"".join(n.encode() + b"\n" for n in spool), b"".join(n.encode() + b"\n" for n in own)), r)

    def test_the_helper_takes_only_the_callers_own_names(self):
        # Run by the user directly, with whatever name: only their own
        # regular file in the spool goes.
        notid = b"no queue id (a name in the queue, not a path)"
        link = (" && ln -s /var/spool/send/2.2.bb /var/spool/send/3.3.cc && chown -h %d:%d /var/spool/send/3.3.cc"
                " && mkdir /var/spool/send/4.4.dd && chown %d:%d /var/spool/send/4.4.dd"
                " && cp entry0 /var/spool/send/5.5.ee && chown 0:%d /var/spool/send/5.5.ee"
                % (OTHER, sp.GROUP, OTHER, sp.GROUP, sp.GROUP))
        cases = [
            # (what, id, status, its line, the spool's names after)
            ("their own", "1.1.aa", 0, b"", ["2.2.bb", "3.3.cc", "4.4.dd", "5.5.ee"]),
            ("another user's", "2.2.bb", 77, b"another user's message; only its owner or root may remove it", None),
            ("a link of theirs to another's file", "3.3.cc", 66, b"not a queue file", None),
            ("a directory of theirs", "4.4.dd", 66, b"not a queue file", None),
            ("root's", "5.5.ee", 77, b"another user's message; only its owner or root may remove it", None),
            ("up and over", "../send/2.2.bb", 64, notid, None),
            ("a path elsewhere", "/etc/passwd", 64, notid, None),
            ("the spool itself", ".", 64, notid, None),
            ("its parent", "..", 64, notid, None),
            ("a hidden name", ".1.1.aa.new", 64, notid, None),
            ("empty", "", 64, notid, None),
            ("a terminal escape", "\x1b]2;x\x07", 64, notid, None),
            ("none of that name", "9.9.zz", 66, b"in no queue", None),
        ]
        entries = [("1.1.aa", sp.entry(), sp.OWNED), ("2.2.bb", theirs_entry(), STRANGERS)]
        for what, id_, status, why, after in cases:
            with self.subTest(what):
                shell = ("setpriv --reuid=%d --regid=%d --clear-groups env -i /usr/libexec/send/senddrop -r \"$ID\"; "
                         "rc=$?; ls -A /var/spool/send >received; exit $rc" % (OTHER, OTHER))
                r = sp.spoolrun([], entries, shell="ID=%s; " % q.shlex.quote(id_) + shell, extra=link + sp.HELPER)
                shown = id_.replace("\x1b", "?").replace("\x07", "?").encode()
                self.assertEqual((r.rc, r.out, r.err),
                                 (status, b"", b"senddrop: %s not removed: %s\n" % (shown, why) if why else b""), r)
                self.assertEqual(r.files["received"].split(), [n.encode() for n in after or [
                    "1.1.aa", "2.2.bb", "3.3.cc", "4.4.dd", "5.5.ee"]], r)


def theirs_entry():
    return sp.entry(uid=sp.STRANGER)


def transaction(sender, recipient, text, msgid, t):
    """A queued message's transaction, first tried at t."""
    return (b"MAIL FROM:<%s> BODY=8BITMIME\r\nRCPT TO:<%s>\r\nDATA\r\nReceived: by alpha; %s\r\nFrom: %s\r\n"
            b"Date: %s\r\nMessage-ID: %s\r\n" % (sender, recipient, q.date(t), sender, q.date(t), msgid) +
            q.crlf(text) + b".\r\n")


class Selected(q.Queue):
    """-qI, -qR and -qS deliver the messages they name, now, and no other."""
    # (sender, recipient, text), queued a second apart with the relay down.
    MESSAGES = [(b"joe@alpha", b"bob@example.org", b"Subject: a\n\nA.\n"),
                (b"joe@alpha", b"Carol@Example.org", b"Subject: b\n\nB.\n"),
                (b"ann@beta", b"bob@example.org", b"Subject: c\n\nC.\n")]

    def queue_three(self):
        names, msgids = [], []
        for i, (sender, to, text) in enumerate(self.MESSAGES):
            before = set(self.queued())
            self.queue_one(relay=q.DOWN, args=["-f", sender.decode(), to.decode()], t=T + i, stdin=text)
            name, = set(self.queued()) - before
            names.append(name)
            msgids.append(re.search(rb"\nMessage-ID-Field: Message-ID: (\S+)\n", self.queued()[name]).group(1))
        return names, msgids

    def test_the_selections(self):
        cases = [
            # (what, arguments given the ids, the messages that go)
            ("an id's end", lambda ids: ["-qI" + ids[0][-7:]], [0]),
            ("two ids", lambda ids: ["-qI" + ids[0], "-qI" + ids[2]], [0, 2]),
            ("a recipient, whatever its case", lambda ids: ["-qRcarol@EXAMPLE"], [1]),
            ("a recipient and a sender: both", lambda ids: ["-qRbob@", "-qSann"], [2]),
            ("either of two senders", lambda ids: ["-qSjoe@", "-qSnobody"], [0, 1]),
            ("none matches", lambda ids: ["-qRnobody"], []),
            ("the due form and a recipient: nothing is due", lambda ids: ["-qRbob", "--due"], []),
        ]
        for what, args, goes in cases:
            with self.subTest(what):
                q.shutil.rmtree(self.queue, True)
                names, msgids = self.queue_three()
                files = self.queued()
                r = self.sendmail(args(names), t=T + 30)
                self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
                sent = b"".join(transaction(self.MESSAGES[i][0], self.MESSAGES[i][1], self.MESSAGES[i][2],
                                                     msgids[i], T + i) for i in goes)
                self.assertEqual(r.wire, b"EHLO alpha\r\n" + sent + b"QUIT\r\n" if goes else b"", r)
                self.assertEqual(self.queued(), {n: files[n] for i, n in enumerate(names) if i not in goes})

    def test_bp_shows_the_ids_they_take(self):
        names, _ = self.queue_three()
        r = self.sendmail(["-bp"], t=T + 30, relay=None)
        listed = [line.split(b" ", 1)[0].decode() for line in r.out.splitlines() if b" from <" in line]
        self.assertEqual(listed, names, r)
        # The one named goes, and neither the others nor a stored notice.
        os.makedirs(self.bagdir)
        bag = b"#! rmail 6 u1\nbag 1\n"
        with open(os.path.join(self.bagdir, "1.BAG"), "wb") as f:
            f.write(bag)
        r = self.sendmail(["-qI" + listed[1]], t=T + 30)
        self.assertEqual((r.rc, r.err, r.bags), (0, b"", {"1.BAG": bag}), r)
        self.assertNotIn(b"u1", r.wire)
        self.assertEqual(sorted(self.queued()), [names[0], names[2]])


class NoticeBag(q.Queue):
    def test_without_C_the_notice_stays_a_bag(self):
        # The file a plain sendmail -q finds: the bag needs to name none.
        relay = {"replies": [q.EHLO, ["RCPT TO:<c>", "550 5.1.1 no c\r\n"], ["MAIL FROM:<>", "451 4.3.0 not now\r\n"]]}
        r = self.sendmail(["a", "c"], relay=relay)
        bag, = r.bags
        self.assertEqual((r.rc, r.out, self.queued()), (0, b"", {}), r)
        self.assertEqual(r.err, b"sendmail: 127.0.0.1 refused c: 550 5.1.1 no c\nsendmail: the notice for the refused "
                                b"recipients stays in %s/%s, for sendbags or sendmail -q\nsendmail: 127.0.0.1 refused "
                                b"MAIL FROM: 451 4.3.0 not now\n" % (self.bagdir.encode(), bag.encode()), r)


class NoticeConfig(q.Queue):
    """A notice of a run with -C waits in the queue, which records the file,
    so that a plain sendmail -q delivers it with no file of the user's own."""

    def setUp(self):
        super().setUp()
        os.remove(os.path.join(self.home, ".config/send/config"))
        self.conf = os.path.join(self.home, "mine.conf")

    def mine(self, text):
        with open(self.conf, "w") as f:
            f.write(text)

    def notice_wire(self):
        """What the one queued notice becomes on the wire, after checking its envelope."""
        files = self.queued()
        self.assertEqual(len(files), 1, files)
        data, = files.values()
        head, text = data.split(b"\n\n", 1)
        fields = dict(line.split(b": ", 1) for line in head.split(b"\n")[1:] if b": " in line)
        self.assertEqual((fields[b"Config"], fields[b"Account"], fields[b"Sender"], fields[b"Recipient"]),
                         (self.conf.encode(), b"default", b"", b"- joe@alpha"), data)
        stuffed = b"".join(b"." + line if line.startswith(b".") else line for line in
                          q.crlf(text.replace(b"\r\n", b"\n")).splitlines(True))
        return (b"EHLO alpha\r\nMAIL FROM:<> BODY=8BITMIME\r\nRCPT TO:<joe@alpha>\r\nDATA\r\n" + fields[b"Received"] +
                b"\r\n" + fields[b"Message-ID-Field"] + b"\r\n" + stuffed + b".\r\nQUIT\r\n")

    def test_the_first_try_s_notice_that_the_relay_put_off(self):
        self.mine(q.CONF)
        relay = {"replies": [q.EHLO, ["RCPT TO:<c>", "550 5.1.1 no c\r\n"], ["MAIL FROM:<>", "451 4.3.0 not now\r\n"]]}
        r = self.sendmail(["-C", self.conf, "a", "c"], relay=relay)
        name, = self.queued()
        self.assertEqual((r.rc, r.out, r.bags), (0, b"", {}), r)
        self.assertEqual(r.err, b"sendmail: 127.0.0.1 refused c: 550 5.1.1 no c\nsendmail: the notice for the refused "
                                b"recipients is queued as %s, for sendmail -q\nsendmail: 127.0.0.1 refused MAIL FROM: "
                                b"451 4.3.0 not now\n" % name.encode(), r)
        self.assertIn(b"\n address: c\n reason : 550 5.1.1 no c\n", self.queued()[name])
        want = self.notice_wire()
        r = self.sendmail(["-q"], t=T + 1)
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
        self.assertEqual(r.wire, want, r)
        self.assertEqual(self.queued(), {})

    def test_an_expiry_notice_while_the_relay_is_down(self):
        self.mine(q.CONF + "queue_lifetime 1h\n")
        self.queue_one(relay=q.DOWN, args=["-C", self.conf, "bob@example.org"])
        r = self.sendmail(["-q"], t=T + 3600, relay=q.DOWN)
        self.assertEqual((r.rc, r.out, r.bags), (75, b"", {}), r)
        want = self.notice_wire()
        self.assertIn(b" reason : not delivered within queue_lifetime", want)
        r = self.sendmail(["-q"], t=T + 3660)
        self.assertEqual((r.rc, r.out, r.err), (0, b"", b""), r)
        self.assertEqual(r.wire, want, r)
        self.assertEqual(self.queued(), {})


if __name__ == "__main__":
    unittest.main()
