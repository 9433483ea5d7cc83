#!/usr/bin/env python3
"""The USB server against its clients: cases run in a sandbox's peer namespace.

    server_cases.py ROOT CASE

ROOT is the appliance root as this process reaches it (the simulated host's
control socket ROOT/sim/usb.sock, the GPIO journal ROOT/sim/gpio.log). Every
request goes through the protocol client tools/usbproto.py to 192.0.2.10.
Exit code 0 when the case holds; the reason otherwise.
"""
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import usbctl  # noqa: E402
import cases as frame  # noqa: E402
from cases import Failed, check, say  # noqa: E402,F401
import usbproto as up  # noqa: E402

HOST = "192.0.2.10"
ROOT = ""




# ---------------------------------------------------------------- the appliance's side

def control(line):
    """One command to the simulated host's control channel: its reply."""
    text = usbctl.request(ROOT, line)
    check(not text.startswith("error:"), f"{line}: {text.strip()}")
    return text


def device_log(name, clear=False):
    """The device's operation log without its sequence numbers."""
    text = control(f"log {name}" + (" clear" if clear else ""))
    return [line.split(" ", 1)[1] for line in text.splitlines() if " " in line]


def in_order(lines, wanted):
    """Whether the wanted lines occur in lines in that order."""
    at = 0
    for line in lines:
        if at < len(wanted) and line == wanted[at]:
            at += 1
    return at == len(wanted)


def journal():
    """The GPIO journal as (tick, text) pairs."""
    out = []
    with open(os.path.join(ROOT, "sim", "gpio.log")) as f:
        for line in f:
            tick, _, text = line.strip().partition(" ")
            if tick.isdigit():
                out.append((int(tick), text))
    return out


def power_cycles(line, since):
    """(off tick, on tick or None) of the power line's switchings after journal index since."""
    mask = f"{1 << line:#010x}"
    off = on = None
    for tick, text in journal()[since:]:
        if text == f"out off {mask}" and off is None:
            off = tick
        elif text == f"out on {mask}" and off is not None and on is None:
            on = tick
    return off, on


def wait_until(predicate, seconds, what):
    end = time.monotonic() + seconds
    while not predicate():
        check(time.monotonic() < end, f"waited {seconds} s for {what}")
        time.sleep(0.1)


def variant(base, name, vendor, product):
    """A copy of a device fixture with other ids (sysfs and device descriptor)."""
    devices = os.path.join(ROOT, "sim", "usb", "devices")
    target = os.path.join(devices, name)
    shutil.rmtree(target, ignore_errors=True)
    shutil.copytree(os.path.join(devices, base), target)
    with open(os.path.join(target, "sysfs", "idVendor"), "w") as f:
        f.write(f"{vendor:04x}\n")
    with open(os.path.join(target, "sysfs", "idProduct"), "w") as f:
        f.write(f"{product:04x}\n")
    words = []
    with open(os.path.join(target, "descriptors.hex")) as f:
        for line in f:
            words += line.split("#", 1)[0].split()
    words[8:12] = [f"{vendor & 0xff:02x}", f"{vendor >> 8:02x}",
                   f"{product & 0xff:02x}", f"{product >> 8:02x}"]
    with open(os.path.join(target, "descriptors.hex"), "w") as f:
        f.write(" ".join(words) + "\n")
    return name


# ---------------------------------------------------------------- the client's side

def client(tls=False, timeout=10.0):
    return up.Client(HOST, tls=tls, timeout=timeout)


