#!/usr/bin/env python3
"""SLP and multicast DNS against the program: cases run in a sandbox's peer namespace.

    /usr/bin/python3 discovery_cases.py ROOT CASE

ROOT is the appliance root as this process reaches it (parameters are read and task messages
posted through the control channel ROOT/sim/usb.sock). The environment names the instance:
PMX_SANDBOX (tools/sandbox), PMX_NAME, PMX_DIR (the instance folder with pmx.err and starts)
and PMX_PROGRAM; each case starts the program itself, after its peers. SLP goes through
slp_client.py (an SLPv1 client written from RFC 2165), multicast DNS through python3-zeroconf
(Debian's module: /usr/bin/python3), dig and a few crafted queries; tcpdump records what goes
over the cable. Exit code 0 when the case holds; the reason otherwise.
"""
import os
import signal
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import cases as frame  # noqa: E402
from cases import Failed, check, say  # noqa: E402
import peer  # noqa: E402
from peer import (Peer, control, env, param, pcap_frames, pid, starts, tcpdump,  # noqa: E402
                  threads, wait_until)
import slp_client as slp  # noqa: E402
APPLIANCE = "192.0.2.10"
PEER = "192.0.2.1"
STATIC = "ip_addr = 192.0.2.10\nip_mask = 255.255.255.0\nip_gate = 192.0.2.1\nntp_server = 192.0.2.1\n"
URL = ("service:x-korps://{address};x-kor-name=PMX353;x-kor-mode=prot;x-kor-ver=0.0.0;"
       "x-kor-nettype=ETHER;x-kor-swid=1;x-kor-product=USB Device Server 353")
MDNS_GROUP = "224.0.0.251"
IP_RECVTTL = getattr(socket, "IP_RECVTTL", 12)  # Linux; Python names it only on some builds


def start_program(params_text, product_ready=True):
    with open(os.path.join(peer.ROOT, "etc", "params.dat"), "w") as f:
        f.write(params_text)
    subprocess.run([env("PMX_SANDBOX"), "start", env("PMX_NAME"), "--starts", "5",
                    "--program", env("PMX_PROGRAM")], check=True)
    wait_until(lambda: param("ip_setby") is not None, 30, "control channel")
    if product_ready:
        wait_until(lambda: "SLP" in threads(), 20, "task SLP")


def in_appliance(*argv):
    """A command in the appliance's namespace: its output."""
    return subprocess.run([env("PMX_SANDBOX"), "exec", env("PMX_NAME")] + list(argv),
                          capture_output=True, text=True).stdout


def sockets(port):
    """The program's UDP sockets on a port, from ss -ulpne: {local address: inode}."""
    out = {}
    for line in in_appliance("ss", "-ulpne").splitlines():
        words = line.split()
        if len(words) < 5 or not words[3].endswith(f":{port}") or '"pmx"' not in line:
            continue
        inode = [w for w in words if w.startswith("ino:")]
        out[words[3]] = inode[0] if inode else ""
    return out


# ---------------------------------------------------------------- DNS over the cable

def read_name(msg, at):
    labels, end, limit = [], None, at
    for _ in range(130):
        n = msg[at]
        if n == 0:
            return ".".join(labels) + ".", (end if end is not None else at + 1)
        if n & 0xC0 == 0xC0:
            target = (n & 0x3F) << 8 | msg[at + 1]
            if end is None:
                end = at + 2
            check(target < limit, "a forward pointer")
            at = limit = target
            continue
        labels.append(msg[at + 1:at + 1 + n].decode("utf-8", "replace"))
        at += 1 + n
    raise Failed("a name without end")


TYPES = {1: "A", 12: "PTR", 16: "TXT", 33: "SRV", 255: "ANY"}


def dns(msg):
    """A DNS message parsed whole: {id, flags, sections: 4 lists of record dicts}."""
    ident, flags, *counts = struct.unpack_from(">HHHHHH", msg, 0)
    at, sections = 12, []
    for s, count in enumerate(counts):
        records = []
        for _ in range(count):
            name, at = read_name(msg, at)
            rtype, rclass = struct.unpack_from(">HH", msg, at)
            at += 4
            r = {"name": name, "type": TYPES.get(rtype, rtype), "flush": bool(rclass & 0x8000)}
            if s > 0:
                r["ttl"], length = struct.unpack_from(">IH", msg, at)
                at += 6
                r["data"] = msg[at:at + length]
                if rtype == 12:
                    r["target"] = read_name(msg, at)[0]
                if rtype == 33:
                    r["port"] = struct.unpack_from(">H", msg, at + 4)[0]
                    r["target"] = read_name(msg, at + 6)[0]
                at += length
            records.append(r)
        sections.append(records)
    check(at == len(msg), f"{len(msg) - at} bytes after the last record")
    return {"id": ident, "flags": flags, "sections": sections}


