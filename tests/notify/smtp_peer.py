#!/usr/bin/python3
"""A mail server for the mail tests, run in the sandbox's peer namespace with Debian's
python3-aiosmtpd:

    smtp_peer.py --port PORT --out DIR [--cert CERT --key KEY] [--require-tls]
                 [--auth USER:PASSWORD] [--auth-required] [--starttls-454] [--refuse RCPT]

Each accepted message goes to DIR/NNN.json: its DATA bytes as received (latin-1 text), the
envelope's MAIL FROM and RCPTs, whether it came over TLS and the AUTH login. DIR/commands.log
gets a line per MAIL, RCPT and DATA the server was asked for. With --cert and --key the server
offers STARTTLS (--require-tls: nothing before it); --auth takes AUTH LOGIN with that user and
password (--auth-required: no mail without it); --starttls-454 answers STARTTLS with 454;
--refuse answers RCPT with 550 for that address. Prints "ready" on standard error once it
listens; ends on SIGTERM.
"""
import argparse
import json
import os
import signal
import ssl
import sys
import threading
import logging

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Handler:
    def __init__(self, out, refuse):
        self.out = out
        self.refuse = refuse
        self.count = 0

    def log(self, line):
        with open(os.path.join(self.out, "commands.log"), "a") as f:
            f.write(line + "\n")

    async def handle_MAIL(self, server, session, envelope, address, options):
        self.log("MAIL " + address)
        envelope.mail_from = address
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        self.log("RCPT " + address)
        if address == self.refuse:
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.log("DATA")
        self.count += 1
        login = session.auth_data
        if isinstance(login, LoginPassword):
            login = login.login.decode(errors="replace")
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "tls": session.ssl is not None,
            "login": login,
            "data": envelope.original_content.decode("latin-1"),
        }
        path = os.path.join(self.out, f"{self.count:03d}.json")
        with open(path + ".tmp", "w") as f:
            json.dump(record, f)
        os.rename(path + ".tmp", path)
        return "250 Message accepted for delivery"


class Smtp454(SMTP):
    async def smtp_STARTTLS(self, arg):
        await self.push("454 4.7.0 TLS not available")


def main():
    logging.basicConfig(level=logging.INFO)
    a = argparse.ArgumentParser()
    a.add_argument("--port", type=int, default=25)
    a.add_argument("--out", required=True)
    a.add_argument("--cert")
    a.add_argument("--key")
    a.add_argument("--require-tls", action="store_true")
    a.add_argument("--auth")
    a.add_argument("--auth-required", action="store_true")
    a.add_argument("--starttls-454", action="store_true")
    a.add_argument("--refuse")
    o = a.parse_args()
    os.makedirs(o.out, exist_ok=True)

    context = None
    if o.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(o.cert, o.key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        user, _, password = (o.auth or "").partition(":")
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user
              and auth_data.password.decode() == password)
        # handled=False: the server answers a refused login itself (535).
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    options = dict(tls_context=context, require_starttls=o.require_tls,
                   auth_required=o.auth_required, auth_require_tls=context is not None)
    if o.auth:
        options["authenticator"] = authenticator

    class Ctl(Controller):
        def factory(self):
            cls = Smtp454 if o.starttls_454 else SMTP
            return cls(self.handler, **self.SMTP_kwargs)

    ctl = Ctl(Handler(o.out, o.refuse), hostname="192.0.2.1", port=o.port, **options)
    ctl.start()
    print("ready", file=sys.stderr, flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    done.wait()
    ctl.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
