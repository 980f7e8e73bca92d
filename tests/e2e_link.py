#!/usr/bin/env python3
"""The server link end to end: relay name, connection, greeting."""
import unittest

from e2e import Case, run

SERVER_FILE_SETUP = ("mount -t tmpfs tmpfs /usr/local && mkdir -p /usr/local/public/lib/nn && "
                     "printf '%s' > /usr/local/public/lib/nn/server")
NO_NAME = (b"Can't get the name of the news server from /usr/local/public/lib/nn/server.\n"
           b"Either fix this file, or put MAILSERVER in your enviroment.\n")
THREE = "127.0.0.1\tlocalhost\n127.0.0.2\trelay\n127.0.0.3\trelay\n127.0.0.4\trelay 1relay\n"
DIALOGUE_ERR = (b">>> HELO alpha\n>>> MAIL FROM: <nobody>\n>>> RCPT TO: <bob>\n*** Accepted: bob\n"
                b">>> DATA\n>>> QUIT\n")
OK_OUT = b"VESK smtp sender\nConnnection handle 220\nClosing socket.\n"


def refused(addr):
    return b"connection to %s: Connection refused\n" % addr.encode()


class Connection(Case):
    def test_tries_each_address_in_turn(self):
        r = run(["bob"], env={"MAILSERVER": "relay"}, hosts=THREE, relay={"listen": ["127.0.0.4:25"]})
        self.assertRun(r, rc=0, out=OK_OUT,
                       err=refused("127.0.0.2") + b"trying 127.0.0.3\n" + refused("127.0.0.3") +
                       b"trying 127.0.0.4\n" + DIALOGUE_ERR)

    def test_gives_up_when_every_address_refuses(self):
        r = run(["bob"], env={"MAILSERVER": "relay"}, hosts=THREE, relay=None)
        self.assertRun(r, rc=1, out=b"VESK smtp sender\nCouldn't connect to relay mail server, try again later.\n",
                       err=refused("127.0.0.2") + b"trying 127.0.0.3\n" + refused("127.0.0.3") +
                       b"trying 127.0.0.4\n" + refused("127.0.0.4") + b"giving up...\n")

    def test_connection_failures(self):
        cases = [
            # (what, env, services, stderr)
            ("dotted address: one attempt, no lookup", {"MAILSERVER": "127.0.0.9"}, None,
             refused("127.0.0.9") + b"giving up...\n"),
            ("unknown host", {"MAILSERVER": "nohost"}, None, b"nohost: Unknown host.\n"),
            ("empty MAILSERVER is the name", {"MAILSERVER": ""}, None, b": Unknown host.\n"),
            ("no smtp service", {}, "pop3\t110/tcp\n", b"smtp/tcp: Unknown service.\n"),
        ]
        for what, env, services, err in cases:
            with self.subTest(what):
                kw = {"services": services} if services else {}
                r = run(["bob"], env=env, relay=None, **kw)
                host = env.get("MAILSERVER", "127.0.0.1").encode()
                self.assertRun(r, rc=1, err=err,
                               out=b"VESK smtp sender\nCouldn't connect to %s mail server, try again later.\n" % host)

    def test_name_beginning_with_a_digit_is_looked_up(self):
        r = run(["bob"], env={"MAILSERVER": "1relay"}, hosts=THREE, relay={"listen": ["127.0.0.4:25"]})
        self.assertRun(r, rc=0, out=OK_OUT, err=DIALOGUE_ERR)

    def test_service_entry_gives_the_port(self):
        r = run(["bob"], services="smtp\t2525/tcp\n", relay={"listen": ["127.0.0.1:2525"]})
        self.assertRun(r, rc=0, out=OK_OUT, err=DIALOGUE_ERR)


