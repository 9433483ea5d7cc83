#!/usr/bin/env python3
"""Writes the seed corpora of the eap_mschapv2, eap_leap, pac_text and pac_binary targets:

    tests/fuzz/eap_password_seeds.py    (from anywhere; rewrites these seeds, keeps the other files)

The targets fix the entropy pool, so the values below (RFC 2759's challenges and user "User" with
"clientPass"; the access point's LEAP answer to the fixed challenge) verify in the runs.
"""
from seedfiles import write_corpora

AUTH_CHALLENGE = bytes.fromhex("5b5d7c7d7b3f2f3e3c2c602132262628")
SUCCESS_TEXT = b"S=407A5589115FD0D6209F510FE9C04566932CDA56 M=welcome"
# ChallengeResponse(21402324255e262a, HashNtPasswordHash(NtPasswordHash("clientPass"))).
LEAP_AP_RESPONSE = bytes.fromhex("08cf05158fb37318cfa4b22250db3d108b3a84ede8764396")


def ms(op, ms_id, data):
    return bytes([op, ms_id]) + (4 + len(data)).to_bytes(2, "big") + data


def records(flags, *items):
    """The eap_mschapv2 input: flags, then (EAP identifier, type data) records; None data sends a
    Success."""
    out = bytes([flags])
    for ident, data in items:
        data = data or b""
        out += bytes([ident]) + len(data).to_bytes(2, "big") + data
    return out


def mschapv2_seeds():
    challenge = (2, ms(1, 7, b"\x10" + AUTH_CHALLENGE + b"srv"))
    success = (3, ms(3, 7, SUCCESS_TEXT))
    return {
        "login": records(0, challenge, success, (3, None)),
        "login-hash-domain": records(0x22, challenge, success, (3, None)),
        "fixed-challenges": records(0x10, challenge, success, (3, None)),
        "failure-controls": records(0, challenge, (3, ms(4, 7, b"E=691 R=0 M=bad\x1b[31m\x07news\x7f!"))),
        "retry-691": records(0, challenge, (3, ms(4, 7, b"E=691 R=1 C=00112233445566778899aabbccddeeff V=3 "
                                                      b"M=Authentication rejected")), (4, ms(4, 8, b"E=691")),
                             (5, ms(1, 9, b"\x10" + AUTH_CHALLENGE))),
        "retry-off": records(0x08, challenge, (3, ms(4, 7, b"E=691 R=1 M=x"))),
        "change-648": records(0x04, challenge, (3, ms(4, 7, b"E=648 R=0 C=00112233445566778899AABBCCDDEEFF V=3 "
                                                           b"M=expired")), (4, ms(3, 8, SUCCESS_TEXT))),
        "expired-no-new": records(0, challenge, (3, ms(4, 7, b"E=648 R=0 V=3 M=expired"))),
        "bad-lengths": records(0x01, (2, b"\x01\x07\x00\x30\x10" + AUTH_CHALLENGE), (2, b"\x01\x07"),
                               (3, ms(3, 7, b"S=40")), (3, ms(9, 7, b""))),
    }


def eap(code, ident, type_=None, data=b""):
    body = bytes([type_]) + data if type_ is not None else b""
    return bytes([code, ident]) + (4 + len(body)).to_bytes(2, "big") + body


def packets(flags, *items):
    return bytes([flags]) + b"".join(len(p).to_bytes(2, "big") + p for p in items)


def leap_seeds():
    request = eap(1, 2, 17, b"\x01\x00\x08" + bytes.fromhex("102db5df085d3041") + b"ap")
    ap_response = eap(2, 2, 17, b"\x01\x00\x18" + LEAP_AP_RESPONSE)
    return {
        "login": packets(0, request, eap(3, 2), ap_response),
        "login-hash": packets(0x01, request, eap(3, 2), ap_response),
        "early-response": packets(0, request, ap_response, eap(3, 2), eap(3, 2), ap_response),
        "wrong-response": packets(0, request, eap(3, 2), eap(2, 2, 17, b"\x01\x00\x18" + bytes(24))),
        "no-password": packets(0x02, request),
        "malformed": packets(0, eap(1, 2, 17, b"\x02\x00\x08" + bytes(8)), eap(1, 2, 17, b"\x01\x00\x07"),
                             request, eap(3, 2), eap(2, 2, 17, b"\x01\x00\x18\x00"), eap(4, 2)),
    }


KEY = bytes(range(32))


def pac_block(pac_type, opaque=b"", info=b"", a_id=b"", i_id=b"", a_id_info=b""):
    """One block as the saver writes it."""
    out = f"START\nPAC-Type={pac_type}\nPAC-Key={KEY.hex()}\n"
    for name, value, raw in (("PAC-Opaque", opaque, False), ("PAC-Info", info, False), ("A-ID", a_id, False),
                             ("I-ID", i_id, True), ("A-ID-Info", a_id_info, True)):
        if value:
            out += f"{name}={value.hex()}\n"
            if raw and all(0x20 <= b <= 0x7E for b in value):
                out += f"{name}-txt={value.decode()}\n"
    return (out + "END\n").encode()


def attr(type_, value):
    return type_.to_bytes(2, "big") + len(value).to_bytes(2, "big") + value


HEADER = b"EAP-FAST PAC file - version 1\n"


def pac_text_seeds():
    info = attr(4, b"aid") + attr(7, b"Server A") + attr(10, b"\x00\x01")
    return {
        "two-pacs": HEADER + pac_block(1, b"opaque", info, b"aid", b"peer", b"Server A")
        + pac_block(2, b"\x01\x02", a_id=b"b"),
        "long-opaque": HEADER + pac_block(1, bytes(i % 251 for i in range(1200)), a_id=b"aid"),
        "id-line-end": HEADER + pac_block(3, b"op", a_id=b"aid", i_id=b"id\nx", a_id_info=b"a\x00b"),
        "crlf": (HEADER + pac_block(1, b"op", a_id=b"aid")).replace(b"\n", b"\r\n"),
        "empty-list": HEADER,
        "bad-key": HEADER + b"START\nPAC-Key=0011\nEND\n",
        "unterminated": HEADER + pac_block(1, b"op", a_id=b"a") + b"START\nPAC-Type=2\n",
        "outside": HEADER + b"\nSTART\nEND\n",
    }


def pac_binary_entry(pac_type, opaque, info):
    return (pac_type.to_bytes(2, "big") + KEY + len(opaque).to_bytes(2, "big") + opaque
            + len(info).to_bytes(2, "big") + info)


def pac_binary_seeds():
    magic = bytes.fromhex("6ae4920c0000")
    info = attr(4, b"aid") + attr(7, b"Server A") + attr(4, b"aid2")
    return {
        "two-pacs": magic + pac_binary_entry(1, b"opaque", info) + pac_binary_entry(2, b"", attr(4, b"b")),
        "empty-list": magic,
        "attr-overrun": magic + pac_binary_entry(1, b"op", attr(4, b"aid")[:5] + b"\x00\x09"),
        "truncated": magic + pac_binary_entry(1, b"op", info)[:-3],
        "bad-version": bytes.fromhex("6ae4920c0001") + pac_binary_entry(1, b"", b""),
    }


write_corpora([("eap_mschapv2", mschapv2_seeds()), ("eap_leap", leap_seeds()), ("pac_text", pac_text_seeds()),
               ("pac_binary", pac_binary_seeds())])
