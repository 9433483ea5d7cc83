#!/usr/bin/env python3
"""Port access rules, port status parameters, LEDs and events: cases run in a
sandbox's peer namespace.

    access_cases.py ROOT CASE

ROOT is the appliance root as this process reaches it. Requests go through the
protocol client tools/usbproto.py; what the program shows outside the protocol
is read through the simulated host's control channel (param, usage, events,
relay clear), the device logs and the GPIO journal. Exit code 0 when the case
holds; the reason otherwise.
"""
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import server_cases as sc  # noqa: E402
from server_cases import (Failed, call, check, control, device_log, expect,  # noqa: E402
                          hexbytes, in_order, journal, power_cycles, record_of, say, up,
                          variant, wait_until)

LAN = "192.0.2.10"
LAN6 = "2001:db8::10"
VLAN = "198.51.100.10"   # the appliance's address on VLAN entry 2 (id 7)
PEER_BLOCK = hexbytes("0304000000c0000201")  # {3, 4, 0, 0, 0, 192.0.2.1}
PRINTER = ("Northwind Printing", "Inkline 200", "NW2000123")
STORAGE = ("Fernwood", "Vault 64", "FW0000000042")
NO_OWNER = "-?-"         # what Notify stores for an event without owner text


# ---------------------------------------------------------------- the appliance's side

def connect(c, index, port, reqid=1, name=b""):
    """CONNECT answered 0, then a PING: the session announces the connection (status
    parameters, LEDs, event) after its reply, so the PING's reply comes after that."""
    sc.connect(c, index, port, reqid=reqid, name=name)
    call(c, up.ping(reqid, reqid=0x7000 + reqid), "PING after CONNECT")


def param(name):
    """A parameter's value as the program shows it."""
    line = control(f"param {name}").rstrip("\n")
    check(line.startswith(name + " = "), f"param {name}: {line}")
    return line[len(name) + 3:]


def status(index):
    """The status parameters of a record (named with index + 1), without their prefix."""
    n = index + 1
    return {k: param(f"usb_{k}_{n}") for k in ("manu", "prod", "sern", "vendid", "prodid", "slot",
                                                  "owner")}


def usage(port):
    for line in control("usage").splitlines():
        word = line.split()
        if word[0] == "port" and int(word[1]) == port:
            return int(word[2])
    raise Failed(f"no usage counter for port {port}")


def led_count():
    return int(control("usage").splitlines()[-1].split()[1])


# The memory card's state, which Notify announces once its start wait is over (15 s after the
# start, at any point of a case): none of these cases is about it.
CARD_EVENTS = 0x400000 | 0x800000 | 0x1000000 | 0x2000000 | 0x4000000


def events():
    """The port events queued for Notify, oldest first: (bits, port, manufacturer, product,
    serial, owner)."""
    out = []
    for line in control("events").splitlines():
        bits, port, *texts = line.split("\t")
        if int(bits, 16) & CARD_EVENTS:
            continue
        out.append((int(bits, 16), int(port), *texts))
    return out


def wait_notify():
    """Notify publishes its queue some seconds after the start."""
    def active():
        try:
            control("events clear")
            return True
        except Failed:
            return False
    wait_until(active, 40, "Notify to take events")


def port_leds(port, since=0):
    """The colours the LED matrix (product 353) gave a port after journal index since."""
    i = port - 1
    word = 0 if i < 5 else 1
    first, second = (1 << (i + 16), 1 << (i + 8)) if i < 5 else (1 << (i + 11), 1 << (i - 5))
    colours = []
    for _, text in journal()[since:]:
        if not text.startswith("matrix "):
            continue
        w = [int(x, 16) for x in text.split()[1:]]
        if w[word] != first | second:
            continue
        colours.append({0: 0, second: 1, first: 2}[w[word + 3]])
    return colours


def journal_lines(prefix, since=0):
    return [text for _, text in journal()[since:] if text.startswith(prefix)]


