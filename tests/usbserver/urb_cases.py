#!/usr/bin/env python3
"""Cases of the URB engine and the control requests, run from the sandbox's peer
namespace against the program at 192.0.2.10 through tools/usbproto.py.

    urb_cases.py --root APPLIANCE_ROOT CASE

The simulated USB host is driven through its control socket under the
appliance root (plug, feed, stall, inject, the device log). Each case takes a
freshly enumerated device, so nothing an earlier case left (data, halts,
injections) reaches it. A failed check raises; the exit code is then 1.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import time

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
import usbctl  # noqa: E402
import usbproto as up  # noqa: E402

HOST = "192.0.2.10"
ROOT = None
TESTDEV = ("testdev", 0x5A08, 0x8008)
PRINTER = ("printer", 0x5A01, 0x1001)
KEYBOARD = ("keyboard", 0x5A03, 0x3003)
ENOMEM, EINVAL, EPIPE, ECONNRESET = 12, 22, 32, 104

_ids = iter(range(100, 1 << 30))


def rid():
    return next(_ids)


# ---------------------------------------------------------------- the simulated host

def sim(*args):
    text = usbctl.request(ROOT, " ".join(str(a) for a in args))
    assert not text.startswith("error:"), f"sim {args}: {text}"
    return text


def log(name):
    """The device log's operations, without their sequence numbers."""
    return [line.split(" ", 1)[1] for line in sim("log", name).splitlines() if " " in line]


def wait_log(name, pred, what, timeout=5.0):
    end = time.monotonic() + timeout
    while True:
        lines = log(name)
        if pred(lines):
            return lines
        assert time.monotonic() < end, f"device log never showed {what}: {lines}"
        time.sleep(0.02)


def count(lines, prefix):
    return sum(1 for line in lines if line.startswith(prefix))


def variant(base, name, vid, pid, devpath, edit=None):
    """A copy of a fixture under another name, ids and place; edit(lines) may change its
    descriptor lines further."""
    devices = os.path.join(ROOT, "sim", "usb", "devices")
    folder = os.path.join(devices, name)
    if not os.path.isdir(folder):
        shutil.copytree(os.path.join(devices, base), folder)
        with open(os.path.join(folder, "descriptors.hex")) as f:
            lines = f.read().splitlines()
        data = [line for line in lines if line.split("#")[0].strip()]
        first = data[0].split("#")[0].split()
        first[8:12] = [f"{vid & 0xff:02x}", f"{vid >> 8:02x}", f"{pid & 0xff:02x}", f"{pid >> 8:02x}"]
        lines[lines.index(data[0])] = " ".join(first)
        if edit:
            lines = edit(lines)
        with open(os.path.join(folder, "descriptors.hex"), "w") as f:
            f.write("\n".join(lines) + "\n")
        with open(os.path.join(folder, "sysfs", "idVendor"), "w") as f:
            f.write(f"{vid:04x}\n")
        with open(os.path.join(folder, "sysfs", "idProduct"), "w") as f:
            f.write(f"{pid:04x}\n")
        with open(os.path.join(folder, "fixture.conf")) as f:
            conf = [line for line in f.read().splitlines() if not line.startswith(("devpath", "power"))]
        with open(os.path.join(folder, "fixture.conf"), "w") as f:
            f.write("\n".join(conf + [f"devpath {devpath}"]) + "\n")
    if name not in sim("list"):
        sim("plug", name)
    return (name, vid, pid)


# ---------------------------------------------------------------- the protocol

def client():
    return up.Client(HOST, timeout=10)


def message(c, timeout=10):
    m = c.read(timeout)
    assert m is not None, "no message came"
    return m


def quiet(c, seconds=0.4):
    m = c.read(seconds)
    assert m is None, f"unexpected message: {m}"


def reply(c, req):
    c.send(req)
    m = message(c)
    assert isinstance(m, up.Reply), f"a notice instead of a reply: {m}"
    return m