class RecordSocket:
    """A TLS connection whose records the case puts on the wire itself: several in one
    segment, or one in pieces. A socket to up.Client."""

    def __init__(self, port=9443):
        self.raw = socket.create_connection((HOST, port), timeout=10)
        self.raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing)
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.raw.sendall(self.outgoing.read())
                self._feed()
        self.raw.sendall(self.outgoing.read())

    def _feed(self):
        data = self.raw.recv(65536)
        if data:
            self.incoming.write(data)
        else:
            self.incoming.write_eof()

    def records(self, *payloads):
        """The bytes of one record per payload, to be sent in the order they were made."""
        for payload in payloads:
            self.tls.write(payload)
        return self.outgoing.read()

    def send_pieces(self, *pieces):
        """Each piece its own segment, a moment apart, so that each comes to a read of its own."""
        for k, piece in enumerate(pieces):
            if k:
                time.sleep(0.3)
            self.raw.sendall(piece)

    def sendall(self, data):
        self.raw.sendall(self.records(data))

    def settimeout(self, timeout):
        self.raw.settimeout(timeout)

    def recv(self, n):
        while True:
            try:
                return self.tls.read(n)
            except ssl.SSLWantReadError:
                self._feed()
            except ssl.SSLZeroReturnError:
                return b""

    def close(self):
        self.raw.close()


def call(c, req, what):
    reply = c.call(req)
    check(reply is not None, f"no reply to {what}")
    return reply


def expect(reply, status, code, what):
    check((reply.status, reply.code) == (status, code),
          f"{what}: status {reply.status} code {reply.code}, not {status}/{code}")


def closed_silently(c, seconds=5.0, what="the session"):
    data = c.wait_closed(seconds)
    check(data is not None, f"{what} is still open")
    check(data == b"", f"{what} ended after {len(data)} bytes: {data.hex(' ')}")


def record_of(c, port):
    """The record index the device list shows for a port."""
    reply = call(c, up.list_ports(reqid=90), "LIST")
    for e in reply.decoded.get("devices", []):
        if e["port"] == port:
            return e["index"]
    raise Failed(f"port {port} is not listed")


def connect(c, index, port, reqid=1, name=b""):
    reply = call(c, up.connect(index, port, name, reqid=reqid), "CONNECT")
    expect(reply, up.ST_OK, 0, "CONNECT")


def hexbytes(text):
    return bytes.fromhex(text)


# ---------------------------------------------------------------- cases

def case_version_ping():
    """The version block exactly; PING echoes, also from a header split 10 + 6; a burst of
    requests, also over TLS in records longer than the server's input buffer, all answered;
    TLS records several to a segment, or in pieces."""
    c = client()
    c.send_raw(hexbytes("000001ff000000010000002a00000000"))
    raw = c.read_raw(30)
    check(raw == hexbytes("000000ff" "00001001" "0000002a" "00000006" "00000003" "00000003"
                          "006b" "0000" "00b4"), f"VERSION answered {raw.hex(' ')}")
    reply = call(c, up.ping(0xA1B2C3D4, reqid=7), "PING")
    check(reply.payload == hexbytes("a1b2c3d4"), f"PING echoed {reply.payload.hex()}")
    request = up.ping(0x01020304, reqid=8)
    c.send_raw(request[:10])
    time.sleep(0.5)
    c.send_raw(request[10:16])
    time.sleep(0.3)
    c.send_raw(request[16:])
    reply = c.reply(5)
    check(reply is not None and reply.request_id == 8 and reply.payload == hexbytes("01020304"),
          "a PING whose header came as 10 + 6 bytes was not answered")
    # Several requests in one segment are all answered, in order.
    c.send_raw(b"".join(up.ping(n, reqid=20 + n) for n in range(5)))
    for n in range(5):
        reply = c.reply(5)
        check(reply is not None and reply.request_id == 20 + n, f"PING {n} of one segment")
    c.close()
    # 1000 requests in one TLS write: records of 16 KiB, decrypted beyond the 8 KiB the
    # server takes at once, which its socket's readiness no longer shows.
    secure = client(tls=True)
    secure.send_raw(b"".join(up.ping(n, reqid=1000 + n) for n in range(1000)))
    for n in range(1000):
        reply = secure.reply(10)
        check(reply is not None and reply.request_id == 1000 + n and reply.payload == struct.pack(">I", n),
              f"PING {n} of the TLS burst")
    secure.close()
    # TLS records as the client puts them on the wire: two in one segment, a request across
    # two records, a record in two pieces, and three records whose last comes in pieces.
    wire = RecordSocket()
    secure = up.Client(HOST, sock=wire)

    def answered(ids, what):
        for reqid in ids:
            reply = secure.reply(5)
            check(reply is not None and reply.request_id == reqid and reply.payload == struct.pack(">I", reqid),
                  f"{what}: PING {reqid} was not answered")

    wire.send_pieces(wire.records(up.ping(2001, reqid=2001), up.ping(2002, reqid=2002)))
    answered([2001, 2002], "two records in one segment")
    across = up.ping(2004, reqid=2004)
    wire.send_pieces(wire.records(up.ping(2003, reqid=2003) + across[:10]), wire.records(across[10:]))
    answered([2003, 2004], "a request across two records")
    record = wire.records(up.ping(2005, reqid=2005))
    wire.send_pieces(record[:7], record[7:])
    answered([2005], "a record in two pieces")
    three = wire.records(*(up.ping(n, reqid=n) for n in (2006, 2007, 2008)))
    wire.send_pieces(three[:-5], three[-5:])
    answered([2006, 2007, 2008], "three records, the last in two pieces")
    secure.close()


