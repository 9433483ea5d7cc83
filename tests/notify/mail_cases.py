#!/usr/bin/python3
"""The mails of the Notify task against a real mail server: cases run in a sandbox's peer
namespace (product 353 with the simulated USB devices) beside smtp_peer.py, an aiosmtpd server
on 192.0.2.1 that stores each message as it received it.

    mail_cases.py ROOT CASE

ROOT is the appliance root as this process reaches it. The environment names the instance:
PMX_SANDBOX, PMX_NAME, PMX_DIR and PMX_PROGRAM; the case starts the program itself after its
peers, restarts it with new parameters between the rows of a table, and stops every peer it
started by its process id. Exit code 0 when the case holds; the reason otherwise.
"""
import glob
import json
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import cases as frame  # noqa: E402
from cases import check, say  # noqa: E402
import peer  # noqa: E402
from peer import (Peer, control, env, mail_status, pid, skip_mail_wait, starts,  # noqa: E402
                  wait_until)

PYTHON = "/usr/bin/python3"  # Debian's, with python3-aiosmtpd
ADDRESS = ("ip_addr = 192.0.2.10\nip_mask = 255.255.255.0\nip_gate = 192.0.2.1\n"
           "ntp_server = 192.0.2.1\n")
SERVER = "smtp_srv = 192.0.2.1\n"
PASSWORD = "secret"


# ---------------------------------------------------------------- the appliance

def params_text(lines):
    return ADDRESS + "".join(f"{k} = {v}\n" for k, v in lines.items())


def ready():
    try:
        return "emails_out" in mail_status()
    except (OSError, frame.Failed):
        return False


def started():
    return [line for line in starts() if line[0] == "start"]


def queued(bits):
    """Whether an event with all of bits is in Notify's queue."""
    return any((int(line.split("\t")[0], 16) & bits) == bits
               for line in control("events").splitlines())


def start_program(lines):
    """The program started; its Notify task past the wait of its start."""
    with open(os.path.join(peer.ROOT, "etc", "params.dat"), "w") as f:
        f.write(params_text(lines))
    subprocess.run([env("PMX_SANDBOX"), "start", env("PMX_NAME"), "--starts", "20",
                    "--program", env("PMX_PROGRAM")], check=True)
    wait_until(ready, 30, "control channel")
    past_start_wait()


def past_start_wait():
    """The printer available in port 1, as the restart mail reports it; then the rest of the
    Notify task's start wait skipped."""
    peer.printer_in_port_1()
    skip_mail_wait()


def restart(lines):
    """The program stopped (SIGTERM: exit 0), the parameter file replaced, the next start."""
    before = len(started())
    os.kill(pid(), signal.SIGTERM)
    wait_until(lambda: not os.path.exists(f"/proc/{pid()}"), 20, "stop")
    with open(os.path.join(peer.ROOT, "etc", "params.dat"), "w") as f:
        f.write(params_text(lines))
    wait_until(lambda: len(started()) > before, 20, "restart")
    wait_until(ready, 30, "control channel")
    past_start_wait()


def run(lines, first):
    if first:
        start_program(lines)
    else:
        restart(lines)


# ---------------------------------------------------------------- the mail server

class Smtp:
    """smtp_peer.py with its own folder of messages."""
    count = 0

    def __init__(self, *options, port=25):
        Smtp.count += 1
        self.out = os.path.join(env("PMX_DIR"), f"mail{Smtp.count}")
        self.peer = Peer(f"smtp{Smtp.count}", [PYTHON, os.path.join(HERE, "smtp_peer.py"),
                                                "--port", str(port), "--out", self.out,
                                                *options], ready="ready")

    def messages(self):
        found = []
        for path in sorted(glob.glob(os.path.join(self.out, "*.json"))):
            with open(path) as f:
                found.append(json.load(f))
        return found

    def commands(self):
        try:
            with open(os.path.join(self.out, "commands.log")) as f:
                return f.read().split("\n")[:-1]
        except OSError:
            return []

    def wait(self, n=1, timeout=60):
        return wait_until(lambda: len(self.messages()) >= n and self.messages(), timeout,
                          f"message {n}")[n - 1]

    def stop(self):
        self.peer.stop()


