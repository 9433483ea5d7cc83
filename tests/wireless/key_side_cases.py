#!/usr/bin/env python3
"""The access point's key side of tools/eap-rig (`keys`) against the supplicant's key machine
alone on the other end of a veth pair (key-station), no radio and no association: RSN/CCMP and
WPA/TKIP handshakes whose installed keys equal the key side's, a retransmitted message 3 answered
without a new install, a group rekey sent twice and installed once, message-3 faults (bad MIC and
an equal replay counter dropped and then retransmitted, another ANonce, another element), a wrong
passphrase, a network without group key; and the key side's own derivations against the
IEEE 802.11 known answers. Needs root (namespaces).

    key_side_cases.py PATH-TO-KEY-STATION
"""

import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from eap_rig_cases import RIG, check, failures, load_rig  # noqa: E402 (beside this file)

BSSID = "02:00:00:00:0a:01"
STA = "02:00:00:00:01:02"
BROADCAST = "ff:ff:ff:ff:ff:ff"
ALG_TKIP, ALG_CCMP = 2, 3
rig = load_rig()


def known_answers():
    """IEEE 802.11 Annex J.7: the PMK of "ThisIsAPassword" on "ThisIsASSID", the PTK's parts."""
    pmk = rig.psk_pmk(b"ThisIsAPassword", b"ThisIsASSID")
    check(pmk.hex() == "0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af", "annex PMK")
    kck, kek, tk = rig.derive_ptk(pmk, bytes.fromhex("a0a1a1a3a4a5"), bytes.fromhex("b0b1b2b3b4b5"),
                                  bytes.fromhex("e0e1e2e3e4e5e6e7e8e9f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff000102030405"),
                                  bytes.fromhex("c0c1c2c3c4c5c6c7c8c9d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5"),
                                  32)
    check(kck.hex() == "379f9852d0199236b94e407ce4c00ec8", "annex KCK")
    check(kek.hex() == "47c9edc01c2c6e5b4910caddfb3e51a7", "annex KEK")
    check(tk.hex() == "b2360c79e9710fdd58bea93deaf06599db980afbc29c152855740a6ce5ae3827", "annex TK")
    check(rig.suite_element("rsn", "ccmp", "ccmp", "psk").hex() == "30140100000fac040100000fac040100000fac020000",
          "RSN element")
    check(rig.suite_element("wpa", "tkip", "tkip", "psk").hex() ==
          "dd160050f20101000050f20201000050f20201000050f202", "WPA element")


class Lines:
    """A process's standard output, read line by line by a thread of its own."""

    def __init__(self, cmd):
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        self.lines, self.queue = [], queue.Queue()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            self.queue.put(line.rstrip("\n"))
        self.queue.put(None)

    def drain(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                line = self.queue.get(timeout=0.1)
            except queue.Empty:
                continue
            if line is None:
                return
            self.lines.append(line)

    def wait(self, pattern, count=1, seconds=30):
        """Until `count` lines match; the matching lines (fewer at the time limit)."""
        end = time.monotonic() + seconds
        while True:
            found = [l for l in self.lines if re.search(pattern, l)]
            if len(found) >= count or time.monotonic() >= end:
                return found
            self.drain(0.2)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.drain(0.5)


def wait_file(path, pattern, count=1, seconds=30):
    end = time.monotonic() + seconds
    while True:
        try:
            with open(path) as f:
                found = re.findall(pattern, f.read(), re.M)
        except FileNotFoundError:
            found = []
        if len(found) >= count or time.monotonic() >= end:
            return found
        time.sleep(0.1)


class Rig:
    """Two namespaces joined by a veth pair: the key side at BSSID, the station at STA."""

    def __init__(self, work, station):
        self.work, self.station = work, station
        tag = str(os.getpid())
        self.ap_ns, self.sta_ns = "keys-a" + tag, "keys-s" + tag
        for ns in (self.ap_ns, self.sta_ns):
            subprocess.run(["ip", "netns", "add", ns], check=True)
        subprocess.run(["ip", "-n", self.ap_ns, "link", "add", "ap0", "address", BSSID, "type", "veth", "peer",
                        "name", "wlan0", "address", STA, "netns", self.sta_ns], check=True)
        subprocess.run(["ip", "-n", self.ap_ns, "link", "set", "ap0", "up"], check=True)
        subprocess.run(["ip", "-n", self.sta_ns, "link", "set", "wlan0", "up"], check=True)
        self.ctrl = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.ctrl.bind(os.path.join(work, "client"))
        self.ctrl.settimeout(10)

    def close(self):
        self.ctrl.close()
        for ns in (self.sta_ns, self.ap_ns):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)

    def run(self, name, keys_args, station_args, steps):
        """One case: the key side and the station, then steps(case) with both running."""
        log = os.path.join(self.work, name + ".log")
        ctrl = os.path.join(self.work, name + ".ctrl")
        keys = subprocess.Popen(["ip", "netns", "exec", self.ap_ns, sys.executable, RIG, "keys", "--iface", "ap0",
                                 "--ctrl", ctrl, "--log", log, "--retry", "1"] + keys_args)
        sta = Lines(["ip", "netns", "exec", self.sta_ns, self.station, "--iface", "wlan0", "--bssid", BSSID] +
                    station_args)
        try:
            ready = wait_file(log, "^KEYSIDE", 1, 30) and sta.wait("^READY", 1, 30)
            check(ready, name + ": key side and station start")
            if ready:
                steps(Case(self, name, log, ctrl, sta))
        finally:
            sta.stop()
            keys.send_signal(signal.SIGTERM)
            keys.wait(20)
        with open(os.path.join(self.work, name + ".station"), "w") as f:
            f.write("\n".join(sta.lines) + "\n")


