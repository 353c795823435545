#!/usr/bin/python3
"""SMTP server on loopback for the mail tests (aiosmtpd).

Prints "PORT <n>" once it listens, then serves until it is terminated. Every delivered message is
stored in --out as msg-<n>.env (envelope and session facts, one "key value" per line) and msg-<n>.eml
(the DATA bytes as received, dot-unstuffed). Every connection leaves conn-<n>.txt with the commands
that matter for the tests (STARTTLS, AUTH <mechanism>, MAIL, RCPT, DATA), one per line.
"""

import argparse
import asyncio
import base64
import hashlib
import hmac
import os
import signal
import ssl
import sys

from aiosmtpd.smtp import MISSING, SMTP, AuthResult

BUILTIN = {"PLAIN", "LOGIN"}
CUSTOM = {"CRAM-MD5": hashlib.md5, "CRAM-SHA1": hashlib.sha1}


class Recorder:
    def __init__(self, out):
        self.out = out
        self.conn_count = 0
        self.msg_count = 0

    def next_conn(self):
        self.conn_count += 1
        return self.conn_count

    def store_message(self, lines, content):
        self.msg_count += 1
        base = os.path.join(self.out, "msg-%d" % self.msg_count)
        with open(base + ".eml.tmp", "wb") as f:
            f.write(content)
        with open(base + ".env.tmp", "w") as f:
            f.write("".join(line + "\n" for line in lines))
        # The .env file appears last: a reader that sees it finds the message complete.
        os.rename(base + ".eml.tmp", base + ".eml")
        os.rename(base + ".env.tmp", base + ".env")


class Handler:
    def __init__(self, args, recorder):
        self.args = args
        self.recorder = recorder
        self.users = dict(u.split(":", 1) for u in args.user)
        self.mechs = [m for m in args.mechs.split(",") if m]

    def log(self, session, text):
        with open(os.path.join(self.recorder.out, "conn-%d.txt" % session.conn_no), "a") as f:
            f.write(text + "\n")

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        self.log(session, "EHLO")
        if self.args.hang_after == "ehlo":
            await asyncio.sleep(3600)
        if self.args.fake_starttls:
            # Announced, but the server has no certificate: the command itself is refused.
            responses.insert(1, "250-STARTTLS")
        if not self.mechs:
            responses = [r for r in responses if not r[4:].startswith("AUTH")]
        else:
            for i, r in enumerate(responses):
                if r[4:].startswith("AUTH"):
                    responses[i] = r[:4] + "AUTH " + " ".join(self.mechs)
        return responses

    def handle_STARTTLS(self, server, session, envelope):
        self.log(session, "STARTTLS")
        session.tls_used = True
        return True

    async def handle_AUTH(self, server, session, envelope, args):
        self.log(session, "AUTH " + args[0].upper())
        if args[0].upper() not in self.mechs:
            return "504 5.5.4 Unrecognized authentication type"
        return MISSING

    async def handle_MAIL(self, server, session, envelope, address, options):
        self.log(session, "MAIL " + address)
        return MISSING

    async def handle_RCPT(self, server, session, envelope, address, options):
        self.log(session, "RCPT " + address)
        if address in self.args.refuse:
            return "550 5.1.1 Mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.log(session, "DATA")
        lines = ["mailfrom " + (envelope.mail_from or "")]
        lines += ["rcpt " + r for r in envelope.rcpt_tos]
        lines.append("auth " + (getattr(session, "auth_mech", None) or "none"))
        lines.append("authuser " + (getattr(session, "auth_user", None) or ""))
        lines.append("tls %d" % (1 if getattr(session, "tls_used", False) else 0))
        self.recorder.store_message(lines, envelope.original_content)
        return "250 OK queued"

    def check(self, session, mechanism, user, password):
        ok = user in self.users and self.users[user] == password
        if ok:
            session.auth_mech = mechanism
            session.auth_user = user
        return ok

    def authenticator(self, server, session, envelope, mechanism, auth_data):
        user = auth_data.login.decode("utf-8", "replace")
        password = auth_data.password.decode("utf-8", "replace")
        ok = self.check(session, mechanism, user, password)
        return AuthResult(success=ok, handled=False)

    async def cram(self, server, mechanism):
        challenge = ("<%s@pallaston.test>" % os.urandom(8).hex()).encode()
        answer = await server.challenge_auth(challenge)
        if answer is MISSING:
            return AuthResult(success=False, handled=True)
        user, _, digest = answer.decode("utf-8", "replace").rpartition(" ")
        password = self.users.get(user)
        if password is None:
            return AuthResult(success=False, handled=False)
        expected = hmac.new(password.encode(), challenge, CUSTOM[mechanism]).hexdigest()
        if not hmac.compare_digest(expected, digest):
            return AuthResult(success=False, handled=False)
        server.session.auth_mech = mechanism
        server.session.auth_user = user
        return AuthResult(success=True)

    async def auth_CRAM__MD5(self, server, args):
        return await self.cram(server, "CRAM-MD5")

    async def auth_CRAM__SHA1(self, server, args):
        return await self.cram(server, "CRAM-SHA1")

    async def auth_ANONYMOUS(self, server, args):
        server.session.auth_mech = "ANONYMOUS"
        return AuthResult(success=True)

    async def auth_EXTERNAL(self, server, args):
        return AuthResult(success=False, handled=False)


class RecordingSMTP(SMTP):
    def __init__(self, handler, recorder, implicit_tls, **kw):
        super().__init__(handler, **kw)
        self.session_conn_no = recorder.next_conn()
        self.implicit_tls = implicit_tls

    def _create_session(self):
        session = super()._create_session()
        session.conn_no = self.session_conn_no
        session.tls_used = self.implicit_tls
        return session


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--tls", choices=["none", "starttls", "implicit"], default="none")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--mechs", default="")
    p.add_argument("--user", action="append", default=[])
    p.add_argument("--refuse", action="append", default=[])
    p.add_argument("--fake-starttls", action="store_true")
    p.add_argument("--hang-after", choices=["none", "ehlo"], default="none")
    args = p.parse_args()

    context = None
    if args.tls != "none":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    recorder = Recorder(args.out)
    handler = Handler(args, recorder)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return RecordingSMTP(
            handler, recorder, args.tls == "implicit",
            hostname="mail.pallaston.test",
            tls_context=context if args.tls == "starttls" else None,
            auth_require_tls=False,
            auth_exclude_mechanism=[m for m in BUILTIN if m not in handler.mechs],
            authenticator=handler.authenticator,
            loop=loop)

    server = loop.run_until_complete(loop.create_server(
        factory, host="127.0.0.1", port=0,
        ssl=context if args.tls == "implicit" else None))
    port = server.sockets[0].getsockname()[1]
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()
    loop.run_forever()
    server.close()


if __name__ == "__main__":
    main()