def udp_of(frame):
    """(source, destination, source port, destination port, IP TTL, payload) of an IPv4 UDP frame."""
    ip = frame[14:]
    ihl = (ip[0] & 15) * 4
    sport, dport = struct.unpack_from(">HH", ip, ihl)
    return (socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20]), sport, dport, ip[8],
            ip[ihl + 8:])


def sent_dns(pcap, source=APPLIANCE):
    """(time, destination, parsed message) of the mDNS datagrams the source sent."""
    out = []
    for t, f in pcap_frames(pcap):
        if len(f) < 42 or f[12:14] != b"\x08\x00" or f[23] != 17:
            continue
        src, dst, sport, dport, ttl, payload = udp_of(f)
        if src == source and sport == 5353:
            out.append((t, dst, dns(payload)))
    return out


def encode_name(labels):
    out = b""
    for label in labels:
        b = label.encode()
        out += bytes([len(b)]) + b
    return out + b"\0"


def query(questions=(), answers=(), ident=0, flags=0, counts=None):
    """A DNS message: questions (labels, type), answers (labels, type, ttl, data)."""
    body = b""
    for labels, qtype in questions:
        body += encode_name(labels) + struct.pack(">HH", qtype, 1)
    for labels, rtype, ttl, data in answers:
        body += encode_name(labels) + struct.pack(">HHIH", rtype, 1, ttl, len(data)) + data
    counts = counts or (len(questions), len(answers), 0, 0)
    return struct.pack(">HHHHHH", ident, flags, *counts) + body


class MdnsPeer:
    """A socket on the group, from port 5353 (or another port for legacy queries)."""

    def __init__(self, port=5353):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.s.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
        self.s.bind(("0.0.0.0", port))
        mreq = socket.inet_aton(MDNS_GROUP) + socket.inet_aton(PEER)
        self.s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        self.s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(PEER))
        self.s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)

    def ask(self, message, wait=0.6, to=(MDNS_GROUP, 5353)):
        """Sends the message; [(seconds after the send, sender, ttl, parsed)] within wait."""
        while True:  # what an earlier exchange left
            self.s.settimeout(0)
            try:
                self.s.recvfrom(9000)
            except (BlockingIOError, socket.timeout):
                break
        sent = time.monotonic()
        self.s.sendto(message, to)
        out = []
        while True:
            left = sent + wait - time.monotonic()
            if left <= 0:
                return out
            self.s.settimeout(left)
            try:
                data, anc, _, sender = self.s.recvmsg(9000, 64)
            except socket.timeout:
                return out
            ttl = next((struct.unpack("i", d)[0] for level, kind, d in anc
                        if level == socket.IPPROTO_IP and kind == socket.IP_TTL), None)
            if sender[0] == APPLIANCE:
                out.append((time.monotonic() - sent, sender, ttl, dns(data)))

    def quiet(self, silence=1.5, most=20):
        """Reads until the appliance has sent nothing for silence seconds (its probes and
        announcements are over), at most for most seconds."""
        end = time.monotonic() + most
        last = time.monotonic()
        while time.monotonic() - last < silence:
            check(time.monotonic() < end, f"the appliance still sends after {most} s")
            self.s.settimeout(silence)
            try:
                _, sender = self.s.recvfrom(9000)
            except socket.timeout:
                return
            if sender[0] == APPLIANCE:
                last = time.monotonic()

    def close(self):
        self.s.close()


def answers_of(replies, rtype=None):
    return [r for _, _, _, m in replies for r in m["sections"][1]
            if rtype is None or r["type"] == rtype]


def zeroconf_script(code, seconds):
    """Runs python3-zeroconf code in /usr/bin/python3 for at most seconds: its output."""
    return subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, text=True,
                          timeout=seconds + 20).stdout


