#!/usr/bin/env python3
"""SMTP peer for the delivery tests (python3-aiosmtpd).

Listens on 127.0.0.1 on two free ports: one speaking TLS from the first byte,
one greeting in plain text and requiring STARTTLS. Both require AUTH (PLAIN or
LOGIN) with --user and --password. Once both listen, writes
{"tls": PORT, "starttls": PORT} to --port-file. Every accepted message is
appended to --log as one JSON object a line:
    {"security": "tls"|"starttls", "user": ..., "from": ..., "to": [...],
     "data": <the DATA bytes, base64>}
and, with --maildir, also delivered as a file into that Maildir's "new" folder.
With --control, the JSON object in that file (read at each message) can hold
"delay" (seconds to wait before answering DATA) and "refuse" (an SMTP reply
such as "554 Rejected" given instead of accepting). For tests that end the
client at a chosen moment, "hold" ("MAIL" or "DATA") keeps the session at that
command (for DATA: the whole message received, before it is accepted) until
the control file no longer holds there, after writing the command's name to
the file "marker" names; when the client goes away while held, that file is
rewritten to say "gone". "accepted" names a file written once a message was
accepted, just before the 250 goes out.
"""
import argparse
import asyncio
import base64
import json
import mailbox
import os
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def write_marker(path, text):
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(text)
    os.rename(temporary, path)


class Handler:
    def __init__(self, log, security, maildir=None, control=None):
        self.log = log
        self.security = security
        self.maildir = maildir
        self.control = control

    def settings(self):
        if not self.control:
            return {}
        try:
            with open(self.control, encoding="utf-8") as f:
                return json.load(f)
        except (FileNotFoundError, ValueError):
            return {}

    async def held(self, stage):
        settings = self.settings()
        if settings.get("hold") != stage:
            return
        if settings.get("marker"):
            write_marker(settings["marker"], stage)
        try:
            while self.settings().get("hold") == stage:
                await asyncio.sleep(0.02)
        except asyncio.CancelledError:
            # The client left (aiosmtpd cancels the handler when the connection
            # ends): tests wait for this before they lift the hold.
            if settings.get("marker"):
                write_marker(settings["marker"], "gone")
            raise

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        await self.held("MAIL")
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        await self.held("DATA")
        settings = self.settings()
        if settings.get("delay"):
            await asyncio.sleep(float(settings["delay"]))
        if settings.get("refuse"):
            return settings["refuse"]
        entry = {
            "security": self.security,
            "user": session.auth_data.login.decode("utf-8", "replace")
            if isinstance(session.auth_data, LoginPassword) else None,
            "from": envelope.mail_from,
            "to": envelope.rcpt_tos,
            "data": base64.b64encode(envelope.original_content).decode("ascii"),
        }
        with open(self.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")
        if self.maildir:
            mailbox.Maildir(self.maildir, create=True).add(envelope.original_content)
        if settings.get("accepted"):
            write_marker(settings["accepted"], "accepted")
        return "250 Message accepted for delivery"


class Authenticator:
    def __init__(self, user, password):
        self.user = user.encode("utf-8")
        self.password = password.encode("utf-8")

    def __call__(self, server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == self.user
              and auth_data.password == self.password)
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--maildir")
    parser.add_argument("--control")
    args = parser.parse_args()

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    authenticator = Authenticator(args.user, args.password)
    loop = asyncio.get_running_loop()

    implicit = await loop.create_server(
        lambda: SMTP(Handler(args.log, "tls", args.maildir, args.control), hostname="smtp.test", auth_required=True,
                     auth_require_tls=False, authenticator=authenticator),
        host="127.0.0.1", port=0, ssl=context)
    starttls = await loop.create_server(
        lambda: SMTP(Handler(args.log, "starttls", args.maildir, args.control), hostname="smtp.test", tls_context=context,
                     require_starttls=True, auth_required=True, authenticator=authenticator),
        host="127.0.0.1", port=0)

    ports = {"tls": implicit.sockets[0].getsockname()[1], "starttls": starttls.sockets[0].getsockname()[1]}
    temporary = args.port_file + ".tmp"
    with open(temporary, "w") as f:
        json.dump(ports, f)
    os.rename(temporary, args.port_file)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main())
