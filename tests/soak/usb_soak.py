#!/usr/bin/env python3
"""The USB server's soak: many sessions doing random valid and invalid work while
devices come and go, under a sanitizer build or the release build.

    usb_soak.py run MODE SECONDS OUT      on the host, as root (./dev soak usb)
    usb_soak.py load ROOT SECONDS OUT     the load itself, in the sandbox's peer namespace

MODE is asan (build/asan/pmx: AddressSanitizer and UBSan, leaks checked at the stop),
tsan (build/tsan/pmx, ThreadSanitizer) or release (build/pmx: Private_Dirty checked).
OUT receives summary.txt, load.json, memory.csv and the instance's logs (pmx.err, ...).

The load: 61 sessions (a quarter over TLS), four of them sending inputs of the fuzz
corpus, the others random requests with their replies and completions checked; devices
unplugged, plugged and re-enumerated at random; the web release of random ports from
the control channel's thread. It stops at SECONDS, or earlier at its caps on requests
and connections, or when the server stops answering.
"""
import collections
import contextlib
import json
import math
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tools"))
import usbctl  # noqa: E402
import usbproto as up  # noqa: E402

HOST = "192.0.2.10"
SESSIONS = 61
TLS_SESSIONS = 15
CORPUS_SESSIONS = 4
MAX_REQUESTS = 5_000_000
MAX_CONNECTIONS = 250_000
REPLY_SECONDS = 30          # a reply later than this: the server hangs
FINAL_SECONDS = 10          # a cancelled or unlinked request's final comes within this
KEY_PORT, KEY = 3, "secret" # a keyed port (zem_accctrl_3 "key")
TLS_PORT = 4                # zem_sec_4 on
# Devices that come and go (hub-internal stays: everything hangs behind it), and the
# ports of the records that go with them (the hub takes the device behind it along).
CHURNED = {"printer": [1], "storage": [2], "keyboard": [3], "composite": [4], "hub": [5], "video": [6],
           "testdev": [7]}
NOTICE_SECONDS = 15         # a holder hears of its device's end within this
LONGEST_ACT = 2 * REPLY_SECONDS  # no act that may drop requests runs longer
PARAMS = ("ip_addr = 192.0.2.10\nip_mask = 255.255.255.0\nip_gate = 192.0.2.1\n"
          "ipv6_addr = 2001:db8::10\nipv6_gate = 2001:db8::1\n"
          f"zem_accctrl_{KEY_PORT} = key\nzem_keyval_{KEY_PORT} = {KEY}\nzem_sec_{TLS_PORT} = on\n"
          "zem_poffdura_1 = 5\nzem_poffdura_5 = 10\n")
REPORTS = ("AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:")


def control(root, line, timeout=30):
    """One command to the simulated host's control channel: its reply text."""
    return usbctl.request(root, line, timeout)


# ================================================================= the load (peer namespace)

class Stop(Exception):
    """This session is over (the server closed it, or it failed)."""


class Shared:
    """What the load's threads share: the stop flag, counters, failures and the log of
    events that may drop requests without a completion, by port (0: any port). A soak of its
    own load names its caps (a count that stops the load when it reaches its cap) and how many
    failures it keeps."""
    CAPS = {"requests": MAX_REQUESTS, "connections": MAX_CONNECTIONS}
    KEPT_FAILURES = 200

    def __init__(self, root, seconds):
        self.root = root
        self.end = time.monotonic() + seconds
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.counts = {}
        self.failures = []
        self.moved = time.monotonic()   # when a count last moved
        self.events = []            # [start, end, port, who]: an act that may drop requests of
                                    # the port (0: of all), by a session or a helper thread;
                                    # end is inf while it runs
        self.gone = []              # (start, end, port): a device went away (unplugged or
                                    # re-enumerated), the server took note of it by the end
        self.churned = []           # (time, control line) of the device changes, for reports
        self.plugged_names = set()

    def count(self, key, n=1):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + n
            self.moved = time.monotonic()
            if self.counts[key] >= self.CAPS.get(key, math.inf):
                self.stop.set()

    def fail(self, what):
        with self.lock:
            self.counts["failures"] = self.counts.get("failures", 0) + 1
            if len(self.failures) < self.KEPT_FAILURES:
                self.failures.append(f"{time.strftime('%H:%M:%S')} {what}")

    def event(self, port, who):
        """An act of an instant that may drop requests of the port (0: all ports)."""
        now = time.monotonic()
        with self.lock:
            self.events.append([now, now, port, who])

    @contextlib.contextmanager
    def disturbing(self, port, who):
        """An act that may drop requests of the port for as long as it runs: the server
        may carry it out at any moment between its start and its end."""
        entry = [time.monotonic(), math.inf, port, who]
        with self.lock:
            self.events.append(entry)
        try:
            yield
        finally:
            entry[1] = time.monotonic()

    def went(self, ports, start, end):
        with self.lock:
            self.gone += [(start, end, p) for p in ports]

    def gone_since(self, port, since, before):
        """(start, end) of the first departure of the port's device that started after
        since (and before before), or None."""
        with self.lock:
            return next(((t, end) for t, end, p in self.gone if p == port and since < t < before), None)

    def disturbed(self, port, start, end, other_than=None):
        """Whether an act that may drop a request of the port overlaps [start, end]
        (leaving out the acts of the session other_than)."""
        with self.lock:
            events = list(self.events)
        for t, until, p, who in reversed(events):
            if t < start - LONGEST_ACT:
                return False
            if t <= end and until >= start and p in (0, port) and who != other_than:
                return True
        return False

    def port_story(self, port, index, since, until):
        """For a failure's report: the port's records (and the record index), its device's
        latest operations and the acts on the port around [since, until]."""
        with self.lock:
            acts = [e for e in self.events
                    if e[1] >= since - 0.5 and e[0] <= until + 0.5 and e[2] in (0, port)][:40]
        try:
            table = [line for line in control(self.root, "table").splitlines()
                     if f" port {port} " in line + " " or line.startswith(f"{index}:")]
            names = [n for n, ports in CHURNED.items() if port in ports]
            log = control(self.root, f"log {names[0]}").splitlines()[-12:] if names else []
            now = time.monotonic()
            churn = [f"{now - t:.1f}:{line}" for t, line in self.churned[-40:]
                     if now - t < 60 and line.split()[1] in names]
            acts = [f"{now - t:.2f}-{now - until:.2f}:{who}" for t, until, _, who in acts]
            return ("\n    table: " + " | ".join(table) + "\n    device log: " + " | ".join(log) +
                    "\n    device changes (s ago): " + " ".join(churn) +
                    "\n    acts on the port (s ago, from-to:by): " + " ".join(acts))
        except OSError as e:
            return f"\n    (no table: {e})"

    def running(self):
        return not self.stop.is_set() and time.monotonic() < self.end

    def pause(self, low, high):
        """A random pause between low and high seconds, cut short by the load's end."""
        end = time.monotonic() + random.uniform(low, high)
        while self.running() and time.monotonic() < end:
            time.sleep(min(0.2, max(0, end - time.monotonic())))

    def loop(self, name, body, pause):
        """Runs body until the end, each round's unexpected error a failure."""
        while self.running():
            try:
                body()
            except Exception as e:  # noqa: BLE001: a round's fault is the load's finding
                self.fail(f"{name}: {type(e).__name__}: {e}")
            self.pause(*pause)