BROWSE = r"""
import sys, time
from zeroconf import Zeroconf, ServiceBrowser, ServiceListener
zc = Zeroconf(interfaces=["192.0.2.1"])
class L(ServiceListener):
    def add_service(self, zc, t, name):
        info = zc.get_service_info(t, name, 3000)
        if info:
            print("add|%s|%s|%s|%d|%s|%r" % (t, name, info.server, info.port,
                  ",".join(info.parsed_addresses()), info.text), flush=True)
        else:
            print("add|%s|%s|unresolved" % (t, name), flush=True)
    def update_service(self, zc, t, name): pass
    def remove_service(self, zc, t, name): print("remove|%s|%s" % (t, name), flush=True)
b = ServiceBrowser(zc, ["_http._tcp.local.", "_https._tcp.local."], L())
time.sleep(float(sys.argv[1]) if len(sys.argv) > 1 else SECONDS)
zc.close()
"""


def browse(seconds):
    return zeroconf_script(BROWSE.replace("SECONDS", str(seconds)), seconds)


HOST_RECORDS = r"""
import socket, threading
from zeroconf import DNSOutgoing, DNSQuestion, RecordUpdateListener, Zeroconf
zc = Zeroconf(interfaces=["192.0.2.1"])
got, arrived = [], threading.Event()
class Host(RecordUpdateListener):
    def async_update_records(self, zc, now, records):
        for update in records:
            r = update.new
            if r.name.lower() == "pmx353.local.":
                family = socket.AF_INET6 if r.type == 28 else socket.AF_INET
                data = socket.inet_ntop(family, r.address) if hasattr(r, "address") else ""
                got.append("%s %s" % ({1: "A", 28: "AAAA"}.get(r.type, r.type), data))
        if got:
            arrived.set()
zc.add_listener(Host(), None)
for name, qtype in (("A", 1), ("AAAA", 28)):
    got.clear()
    arrived.clear()
    out = DNSOutgoing(0)
    out.add_question(DNSQuestion("PMX353.local.", qtype, 1))
    zc.send(out)
    arrived.wait(2)
    print("%s|%s" % (name, ",".join(sorted(got))), flush=True)
zc.close()
"""


def host_records():
    """What python3-zeroconf hears on the group for the host name after a question of type A
    and one of type AAAA: {question type: "TYPE ADDRESS,..."}."""
    out = zeroconf_script(HOST_RECORDS, 5)
    return dict(line.split("|", 1) for line in out.splitlines() if "|" in line)


def dig(name, rtype):
    """The answer records of a legacy unicast query by dig to the appliance: ["TYPE DATA"],
    None when nothing came back within a second. dig drops a reply that does not repeat its
    question; it would ask for ANY over TCP without +notcp."""
    p = subprocess.run(["dig", "-p", "5353", f"@{APPLIANCE}", name, rtype, "+notcp", "+noall",
                        "+answer", "+time=1", "+tries=1"], capture_output=True, text=True,
                       timeout=20)
    if p.returncode == 9:  # no reply
        return None
    check(p.returncode == 0, f"dig {name} {rtype}: {p.returncode} {p.stdout} {p.stderr}")
    return [" ".join(line.split()[3:]) for line in p.stdout.splitlines()
            if line.strip() and not line.startswith(";")]


# ---------------------------------------------------------------- SLP

def slp_replies(destination, message, wait=0.8):
    return slp.query(destination, message, wait, PEER)