def set_card(value):
    """The GPIO stand-in's memory-card answer: 0, 1 or None (no answer)."""
    with open(os.path.join(sc.ROOT, "sim", "gpio.conf"), "w") as f:
        if value is not None:
            f.write(f"card = {value}\n")


def unplug(name):
    """Unplugs a device; the rescan of the control channel's "table" takes its record."""
    control(f"unplug {name}")
    control("table")


def records_on(c, port):
    reply = call(c, up.list_ports(reqid=91), "LIST")
    return sorted(e["index"] for e in reply.decoded["devices"] if e["port"] == port)


def listed_ports(c, body=b"", reqid=92):
    reply = call(c, up.list_ports(body, reqid=reqid), "LIST")
    return {e["port"] for e in reply.decoded["devices"]}


def tags(c):
    reply = call(c, up.get_tags(reqid=93), "GET_TAGS")
    return {t["port"]: t["tag"] for t in reply.decoded["tags"]}


def port_info(c, index, port):
    reply = call(c, up.get_port_info(index, port, reqid=94), "GET_PORT_INFO")
    expect(reply, up.ST_OK, 0, "GET_PORT_INFO")
    return reply.payload


def notice(c, command, index, port):
    raw = c.read_raw(18, 5)
    check(raw == bytes.fromhex("00000001") + command.to_bytes(4, "big") + bytes(4) +
          bytes.fromhex("00000002") + bytes([index, port]),
          f"notice {command} expected, got {raw.hex(' ')}")


# ---------------------------------------------------------------- port keys

KEY3 = 3  # zem_accctrl_3 "key", zem_keyval_3 "secret"; port 4 "key" with an empty key


def des_entry(port, value):
    return bytes([port]) + value.encode()


def case_keys():
    """Port 3 is listed only for a key block that proves its key for the challenge."""
    sha1_1 = hexbytes("92a00f88a532985e28aebc5933ee46ee9baef939")
    sha1_62 = hexbytes("2805266d14e4ecb6c124130d3f1b95f9152713de")
    des_1 = b"KOR\x01" + des_entry(3, "LesQ5c9iuaw")
    rows = [
        # (what, challenge requests, key block, port 3 listed)
        ("no challenge, no key block", [], b"", False),
        ("DES, challenge 1 (salt BA)", [("caps", 1)], des_1, True),
        ("SHA-1, challenge 1", [("caps", 1)], b"KOr\x01\x00\x03" + sha1_1, True),
        ("DES, challenge 62 (salt +A)", [("caps", 62)],
         b"KOR\x01" + des_entry(3, "X/eXT29FYs6"), True),
        ("SHA-1, challenge 62", [("caps", 62)], b"KOr\x01\x00\x03" + sha1_62, True),
        ("the challenge of a VERSION", [("version", 1)], des_1, True),
        ("DES, one character wrong", [("caps", 1)], b"KOR\x01" + des_entry(3, "LesQ5c9iuax"), False),
        ("SHA-1, one bit wrong", [("caps", 1)],
         b"KOr\x01\x00\x03" + sha1_1[:19] + bytes([sha1_1[19] ^ 1]), False),
        ("21 DES entries, the right one first", [("caps", 1)],
         b"KOR\x15" + des_entry(3, "LesQ5c9iuaw") + b"".join(
             des_entry(3, "x" * 11) for _ in range(20)), False),
        ("the block of an earlier challenge", [("caps", 1), ("caps", 62)], des_1, False),
        ("an entry for another port only", [("caps", 1)], b"KOR\x01" + des_entry(2, "LesQ5c9iuaw"),
         False),
    ]
    for what, challenges, block, listed in rows:
        c = sc.client()
        for kind, reqid in challenges:
            call(c, up.capabilities(reqid=reqid) if kind == "caps" else up.version(reqid=reqid), kind)
        ports = listed_ports(c, block)
        check((KEY3 in ports) == listed, f"{what}: port 3 {'hidden' if listed else 'listed'}: {ports}")
        # Ports without a key, and port 4 whose key is empty, are listed for everybody.
        check({1, 2, 4} <= ports, f"{what}: ports without key missing: {ports}")
        c.close()
        say(f"ok: {what}")


