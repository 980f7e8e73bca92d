#!/usr/bin/env python3
"""A relay that offers PIPELINING and STARTTLS, answers every command with
success once TLS is on and throws the message text away, read in large
chunks; smtp-sink has no TLS. With --implicit it also listens for TLS from
the first byte; with --chunking it offers CHUNKING (BDAT n [LAST]); with
--auth FILE it offers AUTH PLAIN inside TLS and takes no MAIL before a
proof of FILE's user (first line) and password (second line).
  tlsrelay.py ADDR:PORT CERT KEY [--implicit ADDR:PORT] [--chunking] [--auth FILE]"""
import base64
import socket
import ssl
import sys
import threading

OFFERS = [b"relay.test", b"PIPELINING", b"8BITMIME"]
END = b"\r\n.\r\n"
# Set from the command line: the offers inside TLS, and the user and
# password AUTH PLAIN must prove (None: no AUTH).
options = {"chunking": False, "login": None}


class TLSLink:
    """TLS through memory buffers: the socket is read a megabyte at a time,
    so a client that sends a small record per line costs no system call per
    record, only the decryption."""

    def __init__(self, sock, ctx):
        self.sock, self.incoming, self.outgoing = sock, ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.run(self.tls.do_handshake)

    def run(self, op, *args):
        while True:
            try:
                result = op(*args)
                break
            except ssl.SSLWantReadError:
                self.flush()
                data = self.sock.recv(1 << 20)
                if not data:
                    raise EOFError
                self.incoming.write(data)
        self.flush()
        return result

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def recv(self, size):
        try:
            return self.run(self.tls.read, size)
        except ssl.SSLZeroReturnError:
            return b""

    def sendall(self, data):
        self.run(self.tls.write, data)

    def close(self):
        self.sock.close()


