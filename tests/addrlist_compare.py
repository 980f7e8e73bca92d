#!/usr/bin/env python3
"""The recipients that addrlist_tool takes from header blocks, against
those of Python's email.headerregistry (email.policy.default).

A block agrees when both give the same addresses, or when the tool refuses
the block and Python fails on it or marks it invalid (an
InvalidHeaderDefect: it still makes up addresses then). Where the two
differ, the case says why, with what RFC 5322 (and RFC 5321, where the
address must go) asks for, which the tool must give; that they still
differ is checked too, so that no such note outlives its reason.

usage: addrlist_compare.py ADDRLIST_TOOL
"""
import email.errors
import email.parser
import email.policy
import subprocess
import sys

CASES = [
    # The sample messages of RFC 5322 Appendix A.
    ("From: \"Joe Q. Public\" <john.q.public@example.com>\r\n"
     "To: Mary Smith <mary@x.test>, jdoe@example.org, Who? <one@y.test>\r\n"
     "Cc: <boss@nil.test>, \"Giant; \\\"Big\\\" Box\" <sysservices@example.net>\r\n"
     "\r\nHi everyone.\r\n", None),
    ("From: Pete <pete@silly.example>\r\n"
     "To: A Group:Ed Jones <c@a.test>,joe@where.test,John <jdoe@one.test>;\r\n"
     "Cc: Undisclosed recipients:;\r\n\r\nTesting.\r\n", None),
    ("From: Pete(A nice \\) chap) <pete(his account)@silly.test(his host)>\r\n"
     "To:A Group(Some people)\r\n"
     "     :Chris Jones <c@(Chris's host.)public.example>,\r\n"
     "         joe@example.org,\r\n"
     "  John <jdoe@one.test> (my dear friend); (the end of the group)\r\n"
     "Cc:(Empty list)(start)Hidden recipients  :(nobody(that I know))  ;\r\n"
     "\r\nTesting.\r\n", None),
    ("From: Joe Q. Public <john.q.public@example.com>\r\n"
     "To: Mary Smith <@node.test:mary@example.net>, , jdoe@test  . example\r\n"
     "\r\nHi everyone.\r\n", None),
    ("Resent-From: Mary Smith <mary@example.net>\r\n"
     "Resent-To: Jane Brown <j-brown@other.example>\r\n"
     "From: John Doe <jdoe@machine.example>\r\n"
     "To: Mary Smith <mary@example.net>\r\n\r\nHello.\r\n", None),
    ("From  : John Doe <jdoe@machine(comment).  example>\r\n"
     "To    : Mary Smith\r\n  \r\n          <mary@example.net>\r\n"
     "Subject     : Saying Hello\r\n\r\nHello.\r\n",
     ["mary@example.net"],
     "RFC 5322 4.5 (obs-optional) allows white space between a field name and its colon, "
     "as in A.6.3; Python's parser takes such a line for the end of the header"),
    # Field names, several fields, where the header ends.
    ("Resent-Cc: x@x.test\ncC: a@x.test\nBCC: b@x.test\nReply-To: r@x.test\nto: c@x.test\n", None),
    ("To: a@x.test\nCc: b@x.test\nTo: c@x.test, a@x.test\n", None),
    ("Subject: hi\nTo: a@x.test\n\nTo: body@x.test\n", None),
    ("To: a@x.test,\n b@x.test,\n\tTeam:\n  c@x.test;\nSubject: folded\n", None),
    ("To: a@x.test\nBcc:\nCc: (nobody)\n", None),
    # Local parts, domains, display names, comments.
    ("To: \"john doe\"@example.org, \"jdoe\"@example.org, \"john\".doe@example.org\n", None),
    ("To: \"a b\".c@x.test, \"a\\\"b\"@x.test, \"a\\\\b\"@x.test, \"a,b\"@x.test\n", None),
    ("To: jdoe@[192.0.2.1], Admin <root@[IPv6:2001:db8::1]>, x@[ 192.0.2.2 ]\n", None),
    ("To: J\u00f6rg <j\u00f6rg@b\u00fccher.example>, =?utf-8?q?J=C3=B6rg?= <joerg@x.test>\n", None),
    ("Cc: \"=?utf-8?q?J=C3=B6rg?=\" <joerg@x.test>, O'Brien <ob@x.test>, Joe Q. Public <j@x.test>\n", None),
    ("To: a(b(c\\)d)e)@x.test, (lead) b @ (mid) x . test (trail), Name (a, b) <c@x.test>\n", None),
    ("To: team: a@x.test, Bee <b@x.test>;, undisclosed-recipients:;, c@x.test\n", None),
    ("To: Mary <@one.test,@two.test:mary@x.test>, a@x.test,,b@x.test\n", None),
    ("To: root, Admin <admin>, ops.team\n", None),
    ("To: Doe, John <jd@x.test>\n", None),
    ("To: \"\"@x.test\n",
     ["\"\"@x.test"],
     "an empty quoted string is a local part (RFC 5322 3.4.1, RFC 5321 4.1.2 Quoted-string); "
     "Python drops its quotes and gives @x.test, which is no address"),
    ("To: \"a\tb\"@x.test\n",
     "the To field: a quoted local part with a control character or tab",
     "RFC 5322 allows a tab in a quoted string, but RCPT TO cannot carry one "
     "(RFC 5321 4.1.2: qtextSMTP and quoted-pairSMTP are %d32-126)"),
    # Blocks that both refuse.
    ("To: John Doe@x.test\n", None),
    ("To: John Doe\n", None),
    ("Cc: <a@x.test\n", None),
    ("To: a@x.test b@x.test\n", None),
    ("To: team: a@x.test\n", None),
    ("To: (unclosed a@x.test\n", None),
    ("To: \"open@x.test\n", None),
    ("To: outer: inner: a@x.test;;\n", None),
    ("To: a@\n", None),
    ("To: <>\n", None),
    ("To: a@x..test\n", None),
    ("To: a..b@x.test\n", None),
    ("To: user@example.com <user@example.com>\n", None),
    ("To: a@[192.0.2.1\n", None),
]


