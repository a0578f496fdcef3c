"""A real SMTP server (aiosmtpd) for the e-mail channel's tests.

Listens on a free port of --host, prints "listening on PORT" on standard error once it accepts
connections, and appends one JSON line per event to --record: the EHLO argument, the AUTH
credentials, MAIL FROM with its parameters, each accepted message (envelope and content as hex,
after the server undid the dot-stuffing) and QUIT, each with whether the session was under TLS.
Runs until it is killed.
"""

import argparse
import asyncio
import json
import logging
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult


class Recorder:
    def __init__(self, path, user, password):
        self.path = path
        self.user = user
        self.password = password

    def record(self, server, **event):
        event["tls"] = server.transport.get_extra_info("ssl_object") is not None
        with open(self.path, "a", encoding="utf-8") as out:
            out.write(json.dumps(event) + "\n")

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        self.record(server, event="ehlo", arg=hostname)
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        self.record(server, event="mail", address=address, options=mail_options)
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.record(server, event="data", mail_from=envelope.mail_from, rcpt_tos=envelope.rcpt_tos,
                    content=envelope.original_content.hex())
        return "250 OK: queued"

    async def handle_QUIT(self, server, session, envelope):
        self.record(server, event="quit")
        return "221 Bye"

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode("utf-8", "replace")
        password = auth_data.password.decode("utf-8", "replace")
        self.record(server, event="auth", mechanism=mechanism, login=login, password=password)
        ok = login == self.user and password == self.password
        return AuthResult(success=ok, handled=False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--record", required=True)
    parser.add_argument("--cert", help="certificate chain (PEM); offers STARTTLS")
    parser.add_argument("--key")
    parser.add_argument("--implicit-tls", action="store_true", help="TLS from the first byte instead of STARTTLS")
    parser.add_argument("--user", help="accept AUTH with this user name and --password")
    parser.add_argument("--password")
    parser.add_argument("--smtputf8", action="store_true")
    args = parser.parse_args()

    # aiosmtpd reports handshake failures on its log; the tests read the record, not the log.
    logging.disable(logging.CRITICAL)

    tls = None
    if args.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.cert, args.key)

    recorder = Recorder(args.record, args.user, args.password)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return SMTP(
            recorder,
            hostname="peer.test",
            enable_SMTPUTF8=args.smtputf8,
            tls_context=None if args.implicit_tls else tls,
            # Under STARTTLS the server itself insists on TLS before AUTH; aiosmtpd cannot tell an
            # implicit-TLS session apart, and the plain-text runs test the client's own rule.
            auth_require_tls=tls is not None and not args.implicit_tls,
            authenticator=recorder.authenticate if args.user else None,
        )

    server = loop.run_until_complete(
        loop.create_server(factory, host=args.host, port=0, ssl=tls if args.implicit_tls else None))
    port = server.sockets[0].getsockname()[1]
    print(f"listening on {port}", file=sys.stderr, flush=True)
    loop.run_forever()


if __name__ == "__main__":
    main()
