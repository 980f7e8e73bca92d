"""aiosmtpd with STARTTLS required, its certificate from the directory in
SEND_TEST_CERTS (see certs.py)."""
import os
import ssl

import aiosmtpd_server


def start(work):
    certs = os.environ["SEND_TEST_CERTS"]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(certs, "relay.pem"), os.path.join(certs, "relay.key"))
    return aiosmtpd_server.start(work, tls_context=ctx, require_starttls=True)
