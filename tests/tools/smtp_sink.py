"""A mail server for tests (aiosmtpd, Debian's python3-aiosmtpd) on
127.0.0.1: keeps each message it accepts as <folder>/mail-N.eml with its
envelope in mail-N.json ({"from": ..., "to": [...]}), and writes
<folder>/ready once it listens.

  smtp_sink.py PORT FOLDER [--cert CERT --key KEY] [--user U --password P]
               [--refuse]

With a certificate it offers STARTTLS and requires it; with a user it requires
authentication (PLAIN or LOGIN, over TLS only); --refuse answers every message
with 554. Runs until killed."""
import argparse
import json
import pathlib
import ssl
import time
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


class Keep:
    def __init__(self, folder, refuse):
        self.folder = folder
        self.refuse = refuse
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        if self.refuse:
            return "554 5.7.1 refused by the test"
        self.count += 1
        base = self.folder / f"mail-{self.count}"
        base.with_suffix(".eml").write_bytes(envelope.original_content)
        base.with_suffix(".json").write_text(json.dumps({"from": envelope.mail_from, "to": envelope.rcpt_tos}))
        return "250 OK"


def main():
    warnings.simplefilter("ignore")  # aiosmtpd's own deprecations
    p = argparse.ArgumentParser()
    p.add_argument("port", type=int)
    p.add_argument("folder")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--refuse", action="store_true")
    a = p.parse_args()
    folder = pathlib.Path(a.folder)
    options = {}
    if a.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(a.cert, a.key)
        options.update(tls_context=context, require_starttls=True)
    if a.user:
        def check(server, session, envelope, mechanism, auth_data):
            ok = auth_data.login.decode() == a.user and auth_data.password.decode() == a.password
            return AuthResult(success=ok)

        options.update(authenticator=check, auth_required=True, auth_require_tls=True)
    controller = Controller(Keep(folder, a.refuse), hostname="127.0.0.1", port=a.port, **options)
    controller.start()
    (folder / "ready").write_text("")
    while True:
        time.sleep(3600)


main()
