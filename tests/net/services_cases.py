#!/usr/bin/env python3
"""The address and time clients against real peers: cases run in a sandbox's peer namespace.

    services_cases.py ROOT CASE

ROOT is the appliance root as this process reaches it (its parameters are read through the
control channel ROOT/sim/usb.sock, the clock stand-in's sets from ROOT/sim/clock.log). The
environment names the instance: PMX_SANDBOX (tools/sandbox), PMX_NAME, PMX_DIR (the instance
folder with pmx.err and starts) and PMX_PROGRAM; the case starts the program itself, after its
peers (dnsmasq, chronyd, tcpdump, a stand-in time server, raw frames), and stops every peer
it started by its process id. Exit code 0 when the case holds; the reason otherwise.
"""
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from contextlib import contextmanager

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import cases as frame  # noqa: E402
from cases import check  # noqa: E402
import peer  # noqa: E402
from peer import (Peer, control, env, param, pcap_frames, pid, starts, tcpdump,  # noqa: E402
                  threads, wait_until)

MAC = "02:4b:52:00:03:53"   # product 353's eth0
LEASED = "192.0.2.60"
PEER = "192.0.2.1"
BROADCAST = "255.255.255.255"


# ---------------------------------------------------------------- the appliance

def params(*names):
    out = {}
    for line in control("param " + " ".join(names)).splitlines():
        name, _, value = line.partition(" = ")
        out[name] = value
    return out


def started():
    """The start loop's "start KICKOFF PID" lines."""
    return [line for line in starts() if line[0] == "start"]


def start_program(params_text):
    """Writes the parameter file and starts the program's start loop; waits for its control
    channel."""
    with open(os.path.join(peer.ROOT, "etc", "params.dat"), "w") as f:
        f.write(params_text)
    subprocess.run([env("PMX_SANDBOX"), "start", env("PMX_NAME"), "--starts", "5",
                    "--program", env("PMX_PROGRAM")], check=True)
    wait_until(lambda: param("ip_setby") is not None, 30, "control channel")


def restart(params_text):
    """The program stopped (SIGTERM: exit 0), the parameter file replaced, the next start."""
    before = len(started())
    os.kill(pid(), signal.SIGTERM)
    wait_until(lambda: not os.path.exists(f"/proc/{pid()}"), 20, "stop")
    with open(os.path.join(peer.ROOT, "etc", "params.dat"), "w") as f:
        f.write(params_text)
    wait_until(lambda: len(started()) > before, 20, "restart")
    wait_until(lambda: param("ip_setby") is not None, 30, "control channel")


def errors():
    with open(os.path.join(env("PMX_DIR"), "pmx.err"), errors="replace") as f:
        return f.read()


def clock_lines():
    try:
        with open(os.path.join(peer.ROOT, "sim", "clock.log")) as f:
            return [line.split()[1:] for line in f]
    except OSError:
        return []


# ---------------------------------------------------------------- peers

def dnsmasq():
    d = env("PMX_DIR")
    return Peer("dnsmasq", [
        "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--user=root", "--port=0",
        "--interface=eth0", "--bind-interfaces",
        "--dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,2m",
        f"--dhcp-host={MAC},{LEASED}", "--dhcp-option=option:router,192.0.2.1",
        "--dhcp-option=option:ntp-server,192.0.2.1", "--dhcp-authoritative",
        f"--dhcp-leasefile={d}/dnsmasq.leases", "--log-dhcp", "--log-facility=-"],
        ready="DHCP, sockets bound")


def chronyd():
    d = env("PMX_DIR")
    conf = os.path.join(d, "chrony.conf")
    with open(conf, "w") as f:
        f.write(f"local stratum 8\nallow 192.0.2.0/24\nbindaddress {PEER}\ncmdport 0\n"
                f"bindcmdaddress {d}/chronyd.sock\npidfile {d}/chronyd.pid\n")
    # -x: it leaves every clock alone; it serves the host's time.
    return Peer("chronyd", ["chronyd", "-x", "-d", "-u", "root", "-f", conf], ready="starting")