class Urb:
    def __init__(self, rid, index, port, endpoint):
        self.rid, self.index, self.port, self.endpoint = rid, index, port, endpoint
        self.sent = time.monotonic()
        self.finals = 0
        self.asked = None           # when its cancel or unlink was answered
        self.dropped = False        # its session lost the port or dropped it
        self.status, self.payload = None, b""  # of its final


class Device:
    """What a session knows of a listed device: its pair and its endpoints by config."""

    def __init__(self, entry):
        self.index, self.port = entry["index"], entry["port"]
        self.since = None           # when this session got it
        self.configs = entry["bNumConfigurations"]
        self.endpoints = []         # (address, type, max packet, interface, alternate setting)
        self.alternates = []        # (interface, alternate setting)
        self.value = 1              # bConfigurationValue of the first configuration


def parse_configuration(dev, data):
    interface = alternate = 0
    i = 0
    while i + 2 <= len(data):
        length, kind = data[i], data[i + 1]
        if length < 2 or i + length > len(data):
            break
        if kind == 2 and length >= 9:
            dev.value = data[i + 5]
        elif kind == 4 and length >= 9:
            interface, alternate = data[i + 2], data[i + 3]
            dev.alternates.append((interface, alternate))
        elif kind == 5 and length >= 7:
            size = struct.unpack_from("<H", data, i + 4)[0] & 0x7FF
            dev.endpoints.append((data[i + 2], data[i + 3] & 3, max(size, 1), interface, alternate))
        i += length