def check(m, command, reqid, status=0, code=0, payload=None):
    assert isinstance(m, up.Reply), f"not a reply: {m}"
    got = (hex(m.command), m.request_id, m.status, m.code)
    assert got == (hex(command), reqid, status, code), f"got {got}, want {(hex(command), reqid, status, code)}"
    if payload is not None:
        assert m.payload == payload, f"payload {m.payload[:64].hex()} ({len(m.payload)}), want {payload[:64].hex()} ({len(payload)})"
    return m


def ping_ok(c):
    r = reply(c, up.ping(0xC0FFEE, reqid=rid()))
    assert r.request_command == up.CMD_PING and r.payload == (0xC0FFEE).to_bytes(4, "big"), r


def find(c, vid, pid):
    # A LIST that meets a rescan already under way takes that one's result, which may
    # predate a plug made just before: ask again for a moment.
    for _ in range(20):
        r = reply(c, up.list_ports(reqid=rid()))
        for d in r.decoded["devices"]:
            if (d["idVendor"], d["idProduct"]) == (vid, pid):
                return d["index"], d["port"]
        time.sleep(0.1)
    raise AssertionError(f"{vid:04x}:{pid:04x} is not listed")


def fresh(c, device=TESTDEV):
    """The device enumerated anew: its record, its log emptied."""
    name, vid, pid = device
    sim("reenum", name)
    # A rescan of the port table's own, so that LIST gives the new device and not the record of a
    # scan made before it (whose device node is gone).
    sim("table")
    idx, port = find(c, vid, pid)
    sim("log", name, "clear")
    return idx, port


def held(device=TESTDEV):
    """A client holding the freshly enumerated device."""
    c = client()
    idx, port = fresh(c, device)
    reqid = rid()
    check(reply(c, up.connect(idx, port, "urbtest", reqid=reqid)), up.REPLY + up.CMD_CONNECT, reqid)
    return c, idx, port


def fixture_bytes(name):
    """The node's content of a fixture: device descriptor, then the configurations."""
    with open(os.path.join(ROOT, "sim", "usb", "devices", name, "descriptors.hex")) as f:
        return bytes.fromhex(" ".join(line.split("#")[0] for line in f))


def bulk_in(c, i, p, ep, n, reqid, ttype=up.BULK):
    c.send(up.submit_urb(i, p, ep, ttype, n, b"", reqid=reqid))


def bulk_out(c, i, p, ep, data, reqid, ttype=up.BULK):
    c.send(up.submit_urb(i, p, ep, ttype, 0, data, reqid=reqid))


# ---------------------------------------------------------------- the cases

def case_bulk_loopback():
    c, i, p = held()
    data = bytes((k * 7 + 3) & 0xFF for k in range(200000))
    bulk_out(c, i, p, 0x01, data, 1)
    check(message(c), up.COMPLETION_FINAL, 1, payload=b"")
    bulk_out(c, i, p, 0x02, b"", 2)
    check(message(c), up.COMPLETION_FINAL, 2, payload=b"")
    bulk_in(c, i, p, 0x81, 200000, 3)
    back = b""
    for k in range(3):
        back += check(message(c), up.COMPLETION_PART, 3).payload
        assert len(back) == 65536 * (k + 1)
    back += check(message(c), up.COMPLETION_FINAL, 3).payload
    assert back == data, "the data came back changed"
    # Exactly the parts: 131072 bytes are one PART and one FINAL.
    data = os.urandom(131072)
    bulk_out(c, i, p, 0x01, data, 4)
    check(message(c), up.COMPLETION_FINAL, 4, payload=b"")
    bulk_in(c, i, p, 0x81, 131072, 5)
    back = check(message(c), up.COMPLETION_PART, 5).payload
    back += check(message(c), up.COMPLETION_FINAL, 5).payload
    assert back == data
    # A short first part ends the transfer.
    bulk_out(c, i, p, 0x01, b"s" * 1000, 6)
    check(message(c), up.COMPLETION_FINAL, 6)
    bulk_in(c, i, p, 0x81, 200000, 7)
    check(message(c), up.COMPLETION_FINAL, 7, payload=b"s" * 1000)
    quiet(c)
    lines = log("testdev")
    assert count(lines, "submit 01 bulk 65536") == 5 and count(lines, "submit 81 bulk") == 7, lines
    # A short later part ends it too, with the part submitted behind it cancelled: the next
    # transfer gets the device's next bytes.
    data = os.urandom(100000)
    bulk_out(c, i, p, 0x01, data, 8)
    check(message(c), up.COMPLETION_FINAL, 8)
    bulk_in(c, i, p, 0x81, 300000, 9)
    back = check(message(c), up.COMPLETION_PART, 9).payload
    back += check(message(c), up.COMPLETION_FINAL, 9).payload
    assert back == data
    bulk_out(c, i, p, 0x01, b"next", 10)
    check(message(c), up.COMPLETION_FINAL, 10)
    bulk_in(c, i, p, 0x81, 300000, 11)
    check(message(c), up.COMPLETION_FINAL, 11, payload=b"next")
    quiet(c)