# ---------------------------------------------------------------- connect checks

def case_ids():
    """Mode "ids": a listed device connects; a list in upper case refuses it (5/14)."""
    # zem_vendprodIDs_8 "04b4:1235,0bda:0151", zem_vendprodIDs_9 the same in upper case.
    for name, devpath in (("card-8", "1.8"), ("card-9", "1.9")):
        variant("printer", name, 0x0BDA, 0x0151)
        control(f"plug {name} devpath={devpath} power=-1")
    c = sc.client()
    allowed, refused = record_of(c, 8), record_of(c, 9)
    check(port_info(c, allowed, 8) == bytes(4), "port 8 before the connect: flags not 0")
    check(port_info(c, refused, 9) == hexbytes("00000005"), "port 9: flags not 5")
    connect(c, allowed, 8)
    check(port_info(c, allowed, 8)[:4] == hexbytes("00000001"), "port 8 connected: flags not 1")
    reply = call(c, up.connect(refused, 9, b"x", reqid=5), "CONNECT on port 9")
    expect(reply, up.ST_REFUSED, 14, "CONNECT on port 9")
    reply = call(c, up.get_connected(reqid=6), "GET_CONNECTED")
    check(reply.decoded["map"] == 1 << allowed, f"connected map {reply.decoded['map']:#x}")
    check(param(f"usb_owner_{refused + 1}") == "Available", "the refused port's owner changed")
    c.close()


def case_tls_only():
    """zem_sec_1: TLS sessions connect; a plain one is refused 5/13 after taking the port
    from its TLS holder, which gets PORT_GONE and a DISCONNECTED event."""
    wait_notify()
    first = sc.client(tls=True)
    index = record_of(first, 1)
    check(port_info(first, index, 1) == hexbytes("00000002"), "port 1 free: flags not 2")
    connect(first, index, 1, name=b"alpha")
    owner = "alpha (192.000.002.001)"
    check(port_info(first, index, 1) == hexbytes("00000003") + PEER_BLOCK + b"alpha ",
          "port 1 held over TLS: flags, address and name")
    plain = sc.client()
    reply = call(plain, up.connect(index, 1, b"beta", reqid=7), "the plain CONNECT")
    expect(reply, up.ST_REFUSED, 13, "the plain CONNECT")
    notice(first, up.CMD_PORT_GONE, index, 1)
    got = events()
    check(got == [(0x100, 1, *PRINTER, owner), (0x200, 1, *PRINTER, owner)], f"events {got}")
    check(param(f"usb_owner_{index + 1}") == "Available", "owner after the take-over")
    reply = call(plain, up.get_connected(reqid=8), "GET_CONNECTED")
    check(reply.decoded["map"] == 0, "the port stayed connected")
    # A TLS client still connects.
    second = sc.client(tls=True)
    connect(second, index, 1, name=b"gamma")
    check(param(f"usb_owner_{index + 1}") == "gamma (192.000.002.001)", "owner over TLS")
    for c in (first, plain, second):
        c.close()


def case_prereset():
    """zem_prereset_2: a reset before the open a CONNECT answers for; none on a reconnect
    of the holder, none on a port without it."""
    c = sc.client()
    index = record_of(c, 2)
    device_log("storage", clear=True)
    connect(c, index, 2)
    log = device_log("storage")
    check(in_order(log, ["open rw", "reset", "close", "open rw"]) and log[-1] == "open rw",
          f"connect: device log {log}")
    device_log("storage", clear=True)
    connect(c, index, 2, reqid=2)
    log = device_log("storage")
    check("reset" not in log and "open rw" in log, f"reconnect: device log {log}")
    printer = record_of(c, 1)
    device_log("printer", clear=True)
    connect(c, printer, 1, reqid=3)
    log = device_log("printer")
    check("reset" not in log, f"port without pre-reset: device log {log}")
    c.close()


