#!/usr/bin/env python3
"""A relay that writes each reply on its own, the moment its command is
read, as Haraka, aiosmtpd and Courier do, with Nagle left on: a reply
written while the one before it is unacknowledged waits for that ACK.
With --pipelining it offers PIPELINING; it throws every text away.
  eachreply.py ADDR:PORT [--pipelining]"""
import socket
import sys
import threading

END = b"\r\n.\r\n"


def serve(conn, offers):
    f = conn.makefile("rb")
    conn.sendall(b"220 each.test ready\r\n")
    while True:
        line = f.readline()
        if not line:
            return
        word = line[:4].upper()
        if word in (b"EHLO", b"HELO"):
            lines = [b"each.test"] + (offers if word == b"EHLO" else [])
            conn.sendall(b"".join(b"250%s%s\r\n" % (b"-" if i < len(lines) - 1 else b" ", k)
                                  for i, k in enumerate(lines)))
        elif word == b"DATA":
            conn.sendall(b"354 go ahead\r\n")
            tail = b""
            while not (tail + b"").endswith(END):
                chunk = f.readline()
                if not chunk:
                    return
                tail = (tail + chunk)[-5:]
            conn.sendall(b"250 queued\r\n")
        elif word == b"QUIT":
            conn.sendall(b"221 bye\r\n")
            return
        else:
            conn.sendall(b"250 ok\r\n")


def main():
    host, port = sys.argv[1].rsplit(":", 1)
    offers = [b"8BITMIME"] + ([b"PIPELINING"] if "--pipelining" in sys.argv else [])
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, int(port)))
    s.listen(64)
    while True:
        conn, _ = s.accept()

        def run(c=conn):
            try:
                serve(c, offers)
            except OSError:
                pass
            finally:
                c.close()
        threading.Thread(target=run, daemon=True).start()


if __name__ == "__main__":
    main()
