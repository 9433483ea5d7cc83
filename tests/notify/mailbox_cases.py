#!/usr/bin/env python3
"""Mail commands against the program: cases run in a sandbox's peer namespace.

    /usr/bin/python3 mailbox_cases.py ROOT CASE

ROOT is the appliance root as this process reaches it (parameters and the mail status are read
and the mailbox check is triggered through the control channel ROOT/sim/usb.sock). The
environment names the instance: PMX_SANDBOX (tools/sandbox), PMX_NAME, PMX_DIR and PMX_PROGRAM;
each case starts the program itself, after its peers: dovecot (pop3_peer.py) holding the mails,
written with LF line ends as a mail program writes them, and the mail tests' aiosmtpd server
(smtp_peer.py) taking the replies. Exit code 0 when the case holds; the reason otherwise.
"""
import base64
import email
import json
import os
import quopri
import re
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(TOP, "tools"))
sys.path.insert(0, os.path.join(TOP, "tests", "support"))
import cases as frame  # noqa: E402
from cases import Failed, check  # noqa: E402
import peer  # noqa: E402
from peer import (Peer, control, env, mail_status, param, skip_mail_wait, starts,  # noqa: E402
                  wait_until)
from pop3_peer import Dovecot  # noqa: E402

PEER = "192.0.2.1"
STATIC = "ip_addr = 192.0.2.10\nip_mask = 255.255.255.0\nip_gate = 192.0.2.1\nntp_server = 192.0.2.1\n"
MAILBOX = ("pop3 = on\npop3_srv = 192.0.2.1\npop3_usr = dev\npop3_pwd = tanstaaf\npop3_poll = 1\n"
           "smtp_srv = 192.0.2.1\n")


class Replies:
    """The mail tests' SMTP server (smtp_peer.py, aiosmtpd) on port 25, each mail it takes
    stored in a folder of this case."""

    def __init__(self):
        self.dir = os.path.join(env("PMX_DIR"), "replies")
        self.peer = Peer("smtp", ["/usr/bin/python3", os.path.join(HERE, "smtp_peer.py"), "--port",
                                  "25", "--out", self.dir], ready="ready")

    def all(self):
        """(recipient, subject, body) of each mail taken, in arrival order."""
        out = []
        for name in sorted(n for n in os.listdir(self.dir) if n.endswith(".json")):
            with open(os.path.join(self.dir, name)) as f:
                record = json.load(f)
            m = email.message_from_string(record["data"])
            body = (m.get_payload(decode=True) or b"").decode("utf-8", "replace")
            out.append((",".join(record["rcpt_tos"]), m.get("Subject", ""), body))
        return out

    def wait(self, count, timeout=90):
        return wait_until(lambda: len(self.all()) >= count and self.all(), timeout,
                          f"{count} replies")


def mail(subject, body="hello\n", more="", sender="Ann <ann@peer.test>"):
    return f"From: {sender}\nTo: dev@peer.test\nSubject: {subject}\n{more}\n{body}"


def start_program(params_text):
    with open(os.path.join(peer.ROOT, "etc", "params.dat"), "w") as f:
        f.write(params_text)
    subprocess.run([env("PMX_SANDBOX"), "start", env("PMX_NAME"), "--starts", "5",
                    "--program", env("PMX_PROGRAM")], check=True)
    wait_until(lambda: param("ip_setby") is not None, 30, "control channel")
    skip_mail_wait()


def saved_params():
    with open(os.path.join(peer.ROOT, "etc", "params.dat")) as f:
        return f.read()


def check_mail():
    """What the web mail page's "check now" does: the poll follows the task's current wait,
    which ends now."""
    control("mail check")
    skip_mail_wait()


def next_start(before):
    """The start after the program's own restart, past its Notify task's first wait."""
    wait_until(lambda: len([s for s in starts() if s[0] == "start"]) > before, 60, "the next start")
    wait_until(lambda: param("ip_setby") is not None, 30, "control channel")
    skip_mail_wait()