def case_endpoint_queue():
    c, i, p = held()
    bulk_in(c, i, p, 0x81, 100, 10)
    bulk_in(c, i, p, 0x81, 100, 11)
    quiet(c, 0.5)
    bulk_in(c, i, p, 0x83, 8, 12, up.INTERRUPT)
    lines = wait_log("testdev", lambda l: count(l, "submit 83") == 1, "the IN on 0x83")
    assert count(lines, "submit 81") == 1, lines
    sim("feed", "testdev", "0x83", "01", "02", "03")
    check(message(c), up.COMPLETION_FINAL, 12, payload=bytes([1, 2, 3]))
    sim("feed", "testdev", "0x81", "aa", "bb")
    check(message(c), up.COMPLETION_FINAL, 10, payload=bytes([0xAA, 0xBB]))
    wait_log("testdev", lambda l: count(l, "submit 81") == 2, "the second IN on 0x81")
    sim("feed", "testdev", "0x81", "cc")
    check(message(c), up.COMPLETION_FINAL, 11, payload=bytes([0xCC]))
    quiet(c)


def case_cancel():
    c, i, p = held()
    # In flight: the cancel's reply, then the discarded request's final.
    bulk_in(c, i, p, 0x81, 64, 20)
    wait_log("testdev", lambda l: count(l, "submit 81") == 1, "the IN")
    c.send(up.cancel_urb(20, reqid=21))
    check(message(c), up.REPLY + up.CMD_CANCEL_URB, 21)
    check(message(c), up.COMPLETION_FINAL, 20, up.ST_ERROR, -ECONNRESET)
    # Queued: aborted at once, and never started.
    bulk_in(c, i, p, 0x81, 64, 22)
    bulk_in(c, i, p, 0x81, 64, 23)
    wait_log("testdev", lambda l: count(l, "submit 81") == 2, "the second IN")
    c.send(up.cancel_urb(23, reqid=24))
    got = {(m.command, m.request_id, m.status, m.code) for m in (message(c), message(c))}
    assert got == {(up.COMPLETION_FINAL, 23, up.ST_GONE, 32), (up.REPLY + up.CMD_CANCEL_URB, 24, 0, 0)}, got
    c.send(up.cancel_urb(22, reqid=25))
    check(message(c), up.REPLY + up.CMD_CANCEL_URB, 25)
    check(message(c), up.COMPLETION_FINAL, 22, up.ST_ERROR, -ECONNRESET)
    quiet(c)
    assert count(log("testdev"), "submit 81") == 2
    # An interrupt transfer completes with status 0 whatever its usbfs status.
    bulk_in(c, i, p, 0x83, 8, 26, up.INTERRUPT)
    wait_log("testdev", lambda l: count(l, "submit 83") == 1, "the interrupt IN")
    c.send(up.cancel_urb(26, reqid=27))
    check(message(c), up.REPLY + up.CMD_CANCEL_URB, 27)
    check(message(c), up.COMPLETION_FINAL, 26, payload=b"")
    # An unknown id: answered all the same.
    check(reply(c, up.cancel_urb(999, reqid=28)), up.REPLY + up.CMD_CANCEL_URB, 28)
    quiet(c)


