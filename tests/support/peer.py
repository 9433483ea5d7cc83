"""Helpers of the case files that run in a sandbox's peer namespace (see cases.py): the
environment that names the instance (PMX_SANDBOX, PMX_NAME, PMX_DIR, PMX_PROGRAM), the
program's control channel under the appliance root (parameters, task messages), its starts and
threads, peer programs stopped by their process id, and tcpdump captures."""
import os
import signal
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import usbctl  # noqa: E402
from cases import Failed, check  # noqa: E402

ROOT = ""


def set_root(root):
    global ROOT
    ROOT = root


def env(name):
    value = os.environ.get(name, "")
    check(value != "", f"{name} is not set")
    return value


def wait_until(pred, timeout, what):
    end = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > end:
            raise Failed(f"no {what} within {timeout} s")
        time.sleep(0.1)


# ---------------------------------------------------------------- the appliance

def control(line):
    text = usbctl.request(ROOT, line)
    check(not text.startswith("error:"), f"{line}: {text.strip()}")
    return text


def param(name):
    try:
        line = control("param " + name).strip()
    except OSError:
        return None  # between two starts
    return line.partition(" = ")[2]


def mail_status():
    """The control channel's "mail": {NAME: VALUE} of the mail status lines."""
    out = {}
    for line in control("mail").splitlines():
        name, _, value = line.partition(" ")
        out[name] = value
    return out


def printer_in_port_1():
    """Waits until the printer of the simulated devices is in port 1, where the USB listener's
    first rescan puts it; a rescan is asked for ("table") rather than waiting up to 5 s more for
    that one."""
    wait_until(lambda: control("table") and param("usb_owner_1") == "Available", 30,
               "the printer in port 1")


def skip_mail_wait():
    """Ends the Notify task's current wait (the 15 s of its start, the 30 s of a round) now, once
    the task runs: the simulated appliance's Notify clock steps over what was left of it."""
    wait_until(lambda: not usbctl.request(ROOT, "mail skip").startswith("error"), 30,
               "Notify running")


def starts():
    """The start loop's "start KICKOFF PID" and "exit KICKOFF STATUS" lines, split."""
    with open(os.path.join(env("PMX_DIR"), "starts")) as f:
        return [line.split() for line in f if line.startswith(("start ", "exit "))]


def pid():
    s = [line for line in starts() if line[0] == "start"]
    check(s, "the program has not started")
    return int(s[-1][2])


def threads():
    names = []
    for t in os.listdir(f"/proc/{pid()}/task"):
        try:
            with open(f"/proc/{pid()}/task/{t}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


class Peer:
    """A program in this namespace, stopped by its process id."""

    def __init__(self, name, args, ready=None):
        self.log = os.path.join(env("PMX_DIR"), name + ".log")
        self.p = subprocess.Popen(args, stdout=open(self.log + ".out", "w"),
                                  stderr=open(self.log, "w"), start_new_session=True)
        if ready:
            wait_until(lambda: ready in self.text() or self.p.poll() is not None, 10, name)
            check(self.p.poll() is None, f"{name} ended: {self.text()}")

    def text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def out(self):
        with open(self.log + ".out", errors="replace") as f:
            return f.read()

    def stop(self):
        if self.p.poll() is None:
            os.kill(self.p.pid, signal.SIGTERM)
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(self.p.pid, signal.SIGKILL)
                self.p.wait()


def tcpdump(name, expression):
    pcap = os.path.join(env("PMX_DIR"), name + ".pcap")
    peer = Peer(name, ["tcpdump", "-i", "eth0", "--immediate-mode", "-U", "-n", "-w", pcap] +
                expression.split(), ready="listening on")
    peer.pcap = pcap
    return peer


def pcap_frames(path):
    """(time, frame) of each record."""
    with open(path, "rb") as f:
        data = f.read()
    check(data[:4] == b"\xd4\xc3\xb2\xa1", "not a pcap file")
    at, frames = 24, []
    while at + 16 <= len(data):
        sec, usec, length = struct.unpack_from("<III", data, at)
        frames.append((sec + usec / 1e6, data[at + 16:at + 16 + length]))
        at += 16 + length
    return frames
