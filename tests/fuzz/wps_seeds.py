#!/usr/bin/env python3
"""Writes the seed corpora of the WPS attribute, encrypted-settings, enrollee, registrar and EAP-WSC
targets:

    tests/fuzz/wps_seeds.py    (from anywhere; rewrites these seeds, keeps the other files)
"""
from seedfiles import write_corpora


def attr(kind, value):
    return kind.to_bytes(2, "big") + len(value).to_bytes(2, "big") + value


WFA = attr(0x1049, bytes.fromhex("00372a000120"))
MAC = attr(0x1020, bytes.fromhex("020000000001"))


def device(name=b"printer"):
    return (attr(0x1021, b"maker") + attr(0x1023, b"model") + attr(0x1024, b"1") + attr(0x1042, b"42")
            + attr(0x1054, bytes.fromhex("00010050f2040001")) + attr(0x1011, name))


def credential(ssid=b"wpslab", auth=0x0020, encr=0x0008, key=b"wps lab passphrase 42", index=True):
    body = attr(0x1026, b"\x01") if index else b""
    body += attr(0x1045, ssid) + attr(0x1003, auth.to_bytes(2, "big")) + attr(0x100F, encr.to_bytes(2, "big"))
    if key is not None:
        body += attr(0x1027, key)
    return body + MAC


def m1():
    return (attr(0x104A, b"\x10") + attr(0x1022, b"\x04") + attr(0x1047, bytes(range(16))) + MAC
            + attr(0x101A, bytes(range(16, 32))) + attr(0x1032, bytes(192)) + attr(0x1004, b"\x00\x23")
            + attr(0x1010, b"\x00\x0d") + attr(0x100D, b"\x01") + attr(0x1008, b"\x21\x08") + attr(0x1044, b"\x01")
            + device() + attr(0x103C, b"\x01") + attr(0x1002, b"\x00\x00") + attr(0x1012, b"\x00\x04")
            + attr(0x1009, b"\x00\x00") + attr(0x102D, b"\x80\x00\x00\x00") + WFA)


def attrs_seeds():
    return {
        "m1": m1(),
        "m8-settings": attr(0x100E, credential()) + attr(0x100E, credential(b"open", 1, 1, None)),
        "short-network-key": bytes.fromhex("10270006") + b"password" + MAC,
        "zero-padding": attr(0x104A, b"\x10") + bytes(8),
        "beacon": (attr(0x104A, b"\x10") + attr(0x1044, b"\x02") + attr(0x1041, b"\x01")
                   + attr(0x1012, b"\x00\x04") + attr(0x1053, b"\x02\x80")
                   + attr(0x1049, bytes.fromhex("00372a000120010c020000000001ffffffffffff"))),
        "vendor-exts": b"".join(attr(0x1049, bytes([0, 0x50, 0xf2, i])) for i in range(10)),
        "oob-password": attr(0x102C, bytes(20) + b"\x00\x07"),
        "requested-types": b"".join(attr(0x106A, bytes(8)) for _ in range(11)) + attr(0x1055, bytes(16)),
        "stray": attr(0x104A, b"\x10") + b"\x00",
    }


def settings_seeds():
    kwa = attr(0x101E, bytes(8))
    return {
        # bit 0: plain settings the target encrypts; bit 1: with their Key Wrap Authenticator
        "m8-two-creds": b"\x03" + attr(0x100E, credential()) + attr(0x100E, credential(b"second", key=b"x" * 64)),
        "m7-ap-settings": b"\x03" + credential(index=False),
        "m4-snonce": b"\x03" + attr(0x103F, bytes(16)),
        "no-kwa": b"\x01" + attr(0x1040, bytes(16)),
        "kwa-not-last": b"\x01" + kwa + attr(0x104A, b"\x10"),
        "open-cred": b"\x03" + attr(0x100E, credential(b"open", 1, 1, None)),
        "psk-zero-ended": b"\x03" + attr(0x100E, credential(key=b"k" * 62 + b"\x00")),
        "raw-iv-only": b"\x00" + bytes(16),
        "raw-two-blocks": b"\x00" + bytes(range(48)),
    }


def enrollee_seeds():
    # Pieces at form feeds: M2 0, M2D 1, M4 2, M6 3, M8 4 (0x20: one good credential), NACK 5,
    # raw 6, raw with op code 7; 0x08 a PIN wrong in its first half at M4 (0x18 in its second),
    # 0x10 M2 without Authenticator.
    return {
        "full-run": b"\x00\x0c\x02\x0c\x03\x0c\x24",
        "two-creds": b"\x00\x0c\x02\x0c\x03\x0c\x24" + attr(0x100E, credential(b"second", key=b"a" * 64)),
        "wep-only": b"\x00\x0c\x02\x0c\x03\x0c\x04" + attr(0x100E, credential(b"wep", 1, 2, b"abcde")),
        "wrong-first-half": b"\x00\x0c\x0a",
        "wrong-second-half": b"\x00\x0c\x1a\x0c\x03",
        "zero-second-nonce": b"\x00\x0c\x02\x0c\x03" + attr(0x1040, bytes(16)),
        "m2d-twice": b"\x01\x0c\x01\x0c\x00\x0c\x02",
        "no-authenticator": b"\x10",
        "nack-at-m4": b"\x00\x0c\x05\x12",
        "raw-ack": b"\x07\x02" + attr(0x104A, b"\x10"),
        "raw-m2": b"\x06" + attr(0x104A, b"\x10") + attr(0x1022, b"\x05"),
    }