def add_peer_address(address):
    """An address of the peer's eth0 (the VLAN's subnet is reached on the same cable)."""
    subprocess.run(["ip", "addr", "replace", address, "dev", "eth0"], check=True, timeout=10)


def case_vlan():
    """zem_2vlan_2 2 (VLAN entry 2, id 7) and zem_2vlan_3 11 (above usb_ports_phy):
    LIST and TAGS by the listener a session was accepted on."""
    add_peer_address("198.51.100.1/24")
    for host, shown, hidden in ((LAN, 3, 2), (VLAN, 2, 3)):
        c = up.Client(host)
        ports = listed_ports(c)
        check(shown in ports and hidden not in ports and 1 in ports, f"{host}: LIST {ports}")
        got = tags(c)
        check(got == {shown: {2: "two", 3: "three"}[shown]}, f"{host}: TAGS {got}")
        c.close()
        say(f"ok: {host}")


def case_card():
    """Port 1 withheld while the card query answers 0; an attach on port 1 leaves its
    status parameters and LED alone while the query answers."""
    for value, listed in ((0, False), (1, True), (None, True), (0, False), (1, True)):
        set_card(value)

        def shown():
            c = sc.client()
            ports = listed_ports(c)
            c.close()
            return (1 in ports) == listed and 2 in ports
        wait_until(shown, 5, f"card {value}: port 1 {'listed' if listed else 'hidden'}")
        say(f"ok: card {value}")
    # The card query answers (1): port 1's attach changes neither parameters nor LED;
    # port 2's does.
    for name, port, attached in (("printer", 1, False), ("storage", 2, True)):
        unplug(name)
        since = len(journal())
        control(f"plug {name}")
        c = sc.client()
        wait_until(lambda: port in listed_ports(c), 5, f"{name} listed again")
        got = status(record_of(c, port))
        c.close()
        if attached:
            check(got["slot"] == str(port) and got["owner"] == "Available", f"{name}: {got}")
            check(port_leds(port, since) == [1], f"{name}: LED {port_leds(port, since)}")
        else:
            check(got["slot"] == "0" and got["owner"] == "-" and got["manu"] == "-", f"{name}: {got}")
            check(port_leds(port, since) == [], f"{name}: LED {port_leds(port, since)}")


# ---------------------------------------------------------------- owner text and status