class Session:
    """One connection, its requests and what came back."""

    def __init__(self, shared, tls, name):
        self.shared, self.name, self.tls = shared, name, tls
        self.client = up.Client(HOST, tls=tls, timeout=10)
        shared.count("connections")
        shared.count("tls_connections" if tls else "plain_connections")
        self.next_id = 1
        self.waiting = {}           # request id -> command, for replies other than completions
        self.urbs = {}              # request id -> Urb
        self.held = {}              # (index, port) -> Device
        self.devices = []
        self.closing_ok = False     # a request that ends the session was sent
        self.ops = []               # (time, name) of the latest operations, for a failure's report
        self.marks = []             # (time, text) of the latest connects and notices, the same
        self.last_message = None    # (time, kind, command) of the latest message read

    def rid(self):
        self.next_id += 1
        return self.next_id

    def fail(self, what):
        self.shared.fail(f"{self.name}: {what}")

    def check_notices(self, before=None):
        """A device that went away while this session held it (before the given time, by
        default NOTICE_SECONDS ago): its notice PORT_GONE came."""
        before = time.monotonic() - NOTICE_SECONDS if before is None else before
        # A session that was busy sending for a while has not read what came meanwhile.
        self.pump()
        for key, dev in list(self.held.items()):
            went = self.shared.gone_since(dev.port, dev.since, before)
            # Another session's DISCONNECT (or a corpus input) may have freed the port
            # without a word to this one before the server saw the device go: then the
            # notice is not owed.
            if went is not None and self.shared.disturbed(dev.port, dev.since, went[1], self.name):
                self.held.pop(key)
            elif went is not None:
                now = time.monotonic()
                self.fail(f"no PORT_GONE for record {dev.index} port {dev.port}, held from "
                          f"{now - dev.since:.1f} s ago, whose device went away {now - went[0]:.1f} s ago"
                          + self.shared.port_story(dev.port, dev.index, dev.since, went[1])
                          + self.story(now))
                self.held.pop(key)


    def note(self, text):
        self.ops = self.ops[-23:] + [(time.monotonic(), text)]
        if text.startswith(("connect", "notice")):
            self.marks = self.marks[-23:] + [self.ops[-1]]

    def story(self, now):
        """For a failure's report: what this session did and read lately."""
        ops = " ".join(f"{now - t:.1f}:{name}" for t, name in self.ops[-24:])
        marks = " ".join(f"{now - t:.1f}:{text}" for t, text in self.marks)
        last = self.last_message
        read = f"{now - last[0]:.1f} s ago: {last[1]} {last[2]}" if last else "nothing"
        return (f"\n    session: latest operations (s ago) {ops}; latest message read {read}"
                f"\n    session: latest connects and notices (s ago) {marks}")

    def lose(self, index, port):
        self.held.pop((index, port), None)
        for u in self.urbs.values():
            if (u.index, u.port) == (index, port):
                u.dropped = True

    def handle(self, msg):
        if isinstance(msg, up.Notice):
            self.note(f"notice{msg.command}({msg.index},{msg.port})")
            self.shared.count(f"notice_{msg.command}")
            dev = self.held.get((msg.index, msg.port))
            if msg.command == up.CMD_PORT_GONE and dev and self.shared.gone_since(dev.port, dev.since, time.monotonic()):
                self.shared.count("notices_of_devices_gone")
            self.lose(msg.index, msg.port)
            return
        if msg.command in (up.COMPLETION_FINAL, up.COMPLETION_PART):
            u = self.urbs.get(msg.request_id)
            if u is None:
                self.fail(f"a completion of request {msg.request_id}, which was never sent")
            elif u.finals:
                self.fail(f"{'a second final' if msg.command == up.COMPLETION_FINAL else 'a part after the final'}"
                          f" of request {msg.request_id}")
            if u is not None and msg.command == up.COMPLETION_FINAL:
                u.finals += 1
                u.status, u.payload = msg.status, msg.payload
                self.shared.count("finals")
            return
        cmd = self.waiting.pop(msg.request_id, None)
        if cmd is None or msg.command != up.REPLY + cmd:
            self.fail(f"an unexpected reply {msg.command:#x} to request {msg.request_id}")

    def read(self, timeout):
        try:
            msg = self.client.read(timeout)
        except up.Closed:
            if not self.closing_ok:
                self.fail("the server ended a session that sent only valid requests"
                          + self.story(time.monotonic()))
            raise Stop()
        except up.ProtocolError as e:
            self.fail(f"bytes that are no message: {e}")
            raise Stop()
        if msg is not None:
            self.last_message = (time.monotonic(), type(msg).__name__, getattr(msg, "command", None))
            self.handle(msg)
        return msg

    def pump(self):
        """Handles what has come: the messages in the socket as well as those already read
        (a read with no time left would take only the latter)."""
        while self.read(0.001) is not None:
            pass

    def send(self, data):
        try:
            self.client.send_raw(data)
        except OSError:
            if not self.closing_ok:
                self.fail("the connection broke under a write")
            raise Stop()
        self.shared.count("requests")

    def call(self, cmd, make, ends=False):
        """Sends a request and waits for its reply (None when it ends the session)."""
        rid = self.rid()
        if ends:
            self.closing_ok = True
        else:
            self.waiting[rid] = cmd
        self.send(make(rid))
        deadline = time.monotonic() + REPLY_SECONDS
        while rid in self.waiting or ends:
            left = deadline - time.monotonic()
            if left <= 0:
                if not ends:
                    self.fail(f"no reply to command {cmd} in {REPLY_SECONDS} s")
                raise Stop()
            msg = self.read(min(left, 1.0))
            if isinstance(msg, up.Reply) and msg.request_id == rid and not msg.is_completion:
                return msg
        return None

    def submit(self, dev, endpoint, ttype, make):
        """A submission whose completions are followed (its Urb); a control transfer's
        reply is waited for."""
        rid = self.rid()
        u = self.urbs[rid] = Urb(rid, dev.index, dev.port, endpoint)
        self.send(make(rid))
        self.shared.count("submits")
        if ttype == up.CONTROL:
            deadline = time.monotonic() + REPLY_SECONDS
            while not u.finals:
                if time.monotonic() > deadline:
                    self.fail(f"no reply to a control transfer in {REPLY_SECONDS} s")
                    raise Stop()
                self.read(1.0)
        return u

    def settle(self):
        """Before a clean close: every cancelled or unlinked request gets its one final,
        unless something dropped it (then it may get none); a held device that went away
        gave its notice."""
        self.note("settle")
        deadline = time.monotonic() + FINAL_SECONDS
        while time.monotonic() < deadline:
            if not [u for u in self.urbs.values() if u.asked and not u.finals and not u.dropped]:
                break
            self.read(0.2)
        start = time.monotonic()
        while time.monotonic() < start + NOTICE_SECONDS and any(
                self.shared.gone_since(d.port, d.since, start) for d in self.held.values()):
            self.read(0.2)
        self.check_notices(start)
        for u in self.urbs.values():
            if not u.asked or u.dropped:
                continue
            if u.finals:
                self.shared.count("checked_finals")
            elif not self.shared.disturbed(u.port, u.sent, u.asked + 1.0):
                self.fail(f"request {u.rid} (endpoint {u.endpoint:#04x}, port {u.port}) was cancelled "
                          f"or unlinked and got no final in {FINAL_SECONDS} s")

    def close(self):
        self.client.close()