@contextmanager
def dhcp_peers(name, clock=False):
    """A capture of the DHCP traffic and dnsmasq (and chronyd), stopped at the end."""
    started = [tcpdump(name, "udp port 67 or udp port 68"), dnsmasq()]
    if clock:
        started.append(chronyd())
    try:
        yield started[:2]
    finally:
        for p in started:
            p.stop()


def dhcp_events(log):
    """dnsmasq's message lines: [("DHCPDISCOVER", "..."), ...] in order."""
    out = []
    for line in log.splitlines():
        for word in line.split():
            if word.startswith(("DHCP", "BOOTP")) and "(eth0)" in word:
                out.append((word.split("(")[0], line))
    return out


# ---------------------------------------------------------------- frames

def dhcp_options(msg):
    """{code: value} of a DHCP message's options, the first of each code."""
    options = {}
    at = 240
    while at < len(msg) and msg[at] != 255:
        if msg[at] == 0:
            at += 1
            continue
        code, n = msg[at], msg[at + 1]
        options.setdefault(code, msg[at + 2:at + 2 + n])
        at += 2 + n
    return options


class Dhcp:
    """One DHCP datagram of a captured Ethernet frame."""

    def __init__(self, eth):
        self.eth = eth
        self.ip = eth[14:]
        ihl = (self.ip[0] & 15) * 4
        self.total = struct.unpack_from(">H", self.ip, 2)[0]
        self.ttl = self.ip[8]
        self.src = socket.inet_ntoa(self.ip[12:16])
        self.dst = socket.inet_ntoa(self.ip[16:20])
        self.sport, self.dport = struct.unpack_from(">HH", self.ip, ihl)
        self.msg = self.ip[ihl + 8:]
        self.op = self.msg[0]
        self.xid = self.msg[4:8]
        self.flags = struct.unpack_from(">H", self.msg, 10)[0]
        self.ciaddr = socket.inet_ntoa(self.msg[12:16])
        self.options = dhcp_options(self.msg)
        self.raw_options = self.msg[240:]
        self.type = self.options.get(53, b"\0")[0]

    def option_bytes(self):
        """The options as sent, up to and with 255."""
        end = self.raw_options.index(255) if 255 in self.raw_options else len(self.raw_options)
        return self.raw_options[:end + 1]


def timed_messages(pcap, sport, dport):
    """(capture time, DHCP datagram) of a capture's datagrams from port sport to dport."""
    found = [(t, Dhcp(f)) for t, f in pcap_frames(pcap) if len(f) > 14 + 28 and f[23] == 17]
    return [(t, d) for t, d in found if (d.sport, d.dport) == (sport, dport)]


def messages(pcap, sport, dport):
    """The DHCP datagrams of a capture from port sport to dport."""
    return [d for _, d in timed_messages(pcap, sport, dport)]


def client_messages(pcap):
    return messages(pcap, 68, 67)


def client_message_since(pcap, since, what, pred=lambda d: True):
    """The first client message captured at or after the time since that pred accepts, waited
    for: the capture file may lag dnsmasq's log."""
    return wait_until(lambda: next((d for t, d in timed_messages(pcap, 68, 67)
                                    if t >= since and pred(d)), None), 10, what)


def server_messages(pcap):
    return messages(pcap, 67, 68)


def checksums_ok(pcap):
    """tcpdump's own verdict on every client frame's UDP checksum."""
    out = subprocess.run(["tcpdump", "-r", pcap, "-n", "-vv", "udp src port 68"],
                         capture_output=True, text=True).stdout
    sums = [line for line in out.splitlines() if "udp sum" in line]
    return sums and all("udp sum ok" in line for line in sums)


def save_seeds(pcap, folder):
    """The server's replies as fuzz seed candidates (PMX_SEEDS set: a folder to write to)."""
    if not folder:
        return
    os.makedirs(folder, exist_ok=True)
    for i, d in enumerate(server_messages(pcap)):
        kind = {2: "offer", 5: "ack", 6: "nak", 0: "bootp"}.get(d.type, f"type{d.type}")
        with open(os.path.join(folder, f"dnsmasq-{kind}-{i}"), "wb") as f:
            f.write(d.msg)


DISCOVER_OPTIONS = bytes.fromhex("35 01 01 37 04 01 03 0c 2c 0c 07 50 4d 58 33 35 33 00"
                                 " 3d 07 01 02 4b 52 00 03 53 ff")