def case_unlink():
    c, i, p = held()
    bulk_in(c, i, p, 0x81, 64, 30)
    bulk_in(c, i, p, 0x81, 64, 31)
    wait_log("testdev", lambda l: count(l, "submit 81") == 1, "the IN")
    other = client()
    check(reply(other, up.unlink_endpoint(i, p, 0x81, reqid=32)), up.REPLY + up.CMD_UNLINK_ENDPOINT, 32)
    got = {(m.request_id, m.status, m.code) for m in (message(c), message(c))}
    assert got == {(30, up.ST_ERROR, -ECONNRESET), (31, up.ST_GONE, 32)}, got
    quiet(other)
    quiet(c)
    # The holder's own unlink: the completions, then its reply.
    bulk_in(c, i, p, 0x81, 64, 33)
    bulk_in(c, i, p, 0x81, 64, 34)
    wait_log("testdev", lambda l: count(l, "submit 81") == 2, "the next IN")
    c.send(up.unlink_endpoint(i, p, 0x81, reqid=35))
    check(message(c), up.COMPLETION_FINAL, 34, up.ST_GONE, 32)
    check(message(c), up.REPLY + up.CMD_UNLINK_ENDPOINT, 35)
    check(message(c), up.COMPLETION_FINAL, 33, up.ST_ERROR, -ECONNRESET)
    quiet(c)
    assert count(log("testdev"), "submit 81") == 2
    # A record nobody holds.
    other2 = client()
    idx, port = fresh(other2, PRINTER)
    check(reply(other2, up.unlink_endpoint(idx, port, 0x82, reqid=36)),
          up.REPLY + up.CMD_UNLINK_ENDPOINT, 36, up.ST_ERROR, 71)


def case_stall():
    c, i, p = held()
    bulk_in(c, i, p, 0x81, 64, 40)
    bulk_in(c, i, p, 0x81, 64, 41)
    wait_log("testdev", lambda l: count(l, "submit 81") == 1, "the IN")
    sim("stall", "testdev", "0x81")
    check(message(c), up.COMPLETION_FINAL, 40, up.ST_ERROR, -EPIPE)
    check(message(c), up.COMPLETION_FINAL, 41, up.ST_ERROR, -EPIPE)
    check(reply(c, up.clear_halt(i, p, 0x81, reqid=42)), up.REPLY + up.CMD_CLEAR_HALT, 42)
    bulk_out(c, i, p, 0x01, b"again", 43)
    check(message(c), up.COMPLETION_FINAL, 43)
    bulk_in(c, i, p, 0x81, 64, 44)
    check(message(c), up.COMPLETION_FINAL, 44, payload=b"again")
    quiet(c)


def case_unplug():
    c, i, p = held()
    bulk_in(c, i, p, 0x81, 64, 50)
    wait_log("testdev", lambda l: count(l, "submit 81") == 1, "the IN")
    sim("unplug", "testdev")
    try:
        m = message(c)
        assert isinstance(m, up.Notice) and (m.command, m.index, m.port) == (up.CMD_PORT_GONE, i, p), m
        ping_ok(c)
        quiet(c)
    finally:
        sim("plug", "testdev")


