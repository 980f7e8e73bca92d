#!/usr/bin/env python3
"""A TCP proxy in front of a relay that forwards every chunk it reads DELAY
seconds later, in order, in each direction, so a round trip costs twice
DELAY. For each connection it appends "turns N" to the listener's log: the
times the relay answered, speaking after the client had. A client waits a
round trip for each; what it sends last and gets no answer to (TLS's
close_notify after the reply to QUIT) costs it none, and a client that
speaks first (implicit TLS) waits for the first answer as for any other.
  delayproxy.py UPSTREAM_ADDR:PORT DELAY LISTEN_ADDR:PORT=LOG [...]"""
import asyncio
import sys


async def pump(reader, writer, delay, seen):
    """Copies reader to writer, each chunk DELAY after it was read."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def forward():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    task = asyncio.create_task(forward())
    try:
        while True:
            data = await reader.read(1 << 16)
            queue.put_nowait((loop.time() + delay, data))
            if not data:
                break
            seen()
        await task
    except (ConnectionError, OSError):
        task.cancel()


def handler(upstream, delay, log):
    host, port = upstream.rsplit(":", 1)

    async def handle(creader, cwriter):
        sreader, swriter = await asyncio.open_connection(host, int(port))
        state = {"last": None, "turns": 0}

        def from_client():
            state["last"] = "client"

        def from_server():
            if state["last"] == "client":
                state["turns"] += 1
            state["last"] = "server"

        await asyncio.gather(pump(creader, swriter, delay, from_client),
                             pump(sreader, cwriter, delay, from_server))
        for w in (cwriter, swriter):
            w.close()
        with open(log, "a") as f:
            f.write("turns %d\n" % state["turns"])

    return handle


async def main():
    upstream, delay = sys.argv[1], float(sys.argv[2])
    servers = []
    for spec in sys.argv[3:]:
        listen, log = spec.split("=", 1)
        host, port = listen.rsplit(":", 1)
        servers.append(await asyncio.start_server(handler(upstream, delay, log), host, int(port)))
    await asyncio.gather(*(s.serve_forever() for s in servers))


if __name__ == "__main__":
    asyncio.run(main())