REQUEST_START = bytes.fromhex("35 01 03 37 0e 01 03 06 0f 07 2c 33 36 3a 3b 0c 45 2a 02"
                              " 36 04 c0 00 02 01 32 04 c0 00 02 3c")
TAIL = bytes.fromhex("0c 07 50 4d 58 33 35 33 00 3d 07 01 02 4b 52 00 03 53 ff")


# ---------------------------------------------------------------- DHCP and BOOTP

def case_dhcp_lease():
    with dhcp_peers("dhcp", clock=True) as (cap, server):
        start_program("ip_dhcp = on\nntp_server = time.invalid\n")
        wait_until(lambda: param("ip_setby") == "dhcp", 30, "lease")
        got = params("ip_addr", "ip_mask", "ip_gate", "ip_setby", "ip_bootp_addr", "ntp_server")
        check(got == {"ip_addr": LEASED, "ip_mask": "255.255.255.0", "ip_gate": PEER,
                      "ip_setby": "dhcp", "ip_bootp_addr": LEASED, "ntp_server": PEER}, got)
        check(subprocess.run(["ping", "-c1", "-W2", LEASED]).returncode == 0, "no ping answer")
        # At once the renewal that the client's own announcement starts.
        wait_until(lambda: [e for e, _ in dhcp_events(server.text())].count("DHCPACK") >= 2, 10,
                   "renewal")
        events = [e for e, _ in dhcp_events(server.text())]
        check(events[:6] == ["DHCPDISCOVER", "DHCPOFFER", "DHCPREQUEST", "DHCPACK",
                             "DHCPREQUEST", "DHCPACK"], events)

        renewal = client_message_since(cap.pcap, 0, "the renewal in the capture",
                                       lambda d: d.dst == PEER)
        sent = client_messages(cap.pcap)
        discover, request = sent[0], sent[1]
        check(sent[2].xid == renewal.xid, "messages between the REQUEST and the renewal")
        check((discover.total, discover.src, discover.dst, discover.ttl, discover.flags)
              == (576, "0.0.0.0", BROADCAST, 64, 0x8000), vars(discover))
        check(discover.eth[:6] == b"\xff" * 6, "DISCOVER not to the broadcast address")
        check(discover.option_bytes() == DISCOVER_OPTIONS, discover.option_bytes().hex(" "))
        check(request.type == 3 and request.option_bytes() == REQUEST_START + TAIL,
              request.option_bytes().hex(" "))
        check(request.xid != discover.xid, "the REQUEST kept the DISCOVER's xid")
        check((renewal.type, renewal.dst, renewal.ciaddr, renewal.flags)
              == (3, PEER, LEASED, 0), vars(renewal))
        check(checksums_ok(cap.pcap), "a client frame with a bad UDP checksum")

        # The time server from option 42: the clock stand-in set to the host's time, and no
        # clock call of the program's own.
        wait_until(lambda: clock_lines(), 20, "settime after the lease")
        word, seconds, micros = clock_lines()[-1]
        check(word == "settime" and abs(int(seconds) - time.time()) <= 5, clock_lines())
        trace = os.path.join(env("PMX_DIR"), "strace.log")
        st = subprocess.Popen(["strace", "-f", "-qq", "-o", trace, "-e",
                               "trace=settimeofday,clock_settime,clock_adjtime",
                               "-p", str(pid())], stderr=subprocess.DEVNULL)
        time.sleep(1.5)
        before = len(clock_lines())
        control("post NTP 0x4000")
        wait_until(lambda: len(clock_lines()) > before, 20, "settime after NTP 0x4000")
        time.sleep(0.5)
        st.send_signal(signal.SIGINT)
        st.wait(10)
        with open(trace) as f:
            calls = [line for line in f if "(" in line]
        check(not calls, f"clock calls: {calls}")

        # Discovery anew on request, with a new xid, and the lease again. (The lease's
        # announcement may have started two renewals: the ACKs are counted from here.)
        mark = len(dhcp_events(server.text()))
        asked = time.time()
        control("post Bootp 0x8000")
        again = client_message_since(cap.pcap, asked, "second DISCOVER", lambda d: d.type == 1)
        check(again.xid not in {m.xid for m in sent}, f"the DISCOVER kept an xid: {vars(again)}")
        wait_until(lambda: "DHCPACK" in [e for e, _ in dhcp_events(server.text())[mark:]], 15,
                   "second lease")

        # A restart asks for the saved address at once: REQUEST without DISCOVER or 54.
        mark = len(dhcp_events(server.text()))
        stopped = time.time()
        restart(open(os.path.join(peer.ROOT, "etc", "params.dat")).read())
        wait_until(lambda: len(dhcp_events(server.text())) >= mark + 2, 20, "INIT-REBOOT")
        events = [e for e, _ in dhcp_events(server.text())[mark:]]
        check(events[:2] == ["DHCPREQUEST", "DHCPACK"], events)
        reboot = client_message_since(cap.pcap, stopped, "INIT-REBOOT in the capture")
        check(reboot.type == 3 and 54 not in reboot.options and reboot.options[50] ==
              socket.inet_aton(LEASED), f"not an INIT-REBOOT REQUEST: {vars(reboot)}")

        # A foreign address: NAK, ZeroConf, then the lease again.
        mark = len(dhcp_events(server.text()))
        text = open(os.path.join(peer.ROOT, "etc", "params.dat")).read()
        restart(text.replace("ip_bootp_addr = " + LEASED, "ip_bootp_addr = 192.0.2.200"))
        wait_until(lambda: "DHCPNAK" in [e for e, _ in dhcp_events(server.text())[mark:]], 20,
                   "NAK")
        nak = [line for e, line in dhcp_events(server.text())[mark:] if e == "DHCPNAK"][0]
        # dnsmasq gives its reason after the MAC address ("wrong address": this MAC has .60).
        check("DHCPNAK(eth0) 192.0.2.200 " + MAC + " " in nak, nak)
        wait_until(lambda: "### DHCP RESET ZeroConf IP:169.254." in errors(), 10, "fallback line")
        wait_until(lambda: param("ip_addr") == LEASED and param("ip_setby") == "dhcp", 30,
                   "the lease after the NAK")
        events = [e for e, _ in dhcp_events(server.text())[mark:]]
        check(events[:3] == ["DHCPREQUEST", "DHCPNAK", "DHCPDISCOVER"], events)
        save_seeds(cap.pcap, os.environ.get("PMX_SEEDS"))