def current_tan(replies):
    """The TAN of the newest report."""
    for _, _, body in reversed(replies.all()):
        for line in body.splitlines():
            if line.strip().startswith("TAN") and "=" in line:
                return line.split("=", 1)[1].strip()
    raise Failed("no TAN in any report")


def setup(sec=0, port=110, extra=""):
    dovecot = Dovecot(env("PMX_DIR"))
    replies = Replies()
    start_program(STATIC + MAILBOX + f"pop3_sec = {sec}\npop3_port = {port}\n" + extra)
    return dovecot, replies


def first_tan(dovecot, replies):
    """The TAN of a first report, asked for by a status mail."""
    dovecot.add(mail("cmd: get status"))
    replies.wait(1)
    return current_tan(replies)


# ---------------------------------------------------------------- cases

def status_mails(sec, port):
    dovecot, replies = setup(sec, port)
    try:
        senders = ["a@peer.test", "b@peer.test", "c@peer.test"]
        for s in senders:
            dovecot.add(mail("cmd: get status", sender=f"User <{s}>"))
        got = replies.wait(3)
        check([r[0] for r in got] == senders, f"replies to {[r[0] for r in got]}")
        for _, subject, body in got:
            check(subject == "Re: cmd: get status", f"subject {subject!r}")
            check("get status" in body and "TAN" in body, "a status report")
        wait_until(lambda: dovecot.messages() == 0, 30, "an empty Maildir")
        status = mail_status()
        check(status.get("emails_in") == "3", f"emails_in {status.get('emails_in')}")
        check(status.get("emails_instat") == "Working", f"emails_instat {status.get('emails_instat')}")
        # dovecot logs a session's deletions when the session ends, which can come after the
        # Maildir is empty; on a loaded machine a poll may fall between two of the mails.
        def deletions():
            text = dovecot.log()
            return sum(int(n) for n in re.findall(r"del=(\d+)/", text)) == 3 and text
        log = wait_until(deletions, 30, "the three deletions in dovecot's log")
        if sec == 1:
            check("method=APOP" in log, "APOP in dovecot's log")
        if sec == 2:
            check(", TLS," in log, "TLS in dovecot's log")
            check(status.get("Pop3SSL", "").startswith("TLSv1.3 "), f"Pop3SSL {status.get('Pop3SSL')}")
    finally:
        dovecot.stop()


def case_status_plain():
    status_mails(0, 110)


def case_status_apop():
    status_mails(1, 110)


def case_status_tls():
    status_mails(2, 995)


def case_subjects():
    dovecot, replies = setup()
    try:
        table = [  # subject, reply subject or None, counted as rejected, text in the reply
            ("cmd: get status", "Re: cmd: get status", 0, "get status"),
            ("CMD: GET STATUS", "Re: CMD: GET STATUS", 0, "get status"),
            ("Re: cmd: get status", None, 1, None),
            ("cmd: ack get parameters", "Re: cmd: ack get parameters", 0, "Parmeter list"),
            ("cmd: get servicepage", "Re: cmd: get servicepage", 0, "FullStatus"),
            ("cmd: get", "Re: cmd: get", 1, "Received unknown command"),
            ("help", "Re: help", 0, "Help info"),
        ]
        for subject, _, _, _ in table:
            dovecot.add(mail(subject))
        dovecot.add("From: low@peer.test\nsubject: cmd: get status\n\nx\n")
        dovecot.add("From: sub@peer.test\nSub: cmd: get status\n\nx\n")
        want = [t for t in table if t[1]] + [("", "Re: cmd: get status", 0, "get status"),
                                             ("", "Re: ", 1, "Received unknown command")]
        got = replies.wait(len(want))
        wait_until(lambda: dovecot.messages() == 0, 30, "an empty Maildir")
        time.sleep(2)
        got = replies.all()
        check(len(got) == len(want), f"{len(got)} replies")
        for (subject, reply, _, text), (_, s, body) in zip(want, got):
            check(s == reply, f"{subject!r}: reply subject {s!r}")
            check(text in body, f"{subject!r}: {text!r} in the reply")
        unknown = [b for _, s, b in got if "Received unknown command" in b]
        check(all("Syntax   : cmd: <command> <comment>" in b for b in unknown), "the help text")
        status = mail_status()
        check(status.get("emails_spam") == "3", f"emails_spam {status.get('emails_spam')}")
    finally:
        dovecot.stop()


