#!/usr/bin/env python3
"""Writes the seed corpora of the USB server's session, key block and
configuration walk targets from the protocol client's encoders and the device
fixtures, and those of the web session target:

    tests/fuzz/seeds.py    (from anywhere; rewrites these seeds, keeps the other files:
                            inputs of findings added to the folders by hand)

The session target plugs the printer (record 0, port 1), the video device
(record 1, port 6) and the test device (record 2, port 7), and holds the test
device before the seed's bytes arrive.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(TOP, "tools"))
import usbproto as up  # noqa: E402
from seedfiles import write_corpora  # noqa: E402

DEVICES = os.path.join(TOP, "tests", "fixtures", "usb", "root", "sim", "usb", "devices")
T = (2, 7)        # the test device: record, port
VIDEO = (1, 6)
PRINTER = (0, 1)
KEY = "secret"    # the key of ports 1 and 2 in the key block target


def node(name):
    """A device fixture's node content: its descriptors.hex as bytes."""
    words = []
    with open(os.path.join(DEVICES, name, "descriptors.hex")) as f:
        for line in f:
            words += line.split("#", 1)[0].split()
    return bytes(int(w, 16) for w in words)


def session_seeds():
    s = {}
    s["info"] = b"".join([
        up.version(1), up.capabilities(2), up.list_ports(reqid=3), up.list_old(4), up.get_tags(5),
        up.get_connected(6), up.get_sysname(7), up.get_port_info(*T, reqid=8),
        up.get_port_info(9, 9, reqid=9), up.ping(0x01020304, reqid=10),
        up.request(3), up.request(7), up.request(18), up.request(20), up.ping(5, reqid=11, tag=0x12345678)])
    s["list_keys"] = b"".join([
        up.capabilities(1), up.list_ports(up.key_block({1: KEY}, 1), reqid=2),
        up.list_ports(up.key_block({1: KEY, 2: KEY}, 1, sha1=True), reqid=3),
        up.list_ports(b"x" * 500, reqid=4), up.list_ports(b"KOR\x01" + b"1" * 11, reqid=5),
        up.list_ports(b"KOX\x00", reqid=6)])
    s["configure"] = b"".join([
        up.configure(*T, 1, [(1, 1)], reqid=1), up.configure(*T, 2, reqid=2), up.configure(*T, 0, reqid=3),
        up.configure(*T, 9, reqid=4), up.configure(*T, 1, [(0, 0), (1, 0), (7, 3)], reqid=5),
        up.release_interface(*T, 0, reqid=6), up.claim_interface(*PRINTER, 0, reqid=7),
        up.claim_interface(*T, 0, reqid=8), up.clear_halt(*T, 0x81, reqid=9), up.reset_device(*T, reqid=10),
        up.configure(*T, 1, reqid=11)])
    s["bulk"] = b"".join([
        up.configure(*T, 1, reqid=1), up.bulk(*T, 0x01, data=bytes(range(100)), reqid=2),
        up.bulk(*T, 0x81, 100, reqid=3), up.bulk(*T, 0x82, 200000, reqid=4), up.bulk(*T, 0x02, data=b"", reqid=5),
        up.bulk(*T, 0x81, 64, reqid=6), up.bulk(*T, 0x81, 64, reqid=7), up.cancel_urb(7, reqid=8),
        up.unlink_endpoint(*T, 0x81, reqid=9), up.bulk(*T, 0x82, 131072, reqid=10),
        up.bulk(*T, 0x81, 0x7fffffff, reqid=11), up.bulk(*PRINTER, 0x82, 10, reqid=12)])
    s["iso_interrupt"] = b"".join([
        up.configure(*T, 1, [(1, 1)], reqid=1),
        up.submit_urb(*T, 0x84, up.ISO, 576, packets=[192, 192, 192], reqid=2),
        up.submit_urb(*T, 0x04, up.ISO, 0, bytes(300), packets=[100, 200], reqid=3),
        up.submit_urb(*T, 0x84, up.ISO, 100, packets=[(64, 0), (64, -18)], reqid=4),
        up.bulk(*T, 0x03, data=bytes(8), reqid=5, ttype=up.INTERRUPT),
        up.bulk(*T, 0x83, 8, reqid=6, ttype=up.INTERRUPT), up.cancel_urb(6, reqid=7),
        up.bulk(*T, 0x83, 8, reqid=8, ttype=up.INTERRUPT), up.unlink_endpoint(*T, 0x83, reqid=9),
        up.submit_urb(*T, 0x81, 7, 0, reqid=10), up.connect(*VIDEO, reqid=11),
        up.configure(*VIDEO, 1, [(1, 1)], reqid=12),
        up.submit_urb(*VIDEO, 0x81, up.ISO, 3072, packets=[1024, 1024, 1024], reqid=13),
        up.bulk(*VIDEO, 0x82, 200000, reqid=14)])
    s["control"] = b"".join([
        up.control(*T, 0x80, 6, 0x0100, 0, 18, in_length=64, reqid=1),
        up.control(*T, 0x80, 6, 0x0200, 0, 9, reqid=2), up.control(*T, 0x80, 6, 0x0201, 0, 255, reqid=3),
        up.control(*T, 0x80, 6, 0x0205, 0, 255, reqid=4), up.control(*T, 0x80, 6, 0x0302, 0x0409, 255, reqid=5),
        up.control(*T, 0x80, 6, 0x03EE, 0, 255, reqid=6), up.control(*T, 0x80, 6, 0x0309, 0x0409, 255, reqid=7),
        up.control(*T, 0x40, 1, 0, 0, 4, data=b"abcd", reqid=8), up.control(*T, 0xc0, 1, 0, 0, 4, reqid=9),
        up.control(*T, 0x01, 11, 1, 1, 0, reqid=10), up.control(*T, 0x02, 1, 0, 0x81, 0, reqid=11),
        up.control(*T, 0xa1, 1, 0, 0, 8, reqid=12), up.control(*T, 0x00, 9, 1, 0, 0, reqid=13),
        up.control(*PRINTER, 0xc0, 1, 0, 0, 4, reqid=14), up.control(*PRINTER, 0x80, 6, 0x0200, 0, 255, reqid=15),
        up.control(*PRINTER, 0xa1, 1, 0, 0, 8, reqid=16),
        up.submit_urb(*T, 0x80, up.CONTROL, 8, b"\x80\x06", reqid=17)])
    s["ports"] = b"".join([
        up.connect(*PRINTER, "second", reqid=1), up.get_port_info(*PRINTER, reqid=2),
        up.disconnect(*PRINTER, reqid=3), up.connect(*VIDEO, b"n" * 32, reqid=4), up.connect(*T, reqid=5),
        up.disconnect(*T, reqid=6), up.bulk(*T, 0x81, 10, reqid=7), up.connect(9, 1, reqid=8)])
    # A stream that stops inside a body; an unknown command after a good one.
    s["short_body"] = up.ping(1, reqid=1) + up.bulk(*T, 0x01, data=bytes(40), reqid=2)[:40]
    s["unknown_command"] = up.ping(1, reqid=1) + up.request(10) + up.ping(2, reqid=2)
    return s