class RelayName(Case):
    def test_server_file(self):
        too_long = (b"/usr/local/public/lib/nn/server: line 2 is too long for a relay name "
                    b"(at most 255 characters).\n")
        cases = [
            # (what, file, exit status, what precedes the usual lines when no name is found)
            ("first usable line", "# relays\n\n127.0.0.1\nother\n", 0, None),
            ("only comments", "# nothing\n\n", 1, b""),
            ("a long comment is skipped whole", "#" + "a" * 300 + "#x\n127.0.0.1\n", 0, None),
            ("CR LF line ends", "# relays\r\n\r\n127.0.0.1\r\nother\r\n", 0, None),
            ("a long name is refused", "# relays\n" + "1" * 300 + "\n127.0.0.1\n", 1, too_long),
        ]
        for what, contents, rc, before in cases:
            with self.subTest(what):
                r = run(["bob"], env={"MAILSERVER": None}, relay={} if rc == 0 else None,
                        setup=SERVER_FILE_SETUP % contents)
                if rc == 0:
                    self.assertRun(r, rc=0, out=OK_OUT, err=DIALOGUE_ERR)
                else:
                    self.assertRun(r, rc=1, out=b"VESK smtp sender\n", err=before + NO_NAME)

    def test_no_server_file(self):
        r = run(["bob"], env={"MAILSERVER": None}, relay=None)
        self.assertRun(r, rc=1, out=b"VESK smtp sender\n", err=NO_NAME)

    def test_mailserver_too_long(self):
        r = run(["bob"], env={"MAILSERVER": "m" * 256}, relay=None)
        self.assertRun(r, rc=1, out=b"VESK smtp sender\n",
                       err=b"MAILSERVER is too long (at most 255 characters).\n" + NO_NAME)


class Greeting(Case):
    def test_greeting_codes(self):
        cases = [
            # (greeting, code, accepted)
            ("220-first\r\n220-second\r\n220 ready\r\n", 220, True),
            ("200 ok\r\n", 200, True),
            ("299 ok\r\n", 299, True),
            ("199 no\r\n", 199, False),
            ("300 no\r\n", 300, False),
            ("554 go away\r\n", 554, False),
            ("421 4.3.2 busy\r\n", 421, False),  # the relay closing: no QUIT follows
            ("hello\r\n", 0, False),
            ("\r\n", 0, False),
            ("-5 odd\r\n", -5, False),
            ("-2 odd\r\n", -2, False),
        ]
        for greeting, code, accepted in cases:
            with self.subTest(greeting):
                r = run(["bob"], relay={"greeting": greeting})
                handle = b"VESK smtp sender\nConnnection handle %d\n" % code
                if accepted:
                    self.assertRun(r, rc=0, out=handle + b"Closing socket.\n", err=DIALOGUE_ERR)
                else:
                    quit = code != 421
                    self.assertRun(r, rc=1, err=b">>> QUIT\n" * quit, wire=b"QUIT\r\n" * quit,
                                   out=handle + b"Unexpected response code from 127.0.0.1 news server: %d\n"
                                   b"Closing socket.\n" % code)

    def test_whole_greeting_is_read(self):
        cases = [
            # "220-" continues the greeting: "550 extra" is its last line, not the reply to HELO.
            ("four characters and a dash", "220-\r\n550 extra\r\n"),
            ("a line longer than 256", "220 " + "x" * 300 + "\r\n"),
            ("a line longer than 512 is cut and read to its end", "220-" + "x" * 3000 + "\r\n220 ready\r\n"),
        ]
        for what, greeting in cases:
            with self.subTest(what):
                r = run(["bob"], relay={"greeting": greeting})
                self.assertRun(r, rc=0, out=OK_OUT, err=DIALOGUE_ERR)
                self.assertTrue(r.wire.startswith(b"HELO alpha\r\n"), r)

    def test_relay_hangs_up_before_greeting(self):
        r = run(["bob"], relay={"greeting": None})
        self.assertRun(r, rc=1, out=b"VESK smtp sender\nClosing socket.\n",
                       err=b"Lost the connection to 127.0.0.1 while waiting for the greeting.\n>>> QUIT\n")


class Commands(Case):
    def test_percent_in_a_command_is_sent_unchanged(self):
        r = run(["100%s%n@x"], relay={})
        self.assertIn(b">>> RCPT TO: <100%s%n@x>\n", r.err)
        self.assertIn(b"\r\nRCPT TO: <100%s%n@x>\r\n", r.wire)


if __name__ == "__main__":
    unittest.main()