def case_set_parameters():
    dovecot, replies = setup()
    try:
        tan = first_tan(dovecot, replies)
        dovecot.add(mail("cmd: set parameters",
                         f"sys_descr = early\nTAN = {tan}\nsys_name=x\nsys_descr = late\n"))
        dovecot.add(mail("cmd: set parameters", f"TAN = {tan}\nsys_contact = stale\n"))
        dovecot.add(mail("cmd: set parameters", "TAN =3D " + tan + "\nsys_contact = a=3Db\n",
                         "Content-Transfer-Encoding: quoted-printable\n"))
        dovecot.add(mail("cmd: get status"))
        check_mail()
        replies.wait(2)
        check(param("sys_descr") == "late", f"sys_descr {param('sys_descr')!r}")
        check(param("sys_name") != "x", "a name against its '=' is ignored")
        check(param("sys_contact") != "stale", "a used TAN changes nothing")
        # Saved once the poll has ended.
        wait_until(lambda: "sys_descr = late" in saved_params(), 30, "sys_descr saved")
        # The TAN of the newest report sets, quoted-printable decoded.
        tan = current_tan(replies)
        dovecot.add(mail("cmd: set parameters", f"TAN = {tan}\nsys_contact = a=3Db\n",
                         "Content-Transfer-Encoding: quoted-printable\n"))
        dovecot.add(mail("cmd: get status"))
        check_mail()
        replies.wait(3)
        check(param("sys_contact") == "a=b", f"sys_contact {param('sys_contact')!r}")
    finally:
        dovecot.stop()


def case_restart_class():
    dovecot, replies = setup()
    try:
        tan = first_tan(dovecot, replies)
        dovecot.add(mail("cmd: set parameters", f"TAN = {tan}\nsmtp_auth = on\n"))
        dovecot.add(mail("cmd: get status"))
        check_mail()
        wait_until(lambda: any(s == ["exit", "0", "0"] for s in starts()), 90, "exit 0 0")
        check("smtp_auth = on" in saved_params(), "smtp_auth saved")
        # The next start answers the status mail left in the mailbox.
        next_start(1)
        replies.wait(2, timeout=120)
        wait_until(lambda: dovecot.messages() == 0, 60, "an empty Maildir")
    finally:
        dovecot.stop()


def b64(data):
    text = base64.b64encode(data).decode()
    return "".join(text[i:i + 76] + "\n" for i in range(0, len(text), 76))


def image(kind):
    out = os.path.join(env("PMX_DIR"), f"image-{kind}.bin")
    subprocess.run([sys.executable, os.path.join(TOP, "tools", "mkimage"), "image", out, "--type",
                    kind, "--fill", "65536", "--compat-id", "0xffffffff", "--compat-level", "3"],
                   check=True, capture_output=True)
    with open(out, "rb") as f:
        return f.read()


MULTIPART = "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b1\"\n"


def update_mail(tan, data, encoding="base64"):
    text = b64(data) if encoding == "base64" else quopri.encodestring(data).decode("latin-1")
    return mail("cmd: update zem", f"--b1\nContent-Type: text/plain\n\nTAN = {tan}\n--b1\n"
                "Content-Type: application/octet-stream\n"
                f"Content-Transfer-Encoding: {encoding}\n\n" + text + "--b1--\n", MULTIPART)