def certificate():
    """A self-signed certificate and key of the test's server."""
    d = env("PMX_DIR")
    cert, key = os.path.join(d, "server.pem"), os.path.join(d, "server.key")
    if not os.path.exists(cert):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=peer.test", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
    return cert, key


def header(data, name):
    m = re.search(r"(?m)^" + re.escape(name) + r"(.*)\r$", data)
    return m.group(1) if m else None


# ---------------------------------------------------------------- cases

def case_restart_tls_login():
    cert, key = certificate()
    smtp = Smtp("--cert", cert, "--key", key, "--require-tls", "--auth", "dev:" + PASSWORD,
                "--auth-required", port=587)
    start_program({"smtp_srv": "192.0.2.1", "smtp_port": 587, "smtp_ssl": "on",
                   "smtp_auth": "on", "smtp_usr": "dev", "smtp_pwd": PASSWORD,
                   "smtp_sender": "pmx@appliance.test", "sys_name": "bar",
                   "mailto_1": "ops@peer.test", "noti_pup_1": "on"})
    m = smtp.wait()
    time.sleep(2)
    check(len(smtp.messages()) == 1, f"{len(smtp.messages())} messages")
    check(m["mail_from"] == "pmx@appliance.test", m["mail_from"])
    check(m["rcpt_tos"] == ["ops@peer.test"], m["rcpt_tos"])
    check(m["tls"] and m["login"] == "dev", f"tls {m['tls']} login {m['login']}")
    d = m["data"]
    say(d)
    check("To:ops@peer.test\r\n" in d, "To")
    check("From: pmx <pmx@appliance.test>\r\n" in d, "From")
    check(re.search(r'(?m)^Subject: Restart USB Device Server 353: "bar" \(192\.0\.2\.10\) at '
                    r'\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d', d), "Subject")
    check(header(d, "Date: ") is not None, "Date")
    check("MIME-Version: 1.0\r\nContent-Type: text/plain;\r\n charset=utf-8\r\n" in d, "MIME")
    check("#######################   USB Device Server  Server########################\r\n" in d,
          "title")
    for label in ("##   Device        : USB Device Server 353 ",
                  "##   Serial number : 27820200635301 "):
        line = next((l for l in d.split("\r\n") if l.startswith(label)), "")
        check(len(line) == 67 and line.endswith("##"), f"box line {line!r}")
    check(re.search(r"\r\n\tTAN              = [0-9A-Za-z]{16}\r\n", d), "TAN")
    check("=== USB Devices ===" in d and "\r\n Port  1:\r\n" in d and
          " Manufacturer : Northwind Printing\r\n Product      : Inkline 200\r\n"
          " Serial       : NW2000123\r\n" in d, "ports")
    status = mail_status()
    say(status)
    check(status["emails_out"] == "1", status)
    check(status["emails_outstat"] == "Working", status)
    check(status["emails_outerr"] == "No error", status)
    check(status["SmtpSSL"].startswith("TLSv1.3 "), status)
    check(status["NotieSOk_1"] == "1" and status["NotieSKo_1"] == "0", status)
    smtp.stop()


