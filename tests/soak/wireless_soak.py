#!/usr/bin/env python3
"""The wireless soak: the supplicant and the program's wireless client under load in two
sandboxes side by side, under a sanitizer build or the release build.

    wireless_soak.py run MODE SECONDS OUT      on the host, as root (./dev soak wireless)

MODE is asan (build/asan/pmx, leaks checked at the stop), tsan (build/tsan/pmx) or release
(build/pmx, Private_Dirty checked). OUT receives summary.txt, load.json (counts, failures,
checks), memory.csv (both programs' Private_Dirty and RSS), and in wired/ and radio/ each
program's logs (pmx.err, pmx.out, sandbox.log, starts) beside the peers' and monitors' lines:
wired/radius.log (FreeRADIUS -X), wired/auth.log (the authenticators), radio/ap.log (the key
side), radio/sim.log (the back-end's calls), */monitor-N.log, */commands.log (the random
commands and the start of their replies), radio/wps-failed.log (the state after a failed WPS
run).

wired: product 353 with auth_typ PEAP and auth_intern MSCHAP2 on eth0; in the peer namespace
`tools/eap-rig auth` relaying to `tools/eap-rig radius` (FreeRADIUS on its loopback). The load
switches method and credentials over the control socket (MD5, GTC, MSCHAPV2, PEAP and TTLS with
inner methods, TLS with a client certificate, wrong passwords), restarts logins from either side
(REAUTHENTICATE, the authenticator's new Identity request, LOGOFF and LOGON), changes the network's
BSSID under some of the logins, and between logins runs a scripted authenticator (an OTP run, then
the eapol seeds) and a LEAP access point.

radio: the wireless product on the `sim` back-end with a fixture of 60 APs (open, WPA2-PSK, WPS,
WMM), its own WPA2-PSK network "soaknet" on four BSSIDs with wifi_roaming on, `eap-rig keys` on
wlan0's far end in the peer namespace for the 4-way handshakes. The load scans, adds and removes
APs, steps the signal, deauthenticates, raises Michael MIC failures, asks for traffic streams
and neighbour reports (answered or not), sends LCI and link measurement requests, adds vendor
elements and radio works, adds and removes a second simulated interface on the global socket, and
sets the network's BSSID (one of its APs or another network's) while a login is under way.

Both: control commands at random from the ctrl_iface seeds (no SCAN on the wired port: there a scan
is the port's association, which disables and enables the 802.1X port and so restarts the login
the logins' load watches), three monitors (one never reads), PING on the interface's socket. The
load stops at SECONDS, at its command or login caps, or when nothing has moved for 60 s.
"""
import contextlib
import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
import appliance_soak  # noqa: E402
import usb_soak  # noqa: E402

SANDBOX = os.path.join(TOP, "tools", "sandbox")
RIG = os.path.join(TOP, "tools", "eap-rig")
CORPUS = os.path.join(TOP, "tests", "fuzz", "corpus")
ADDRESS = "ip_addr = 192.0.2.10\nip_mask = 255.255.255.0\nip_gate = 192.0.2.1\nntp_server = 192.0.2.1\n"
WIRED_MAC = "02:4b:52:00:03:53"         # product 353's eth0
SECOND = "02:00:00:00:01:11"            # the second simulated interface, wlan1
WPS_AP = os.path.join(TOP, "tests", "wireless", "wps_ap.py")
WPS_BSSID = "02:00:00:00:01:01"         # the test access point: the address of wlan0's far end
SSID, PASSPHRASE = "soaknet", "soak-passphrase"
OWN_BSSIDS = ["02:00:00:00:5a:%02x" % i for i in range(1, 5)]
PAE_GROUP = "01:80:c2:00:00:03"         # the wired port's association names this address
ANY_BSSID = "00:00:00:00:00:00"         # BSSID 0 with it: the network takes any AP again
QUEUE_FILL = 2600    # events that fill a silent monitor's queue (2000 kept) and its socket buffer
MAX_COMMANDS = 2_000_000
MAX_LOGINS = 100_000
STALL_SECONDS = 60
QUIET_SECONDS = 60
RESULT_SECONDS = 60             # a login, a traffic stream or a neighbour request ends within this
BSS_MAX_COUNT = 200
# Seed commands the random load leaves out: they end the supplicant or take away the network the
# program configured, or belong to a load with its own checks (logins, streams, neighbour requests,
# WPS runs, radio works, interfaces; BSSID, with the lab's addresses, is the logins' and the
# radio's own).
LEFT_OUT = ("TERMINATE", "FLUSH", "REMOVE_NETWORK", "DISABLE_NETWORK", "ENABLE_NETWORK", "SELECT_NETWORK",
            "SET_NETWORK", "DUP_NETWORK", "ADD_NETWORK", "DISCONNECT", "REASSOCIATE", "RECONNECT", "REATTACH",
            "BLACKLIST", "BSSID ",
            "SET bssid_filter", "SET disallow_aps", "SET setband", "SET radio_disabled", "AP_SCAN",
            "STA_AUTOCONNECT", "LOGOFF", "LOGON", "REAUTHENTICATE", "WMM_AC_", "NEIGHBOR_REP_REQUEST", "WPS_",
            "RADIO_WORK", "INTERFACE_ADD", "INTERFACE_REMOVE", "LOG_LEVEL", "SET EAPOL::", "DETACH", "ATTACH",
            "LEVEL", "SCAN_INTERVAL", "BSS_EXPIRE", "BSS_FLUSH", "PMKSA_FLUSH", "SIGNAL_MONITOR", "IFNAME=",
            "CTRL-RSP-")


# ================================================================= sockets and monitors

class Ctrl:
    """A client of one control socket: a datagram socket bound in the results folder."""
    serial = 0
    lock = threading.Lock()

    def __init__(self, path, own_dir):
        with Ctrl.lock:
            Ctrl.serial += 1
            n = Ctrl.serial
        self.path = path
        self.own = os.path.join(own_dir, "c%d" % n)
        if os.path.exists(self.own):
            os.remove(self.own)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.own)
        self.sock.connect(path)

    def request(self, command, timeout=30):
        """The reply's text; OSError (socket.timeout) when none comes."""
        self.sock.settimeout(timeout)
        self.sock.send(command.encode())
        while True:
            reply = self.sock.recv(65536)
            # An attached socket also takes event lines ("<N>..."); replies never start so.
            if not reply.startswith(b"<"):
                return reply.decode("utf-8", "replace")

    def close(self):
        self.sock.close()
        try:
            os.remove(self.own)
        except OSError:
            pass


class Monitor:
    """ATTACHed to an interface's socket; a reader keeps every line (with its time) and writes
    it to a log, unless silent: then nothing is read until drain()."""

    def __init__(self, shared, path, own_dir, log, silent=False):
        self.shared, self.silent = shared, silent
        self.ctrl = Ctrl(path, own_dir)
        self.lines = []             # (monotonic time, text)
        self.lock = threading.Lock()
        self.log = open(log, "a", buffering=1)
        self.closed = False
        reply = self.ctrl.request("ATTACH", 10)
        if reply != "OK\n":
            raise RuntimeError(f"ATTACH on {path}: {reply!r}")
        if not silent:
            threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        self.ctrl.sock.settimeout(1)
        while not self.closed:
            try:
                data = self.ctrl.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self.keep(data)

    def keep(self, data):
        text = data.decode("utf-8", "replace")
        with self.lock:
            self.lines.append((time.monotonic(), text))
        self.log.write(f"{time.strftime('%H:%M:%S')} {text}\n")
        self.shared.count("events")

    def mark(self):
        with self.lock:
            return len(self.lines)

    def since(self, mark):
        with self.lock:
            return [t for _, t in self.lines[mark:]]

    def wait(self, pattern, mark, seconds=RESULT_SECONDS):
        """The first line from mark on that matches, or None after seconds."""
        rx = re.compile(pattern)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for line in self.since(mark):
                if rx.search(line):
                    return line
            time.sleep(0.1)
        return None

    def drain(self):
        """A silent monitor reads what waits for it; the number of lines."""
        self.ctrl.sock.setblocking(False)
        n = 0
        while True:
            try:
                self.keep(self.ctrl.sock.recv(65536))
                n += 1
            except (BlockingIOError, socket.timeout):
                break
        self.ctrl.sock.setblocking(True)
        return n

    def close(self):
        self.closed = True
        time.sleep(1.2)
        self.ctrl.close()
        self.log.close()