def case_owner():
    """usb_owner_ and PORT_INFO by client address and owner name; "Available" after the
    disconnect, "-" after the detach, also of a held device; "?" for texts a device
    lacks, "?" for its control characters."""
    rows = [
        (LAN, b"bench", "bench (192.000.002.001)", PEER_BLOCK + b"bench "),
        (LAN, b"", "192.000.002.001", PEER_BLOCK),
        (LAN6, b"bench", "bench (----)", b""),
        (LAN, b"a\r\nb", "a??b (192.000.002.001)", PEER_BLOCK + b"a??b "),
        (LAN, b"\x7fx\tname", "?x?name (192.000.002.001)", PEER_BLOCK + b"?x?name "),
    ]
    for host, name, owner, info in rows:
        c = up.Client(host)
        index = record_of(c, 1)
        connect(c, index, 1, name=name)
        check(param(f"usb_owner_{index + 1}") == owner, f"{name}: usb_owner_ "
              f"{param(f'usb_owner_{index + 1}')!r}")
        got = port_info(c, index, 1)
        check(got == hexbytes("00000001") + info, f"{name}: port info {got.hex(' ')}")
        reply = call(c, up.disconnect(index, 1, reqid=9), "DISCONNECT")
        expect(reply, up.ST_OK, 0, "DISCONNECT")
        check(param(f"usb_owner_{index + 1}") == "Available", f"{name}: not Available")
        c.close()
        say(f"ok: {host} {name!r}")
    c = sc.client()
    index = record_of(c, 1)
    check(status(index) == {"manu": PRINTER[0], "prod": PRINTER[1], "sern": PRINTER[2],
                            "vendid": "5a01", "prodid": "1001", "slot": "1", "owner": "Available"},
          f"attached: {status(index)}")
    unplug("printer")
    check(status(index) == {"manu": "-", "prod": "-", "sern": "-", "vendid": "", "prodid": "",
                            "slot": "0", "owner": "-"}, f"detached: {status(index)}")
    # A held device unplugged, noticed by the rescan before its holder's handle fails.
    control("switch hangup 3000")
    holder = sc.client()
    storage = record_of(holder, 2)
    connect(holder, storage, 2, name=b"held")
    unplug("storage")
    notice(holder, up.CMD_PORT_GONE, storage, 2)
    check(status(storage) == {"manu": "-", "prod": "-", "sern": "-", "vendid": "", "prodid": "",
                              "slot": "0", "owner": "-"}, f"held, detached: {status(storage)}")
    control("switch hangup 0")
    holder.close()
    # Device texts: none (not in usb.ids either), and control characters.
    variant("nostrings", "anonymous", 0x5A0F, 0x0F0F)
    control("plug anonymous devpath=1.8 power=-1")
    index = record_of(c, 8)
    got = status(index)
    check((got["manu"], got["prod"], got["sern"]) == ("?", "?", "?"), f"no strings: {got}")
    variant("printer", "odd", 0x5A0E, 0x0E0E)
    for attribute, text in (("manufacturer", "Tab\there"), ("product", "Del\x7fhere")):
        with open(os.path.join(sc.ROOT, "sim", "usb", "devices", "odd", "sysfs", attribute), "w") as f:
            f.write(text + "\n")
    control("plug odd devpath=1.9 power=-1")
    index = record_of(c, 9)
    got = status(index)
    check((got["manu"], got["prod"]) == ("Tab?here", "Del?here"), f"control characters: {got}")
    c.close()


# ---------------------------------------------------------------- LEDs, counters, power

def beeps(since):
    """Tones of the beeper (line 31 on product 353) after journal index since."""
    return len(journal_lines("out on 0x80000000", since))


def case_leds():
    """Port 2 of product 353: LED colour and usage counter through attach, connect,
    disconnect and detach, and a detach of a connected port; one beep per attach."""
    c = sc.client()
    index = None

    def attach():
        control("plug storage")
        wait_until(lambda: 2 in listed_ports(c), 5, "storage listed")

    def connect_it():
        nonlocal index
        index = record_of(c, 2)
        connect(c, index, 2)

    def disconnect_it():
        expect(call(c, up.disconnect(index, 2, reqid=3), "DISCONNECT"), up.ST_OK, 0, "DISCONNECT")

    def detach():
        unplug("storage")

    # (what, step, counter after it, the LED colours it may set)
    steps = [
        ("detach", detach, 0, [[0]]),
        ("attach", attach, 100, [[1]]),
        ("connect", connect_it, 101, [[2]]),
        ("disconnect", disconnect_it, 100, [[1]]),
        ("detach", detach, 0, [[0]]),
        ("attach", attach, 100, [[1]]),
        ("connect", connect_it, 101, [[2]]),
        # The holder's device watch may notice the unplug before the rescan does: the
        # release then comes first (101, 100, 0).
        ("detach of the connected port", detach, 0, [[0], [1, 0]]),
    ]
    for what, step, counter, colours in steps:
        since = len(journal())
        step()
        check(usage(2) == counter, f"{what}: counter {usage(2)}, not {counter}")
        check(port_leds(2, since) in colours, f"{what}: LED {port_leds(2, since)}, not {colours}")
        if step is attach:
            wait_until(lambda: beeps(since) >= 1, 3, f"{what}: a beep")
            time.sleep(0.5)
            check(beeps(since) == 1, f"{what}: {beeps(since)} beeps")
        say(f"ok: {what}: {counter}, LED {port_leds(2, since)}")
    notice(c, up.CMD_PORT_GONE, index, 2)
    c.close()