# ----------------------------------------------------------------- the sessions' work

def pick(weights):
    total = sum(w for w, _ in weights)
    r = random.uniform(0, total)
    for w, f in weights:
        r -= w
        if r <= 0:
            return f
    return weights[-1][1]


def op_info(s):
    rid_cmds = [(up.CMD_VERSION, up.version), (up.CMD_CAPABILITIES, up.capabilities),
                (up.CMD_LIST_OLD, up.list_old), (up.CMD_GET_TAGS, up.get_tags),
                (up.CMD_GET_CONNECTED, up.get_connected), (up.CMD_GET_SYSNAME, up.get_sysname)]
    cmd, make = random.choice(rid_cmds)
    s.call(cmd, lambda r: make(r))
    if random.random() < 0.3:
        value = random.getrandbits(32)
        reply = s.call(up.CMD_PING, lambda r: up.ping(value, r))
        if reply and reply.payload != struct.pack(">I", value):
            s.fail("a ping came back with another value")


def op_list(s):
    keyed = random.random() < 0.3
    if keyed:
        s.call(up.CMD_CAPABILITIES, lambda r: up.capabilities(r))
        block = up.key_block({KEY_PORT: KEY}, s.client.challenge, sha1=random.random() < 0.5)
    else:
        block = random.choice([b"", b"", b"x" * 500])
    reply = s.call(up.CMD_LIST, lambda r: up.list_ports(block, r))
    if reply and reply.status == up.ST_OK:
        devs = reply.decoded.get("devices", [])
        if not keyed and any(d["port"] == KEY_PORT for d in devs):
            s.fail("the keyed port was listed without its key")
        s.devices = [Device(d) for d in devs]


def op_port_info(s):
    dev = random.choice(s.devices) if s.devices else None
    pair = (dev.index, dev.port) if dev and random.random() < 0.8 else (random.randrange(41), random.randrange(22))
    s.call(up.CMD_GET_PORT_INFO, lambda r: up.get_port_info(*pair, r))


def op_connect(s):
    if not s.devices:
        return op_list(s)
    dev = random.choice(s.devices)
    for held in [d for d in s.held.values() if (d.index, d.port) == (dev.index, dev.port)]:
        s.lose(held.index, held.port)   # a reconnect drops what was pending
    asked = time.monotonic()
    with s.shared.disturbing(dev.port, s.name):     # whoever held it loses its requests
        reply = s.call(up.CMD_CONNECT, lambda r: up.connect(dev.index, dev.port, s.name, r))
    s.note(f"connect({dev.index},{dev.port})=" + (f"{reply.status}/{reply.code}" if reply else "none"))
    if reply is None or reply.status != up.ST_OK:
        return
    if dev.port == TLS_PORT and not s.tls:
        s.fail("a plain session connected the TLS-only port")
    dev.since = asked   # another's act that ran meanwhile may come after this one
    s.held[(dev.index, dev.port)] = dev
    s.shared.count("connects")
    data = control_transfer(s, dev, 0x80, 6, 0x0200, 0, 1024)
    if data is not None:
        parse_configuration(dev, data)


def control_transfer(s, dev, rt, rq, value, index, length, data=b""):
    """A control transfer and its reply: the IN data, or None when it failed."""
    u = s.submit(dev, 0, up.CONTROL,
                 lambda r: up.control(dev.index, dev.port, rt, rq, value, index, length, data, reqid=r))
    return u.payload if u.status == up.ST_OK else None


def op_release_or_configure(s):
    mine = list(s.held.values())
    dev = random.choice(mine) if mine and random.random() < 0.8 else (
        random.choice(s.devices) if s.devices else None)
    if dev is None:
        return
    mine = (dev.index, dev.port) in s.held
    with contextlib.nullcontext() if mine else s.shared.disturbing(dev.port, s.name):
        port_command(s, dev)


def port_command(s, dev):
    what = random.random()
    if what < 0.35:
        s.lose(dev.index, dev.port)
        s.call(up.CMD_DISCONNECT, lambda r: up.disconnect(dev.index, dev.port, r))
    elif what < 0.7:
        for u in s.urbs.values():
            if (u.index, u.port) == (dev.index, dev.port):
                u.dropped = True
        value = random.choice([dev.value, dev.value, 0, 2, 9])
        pairs = [random.choice(dev.alternates)] if dev.alternates and random.random() < 0.6 else []
        s.call(up.CMD_CONFIGURE, lambda r: up.configure(dev.index, dev.port, value, pairs, r))
    elif what < 0.8:
        s.call(up.CMD_RESET_DEVICE, lambda r: up.reset_device(dev.index, dev.port, r))
    elif what < 0.9:
        ep = random.choice(dev.endpoints)[0] if dev.endpoints else 0x81
        s.call(up.CMD_CLEAR_HALT, lambda r: up.clear_halt(dev.index, dev.port, ep, r))
    else:
        cmd = random.choice([up.CMD_CLAIM_INTERFACE, up.CMD_RELEASE_INTERFACE])
        make = up.claim_interface if cmd == up.CMD_CLAIM_INTERFACE else up.release_interface
        s.call(cmd, lambda r: make(dev.index, dev.port, random.randrange(3), r))