def keyblock_seeds():
    def seed(challenge, block):
        return struct.pack(">I", challenge) + block
    others = [(9, "x" * 11)] * 19
    return {
        "des_1": seed(1, up.key_block({1: KEY, 2: KEY}, 1)),
        "sha1_62": seed(62, up.key_block({1: KEY, 2: KEY}, 62, sha1=True)),
        "des_20_last": seed(1, up.des_key_block(others + [(1, up.des_value(KEY, 1))])),
        "des_21": seed(1, up.des_key_block(others + [(1, up.des_value(KEY, 1)), (2, "y" * 11)])),
        "empty": seed(0, b"KOR\x00"),
        "wrong_length": seed(1, up.key_block({1: KEY}, 1) + b"!"),
    }


def config_walk_seeds():
    def seed(w_value, w_length, in_length, content):
        return struct.pack(">HHH", w_value, w_length, in_length) + content
    testdev, printer = node("testdev"), node("printer")
    return {
        "config0_header": seed(0x0200, 9, 9, testdev),
        "config0_whole": seed(0x0200, 255, 255, testdev),
        "config1_whole": seed(0x0201, 255, 255, testdev),
        "config0_short": seed(0x0200, 4, 64, printer),
        "config0_nothing": seed(0x0200, 0, 0, printer),
        "config_beyond": seed(0x0202, 255, 255, testdev),
        "device": seed(0x0100, 64, 64, printer),
        "string": seed(0x0302, 255, 255, printer),
        "video": seed(0x0200, 1024, 1024, node("video")),
    }


def session_file(slots):
    """A session file: slots maps a slot number to (key, level, lastUse, created, kind)."""
    image = struct.pack("<II", 0x00010030, 0)
    for i in range(17):
        if i in slots:
            key, level, last, created, kind = slots[i]
            image += key.ljust(20, b"\0")[:20] + struct.pack("<iqq4si", level, last, created,
                                                            b"\0" * 4, kind)
        else:
            image += bytes(44) + struct.pack("<i", -1)
    return image


def web_session_seeds():
    user, admin = b"3pXfu7BiC8oaLokD", b"KE2xb5UjfjH3dnAe"
    sound = session_file({0: (user, 2, -500, -90000, 2), 5: (admin, 3, 0, -100, 3)})
    damaged = session_file({0: (b"3pXfu7Bi<8oaLokD", 2, -5, -5, 2), 1: (user + b"X", 2, -5, -5, 2),
                            2: (admin, 3, -5, -5, 2), 3: (b"AAAAAAAAAAAAAAAA", 2, 7, -5, 2),
                            4: (b"BBBBBBBBBBBBBBBB", 4, -5, -5, 4),
                            16: (b"CCCCCCCCCCCCCCCC", 4, 0, 0, 4)})

    def seed(image, *cookies):
        return struct.pack("<H", len(image)) + image + b"\n".join(cookies)

    u, a = b"SessKey=" + user, b"SessKey=" + admin
    return {
        "sound_file": seed(sound, u, a, b"x" + a, b"a=1; b=2; " + u, b"SessKeys=" + user,
                           b"a=SessKey; " + a, b"!" + a, a),
        "short_key": seed(sound, u[:-1], b"SessKey=", b"SessKey", u[:-1] + b"\0" + b"D"),
        "damaged_file": seed(damaged, b"SessKey=AAAAAAAAAAAAAAAA", b"SessKey=CCCCCCCCCCCCCCCC", a),
        "short_file": seed(sound[:823], u),
        "foreign_format": seed(b"\x31" + sound[1:], u),
        "expired": seed(session_file({7: (user, 2, -60101, -60101, 2)}), u),
    }


def main():
    write_corpora((("usb_session", session_seeds()), ("usb_keyblock", keyblock_seeds()),
                   ("usb_config_walk", config_walk_seeds()),
                   ("web_session", web_session_seeds())))


if __name__ == "__main__":
    main()