# ================================================================= what the load shares

class Shared(usb_soak.Shared):
    """The USB soak's stop flag, counters and failures with this load's caps, each failure
    printed as it comes; and the seed commands answered "UNKNOWN COMMAND"."""
    CAPS = {"commands": MAX_COMMANDS, "logins": MAX_LOGINS}
    KEPT_FAILURES = 300

    def __init__(self, seconds):
        super().__init__(None, seconds)
        self.unknown = set()

    def fail(self, what):
        super().fail(what)
        print("  " + what, flush=True)


def sandbox(*args, check=True):
    return usb_soak.sandbox(*args, check=check, capture=True)


class Peer:
    """A peer process in an instance's peer namespace, stopped by its process id."""

    def __init__(self, name, cmd, log):
        self.out = open(log, "a")
        self.proc = subprocess.Popen([SANDBOX, "peer", name, *cmd], stdout=self.out, stderr=subprocess.STDOUT)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_until(cond, seconds, step=0.2):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


def seed_commands():
    """(global?, command) of every line of the ctrl_iface seeds the random load may send."""
    out = set()
    folder = os.path.join(CORPUS, "ctrl_iface")
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        for piece in data.split(b"\f"):
            if len(piece) < 2 or piece[:1] not in (b"i", b"g"):
                continue
            text = piece[1:].decode("utf-8", "replace")
            if "\n" in text or any(text.startswith(p) for p in LEFT_OUT):
                continue
            out.add((piece[:1] == b"g", text))
    return sorted(out)


def eapol_seeds():
    """The frames of the eapol seeds (after the scene byte), at most 1400 bytes each."""
    folder = os.path.join(CORPUS, "eapol")
    out = []
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()[1:]
        if 4 <= len(data) <= 1400:
            out.append(data.hex())
    return out


# ================================================================= a program under load

class Program:
    """One sandbox: its instance, root, interface socket, monitors and start state."""

    def __init__(self, kind, name, out, ifname):
        self.kind, self.name, self.out, self.ifname = kind, name, out, ifname
        self.root = os.path.join(out, "root")
        self.link = f"/run/pmx/{name}"
        self.own_dir = os.path.join(out, "cl")
        self.peers = []
        self.monitors = []
        self.pid = 0
        self.start_state = None
        self.pings = 0
        self.inode = None
        self.station = None         # the radio's wlan0 address

    def path(self, p):
        return self.link + p

    def socket_path(self):
        return self.path("/var/wifi/" + self.ifname)

    def up(self, product):
        sandbox("down", self.name, check=False)
        sandbox("up", self.name, "--dir", self.out, "--root", self.root, "--fresh", "--product", product,
                "--owner", str(os.getpid()))
        os.makedirs(self.own_dir, exist_ok=True)

    def start(self, program):
        sandbox("start", self.name, "--program", program, "--starts", "1")
        status = sandbox("status", self.name)
        found = [line[4:] for line in status.splitlines() if line.startswith("pid=")]
        if not wait_until(lambda: os.path.exists(self.socket_path()), 120, 0.5):
            raise RuntimeError(f"{self.kind}: no control socket {self.socket_path()} within 120 s")
        self.pid = int(found[0]) if found and found[0].isdigit() else 0
        if not self.pid:
            starts = read(os.path.join(self.out, "starts")).split()
            raise RuntimeError(f"{self.kind}: no program pid ({status!r}, {starts})")
        self.inode = os.stat(self.socket_path()).st_ino

    def peer(self, cmd, log):
        p = Peer(self.name, cmd, log)
        self.peers.append(p)
        return p

    def state(self):
        return {"threads": appliance_soak.threads_of(self.pid), "fds": usb_soak.fd_count(self.pid),
                "kinds": usb_soak.fd_kinds(self.pid)}

    def settled(self):
        """The state once the start's short-lived tasks ("WpaCfg") have ended."""
        wait_until(lambda: "WpaCfg" not in self.state()["threads"], 60, 0.5)
        return self.state()


def pinger(shared, prog):
    """PING on the interface's socket every second, its file the same throughout."""
    ctrl = Ctrl(prog.socket_path(), prog.own_dir)

    def body():
        try:
            reply = ctrl.request("PING", 30)
        except OSError as e:
            shared.fail(f"{prog.kind}: PING: {e}")
            return
        if reply != "PONG\n":
            shared.fail(f"{prog.kind}: PING answered {reply!r}")
        try:
            inode = os.stat(prog.socket_path()).st_ino
        except OSError:
            inode = None
        if inode != prog.inode:
            shared.fail(f"{prog.kind}: the socket file changed ({prog.inode} -> {inode})")
            prog.inode = inode
        prog.pings += 1
        shared.count("pings")
    shared.loop(f"{prog.kind}-ping", body, (1, 1))
    ctrl.close()


def random_commands(shared, prog, commands):
    """The seeds' control commands at random, on the interface's and the global socket."""
    iface = Ctrl(prog.socket_path(), prog.own_dir)
    glob = Ctrl(prog.path("/var/wpactrl"), prog.own_dir)
    log = open(os.path.join(prog.out, "commands.log"), "w", buffering=1)

    def body():
        is_global, text = random.choice(commands)
        try:
            reply = (glob if is_global else iface).request(text, 30)
        except OSError as e:
            shared.fail(f"{prog.kind}: no reply to {'global ' if is_global else ''}{text!r}: {e}")
            return
        log.write(f"{time.strftime('%H:%M:%S')} {'global ' if is_global else ''}{text!r} {reply[:60]!r}\n")
        shared.count("commands")
        shared.count(f"{prog.kind}_random_commands")
        if reply == "UNKNOWN COMMAND\n":
            shared.count(f"{prog.kind}_unknown_commands")
            with shared.lock:
                shared.unknown.add(text.split(" ")[0])
    shared.loop(f"{prog.kind}-random", body, (0, 0.05))
    iface.close()
    glob.close()
    log.close()


# ================================================================= wired: logins

def otp_script(seeds):
    """The scripted authenticator between logins: an OTP run answered with an EAP-Success of the
    response's identifier, then the eapol seeds (a random dozen)."""
    challenge = b"otp-md5 99 soak ext".hex()
    eap = f"0161{4 + 1 + len(challenge) // 2:04x}05{challenge}"
    lines = ["relay off", "wait EAPOL-START", "identity", "wait ANSWER", f"send 0200{len(eap) // 2:04x}{eap}",
             "wait ANSWER 2", "send 0200000403610004", "sleep 1"]
    for hexdata in random.sample(seeds, min(12, len(seeds))):
        lines += [f"send {hexdata}", "sleep 0.1"]
    return "\n".join(lines) + "\n"


