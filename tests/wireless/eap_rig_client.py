#!/usr/bin/env python3
"""A minimal EAPOL supplicant for testing the rig without the real one: EAPOL-Start, then
Identity, EAP-MD5 or EAP-GTC (a NAK turns down any other method), until Success or Failure.
Prints "SUCCESS" (exit 0) or "FAILURE" (exit 1); exit 2 when nothing ends the exchange."""

import argparse
import hashlib
import select
import socket
import struct
import subprocess
import sys
import time

ETH_P_EAPOL = 0x888E
PAE_GROUP = bytes.fromhex("0180c2000003")
METHODS = {"md5": 4, "gtc": 6}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--iface", default="eth0")
    p.add_argument("--identity", default="testuser")
    p.add_argument("--password", default="testpass")
    p.add_argument("--method", choices=sorted(METHODS), default="md5")
    p.add_argument("--timeout", type=float, default=60)
    p.add_argument("--no-start", action="store_true", help="wait for the authenticator to begin")
    a = p.parse_args()
    want = METHODS[a.method]
    subprocess.run(["ip", "link", "set", a.iface, "up"], check=True)
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_EAPOL))
    s.bind((a.iface, ETH_P_EAPOL))
    own = s.getsockname()[4][:6]
    peer = PAE_GROUP

    def send(kind, body):
        s.send(peer + own + struct.pack(">HBBH", ETH_P_EAPOL, 1, kind, len(body)) + body)

    def respond(ident, kind, data):
        send(0, struct.pack(">BBHB", 2, ident, 5 + len(data), kind) + data)

    end = time.monotonic() + a.timeout
    next_start = 0.0
    started = a.no_start
    while time.monotonic() < end:
        if not started and time.monotonic() >= next_start:
            send(1, b"")
            next_start = time.monotonic() + 2
        if not select.select([s], [], [], 0.2)[0]:
            continue
        frame = s.recv(4000)
        if len(frame) < 22 or frame[6:12] == own or frame[15] != 0:
            continue
        peer = frame[6:12]
        started = True
        eap = frame[18:18 + struct.unpack(">H", frame[16:18])[0]]
        code, ident = eap[0], eap[1]
        if code == 3:
            print("SUCCESS", flush=True)
            return 0
        if code == 4:
            print("FAILURE", flush=True)
            return 1
        if code != 1 or len(eap) < 5:
            continue
        kind = eap[4]
        if kind == 1:
            respond(ident, 1, a.identity.encode())
        elif kind == want == 4:
            size = eap[5]
            challenge = eap[6:6 + size]
            value = hashlib.md5(bytes([ident]) + a.password.encode() + challenge).digest()
            respond(ident, 4, bytes([16]) + value)
        elif kind == want == 6:
            respond(ident, 6, a.password.encode())
        else:
            respond(ident, 3, bytes([want]))
    print("TIMEOUT", flush=True)
    return 2


if __name__ == "__main__":
    sys.exit(main())
