#!/usr/bin/env python3
"""Writes the seed corpora of the supplicant's element and text targets:

    tests/fuzz/supp_seeds.py    (from anywhere; rewrites these seeds, keeps the other files)
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def elem(eid, body):
    return bytes([eid, len(body)]) + body


def vendor(value, body=b""):
    return elem(221, value.to_bytes(4, "big") + body)


def elems_seeds():
    ht_oper = elem(61, bytes([36, 0x05]) + bytes(20))
    beacon = (elem(0, b"home net") + elem(1, bytes([0x82, 0x84, 0x8b, 0x96])) + elem(3, b"\x06")
              + elem(48, bytes.fromhex("0100000fac040100000fac040100000fac020000"))
              + elem(45, bytes(26)) + ht_oper + elem(127, bytes(8))
              + vendor(0x0050F201, bytes.fromhex("0100")) + vendor(0x0050F204, bytes.fromhex("104a000110"))
              + vendor(0x0050F204, bytes.fromhex("1044000102")) + vendor(0x0050F202, bytes.fromhex("0101")))
    return {
        "beacon": beacon,
        "stray-byte": elem(0, b"x") + b"\x01",
        "too-long": b"\x00\x05abc",
        "mic-then-garbage": elem(140, bytes(16)) + b"\xff\xff\x07",
        "osen-and-more": vendor(0x506F9A12, b"\x01") + vendor(0x506F9A09) + vendor(0x00904C04, b"\x08")
                         + elem(158, b"\x01") * 6 + elem(56, bytes(5)) + elem(199, b"\x01"),
        "unknown": elem(10, b"\x00") + vendor(0x01020304),
    }


def text_seeds():
    return {
        "quoted": b'"a"b"',
        "p-quoted": b'P"tab\\there \\x4 \\101\\q"',
        "hex": b"616263",
        "odd-hex": b"616",
        "mac": b"02:00:5e:10:00:01/ff:ff:ff:00:00:00",
        "mac-relaxed": b"0200.5e10.0001",
        "freq-range": b"2412-2462,5180,99999999999-",
        "tokens": b"  set_network 0 ssid \"x y\"  ",
        "base64": b"YWJj\nZGVm\n YQ==\n",
        "trailing-backslash": b"ab\\",
        "nul-inside": b"6162\x00tail",
    }


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


write("supp_elems", elems_seeds())
write("supp_text", text_seeds())
