#!/usr/bin/env python3
"""Writes the seed corpus of the eap_fast_tlv target:

    tests/fuzz/fast_seeds.py    (from anywhere; rewrites these seeds, keeps the other files)

A set-up byte and one decrypted tunnel message: hand-built TLV lists (Results, Intermediate-Results,
a crypto binding whose MAC is computed here for the target's fixed S-IMCK, bad bindings, PAC TLVs
good and malformed, an unknown mandatory TLV, repeated and overlong TLVs) and inner EAP requests
(Identity, an MSCHAPv2 challenge, GTC with and without its prefix, a method outside the list).
"""
import hashlib
import hmac

from seedfiles import write_corpora

KEY_BLOCK = bytes(range(72))
S_IMCK = KEY_BLOCK[:40]
M = 0x8000


def tlv(t, value):
    return t.to_bytes(2, "big") + len(value).to_bytes(2, "big") + value


def t_prf(key, label, seed, n):
    s = label.encode() + b"\0" + seed
    out, t, i = b"", b"", 1
    while len(out) < n:
        t = hmac.new(key, t + s + n.to_bytes(2, "big") + bytes([i]), hashlib.sha1).digest()
        out += t
        i += 1
    return out[:n]


def binding(version=1, received=1, sub_type=0, nonce=b"\x40" * 31 + b"\xfe", good_mac=True):
    cmk = t_prf(S_IMCK, "Inner Methods Compound Keys", bytes(32), 60)[40:]
    value = bytes([0, version, received, sub_type]) + nonce + bytes(20)
    mac = hmac.new(cmk, tlv(M | 12, value), hashlib.sha1).digest()
    if not good_mac:
        mac = bytes(20)
    return tlv(M | 12, value[:36] + mac)


def eap_request(ident, typ, data=b""):
    return bytes([1, ident]) + (5 + len(data)).to_bytes(2, "big") + bytes([typ]) + data


def pac_tlv(key_len=32, with_info=True, pac_type=1):
    info = tlv(4, bytes.fromhex("0f1e2d3c4b5a69788796a5b4c3d2e1f0")) + tlv(7, b"Test FAST server")
    info += tlv(10, pac_type.to_bytes(2, "big"))
    attrs = tlv(1, b"\x11" * key_len) + tlv(2, b"\x22" * 64)
    if with_info:
        attrs += tlv(9, info)
    return tlv(M | 11, attrs)


RESULT_OK = tlv(M | 3, b"\0\1")
IRESULT_OK = tlv(M | 10, b"\0\1")
CHALLENGE = bytes([1, 7, 0, 25, 16]) + b"\xee" * 16 + b"fast"


def seeds():
    plain = {
        "identity": tlv(M | 9, eap_request(9, 1)),
        "mschapv2-challenge": tlv(M | 9, eap_request(9, 26, CHALLENGE)),
        "gtc-challenge": tlv(M | 9, eap_request(9, 6, b"CHALLENGE=Password:")),
        "gtc-no-prefix": tlv(M | 9, eap_request(9, 6, b"Password:")),
        "md5-outside-list": tlv(M | 9, eap_request(9, 4, b"\x10" + b"\x01" * 16)),
        "result-binding": RESULT_OK + IRESULT_OK + binding(),
        "iresult-binding": IRESULT_OK + binding(),
        "binding-sub-type-1": IRESULT_OK + binding(sub_type=1),
        "binding-bad-mac": RESULT_OK + binding(good_mac=False),
        "binding-nonce-carry": RESULT_OK + binding(nonce=b"\x40" * 30 + b"\xff\xff"),
        "short-binding": RESULT_OK + tlv(M | 12, bytes(55)),
        "result-pac": RESULT_OK + pac_tlv(),
        "result-machine-pac": RESULT_OK + pac_tlv(pac_type=2),
        "pac-short-key": RESULT_OK + pac_tlv(key_len=31),
        "pac-no-info": RESULT_OK + pac_tlv(with_info=False),
        "pac-without-result": pac_tlv(),
        "two-results": RESULT_OK + RESULT_OK,
        "failed-result": tlv(M | 3, b"\0\2"),
        "failed-iresult": tlv(M | 10, b"\0\2"),
        "request-action": RESULT_OK + tlv(19, b"\0\1"),
        "unknown-mandatory": tlv(M | 0x33, b"\1"),
        "unknown-optional": tlv(0x33, b"\1") + RESULT_OK,
        "overlong": RESULT_OK + b"\x80\x09\x00\x09\x01",
        "short": b"\x80\x03",
    }
    out = {}
    for name, message in plain.items():
        out["authenticated-" + name] = b"\0" + message
    for name in ("mschapv2-challenge", "gtc-challenge", "result-binding", "result-pac"):
        out["anonymous-" + name] = b"\1" + plain[name]
    out["binary-result-pac"] = b"\5" + plain["result-pac"]
    out["gtc-only-mschapv2-challenge"] = b"\2" + plain["mschapv2-challenge"]
    return out


write_corpora([("eap_fast_tlv", seeds())])
