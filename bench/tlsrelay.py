#!/usr/bin/env python3
"""A relay that offers PIPELINING and STARTTLS, answers every command with
success and throws the message text away, read in large chunks; smtp-sink
has no TLS.
  tlsrelay.py ADDR:PORT CERT KEY"""
import socket
import ssl
import sys
import threading

EHLO = [b"relay.test", b"PIPELINING", b"8BITMIME", b"STARTTLS"]


def serve(conn, ctx):
    link, tls, buf = conn, False, b""

    def say(text):
        link.sendall(text)

    def fill():
        nonlocal buf
        data = link.recv(1 << 16)
        if not data:
            raise EOFError
        buf += data

    try:
        def converse():
        nonlocal buf, link, tls
        while True:
            while b"\n" not in buf:
                fill()
            line, buf = buf.split(b"\n", 1)
            verb = line.strip().split(b" ", 1)[0].upper()
            if verb == b"EHLO":
                offers = EHLO if not tls else EHLO[:-1]
                say(b"".join(b"250%s%s\r\n" % (b" " if i == len(offers) - 1 else b"-", o)
                             for i, o in enumerate(offers)))
            elif verb == b"STARTTLS" and not tls:
                say(b"220 go ahead\r\n")
                # Whatever came with the command must not survive the handshake.
                buf, tls = b"", True
                link = ctx.wrap_socket(conn, server_side=True)
            elif verb == b"DATA":
                say(b"354 go ahead\r\n")
                # The end is CRLF . CRLF; the DATA line's own CRLF may start it.
                data, tail = buf, b"\r\n"
                while True:
                    seen = tail + data
                    end = seen.find(b"\r\n.\r\n")
                    if end >= 0:
                        buf = seen[end + 5:]
                        break
                    tail = seen[-4:]
                    data = link.recv(1 << 16)
                    if not data:
                        raise EOFError
                say(b"250 queued\r\n")
            elif verb == b"QUIT":
                say(b"221 bye\r\n")
                return
            else:
                say(b"250 ok\r\n")
    

    try:
        say(b"220 relay.test ESMTP\r\n")
        converse()
    finally:
        link.close()  # the TLS socket took over the descriptor



def run(conn, ctx):
    try:
        serve(conn, ctx)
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