def case_power_off():
    """zem_poffdura_2 25: the end of port 2's connection powers it off for 250 ticks or
    more; port 1 (no duration, no such device) stays powered."""
    c = sc.client()
    for port, line, ticks in ((2, 1, 250), (1, 0, 0)):
        index = record_of(c, port)
        connect(c, index, port, reqid=port)
        since = len(journal())
        expect(call(c, up.disconnect(index, port, reqid=10 + port), "DISCONNECT"), up.ST_OK, 0,
               "DISCONNECT")
        if ticks:
            wait_until(lambda: power_cycles(line, since)[1] is not None, ticks / 100 + 5,
                       f"port {port} powered again")
            off, on = power_cycles(line, since)
            check(on - off >= ticks, f"port {port}: powered again after {on - off} ticks")
        else:
            time.sleep(0.5)
            check(power_cycles(line, since)[0] is None, f"port {port} was powered off")
        say(f"ok: port {port}")
    c.close()


ADDRESS_SHOWN = "led 0x00000002 0x00000005 0x000003ff 0x00000001 0x000000fa"
LED0_COLOUR1 = "led 0x00000002 0x00000002 0x00000000 0x00000000 0x00000000"


def case_no_port_leds():
    """A product without per-port LEDs (346: LED 0 is the status LED's line): a
    connection lights LED 0, the last release shows the address again, also after a
    web release plus DISCONNECT and after a release of a port nobody holds. Without
    the beeper bit an attach never beeps (the beeper would be line 0, port 1's power)."""
    since = len(journal())
    c = sc.client()
    printer, storage = record_of(c, 1), record_of(c, 2)

    def connect_release(extra=None):
        connect(c, printer, 1)
        connect(c, storage, 2, reqid=2)
        expect(call(c, up.disconnect(storage, 2, reqid=3), "DISCONNECT 2"), up.ST_OK, 0,
               "DISCONNECT 2")
        if extra:
            extra()
        expect(call(c, up.disconnect(printer, 1, reqid=4), "DISCONNECT 1"), up.ST_OK, 0,
               "DISCONNECT 1")

    def web_release():
        control("release 1")
        notice(c, up.CMD_PORT_RELEASE, printer, 1)

    connect_release()
    connect_release(web_release)
    control("release 2")
    connect_release()
    # Each round: LED 0 on, then the address display once the last connection ended.
    got = journal_lines("led 0x00000002 ", since)
    check(got == [LED0_COLOUR1, ADDRESS_SHOWN] * 3, "status LED:\n" + "\n".join(got))
    check(led_count() == 0, f"connection count {led_count()}")
    unplug("storage")
    control("plug storage")
    wait_until(lambda: 2 in listed_ports(c), 5, "storage listed")
    time.sleep(0.5)
    check(journal_lines("out off", since) == [], f"output lines off: {journal_lines('out off', since)}")
    c.close()


def case_hub():
    """Two devices behind a hub on port 5, each connected and disconnected in a loop by
    its own session: counter 200 and LED 1 at the end."""
    control("plug keyboard name=behind devpath=1.5.3 power=4")
    c = sc.client()
    wait_until(lambda: len(records_on(c, 5)) == 2, 5, "two records on port 5")
    check(usage(5) == 200, f"counter {usage(5)} after the second attach")
    records = records_on(c, 5)
    c.close()
    since = len(journal())
    failures = []

    def loop(index):
        try:
            s = sc.client()
            for n in range(25):
                connect(s, index, 5, reqid=2 * n + 1)
                expect(call(s, up.disconnect(index, 5, reqid=2 * n + 2), "DISCONNECT"), up.ST_OK,
                       0, "DISCONNECT")
            s.close()
        except (Failed, up.Closed, OSError) as e:
            failures.append(f"record {index}: {e}")

    threads = [threading.Thread(target=loop, args=(i,)) for i in records]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check(not failures, "; ".join(failures))
    check(usage(5) == 200, f"counter {usage(5)}")
    leds = port_leds(5, since)
    check(leds and leds[-1] == 1, f"LED of port 5: {leds}")


