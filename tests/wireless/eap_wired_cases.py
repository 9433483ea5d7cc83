#!/usr/bin/env python3
"""The supplicant end to end on the wired port: supp-harness in one namespace of tools/eap-rig,
the authenticator and FreeRADIUS in the other. EAP-MD5, EAP-GTC and EAP-MSCHAPv2 logins (the
latter also from the NT hash of the password), LEAP against the rig's own access point, wrong
passwords (MSCHAPv2's with the server's failure text and the password asked again, then given
over the control socket for the retry that logs in),
scripted bad frames and the round limit after a login, EAP-OTP and a GTC prompt without a
password, each checked in the harness's lines and its dump (SIGUSR1), the authenticator's log
and a capture of the authenticator's side. Needs root (namespaces).

    eap_wired_cases.py HARNESS [GROUP...]   the cases of the groups (md5, gtc, mschapv2, leap, bad,
                                            prompts), all without any; every rig of a run on one
                                            test CA
    eap_wired_cases.py --inside CASE ...    (run by the rig in the supplicant's namespace)
"""

import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RIG = os.path.join(HERE, "..", "..", "tools", "eap-rig")
SUPCTL = os.path.join(HERE, "..", "..", "tools", "supctl")
failures = []

CONFIG = """ap_scan=0
network={
\tkey_mgmt=IEEE8021X
\teapol_flags=0
\teap=%s
\tidentity="testuser"
%s}
"""

# The scripted bad frames (EAPOL payloads in hex) and what they do to the counters.
BAD_FRAMES = [
    "0200",                          # too short: invalid
    "0200004001010004",              # body length 0x40 in 8 bytes: length error
    "02090000",                      # type 9: invalid
    "02010000",                      # type 1 (Start) from the authenticator: invalid
    "020000050101000901",            # EAP length beyond the body
    "0200000407010004",              # EAP code 7
    "020000020101",                  # a 2-byte EAP packet
    "0200000801010008fe000000",      # type 254 with a short header
    "0103002801" + "00" * 39,        # a 44-byte descriptor-1 key frame, wrong signature
    "ff0000050102000502",            # version 255, an empty Notification
]


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what, flush=True)


# ---------------------------------------------------------------------------------------------
# Inside the supplicant's namespace

