"""aiosmtpd with STARTTLS and AUTH (PLAIN, LOGIN) required: the user joe and
the password of the AUTH tests; what it received goes to WORK/auth-received."""
import os
import ssl

import aiosmtpd_server


def start(work):
    from aiosmtpd.smtp import AuthResult, LoginPassword

    def authenticator(server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        with open(os.path.join(work, "auth-received"), "ab") as f:
            f.write(b"%s %s %s\n" % (mechanism.encode(), auth_data.login, auth_data.password))
        return AuthResult(success=auth_data.login == b"joe" and auth_data.password == b"Tr0ub4dor&3-not-shown")

    certs = os.environ["SEND_TEST_CERTS"]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(certs, "relay.pem"), os.path.join(certs, "relay.key"))
    return aiosmtpd_server.start(work, tls_context=ctx, require_starttls=True, authenticator=authenticator,
                                 auth_required=True, auth_require_tls=True)