# ---------------------------------------------------------------- events and relay

def case_events_relay():
    """Product 365: one event per attach, detach, connect and release, with port, texts
    and owner; the relay's codes per port; a web release then DISCONNECT give two
    DISCONNECTED events and two release codes."""
    wait_notify()
    c = sc.client()

    def op(action, port, name):
        fixture = {1: "printer", 2: "storage"}[port]
        if action == "plug":
            control(f"plug {fixture}" + (" bus=3 devpath=1" if port == 2 else ""))
            wait_until(lambda: port in listed_ports(c), 5, f"{fixture} listed")
        elif action == "unplug":
            unplug(fixture)
        elif action == "connect":
            connect(c, record_of(c, port), port, name=name.encode())
        else:
            index = record_of(c, port)
            expect(call(c, up.disconnect(index, port, reqid=5), "DISCONNECT"), up.ST_OK, 0,
                   "DISCONNECT")

    owner = "n (192.000.002.001)"
    rows = [
        # (action, port, event bits, owner text, relay code)
        ("plug", 2, 0x400, NO_OWNER, 0x10000),
        ("connect", 2, 0x100, owner, 0x40000),
        ("disconnect", 2, 0x200, owner, 0x80000),
        ("unplug", 2, 0x800, NO_OWNER, 0x20000),
        ("connect", 1, 0x100, owner, 0x4000),
        ("disconnect", 1, 0x200, owner, 0x8000),
        ("unplug", 1, 0x800, NO_OWNER, 0x2000),
        ("plug", 1, 0x400, NO_OWNER, 0x1000),
    ]
    for action, port, bits, text, code in rows:
        control("events clear")
        control("relay clear")
        op(action, port, "n")
        texts = PRINTER if port == 1 else STORAGE
        got = events()
        check(got == [(bits, port, *texts, text)], f"{action} {port}: events {got}")
        check(int(param("relay_eves")) == code, f"{action} {port}: relay_eves {param('relay_eves')}")
        say(f"ok: {action} port {port}: event {bits:#x}, relay {code:#x}")
    # A held device unplugged, noticed by the rescan before its holder's handle fails:
    # the release (with its holder's text), then the detach.
    index = record_of(c, 1)
    connect(c, index, 1, name=b"n")
    control("events clear")
    control("switch hangup 3000")
    unplug("printer")
    notice(c, up.CMD_PORT_GONE, index, 1)
    got = events()
    check(got == [(0x200, 1, *PRINTER, owner), (0x800, 1, *PRINTER, NO_OWNER)],
          f"held, unplugged: events {got}")
    control("switch hangup 0")
    op("plug", 1, "")
    # The web release, then the client's DISCONNECT.
    index = record_of(c, 1)
    connect(c, index, 1, name=b"web")
    control("events clear")
    control("relay clear")
    since = len(journal())
    control("release 1")
    notice(c, up.CMD_PORT_RELEASE, index, 1)
    check(int(param("relay_eves")) == 0x8000, f"web release: relay_eves {param('relay_eves')}")
    control("relay clear")
    expect(call(c, up.disconnect(index, 1, reqid=6), "DISCONNECT"), up.ST_OK, 0, "DISCONNECT")
    check(int(param("relay_eves")) == 0x8000, f"DISCONNECT: relay_eves {param('relay_eves')}")
    got = events()
    web = "web (192.000.002.001)"
    check(got == [(0x200, 1, *PRINTER, web), (0x200, 1, *PRINTER, "Available")], f"events {got}")
    # The relay line (29, active low) switched on by each release code.
    relay = [t for t in journal_lines("out ", since) if t.endswith("0x20000000")]
    check(relay == ["out off 0x20000000", "out on 0x20000000", "out off 0x20000000"],
          f"relay line: {relay}")
    c.close()


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main(argv):
    return sc.main(argv, CASES, __doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
