#!/usr/bin/env python3
"""The test access point (wps_ap.py) against the supplicant's own protocol run (wps-peer,
./dev wps peer).

    wps_ap_cases.py BUILD/tests/wireless/wps-peer          the WSC half: messages relayed, no EAP
    wps_ap_cases.py BUILD/tests/wireless/wps-peer eapol    (root) the whole access point on a veth
        pair in a namespace of its own: its AP and AP-DEL lines on a stand-in control socket, and
        EAPOL with EAP-WSC toward a station side that carries wps-peer's messages in 64-octet
        fragments
"""
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wps_ap  # noqa: E402

PEER_MAC = bytes.fromhex("020000000001")  # the address wps-peer's device has
AP_MAC = bytes.fromhex("02000000a001")
AP_UUID = wps_ap.parse_uuid("0a0b0c0d-0001-4000-8000-0200000000a1")
SETTINGS = {"ssid": b"wpslab", "auth": wps_ap.AUTH_WPA2PSK, "encr": wps_ap.ENCR_AES,
            "key": b"wps lab passphrase 42"}
NEW = {"ssid": b"newlab", "auth": wps_ap.AUTH_WPA2PSK, "encr": wps_ap.ENCR_AES, "key": b"new lab passphrase"}


class Peer:
    def __init__(self, binary, args):
        self.proc = subprocess.Popen([binary, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.pending = b""
        self.lines = []

    def next_tx(self, seconds=20):
        """(op, message) of the peer's next TX line, its other lines kept; None when none comes."""
        fd = self.proc.stdout.fileno()
        while True:
            if b"\n" in self.pending:
                raw, self.pending = self.pending.split(b"\n", 1)
                line = raw.decode()
                if line.startswith("TX "):
                    _, op, data = (line.split(" ") + [""])[:3]
                    self.lines.append("TX %s %s" % (op, data[:20]))
                    return int(op), bytes.fromhex(data)
                self.lines.append(line)
                continue
            ready, _, _ = select.select([fd], [], [], seconds)
            chunk = os.read(fd, 65536) if ready else b""
            if not chunk:
                return None
            self.pending += chunk

    def send(self, op, msg):
        self.proc.stdin.write(b"RX %d %s\n" % (op, msg.hex().encode()))
        self.proc.stdin.flush()

    def finish(self):
        self.proc.stdin.close()
        while self.next_tx() is not None:
            pass
        self.proc.wait(timeout=20)
        return self.lines


def relay(binary, peer_args, ap):
    """One run of the AP's half against wps-peer; the peer's lines (TX lines shortened)."""
    peer = Peer(binary, peer_args)
    answer = ap.start() if isinstance(ap, wps_ap.Enrollee) else None
    rounds = 0
    while rounds < 20:
        rounds += 1
        if answer is not None:
            peer.send(*answer)
            if ap.ended and answer[0] == wps_ap.OP_ACK:
                break  # the registrar's run ends on the ACK to its M2D, answering nothing
        got = peer.next_tx()
        if got is None:
            break
        answer = ap.process(*got)
        if answer is None:
            break
    return peer.finish()


def creds(lines):
    """The peer's CRED lines as (ssid, auth, encr, key, mac) from the 128-byte record."""
    out = []
    for line in lines:
        if line.startswith("CRED "):
            rec = bytes.fromhex(line[5:])
            ssid_len, = struct.unpack("<I", rec[32:36])
            auth, encr = struct.unpack("<HH", rec[36:40])
            key_len, = struct.unpack("<I", rec[108:112])
            out.append((rec[:ssid_len], auth, encr, rec[41:41 + key_len], rec[112:118]))
    return out


def cred_of(settings, mac):
    return (settings["ssid"], settings["auth"], settings["encr"], settings["key"], mac)


FAILURES = []


def check(ok, what, *context):
    if not ok:
        FAILURES.append("%s: %s" % (what, " | ".join(str(c) for c in context)))


def tx_types(ap_log):
    return [l[3:] for l in ap_log if l.startswith("TX ")]


def main():
    binary = sys.argv[1]
    full_run = ["M2", "M4", "M6", "M8"]

    # The station enrolls with the AP's registrar: by PIN and by push button.
    for name, peer_pin, password, pbc in (("PIN", "12345670", b"12345670", False),
                                          ("push button", "pbc", wps_ap.PBC_PASSWORD, True)):
        log = []
        ap = wps_ap.Registrar(password, pbc, SETTINGS, AP_UUID, log=log.append)
        lines = relay(binary, ["enrollee", peer_pin], ap)
        check(tx_types(log) == full_run and log[-1] == "RX Done", name + ": AP", log)
        check(creds(lines) == [cred_of(SETTINGS, PEER_MAC)], name + ": credential", lines)
        check("NOTICE success" in lines and lines[-1] == "END 11", name + ": station", lines)

    # Wrong halves of the registrar's password: the station fails at M4 or M6.
    for name, password, script, msg, part in (
            ("other PIN", b"99995670", (), 8, 1),
            ("other second half", b"12340000", (), 10, 2),
            ("wrong-rhash1", b"12345670", ("wrong-rhash1",), 8, 1),
            ("wrong-rhash2", b"12345670", ("wrong-rhash2",), 10, 2)):
        log = []
        lines = relay(binary, ["enrollee", "12345670"],
                      wps_ap.Registrar(password, False, SETTINGS, AP_UUID, script, log.append))
        want = ["NOTICE pwauth part=%d" % part, "NOTICE fail msg=%d config_error=18 indication=0" % msg]
        check([l for l in lines if l.startswith("NOTICE")] == want, name, lines)
        check(log[-1] == "RX NACK" and not creds(lines), name + ": AP", log)

    # The registrar's scripted M2D and M8 variants.
    for name, script, want_notices, want_creds in (
            ("m2d", ("m2d",), ["NOTICE m2d"], []),
            ("wep-only", ("wep-only",), ["NOTICE fail msg=12 config_error=0 indication=2"], []),
            ("two-creds", ("two-creds",), ["NOTICE success"],
             [cred_of(SETTINGS, PEER_MAC), cred_of(dict(SETTINGS, ssid=b"wpslab-2"), PEER_MAC)]),
            ("nack-at=4", ("nack-at=4",), ["NOTICE fail msg=7 config_error=0 indication=0"], []),
            ("silent", ("silent",), [], [])):
        log = []
        lines = relay(binary, ["enrollee", "12345670"],
                      wps_ap.Registrar(b"12345670", False, SETTINGS, AP_UUID, script, log.append))
        check([l for l in lines if l.startswith("NOTICE")] == want_notices, name, lines, log)
        check(creds(lines) == want_creds, name + ": credentials", lines)

    # The station's registrar toward the AP as enrollee: with new settings it configures the AP
    # (M8 holds them; Done, ACK) and takes them as its credential; without them it learns the
    # AP's settings from M7 and ends with WSC_NACK.
    new_args = [NEW["ssid"].hex(), "WPA2PSK", "CCMP", NEW["key"].hex()]
    log = []
    ap = wps_ap.Enrollee(b"12345670", SETTINGS, AP_UUID, AP_MAC, log=log.append)
    lines = relay(binary, ["registrar", "12345670", *new_args], ap)
    check(ap.new_settings == NEW, "new settings: M8", log)
    check(tx_types(log) == ["M1", "M3", "M5", "M7", "Done"] and log[-1] == "RX ACK", "new settings: AP", log)
    check(creds(lines) == [cred_of(NEW, AP_MAC)] and "NOTICE success" in lines, "new settings: station", lines)

    log = []
    ap = wps_ap.Enrollee(b"12345670", SETTINGS, AP_UUID, AP_MAC, log=log.append)
    lines = relay(binary, ["registrar", "12345670"], ap)
    check(creds(lines) == [cred_of(SETTINGS, AP_MAC)], "AP settings: credential", lines)
    check([l for l in lines if l.startswith("NOTICE")] == ["NOTICE fail msg=11 config_error=0 indication=0"],
          "AP settings: station", lines)
    check(log[-1] == "RX NACK" and ap.new_settings is None, "AP settings: AP", log)

    # An E-Hash2 of another PIN fails the registrar at M7; a push-button M1 gets M2D.
    log = []
    lines = relay(binary, ["registrar", "12345670", *new_args],
                  wps_ap.Enrollee(b"12345670", SETTINGS, AP_UUID, AP_MAC, ("wrong-ehash2",), log.append))
    check([l for l in lines if l.startswith("NOTICE")] ==
          ["NOTICE pwauth part=2", "NOTICE fail msg=11 config_error=18 indication=0"], "wrong-ehash2", lines)
    check(not creds(lines) and log[-1] == "RX NACK", "wrong-ehash2: AP", lines, log)

    # The enrollee's WSC_NACK in place of M5 answers the registrar's M4.
    lines = relay(binary, ["registrar", "12345670"],
                  wps_ap.Enrollee(b"12345670", SETTINGS, AP_UUID, AP_MAC, ("nack-at=5",), lambda _: None))
    check([l for l in lines if l.startswith("NOTICE")] == ["NOTICE fail msg=8 config_error=0 indication=0"],
          "enrollee nack-at=5", lines)

    log = []
    lines = relay(binary, ["registrar", "12345670"],
                  wps_ap.Enrollee(wps_ap.PBC_PASSWORD, SETTINGS, AP_UUID, AP_MAC, log=log.append, pbc=True))
    check(log[:3] == ["TX M1", "RX M2D", "TX ACK"] and not creds(lines), "push-button M1", log, lines)

    for f in FAILURES:
        print("FAIL:", f)
    return 1 if FAILURES else 0


def wps_attrs_of(ie):
    """The WPS attributes of the vendor elements in an element buffer."""
    body, pos = b"", 0
    while pos + 2 <= len(ie):
        kind, length = ie[pos], ie[pos + 1]
        if kind == 221 and ie[pos + 2:pos + 6] == b"\x00\x50\xf2\x04":
            body += ie[pos + 6:pos + 2 + length]
        pos += 2 + length
    return wps_ap.parse_attrs(body)


class Station:
    """The station's EAPOL side on a packet socket: EAP-WSC responses in fragments."""

    def __init__(self, iface, fragment):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(wps_ap.ETH_P_EAPOL))
        self.sock.bind((iface, wps_ap.ETH_P_EAPOL))
        self.own = self.sock.getsockname()[4][:6]
        self.fragment = fragment
        self.ap = wps_ap.PAE_GROUP

    def send(self, kind, body):
        self.sock.send(self.ap + self.own + struct.pack(">HBBH", wps_ap.ETH_P_EAPOL, 2, kind, len(body)) + body)

    def request(self, seconds=20):
        """(identifier, type, payload) of the AP's next EAP packet; None when none comes."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ready, _, _ = select.select([self.sock], [], [], 0.2)
            if not ready:
                continue
            frame = self.sock.recv(65536)
            if frame[6:12] == self.own or len(frame) < 22 or frame[15] != wps_ap.EAPOL_EAP:
                continue
            self.ap = frame[6:12]
            eap = frame[18:18 + struct.unpack(">H", frame[16:18])[0]]
            return eap[0], eap[1], eap[4:] if len(eap) > 4 else b""
        return None

    def respond(self, ident, data):
        self.send(wps_ap.EAPOL_EAP, struct.pack(">BBH", wps_ap.EAP_RESPONSE, ident, 4 + len(data)) + data)

    def respond_wsc(self, ident, op, msg):
        """A WSC message in fragments, each after the AP's WSC_FRAG_ACK; False when one is missing."""
        head = bytes([wps_ap.EAP_TYPE_EXPANDED]) + wps_ap.WSC_VENDOR_TYPE
        sent = 0
        while True:
            room = self.fragment - (4 if sent == 0 else 2)
            more = len(msg) - sent > room
            flags = (0x01 if more else 0) | (0x02 if more and sent == 0 else 0)
            piece = msg[sent:sent + room] if more else msg[sent:]
            self.respond(ident, head + bytes([op, flags]) + (struct.pack(">H", len(msg)) if flags & 2 else b"") + piece)
            sent += len(piece)
            if not more:
                return True
            got = self.request()
            if got is None or got[2][:1] != bytes([wps_ap.EAP_TYPE_EXPANDED]) or got[2][8] != wps_ap.OP_FRAG_ACK:
                return False
            ident = got[1]


def eapol_inside(binary, ns_dir):
    """Runs inside the namespace: ap0 and sta0 are the veth pair."""
    ctrl_path = os.path.join(ns_dir, "ctrl")
    ctrl = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    ctrl.bind(ctrl_path)
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wps_ap.py")
    ap = subprocess.Popen(["/usr/bin/python3", "-u", script, "pbc", "--iface", "ap0", "--ctrl", ctrl_path, "--ssid",
                           "eapol lab", "--linger", "0", "--timeout", "60"], stdout=subprocess.PIPE, text=True)
    commands = []
    other = None

    def serve_ctrl(seconds):
        ready, _, _ = select.select([ctrl], [], [], seconds)
        if ready:
            data, peer = ctrl.recvfrom(4096)
            commands.append(data.decode())
            ctrl.sendto(b"OK", peer)
        return bool(ready)

    try:
        check(serve_ctrl(20), "eapol: no AP line")
        check(ap.stdout.readline().strip() == "READY", "eapol: READY")
        ap_mac = open("/sys/class/net/ap0/address").read().strip()
        words = dict(w.split("=", 1) for w in commands[0].split()[2:]) if commands else {}
        check(commands and commands[0].split()[:2] == ["AP", "wps" + ap_mac.replace(":", "")] and
              words.get("bssid") == ap_mac and words.get("ssid") == b"eapol lab".hex() and words.get("freq") == "2412",
              "eapol: AP line", commands)
        ie = bytes.fromhex(words.get("ie", ""))
        check(ie[:2] == b"\x30\x14" and ie[8:20] == bytes.fromhex("0100000fac040100000fac02"), "eapol: RSN element",
              ie.hex())
        attrs = wps_attrs_of(ie)
        check(wps_ap.number(attrs, "selected_registrar", 1) == 1 and wps_ap.number(attrs, "dev_password_id", 2) == 4,
              "eapol: WPS element", ie.hex())

        station = Station("sta0", 64)
        peer = Peer(binary, ["enrollee", "pbc"])
        station.send(wps_ap.EAPOL_START, b"")
        got = station.request()
        check(got is not None and got[0] == wps_ap.EAP_REQUEST and got[2][:1] == b"\x01", "eapol: Identity", got)
        station.respond(got[1], b"\x01" + wps_ap.ENROLLEE_ID)
        failure = False
        for _ in range(20):
            got = station.request()
            if got is None or got[0] == wps_ap.EAP_FAILURE:
                failure = got is not None
                break
            ident, payload = got[1], got[2]
            op = payload[8]
            if op != wps_ap.OP_START:
                peer.send(op, payload[10:])
            tx = peer.next_tx()
            if tx is None or not station.respond_wsc(ident, *tx):
                break
        lines = peer.finish()
        check(failure, "eapol: EAP-Failure at the end", lines)
        check(creds(lines) == [cred_of(dict(SETTINGS, ssid=b"eapol lab"), PEER_MAC)], "eapol: credential", lines)
        serve_ctrl(20)
        check(commands[-1:] == ["AP-DEL wps" + ap_mac.replace(":", "")], "eapol: AP-DEL", commands)
        out, _ = ap.communicate(timeout=30)

        # An announced BSS of another address stays until SIGTERM.
        other = subprocess.Popen(["/usr/bin/python3", "-u", script, "enrollee", "12345670", "--iface", "ap0", "--ctrl",
                                  ctrl_path, "--bssid", "02:00:00:00:0b:01", "--announce-only"],
                                 stdout=subprocess.PIPE, text=True)
        serve_ctrl(20)
        check(other.stdout.readline().strip() == "READY" and commands[-1].startswith("AP wps020000000b01 ") and
              "bssid=02:00:00:00:0b:01" in commands[-1], "announce-only: AP line", commands[-1:])
        time.sleep(1)
        check(other.poll() is None, "announce-only: ended by itself")
        other.terminate()
        serve_ctrl(20)
        check(other.wait(timeout=20) == 0 and commands[-1] == "AP-DEL wps020000000b01", "announce-only: AP-DEL",
              commands[-1:])
        check(out.split("\n")[:6] == ["RX EAPOL-Start", "TX Identity", "RX Identity " + wps_ap.ENROLLEE_ID.decode(),
                                      "TX Start", "RX M1", "TX M2"] and "RX Done\nTX Failure" in out, "eapol: AP", out)
    finally:
        for proc in (ap, other):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
        ctrl.close()


def eapol(binary):
    ns = "wpsap%d" % os.getpid()
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        for cmd in (["link", "add", "ap0", "type", "veth", "peer", "name", "sta0"], ["link", "set", "ap0", "up"],
                    ["link", "set", "sta0", "up"]):
            subprocess.run(["ip", "-n", ns] + cmd, check=True)
        with tempfile.TemporaryDirectory() as tmp:
            return subprocess.call(["ip", "netns", "exec", ns, "/usr/bin/python3", os.path.abspath(__file__), binary,
                                    "eapol-inside", tmp])
    finally:
        subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    if sys.argv[2:3] == ["eapol"]:
        sys.exit(eapol(sys.argv[1]))
    if sys.argv[2:3] == ["eapol-inside"]:
        eapol_inside(sys.argv[1], sys.argv[3])
        for f in FAILURES:
            print("FAIL:", f)
        sys.exit(1 if FAILURES else 0)
    sys.exit(main())
