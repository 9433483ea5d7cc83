#!/usr/bin/env python3
"""Writes the seed corpus of the eapol target (first byte: the scene, see eapol.cpp):

    tests/fuzz/eapol_seeds.py    (from anywhere; rewrites these seeds, keeps the other files)

The frames are those the wired rig's authenticator and FreeRADIUS send, the scripted bad frames
of the rig's cases and descriptor-1 key frames."""
import struct

from seedfiles import write_corpora
SIGN = 0x80
KEY64 = 0x08
BOTH_KEYS = 0x40
WORKAROUND = 0x10
DISCONNECTED, CONNECTING, AUTHENTICATING, AUTHENTICATED, HELD, LOGOFF, FORCE_AUTH, FORCE_UNAUTH = range(8)


def eapol(kind, body, version=2):
    return struct.pack(">BBH", version, kind, len(body)) + body


def eap(code, ident, data=b""):
    return struct.pack(">BBH", code, ident, 4 + len(data)) + data


def request(ident, kind, data=b""):
    return eapol(0, eap(1, ident, bytes([kind]) + data))


def key_frame(key_len, data, unicast=True, index=0, replay=1):
    body = (bytes([1]) + struct.pack(">H", key_len) + struct.pack(">Q", replay) + bytes(range(0xa0, 0xb0))
            + bytes([(0x80 if unicast else 0) | index]) + bytes(16) + data)
    return eapol(3, body, version=1)


def seeds():
    identity = request(1, 1)
    out = {}
    for state in range(8):
        out["identity-state-%d" % state] = bytes([state]) + identity
    out["md5-challenge"] = bytes([AUTHENTICATING]) + request(2, 4, bytes([16]) + bytes(range(16)))
    out["success"] = bytes([AUTHENTICATING]) + eapol(0, eap(3, 2))
    out["success-plus-two-workaround"] = bytes([AUTHENTICATING | WORKAROUND]) + eapol(0, eap(3, 3))
    out["failure"] = bytes([AUTHENTICATING]) + eapol(0, eap(4, 1))
    out["otp-request"] = bytes([AUTHENTICATING]) + request(2, 5, b"otp-md5 499 ke1234 ext")
    out["gtc-request-control-bytes"] = bytes([AUTHENTICATING]) + request(2, 6, b"Pass\nword\x01:")
    out["notification-version-255"] = bytes([AUTHENTICATED]) + eapol(0, eap(1, 9, b"\x02"), version=255)
    # The rig's scripted bad frames.
    out["two-bytes"] = bytes([AUTHENTICATED]) + b"\x02\x00"
    out["body-length-beyond-frame"] = bytes([AUTHENTICATED]) + bytes.fromhex("0200004001010004")
    out["type-9"] = bytes([AUTHENTICATED]) + bytes.fromhex("02090000")
    out["start-from-peer"] = bytes([AUTHENTICATED]) + bytes.fromhex("02010000")
    out["eap-length-beyond-body"] = bytes([AUTHENTICATED]) + bytes.fromhex("020000050101000901")
    out["eap-code-7"] = bytes([AUTHENTICATED]) + eapol(0, eap(7, 4))
    out["eap-two-bytes"] = bytes([AUTHENTICATED]) + eapol(0, b"\x01\x01")
    out["expanded-short-header"] = bytes([AUTHENTICATED]) + eapol(0, eap(1, 5, b"\xfe\x00\x00"))
    out["key-44-bytes-wrong-signature"] = bytes([AUTHENTICATED]) + key_frame(13, b"")[:44]
    out["rsn-key-descriptor"] = bytes([AUTHENTICATED]) + eapol(3, b"\x02" + bytes(94))
    # Descriptor-1 key frames, signed by the target.
    out["key-unicast-16"] = bytes([SIGN | AUTHENTICATED | BOTH_KEYS]) + key_frame(13, bytes(13))
    out["key-broadcast-64"] = bytes([SIGN | KEY64 | AUTHENTICATED]) + key_frame(5, bytes(5), unicast=False, index=1)
    out["key-from-encryption-key-16"] = bytes([SIGN | AUTHENTICATED]) + key_frame(16, b"")
    out["key-length-32-over-16"] = bytes([SIGN | AUTHENTICATED]) + key_frame(32, b"")
    out["key-unsigned"] = bytes([KEY64 | AUTHENTICATING]) + key_frame(13, bytes(13))
    return out


def main():
    write_corpora([("eapol", seeds())])


if __name__ == "__main__":
    main()