def case_slp_requests():
    start_program(STATIC)
    want = URL.format(address=APPLIANCE)
    # The reply field by field, to a request with its own dialect, language, encoding and xid.
    request = slp.request("service:x-korps://", xid=0xbeef, language=b"de", encoding=106,
                          dialect=5)
    replies = wait_until(lambda: slp_replies(APPLIANCE, request), 10, "reply")
    check(len(replies) == 1, replies)
    sender, r = replies[0]
    check(sender == APPLIANCE, sender)
    check((r["version"], r["function"], r["length"], r["flags"], r["dialect"], r["language"],
           r["encoding"], r["xid"], r["error"]) == (1, 2, len(want) + 20, 0, 5, "de", 106,
                                                     0xbeef, 0), r)
    check([(u["lifetime"], u["url"]) for u in r["urls"]] == [(10800, want)], r["urls"])
    check(r["size"] == len(want) + 20, r)
    # Each group: exactly one reply, from the appliance's address.
    for group in ("224.0.1.22", "224.0.0.1"):
        got = slp_replies(group, slp.request("service:x-korps://"), 1.5)
        check([(s, x["urls"][0]["url"]) for s, x in got] == [(APPLIANCE, want)], (group, got))

    def table_row(message, expect, what):
        got = slp_replies(APPLIANCE, message)
        urls = [x["urls"][0]["url"] for _, x in got]
        check(urls == ([] if expect is None else [expect]), (what, urls))
        say(f"{what}: {'none' if expect is None else 'the URL' + expect[len(want):]}")

    cases = [
        ("service:x-korps://X-KOR-NAME == OTHER/", None),
        ("service:x-korps://X-KOR-NAME == pmx353/", want),
        ("service:x-korps://X-KOR-NAME == PMX353,X-KOR-IP == 192.0.2.99/",
         want + ";x-limited-access"),
        ("service:x-korps://X-KOR-NAME == PMX353,X-KOR-IP==198.51.100.5/", want),
    ]
    for predicate, expect in cases:
        table_row(slp.request(predicate), expect, predicate)
    check(param("ip_addr") == APPLIANCE, param("ip_addr"))
    ours = "service:x-korps://"
    table_row(slp.request(ours + "x" * (1025 - len(ours))), None, "predicate of 1025 bytes")
    table_row(slp.request(ours + "x" * (1024 - len(ours))), want, "predicate of 1024 bytes")
    table_row(slp.request(ours, version=2), None, "version 2")
    table_row(slp.request(ours, function=6), None, "function 6")
    table_row(slp.request(ours, predicate_length=len(ours) + 1), None, "predicate past the end")
    # 3999 bytes fit the 4000-byte datagram storage; 4000 fill it and count as too large.
    pad = 3999 - len(slp.request(ours))
    table_row(slp.request(ours, previous=b"," * pad), want, "3999 bytes")
    table_row(slp.request(ours, previous=b"," * (pad + 1)), None, "4000 bytes")
    check(param("ip_addr") == APPLIANCE and param("ip_setby") != "slp", "an address changed")


def case_slp_address():
    start_program("ip_dhcp = off\nip_bootp = off\nip_auto = off\nntp_server = 192.0.2.1\n")
    local = param("ip_addr")
    check(local.startswith("169.254."), local)
    change = ("service:x-korps://X-KOR-NAME == PMX353, X-KOR-IP == {ip}, "
              "X-KOR-IPMASK == 255.255.255.0, X-KOR-IPGATE == 192.0.2.1/")
    # Octets past 255: nothing changes, no restart.
    got = wait_until(lambda: slp_replies("224.0.1.22", slp.request(change.format(ip="300.0.2.99"))),
                     10, "reply")
    check([x["urls"][0]["url"] for _, x in got] == [URL.format(address=local)], got)
    time.sleep(2)
    check(len([s for s in starts() if s[0] == "start"]) == 1, starts())
    check(param("ip_addr") == local, param("ip_addr"))
    # The change: the reply names the old address; the program ends with 0 and starts again.
    got = slp_replies("224.0.1.22", slp.request(change.format(ip="192.0.2.99")), 1.5)
    check([x["urls"][0]["url"] for _, x in got] == [URL.format(address=local)], got)
    wait_until(lambda: ["exit", "0", "0"] in starts() and
               len([s for s in starts() if s[0] == "start"]) == 2, 30, "exit 0 and restart")
    wait_until(lambda: param("ip_setby") is not None, 30, "control channel")
    got = {n: param(n) for n in ("ip_addr", "ip_mask", "ip_gate", "ip_setby")}
    check(got == {"ip_addr": "192.0.2.99", "ip_mask": "255.255.255.0", "ip_gate": "192.0.2.1",
                  "ip_setby": "slp"}, got)
    wait_until(lambda: subprocess.run(["ping", "-c1", "-W1", "192.0.2.99"],
                                      capture_output=True).returncode == 0, 20, "ping answer")