# The envelope rows, a start of the program each: what the server stored, and the mail status
# afterwards. The sender's rows and those of the recipients and the login are cases of their own.
SENDER_ROWS = [
    ("sender without domain", {"smtp_sender": "ops"}, [],
     {"mail_from": "ops@192.0.2.1", "From": "ops <ops@192.0.2.1>"}),
    ("nothing configured", {}, [], {"mail_from": "anonymous@192.0.2.1"}),
    ("mailbox host", {"smtp_srv": "", "pop3_srv": "192.0.2.1", "smtp_port": 2525}, ["port 2525"],
     {"mail_from": "anonymous@192.0.2.1"}),
]
RECIPIENT_AND_LOGIN_ROWS = [
    ("two recipients", {"mailto_2": "b@peer.test", "noti_pup_2": "on",
                        "mailto_1": "a@peer.test"}, [],
     {"rcpt_tos": ["a@peer.test", "b@peer.test"], "To": "a@peer.test,\r\n b@peer.test"}),
    ("long password", {"smtp_auth": "on", "smtp_usr": "dev", "smtp_pwd": "p" * 100},
     ["--auth", "dev:" + "p" * 100], {"login": "dev"}),
    ("wrong password", {"smtp_auth": "on", "smtp_usr": "dev", "smtp_pwd": "wrong"},
     ["--auth", "dev:" + PASSWORD], {"error": "SMTP Authentication failed", "login": None}),
]

# The failure rows, a start each: nothing reaches the server's data, the error the status shows,
# and the command the server must not have seen. Those the server's refusals end and those
# of a recipient refused and of no server are cases of their own.
REFUSAL_ROWS = [
    ("STARTTLS refused", {"smtp_ssl": "on"}, ["--starttls-454"], "TCP connect failed", "MAIL"),
    ("login required", {"smtp_auth": "on", "smtp_usr": "dev", "smtp_pwd": "wrong"},
     ["--auth", "dev:" + PASSWORD, "--auth-required"], "Send FROM failed", "RCPT"),
]
RECIPIENT_AND_SERVER_ROWS = [
    ("recipient refused", {"mailto_1": "nobody@peer.test"}, ["--refuse", "nobody@peer.test"],
     "RCPT command failed", "DATA"),
    ("nothing listening", {"smtp_port": 2626}, [], "TCP connect failed", None),
]


def base(row):
    lines = {"smtp_srv": "192.0.2.1", "mailto_1": "ops@peer.test", "noti_pup_1": "on"}
    lines.update(row)
    return lines


def envelope(rows):
    for i, (what, lines, options, expect) in enumerate(rows):
        say(what)
        port = 2525 if "port 2525" in options else 25
        options = [o for o in options if o != "port 2525"]
        smtp = Smtp(*options, port=port)
        run(base(lines), i == 0)
        m = smtp.wait()
        d = m["data"]
        for key, value in expect.items():
            if key in ("mail_from", "rcpt_tos", "login"):
                check(m[key] == value, f"{what}: {key} {m[key]!r}")
            elif key == "error":
                check(mail_status()["emails_outerr"] == value, f"{what}: {mail_status()}")
            elif key == "To":
                check(d.startswith(f"To:{value}\r\n"), f"{what}: {d[:200]!r}")
            else:
                check(f"\r\n{key}: {value}\r\n" in d, f"{what}: {key} in {d[:300]!r}")
        smtp.stop()


def case_envelope_sender():
    envelope(SENDER_ROWS)


def case_envelope_recipients_and_login():
    envelope(RECIPIENT_AND_LOGIN_ROWS)


def failures(rows):
    for i, (what, lines, options, error, unseen) in enumerate(rows):
        say(what)
        smtp = Smtp(*options) if options else None
        run(base(lines), i == 0)
        # The error shows while the send still ends; the failure count follows it.
        wait_until(lambda: mail_status()["emails_outerr"] == error and mail_status()["NotieSKo_1"] != "0", 60,
                   f"{what}: {error}")
        status = mail_status()
        check(status["NotieSKo_1"] == "1" and status["emails_out"] == "0", f"{what}: {status}")
        if smtp:
            check(not smtp.messages(), f"{what}: a message arrived")
            if unseen:
                check(not any(c.startswith(unseen) for c in smtp.commands()),
                      f"{what}: {smtp.commands()}")
            smtp.stop()