def update_case(kind, exit_line):
    dovecot, replies = setup()
    try:
        tan = first_tan(dovecot, replies)
        dovecot.add(update_mail(tan, image(kind)))
        dovecot.add(mail("cmd: get status"))
        check_mail()
        wait_until(lambda: any(s == exit_line for s in starts()), 120, " ".join(exit_line))
        check(dovecot.messages() == 1, "the update mail is gone, the status mail left")
        next_start(1)
        replies.wait(2, timeout=120)
        time.sleep(3)
        check(not any("Update" in b for _, _, b in replies.all()), "nothing answers the update")
    finally:
        dovecot.stop()


def case_update_serb():
    update_case("serb", ["exit", "0", "0"])


def case_update_fw():
    update_case("fw", ["exit", "0", "2"])


def case_update_refused():
    dovecot, replies = setup()
    try:
        tan = first_tan(dovecot, replies)
        serb = image("serb")
        mails = [
            (update_mail("0123456789abcdef", serb), "wrong TAN or restricted access"),
            (update_mail(tan, serb, "quoted-printable"), "validation failed"),
            (mail("cmd: update zem", f"--b1\nContent-Type: text/plain\n\nTAN = {tan}\n--b1--\n",
                  MULTIPART), "corrupted/wrong mail attachment"),
            (mail("cmd: update zem", b64(serb)), "wrong TAN or restricted access"),
        ]
        for m, _ in mails:
            dovecot.add(m)
        check_mail()
        got = replies.wait(1 + len(mails))
        for (_, text), (_, subject, body) in zip(mails, got[1:]):
            check(text in body, f"{text!r} in the reply")
        check(all(s[0] != "exit" for s in starts()), "no restart")
    finally:
        dovecot.stop()


class ScriptedPop3:
    """A POP3 server on 192.0.2.1:110 playing one script per connection: the greeting, then a
    reply to each command by its first word (QUIT ends it). Every command line is kept."""

    def __init__(self, scripts):
        self.scripts = list(scripts)
        self.sessions = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((PEER, 110))
        self.sock.listen(4)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        for greeting, replies in self.scripts:
            conn, _ = self.sock.accept()
            heard = []
            self.sessions.append(heard)
            with conn, conn.makefile("rb") as f:
                conn.sendall(greeting)
                for line in f:
                    heard.append(line.decode("latin-1").rstrip("\r\n"))
                    word = heard[-1].split(" ")[0].upper()
                    conn.sendall(replies.get(word, b"-ERR\r\n"))
                    if word == "QUIT":
                        break

    def wait(self, count):
        wait_until(lambda: len(self.sessions) >= count and self.sessions[count - 1][-1:] == ["QUIT"],
                   90, f"POP3 session {count}")
        return self.sessions[count - 1]


def case_hostile_servers():
    login = {"APOP": b"+OK\r\n", "QUIT": b"+OK\r\n"}
    server = ScriptedPop3([
        (b"+OK ready\r\n", login),
        (b"+OK <ab> ready\r\n", login),
        (b"+OK x> <y\r\n", login),
        (b"+OK <1896.697170952@dbc.mtview.ca.us>\r\n", dict(login, STAT=b"+OK 99999999999 1\r\n")),
    ])
    start_program(STATIC + MAILBOX + "pop3_sec = 1\npop3_pwd = tanstaaf\n")
    for n in (1, 2, 3):
        if n > 1:
            check_mail()
        heard = server.wait(n)
        check(heard == ["QUIT"], f"session {n}: {heard}")
        check(mail_status().get("emails_inerr") == "APOP build MD5 xsum failed",
              f"session {n}: {mail_status().get('emails_inerr')}")
    check_mail()
    heard = server.wait(4)
    check(heard == ["APOP dev c4c9334bac560ecc979e58001b3e22fb", "STAT", "QUIT"], f"{heard}")
    check(mail_status().get("emails_inerr") == "Scan STAT failed", "error 26")


CASES = {name[5:]: f for name, f in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    sys.exit(frame.main(sys.argv[1:], CASES, __doc__, peer.set_root))