def case_slp_slots():
    vlans = ("ip4vlan_mgmt_untag = on\nip4vlan_on_2 = on\nip4vlan_id_2 = 20\n"
             "ip4vlan_addr_2 = 198.51.100.10\nip4vlan_mask_2 = 255.255.255.0\nip4vlan_mgmt = off\n")
    start_program(STATIC + vlans)
    want = {f"{a}%{d}:427" for a in ("0.0.0.0", "224.0.1.22", "224.0.0.1") for d in ("eth0", "eth0.20")}
    found = wait_until(lambda: sockets(427) if set(sockets(427)) == want else None, 20,
                       "the six SLP sockets")
    subprocess.run(["ip", "addr", "add", "198.51.100.1/24", "dev", "eth0"], check=True)
    got = wait_until(lambda: slp_replies("198.51.100.10", slp.request("service:x-korps://")), 10,
                     "reply on the VLAN")
    urls = [x["urls"][0]["url"] for _, x in got]
    check(len(urls) == 1 and urls[0].startswith("service:x-korps://198.51.100.10;x-kor-name=PMX339;"),
          urls)
    # A rebuild makes new sockets that answer.
    control("post SLP 0x4000")
    rebuilt = wait_until(lambda: sockets(427) if set(sockets(427)) == want and
                         not set(sockets(427).values()) & set(found.values()) else None, 10,
                         "new sockets")
    say(f"inodes {sorted(found.values())} -> {sorted(rebuilt.values())}")
    check(slp_replies(APPLIANCE, slp.request("service:x-korps://")), "no reply after the rebuild")
    check(slp_replies("198.51.100.10", slp.request("service:x-korps://")), "no VLAN reply")
    # Without the untagged LAN and without VLANs nothing listens, and SLP runs on.
    # (The next start, a second after the stop, reads the file.)
    with open(os.path.join(peer.ROOT, "etc", "params.dat"), "a") as f:
        f.write("ip4vlan_mgmt_untag = off\nip4vlan_on_2 = off\n")
    os.kill(pid(), signal.SIGTERM)
    wait_until(lambda: len([s for s in starts() if s[0] == "exit"]) == 1, 20, "stop")
    wait_until(lambda: len([s for s in starts() if s[0] == "start"]) == 2, 20, "restart")
    wait_until(lambda: param("ip_setby") is not None and "SLP" in threads(), 30, "task SLP")
    time.sleep(1)
    check(sockets(427) == {}, sockets(427))
    check("SLP" in threads(), threads())


# ---------------------------------------------------------------- multicast DNS

def case_mdns_browse():
    cap = tcpdump("mdns", "udp port 5353")
    start_program(STATIC, product_ready=False)
    time.sleep(2.5)  # three probes and the announcement
    out = browse(4)
    say(out.strip())
    inst = "USB Device Server 353@PMX353"
    for service, port in (("_http._tcp.local.", 80), ("_https._tcp.local.", 443)):
        line = f"add|{service}|{inst}.{service}|PMX353.local.|{port}|{APPLIANCE}|b'\\x00'"
        check(line in out.splitlines(), f"{line} not in {out}")
    # A query on the group draws one answer on the wire.
    querier = MdnsPeer()
    got = querier.ask(query([([inst, "_http", "_tcp", "local"], 33)]), 1.0)
    querier.close()
    check(len(got) == 1, got)
    # The stop says goodbye.
    browser = Peer("browser", ["/usr/bin/python3", "-c", BROWSE.replace("SECONDS", "8")])
    wait_until(lambda: browser.out().count("add|") == 2, 10, "browse")
    os.kill(pid(), signal.SIGTERM)
    wait_until(lambda: browser.out().count("remove|") == 2, 10, "removal")
    browser.stop()
    cap.stop()
    sent = sent_dns(cap.pcap)
    probes = [(t, m) for t, d, m in sent if m["flags"] == 0]
    check(len(probes) >= 6, f"{len(probes)} probes")
    rounds = []
    for i in range(0, 6, 2):
        host, service = probes[i][1], probes[i + 1][1]
        check([(q["name"], q["type"]) for q in host["sections"][0]] == [("PMX353.local.", "ANY")],
              host)
        check([(r["name"], r["type"], r["data"]) for r in host["sections"][2]] ==
              [("PMX353.local.", "A", bytes([192, 0, 2, 10]))], host)
        check(sorted(q["type"] for q in service["sections"][0]) == ["ANY", "ANY"], service)
        check(sorted(r["port"] for r in service["sections"][2]) == [80, 443], service)
        rounds.append(probes[i][0])
    # The first response after the last probe round: a browser's query may be answered earlier.
    announce = [(t, m) for t, d, m in sent if m["flags"] == 0x8400 and t > rounds[-1]][0]
    steps = [b - a for a, b in zip(rounds, rounds[1:] + [announce[0]])]
    say(f"probe rounds and announcement {['%.3f' % s for s in steps]} s apart")
    check(all(s >= 0.245 for s in steps), steps)
    kinds = [(r["type"], r["flush"]) for r in announce[1]["sections"][1]]
    check(sorted(kinds, key=str) == sorted([("SRV", True), ("PTR", False), ("TXT", True)] * 2 +
                                           [("A", True)], key=str), kinds)
    goodbye = [m for t, d, m in sent if m["flags"] == 0x8400 and
               all(r["ttl"] == 0 for r in m["sections"][1])]
    check(goodbye and sorted(r["type"] for r in goodbye[-1]["sections"][1]) == ["PTR", "PTR"],
          goodbye)


