#!/usr/bin/env python3
"""A minimal EAPOL supplicant for testing the rig without the real one: EAPOL-Start, then
Identity, EAP-MD5, EAP-GTC, EAP-MSCHAPv2 or LEAP (a NAK turns down any other method), until
Success or Failure. Prints "SUCCESS" (exit 0) or "FAILURE" (exit 1); exit 2 when nothing ends
the exchange. MS-CHAPv2 failure texts print as "FAILURE-TEXT text", a finished LEAP exchange as
"LEAP-KEY hex". MD4 and DES come from the rig's helpers."""

import argparse
import hashlib
import hmac
import importlib.machinery
import importlib.util
import os
import select
import socket
import struct
import subprocess
import sys
import time

ETH_P_EAPOL = 0x888E
PAE_GROUP = bytes.fromhex("0180c2000003")
METHODS = {"md5": 4, "gtc": 6, "mschapv2": 26, "leap": 17}


def load_rig():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "eap-rig")
    loader = importlib.machinery.SourceFileLoader("eap_rig", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("eap_rig", loader))
    loader.exec_module(module)
    return module


def mschapv2_answer(rig, user, password, auth_challenge, peer_challenge):
    """RFC 2759: the NT-Response and the authenticator response expected back."""
    challenge = hashlib.sha1(peer_challenge + auth_challenge + user).digest()[:8]
    pw_hash = rig.nt_hash(password)
    nt_response = rig.challenge_response(challenge, pw_hash)
    digest = hashlib.sha1(rig.md4(pw_hash) + nt_response + b"Magic server to client signing constant").digest()
    auth = hashlib.sha1(digest + challenge + b"Pad to make it do more than one iteration").digest()
    return nt_response, b"S=" + auth.hex().upper().encode()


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
    rig = load_rig() if want in (17, 26) else None
    leap = {}
    expected_auth = None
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
        if code == 3 and want == 17 and "response" in leap and "challenge" not in leap:
            # LEAP: the station now challenges the access point.
            leap["challenge"] = os.urandom(8)
            send(0, struct.pack(">BBHB", 1, ident, 16 + len(a.identity), 17) + b"\x01\x00\x08"
                 + leap["challenge"] + a.identity.encode())
            continue
        if code == 2 and want == 17 and "challenge" in leap and len(eap) >= 32:
            hash_hash = rig.md4(rig.nt_hash(a.password))
            expected = rig.challenge_response(leap["challenge"], hash_hash)
            if not hmac.compare_digest(eap[8:32], expected):
                print("FAILURE", flush=True)
                return 1
            key = hashlib.md5(hash_hash + leap["challenge"] + eap[8:32] + leap["peer_challenge"]
                              + leap["response"]).digest()
            print("LEAP-KEY " + key.hex())
            print("SUCCESS", flush=True)
            return 0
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
        elif kind == want == 17 and len(eap) >= 16:
            leap["peer_challenge"] = eap[8:16]
            leap["response"] = rig.challenge_response(eap[8:16], rig.nt_hash(a.password))
            respond(ident, 17, b"\x01\x00\x18" + leap["response"] + a.identity.encode())
        elif kind == want == 26 and len(eap) >= 9:
            op, ms_id, data = eap[5], eap[6], eap[9:]
            user = a.identity.encode()
            if op == 1 and len(data) >= 17:
                peer_challenge = os.urandom(16)
                nt_response, expected_auth = mschapv2_answer(rig, user, a.password, data[1:17], peer_challenge)
                body = bytes([49]) + peer_challenge + bytes(8) + nt_response + b"\x00" + user
                respond(ident, 26, struct.pack(">BBH", 2, ms_id, 4 + len(body)) + body)
            elif op == 3:
                ok = expected_auth is not None and data[:42] == expected_auth
                respond(ident, 26, b"\x03" if ok else b"\x04")
            elif op == 4:
                print("FAILURE-TEXT " + data.decode("utf-8", "replace"), flush=True)
                respond(ident, 26, b"\x04")
        else:
            respond(ident, 3, bytes([want]))
    print("TIMEOUT", flush=True)
    return 2


if __name__ == "__main__":
    sys.exit(main())