def op_transfer(s):
    if not s.held:
        return op_connect(s)
    dev = random.choice(list(s.held.values()))
    if not dev.endpoints or random.random() < 0.2:
        return op_control(s, dev)
    address, kind, size, _, _ = random.choice(dev.endpoints)
    inward = bool(address & 0x80)
    if kind == 1:  # isochronous
        packets = [random.choice([size, size // 2, 1]) for _ in range(random.randint(1, 8))]
        total = sum(packets)
        out = b"" if inward else random.randbytes(total)
        s.submit(dev, address, up.ISO, lambda r: up.submit_urb(
            dev.index, dev.port, address, up.ISO, total if inward else 0, out, packets=packets, reqid=r))
        return
    ttype = up.BULK if kind == 2 else up.INTERRUPT
    if ttype == up.BULK:
        length = random.choice([0, 1, 64, 512, 4096, 65536, 65537, 131072, 200000, 1 << 20])
    else:
        length = random.choice([size, size, 1, 8])
    data = b"" if inward else random.randbytes(min(length, 262144))
    s.submit(dev, address, ttype, lambda r: up.bulk(dev.index, dev.port, address, length, data, r, ttype=ttype))


def op_control(s, dev=None):
    if dev is None:
        if not s.devices:
            return op_list(s)
        dev = random.choice(s.devices)       # held or not
    requests = [
        (0x80, 6, 0x0100, 0, 18), (0x80, 6, 0x0200, 0, 9), (0x80, 6, 0x0200, 0, 255),
        (0x80, 6, 0x0201, 0, 255), (0x80, 6, 0x0302, 0x0409, 255), (0x80, 6, 0x03EE, 0, 255),
        (0x80, 6, 0x0309, 0x0409, 255), (0xC0, 1, 0, 0, 8), (0xA1, 1, 0, 0, 8), (0x80, 0, 0, 0, 2),
        (0x01, 11, 1, 1, 0), (0x02, 1, 0, 0x81, 0)]
    rt, rq, value, index, length = random.choice(requests)
    if random.random() < 0.2:
        control_transfer(s, dev, 0x40, 1, 0, 0, 5, b"hello")
    else:
        control_transfer(s, dev, rt, rq, value, index, length)


def op_cancel_or_unlink(s):
    open_urbs = [u for u in s.urbs.values() if not u.finals and not u.dropped and not u.asked]
    if not open_urbs:
        return op_transfer(s)
    u = random.choice(open_urbs)
    if random.random() < 0.7:
        reply = s.call(up.CMD_CANCEL_URB, lambda r: up.cancel_urb(u.rid, r))
        if reply and reply.status == up.ST_OK:
            u.asked = time.monotonic()
            s.shared.count("cancels")
    else:
        before = [v for v in open_urbs if (v.index, v.port, v.endpoint) == (u.index, u.port, u.endpoint)]
        reply = s.call(up.CMD_UNLINK_ENDPOINT, lambda r: up.unlink_endpoint(u.index, u.port, u.endpoint, r))
        if reply and reply.status == up.ST_OK:
            now = time.monotonic()
            for v in before:
                v.asked = now
            s.shared.count("unlinks")


def op_invalid(s):
    """Requests the server must refuse and go on: each with its reply."""
    dev = random.choice(s.devices) if s.devices else Device(
        {"index": 0, "port": 1, "bNumConfigurations": 1})
    held = (dev.index, dev.port) in s.held
    which = random.randrange(6)
    if which == 0 and not held:   # a transfer on a port this session does not hold: 5/12
        s.submit(dev, 0x01, up.BULK, lambda r: up.bulk(dev.index, dev.port, 0x01, data=bytes(300), reqid=r))
    elif which == 1:              # an IN length of 2^31 or more: 3/19
        s.submit(dev, 0x81, up.BULK, lambda r: up.submit_urb(dev.index, dev.port, 0x81, up.BULK, -5, b"ab", reqid=r))
    elif which == 2:              # a control transfer without its setup: 3/71
        s.submit(dev, 0, up.CONTROL, lambda r: up.submit_urb(dev.index, dev.port, 0x80, up.CONTROL, 8, b"\x80\x06", reqid=r))
    elif which == 3:              # a pair that names no record: 3/19
        s.call(up.CMD_GET_PORT_INFO, lambda r: up.get_port_info(dev.index, (dev.port + 9) % 256, r))
    elif which == 4:              # a transfer type above 3
        s.submit(dev, 0x01, 7, lambda r: up.submit_urb(dev.index, dev.port, 0x01, 7, 0, bytes(10), reqid=r))
    else:                         # isochronous without packets
        s.submit(dev, 0x84, up.ISO, lambda r: up.submit_urb(dev.index, dev.port, 0x84, up.ISO, 64, b"", packets=[], reqid=r))


OPS = [(10, op_info), (8, op_list), (4, op_port_info), (6, op_connect), (4, op_release_or_configure),
       (30, op_transfer), (8, op_control), (8, op_cancel_or_unlink), (3, op_invalid)]


def session_end(s):
    """A clean close (after the checks), a drop with requests pending, or a drop in the
    middle of a request; sometimes a request that ends the session."""
    r = random.random()
    if r < 0.6:
        s.settle()
    elif r < 0.75 and s.held:
        dev = random.choice(list(s.held.values()))
        whole = up.bulk(dev.index, dev.port, 0x01, data=random.randbytes(100000), reqid=s.rid())
        s.closing_ok = True
        s.send(whole[:random.randrange(1, len(whole))])
        s.shared.count("dropped_mid_request")
    elif r < 0.85:
        s.call(0, lambda rid: random.choice([up.request(10, reqid=rid), up.list_ports(b"KOX\x00", rid)]), ends=True)
        if not s.client.closed:
            s.fail("a request that ends the session left it open")
    s.close()


def worker(shared, n):
    tls = n < TLS_SESSIONS
    name = f"{'tls' if tls else 'plain'}{n}"
    while shared.running():
        try:
            s = Session(shared, tls, name)
        except OSError:
            shared.count("connect_errors")
            time.sleep(0.2)
            continue
        try:
            # Closed at once when the server has 61 sessions (ours may still be ending).
            s.closing_ok = True
            try:
                s.call(up.CMD_CAPABILITIES, lambda r: up.capabilities(r))
            except Stop:
                shared.count("refused")
                time.sleep(0.2)
                continue
            s.closing_ok = False
            for _ in range(random.randint(5, 400)):
                if not shared.running():
                    break
                op = pick(OPS)
                s.note(op.__name__[3:])
                op(s)
                s.check_notices()   # after a pump of what came
                time.sleep(random.uniform(0, 0.02))
            session_end(s)
        except Stop:
            pass
        except (OSError, up.Closed) as e:
            if not s.closing_ok:
                s.fail(f"connection error {e}")
        finally:
            s.close()


def corpus_worker(shared, n, inputs):
    """Inputs of the fuzz corpus as they stand, after a connect to a listed device."""
    while shared.running():
        data = random.choice(inputs)
        try:
            c = up.Client(HOST, tls=random.random() < 0.25, timeout=10)
            shared.count("connections")
            shared.count("corpus_inputs")
            with shared.disturbing(0, "corpus"):
                c.send_raw(up.connect(random.randrange(8), random.randrange(1, 8), b"corpus", 1) + data)
                shared.count("requests")
                c.wait_closed(random.uniform(0.2, 3))
                c.close()
        except (OSError, up.Closed):
            pass
        time.sleep(random.uniform(0.2, 1.5))


def plugged(root):
    """The plugged devices, and those waiting for the power of their port."""
    on, waiting = set(), set()
    for line in control(root, "list").splitlines():
        if line.strip():
            (waiting if "waiting" in line else on).add(line.split()[0])
    return on, waiting


def churn(shared):
    """Devices unplugged, plugged again and re-enumerated at random."""
    while shared.running():
        time.sleep(random.uniform(0.5, 3))
        name = random.choice(list(CHURNED))
        try:
            on, waiting = plugged(shared.root)
            if name in waiting:
                continue
            line = random.choice([f"unplug {name}", f"reenum {name}"]) if name in on else f"plug {name}"
            before = time.monotonic()
            if not control(shared.root, line).startswith("error:"):
                if name in on:      # the table's rescan takes note of the departure
                    control(shared.root, "table")
                shared.churned.append((before, line))
                for port in CHURNED[name]:
                    shared.event(port, "churn")
                shared.count("device_" + line.split()[0])
                if name in on:
                    shared.went(CHURNED[name], before, time.monotonic())
        except OSError as e:
            shared.fail(f"control channel: {e}")


def releaser(shared):
    """The web interface's release of random ports, run by the control channel's thread."""
    while shared.running():
        time.sleep(random.uniform(1, 4))
        try:
            port = random.randint(1, 7)
            with shared.disturbing(port, "release"):
                answer = control(shared.root, f"release {port}")
            if answer.startswith("ok"):
                shared.count("releases")
        except OSError as e:
            shared.fail(f"control channel: {e}")


def feeder(shared):
    """Data for the fed IN endpoints, so that some of their requests complete."""
    while shared.running():
        time.sleep(random.uniform(0.2, 1))
        name, ep = random.choice([("keyboard", "0x81"), ("testdev", "0x83"), ("composite", "0x82"),
                                  ("video", "0x83")])
        try:
            control(shared.root, f"feed {name} {ep} " + " ".join(f"{b:02x}" for b in random.randbytes(8)))
        except OSError:
            pass


def replug_all(shared):
    """The last replug of every device: the unplugged ones plugged, the others re-enumerated
    (hubs before the devices behind them, as the list of defaults has them)."""
    with open(os.path.join(shared.root, "sim", "usb", "plugged")) as f:
        defaults = [n for line in f for n in line.split("#")[0].split()]
    deadline = time.monotonic() + 30
    while plugged(shared.root)[1] and time.monotonic() < deadline:
        time.sleep(0.2)  # a port still without power after a release
    for name in defaults:
        if name == "hub-internal":
            continue
        on, _ = plugged(shared.root)
        control(shared.root, f"reenum {name}" if name in on else f"plug {name}")


def load(root, seconds, out):
    shared = Shared(root, seconds)
    inputs = []
    for folder in (os.path.join(TOP, "tests", "fuzz", "corpus", "usb_session"),
                   os.path.join(TOP, "build", "fuzz", "corpus", "usb_session")):
        if os.path.isdir(folder):
            for f in sorted(os.listdir(folder))[:3000]:
                with open(os.path.join(folder, f), "rb") as fh:
                    inputs.append(fh.read())
    threads = [threading.Thread(target=worker, args=(shared, n), daemon=True)
               for n in range(SESSIONS - CORPUS_SESSIONS)]
    threads += [threading.Thread(target=corpus_worker, args=(shared, n, inputs), daemon=True)
                for n in range(CORPUS_SESSIONS)]
    helpers = [threading.Thread(target=f, args=(shared,), daemon=True) for f in (churn, releaser, feeder)]
    for t in threads + helpers:
        t.start()
    last, progress = 0, time.monotonic()
    while any(t.is_alive() for t in threads):
        time.sleep(1)
        done = shared.counts.get("requests", 0)
        if done != last:
            last, progress = done, time.monotonic()
        elif time.monotonic() - progress > 2 * REPLY_SECONDS and not shared.stop.is_set():
            shared.fail(f"no request went out for {2 * REPLY_SECONDS} s: the server hangs")
            shared.stop.set()
        if time.monotonic() > shared.end + 3 * REPLY_SECONDS:
            shared.fail("sessions still busy long after the end")
            break
    shared.stop.set()
    for t in helpers:
        t.join(10)
    replug_all(shared)
    result = {"seconds": seconds, "counts": shared.counts, "failures": shared.failures}
    with open(os.path.join(out, "load.json"), "w") as f:
        json.dump(result, f, indent=1, sort_keys=True)
    return 0 if not shared.failures else 1


# ================================================================= the run (host)

def sandbox(*args, check=True, capture=False):
    r = subprocess.run([os.path.join(TOP, "tools", "sandbox"), *args], text=True,
                       stdout=subprocess.PIPE if capture else None)
    if check and r.returncode != 0:
        raise RuntimeError(f"tools/sandbox {' '.join(args)} failed")
    return r.stdout if capture else r.returncode


def private_dirty(pid):
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0] in ("Rss:", "Private_Dirty:"):
                values[parts[0][:-1]] = int(parts[1])
    return values.get("Private_Dirty", 0), values.get("Rss", 0)


def memory_level(samples):
    """The level of a span of Private_Dirty samples: their 90th percentile. The sessions'
    buffers and the transfers in flight come and go with the load, so samples swing by a
    tenth and more between troughs and peaks; growth lifts the peaks, which a lone spike
    does not stand for."""
    ordered = sorted(samples)
    return ordered[int(0.9 * (len(ordered) - 1))]


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def fd_kinds(pid):
    """What the program's descriptors are, counted by kind ("socket", "pipe", a file's path)."""
    kinds = collections.Counter()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        kinds[re.sub(r":\[\d+\]$", "", target)] += 1
    return kinds


def fd_change(before, after):
    """The kinds whose count differs, as "socket -1, pipe +2" ("" when none)."""
    return ", ".join(f"{k} {after[k] - before[k]:+d}" for k in sorted(set(before) | set(after))
                     if after[k] != before[k])


def table_records(text):
    """(state, port) of every record in the control channel's table."""
    out = []
    for line in text.splitlines():
        parts = line.split()
        if len(parts) > 4 and parts[1] == "state" and parts[3] == "port":
            out.append((int(parts[2]), int(parts[4])))
    return out


def counts(root):
    words = control(root, "counts").split()
    return dict(zip(words[0::2], map(int, words[1::2])))


def mode_program(mode, out):
    """The program of a mode, its sanitizer's options put into the environment; a soak's
    results folder out made and emptied of files."""
    programs = {"asan": "build/asan/pmx", "tsan": "build/tsan/pmx", "release": "build/pmx"}
    program = os.path.join(TOP, programs[mode])
    os.makedirs(out, exist_ok=True)
    for f in os.listdir(out):
        path = os.path.join(out, f)
        if os.path.isfile(path):
            os.remove(path)
    env = os.environ
    if mode == "asan":
        env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=1"
        env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
    elif mode == "tsan":
        env["TSAN_OPTIONS"] = "second_deadlock_stack=1"
        # ThreadSanitizer cannot map its shadow with the host's full mmap randomisation.
        wrapper = os.path.join(out, "pmx-tsan")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nexec setarch -R {program} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        program = wrapper
    return program


def memory_check(samples, seconds):
    """The release mode's memory check over (seconds, Private_Dirty, RSS) samples: (passed,
    text). The last 5 minutes of the load, short of its end where the sessions close, against
    the 5 minutes before them (past the first tenth of the run, where the sessions first fill
    up); half the run each when it is shorter."""
    window, end = min(300, seconds / 2), seconds - 5
    last = [d for t, d, _ in samples if end - window <= t <= end]
    before = [d for t, d, _ in samples if max(end - 2 * window, seconds / 10) <= t < end - window]
    if not last or not before:
        return False, "Private_Dirty: too few samples"
    growth = memory_level(last) / memory_level(before) - 1
    return growth <= 0.05, (f"Private_Dirty over the last {window:.0f} s: {growth:+.1%} against the time "
                            f"before (levels {memory_level(last)} and {memory_level(before)} KiB; samples "
                            f"of the last {window:.0f} s {min(last)} to {max(last)} KiB)")


class Checks:
    """A run's checks: each printed as it is made, its line kept for the summary."""

    def __init__(self):
        self.lines, self.failed = [], []

    def __call__(self, ok, what):
        self.lines.append(f"{'ok  ' if ok else 'FAIL'} {what}")
        print(self.lines[-1], flush=True)
        if not ok:
            self.failed.append(what)


def run(mode, seconds, out):
    program = mode_program(mode, out)
    name = f"soak_{mode}"
    result = Checks()

    sandbox("down", name, check=False)
    sandbox("up", name, "--dir", out, "--root", os.path.join(out, "root"), "--fresh", "--product", "353",
            "--usb", "--cert", "--owner", str(os.getpid()), capture=True)
    root = os.path.join(out, "root")
    try:
        with open(os.path.join(root, "etc", "params.dat"), "w") as f:
            f.write(PARAMS)
        sandbox("start", name, "--program", program, "--starts", "1")
        client = ["python3", os.path.join(TOP, "tools", "usb-client"), HOST, "caps"]
        deadline = time.monotonic() + 120
        while subprocess.run([os.path.join(TOP, "tools", "sandbox"), "peer", name, *client],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            if time.monotonic() > deadline:
                raise RuntimeError("the server did not come up in 120 s")
            time.sleep(1)
        status = sandbox("status", name, capture=True)
        pid = int([line[4:] for line in status.splitlines() if line.startswith("pid=")][0])
        control(root, "table")
        # The probe's own connection is counted once the server has closed it.
        deadline = time.monotonic() + 60
        while counts(root)["sessions"] and time.monotonic() < deadline:
            time.sleep(0.5)
        start = {"fds": fd_count(pid), "kinds": fd_kinds(pid), "requests": counts(root)["requests"]}
        print(f"soak {mode}: pid {pid}, {start['fds']} descriptors, load for {seconds} s", flush=True)

        samples = []
        load = subprocess.Popen([os.path.join(TOP, "tools", "sandbox"), "peer", name, "python3",
                                 os.path.abspath(__file__), "load", root, str(seconds), out])
        began = time.monotonic()
        while load.poll() is None:
            time.sleep(5)
            try:
                dirty, rss = private_dirty(pid)
                samples.append((round(time.monotonic() - began), dirty, rss))
            except OSError:
                break  # the program is gone; the checks below say so
            if time.monotonic() - began > seconds + 600:
                load.kill()
        load.wait()
        with open(os.path.join(out, "memory.csv"), "w") as f:
            f.write("seconds,private_dirty_kib,rss_kib\n")
            f.writelines(f"{t},{d},{r}\n" for t, d, r in samples)
        with open(os.path.join(out, "load.json")) as f:
            report = json.load(f)
        for line in report["failures"]:
            print("  " + line)
        result(not report["failures"], f"load: {len(report['failures'])} failures; counts {report['counts']}")

        alive = os.path.exists(f"/proc/{pid}")
        result(alive, "the program still runs after the load")
        if alive:
            deadline = time.monotonic() + 60
            while counts(root)["sessions"] and time.monotonic() < deadline:
                time.sleep(0.5)
            control(root, "table")
            time.sleep(1.2)       # gone records are cleared by a rescan more than a second later
            records = table_records(control(root, "table"))
            after = counts(root)
            on, waiting = plugged(root)
            with open(os.path.join(root, "sim", "usb", "plugged")) as f:
                expected = {n for line in f for n in line.split("#")[0].split()} - {"hub-internal", "hub"}
            devices = len(on - {"hub-internal", "hub"})
            result(after["sessions"] == 0 and after["running"] == 0, f"no session left: {after}")
            result(not waiting and expected <= on, f"every device plugged: {sorted(on)}, waiting {sorted(waiting)}")
            result(sorted(s for s, _ in records) == [2] * devices and
                   len({p for _, p in records}) == devices,
                   f"one available record per device ({devices}): {records}")
            result(after["requests"] == start["requests"] and after["budget"] == 0,
                   f"request records {after['requests']} (at start {start['requests']}), "
                   f"OUT budget {after['budget']}")
            fds = fd_count(pid)
            change = fd_change(start["kinds"], fd_kinds(pid)) if fds != start["fds"] else ""
            result(fds == start["fds"], f"descriptors {fds} (at start {start['fds']})" + (f": {change}" if change else ""))
            if result.failed and shutil.which("gdb"):
                # Where the program's threads are, for the report.
                with open(os.path.join(out, "threads.txt"), "w") as f:
                    subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                                   stdout=f, stderr=subprocess.STDOUT, timeout=300)
        if mode == "release" and samples:
            result(*memory_check(samples, seconds))
    except Exception as e:  # the run cannot go on: what it found so far stands
        result(False, f"the soak stopped: {e}")
    finally:
        sandbox("down", name, check=False)
    end_checks(out, result)
    write_summary(out, f"soak usb {mode}, {seconds} s", result.lines)
    return 1 if result.failed else 0


def end_checks(out, result):
    """The checks of the instance's logs once the program has stopped: no sanitizer report in
    pmx.err, one start, ended by the stop with status 0. Returns pmx.err's text."""
    err_path = os.path.join(out, "pmx.err")
    err = open(err_path, errors="replace").read() if os.path.exists(err_path) else ""
    reports = [r for r in REPORTS if r in err]
    result(not reports, f"sanitizer reports: {reports or 'none'} (pmx.err)")
    starts_path = os.path.join(out, "starts")
    starts = open(starts_path).read().split("\n") if os.path.exists(starts_path) else []
    began = [line for line in starts if line.startswith("start ")]
    exits = [line for line in starts if line.startswith("exit ")]
    result(len(began) == 1 and len(exits) == 1 and exits[0].split()[2] == "0",
           f"one start, ended by the stop with status 0: {began} {exits}")
    return err


def write_summary(out, title, results):
    with open(os.path.join(out, "summary.txt"), "w") as f:
        f.write(f"{title}, {time.strftime('%Y-%m-%d %H:%M:%S')}\n")
        f.writelines(line + "\n" for line in results)


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "run":
        sys.exit(run(sys.argv[2], int(sys.argv[3]), os.path.abspath(sys.argv[4])))
    if len(sys.argv) == 5 and sys.argv[1] == "load":
        sys.exit(load(sys.argv[2], int(sys.argv[3]), sys.argv[4]))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