def case_mdns_address_types():
    # The host name answers each question with its own type only: A, AAAA while the appliance
    # has an IPv6 address, the IPv4 address to ANY, nothing to other types.
    start_program(STATIC + "ipv6_addr = 2001:db8::10\n", product_ready=False)
    wait_until(lambda: dig("PMX353.local", "A"), 15, "answer to A")
    table = [("A", ["A 192.0.2.10"]), ("AAAA", ["AAAA 2001:db8::10"]), ("ANY", ["A 192.0.2.10"]),
             ("TXT", None), ("MX", None)]
    for rtype, want in table:
        got = dig("pmx353.local", rtype)
        check(got == want, f"{rtype}: {got}, expected {want}")
        say(f"dig {rtype}: {got}")
    got = host_records()
    check(got == {"A": "A 192.0.2.10", "AAAA": "AAAA 2001:db8::10"}, f"zeroconf heard {got}")
    # Without an IPv6 address an AAAA question draws nothing.
    with open(os.path.join(peer.ROOT, "etc", "params.dat"), "w") as f:
        f.write(STATIC)
    os.kill(pid(), signal.SIGTERM)
    wait_until(lambda: len([s for s in starts() if s[0] == "start"]) == 2, 20, "restart")
    wait_until(lambda: param("ip_setby") is not None, 30, "control channel")
    wait_until(lambda: dig("PMX353.local", "A"), 15, "answer to A")
    check(dig("PMX353.local", "AAAA") is None, "an answer to AAAA")
    got = host_records()
    check(got == {"A": "A 192.0.2.10", "AAAA": ""}, f"zeroconf heard {got}")


HOLDER = r"""
import socket, sys, time
from zeroconf import Zeroconf, ServiceInfo
zc = Zeroconf(interfaces=["192.0.2.1"])
info = ServiceInfo("_http._tcp.local.", "NAME._http._tcp.local.", port=8080,
                   addresses=[socket.inet_aton("192.0.2.1")], server="peerhost.local.")
zc.register_service(info)
print("registered", flush=True)
time.sleep(120)
"""


def case_mdns_rename():
    holder = Peer("holder", ["/usr/bin/python3", "-c", HOLDER.replace("NAME", "Office (2)")],
                  ready=None)
    wait_until(lambda: "registered" in holder.out(), 15, "zeroconf holder")
    start_program(STATIC + "bonjour_name = Office\n", product_ready=False)
    wait_until(lambda: param("bonjour_name") == "Office (3)", 15, "bonjour_name Office (3)")
    out = browse(4)
    say(out.strip())
    check(f"add|_http._tcp.local.|Office (3)._http._tcp.local.|PMX353.local.|80|{APPLIANCE}|b'\\x00'"
          in out.splitlines(), out)
    check("add|_http._tcp.local.|Office (2)._http._tcp.local.|peerhost.local.|8080|192.0.2.1|"
          in out, out)
    holder.stop()
    # Without bonjour_name a conflict renames nothing.
    inst = "USB Device Server 353@PMX353"
    holder = Peer("holder2", ["/usr/bin/python3", "-c", HOLDER.replace("NAME", inst)])
    wait_until(lambda: "registered" in holder.out(), 15, "zeroconf holder")
    cap = tcpdump("rename", "udp port 5353")
    with open(os.path.join(peer.ROOT, "etc", "params.dat"), "w") as f:
        f.write(STATIC)
    os.kill(pid(), signal.SIGTERM)
    wait_until(lambda: len([s for s in starts() if s[0] == "exit"]) == 1, 20, "stop")
    wait_until(lambda: len([s for s in starts() if s[0] == "start"]) == 2, 20, "restart")
    wait_until(lambda: param("ip_setby") is not None, 30, "control channel")
    time.sleep(3)
    cap.stop()
    holder.stop()
    check(param("bonjour_name") == "", param("bonjour_name"))
    names = {q["name"] for _, _, m in sent_dns(cap.pcap) for q in m["sections"][0]}
    check(names and all(n.startswith(("PMX353.", inst + ".")) for n in names), names)
    # The holder did answer the probes: a conflict that renamed nothing.
    theirs = [r for _, _, m in sent_dns(cap.pcap, PEER) for r in m["sections"][1]
              if r["type"] == "SRV" and r["name"] == f"{inst}._http._tcp.local."]
    check(theirs and theirs[0]["port"] == 8080, theirs)