class Harness:
    """supp-harness with its standard output read line by line by a thread of its own."""

    def __init__(self, harness, config, out, ctrl_dir):
        self.out = open(out, "w")
        self.proc = subprocess.Popen([harness, "--iface", "eth0", "--driver", "wired", "--config", config,
                                      "--ctrl-dir", ctrl_dir], stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.queue = queue.Queue()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            self.queue.put(line.rstrip("\n"))
        self.queue.put(None)

    def wait(self, pattern, seconds=60):
        """Takes lines until one matches; the line, or None at the time limit or the end."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                line = self.queue.get(timeout=0.2)
            except queue.Empty:
                continue
            if line is None:
                return None
            self.lines.append(line)
            self.out.write(line + "\n")
            self.out.flush()
            if re.search(pattern, line):
                return line
        return None

    def dump(self):
        self.proc.send_signal(signal.SIGUSR1)
        start = len(self.lines)
        if self.wait("^END$", 30) is None:
            return ""
        return "\n".join(self.lines[start:]) + "\n"

    def dump_until(self, holds, seconds=30):
        """Dumps until one holds (the machines settle after the event that was waited for);
        the last dump."""
        end = time.monotonic() + seconds
        while True:
            dump = self.dump()
            if holds(dump) or time.monotonic() > end:
                return dump
            time.sleep(0.1)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.wait("^$^", 2)  # what is still on its way
        self.out.close()


def wait_file(path, pattern, count, seconds=60):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with open(path) as f:
                if len(re.findall(pattern, f.read(), re.M)) >= count:
                    return True
        except FileNotFoundError:
            pass
        time.sleep(0.2)
    return False


def supctl(sock, *commands):
    return subprocess.run([SUPCTL, "-s", sock] + list(commands), stdout=subprocess.PIPE, text=True,
                          timeout=30).stdout


def control_session(sock, work):
    """After the login: STATUS and MIB, a timer set, LOGOFF, then LOGON with a monitor attached.
    The replies go to work/ctrl, the monitor's lines to work/monitor."""
    auth_log = os.path.join(work, "rig", "auth.log")
    replies = [supctl(sock, "STATUS"), supctl(sock, "MIB"), supctl(sock, "SET EAPOL::heldPeriod 5", "STATUS-VERBOSE")]
    monitor_path = os.path.join(work, "monitor")
    with open(monitor_path, "w") as out:
        monitor = subprocess.Popen([SUPCTL, "-s", sock, "--monitor", "--level", "2"], stdout=out)
    try:
        end = time.monotonic() + 30
        while time.monotonic() < end and "Setting scan interval: 9 sec" not in open(monitor_path).read():
            supctl(sock, "SCAN_INTERVAL 9")
            time.sleep(0.2)
        replies.append(supctl(sock, "LOGOFF"))
        wait_file(auth_log, "^EAPOL-LOGOFF", 1, 30)
        replies.append(supctl(sock, "STATUS"))
        replies.append(supctl(sock, "LOGON"))
        wait_file(monitor_path, "CTRL-EVENT-EAP-SUCCESS", 1, 60)
        wait_file(auth_log, "^ACCESS-ACCEPT", 2, 30)
    finally:
        monitor.terminate()
        monitor.wait(10)
    with open(os.path.join(work, "ctrl"), "w") as f:
        f.write("\f".join(replies))


def inside(case, harness, config, work):
    ctrl_dir = os.path.join(work, "ctrl.d")
    h = Harness(harness, config, os.path.join(work, "harness.out"), ctrl_dir)
    dumps = []
    try:
        if case in ("md5", "gtc", "mschapv2", "mschapv2-hash", "leap", "leap-hash"):
            h.wait("CTRL-EVENT-CONNECTED")
            dumps.append(h.dump())
            if case == "md5":
                control_session(os.path.join(ctrl_dir, "eth0"), work)
        elif case == "mschapv2-wrong":
            # The right password answers the request once the failure is through: the failure is
            # answered again with it.
            if h.wait("CTRL-REQ-PASSWORD-0", 60) and h.wait("CTRL-EVENT-EAP-FAILURE", 60):
                with open(os.path.join(work, "ctrl"), "w") as f:
                    f.write(supctl(os.path.join(ctrl_dir, "eth0"), "CTRL-RSP-PASSWORD-0:testpass"))
                if h.wait("CTRL-EVENT-CONNECTED", 60):
                    dumps.append(h.dump())
        elif case in ("wrong", "leap-wrong"):
            h.wait("CTRL-EVENT-EAP-FAILURE")
            dumps.append(h.dump_until(lambda d: "Supplicant PAE state=HELD\n" in d))
        elif case == "bad":
            h.wait("CTRL-EVENT-CONNECTED")
            dumps.append(h.dump())
            h.wait("more than 50 authentication rounds", 120)
            wait_file(os.path.join(work, "rig", "auth.log"), "^ACCESS-ACCEPT", 2, 60)
            dumps.append(h.dump_until(lambda d: success_dump(d, "4 (EAP-MD5)")))
        elif case == "otp":
            wait_file(os.path.join(work, "rig", "auth.log"), "^ANSWER", 1, 60)
        elif case == "gtc-prompt":
            h.wait("CTRL-REQ-OTP-0", 60)
            # No answer is what holds: an answer would reach the authenticator well within this.
            time.sleep(2)
    finally:
        h.stop()
    with open(os.path.join(work, "dumps"), "w") as f:
        f.write("\f".join(dumps))
    return 0


# ---------------------------------------------------------------------------------------------
# Outside: the rig around it and the checks

def run_case(base, harness, case, eap, password_line, script=None, rig_args=()):
    work = os.path.join(base, case)
    os.makedirs(work)
    config = os.path.join(work, "supp.conf")
    with open(config, "w") as f:
        f.write(CONFIG % (eap, password_line))
    rig = [sys.executable, RIG, "wired", "--dir", os.path.join(work, "rig"), "--pcap", os.path.join(work, "auth.pcap"),
           "--certs", run_case.pki]
    rig += list(rig_args)
    if script:
        path = os.path.join(work, "script")
        with open(path, "w") as f:
            f.write(script)
        rig += ["--script", path]
    rig += ["--", sys.executable, os.path.abspath(__file__), "--inside", case, harness, config, work]
    subprocess.run(rig, timeout=400)

    def read(name):
        try:
            with open(os.path.join(work, name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""
    frames = subprocess.run(["tcpdump", "-r", os.path.join(work, "auth.pcap"), "-nn", "-e", "-x"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    run_case.ctrl = read("ctrl").split("\f")
    run_case.monitor = read("monitor")
    return read("harness.out"), read("dumps").split("\f"), read("rig/auth.log"), frames


def eap_request(ident, kind, data):
    return "01%02x%04x%02x" % (ident, 5 + len(data), kind) + data.hex()


def mib(dump, name):
    m = re.search("^%s=(\\d+)$" % name, dump, re.M)
    return int(m.group(1)) if m else -1


def in_order(lines, texts):
    pos = 0
    for text in texts:
        while pos < len(lines) and text not in lines[pos]:
            pos += 1
        if pos == len(lines):
            return False
        pos += 1
    return True


def success_dump(dump, method):
    for line in ["wpa_state=COMPLETED", "Supplicant PAE state=AUTHENTICATED", "suppPortStatus=Authorized",
                 "EAP state=SUCCESS", "selectedMethod=%s" % method]:
        if line not in dump.split("\n"):
            return False
    return True


def hexdump(frames):
    """The capture's frames as one hex text each (tcpdump -x: from the EAPOL header on)."""
    out, cur = [], None
    for line in frames.split("\n"):
        if line and not line.startswith("\t"):
            cur = [line]
            out.append(cur)
        elif line.strip().startswith("0x") and cur is not None:
            cur.append("".join(line.split(":", 1)[1].split()))
    return [(c[0], "".join(c[1:])) for c in out]


PASSWORD = '\tpassword="testpass"\n'
HASHED = "\tpassword=hash:35ccba9168b1d5ca6093b4b7d56c619b\n"  # the NT hash of "testpass"


def group_md5(base, harness):
    out, dumps, log, frames = run_case(base, harness, "md5", "MD5", PASSWORD)
    lines = out.split("\n")
    check(in_order(lines, ["CTRL-EVENT-EAP-STARTED EAP authentication started",
                           "CTRL-EVENT-EAP-METHOD EAP vendor 0 method 4 (MD5) selected",
                           "CTRL-EVENT-EAP-SUCCESS EAP authentication completed successfully",
                           "CTRL-EVENT-CONNECTED - Connection to 01:80:c2:00:00:03 completed [id=0 id_str=]"]),
          "md5: harness lines:\n" + out)
    check(re.search(r"^ACCESS-ACCEPT testuser [0-9a-f:]{17}$", log, re.M) is not None, "md5: auth log:\n" + log)
    check(success_dump(dumps[0], "4 (EAP-MD5)"), "md5: dump:\n" + dumps[0])
    captured = hexdump(frames)
    check(bool(captured) and "> 01:80:c2:00:00:03, ethertype EAPOL (0x888e)" in captured[0][0]
          and captured[0][1] == "01010000", "md5: first frame: %s" % (captured[:1],))
    check(any(re.fullmatch("0100000d02..000d01" + b"testuser".hex(), h) for _, h in captured),
          "md5: identity response: %s" % captured)
    ctrl = run_case.ctrl + [""] * 6
    check(success_dump(ctrl[0], "4 (EAP-MD5)") and "bssid=01:80:c2:00:00:03\n" in ctrl[0] and "\nid=0\n" in ctrl[0],
          "md5: STATUS:\n" + ctrl[0])
    check("dot1xSuppPaeState=5\n" in ctrl[1], "md5: MIB:\n" + ctrl[1])
    check(ctrl[2].startswith("OK\n") and "\nheldPeriod=5\n" in ctrl[2], "md5: SET and STATUS-VERBOSE:\n" + ctrl[2])
    check(ctrl[3] == "OK\n" and "EAPOL-LOGOFF" in log, "md5: LOGOFF: %r\n%s" % (ctrl[3], log))
    check("Supplicant PAE state=LOGOFF\n" in ctrl[4], "md5: STATUS after LOGOFF:\n" + ctrl[4])
    check(ctrl[5] == "OK\n" and log.count("ACCESS-ACCEPT testuser") == 2, "md5: LOGON: %r\n%s" % (ctrl[5], log))
    check(in_order(run_case.monitor.split("\n"), [
        "<3>CTRL-EVENT-EAP-STARTED ", "<3>CTRL-EVENT-EAP-METHOD EAP vendor 0 method 4 (MD5) selected",
        "<3>CTRL-EVENT-EAP-SUCCESS "]),
          "md5: monitor:\n" + run_case.monitor)


def group_gtc(base, harness):
    out, dumps, log, frames = run_case(base, harness, "gtc", "GTC", PASSWORD)
    check(any(re.fullmatch("0100000602..000603.*", h) for _, h in hexdump(frames)), "gtc: NAK:\n" + frames)
    check(in_order(out.split("\n"), ["method 6 (GTC) selected", "CTRL-EVENT-EAP-SUCCESS"]), "gtc: lines:\n" + out)
    check(success_dump(dumps[0], "6 (EAP-GTC)"), "gtc: dump:\n" + dumps[0])

    out, dumps, log, frames = run_case(base, harness, "wrong", "MD5", '\tpassword="wrong"\n')
    check("CTRL-EVENT-EAP-FAILURE EAP authentication failed" in out and "CTRL-EVENT-CONNECTED" not in out,
          "wrong: lines:\n" + out)
    check("ACCESS-REJECT testuser" in log, "wrong: auth log:\n" + log)
    check("Supplicant PAE state=HELD\n" in dumps[0] and "suppPortStatus=Unauthorized\n" in dumps[0],
          "wrong: dump:\n" + dumps[0])


def group_mschapv2(base, harness):
    for case, line in (("mschapv2", PASSWORD), ("mschapv2-hash", HASHED)):
        out, dumps, log, frames = run_case(base, harness, case, "MSCHAPV2", line)
        check(in_order(out.split("\n"), ["method 26 (MSCHAPV2) selected", "CTRL-EVENT-EAP-SUCCESS"]),
              "%s: lines:\n%s" % (case, out))
        check(success_dump(dumps[0], "26 (EAP-MSCHAPV2)"), "%s: dump:\n%s" % (case, dumps[0]))
    out, dumps, log, frames = run_case(base, harness, "mschapv2-wrong", "MSCHAPV2", '\tpassword="wrong"\n')
    check(re.search(r"^<4>EAP-MSCHAPV2: failure message: '[^']*' \(retry allowed, error 691\)$", out, re.M)
          is not None and re.search(r"^<3>CTRL-REQ-PASSWORD-0:", out, re.M) is not None,
          "mschapv2 wrong: lines:\n" + out)
    # The retry: the right password over the control socket answers the failure request again.
    accept = re.search(r"^ACCESS-ACCEPT testuser \S+ recv=(\w+) send=(\w+)$", log, re.M)
    check(run_case.ctrl[0] == "OK\n" and in_order(out.split("\n"), [
        "CTRL-REQ-PASSWORD-0:", "CTRL-EVENT-EAP-FAILURE", "CTRL-EVENT-EAP-SUCCESS", "CTRL-EVENT-CONNECTED"])
          and success_dump(dumps[0], "26 (EAP-MSCHAPV2)") and accept is not None
          and "msk=%s%s" % accept.group(1, 2) in dumps[0].split("\n"),
          "mschapv2 retry: %r\n%s\n%s\n%s" % (run_case.ctrl, out, dumps[0], log))


def group_leap(base, harness):
    for case, line in (("leap", PASSWORD), ("leap-hash", HASHED)):
        out, dumps, log, frames = run_case(base, harness, case, "LEAP", line, rig_args=["--leap", "testuser:testpass"])
        check(in_order(out.split("\n"), ["method 17 (LEAP) selected", "CTRL-EVENT-EAP-SUCCESS"]),
              "%s: lines:\n%s" % (case, out))
        # Both ends hold the same session key: the authenticator's logged key is the station's MSK.
        done = re.search(r"^LEAP-DONE key=([0-9a-f]{32})$", log, re.M)
        check(done is not None, "%s: auth log:\n%s" % (case, log))
        check(success_dump(dumps[0], "17 (EAP-LEAP)") and done is not None
              and "msk=" + done.group(1) in dumps[0].split("\n"), "%s: dump:\n%s\n%s" % (case, dumps[0], log))
    out, dumps, log, frames = run_case(base, harness, "leap-wrong", "LEAP", '\tpassword="wrong"\n',
                                       rig_args=["--leap", "testuser:testpass"])
    check("CTRL-EVENT-EAP-FAILURE" in out and "ACCESS-REJECT testuser" in log, "leap wrong:\n%s\n%s" % (out, log))


def group_bad(base, harness):
    script = "wait ACCESS-ACCEPT\nsleep 2\nrelay off\n"
    for frame in BAD_FRAMES:
        script += "send %s\nsleep 0.2\n" % frame
    for i in range(60):
        script += "send 0200000501%02x000501\nsleep 0.05\n" % (0x40 + i)
    script += "sleep 2\nrelay on\nidentity\n"
    out, dumps, log, frames = run_case(base, harness, "bad", "MD5", PASSWORD, script)
    check(len(dumps) == 2, "bad: two dumps: %d\n%s" % (len(dumps), out))
    if len(dumps) == 2:
        check(mib(dumps[1], "dot1xSuppInvalidEapolFramesRx") - mib(dumps[0], "dot1xSuppInvalidEapolFramesRx") == 3,
              "bad: invalid frames:\n%s\n%s" % (dumps[0], dumps[1]))
        check(mib(dumps[1], "dot1xSuppEapLengthErrorFramesRx") - mib(dumps[0], "dot1xSuppEapLengthErrorFramesRx")
              == 1, "bad: length errors")
        check(success_dump(dumps[1], "4 (EAP-MD5)"), "bad: dump after the new login:\n" + dumps[1])
    check(out.count("EAP: more than 50 authentication rounds - abort") == 1, "bad: round limit:\n" + out)
    check(log.count("ACCESS-ACCEPT") == 2, "bad: auth log:\n" + log)


def group_prompts(base, harness):
    otp_request = eap_request(1, 5, b"otp-md5 499 ke1234 ext")
    script = "relay off\nwait EAPOL-START\nsend 0200%04x%s\n" % (len(otp_request) // 2, otp_request)
    out, dumps, log, frames = run_case(base, harness, "otp", "OTP", PASSWORD, script)
    check(re.search("^ANSWER [0-9a-f:]{17} 0201000d05" + b"testpass".hex() + "$", log, re.M) is not None,
          "otp: answer:\n" + log)

    gtc_request = eap_request(1, 6, b"Pass\nword\x01:")
    script = "relay off\nwait EAPOL-START\nsend 0200%04x%s\n" % (len(gtc_request) // 2, gtc_request)
    out, dumps, log, frames = run_case(base, harness, "gtc-prompt", "GTC", "", script)
    check("<3>CTRL-REQ-OTP-0:[Pass_word_:] needed for SSID " in out.split("\n"), "gtc prompt: lines:\n" + out)
    check("ANSWER" not in log, "gtc prompt: answered:\n" + log)


# Each group runs its rigs one after the other, in well under a minute.
GROUPS = {"md5": group_md5, "gtc": group_gtc, "mschapv2": group_mschapv2, "leap": group_leap, "bad": group_bad,
          "prompts": group_prompts}


def run_groups(prefix, groups, run, failed):
    """Runs each group, run(group, base, pki), in a new folder base named with the prefix, every
    rig on the one test CA pki made there first (making one takes seconds); the exit status
    (77 without root)."""
    if os.geteuid() != 0:
        print("needs root (network namespaces)")
        return 77
    base = tempfile.mkdtemp(prefix=prefix)
    pki = os.path.join(base, "pki")
    subprocess.run([sys.executable, RIG, "certs", pki], check=True)
    for group in groups:
        run(group, base, pki)
    return finish(base, failed)


def outside(harness, groups):
    def run(group, base, pki):
        run_case.pki = pki
        GROUPS[group](base, harness)
    return run_groups("eap-wired-", groups or GROUPS, run, failures)


def finish(base, failed):
    """The exit status; the logs stay in base when a case failed."""
    if failed:
        print("logs kept in " + base)
        return 1
    shutil.rmtree(base, ignore_errors=True)
    print("all cases passed")
    return 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        return inside(*sys.argv[2:6])
    if len(sys.argv) < 2 or any(g not in GROUPS for g in sys.argv[2:]):
        print(__doc__)
        return 2
    return outside(sys.argv[1], sys.argv[2:])


if __name__ == "__main__":
    sys.exit(main())