class ShortLeaseServer:
    """A DHCP server of a few lines, for a lease that runs out soon: dnsmasq grants none under
    two minutes. It offers LEASED for LEASE_SECONDS to every DISCOVER and acknowledges the first
    acks REQUESTs; later ones go unanswered, as if the server had gone."""
    LEASE_SECONDS = 20

    def __init__(self, acks):
        self.acks = acks
        self.acked = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"eth0")
        self.sock.bind(("0.0.0.0", 67))
        threading.Thread(target=self.serve, daemon=True).start()

    def reply(self, request, kind):
        options = bytes([53, 1, kind, 54, 4]) + socket.inet_aton(PEER) + bytes([51, 4]) + \
            struct.pack(">I", self.LEASE_SECONDS) + bytes([1, 4, 255, 255, 255, 0, 3, 4]) + \
            socket.inet_aton(PEER) + bytes([255])
        head = bytearray(request[:236])
        head[0] = 2  # BOOTREPLY
        head[12:16] = bytes(4)
        head[16:20] = socket.inet_aton(LEASED)
        head[20:24] = socket.inet_aton(PEER)
        return bytes(head) + request[236:240] + options

    def serve(self):
        while True:
            data, _ = self.sock.recvfrom(1500)
            if len(data) < 240 or data[0] != 1:
                continue
            kind = dhcp_options(data).get(53, b"\0")[0]
            if kind == 1:
                self.sock.sendto(self.reply(data, 2), (BROADCAST, 68))
            elif kind == 3 and self.acked < self.acks:
                self.acked += 1
                self.sock.sendto(self.reply(data, 5), (BROADCAST, 68))


