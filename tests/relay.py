#!/usr/bin/env python3
"""A scripted SMTP relay for the end-to-end tests and the demo.

It listens on the given addresses, serves a fixed number of connections and
records every byte each one sent. Its behaviour comes from a script (a dict,
or a JSON file on the command line):

  listen     ["127.0.0.1:25"]        addresses to listen on ("[::1]:25" for IPv6)
  greeting   "220 relay ready\\r\\n"   sent on connect; null: hang up at once;
                                     "": say nothing
  replies    [[prefix, reply], ...]  first entry whose prefix starts the
                                     received line answers it; reply null:
                                     hang up instead of answering; reply
                                     [text, "hangup"]: send text, hang up;
                                     [text, "reset"]: send text, reset;
                                     [text, "close"]: send text, close the
                                     sending side and read on, answering
                                     nothing, until the client closes
  default    "250 ok\\r\\n"            reply when no prefix matches
  final      "250 queued\\r\\n"        reply to the dot line; null: hang up
  cut_text   N                       hang up after N bytes of message text
  connections 1                      connections to serve before exiting
                                     (stop() ends it sooner, once what has
                                     come is served)
  record     path                    where the received bytes go (".N" is
                                     added per connection when more than one)
  timeout    60                      seconds a connection may stay silent
  hold       false                   hold the replies to MAIL FROM and RCPT TO
                                     until DATA arrives, then send them with
                                     its reply in one write (only a
                                     pipelining client gets them)
  in_turn    false                   answer 554 to a command that came with
                                     more bytes behind it (sent ahead)
  stray_after [N, text]              send text right behind the reply to the
                                     Nth command (EHLO the first; the end
                                     of a DATA text counts as one), in the
                                     same write, unasked
  stray_text [N, text]               send text once N bytes of the message
                                     text have come, unasked; [N, text,
                                     "close"]: then close as a reply's does
  rcvbuf     null                    the listening sockets' SO_RCVBUF, so
                                     that a client cannot send far ahead
  sndbuf     null                    their SO_SNDBUF: with large replies, a
                                     client that does not read them while it
                                     writes stops the relay reading
  after_quit "wait"                  after the reply to QUIT: "wait" for the
                                     client to close; "hold": neither close
                                     nor answer its close_notify until it
                                     has closed (at most hold_time seconds)
  hold_time  600
  mail_limit null                    transactions taken a session: MAIL FROM
                                     past them is answered "452 4.5.3 Too
                                     many messages sent" (as OpenSMTPD
                                     does), and RCPT TO, DATA and BDAT
                                     without a transaction "503 5.5.1 No
                                     transaction"
  rcpt_limit null                    recipients taken a transaction: RCPT TO
                                     past them is answered "452 4.5.3 Too
                                     many recipients"
  quit_delay null                    seconds to wait before answering QUIT; a
                                     client that closes first is recorded in
                                     RECORD.quit ("closed first", else
                                     "answered")
  flights    false                   hold each reply while more of the client's
                                     bytes wait behind what it answers; once
                                     none wait, send those held in one write.
                                     Each such flight's count of transactions
                                     (MAIL FROM) goes to RECORD.flights, a line
                                     each
                                     Where each of the client's writes begins
                                     goes to RECORD.writes, a line each: what
                                     it sends after a reply that went with
                                     all its bytes before read (a client
                                     writes again only once it read a reply)
  text_replies [[bytes, reply], ...] the reply to a text (dot line or BDAT
                                     LAST) that holds bytes, before final's
                                     (null: hang up instead, after a dot line)
  hold_text  [bytes, held, go]       before replying to the first text that holds
                                     bytes, create the file held and wait
                                     until the file go exists (both beside
                                     the record; at most
                                     hold_time seconds): another program
                                     runs meanwhile
  hangup_after N                     once the text of the Nth transaction is
                                     answered, close the sending side and
                                     read on, answering nothing, until the
                                     client closes
  auth       null                    {"user": U, "password": P, "forge": false,
                                     "host": H, "port": N}: AUTH commands are
                                     checked (sasl_server.py); the outcome of
                                     each goes to RECORD.auth, "with commands
                                     behind" when they came with it; with
                                     "echo": true, a refusal quotes every
                                     line of the exchange the client sent
  tls        null                    {"cert": PEM, "key": PEM, "implicit": false,
                                     "client_ca": PEM or null, "max_version": "1.1"
                                     or null, "weak_key": false}: TLS from the
                                     first byte (implicit) or after a 220 reply
                                     to STARTTLS; with client_ca, a client
                                     certificate is required; with weak_key, a
                                     key below OpenSSL's security level is used

BDAT n [LAST] (CHUNKING, which a scripted EHLO reply offers): its n bytes
are read, then it is answered as any command ("250 ok" by default).

The recipients of each transaction whose text got a 2xx reply go to
RECORD.delivered, a line each.

Replies are text whose characters are the bytes sent (latin-1), so a script
can send NUL bytes, bytes above 127 and replies without line ends.
"""
import json
import socket
import ssl
import struct
import sys
import threading

