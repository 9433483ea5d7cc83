#!/usr/bin/env python3
"""The test access point's WSC half (wps_ap.py) against the supplicant's own protocol run
(wps-peer, ./dev wps peer): their messages relayed to each other, no radio and no EAP.

    wps_ap_cases.py BUILD/tests/wireless/wps-peer
"""
import os
import select
import struct
import subprocess
import sys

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
        lines = relay(binary, ["enrollee", peer_pin], wps_ap.Registrar(password, pbc, SETTINGS, AP_UUID, log=log.append))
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


if __name__ == "__main__":
    sys.exit(main())