def case_edge_table():
    """LIST bodies and command codes that keep the session, and those that end it."""
    lists_then_ping = [
        ("LIST with body length 0", up.list_ports(reqid=1)),
        ("LIST with 600 bytes", up.list_ports(bytes(600), reqid=1)),
        ("LIST with 65536 bytes", up.list_ports(bytes(65536), reqid=1)),
    ]
    for what, req in lists_then_ping:
        c = client()
        c.send_raw(req)
        reply = c.reply()
        check(reply is not None and reply.status == up.ST_OK and "devices" in reply.decoded,
              f"{what}: no device list")
        reply = call(c, up.ping(5, reqid=2), "PING")
        check(reply.request_id == 2, f"{what}: the stream is out of step")
        c.close()
        say(f"ok: {what}")
    ends_silently = [
        ("a key block with a wrong magic", up.list_ports(b"KOX\x00", reqid=1)),
        ("a key block whose length is not 4 + count x 12",
         up.list_ports(b"KOR\x01" + bytes(11), reqid=1)),
        ("a SHA-1 key block whose length is not 4 + count x 22",
         up.list_ports(b"KOr\x01" + bytes(12), reqid=1)),
        ("a LIST body above 64 KiB", up.list_ports(length=65537, reqid=1)),
        ("command 10", up.request(10, reqid=1)),
        ("command 0", up.request(0, reqid=1)),
        ("command 30", up.request(30, reqid=1)),
    ]
    for what, req in ends_silently:
        c = client()
        c.send_raw(req)
        closed_silently(c, what=what)
        c.close()
        say(f"ok: {what}")
    # Commands 3, 7, 18 and 20: no byte, and the session goes on.
    c = client()
    for code in (3, 7, 18, 20):
        c.send_raw(up.request(code, reqid=40 + code))
    reply = call(c, up.ping(6, reqid=50), "PING")
    check(reply.request_id == 50, f"a reply to an ignored command came first: {reply}")
    check(c.read(0.5) is None, "bytes after the PING")
    c.close()
    say("ok: commands 3, 7, 18, 20")
    # Without devices the list is 00 00 00.
    control("unplug hub-internal")
    c = client()
    reply = call(c, up.list_ports(reqid=60), "LIST")
    check(reply.payload == b"\x00\x00\x00", f"empty list: {reply.payload.hex(' ')}")
    c.close()
    say("ok: no devices")


def read_sysfs(name, attribute):
    with open(os.path.join(ROOT, "sim", "usb", "devices", name, "sysfs", attribute)) as f:
        return f.read().strip()