def case_dhcp_expiry():
    cap = tcpdump("dhcp", "udp port 67 or udp port 68")
    try:
        # The lease and the renewal that the client's announcement starts at once; then silence.
        server = ShortLeaseServer(acks=2)
        start_program("ip_dhcp = on\nip_bootp = off\n")
        wait_until(lambda: param("ip_setby") == "dhcp", 30, "lease")
        wait_until(lambda: server.acked >= 2, 10, "renewal")
        bound = len(client_messages(cap.pcap))
        # Renewal at T1 (10 s) unanswered, rebinding broadcast after T2 (17 s), link-local once
        # the lease ran out (20 s).
        wait_until(lambda: any(m.dst == BROADCAST and m.type == 3 and m.ciaddr == LEASED
                               for m in client_messages(cap.pcap)[bound:]), 30,
                   "rebinding REQUEST")
        wait_until(lambda: param("ip_setby") == "zconf", 30, "ZeroConf after the lease")
        got = params("ip_addr", "ip_setby", "ip_bootp_addr")
        check(got["ip_addr"].startswith("169.254.") and got["ip_bootp_addr"] == "0.0.0.0", got)
        later = client_messages(cap.pcap)[bound:]
        unicast = [m for m in later if m.dst == PEER]
        check(unicast and unicast[0].ciaddr == LEASED and unicast[0].flags == 0,
              "no unicast renewal")
    finally:
        cap.stop()


def case_bootp_reply():
    with dhcp_peers("bootp") as (cap, server):
        start_program("ip_dhcp = off\nip_bootp = on\n")
        wait_until(lambda: param("ip_setby") == "bootp", 30, "BOOTP reply")
        check(param("ip_addr") == LEASED, params("ip_addr"))
        check(any(e == "BOOTP" and f"BOOTP(eth0) {LEASED}" in line
                  for e, line in dhcp_events(server.text())), server.text())
        request = client_message_since(cap.pcap, 0, "the BOOTP request in the capture")
        check(request.msg[236:240] == bytes([99, 130, 83, 99]) and
              request.msg[240:] == bytes(len(request.msg) - 240), "options in the BOOTP request")
        check(request.total == 576 and request.flags == 0x8000, vars(request))
        wait_until(lambda: "Bootp" not in threads(), 10, "the end of Bootp")
        save_seeds(cap.pcap, os.environ.get("PMX_SEEDS"))


# ---------------------------------------------------------------- ARP-ping

def raw_frame(payload):
    """An IPv4 frame to the appliance's MAC through a packet socket on eth0."""
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind(("eth0", 0))
    own = s.getsockname()[4]
    s.send(bytes.fromhex(MAC.replace(":", "")) + own + b"\x08\x00" + payload)
    s.close()


def ipv4(dst, protocol, body, options=b""):
    words = 5 + len(options) // 4
    header = struct.pack(">BBHHHBBH4s4s", 0x40 | words, 0, 4 * words + len(body), 1, 0, 64,
                         protocol, 0, socket.inet_aton(PEER), socket.inet_aton(dst)) + options
    return header + body


def icmp(kind, size=56):
    return struct.pack(">BBHHH", kind, 0, 0, 7, 1) + bytes(size)