def case_mdns_crafted():
    querier = MdnsPeer()
    start_program(STATIC, product_ready=False)
    # Probed and announced: unsolicited answers would mix with those asked for.
    wait_until(lambda: "Bonjour" in threads(), 15, "Bonjour")
    querier.quiet()
    inst = "USB Device Server 353@PMX353"
    http = ["_http", "_tcp", "local"]
    # The browse query's PTR comes no sooner than 30 ms.
    got = querier.ask(query([(http, 12)]))
    ptr = [(t, r) for t, _, _, m in got for r in m["sections"][1] if r["type"] == "PTR"]
    check(len(ptr) == 1 and ptr[0][0] >= 0.030, got)
    check(ptr[0][1]["target"] == f"{inst}._http._tcp.local.", ptr)
    say(f"browse: PTR after {ptr[0][0] * 1000:.0f} ms")
    # With the PTR as a known answer (TTL 7200): none.
    known = query([(http, 12)], [(http, 12, 7200, encode_name([inst] + http))])
    check(answers_of(querier.ask(known), "PTR") == [], "a PTR despite the known answer")
    # Another instance's PTR suppresses nothing.
    other = query([(http, 12)], [(http, 12, 7200, encode_name(["Printer"] + http))])
    check(len(answers_of(querier.ask(other), "PTR")) == 1, "no PTR beside another instance's")
    # 101 records: nothing; a pointer loop and a 64-byte label: nothing, and no crash.
    many = b"".join(encode_name(["PMX353", "local"]) + struct.pack(">HH", 1, 1)
                    for _ in range(101))
    loop = bytes([1, ord("a"), 0xC0, 16, 1, ord("b"), 0xC0, 12]) + struct.pack(">HH", 1, 1)
    label = bytes([64]) + b"x" * 64 + b"\0" + struct.pack(">HH", 1, 1)
    for what, message in (("101 records", struct.pack(">HHHHHH", 0, 0, 101, 0, 0, 0) + many),
                          ("pointer loop", struct.pack(">HHHHHH", 0, 0, 1, 0, 0, 0) + loop),
                          ("64-byte label", struct.pack(">HHHHHH", 0, 0, 1, 0, 0, 0) + label)):
        check(querier.ask(message) == [], f"{what}: an answer")
        say(f"{what}: no answer")
    check(len(answers_of(querier.ask(query([(["PMX353", "local"], 1)])), "A")) == 1,
          "no answer after the malformed queries")
    querier.close()
    # Legacy unicast from port 12345: the query's id, no flush bit, IP TTL 64, to that port.
    legacy = MdnsPeer(12345)
    got = legacy.ask(query([([inst] + http, 33)], ident=0x4242))
    legacy.close()
    check(len(got) == 1, got)
    _, sender, ttl, m = got[0]
    check(sender == (APPLIANCE, 5353) and ttl == 64 and m["id"] == 0x4242, got)
    check(m["sections"][0] and all(not r["flush"] for r in m["sections"][1] + m["sections"][3]), m)
    check(any(r["type"] == "SRV" and r["port"] == 80 for r in m["sections"][1]), m)
    check("Bonjour" in threads(), threads())


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(frame.main(sys.argv[1:], CASES, __doc__, peer.set_root))