class Case:
    def __init__(self, pair, name, log, ctrl, sta):
        self.pair, self.name, self.log, self.ctrl, self.sta = pair, name, log, ctrl, sta

    def command(self, text):
        self.pair.ctrl.sendto(text.encode(), self.ctrl)
        return self.pair.ctrl.recv(256).decode()

    def keyside(self, pattern, count=1, seconds=30):
        return wait_file(self.log, pattern, count, seconds)

    def keys(self):
        return [dict(w.split("=", 1) for w in l.split()[1:]) for l in self.sta.lines if l.startswith("KEY ")]

    def check(self, cond, what):
        check(cond, "%s: %s" % (self.name, what))


def rsn_ccmp(c):
    c.check(c.command("START %s %s" % (STA, BSSID)) == "OK", "START")
    c.check(c.sta.wait("Key negotiation completed with %s \\[PTK=CCMP GTK=CCMP\\]" % BSSID), "completed")
    tk = c.keyside(r"^PTK \S+ \S+ tk=([0-9a-f]+)")
    gtk = c.keyside(r"^GTK \S+ idx=1 key=([0-9a-f]+)")
    keys = c.keys()
    c.check([(k["alg"], k["addr"], k["idx"], k["key"]) for k in keys] ==
            [(str(ALG_CCMP), BSSID, "0", tk[0] if tk else "-"), (str(ALG_CCMP), BROADCAST, "1", gtk[0] if gtk else "-")],
            "pairwise and group keys equal the key side's: %s" % keys)
    # Message 3 again, with a higher counter: message 4 comes back, nothing is installed.
    c.check(c.command("M3 %s %s" % (STA, BSSID)) == "OK", "M3")
    c.check(len(c.keyside("^MSG4 ", 2)) == 2, "retransmitted message 3 answered")
    c.sta.drain(1)
    c.check(len(c.keys()) == 2, "retransmitted message 3 installs nothing")
    # A rekey sent twice: the new GTK (index 2) installed once, both messages answered.
    c.check(c.command("REKEY %s 2" % BSSID) == "OK", "REKEY")
    c.check(c.sta.wait("Group rekeying completed with %s \\[GTK=CCMP\\]" % BSSID), "group rekeying message")
    c.check(c.keyside("^GROUP-DONE .* idx=2"), "group message 2 verified")
    new = c.keyside(r"^GTK \S+ idx=2 key=([0-9a-f]+)")
    c.sta.drain(1.5)
    keys = c.keys()
    c.check(len(keys) == 3 and keys[2]["idx"] == "2" and keys[2]["key"] == (new[0] if new else "-"),
            "new GTK installed once: %s" % keys)


def wpa_tkip(c):
    c.command("START %s %s" % (STA, BSSID))
    c.check(c.sta.wait("Key negotiation completed with %s \\[PTK=TKIP GTK=TKIP\\]" % BSSID), "completed")
    tk = c.keyside(r"^PTK \S+ \S+ tk=([0-9a-f]+)")
    gtk = c.keyside(r"^GTK \S+ idx=1 key=([0-9a-f]+)")
    c.check(c.keyside("^GROUP-DONE "), "group message 2 verified")
    keys = c.keys()
    c.check([(k["alg"], k["addr"], k["idx"], k["key"]) for k in keys] ==
            [(str(ALG_TKIP), BSSID, "0", rig.swap_tkip_halves(tk[0]) if tk else "-"),
             (str(ALG_TKIP), BROADCAST, "1", rig.swap_tkip_halves(gtk[0]) if gtk else "-")],
            "keys with their halves exchanged: %s" % keys)