FF = b"\x0c"


def pieces(*parts):
    """Joins pieces at form feeds; no piece may hold one itself."""
    for part in parts:
        assert FF not in part, part
    return FF.join(parts)


def registrar_seeds():
    # First octet: 1 new AP settings, 2 a PIN wrong in its first half, 4 in its second. Pieces:
    # 0 the enrollee's next message (rest appended), 1 an AP's M7 with the rest as settings,
    # 2 WSC_Done (0x08 wrong nonce), 3 WSC_NACK, 4 raw WSC_MSG, 5 raw with op code.
    ap = credential(b"aplab", 0x0022, 0x0008, b"current passphrase")  # 0x000c is a form feed
    m1 = m1_without_form_feeds()
    return {
        "station-m7-nack": b"\x00" + pieces(b"\x00", b"\x00", b"\x00", b"\x00"),
        "new-settings-done": b"\x01" + pieces(b"\x00", b"\x00", b"\x00", b"\x01" + ap, b"\x02"),
        "learned-settings": b"\x00" + pieces(b"\x00", b"\x00", b"\x00", b"\x01" + ap),
        "done-wrong-nonce": b"\x01" + pieces(b"\x00", b"\x00", b"\x00", b"\x01" + ap, b"\x0a"),
        "wrong-first-half": b"\x02" + pieces(b"\x00", b"\x00", b"\x03\x12"),
        "wrong-second-half": b"\x04" + pieces(b"\x00", b"\x00", b"\x00", b"\x03\x12"),
        "m3-extra": b"\x00" + pieces(b"\x00", b"\x00" + attr(0x1049, bytes.fromhex("00372a000120"))),
        "raw-pbc-m1": b"\x00" + pieces(b"\x04" + m1),
        "raw-ack": b"\x00" + pieces(b"\x00", b"\x05\x02" + attr(0x104A, b"\x10")),
    }


def m1_without_form_feeds():
    uuid = bytes(range(32, 48))
    out = (attr(0x104A, b"\x10") + attr(0x1022, b"\x04") + attr(0x1047, uuid) + MAC
           + attr(0x101A, bytes(range(48, 64))) + attr(0x1032, bytes([0x11]) * 192) + attr(0x1004, b"\x00\x23")
           + attr(0x1010, b"\x00\x0d") + attr(0x100D, b"\x01") + attr(0x1008, b"\x21\x08") + attr(0x1044, b"\x01")
           + device() + attr(0x103C, b"\x01") + attr(0x1002, b"\x00\x00") + attr(0x1012, b"\x00\x04")
           + attr(0x1009, b"\x00\x00") + attr(0x102D, b"\x80\x00\x00\x00") + WFA)
    assert FF not in out
    return out


def eap_wsc_seeds():
    # First piece: role octet (1 registrar, 2 not WPS), fragment size octet, phase1; then one
    # EAP-WSC payload per piece (op code, flags, length, data).
    m1 = m1_without_form_feeds()
    n = len(m1)
    start = b"\x01\x00"
    return {
        "enrollee-start": pieces(b"\x00\x00pin=12345670", start),
        "enrollee-small-fragments": pieces(b"\x00\x40pbc=1", start, b"\x06\x00", b"\x06\x00", b"\x06\x00",
                                           b"\x06\x00", b"\x06\x00", b"\x06\x00", b"\x06\x00"),
        "registrar-m1-whole": pieces(b"\x01\x00pin=12345670", b"\x04\x00" + m1),
        "registrar-m1-fragments": pieces(b"\x01\x00pin=12345670", b"\x04\x03" + n.to_bytes(2, "big") + m1[:100],
                                         b"\x04\x01" + m1[100:200], b"\x04\x00" + m1[200:]),
        "registrar-new-settings": pieces(b"\x01\x00pin=12345670 new_ssid=6e65776c6162 new_auth=WPA2PSK "
                                         b"new_encr=CCMP new_key=6b6b6b6b6b6b6b6b", b"\x04\x00" + m1),
        "bad-lengths": pieces(b"\x01\x00pin=12345670", b"\x04\x02\x00", b"\x04\x03\xc3\x51\x01",
                              b"\x04\x01\x01", b"\x07\x00", b"\x01\x00"),
        "overflow": pieces(b"\x01\x00pin=12345670", b"\x04\x03\x00\x10" + bytes(8), b"\x04\x00" + bytes(20)),
        "pkhash": pieces(b"\x00\x00pbc=1 pkhash=" + b"ab" * 20, start),
        "not-wps": pieces(b"\x02\x00pin=12345670", start),
    }


write_corpora([("wps_attrs", attrs_seeds()), ("wps_settings", settings_seeds()), ("wps_enrollee", enrollee_seeds()),
               ("wps_registrar", registrar_seeds()), ("eap_wsc", eap_wsc_seeds())])