class Wired:
    def __init__(self, shared, prog, pki):
        self.shared, self.prog, self.pki = shared, prog, pki
        self.auth_log = os.path.join(prog.out, "auth.log")
        self.auth = None
        self.logins = []            # (what, expected, outcome) per login
        self.ctrl = None
        self.seeds = eapol_seeds()
        self.rounds = 0
        self.auth_mac = None        # the authenticator's own address (eth0's far end)

    def methods(self):
        pki = self.pki
        good, bad = '"testpass"', '"wrongpass"'
        tls = ['identity "user@example.org"', f'ca_cert "{pki}/ca.pem"', f'client_cert "{pki}/client.pem"',
               f'private_key "{pki}/client.key"']
        cases = []
        for method in ("MD5", "GTC", "MSCHAPV2"):
            cases.append((method, [f"eap {method}", 'identity "testuser"', f"password {good}"], True))
            cases.append((method + " wrong", [f"eap {method}", 'identity "testuser"', f"password {bad}"], False))
        for inner in ('"auth=MSCHAPV2"', '"autheap=MSCHAPV2"'):
            cases.append((f"PEAP {inner}", ["eap PEAP", 'identity "testuser"', f"password {good}",
                                             f"phase2 {inner}"], True))
        cases.append(("PEAP wrong", ["eap PEAP", 'identity "testuser"', f"password {bad}",
                                     'phase2 "auth=MSCHAPV2"'], False))
        for inner in ('"auth=PAP"', '"auth=CHAP"', '"auth=MSCHAP"', '"auth=MSCHAPV2"', '"autheap=MSCHAPV2"',
                      '"autheap=MD5"'):
            cases.append((f"TTLS {inner}", ["eap TTLS", 'identity "testuser"', f"password {good}",
                                             f"phase2 {inner}"], True))
        cases.append(("TTLS wrong", ["eap TTLS", 'identity "testuser"', f"password {bad}",
                                     'phase2 "auth=PAP"'], False))
        cases.append(("TLS", ["eap TLS"] + tls, True))
        return cases

    def request(self, command, expect="OK\n"):
        reply = self.ctrl.request(command, 30)
        self.shared.count("commands")
        if expect is not None and reply != expect:
            raise RuntimeError(f"{command!r} answered {reply!r}")
        return reply

    def start_auth(self, extra):
        if self.auth:
            self.auth.stop()
            self.prog.peers.remove(self.auth)
        # Its socket listens before the station speaks: a start sent earlier is lost, and a port
        # that is logged in sends no other.
        ready = os.path.join(self.prog.out, "auth.ready")
        with contextlib.suppress(FileNotFoundError):
            os.remove(ready)
        self.auth = self.prog.peer([RIG, "auth", "--iface", "eth0", "--log", self.auth_log, "--ready", ready,
                                    *extra], os.path.join(self.prog.out, "auth.out"))
        if not wait_until(lambda: os.path.exists(ready) or self.auth.proc.poll() is not None, 60):
            raise RuntimeError("the authenticator did not start in 60 s")

    def auth_lines(self):
        return read(self.auth_log).splitlines()

    def login(self, what, settings, expected, how):
        """Sets the network, restarts the login as how says, and checks its end."""
        mon = self.prog.monitors[0]
        for s in settings:
            self.request("SET_NETWORK 0 " + s)
        before = len(self.auth_lines())
        mark = mon.mark()
        if how == "reauthenticate":
            self.request("REAUTHENTICATE")
        elif how == "identity":
            self.auth.proc.send_signal(10)      # SIGUSR1: a new Request/Identity
        else:
            self.request("LOGOFF")
            if not wait_until(lambda: any(l.startswith("EAPOL-LOGOFF") for l in self.auth_lines()[before:]), 20):
                self.shared.fail("wired: LOGOFF reached no authenticator")
            self.request("LOGON")
        if random.random() < 0.3:
            # The login under way keeps its course whatever BSSID the network gets: the port's own
            # (the PAE group address), any, the authenticator's or a radio AP's. The BSSID counts
            # only at the port's next association, which this load never makes.
            bssid = random.choice([PAE_GROUP, ANY_BSSID, self.auth_mac, OWN_BSSIDS[0]])
            self.request(f"BSSID 0 {bssid}")
            what += f" under BSSID {bssid}"
            self.shared.count("wired_bssid_changes")
        self.shared.count("logins")
        self.shared.count(f"wired_logins_{how}")
        started = mon.wait(r"CTRL-EVENT-EAP-STARTED", mark)
        if started is None:
            self.logins.append((what, expected, "no start"))
            self.shared.fail(f"wired: {what} ({how}): no EAP start")
            return
        start_at = mark + mon.since(mark).index(started)
        result = self.outcome(mon, start_at, settings)
        ok = result is not None and ("SUCCESS" in result) == expected
        outcome = "success" if result and "SUCCESS" in result else "failure" if result else "none"
        server = "ACCESS-ACCEPT" if expected else "ACCESS-REJECT"
        # A failure the server lets the peer retry ends at the peer, which asks for the credentials
        # again; the server then rejects nothing.
        retry = any("(retry allowed, error 691)" in l for l in mon.since(start_at))
        if ok and not (retry and not expected):
            seen = wait_until(lambda: any(l.startswith(server) for l in self.auth_lines()[before:]), 30)
            if not seen:
                ok = False
                outcome += f" without {server}"
        if ok and expected:
            authorized = wait_until(lambda: "suppPortStatus=Authorized\n" in self.request("STATUS", None), 20)
            if not authorized:
                ok = False
                outcome += ", the port not authorized"
        self.logins.append((what, expected, outcome))
        self.shared.count("wired_logins_as_expected" if ok else "wired_logins_wrong")
        if not ok:
            self.shared.fail(f"wired: {what} ({how}): {outcome}, expected {'success' if expected else 'failure'}")

    def outcome(self, mon, start_at, settings):
        """The login's EAP-SUCCESS or EAP-FAILURE line (None when neither comes). A retry the
        server allows asks the operator for the credentials: they are given again as they stand."""
        password = next((s.split(" ", 1)[1].strip('"') for s in settings if s.startswith("password ")), "")
        answered = 0
        end = time.monotonic() + 2 * RESULT_SECONDS
        while time.monotonic() < end:
            lines = mon.since(start_at)
            for line in lines:
                if re.search(r"CTRL-EVENT-EAP-(SUCCESS|FAILURE)", line):
                    return line
            asks = [re.search(r"CTRL-REQ-(IDENTITY|PASSWORD)-(\d+):", l) for l in lines]
            asks = [m for m in asks if m]
            while answered < len(asks):
                kind, nid = asks[answered].groups()
                value = "testuser" if kind == "IDENTITY" else password
                self.request(f"CTRL-RSP-{kind}-{nid}:{value}")
                self.shared.count("wired_credential_requests_answered")
                answered += 1
            time.sleep(0.1)
        return None

    def interlude(self):
        """Between logins: the scripted authenticator with an OTP run and the seeds, then a LEAP
        access point; the relaying authenticator after them."""
        script = os.path.join(self.prog.out, "script.txt")
        with open(script, "w") as f:
            f.write(otp_script(self.seeds))
        for s in ("eap OTP", 'identity "testuser"', 'password "testpass"'):
            self.request("SET_NETWORK 0 " + s)
        mon = self.prog.monitors[0]
        # A port still starting its last login may speak to the script before the LOGON below.
        mark = mon.mark()
        self.start_auth(["--script", script])
        self.request("LOGON")
        self.request("REAUTHENTICATE")
        result = mon.wait(r"CTRL-EVENT-EAP-SUCCESS", mark)
        self.shared.count("logins")
        self.logins.append(("OTP scripted", True, "success" if result else "none"))
        if result:
            self.shared.count("wired_otp_runs")
        else:
            self.shared.fail("wired: the scripted OTP run did not end in EAP-SUCCESS")
        self.shared.count("wired_seed_frames", min(12, len(self.seeds)))

        # The seeds may leave the port in a conversation that ends only by its time-out: logged
        # off and on again, it starts afresh.
        self.request("LOGOFF")
        self.start_auth(["--leap", "testuser:testpass"])
        for s in ("eap LEAP", 'identity "testuser"', 'password "testpass"'):
            self.request("SET_NETWORK 0 " + s)
        before = len(self.auth_lines())
        mark = mon.mark()
        self.request("LOGON")
        result = mon.wait(r"CTRL-EVENT-EAP-SUCCESS", mark)
        done = wait_until(lambda: any(l.startswith("LEAP-DONE") for l in self.auth_lines()[before:]), 10)
        self.shared.count("logins")
        ok = bool(result and "SUCCESS" in result and done)
        self.logins.append(("LEAP", True, "success" if ok else f"{result} LEAP-DONE {done}"))
        if ok:
            self.shared.count("wired_leap_runs")
        else:
            self.shared.fail(f"wired: the LEAP run: {result}, LEAP-DONE {done}")
        self.start_auth([])

    def run(self):
        self.ctrl = Ctrl(self.prog.socket_path(), self.prog.own_dir)
        # A refused login holds the port for 5 s rather than a minute: more logins in the run.
        self.request("SET EAPOL::heldPeriod 5")
        cases = self.methods()

        def body():
            self.rounds += 1
            if self.rounds % 8 == 3:
                self.interlude()
                return
            what, settings, expected = random.choice(cases)
            how = random.choice(["reauthenticate", "reauthenticate", "identity", "logoff"])
            self.login(what, settings, expected, how)
        self.shared.loop("wired", body, (0.5, 3))
        self.ctrl.close()


