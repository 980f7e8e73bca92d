"""A second scripted relay beside the first, for runs that need two relays
with different scripts: run(..., server="second_relay", files={"second.json":
json.dumps(script)}). It listens on 127.0.0.2:25 unless the script says
otherwise; what it received goes to WORK/received (one connection) or
WORK/received.N."""
import json
import os
import threading

import relay


def start(work):
    with open(os.path.join(work, "second.json")) as f:
        script = json.load(f)
    script.setdefault("listen", ["127.0.0.2:25"])
    script.setdefault("record", os.path.join(work, "received"))
    server = relay.Relay(script)  # listening before start returns
    thread = threading.Thread(target=server.serve)
    thread.start()

    def stop():
        server.stop()
        thread.join(timeout=60)

    return stop