def case_refusals():
    failures(REFUSAL_ROWS)


def case_refused_recipient_and_no_server():
    failures(RECIPIENT_AND_SERVER_ROWS)


def case_unresolved_name():
    """No error while the network may still come up (30 s); then the name's failure. The restart
    mail goes after the 15 s of the task's start, the next after a round's 30 s."""
    start_program({"smtp_srv": "nosuch.invalid", "dns": "off", "mailto_1": "ops@peer.test",
                   "noti_pup_1": "on", "noti_dev_1": "on"})
    wait_until(lambda: mail_status()["NotieSKo_1"] == "1", 30, "the restart mail's failure")
    check(mail_status()["emails_outerr"] == "No error", mail_status())
    control("unplug printer")
    wait_until(lambda: queued(0x800), 30, "the unplug queued")
    skip_mail_wait()
    wait_until(lambda: mail_status()["emails_outerr"] == "DNS request failed", 60, "DNS error")


def case_power_and_usb():
    """A power input and a USB device in one round: one mail with both reports."""
    smtp = Smtp()
    start_program({"smtp_srv": "192.0.2.1", "mailto_1": "ops@peer.test", "noti_pup_1": "on",
                   "noti_dev_1": "on", "noti_pwr_1": "on", "noti_sdunusable_1": "on"})
    smtp.wait(1)  # the restart mail
    # The card's state, posted after the restart mail, goes out at the end of the first round;
    # the events made right after it fall into the second.
    wait_until(lambda: queued(0x1000000), 30, "the card's state queued")
    skip_mail_wait()
    card = smtp.wait(2, 45)
    check(header(card["data"], "Subject: ").startswith("SDCard is missing "), card["data"][:300])
    control("unplug printer")
    with open(os.path.join(peer.ROOT, "sim", "gpio.conf"), "a") as f:
        f.write("inputs = 1\n")
    wait_until(lambda: queued(0x800) and queued(0x200000), 30,
               "the unplug and power queued")
    skip_mail_wait()
    m = smtp.wait(3, 60)
    time.sleep(3)
    check(len(smtp.messages()) == 3, f"{len(smtp.messages())} messages")
    d = m["data"]
    say(d)
    check(header(d, "Subject: ").startswith("Power supply "), header(d, "Subject: "))
    check(d.count("#######################   ") == 1, "one box")
    usb = d.find("=== USB Devices ===")
    power = d.find("=== Power supplies ===")
    check(0 < usb < power, "sections")
    check(" Manufacturer : Northwind Printing\r\n Product      : Inkline 200\r\n" in d[usb:power],
          "port 1's texts")
    check(" Device status: recently detached\r\n" in d[usb:power], "detached")
    check("\r\n Left  power supply is switched off\r\n Right power supply is switched on\r\n"
          in d[power:], "power lines")
    smtp.stop()


def case_signed():
    """A signed mail verifies against the active certificate and gives the report."""
    smtp = Smtp()
    start_program({"smtp_srv": "192.0.2.1", "mailto_1": "ops@peer.test", "noti_pup_1": "on",
                   "smtp_sign": "on"})
    m = smtp.wait()
    mail = os.path.join(env("PMX_DIR"), "signed.eml")
    with open(mail, "w", encoding="latin-1", newline="") as f:
        f.write(m["data"])
    p = subprocess.run(["openssl", "smime", "-verify", "-no_check_time", "-CAfile",
                        os.path.join(peer.ROOT, "flash", "cert_srv.pem"), "-in", mail],
                       capture_output=True, text=True, errors="replace")
    say(p.stderr)
    check("Verification successful" in p.stderr, p.stderr)
    check("=== USB Devices ===" in p.stdout and "##   Restart" in p.stdout, p.stdout[:500])
    smtp.stop()


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(frame.main(sys.argv[1:], CASES, __doc__, peer.set_root))