def arp_ping(ping_args):
    cap = tcpdump("echo", "icmp")
    try:
        start_program("ip_dhcp = off\nip_bootp = off\nip_auto = on\n")
        wait_until(lambda: "ArpPing" in threads(), 20, "ArpPing")
        check(param("ip_addr").startswith("169.254."), params("ip_addr"))
        # Frames that give no address (crafted where ping cannot send them).
        udp = struct.pack(">HHHH", 1, 2, 8, 0)
        for dst, protocol, body in [("224.0.0.1", 1, icmp(8)), ("192.168.1.255", 1, icmp(8)),
                                    ("169.254.3.4", 1, icmp(8)), ("127.0.0.1", 1, icmp(8)),
                                    ("192.0.2.77", 1, icmp(0)), ("192.0.2.77", 17, udp),
                                    ("192.0.2.77", 1, icmp(8, 0))]:  # 28 bytes in all
            raw_frame(ipv4(dst, protocol, body))
        time.sleep(2)
        check(param("ip_addr").startswith("169.254."), params("ip_addr", "ip_setby"))
        # As a user does it.
        subprocess.run(["ip", "neigh", "replace", "192.0.2.77", "lladdr", MAC, "dev", "eth0",
                        "nud", "permanent"], check=True)
        subprocess.run(["ping", "-c1", "-W1"] + ping_args + ["192.0.2.77"],
                       stdout=subprocess.DEVNULL)
        wait_until(lambda: param("ip_setby") == "ping", 10, "the address from the ping")
        got = params("ip_addr", "ip_mask", "ip_setby")
        check(got == {"ip_addr": "192.0.2.77", "ip_mask": "255.255.255.0", "ip_setby": "ping"}, got)
        with open(os.path.join(peer.ROOT, "etc", "params.dat")) as f:
            check("ip_addr = 192.0.2.77\n" in f.read(), "params.dat not saved")
        subprocess.run(["ip", "neigh", "del", "192.0.2.77", "dev", "eth0"], check=True)
        out = subprocess.run(["arping", "-c1", "-w3", "-I", "eth0", "192.0.2.77"],
                             capture_output=True, text=True).stdout
        check(MAC.upper() in out, out)
        wait_until(lambda: "ArpPing" not in threads(), 10, "the end of ArpPing")
        if os.environ.get("PMX_SEEDS"):
            os.makedirs(os.environ["PMX_SEEDS"], exist_ok=True)
            for i, (_, f) in enumerate(pcap_frames(cap.pcap)):
                name = f"echo{''.join(ping_args)}-{i}"
                with open(os.path.join(os.environ["PMX_SEEDS"], name), "wb") as out:
                    out.write(f[14:])
    finally:
        cap.stop()


def case_arp_ping():
    arp_ping([])


def case_arp_ping_record_route():
    arp_ping(["-R"])


# ---------------------------------------------------------------- SNTP

def case_sntp_standin():
    """A time server of a few lines answering each request as scripted."""
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((PEER, 123))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind((PEER, 124))
    requests = []

    def reply(transmit, size=48):
        r = bytearray(max(size, 48))
        r[0], r[1] = 0x1c, 8
        struct.pack_into(">I", r, 40, transmit)
        return bytes(r[:size])

    script = [("ok", reply(0xf4865700)), ("ok", reply(0x0754fd00)), ("short", reply(1, 47)),
              ("long", reply(0xf4865700, 49)), ("port", reply(0xf4865700)), ("zero", reply(0)),
              ("ok", reply(0xf4865700))]

    def serve():
        for kind, answer in script:
            data, client = server.recvfrom(100)
            requests.append((time.monotonic(), data, kind))
            (other if kind == "port" else server).sendto(answer, client)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    start_program("ip_addr = 192.0.2.10\nip_mask = 255.255.255.0\nip_gate = 192.0.2.1\n"
                  "ntp_server = 192.0.2.1\nip_dhcp = off\nip_bootp = off\n")

    def lines_after(n):
        wait_until(lambda: len(requests) >= n, 40, f"request {n}")
        time.sleep(1)
        return [" ".join(line) for line in clock_lines()]

    check(lines_after(1) == ["settime 1893456000 0"], clock_lines())
    check(requests[0][1] == bytes([0x0b, 0, 4]) + bytes(45), requests[0][1].hex())
    control("post NTP 0x4000")
    check(lines_after(2)[1:] == ["settime 2208988800 0"], clock_lines())
    control("post NTP 0x4000")
    # 47 bytes: no set; the next request comes by itself, no sooner than 15 s later.
    check(len(lines_after(3)) == 2, clock_lines())
    wait_until(lambda: len(requests) >= 4, 25, "request after the failure")
    check(requests[3][0] - requests[2][0] >= 14.5,
          f"retry after {requests[3][0] - requests[2][0]:.1f} s")
    check(len(lines_after(4)) == 2, clock_lines())  # 49 bytes
    control("post NTP 0x4000")
    check(len(lines_after(5)) == 2, clock_lines())  # from port 124
    time.sleep(1)
    control("post NTP 0x4000")  # ends the time-out's wait: the next request follows it
    check(len(lines_after(6)) == 2, clock_lines())  # transmit time 0
    control("post NTP 0x4000")
    check(len(lines_after(7)) == 3, clock_lines())
    thread.join(5)


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(frame.main(sys.argv[1:], CASES, __doc__, peer.set_root))