def case_list_default():
    """The default fixture's ports with the descriptor words big-endian; no port 0."""
    # A device whose place gives port number 0 is a record, but never listed.
    control("plug printer name=portzero bus=2 devpath=1")
    c = client()
    reply = call(c, up.list_ports(reqid=1), "LIST")
    devices = reply.decoded["devices"]
    table = control("table")
    check(re.search(r"state 2 port 0 bus 2", table), f"no record with port 0:\n{table}")
    names = {"printer": 1, "storage": 2, "keyboard": 3, "composite": 4, "nostrings": 5,
             "video": 6, "testdev": 7}
    check(sorted(e["port"] for e in devices) == sorted(names.values()),
          f"listed ports {[e['port'] for e in devices]}")
    by_port = {e["port"]: e for e in devices}
    for name, port in names.items():
        e = by_port[port]
        check(e["idVendor"] == int(read_sysfs(name, "idVendor"), 16), f"{name}: idVendor")
        check(e["idProduct"] == int(read_sysfs(name, "idProduct"), 16), f"{name}: idProduct")
        check(e["bcdDevice"] == int(read_sysfs(name, "bcdDevice"), 16), f"{name}: bcdDevice")
        major, minor = read_sysfs(name, "version").split(".")
        check(e["bcdUSB"] == int(major) << 8 | int(minor[:2], 16), f"{name}: bcdUSB")
        check(e["bLength"] == 18 and e["bDescriptorType"] == 1, f"{name}: descriptor")
    # The printer's entry byte by byte: 0200, 5a01, 1001, 0100 big-endian.
    raw = reply.payload[3:]
    entry = next(raw[i:i + 22] for i in range(0, len(raw), 22) if raw[i + 1] == 1)
    check(entry[4:] == hexbytes("1201020000000040" "5a011001" "0100" "010203" "01"),
          f"printer entry {entry.hex(' ')}")
    c.close()
    # The command line shows the same ports.
    shown = subprocess.run([sys.executable, os.path.join(HERE, "..", "..", "tools", "usb-client"),
                            HOST, "list"], capture_output=True, text=True, timeout=30).stdout
    ports = sorted(int(p) for p in re.findall(r"record \d+ port (\d+) ", shown))
    check(ports == sorted(names.values()), f"usb-client list:\n{shown}")
    check("5a01:1001 bcdUSB 0200 bcdDevice 0100" in shown, f"usb-client list:\n{shown}")


def case_connect_info():
    """CONNECT, the connected map, the port info, and a second client's take-over."""
    first = client()
    index = record_of(first, 1)
    device_log("printer", clear=True)
    connect(first, index, 1, name=b"first")
    reply = call(first, up.get_connected(reqid=2), "GET_CONNECTED")
    check(reply.decoded["map"] == 1 << index, f"connected map {reply.decoded['map']:#x}")
    first.send_raw(up.get_port_info(index, 1, reqid=3))
    # The flag word, the owner's address block and the name part of usb_owner_.
    raw = first.read_raw(24 + 13 + 6)
    check(raw[24:] == hexbytes("0000000103040000" "00c0000201") + b"first ",
          f"port info {raw.hex(' ')}")
    check(raw[12:16] == hexbytes("00000013"), "port info length")
    second = client()
    reply = call(second, up.connect(index, 1, b"second", reqid=1), "the second CONNECT")
    expect(reply, up.ST_OK, 0, "the second CONNECT")
    notice = first.read_raw(18, 5)
    check(notice == hexbytes("00000001000000110000000000000002") + bytes([index, 1]),
          f"the first client's notice {notice.hex(' ')}")
    # The old holder closed the node before the new one opened it.
    log = device_log("printer")
    check(in_order(log, ["open rw", "close", "open rw"]), f"device log {log}")
    reply = call(second, up.get_connected(reqid=2), "GET_CONNECTED")
    check(reply.decoded["map"] == 1 << index, "the port is still connected")
    first.close()
    second.close()


# The DISCONNECT table. A row: the device's ids, the port reset's injected result, whether
# USBDEVFS_RESET fails, the power-off ticks (0: none), the steps of the device log, and the
# reply's status and code.
def row(vendor, product, injected=None, reset_fails=False, ticks=0, steps=(), answer=(0, 0)):
    return {"vendor": vendor, "product": product, "injected": injected,
            "reset_fails": reset_fails, "ticks": ticks, "steps": list(steps), "answer": answer}