def bad_mic(c):
    """Message 3 with a bad MIC is dropped; the retransmission completes the handshake."""
    c.command("FAULT mic")
    c.command("START %s %s" % (STA, BSSID))
    c.check(c.sta.wait("Key negotiation completed"), "completed after the retransmission")
    c.check(c.sta.wait("Could not verify EAPOL-Key MIC - dropping packet"), "first message 3 dropped")
    c.check(len(c.keyside("^M3 ")) >= 2, "message 3 sent again")
    c.check(len(c.keys()) == 2, "keys installed once")


def same_replay(c):
    """After the handshake, message 3 with the counter of the last one: dropped; the key side's
    retransmission with a higher counter is answered."""
    c.command("START %s %s" % (STA, BSSID))
    c.check(c.sta.wait("Key negotiation completed"), "completed")
    c.command("FAULT replay")
    c.command("M3 %s %s" % (STA, BSSID))
    c.check(c.sta.wait("EAPOL-Key Replay Counter did not increase - dropping packet"), "equal counter dropped")
    c.check(len(c.keyside("^MSG4 ", 2)) == 2, "the retransmission answered")
    c.sta.drain(1)
    c.check(len(c.keys()) == 2, "keys installed once")


def anonce(c):
    c.command("FAULT anonce")
    c.command("START %s %s" % (STA, BSSID))
    c.check(c.sta.wait("ANonce from message 1 of 4-Way Handshake differs from 3 of 4-Way Handshake"), "message")
    c.check(c.sta.wait("^DEAUTH 1$"), "deauthenticated with reason 1")
    c.sta.drain(1.5)
    c.check(not c.keys(), "nothing installed")


def element(c):
    c.command("FAULT element")
    c.command("START %s %s" % (STA, BSSID))
    c.check(c.sta.wait("^DEAUTH 17$"), "deauthenticated with reason 17")
    c.check(not c.keys(), "nothing installed")


def wrong_passphrase(c):
    c.command("START %s %s" % (STA, BSSID))
    c.check(c.keyside("^TIMEOUT .* m1$", 1, 60), "key side gives up")
    c.check(len(c.keyside("^MSG2 .* bad-mic$", 4)) == 4, "every message 2 fails its MIC")
    c.check(not c.keys(), "nothing installed")


def gtk_not_used(c):
    c.command("START %s %s" % (STA, BSSID))
    c.check(c.sta.wait("Key negotiation completed with %s \\[PTK=CCMP GTK=GTK_NOT_USED\\]" % BSSID), "completed")
    c.check([k["idx"] for k in c.keys()] == ["0"], "pairwise key only")


def main():
    known_answers()
    if os.geteuid() != 0 or not shutil.which("ip"):
        print("key_side_cases: the handshakes need root and ip(8)")
        return 77 if not failures else 1
    work = tempfile.mkdtemp(prefix="key-side-")
    r = Rig(work, sys.argv[1])
    psk = ["--ssid", "lab", "--passphrase", "lab-passphrase"]
    rsn_ie = rig.suite_element("rsn", "ccmp", "ccmp", "psk").hex()
    station = ["--ssid", "lab", "--passphrase", "lab-passphrase", "--ap-ie", rsn_ie]
    try:
        r.run("rsn-ccmp", psk, station, rsn_ccmp)
        r.run("wpa-tkip", psk + ["--proto", "wpa", "--pairwise", "tkip", "--group", "tkip"],
              ["--proto", "wpa", "--pairwise", "tkip", "--group", "tkip", "--ssid", "lab", "--passphrase",
               "lab-passphrase", "--ap-ie", rig.suite_element("wpa", "tkip", "tkip", "psk").hex()], wpa_tkip)
        r.run("bad-mic", psk, station, bad_mic)
        r.run("same-replay", psk, station, same_replay)
        r.run("anonce", psk, station, anonce)
        r.run("element", psk, station, element)
        r.run("wrong-passphrase", psk, ["--ssid", "lab", "--passphrase", "other-passphrase", "--ap-ie", rsn_ie],
              wrong_passphrase)
        r.run("gtk-not-used", psk + ["--group", "none"],
              ["--group", "none", "--ssid", "lab", "--passphrase", "lab-passphrase",
               "--ap-ie", rig.suite_element("rsn", "ccmp", "none", "psk").hex()], gtk_not_used)
    finally:
        r.close()
    if failures:
        print("%d failure(s); logs in %s" % (len(failures), work))
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("key side: all cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
