#!/usr/bin/env python3
"""wps-peer against itself: an enrollee and a registrar, their TX lines relayed as RX lines.

    wps_peer_cases.py BUILD/tests/wireless/wps-peer
"""
import os
import select
import subprocess
import sys


def start(peer, *args):
    proc = subprocess.Popen([peer, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    proc.pending = b""
    return proc


def lines_until_tx(proc, log, seconds=20):
    """The process's lines up to its next TX line (returned), or None when none comes in time."""
    fd = proc.stdout.fileno()
    while True:
        if b"\n" in proc.pending:
            raw, proc.pending = proc.pending.split(b"\n", 1)
            line = raw.decode()
            if line.startswith("TX "):
                return line
            log.append(line)
            continue
        ready, _, _ = select.select([fd], [], [], seconds)
        if not ready:
            return None
        chunk = os.read(fd, 65536)
        if not chunk:
            return None
        proc.pending += chunk


def relay(peer, enrollee_args, registrar_args):
    e, r = start(peer, "enrollee", *enrollee_args), start(peer, "registrar", *registrar_args)
    logs = {"e": [], "r": []}
    sent = []
    sender, receiver, names = e, r, ("e", "r")
    tx = lines_until_tx(e, logs["e"])
    while tx and len(sent) < 30:
        _, op, data = (tx.split(" ") + [""])[:3]
        sent.append(names[0] + ":" + op)
        receiver.stdin.write("RX %s %s\n" % (op, data))
        if op in ("2", "3", "5"):  # ACK (to an M2D), NACK and Done end the exchange: none is answered
            break
        sender, receiver, names = receiver, sender, names[::-1]
        tx = lines_until_tx(sender, logs[names[0]])
    for proc, name in ((e, "e"), (r, "r")):
        proc.stdin.close()
        rest = proc.pending + b"".join(iter(lambda: os.read(proc.stdout.fileno(), 65536), b""))
        proc.wait(timeout=20)
        logs[name] += [l for l in rest.decode().splitlines() if not l.startswith("TX ")]
    return sent, logs


FAILURES = []


def check(ok, what):
    if not ok:
        FAILURES.append(what)


def main():
    peer = sys.argv[1]
    nack11 = "NOTICE fail msg=11 config_error=0 indication=0"
    sent, logs = relay(peer, ["12345670"], ["12345670"])
    check(sent == ["e:4", "r:4", "e:4", "r:4", "e:4", "r:4", "e:4", "r:3"], "right PIN: %s" % sent)
    check(nack11 in logs["e"] and nack11 in logs["r"], "right PIN: %s" % logs)
    check(logs["r"][-1] == "END 12", "right PIN: registrar %s" % logs["r"])

    sent, logs = relay(peer, ["99995670"], ["12345670"])
    check(sent[-1] == "e:3" and len(sent) == 5, "wrong first half: %s" % sent)
    check(logs["e"][:2] == ["NOTICE pwauth part=1", "NOTICE fail msg=8 config_error=18 indication=0"],
          "wrong first half: %s" % logs["e"])
    check("NOTICE fail msg=8 config_error=18 indication=0" in logs["r"], "wrong first half: %s" % logs["r"])

    sent, logs = relay(peer, ["pbc"], ["12345670"])
    check(sent[:2] == ["e:4", "r:4"] and "NOTICE m2d" in logs["e"], "push button: %s %s" % (sent, logs))

    for f in FAILURES:
        print("FAIL:", f)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