def disconnect_rows(with_power):
    rows = {
        "cycle-1235": row(0x04b4, 0x1235, ticks=400, steps=["close"]),
        "portreset-ok": row(0x5a01, 0x1001, steps=["port-reset", "close"]),
        "enodev": row(0x5a01, 0x1001, "ENODEV",
                      steps=["port-reset -> ENODEV (injected)", "close"]),
    }
    for name, vendor, product, injected in (("enodev-8086", 0x5a01, 0x8086, "ENODEV"),
                                            ("enodev-1139", 0x1139, 0x1001, "ENODEV"),
                                            ("enotty", 0x5a01, 0x1001, "ENOTTY")):
        step = f"port-reset -> {injected} (injected)"
        if with_power:
            rows[name] = row(vendor, product, injected, ticks=100, steps=[step, "close"])
        else:
            rows[name] = row(vendor, product, injected, steps=[step, "reset", "close"])
            rows[name + "-resetfails"] = row(vendor, product, injected, reset_fails=True,
                                             steps=[step, "reset -> EIO (injected)", "close"],
                                             answer=(3, 5))
    return rows


def case_disconnect_table(with_power):
    """DISCONNECT: port reset, its fallbacks and the power cycles, by device and model."""
    for name, r in disconnect_rows(with_power).items():
        device = variant("printer", "dev-" + name, r["vendor"], r["product"])
        # On port 1 but on no power line: a power cycle of the port leaves it
        # plugged, so its log stays readable.
        control(f"plug {device} power=-1")
        c = client()
        index = record_of(c, 1)
        connect(c, index, 1)
        device_log(device, clear=True)
        if r["injected"]:
            control(f"inject {device} portreset {r['injected']}")
        if r["reset_fails"]:
            control(f"inject {device} reset EIO")
        since = len(journal())
        reply = call(c, up.disconnect(index, 1, reqid=5), "DISCONNECT")
        expect(reply, *r["answer"], f"{name}: DISCONNECT")
        log = device_log(device)
        check(in_order(log, r["steps"]), f"{name}: device log {log}, not {r['steps']}")
        tried = [line.split(" ")[0] for line in log]
        check(("port-reset" in tried) == any(s.startswith("port-reset") for s in r["steps"]),
              f"{name}: port reset {log}")
        check(("reset" in tried) == any(s.startswith("reset") for s in r["steps"]),
              f"{name}: USB reset {log}")
        if r["ticks"]:
            wait_until(lambda: power_cycles(0, since)[1] is not None, r["ticks"] / 100 + 5,
                       f"{name}: power back on")
            off, on = power_cycles(0, since)
            check(on - off >= r["ticks"], f"{name}: power on {on - off} ticks after off")
        else:
            check(power_cycles(0, since)[0] is None, f"{name}: the port's power went off")
        c.close()
        # Its record is cleared after the grace period: small tables do not fill up.
        control(f"unplug {device}")
        wait_until(lambda: "state 1 " not in control("table"), 5, f"{name}: the record cleared")
        say(f"ok: {name}: {r['answer']}, {r['steps']}, power {r['ticks']}")


def case_disconnect_power():
    case_disconnect_table(True)


def case_disconnect_nopower():
    case_disconnect_table(False)


def case_release_and_configure():
    """The web release's notice and the watchdog's reset; a refused configuration."""
    c = client()
    index = record_of(c, 1)
    connect(c, index, 1)
    device_log("printer", clear=True)
    control("release 1")
    notice = c.read_raw(18, 5)
    check(notice == hexbytes("00000001000000130000000000000002") + bytes([index, 1]),
          f"release notice {notice.hex(' ')}")
    wait_until(lambda: in_order(device_log("printer"), ["reset", "close"]), 5,
               "the watchdog's reset and close")
    reply = call(c, up.get_connected(reqid=3), "GET_CONNECTED")
    check(reply.decoded["map"] == 1 << index, "the released record still shows connected")
    c.close()
    # A configuration the device refuses: 3/errno, then the watchdog's reset.
    c = client()
    index = record_of(c, 7)
    connect(c, index, 7)
    device_log("testdev", clear=True)
    control("inject testdev setconfig EIO")
    reply = call(c, up.configure(index, 7, 1, reqid=4), "CONFIGURE")
    expect(reply, up.ST_ERROR, 5, "CONFIGURE")
    wait_until(lambda: in_order(device_log("testdev"), ["setconfig 1 -> EIO (injected)", "reset"]),
               5, "the watchdog's reset after the refused configuration")
    c.close()