DEFAULTS = {
    "listen": ["127.0.0.1:25"],
    "greeting": "220 relay ready\r\n",
    "replies": [],
    "default": "250 ok\r\n",
    "final": "250 queued\r\n",
    "cut_text": None,
    "connections": 1,
    "record": None,
    "timeout": 60,
    "tls": None,
    "auth": None,
    "hold": False,
    "in_turn": False,
    "stray_text": None,
    "stray_after": None,
    "rcvbuf": None,
    "sndbuf": None,
    "after_quit": "wait",
    "hold_time": 600,
    "quit_delay": None,
    "rcpt_limit": None,
    "mail_limit": None,
    "flights": False,
    "text_replies": [],
    "hangup_after": None,
    "hold_text": None,
    "verbose": False,
}


class Relay:
    def __init__(self, script):
        self.script = dict(DEFAULTS)
        self.script.update(script)
        self.listeners = []
        for addr in self.script["listen"]:
            host, port = addr.rsplit(":", 1)
            family = socket.AF_INET
            if host.startswith("["):  # [::1]:25
                host, family = host[1:-1], socket.AF_INET6
            s = socket.socket(family, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if self.script["rcvbuf"]:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.script["rcvbuf"])
            if self.script["sndbuf"]:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, self.script["sndbuf"])
            s.bind((host, int(port)))
            s.listen(64)
            self.listeners.append(s)
        self.records = []
        # stop() writes here: serving ends without waiting out the timeout.
        self.wake, self.woken = socket.socketpair()
        self.lock = threading.Lock()
        self.local = threading.local()  # per connection: TLS start, AUTH outcomes
        self.held = False  # hold_text has held its text

    def say(self, text):
        if self.script["verbose"]:
            sys.stdout.write(text)
            sys.stdout.flush()

    def serve(self):
        """Serves the scripted number of connections, or those that came
        before stop(), then closes."""
        import selectors
        sel = selectors.DefaultSelector()
        for s in self.listeners:
            sel.register(s, selectors.EVENT_READ)
        sel.register(self.woken, selectors.EVENT_READ)
        threads = []
        count = self.script["connections"]

        def accept(listener):
            conn, _ = listener.accept()
            conn.setblocking(True)
            t = threading.Thread(target=self.session, args=(conn, len(threads)))
            t.start()
            threads.append(t)

        stopped = False
        while len(threads) < count and not stopped:
            # A client may be slow to come (under valgrind, on a busy
            # machine); timeout is for a connection's silence, and stop()
            # ends the wait for one that never comes.
            events = sel.select(timeout=max(self.script["timeout"], 120))
            if not events:
                break
            for key, _ in events:
                if key.fileobj is self.woken:
                    stopped = True
                elif len(threads) < count:
                    accept(key.fileobj)
        if stopped:
            # What is still in a backlog was a client's all the same.
            for s in self.listeners:
                s.setblocking(False)
                try:
                    while len(threads) < count:
                        accept(s)
                except BlockingIOError:
                    pass
        for t in threads:
            t.join()
        for s in self.listeners:
            s.close()
        sel.close()
        self.wake.close()
        self.woken.close()
        self.write_records()

    def stop(self):
        """Ends serve() once it has served what has come: for when the
        clients are gone."""
        try:
            self.wake.send(b"x")
        except OSError:
            pass  # serve() is over already

    def write_records(self):
        path = self.script["record"]
        if not path:
            return
        for index, data, clear, auth, flights, delivered, quit, writes in self.records:
            name = path if self.script["connections"] == 1 else "%s.%d" % (path, index)
            with open(name, "wb") as f:
                f.write(data)
            # What crossed the link unencrypted.
            with open(name + ".clear", "wb") as f:
                f.write(data[:clear])
            with open(name + ".auth", "w") as f:
                f.write("".join(auth))
            with open(name + ".flights", "w") as f:
                f.write("".join("%d\n" % n for n in flights))
            with open(name + ".delivered", "w") as f:
                f.write("".join(" ".join(rcpts) + "\n" for rcpts in delivered))
            with open(name + ".quit", "w") as f:
                f.write(quit)
            with open(name + ".writes", "w") as f:
                f.write("".join("%d\n" % n for n in writes))

    def session(self, conn, index):
        received = bytearray()
        self.local.clear = None
        self.local.auth = []
        self.local.ahead = b""  # read with the text, behind its end: the next commands
        self.local.flights = []  # transactions per flight of replies
        self.local.delivered = []  # each delivered text's recipients
        self.local.text = b""  # the last text read
        self.local.quit = ""
        self.local.writes = []  # where each of the client's writes begins
        self.local.received = received
        conn.settimeout(self.script["timeout"])
        try:
            self.dialogue(conn, received)
        except (OSError, socket.timeout, ValueError):
            pass
        finally:
            conn.close()
            with self.lock:
                clear = len(received) if self.local.clear is None else self.local.clear
                self.records.append((index, bytes(received), clear, self.local.auth, self.local.flights,
                                     self.local.delivered, self.local.quit, self.local.writes))

    def send(self, conn, reply):
        data = reply.encode("latin-1")
        self.arrival(conn)
        self.say("<<< %r\n" % data)
        conn.sendall(data)

    def readline(self, conn, received):
        line = bytearray()
        while not line.endswith(b"\n"):
            if self.local.ahead:
                b, self.local.ahead = self.local.ahead[:1], self.local.ahead[1:]
            else:
                b = conn.recv(1)
                if not b:
                    return None
                received += b
            line += b
        return bytes(line)

    def context(self):
        tls = self.script["tls"]
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if tls.get("weak_key"):
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")  # else it refuses its own certificate
        ctx.load_cert_chain(tls["cert"], tls["key"])
        if tls.get("client_ca"):
            ctx.load_verify_locations(tls["client_ca"])
            ctx.verify_mode = ssl.CERT_REQUIRED
        if tls.get("max_version") == "1.1":
            ctx.set_ciphers("ALL:@SECLEVEL=0")
            ctx.minimum_version = ssl.TLSVersion.TLSv1_1
            ctx.maximum_version = ssl.TLSVersion.TLSv1_1
        return ctx

    def wrap(self, conn):
        return self.context().wrap_socket(conn, server_side=True)

    def arrival(self, conn):
        """Before a reply: with all the client sent read, what it sends next
        begins a write of its own (it writes again only once it has read a
        reply)."""
        import select
        received = self.local.received
        if self.local.ahead or getattr(conn, "pending", lambda: 0)() or select.select([conn], [], [], 0)[0]:
            return
        if not self.local.writes or self.local.writes[-1] != len(received):
            self.local.writes.append(len(received))

    def sent_ahead(self, conn, wait=0.2):
        """Whether more bytes are waiting behind the command just read."""
        import select
        if self.local.ahead:
            return True
        ready, _, _ = select.select([conn], [], [], wait)
        return bool(ready) and conn.recv(1, socket.MSG_PEEK) != b""

    def dialogue(self, conn, received):
        script = self.script
        held = []
        flight = []  # with flights: the replies held, and the transactions they answer
        mails = 0
        rcpts = []  # the transaction's recipients accepted
        refusedrcpts = 0  # and those refused, which count against rcpt_limit
        texts = 0  # texts answered
        answered = 0  # commands answered, for stray_after
        taken, intransaction = 0, False  # for mail_limit
        if script["greeting"] is None:
            return
        if script["tls"] and script["tls"].get("implicit"):
            self.local.clear = 0
            conn = self.wrap(conn)
        self.send(conn, script["greeting"])
        while True:
            line = self.readline(conn, received)
            if line is None:
                return
            self.say(">>> %r\n" % line)
            command = line.decode("latin-1").rstrip("\r\n")
            if command.upper().startswith("AUTH ") and script["auth"]:
                self.sasl(conn, received, command)
                continue
            reply = script["default"]
            for prefix, answer in script["replies"]:
                if command.startswith(prefix):
                    reply = answer
                    break
            else:
                if command == "QUIT":
                    reply = "221 bye\r\n"
                elif command == "DATA":
                    reply = "354 send the text\r\n"
                elif command == "STARTTLS" and script["tls"]:
                    reply = "220 ready to start TLS\r\n"
            if command.upper().startswith("BDAT "):
                # The chunk's bytes come right behind the command.
                if not self.chunk(conn, received, int(command.split(" ")[1])):
                    return
                if command.upper().endswith(" LAST") and isinstance(reply, str):
                    reply = self.textreply(reply)
            word = command.upper().split(" ")[0]
            if script["mail_limit"] is not None:
                if word == "MAIL":
                    taken += 1
                    intransaction = taken <= script["mail_limit"]
                    if not intransaction:
                        reply = "452 4.5.3 Too many messages sent\r\n"
                elif word == "RSET":
                    intransaction = False
                elif word in ("RCPT", "DATA", "BDAT") and not intransaction:
                    reply = "503 5.5.1 No transaction\r\n"
                if word == "BDAT" and command.upper().endswith(" LAST"):
                    intransaction = False
            if word == "RCPT" and script["rcpt_limit"] is not None:
                if len(rcpts) + refusedrcpts >= script["rcpt_limit"]:
                    reply = "452 4.5.3 Too many recipients\r\n"
                elif not (isinstance(reply, str) and reply.startswith("2")):
                    refusedrcpts += 1
            if word in ("MAIL", "RSET"):
                refusedrcpts = 0
            # The transaction, for the record of deliveries.
            if word in ("MAIL", "RSET"):
                rcpts = []
                mails += word == "MAIL"
            elif word == "RCPT" and isinstance(reply, str) and reply.startswith("2"):
                rcpts.append(command.split(":", 1)[1].strip())
            if command.upper().startswith("BDAT ") and command.upper().endswith(" LAST") and \
                    isinstance(reply, str):
                texts += 1
                if reply.startswith("2") and rcpts:
                    self.local.delivered.append(rcpts)
                rcpts = []
                if texts == script["hangup_after"]:
                    self.send(conn, "".join(flight) + reply)
                    self.local.flights.append(mails)
                    self.closing(conn, received)
                    return
            answered += 1
            reply = self.stray(reply, answered)
            own = reply  # before any held replies join it
            if script["flights"]:
                if isinstance(reply, str) and word not in ("QUIT", "DATA", "STARTTLS") and self.sent_ahead(conn, 0):
                    flight.append(reply)
                    continue
                if flight or mails:
                    if isinstance(reply, str):
                        reply = "".join(flight) + reply  # one write
                    elif flight:
                        self.send(conn, "".join(flight))
                    flight = []
                    self.local.flights.append(mails)
                    mails = 0
            if script["in_turn"] and command != "QUIT" and self.sent_ahead(conn):
                reply = own = "554 5.5.0 command sent ahead without PIPELINING\r\n"
            # Only a 354 to DATA is followed by the text: after any other
            # reply what comes is read as commands.
            text_follows = command == "DATA" and isinstance(own, str) and own.startswith("354")
            if script["hold"] and command.startswith(("MAIL", "RCPT")) and isinstance(reply, str):
                held.append(reply)
                continue
            if held:
                if isinstance(reply, str):
                    reply = "".join(held) + reply  # one write, as one segment
                else:
                    self.send(conn, "".join(held))
                held = []
            if reply is None:
                return
            if isinstance(reply, list):
                self.send(conn, reply[0])
                if reply[1] == "close":
                    self.closing(conn, received)
                if reply[1] == "reset":
                    # A zero linger turns the close into a reset.
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            if command == "QUIT" and script["quit_delay"]:
                import select
                ready, _, _ = select.select([conn], [], [], script["quit_delay"])
                if ready and conn.recv(1, socket.MSG_PEEK) == b"":
                    self.local.quit = "closed first\n"
                    return
                self.local.quit = "answered\n"
            self.send(conn, reply)
            if command == "QUIT":
                if script["after_quit"] == "hold":
                    self.hold(conn)
                    return
                # Wait for the client to close, so its bytes are all recorded.
                while conn.recv(4096):
                    pass
                return
            if command == "STARTTLS" and script["tls"] and reply.startswith("220"):
                self.local.clear = len(received)
                conn = self.wrap(conn)
                continue
            if text_follows:
                if not self.text(conn, received):
                    return
                if script["final"] is None:
                    return
                final = self.textreply(script["final"])
                if final is None:
                    return
                if final.startswith("2") and rcpts:
                    self.local.delivered.append(rcpts)
                rcpts = []
                answered += 1
                final = self.stray(final, answered)
                self.send(conn, final)

    def stray(self, reply, answered):
        """The reply to the answered-th command (a text's end counts as one),
        with stray_after's text behind it."""
        stray = self.script["stray_after"]
        if stray and answered == stray[0] and isinstance(reply, str):
            return reply + stray[1]
        return reply

    def closing(self, conn, received):
        """Closes the sending side and reads on, answering nothing, until
        the client closes: what it sent is all recorded, none of it lost
        to a reset."""
        conn.shutdown(socket.SHUT_WR)
        while True:
            data = conn.recv(65536)
            if not data:
                return
            received += data

    def textreply(self, reply):
        """The reply to the text just read: text_replies' first that fits, or
        reply; held first as hold_text says."""
        hold = self.script["hold_text"]
        if hold and hold[0].encode("latin-1") in self.local.text and not self.held:
            self.held = True  # the first such text alone: another that comes meanwhile is answered
            import os
            import time
            # Beside the record: in the run's directory.
            here = os.path.dirname(self.script["record"] or ".")
            held, go = os.path.join(here, hold[1]), os.path.join(here, hold[2])
            open(held, "w").close()
            deadline = time.monotonic() + self.script["hold_time"]
            while not os.path.exists(go) and time.monotonic() < deadline:
                time.sleep(0.01)
        for part, answer in self.script["text_replies"]:
            if part.encode("latin-1") in self.local.text:
                return answer
        return reply

    def chunk(self, conn, received, size):
        """Reads the size bytes of a BDAT chunk; False on a hang-up."""
        taken = self.local.ahead[:size]
        self.local.ahead = self.local.ahead[size:]
        size -= len(taken)
        text = [taken]
        while size > 0:
            data = conn.recv(min(size, 65536))
            if not data:
                return False
            received += data
            text.append(data)
            size -= len(data)
        self.local.text = b"".join(text)
        return True

    def hold(self, conn):
        """Keeps the link open, saying nothing, until the client closes it:
        its close_notify is read past on the socket itself, never answered."""
        import os
        raw = socket.socket(fileno=os.dup(conn.fileno()))
        try:
            raw.settimeout(self.script["hold_time"])
            while raw.recv(4096):
                pass
        finally:
            raw.close()

    def sasl(self, conn, received, command):
        import sasl_server
        words = command.split(" ")
        mechanism, initial = words[1], (words[2] if len(words) > 2 else None)

        sent = [command]

        def ask(challenge):
            self.send(conn, "334 %s\r\n" % challenge)
            line = self.readline(conn, received)
            if line is None:
                raise OSError("hang-up in AUTH")
            sent.append(line.decode("latin-1").rstrip("\r\n"))
            return sent[-1]

        # Commands already behind an AUTH that completes at once were
        # pipelined with it.
        import select
        behind = initial is not None and bool(self.local.ahead or (hasattr(conn, "pending") and conn.pending()) or
                                              select.select([conn], [], [], 0)[0])
        reply, ok = sasl_server.authenticate(mechanism, initial, ask, self.script["auth"])
        self.local.auth.append("%s %s%s\n" % (mechanism.upper(), "ok" if ok else "refused",
                                               " with commands behind" if behind else ""))
        if not ok and self.script["auth"].get("echo"):
            reply = "535 5.7.8 refused: %s\r\n" % " | ".join(sent)
        self.send(conn, reply)

    def text(self, conn, received):
        """Reads the message text up to the dot line; False on a hang-up."""
        start = len(received)
        cut = self.script["cut_text"]
        stray = self.script["stray_text"]
        while True:
            want = 65536 if cut is None else max(1, min(65536, cut - (len(received) - start)))
            data = conn.recv(want)
            if not data:
                return False
            received += data
            body = received[start:]
            if cut is not None and len(body) >= cut:
                return False
            if stray is not None and len(body) >= stray[0]:
                self.send(conn, stray[1])
                if stray[2:] == ["close"]:
                    self.closing(conn, received)
                    return False
                stray = None
            if body.startswith(b".\r\n"):
                end = 3
            else:
                end = body.find(b"\r\n.\r\n", max(0, len(body) - len(data) - 4))
                end = end + 5 if end >= 0 else -1
            if end >= 0:
                # What came behind the dot line (QUIT sent ahead) is read as commands.
                self.local.ahead = bytes(body[end:])
                self.local.text = bytes(body[:end])
                self.say("... %d bytes of text\n" % end)
                return True


def main():
    script = {}
    if len(sys.argv) > 1:
        with open(sys.argv[1]) as f:
            script = json.load(f)
    Relay(script).serve()


if __name__ == "__main__":
    main()