def case_isochronous():
    c, i, p = held()
    check(reply(c, up.control(i, p, 0x01, 11, 1, 1, 0, reqid=60)), up.COMPLETION_FINAL, 60)
    assert "setinterface 1 1" in log("testdev")
    sim("inject", "testdev", "iso:84:1", "EXDEV")
    c.send(up.submit_urb(i, p, 0x84, up.ISO, 576, packets=[192, 192, 192], reqid=61, tag=7))
    m = check(message(c), up.COMPLETION_FINAL, 61)
    assert m.tag_word == 0x307, hex(m.tag_word)
    assert len(m.payload) == 432, len(m.payload)
    assert m.payload[:48] == bytes.fromhex(
        "00000000 00000000 c0000000 78563412 eeffffff c0000000 00000000 78563412"
        " 00000000 c0000000 c0000000 78563412"), m.payload[:48].hex()
    # The source counts its bytes: packet 1 took none.
    assert m.payload[48:] == bytes(k & 0xFF for k in range(384))
    # An isochronous OUT: the packet count in the tag word, no payload.
    c.send(up.submit_urb(i, p, 0x04, up.ISO, 0, b"o" * 300, packets=[100, 100, 100], reqid=62, tag=3))
    m = check(message(c), up.COMPLETION_FINAL, 62, payload=b"")
    assert m.tag_word == 0x303, hex(m.tag_word)
    quiet(c)


def case_non_holder():
    c = client()
    i, p = fresh(c)
    r = reply(c, up.control(i, p, 0x80, 6, 0x100, 0, 64, in_length=64, reqid=70))
    check(r, up.COMPLETION_FINAL, 70, payload=fixture_bytes("testdev")[:18])
    assert log("testdev") == [], "the device descriptor came from the device"
    check(reply(c, up.control(i, p, 0xC0, 1, 0, 0, 5, reqid=71)), up.COMPLETION_FINAL, 71, up.ST_ERROR, 1)
    assert log("testdev") == ["open ro", "close"], log("testdev")
    check(reply(c, up.control(i, p, 0xA1, 1, 0, 0, 8, reqid=72)), up.COMPLETION_FINAL, 72, up.ST_REFUSED, 12)
    for ep, ttype, packets, reqid in ((0x01, up.BULK, None, 73), (0x03, up.INTERRUPT, None, 74),
                                      (0x04, up.ISO, [10, 10, 10], 75), (0x04, up.ISO, [1] * 200, 76)):
        c.send(up.submit_urb(i, p, ep, ttype, 0, b"d" * 300, packets=packets, reqid=reqid))
        check(message(c), up.COMPLETION_FINAL, reqid, up.ST_REFUSED, 12)
        ping_ok(c)
    # The configuration descriptor, read from the node.
    r = reply(c, up.control(i, p, 0x80, 6, 0x200, 0, 255, reqid=77))
    check(r, up.COMPLETION_FINAL, 77)
    assert len(r.payload) == 92 and r.payload[:4] == bytes([9, 2, 0x5C, 0]), r.payload.hex()
    assert count(log("testdev"), "control") == 0