class Session:
    def __init__(self, conn, ctx, implicit=False):
        self.conn, self.ctx = conn, ctx
        self.link, self.tls, self.buf = conn, False, b""
        self.authed = options["login"] is None
        self.mail = self.rcpts = 0
        if implicit:
            self.tls, self.link = True, TLSLink(conn, ctx)

    def say(self, text):
        self.link.sendall(text)

    def recv(self):
        data = self.link.recv(1 << 16)
        if not data:
            raise EOFError
        return data

    def line(self):
        while b"\n" not in self.buf:
            self.buf += self.recv()
        line, self.buf = self.buf.split(b"\n", 1)
        return line

    def skip_text(self):
        # The end is CRLF . CRLF; the DATA line's own CRLF may start it, and
        # it may straddle two reads.
        data, tail = self.buf, b"\r\n"
        while True:
            at = (tail + data[:4]).find(END)
            if at >= 0:
                self.buf = data[at + 5 - len(tail):]
                return
            at = data.find(END)
            if at >= 0:
                self.buf = data[at + 5:]
                return
            tail = (tail + data)[-4:]
            data = self.recv()

    def skip_chunk(self, size):
        while size > 0:
            if not self.buf:
                self.buf = self.recv()
            n = min(size, len(self.buf))
            self.buf, size = self.buf[n:], size - n

    def offers(self):
        if not self.tls:
            return OFFERS + [b"STARTTLS"]
        return (OFFERS + ([b"CHUNKING"] if options["chunking"] else [])
                + ([b"AUTH PLAIN"] if options["login"] is not None else []))

    def auth(self, args):
        words = args.split()
        if not self.tls or options["login"] is None or not words or words[0].upper() != b"PLAIN":
            return b"504 5.5.4 no such mechanism\r\n"
        if len(words) > 1:
            proof = words[1]
        else:
            self.say(b"334 \r\n")
            proof = self.line().strip()
        try:
            parts = base64.b64decode(proof, validate=True).split(b"\0")
        except ValueError:
            return b"501 5.5.2 bad base64\r\n"
        if len(parts) == 3 and (parts[1], parts[2]) == options["login"]:
            self.authed = True
            return b"235 2.7.0 authenticated\r\n"
        return b"535 5.7.8 bad credentials\r\n"

    def converse(self):
        self.say(b"220 relay.test ESMTP\r\n")
        while True:
            words = self.line().strip().split(b" ", 1)
            verb, args = words[0].upper(), words[1] if len(words) > 1 else b""
            if verb == b"EHLO":
                offers = self.offers()
                self.say(b"".join(b"250%s%s\r\n" % (b" " if i == len(offers) - 1 else b"-", o)
                                  for i, o in enumerate(offers)))
            elif verb == b"STARTTLS" and not self.tls:
                self.say(b"220 go ahead\r\n")
                # Nothing sent with the command may survive the handshake.
                self.buf, self.tls = b"", True
                self.link = TLSLink(self.conn, self.ctx)
            elif verb in (b"MAIL", b"RCPT", b"DATA", b"BDAT") and not self.tls:
                # So that a client that skipped TLS fails the benchmark.
                self.say(b"530 STARTTLS first\r\n")
            elif verb == b"AUTH":
                self.say(self.auth(args))
            elif verb == b"MAIL" and not self.authed:
                self.say(b"530 5.7.0 authentication required\r\n")
            elif verb == b"MAIL":
                self.mail, self.rcpts = 1, 0
                self.say(b"250 ok\r\n")
            elif verb == b"RCPT":
                self.rcpts += self.mail
                self.say(b"250 ok\r\n" if self.mail else b"503 5.5.1 no MAIL\r\n")
            elif verb == b"DATA" and not self.rcpts:
                self.say(b"503 5.5.1 no valid recipients\r\n")
            elif verb == b"DATA":
                self.say(b"354 go ahead\r\n")
                self.skip_text()
                self.mail = self.rcpts = 0
                self.say(b"250 queued\r\n")
            elif verb == b"BDAT" and options["chunking"]:
                # The chunk is read whatever the verdict, to stay in step.
                size = args.split()
                self.skip_chunk(int(size[0]) if size and size[0].isdigit() else 0)
                if not self.rcpts:
                    self.say(b"503 5.5.1 no valid recipients\r\n")
                elif len(size) > 1 and size[1].upper() == b"LAST":
                    self.mail = self.rcpts = 0
                    self.say(b"250 queued\r\n")
                else:
                    self.say(b"250 chunk received\r\n")
            elif verb == b"QUIT":
                self.say(b"221 bye\r\n")
                return
            else:
                self.say(b"250 ok\r\n")


def run(conn, ctx, implicit):
    try:
        Session(conn, ctx, implicit).converse()
    except (EOFError, OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def serve(lsock, ctx, implicit):
    while True:
        conn, _ = lsock.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=run, args=(conn, ctx, implicit), daemon=True).start()


def listen(hostport):
    host, port = hostport.rsplit(":", 1)
    return socket.create_server((host, int(port)), backlog=64)


def main():
    args = sys.argv[1:]
    if len(args) < 3:
        sys.exit(__doc__.rsplit("\n", 1)[1])
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(args[1], args[2])
    listeners = [(listen(args[0]), False)]
    rest = args[3:]
    while rest:
        if rest[0] == "--chunking":
            options["chunking"], rest = True, rest[1:]
        elif rest[0] == "--implicit" and len(rest) > 1:
            listeners.append((listen(rest[1]), True))
            rest = rest[2:]
        elif rest[0] == "--auth" and len(rest) > 1:
            with open(rest[1], "rb") as f:
                lines = f.read().split(b"\n")
            options["login"], rest = (lines[0], lines[1]), rest[2:]
        else:
            sys.exit(__doc__.rsplit("\n", 1)[1])
    for lsock, implicit in listeners[1:]:
        threading.Thread(target=serve, args=(lsock, ctx, implicit), daemon=True).start()
    lsock, implicit = listeners[0]
    serve(lsock, ctx, implicit)


if __name__ == "__main__":
    main()