def case_two_ports():
    """A client that holds two ports: closing it resets both; both connect again."""
    c = client()
    printer, storage = record_of(c, 1), record_of(c, 2)
    connect(c, printer, 1, reqid=1)
    connect(c, storage, 2, reqid=2)
    device_log("printer", clear=True)
    device_log("storage", clear=True)
    c.close()
    for name in ("printer", "storage"):
        wait_until(lambda: in_order(device_log(name), ["reset", "close"]), 5, f"{name} reset")
    c = client()
    connect(c, printer, 1, reqid=1)
    connect(c, storage, 2, reqid=2)
    reply = call(c, up.get_connected(reqid=3), "GET_CONNECTED")
    check(reply.decoded["map"] == (1 << printer) | (1 << storage), "both connected again")
    c.close()


def case_heartbeat_two():
    """zem_heartbeat 2: silence ends the session after 200 ticks, requests keep it."""
    silent = client()
    start = time.monotonic()
    busy = client()
    for n in range(5):
        time.sleep(1)
        call(busy, up.get_connected(reqid=n + 1), "GET_CONNECTED")
    data = silent.wait_closed(5)
    check(data == b"", f"the silent client was not dropped ({data})")
    check(time.monotonic() - start >= 2.0, "dropped before 200 ticks")
    reply = call(busy, up.get_connected(reqid=9), "GET_CONNECTED after 5 s")
    check(reply.status == up.ST_OK, "the busy client is served")
    busy.close()


def case_heartbeat_zero():
    """zem_heartbeat 0: a silent client is never dropped."""
    c = client()
    time.sleep(5)
    reply = call(c, up.get_connected(reqid=1), "GET_CONNECTED after 5 s of silence")
    check(reply.status == up.ST_OK, "served")
    c.close()


def case_sessions():
    """61 sessions are served, a 62nd is closed at once; a silent TLS peer delays nobody."""
    clients = []
    for n in range(61):
        c = client()
        call(c, up.capabilities(reqid=n + 1), f"CAPABILITIES of client {n + 1}")
        clients.append(c)
    extra = client()
    closed_silently(extra, what="the 62nd session")
    extra.close()
    clients.pop().close()
    served = False
    end = time.monotonic() + 10
    while not served and time.monotonic() < end:
        c = client()
        try:
            c.send(up.capabilities(reqid=1))
            served = c.reply(2) is not None
        except up.Closed:
            time.sleep(0.2)
        c.close()
    check(served, "no new session after one closed")
    for c in clients:
        c.close()
    say("ok: 61 sessions")
    # A TCP connection to the TLS port that never says anything.
    silent = socket.create_connection((HOST, 9443), timeout=5)
    time.sleep(0.5)
    plain = client()
    call(plain, up.capabilities(reqid=1), "CAPABILITIES over plain TCP")
    plain.close()
    secure = client(tls=True)
    call(secure, up.capabilities(reqid=1), "CAPABILITIES over TLS")
    secure.close()
    silent.setblocking(False)
    try:
        data = silent.recv(1)
        raise Failed(f"the silent TLS peer was dropped before the others were served ({data})")
    except BlockingIOError:
        pass
    silent.close()


def case_reopen():
    """Served on both ports after the listeners were rebuilt (message 0x4000)."""
    control("post UsbSrvd 0x4000")
    time.sleep(0.5)
    for tls in (False, True):
        c = client(tls=tls)
        reply = call(c, up.capabilities(reqid=1), "CAPABILITIES")
        check(reply.status == up.ST_OK, "served")
        c.close()


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main(argv, cases=CASES, doc=__doc__):
    """Runs the case argv[1] of cases against the appliance root argv[0]."""
    def set_root(root):
        global ROOT
        ROOT = root
    return frame.main(argv, cases, doc, set_root, (up.Closed, up.ProtocolError, ssl.SSLError,
                                                   subprocess.CalledProcessError))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
