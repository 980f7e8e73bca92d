#!/usr/bin/env python3
"""A relay that offers PIPELINING and STARTTLS, answers every command with
success once TLS is on and throws the message text away, read in large
chunks; smtp-sink has no TLS.
  tlsrelay.py ADDR:PORT CERT KEY"""
import socket
import ssl
import sys
import threading

OFFERS = [b"relay.test", b"PIPELINING", b"8BITMIME"]
END = b"\r\n.\r\n"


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
    def __init__(self, conn, ctx):
        self.conn, self.ctx = conn, ctx
        self.link, self.tls, self.buf = conn, False, b""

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

    def converse(self):
        self.say(b"220 relay.test ESMTP\r\n")
        while True:
            verb = self.line().strip().split(b" ", 1)[0].upper()
            if verb == b"EHLO":
                offers = OFFERS + ([] if self.tls else [b"STARTTLS"])
                self.say(b"".join(b"250%s%s\r\n" % (b" " if i == len(offers) - 1 else b"-", o)
                                  for i, o in enumerate(offers)))
            elif verb == b"STARTTLS" and not self.tls:
                self.say(b"220 go ahead\r\n")
                # Nothing sent with the command may survive the handshake.
                self.buf, self.tls = b"", True
                self.link = TLSLink(self.conn, self.ctx)
            elif verb in (b"MAIL", b"RCPT", b"DATA") and not self.tls:
                # So that a client that skipped TLS fails the benchmark.
                self.say(b"530 STARTTLS first\r\n")
            elif verb == b"DATA":
                self.say(b"354 go ahead\r\n")
                self.skip_text()
                self.say(b"250 queued\r\n")
            elif verb == b"QUIT":
                self.say(b"221 bye\r\n")
                return
            else:
                self.say(b"250 ok\r\n")


def run(conn, ctx):
    session = Session(conn, ctx)
    try:
        session.converse()
    except (EOFError, OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def main():
    host, port = sys.argv[1].rsplit(":", 1)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    lsock = socket.create_server((host, int(port)), backlog=64)
    while True:
        conn, _ = lsock.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=run, args=(conn, ctx), daemon=True).start()


if __name__ == "__main__":
    main()