def case_holder_control():
    c, i, p = held(PRINTER)
    check(reply(c, up.control(i, p, 0x80, 6, 0x305, 0x409, 255, reqid=80)), up.COMPLETION_FINAL, 80,
          payload=bytes([2, 3]))
    c, i, p = held()
    node = fixture_bytes("testdev")
    first, second = node[18:18 + 92], node[18 + 92:]
    check(reply(c, up.control(i, p, 0x80, 6, 0x200, 0, 9, reqid=81)), up.COMPLETION_FINAL, 81, payload=first[:9])
    check(reply(c, up.control(i, p, 0x80, 6, 0x200, 0, 255, reqid=82)), up.COMPLETION_FINAL, 82, payload=first)
    check(reply(c, up.control(i, p, 0x80, 6, 0x201, 0, 255, reqid=83)), up.COMPLETION_FINAL, 83, payload=second)
    check(reply(c, up.control(i, p, 0x80, 6, 0x201, 0, 4, reqid=183)), up.COMPLETION_FINAL, 183,
          payload=second[:4])
    # Past the configurations: beyond the count refused, at the count the walk finds nothing.
    check(reply(c, up.control(i, p, 0x80, 6, 0x203, 0, 255, reqid=84)), up.COMPLETION_FINAL, 84,
          up.ST_ERROR, 53)
    check(reply(c, up.control(i, p, 0x80, 6, 0x202, 0, 255, reqid=85)), up.COMPLETION_FINAL, 85,
          up.ST_REFUSED, 12)
    assert count(log("testdev"), "control") == 0
    # SET_INTERFACE and CLEAR_FEATURE(ENDPOINT_HALT) become their usbfs calls.
    check(reply(c, up.control(i, p, 0x01, 11, 1, 1, 0, reqid=86)), up.COMPLETION_FINAL, 86)
    check(reply(c, up.control(i, p, 0x02, 1, 0, 0x81, 0, reqid=87)), up.COMPLETION_FINAL, 87)
    lines = log("testdev")
    assert "setinterface 1 1" in lines and "clearhalt 81" in lines, lines
    sim("inject", "testdev", "setinterface", "EINVAL")
    sim("inject", "testdev", "clearhalt", "EIO")
    check(reply(c, up.control(i, p, 0x01, 11, 0, 1, 0, reqid=88)), up.COMPLETION_FINAL, 88, up.ST_REFUSED, 53)
    check(reply(c, up.control(i, p, 0x02, 1, 0, 0x81, 0, reqid=89)), up.COMPLETION_FINAL, 89, up.ST_REFUSED, 53)
    # Anything else goes to the device: GET_STATUS, and a request it stalls.
    check(reply(c, up.control(i, p, 0x80, 0, 0, 0, 2, reqid=90)), up.COMPLETION_FINAL, 90, payload=b"\0\0")
    check(reply(c, up.control(i, p, 0xC0, 9, 0, 0, 4, reqid=91)), up.COMPLETION_FINAL, 91, up.ST_ERROR, EPIPE)
    # The control data: an IN length above wLength is fine; OUT bytes past 65535 are dropped.
    check(reply(c, up.control(i, p, 0x40, 1, 0, 0, 5, b"hello" + b"z" * 70000, reqid=92)),
          up.COMPLETION_FINAL, 92, payload=b"")
    check(reply(c, up.control(i, p, 0xC0, 1, 0, 0, 5, in_length=64, reqid=93)), up.COMPLETION_FINAL, 93,
          payload=b"hello")
    assert "control 40 01 0000 0000 5 -> 5" in log("testdev")
    ping_ok(c)


def case_quirks():
    # 0529:0001: a control transfer that times out is followed by a reset.
    dongle = variant("printer", "dongle", 0x0529, 0x0001, "1.8")
    c, i, p = held(dongle)
    sim("inject", "dongle", "control", "ETIMEDOUT")
    check(reply(c, up.control(i, p, 0xC0, 1, 0, 0, 5, reqid=100)), up.COMPLETION_FINAL, 100, up.ST_ERROR, 110)
    lines = log("dongle")
    assert lines[-1] == "reset", lines
    # 110a:1151: configurations other than 0 come from the device.
    scanner = variant("testdev", "scanner", 0x110A, 0x1151, "1.9")
    c, i, p = held(scanner)
    r = reply(c, up.control(i, p, 0x80, 6, 0x201, 0, 255, reqid=101))
    check(r, up.COMPLETION_FINAL, 101)
    assert len(r.payload) == 32, r.payload.hex()
    assert "control 80 06 0201 0000 255 -> 32" in log("scanner")
    # At the configuration count the device answers, and nothing is stored past the table.
    check(reply(c, up.control(i, p, 0x80, 6, 0x202, 0, 255, reqid=102)), up.COMPLETION_FINAL, 102,
          up.ST_ERROR, EPIPE)
    r = reply(c, up.control(i, p, 0x80, 6, 0x201, 0, 4, reqid=103))
    check(r, up.COMPLETION_FINAL, 103, payload=bytes.fromhex("09022000"))
    ping_ok(c)
    other = client()
    check(reply(other, up.control(i, p, 0x80, 6, 0x201, 0, 255, reqid=104)), up.COMPLETION_FINAL, 104,
          up.ST_REFUSED, 12)