# ================================================================= radio

def rsn_element_hex(text):
    m = re.search(r"^KEYSIDE .* element=([0-9a-f]+)$", text, re.M)
    return m.group(1) if m else None


WMM_PARAM = "dd180050f202010100001ba400003ba4000052435e00722f2f00"   # admission control in all four
WPS_IE = "dd0e0050f204104a000110104400010" + "2"
WMM_BEACON = "dd180050f2020101000003a4000027a4000042435e0062322f00"


def fixture_text(rsn):
    """60 APs: the own network on four BSSIDs (RRM, WMM with admission control), and open,
    WPA2-PSK, WPS and WMM ones of other SSIDs."""
    lines = ["caps max_ssids=4 scan_ms=300"]     # the key side runs the 4-way handshakes
    for i, bssid in enumerate(OWN_BSSIDS):
        freq = (2412, 2437, 2462, 5180)[i]
        lines.append(f'ap own{i + 1} bssid={bssid} ssid="{SSID}" freq={freq} level={-45 - 5 * i} '
                     f"capab=0x1011 ie={rsn}46050200000000")
        lines.append(f"assoc own{i + 1} ok resp_ie={WMM_PARAM} wmm=0100")
    for n in range(56):
        kind = ("open", "psk", "wps", "wmm")[n % 4]
        bssid = "02:00:00:00:%02x:%02x" % (0x60 + n // 16, n % 16 + 1)
        freq = (2412, 2417, 2437, 2462, 5180, 5200, 5745)[n % 7]
        ie = {"open": "", "psk": rsn, "wps": rsn + WPS_IE, "wmm": WMM_BEACON}[kind]
        capab = "0x1" if kind in ("open", "wmm") else "0x11"
        line = f'ap {kind}{n} bssid={bssid} ssid="{kind}-{n}" freq={freq} level={-50 - n % 40} capab={capab}'
        lines.append(line + (f" ie={ie}" if ie else ""))
    return "\n".join(lines) + "\n"


def action_frame(station, bssid, body):
    bare = lambda mac: mac.replace(":", "")  # noqa: E731
    return "d0000000" + bare(station) + bare(bssid) + bare(bssid) + "0000" + body


def fixture_command(line):
    """The sim's control command that adds a fixture line again."""
    verb, _, rest = line.partition(" ")
    return ("AP " if verb == "ap" else "ASSOC ") + rest


def field(line, name):
    m = re.search(r"(?:^| )" + name + r"=(\S*)", line)
    return m.group(1) if m else ""


class Radio:
    def __init__(self, shared, prog, fixture_lines):
        self.shared, self.prog = shared, prog
        self.sim_path = prog.path("/sim/wlan.ctrl")
        self.sim2_path = prog.path("/sim/sim2.ctrl")
        self.fixture_lines = fixture_lines
        self.removed = {}           # AP name -> its lines, while away
        self.addts = []             # (tsid, answered, outcome)
        self.neighbours = []        # (answered, outcome)
        self.works = []             # (id, outcome)
        self.wps = []               # (access point, expected line, line seen)
        self.mic_at = -1000.0       # the last Michael MIC failure raised
        self.bssids = []            # (BSSID set, the network's, the AP joined then, outcome)
        self.other_bssids = [field(line, "bssid") for name, lines in fixture_lines.items()
                             if not name.startswith("own") for line in lines if line.startswith("ap ")]
        self.sim_log = open(os.path.join(prog.out, "sim.log"), "a")

    def sim(self, ctrl, command):
        reply = ctrl.request(command, 30)
        self.shared.count("sim_commands")
        return reply

    def log(self, ctrl):
        text = self.sim(ctrl, "LOG")
        self.sim(ctrl, "LOG clear")
        self.sim_log.write(text if text.endswith("\n") else text + "\n")
        return text.splitlines()

    def status(self, ctrl):
        text = ctrl.request("STATUS", 30)
        return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)

    def associated(self, ctrl):
        st = self.status(ctrl)
        return st.get("bssid") if st.get("wpa_state") == "COMPLETED" else None

    def key_starter(self):
        """The AP's side: each association with an own BSSID starts the key side's 4-way handshake."""
        mon = self.prog.monitors[1]
        keys = Ctrl(self.prog.path("/sim/keys.ctrl"), self.prog.own_dir)
        mark = 0
        while not self.shared.stop.is_set():
            lines = mon.since(mark)
            mark += len(lines)
            for line in lines:
                m = re.search(r"Associated with ([0-9a-f:]{17})", line)
                if m and m.group(1) in OWN_BSSIDS:
                    try:
                        reply = keys.request(f"START {self.prog.station} {m.group(1)}", 10)
                    except OSError as e:
                        reply = str(e)
                    if reply != "OK":
                        self.shared.fail(f"radio: key side START {m.group(1)}: {reply!r}")
                    self.shared.count("handshakes_started")
                if "CTRL-EVENT-CONNECTED" in line:
                    self.shared.count("connections")
            time.sleep(0.1)
        keys.close()

    # --- one act each
    def act_scan(self, ctrl, sim):
        mon = self.prog.monitors[0]
        mark = mon.mark()
        reply = ctrl.request("SCAN", 30)
        if reply == "OK\n":
            if mon.wait("CTRL-EVENT-SCAN-RESULTS", mark, 30):
                self.shared.count("scans")
        elif reply != "FAIL-BUSY\n":
            self.shared.fail(f"radio: SCAN answered {reply!r}")

    def act_ap_churn(self, ctrl, sim):
        if self.removed and random.random() < 0.6:
            name = random.choice(list(self.removed))
            for line in self.removed.pop(name):
                if self.sim(sim, fixture_command(line)) != "OK":
                    self.shared.fail(f"radio: sim refused {line!r}")
            self.shared.count("aps_added")
            return
        names = [n for n in self.fixture_lines if n not in self.removed]
        name = random.choice(names)
        if self.sim(sim, "AP-DEL " + name) == "OK":
            self.removed[name] = self.fixture_lines[name]
            self.shared.count("aps_removed")
        else:
            self.shared.fail(f"radio: AP-DEL {name} refused")

    def act_signal(self, ctrl, sim):
        level = random.choice([-40, -55, -62, -68, -72, -80, -90])
        if self.sim(sim, f"SIGNAL {level}") == "OK":
            self.shared.count("signal_steps")

    def act_deauth(self, ctrl, sim):
        command = random.choice(["DEAUTH 3", "DEAUTH 2", "DISASSOC 8", "DEAUTH 1 local"])
        if self.associated(ctrl):
            self.sim(sim, command)
            self.shared.count("deauths")

    def act_mic(self, ctrl, sim):
        if self.associated(ctrl):
            self.sim(sim, random.choice(["MIC unicast", "MIC group"]))
            self.mic_at = time.monotonic()
            self.shared.count("mic_failures")

    def act_addts(self, ctrl, sim):
        bssid = self.associated(ctrl)
        if not bssid or not ctrl.request("WMM_AC_STATUS", 30).startswith("WMM AC is Enabled"):
            self.shared.count("addts_not_associated")
            return
        mon = self.prog.monitors[0]
        tsid = random.randrange(0, 8)
        direction = random.choice(["uplink", "downlink", "bidi"])
        up = random.randrange(0, 8)
        self.log(sim)
        mark = mon.mark()
        reply = ctrl.request(f"WMM_AC_ADDTS {direction} tsid={tsid} up={up} nominal_msdu_size=1500 sba=9000 "
                             "mean_data_rate=150000 min_phy_rate=6000000", 30)
        self.shared.count("commands")
        if reply != "OK\n":
            # Another stream of the same access category in the other direction is refused.
            self.shared.count("addts_refused")
            return
        answered = random.random() < 0.7
        sent = [l for l in self.log(sim) if l.startswith("send_action_frame ") and
                field(l, "data").startswith("1100")]
        request = field(sent[-1], "data") if sent else ""
        if answered and request:
            body = request[:2] + "01" + request[4:6] + "00" + request[8:]
            medium = random.randrange(1, 0x2000)
            body = body[:2 * (4 + 61)] + "%02x%02x" % (medium & 0xff, medium >> 8) + body[2 * (4 + 63):]
            self.sim(sim, "RXMGMT " + action_frame(self.prog.station, bssid, body))
        answered = answered and bool(request)
        line = mon.wait(rf"TSPEC-(ADDED tsid={tsid} |REQ-FAILED tsid={tsid}$)", mark, 30)
        self.addts.append((tsid, answered, line))
        self.shared.count("addts_answered" if answered else "addts_unanswered")
        if line is None:
            # A state drop in between ends the request with the association.
            if self.associated(ctrl) == bssid:
                self.shared.fail(f"radio: ADDTS tsid={tsid} ({'answered' if answered else 'unanswered'}) "
                                 "ended in neither TSPEC-ADDED nor TSPEC-REQ-FAILED")
            else:
                self.shared.count("addts_cut_by_state_drop")
        elif "ADDED" in line and random.random() < 0.5:
            if random.random() < 0.5 or not request:
                ctrl.request(f"WMM_AC_DELTS {tsid}", 30)
            else:
                # The AP's DELTS: the request's TSPEC under the DELTS action.
                self.sim(sim, "RXMGMT " + action_frame(self.prog.station, bssid, request[:2] + "02" + request[4:]))
            self.shared.count("delts")

    def act_neighbour(self, ctrl, sim):
        bssid = self.associated(ctrl)
        if not bssid:
            return
        mon = self.prog.monitors[0]
        self.log(sim)
        mark = mon.mark()
        words = random.choice(["", " lci", " civic", ' ssid="' + SSID + '" lci civic'])
        reply = ctrl.request("NEIGHBOR_REP_REQUEST" + words, 30)
        self.shared.count("commands")
        if reply != "OK\n":
            self.shared.count("neighbour_refused")
            return
        answered = random.random() < 0.7
        if answered:
            sent = [l for l in self.log(sim) if l.startswith("send_action_frame ") and
                    field(l, "data").startswith("0504")]
            if sent:
                token = field(sent[-1], "data")[4:6]
                body = f"0505{token}" + "340d020000000902" + "8f000000" + "510607"
                self.sim(sim, "RXMGMT " + action_frame(field(sent[-1], "src"), bssid, body))
            else:
                answered = False
        line = mon.wait(r"RRM-NEIGHBOR-REP-(RECEIVED|REQUEST-FAILED)", mark, 30)
        self.neighbours.append((answered, line))
        self.shared.count("neighbour_answered" if answered else "neighbour_unanswered")
        if line is None:
            if self.associated(ctrl) == bssid:
                self.shared.fail("radio: a neighbour request ended in neither RRM-NEIGHBOR-REP-RECEIVED "
                                 "nor RRM-NEIGHBOR-REP-REQUEST-FAILED")
            else:
                self.shared.count("neighbour_cut_by_state_drop")

    def act_measure(self, ctrl, sim):
        bssid = self.associated(ctrl)
        if not bssid:
            return
        lci = "%02x" % random.randrange(256) * random.randrange(16, 64)
        ctrl.request(f"SET lci {lci}", 30)
        token = "%02x" % random.randrange(1, 256)
        body = random.choice([f"0500{token}0000" + "2604010008" + "00",    # LCI request
                              f"0502{token}0014",                          # link measurement
                              f"0500{token}0000" + "26ff0100080011"])      # an element past the frame
        self.sim(sim, "RXMGMT " + action_frame(self.prog.station, bssid, body))
        self.shared.count("measurement_requests")

    def act_vendor(self, ctrl, sim):
        frame = random.choice([0, 1, 13, 14])
        elem = "dd04%06x%02x" % (random.randrange(1 << 24), random.randrange(256))
        for command, expect in ((f"VENDOR_ELEM_ADD {frame} {elem}", "OK\n"),
                                (f"VENDOR_ELEM_GET {frame}", None),
                                (f"VENDOR_ELEM_REMOVE {frame} {elem}", "OK\n")):
            reply = ctrl.request(command, 30)
            self.shared.count("commands")
            if expect and reply != expect:
                self.shared.fail(f"radio: {command}: {reply!r}")
            elif not expect and elem not in reply:
                self.shared.fail(f"radio: {command} without {elem}: {reply!r}")
        self.shared.count("vendor_elements")

    def act_radio_work(self, ctrl, sim):
        mon = self.prog.monitors[0]
        mark = mon.mark()
        timeout = random.choice([1, 2, 3])
        reply = ctrl.request(f"RADIO_WORK add soak{random.randrange(100)} timeout={timeout}", 30).strip()
        if not reply.isdigit():
            self.shared.fail(f"radio: RADIO_WORK add: {reply!r}")
            return
        started = mon.wait(rf"EXT-RADIO-WORK-START {reply}$", mark, 60)
        outcome = "none"
        if started and random.random() < 0.5:
            done = ctrl.request(f"RADIO_WORK done {reply}", 30)
            outcome = "done" if done == "OK\n" else f"done {done!r}"
        elif started:
            outcome = "timeout" if mon.wait(rf"EXT-RADIO-WORK-TIMEOUT {reply}$", mark, 30) else "no timeout"
        self.works.append((reply, outcome))
        if outcome not in ("done", "timeout"):
            self.shared.fail(f"radio: radio work {reply}: started {started!r}, {outcome}")
        self.shared.count("radio_works")

    def act_second_iface(self, ctrl, sim):
        glob = Ctrl(self.prog.path("/var/wpactrl"), self.prog.own_dir)
        try:
            param = f"radio=phy1 ifname=wlan1 fixture={self.prog.link}/sim/wlan.fixture ctrl={self.sim2_path}"
            reply = glob.request(f"INTERFACE_ADD wlan1\t\tsim\t{self.prog.link}/var/wifi\t{param}", 30)
            if reply != "OK\n":
                self.shared.fail(f"radio: INTERFACE_ADD wlan1: {reply!r}")
                return
            self.shared.count("interfaces_added")
            second = Ctrl(self.prog.path("/var/wifi/wlan1"), self.prog.own_dir)
            for command in ("PING", "STATUS", "SCAN", "SCAN_RESULTS", "GET_CAPABILITY eap", "DRIVER_FLAGS"):
                second.request(command, 30)
                self.shared.count("commands")
            self.shared.pause(0.5, 3)
            second.close()
            listed = glob.request("INTERFACES", 30)
            if "wlan1" not in listed.split():
                self.shared.fail(f"radio: INTERFACES without wlan1: {listed!r}")
            reply = glob.request("INTERFACE_REMOVE wlan1", 30)
            if reply != "OK\n":
                self.shared.fail(f"radio: INTERFACE_REMOVE wlan1: {reply!r}")
            self.shared.count("interfaces_removed")
        finally:
            glob.close()

    def completed_on(self, ctrl, seconds):
        """The BSSID of the first COMPLETED state within seconds, or None."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            st = self.status(ctrl)
            if st.get("wpa_state") == "COMPLETED":
                return st.get("bssid")
            time.sleep(0.5)
        return None

    def act_bssid(self, ctrl, sim):
        """The network's BSSID set while a login is under way: the AP deauthenticates the station
        and, once it is associated again and its 4-way handshake about to run, the BSSID becomes one
        of the network's APs or another network's. It counts from the next association on, and the
        handshake finds its network only where the BSSID allows: the login ends on the AP it was
        joining or, when its handshake no longer finds the network and times out, on the new BSSID
        (on none for another network's); a later association goes to the new BSSID. Cleared again,
        the station joins one of its APs."""
        # Countermeasures after two Michael MIC failures hold every association for 60 s.
        if time.monotonic() - self.mic_at < 65:
            return
        mon = self.prog.monitors[0]
        present = [b for n, b in enumerate(OWN_BSSIDS) if f"own{n + 1}" not in self.removed]
        valid = bool(present) and random.random() < 0.6
        target = random.choice(present if valid else self.other_bssids)
        mark = mon.mark()
        if self.associated(ctrl):
            self.sim(sim, "DEAUTH 3")
        line = mon.wait(r"Associated with [0-9a-f:]{17}", mark)
        if not line:
            self.shared.count("bssid_without_login")
            return
        joining = re.search(r"Associated with ([0-9a-f:]{17})", line).group(1)
        try:
            after = mon.mark()
            reply = ctrl.request(f"BSSID 0 {target}", 30)
            self.shared.count("commands")
            if reply != "OK\n":
                self.shared.fail(f"radio: BSSID 0 {target}: {reply!r}")
                return
            if valid:
                ended = self.completed_on(ctrl, 2 * RESULT_SECONDS)
                ok = ended in (joining, target)
                outcome = f"on {ended}"
                if ok and ended != target:
                    # The next association goes to the BSSID.
                    self.sim(sim, "DEAUTH 3")
                    again = self.completed_on(ctrl, 2 * RESULT_SECONDS)
                    ok = again == target
                    outcome += f", then on {again}"
            else:
                # Joined where it was heading, or the login ended and a selection after it found
                # nothing (another network's AP never serves this one).
                def settled():
                    if self.status(ctrl).get("wpa_state") == "COMPLETED":
                        return True
                    lines = mon.since(after)
                    gone = [i for i, l in enumerate(lines) if "CTRL-EVENT-DISCONNECTED" in l]
                    return bool(gone) and any("CTRL-EVENT-SCAN-RESULTS" in l for l in lines[gone[0]:])
                wait_until(settled, 2 * RESULT_SECONDS, 0.5)
                st = self.status(ctrl)
                tried = [l for l in mon.since(after) if "Trying to associate with" in l]
                ended = st.get("bssid") if st.get("wpa_state") == "COMPLETED" else None
                ok = settled() and ended in (joining, None) and not tried
                outcome = f"on {ended}" + (f", tried {tried[0]!r}" if tried else "")
            self.bssids.append((target, valid, joining, outcome if ok else outcome + " (wrong)"))
            self.shared.count("bssid_changes")
            if not ok:
                self.shared.fail(f"radio: BSSID {target} ({'one of the network' if valid else 'another network'}'s) "
                                 f"under a login to {joining}: {outcome}")
        finally:
            reply = ctrl.request(f"BSSID 0 {ANY_BSSID}", 30)
            if reply != "OK\n":
                self.shared.fail(f"radio: BSSID 0 {ANY_BSSID}: {reply!r}")
            elif not self.completed_on(ctrl, 2 * RESULT_SECONDS):
                self.shared.fail("radio: no connection again after the BSSID was cleared")

    # --- WPS against the test access point in the peer namespace
    def wps_runs(self):
        """(access point words, command, the line the run ends in): successes, scripted failures,
        an overlap of two devices and a silent registrar; the credentials name SSIDs the radio does
        not offer, so no run restarts the program."""
        ssid, key = "wpsoak", "wps soak passphrase 1"
        return [
            (["pbc"], "WPS_PBC", r"WPS-SUCCESS"),
            (["pin", "12345670"], "WPS_PIN any 12345670", r"WPS-SUCCESS"),
            (["pin", "99995670"], "WPS_PIN any 12345670", r"WPS-FAIL msg=8 config_error=18"),
            (["pbc", "--script", "m2d"], "WPS_PBC", r"WPS-M2D"),
            (["pbc", "--script", "wep-only"], "WPS_PBC", r"WPS-FAIL msg=12 config_error=0 reason=2"),
            (["pbc", "--script", "two-creds"], "WPS_PBC", r"WPS-SUCCESS"),
            (["pbc", "--script", "nack-at=4"], "WPS_PBC", r"WPS-FAIL"),
            (["pbc", "--script", "silent"], "WPS_PBC", None),
            (["enrollee", "12345670"], f"WPS_REG {WPS_BSSID} 12345670 {(ssid + '-2').encode().hex()} WPA2PSK CCMP "
             f"{key.encode().hex()}", r"WPS-SUCCESS"),
            ("overlap", "WPS_PBC", r"WPS-OVERLAP-DETECTED"),
        ]

    def access_point(self, words, log):
        cmd = ["/usr/bin/python3", "-u", WPS_AP, *words, "--iface", "wlan0", "--ctrl", self.sim_path,
               "--ssid", "wpsoak", "--passphrase", "wps soak passphrase 1", "--linger", "0", "--timeout", "60"]
        return self.prog.peer(cmd, log)

    def act_wps(self, ctrl, sim):
        # Countermeasures after two Michael MIC failures drop every EAPOL frame for 60 s.
        if time.monotonic() - self.mic_at < 65:
            return
        words, command, line = random.choice(self.wps_runs())
        log = os.path.join(self.prog.out, "wps-ap.log")
        before = len(read(log))
        aps = []
        if words == "overlap":
            for n, uuid in ((1, "0a0b0c0d-0001-4000-8000-0200000000a1"), (2, "0a0b0c0d-0002-4000-8000-0200000000a2")):
                aps.append(self.access_point(["pbc", "--announce-only", "--bssid", f"02:00:00:00:01:{0x09 + n:02x}",
                                              "--uuid", uuid], log))
        else:
            aps.append(self.access_point(words, log))
        what = " ".join(words) if words != "overlap" else "overlap"
        try:
            if not wait_until(lambda: read(log)[before:].count("READY") >= len(aps), 30):
                self.shared.fail(f"radio: the WPS access point ({what}) did not come up: {read(log)[before:][-300:]!r}")
                return
            mon = self.prog.monitors[0]
            mark = mon.mark()
            reply = ctrl.request(command, 30)
            self.shared.count("commands")
            if reply.startswith("FAIL"):
                self.shared.fail(f"radio: {command}: {reply!r}")
                return
            seen = mon.wait(line, mark, 90) if line else None
            if line and not seen:
                self.shared.fail(f"radio: WPS run ({what}, {command.split()[0]}) without {line}")
                with open(os.path.join(self.prog.out, "wps-failed.log"), "a") as f:
                    f.write(f"{time.strftime('%H:%M:%S')} {what}\n")
                    for c in ("STATUS", "BLACKLIST", "LIST_NETWORKS", f"BSS {WPS_BSSID}"):
                        f.write(f"> {c}\n{ctrl.request(c, 30)}\n")
            if not line or "SUCCESS" not in line:
                self.shared.pause(2, 5)
                ctrl.request("WPS_CANCEL", 30)
            self.wps.append((what, line, seen))
            self.shared.count("wps_runs")
        finally:
            for ap in aps:
                ap.stop()
                self.prog.peers.remove(ap)
        # The credentials' networks go again (as an operator would); no WPS network stays.
        wait_until(lambda: "wpa_state=COMPLETED" in ctrl.request("STATUS", 30) or
                   not any(self.wps_network(ctrl)), 30)
        for nid, ssid in self.networks(ctrl):
            if ssid != SSID:
                ctrl.request(f"REMOVE_NETWORK {nid}", 30)
        left = self.wps_network(ctrl)
        if left:
            self.shared.fail(f"radio: a WPS network left after the run ({what}): {left}")

    def networks(self, ctrl):
        out = []
        for row in ctrl.request("LIST_NETWORKS", 30).splitlines()[1:]:
            cells = row.split("\t")
            if cells and cells[0].isdigit():
                out.append((cells[0], cells[1] if len(cells) > 1 else ""))
        return out

    def wps_network(self, ctrl):
        """The ids of networks whose key management is WPS."""
        return [nid for nid, _ in self.networks(ctrl) if ctrl.request(f"GET_NETWORK {nid} key_mgmt", 30) == "WPS"]

    def run(self):
        ctrl = Ctrl(self.prog.socket_path(), self.prog.own_dir)
        sim = Ctrl(self.sim_path, self.prog.own_dir)
        acts = [(10, self.act_scan), (6, self.act_ap_churn), (8, self.act_signal), (2, self.act_deauth),
                (1, self.act_mic), (10, self.act_addts), (8, self.act_neighbour), (6, self.act_measure),
                (4, self.act_vendor), (4, self.act_radio_work), (2, self.act_second_iface), (3, self.act_wps),
                (3, self.act_bssid)]
        self.shared.loop("radio", lambda: usb_soak.pick(acts)(ctrl, sim), (0.1, 1))
        # Every AP back, the signal strong again.
        for name in list(self.removed):
            for line in self.removed.pop(name):
                self.sim(sim, fixture_command(line))
        self.sim(sim, "SIGNAL -45")
        self.log(sim)
        ctrl.close()
        sim.close()
        self.sim_log.close()


# ================================================================= the run

def bss_count(prog):
    ctrl = Ctrl(prog.socket_path(), prog.own_dir)
    try:
        text = ctrl.request("BSS RANGE=ALL MASK=0x1", 30)
        return len(re.findall(r"^id=", text, re.M)), text
    finally:
        ctrl.close()


def run(mode, seconds, out):
    program = usb_soak.mode_program(mode, out)
    result = usb_soak.Checks()
    shared = Shared(seconds)
    report = {"seconds": seconds, "checks": result.lines}
    wired = Program("wired", f"soakwd_{mode}", os.path.join(out, "wired"), "eth0")
    radio = Program("radio", f"soakwr_{mode}", os.path.join(out, "radio"), "wlan0")
    for prog in (wired, radio):
        shutil.rmtree(prog.out, ignore_errors=True)
        os.makedirs(prog.out)
    samples = []
    threads = []
    wired_load = radio_load = None
    try:
        # ---- wired: FreeRADIUS and the authenticator in the peer namespace, then the program.
        wired.up("353")
        pki = os.path.join(wired.out, "pki")
        subprocess.run([RIG, "certs", pki], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(wired.root, "etc", "params.dat"), "w") as f:
            f.write(ADDRESS + "auth_typ = PEAP\nauth_intern = MSCHAP2\nauth_name = testuser\nauth_pwd = testpass\n")
        link = subprocess.run(["ip", "-n", f"pmx-{wired.name}-peer", "-o", "link", "show", "eth0"],
                              capture_output=True, text=True).stdout
        auth_mac = re.search(r"link/ether ([0-9a-f:]{17})", link).group(1)
        wired.peer([RIG, "radius", os.path.join(wired.out, "raddb"), "--certs", pki],
                   os.path.join(wired.out, "radius.log"))
        if not wait_until(lambda: "Ready to process requests" in read(os.path.join(wired.out, "radius.log")), 90):
            raise RuntimeError("FreeRADIUS did not come up in 90 s")

        # ---- radio: the sandbox's simulated radio (wlan0, its far end in the peer namespace, the
        # sim back-end on /sim/wlan.fixture with its control socket /sim/wlan.ctrl); the soak's
        # fixture in place of the product's, a second veth wlan1 for the interface added on the
        # global socket, the key side on wlan0's far end.
        radio.up("wlan")
        ns, peer_ns = f"pmx-{radio.name}", f"pmx-{radio.name}-peer"
        subprocess.run(["ip", "-n", ns, "link", "add", "wlan1", "address", SECOND, "type", "veth", "peer", "name",
                        "wlan1", "netns", peer_ns], check=True)
        subprocess.run(["ip", "-n", ns, "link", "set", "wlan1", "up"], check=True)
        subprocess.run(["ip", "-n", peer_ns, "link", "set", "wlan1", "up"], check=True)
        link = subprocess.run(["ip", "-n", ns, "-o", "link", "show", "wlan0"], capture_output=True, text=True).stdout
        radio.station = re.search(r"link/ether ([0-9a-f:]{17})", link).group(1)
        ap_log = os.path.join(radio.out, "ap.log")
        radio.peer([RIG, "keys", "--iface", "wlan0", *sum((["--bssid", b] for b in OWN_BSSIDS), []),
                    "--proto", "rsn", "--pairwise", "ccmp", "--group", "ccmp", "--akm", "psk",
                    "--ssid", SSID, "--passphrase", PASSPHRASE, "--retry", "2",
                    "--ctrl", radio.path("/sim/keys.ctrl"), "--log", ap_log], os.path.join(radio.out, "keys.out"))
        if not wait_until(lambda: rsn_element_hex(read(ap_log)), 30):
            raise RuntimeError("the key side did not start in 30 s")
        fixture = fixture_text(rsn_element_hex(read(ap_log)))
        with open(radio.path("/sim/wlan.fixture"), "w") as f:
            f.write(fixture)
        fixture_lines = {}
        for line in fixture.splitlines():
            if line.startswith(("ap ", "assoc ")):
                fixture_lines.setdefault(line.split()[1], []).append(line)
        # Without a cable on the wired port (every PHY held down) the program runs on the air.
        with open(radio.path("/sim/phy_down"), "w") as f:
            f.write(" ".join(map(str, range(32))) + "\n")
        with open(os.path.join(radio.root, "etc", "params.dat"), "w") as f:
            f.write(ADDRESS + f"wifi = on\nwifi_mode = infra\nwifi_name = {SSID}\nwifi_encrypt = AES2\nwifi_psk = {PASSPHRASE}\n"
                    "wifi_roaming = on\n")

        # ---- the two programs.
        wired_load = Wired(shared, wired, pki)
        wired_load.auth_mac = auth_mac
        wired_load.start_auth([])
        for prog in (wired, radio):
            prog.start(program)
            for n in range(3):
                prog.monitors.append(Monitor(shared, prog.socket_path(), prog.own_dir,
                                             os.path.join(prog.out, f"monitor-{n + 1}.log"), silent=n == 2))
        radio_load = Radio(shared, radio, fixture_lines)
        keys = threading.Thread(target=radio_load.key_starter, daemon=True)
        keys.start()
        ctrl = Ctrl(radio.socket_path(), radio.own_dir)
        connected = wait_until(lambda: "wpa_state=COMPLETED" in ctrl.request("STATUS"), 120, 1)
        ctrl.close()
        if not connected:
            raise RuntimeError("the radio did not connect to its network in 120 s")
        ctrl = Ctrl(wired.socket_path(), wired.own_dir)
        authorized = wait_until(lambda: "suppPortStatus=Authorized" in ctrl.request("STATUS"), 120, 1)
        ctrl.close()
        if not authorized:
            raise RuntimeError("the wired port was not authorized in 120 s")
        for prog in (wired, radio):
            # The silent monitor's queue fills before the load: the program keeps at most 2000
            # messages for a monitor that does not read (beside what its socket buffer holds), and
            # a queue growing through the run would read as growth of the program's memory.
            # Paced by the reading monitor: a burst would be throttled, and the oldest of what
            # waits dropped, for every monitor.
            ctrl = Ctrl(prog.socket_path(), prog.own_dir)
            reader = prog.monitors[0]
            for _ in range(QUEUE_FILL // 2):
                seen = reader.mark()
                cred = ctrl.request("ADD_CRED").strip()
                ctrl.request(f"REMOVE_CRED {cred}")
                if not wait_until(lambda: reader.mark() >= seen + 2, 30, 0.002):
                    raise RuntimeError(f"{prog.kind}: a credential's events did not reach the monitor in 30 s")
            ctrl.close()
        for prog in (wired, radio):
            prog.start_state = prog.settled()
            result(True, f"{prog.kind}: pid {prog.pid}, {len(prog.start_state['threads'])} threads, "
                   f"{prog.start_state['fds']} descriptors after the start")

        # ---- the load.
        shared.end = time.monotonic() + seconds
        shared.moved = time.monotonic()
        commands = seed_commands()
        threads = [threading.Thread(target=wired_load.run, daemon=True),
                   threading.Thread(target=radio_load.run, daemon=True)]
        for prog in (wired, radio):
            threads.append(threading.Thread(target=pinger, args=(shared, prog), daemon=True))
            # On the wired port (ap_scan 0) a scan is an association: it restarts the login, which
            # belongs to the logins' own load.
            mine = [c for c in commands if not (prog is wired and c[1].split(" ")[0] == "SCAN")]
            threads.append(threading.Thread(target=random_commands, args=(shared, prog, mine), daemon=True))
        for t in threads:
            t.start()
        began = time.monotonic()
        next_sample = began
        while any(t.is_alive() for t in threads):
            time.sleep(0.5)
            now = time.monotonic()
            if now >= next_sample:
                next_sample += 5
                row = [round(now - began)]
                for prog in (wired, radio):
                    try:
                        row += list(usb_soak.private_dirty(prog.pid))
                    except OSError:
                        shared.fail(f"{prog.kind}: the program is gone")
                        shared.stop.set()
                        row += [0, 0]
                samples.append(row)
            if now - shared.moved > STALL_SECONDS and not shared.stop.is_set():
                shared.fail(f"nothing moved for {STALL_SECONDS} s: a program hangs")
                shared.stop.set()
            if now > shared.end + 300:
                shared.fail("the load still runs 5 minutes after its end")
                break
        shared.stop.set()
        load_end = time.monotonic()
        with open(os.path.join(out, "memory.csv"), "w") as f:
            f.write("seconds,wired_private_dirty_kib,wired_rss_kib,radio_private_dirty_kib,radio_rss_kib\n")
            f.writelines(",".join(map(str, row)) + "\n" for row in samples)
        for line in shared.failures[:40]:
            print("  " + line)
        result(not shared.failures, f"load: {len(shared.failures)} failures")

        # ---- the load's own checks.
        wrong = [x for x in wired_load.logins if not x[2].startswith("success" if x[1] else "failure")]
        result(wired_load.logins and not wrong,
               f"wired logins: {len(wired_load.logins)}, each as its credentials say: {wrong[:5] or 'yes'}")
        bad = [x for x in radio_load.addts if x[2] is None or
               not (f"TSPEC-ADDED tsid={x[0]} " in x[2] or f"TSPEC-REQ-FAILED tsid={x[0]}" in x[2])]
        result(radio_load.addts and not bad,
               f"ADDTS: {len(radio_load.addts)}, each ended in TSPEC-ADDED or TSPEC-REQ-FAILED: {bad[:5] or 'yes'}")
        bad = [x for x in radio_load.neighbours if x[1] is None]
        result(radio_load.neighbours and not bad,
               f"neighbour requests: {len(radio_load.neighbours)}, each ended in RRM-NEIGHBOR-REP-RECEIVED "
               f"or -REQUEST-FAILED: {bad[:5] or 'yes'}")
        bad = [x for x in radio_load.wps if x[1] and not x[2]]
        result(radio_load.wps and not bad, f"WPS runs: {len(radio_load.wps)}, each ended in its line: "
               f"{bad[:5] or 'yes'}")
        bad = [x for x in radio_load.bssids if x[3].endswith("(wrong)")]
        result(radio_load.bssids and not bad, f"BSSID changes under a login: {len(radio_load.bssids)}, each ended "
               f"where its BSSID allows: {bad[:5] or 'yes'}")
        bad = [x for x in radio_load.works if x[1] not in ("done", "timeout")]
        result(radio_load.works and not bad, f"radio works: {len(radio_load.works)}, each started and ended: "
               f"{bad[:5] or 'yes'}")

        # ---- a quiet minute, then the state of the start.
        time.sleep(max(0, QUIET_SECONDS - (time.monotonic() - load_end)))
        for prog in (wired, radio):
            alive = os.path.exists(f"/proc/{prog.pid}")
            result(alive, f"{prog.kind}: the program still runs after the load")
            if not alive:
                continue
            ctrl = Ctrl(prog.socket_path(), prog.own_dir)
            reply = ctrl.request("PING", 30)
            result(reply == "PONG\n" and os.stat(prog.socket_path()).st_ino == prog.inode,
                   f"{prog.kind}: PING answered {prog.pings} times and after the load ({reply!r}) on the same "
                   "socket file")
            # The silent monitor reads what waits for it, then gets new events.
            silent = prog.monitors[2]
            backlog = silent.drain()
            mark = silent.mark()
            ctrl.request("SCAN" if prog.kind == "radio" else "REAUTHENTICATE", 30)
            fresh = wait_until(lambda: silent.drain() > 0 or silent.mark() > mark, 30, 0.5)
            result(fresh, f"{prog.kind}: the silent monitor read {backlog} waiting lines, then new events")
            if prog.kind == "radio":
                # The scan just asked for, and a connection it leads to, may still hold the radio.
                wait_until(lambda: ctrl.request("RADIO_WORK show", 30) == "", 60, 0.5)
                works = ctrl.request("RADIO_WORK show", 30)
                result(works == "", f"radio: RADIO_WORK show empty: {works!r}")
                count, _ = bss_count(prog)
                result(0 < count <= BSS_MAX_COUNT, f"radio: BSS table {count} entries (bss_max_count "
                       f"{BSS_MAX_COUNT})")
                # A failure the load caused last may disable the network for a while (10 s after the
                # first, more after more).
                def alone():
                    text = ctrl.request("LIST_NETWORKS", 30)
                    return text, len(text.splitlines()) == 2 and "DISABLED]" not in text
                wait_until(lambda: alone()[1], 90, 1)
                wps, ok = alone()
                result(ok, f"radio: the network alone and enabled: {wps!r}")
            ctrl.close()
            time.sleep(2)
            end = prog.state()
            for _ in range(10):
                if end == prog.start_state:
                    break
                time.sleep(3)
                end = prog.state()
            start = prog.start_state
            more = sorted({t for t in end["threads"] if end["threads"].count(t) > start["threads"].count(t)})
            fewer = sorted({t for t in start["threads"] if start["threads"].count(t) > end["threads"].count(t)})
            result(end["threads"] == start["threads"], f"{prog.kind}: threads {len(end['threads'])} (at start "
                   f"{len(start['threads'])}); more {more}, fewer {fewer}")
            result(end["fds"] == start["fds"], f"{prog.kind}: descriptors {end['fds']} (at start {start['fds']})"
                   f"{': ' + usb_soak.fd_change(start['kinds'], end['kinds']) if end['fds'] != start['fds'] else ''}")
            dirty, _ = usb_soak.private_dirty(prog.pid)
            report[f"{prog.kind}_private_dirty_after_quiet"] = dirty
    except Exception as e:  # noqa: BLE001: the run cannot go on; what it found so far stands
        result(False, f"the soak stopped: {type(e).__name__}: {e}")
    finally:
        shared.stop.set()
        for prog in (wired, radio):
            for m in prog.monitors:
                m.close()
        for prog in (wired, radio):
            for p in prog.peers:
                p.stop()
            sandbox("down", prog.name, check=False)
    if mode == "release":
        for i, prog in ((1, wired), (3, radio)):
            ok, text = usb_soak.memory_check([(row[0], row[i], row[i + 1]) for row in samples], seconds)
            result(ok, f"{prog.kind}: {text}")
    for prog in (wired, radio):
        err = usb_soak.end_checks(prog.out, lambda ok, what, k=prog.kind: result(ok, f"{k}: {what}"))
        signals = re.findall(r"sig\w+\(\d+\)", err)
        result(signals == ["sigXXX(15)"], f"{prog.kind}: signal lines in pmx.err: {signals}")
    report["counts"] = shared.counts
    report["failures"] = shared.failures
    report["unknown_commands"] = sorted(shared.unknown)
    if wired_load:
        report["logins"] = wired_load.logins[-200:]
    if radio_load:
        report["addts"] = radio_load.addts[-200:]
        report["neighbours"] = radio_load.neighbours[-200:]
        report["wps"] = radio_load.wps[-200:]
        report["bssids"] = radio_load.bssids[-200:]
    result(True, f"counts {shared.counts}")
    with open(os.path.join(out, "load.json"), "w") as f:
        json.dump(report, f, indent=1, sort_keys=True)
    usb_soak.write_summary(out, f"soak wireless {mode}, {seconds} s", result.lines)
    return 1 if result.failed else 0


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "run":
        sys.exit(run(sys.argv[2], int(sys.argv[3]), os.path.abspath(sys.argv[4])))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
