"""A real SMTP server for the interoperability test: aiosmtpd on
127.0.0.1:25, refusing every recipient whose address begins with "refuse",
writing each message it accepts to WORK/received."""
import os


def start(work, **options):
    """Starts the server; options go to aiosmtpd's SMTP (tls_context,
    require_starttls, ...). Returns the function that stops it."""
    from aiosmtpd.controller import Controller

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if address.startswith("refuse"):
                return "550 5.1.1 <%s>: Recipient address rejected" % address
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            with open(os.path.join(work, "received"), "ab") as f:
                f.write(b"FROM %s TO %s\n" % (envelope.mail_from.encode(), ",".join(envelope.rcpt_tos).encode()))
                f.write(envelope.original_content)
            return "250 Message accepted for delivery"

    controller = Controller(Handler(), hostname="127.0.0.1", port=25, **options)
    controller.start()
    return controller.stop