def case_bad_configuration():
    # A configuration whose wTotalLength is below its own header: the walk over the
    # node ends as a failed read does, whatever index is asked.
    def short_total(lines):
        return [line.replace("09 02 5c 00", "09 02 05 00") for line in lines]
    odd = variant("testdev", "odd", 0x5A09, 0x9009, "1.10", short_total)
    c, i, p = held(odd)
    for reqid, index in ((120, 0), (121, 1)):
        check(reply(c, up.control(i, p, 0x80, 6, 0x200 + index, 0, 255, reqid=reqid)), up.COMPLETION_FINAL,
              reqid, up.ST_REFUSED, 12)
    assert count(log("odd"), "open ro") == 2 and count(log("odd"), "close") == 2, log("odd")
    ping_ok(c)


def case_failure_mid_transfer():
    sim("switch", "memlimit", 300000)
    try:
        # Another client's interrupt IN holds 200000 bytes of the usbfs memory.
        b, bi, bp = held(KEYBOARD)
        bulk_in(b, bi, bp, 0x81, 200000, 130, up.INTERRUPT)
        wait_log("keyboard", lambda l: count(l, "submit 81") == 1, "the keyboard's IN")
        # Part 0 stays in the kernel, part 1 finds no memory: one final, at once.
        c, i, p = held()
        sim("pause", "testdev", "0x02")
        bulk_out(c, i, p, 0x02, os.urandom(200000), 131)
        check(message(c), up.COMPLETION_FINAL, 131, up.ST_ERROR, -ENOMEM)
        ping_ok(c)
        sim("resume", "testdev", "0x02")
        wait_log("testdev", lambda l: count(l, "complete 02") == 1, "part 0 back")
        quiet(c)
        lines = log("testdev")
        assert count(lines, "submit 02") == 1, lines
    finally:
        sim("switch", "memlimit", 16777216)


def case_short_out_data():
    c, i, p = held()
    # 100000 bytes announced, 70000 sent: the first part goes out, the second never.
    c.send(up.submit_urb(i, p, 0x02, up.BULK, 0, b"", reqid=140, out_length=100000) + os.urandom(70000))
    c.sock.shutdown(socket.SHUT_WR)
    assert c.wait_closed() == b"", "a reply came"
    lines = wait_log("testdev", lambda l: "reset" in l, "the session's end")
    assert count(lines, "submit 02 bulk 65536") == 1 and count(lines, "submit 02") == 1, lines


def case_dropped_by_another_session():
    c, i, p = held()
    bulk_in(c, i, p, 0x81, 64, 150)
    bulk_in(c, i, p, 0x81, 64, 151)
    wait_log("testdev", lambda l: count(l, "submit 81") == 1, "the IN")
    # Another client's DISCONNECT drops the requests in the holder's thread: no completion.
    other = client()
    check(reply(other, up.disconnect(i, p, reqid=152)), up.REPLY + up.CMD_DISCONNECT, 152)
    quiet(c)
    ping_ok(c)
    # Connected again, with requests, then taken over: notice 17 and nothing else.
    check(reply(c, up.connect(i, p, "again", reqid=153)), up.REPLY + up.CMD_CONNECT, 153)
    bulk_in(c, i, p, 0x81, 64, 154)
    bulk_in(c, i, p, 0x81, 64, 155)
    wait_log("testdev", lambda l: count(l, "submit 81") == 2, "the new IN")
    check(reply(other, up.connect(i, p, "other", reqid=156)), up.REPLY + up.CMD_CONNECT, 156)
    m = message(c)
    assert isinstance(m, up.Notice) and m.command == up.CMD_PORT_GONE, m
    ping_ok(c)
    quiet(c)
    # The new holder's transfers run.
    bulk_out(other, i, p, 0x01, b"mine", 157)
    check(message(other), up.COMPLETION_FINAL, 157)
    bulk_in(other, i, p, 0x81, 64, 158)
    check(message(other), up.COMPLETION_FINAL, 158, payload=b"mine")