def python_view(block):
    """(addresses, refused) as Python sees the block."""
    msg = email.parser.Parser(policy=email.policy.default).parsestr(block, headersonly=True)
    addresses = []
    refused = False
    items = list(msg.raw_items())
    wanted = ("to", "cc", "bcc")
    # Sent on (RFC 5322 3.6.6): the newest Resent block, the first, instead.
    first = next((i for i, (n, _) in enumerate(items) if n.lower().startswith("resent-")), None)
    if first is not None:
        block, seen = [], set()
        for n, raw in items[first:]:
            if not n.lower().startswith("resent-") or n.lower() in seen:
                break
            seen.add(n.lower())
            block.append((n, raw))
        items, wanted = block, ("resent-to", "resent-cc", "resent-bcc")
    for name, raw in items:
        if name.lower() not in wanted:
            continue
        try:
            header = msg.policy.header_fetch_parse(name, raw)  # unfolds, then parses
            addresses += [a.addr_spec for a in header.addresses]
        except Exception:  # its parser fails on some broken input
            return None, True
        refused = refused or any(isinstance(d, email.errors.InvalidHeaderDefect) for d in header.defects)
    return addresses, refused


def tool_view(tool, block):
    """The addresses, or the error text."""
    run = subprocess.run([tool], input=block.encode(), capture_output=True, check=False)
    if run.returncode == 0:
        return run.stdout.decode().splitlines()
    if run.returncode == 1:
        return run.stderr.decode().strip()
    raise RuntimeError(f"addrlist_tool ended with {run.returncode}: {run.stderr.decode()}")


def agree(ours, addresses, refused):
    if isinstance(ours, str):
        return refused
    return addresses is not None and ours == addresses


def main():
    tool = sys.argv[1]
    passed = failed = 0
    for case in CASES:
        block, expected, note = case if len(case) == 3 else (case[0], None, None)
        ours = tool_view(tool, block)
        addresses, refused = python_view(block)
        same = agree(ours, addresses, refused)
        problem = None
        if note is None and not same:
            problem = "differs from Python"
        elif note is not None and same:
            problem = "agrees with Python now: the note is out of date"
        elif note is not None and ours != expected:
            problem = f"should be {expected!r}"
        if problem:
            failed += 1
            print(f"FAIL {block!r}: {problem}\n  ours:   {ours!r}\n  Python: {addresses!r} refused={refused}")
        else:
            passed += 1
            print(f"ok   {block.splitlines()[0]!r}... {ours!r}" + (f"  [differs: {note}]" if note else ""))
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