def case_refusals():
    c, i, p = held()
    rows = [
        ("IN length of 2^31", up.submit_urb(i, p, 0x81, up.BULK, -2 ** 31, b"x" * 10), up.ST_ERROR, 19),
        ("OUT length of 2^31", up.submit_urb(i, p, 0x01, up.BULK, 0, b"", out_length=2 ** 31), up.ST_ERROR, 19),
        ("control OUT below 8", up.submit_urb(i, p, 0x00, up.CONTROL, 0, b"abc"), up.ST_ERROR, 71),
        ("transfer type 4", up.submit_urb(i, p, 0x01, 4, 0, b"y" * 20), up.ST_ERROR, EINVAL),
        ("no packets", up.submit_urb(i, p, 0x84, up.ISO, 576, b"", packets=[]), up.ST_ERROR, -EINVAL),
        ("129 packets", up.submit_urb(i, p, 0x04, up.ISO, 0, b"z" * 129, packets=[1] * 129), up.ST_ERROR,
         -EINVAL),
        ("packets past the length", up.submit_urb(i, p, 0x84, up.ISO, 100, b"", packets=[60, 60]),
         up.ST_ERROR, -EINVAL),
        ("no such record", up.submit_urb(39, 20, 0x01, up.BULK, 0, b"w" * 33), up.ST_ERROR, 19),
    ]
    for what, req, status, code in rows:
        reqid = rid()
        c.send(req[:8] + reqid.to_bytes(4, "big") + req[12:])
        m = message(c)
        assert (m.request_id, m.status, m.code) == (reqid, status, code), f"{what}: {m}"
        ping_ok(c)
    assert count(log("testdev"), "submit") == 0


def case_memory():
    sim("switch", "memlimit", 300000)
    try:
        c, i, p = held()
        # Below half the limit is the room for OUT in flight; all of it is delivered.
        bulk_out(c, i, p, 0x02, os.urandom(600000), 110)
        check(message(c), up.COMPLETION_FINAL, 110, payload=b"")
        lines = log("testdev")
        assert count(lines, "submit 02") == 10 and count(lines, "complete 02 ok") == 10, lines
        flight, peak, lengths = 0, 0, []
        for line in lines:
            words = line.split()
            if line.startswith("submit 02"):
                lengths.append(int(words[-1]))
                flight += lengths[-1]
            elif line.startswith("complete 02"):
                flight -= lengths.pop(0)
            peak = max(peak, flight)
        assert peak < 150000, f"{peak} bytes in flight: " + "\n".join(lines)
        # A single URB above the kernel's limit is refused as the kernel does.
        bulk_out(c, i, p, 0x03, b"i" * 400000, 111, up.INTERRUPT)
        check(message(c), up.COMPLETION_FINAL, 111, up.ST_ERROR, -ENOMEM)
        ping_ok(c)
    finally:
        sim("switch", "memlimit", 16777216)


def case_usb_client():
    c = client()
    i, p = find(c, *TESTDEV[1:])
    c.sock.close()
    out = subprocess.run(
        [sys.executable, os.path.join(TOOLS, "usb-client"), HOST, "connect", str(i), str(p), "me",
         "ctrl", str(i), str(p), "0x40", "1", "0", "0", "5", b"hello".hex(),
         "ctrl", str(i), str(p), "0xc0", "1", "0", "0", "5"],
        capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "hello" in out.stdout.splitlines()[-1], out.stdout


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    global ROOT
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("case", choices=sorted(CASES) + ["ready"])
    args = ap.parse_args()
    ROOT = args.root
    if args.case == "ready":
        find(client(), *TESTDEV[1:])
        return 0
    CASES[args.case]()
    return 0


if __name__ == "__main__":
    sys.exit(main())
