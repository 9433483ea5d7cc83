#!/usr/bin/env python3
"""./dev bench usb: the USB server's benchmarks against raw TCP and TLS floors.

The program runs in a sandbox of its own as product 353 with 20 simulated devices
(tests/fixtures/usb's testdev on ports 1 to 20), the simulated host in instant
mode unless a figure says otherwise. The client (build/tools/bench/usbbench)
runs in the peer namespace; the floor servers (benchfloor) in the appliance's,
bound to 192.0.2.10. Each figure is the median of its runs, floor and server
runs alternating. Every run is bounded in time and requests; the client ends
itself when the server hangs.

The results go to tools/bench/results/usb-STAMP.json and usb-STAMP.txt (the
table, also printed); --quick runs are named usb-STAMP-quick.
"""
import argparse
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "tools"))
import usbctl  # noqa: E402
SANDBOX = os.path.join(TOP, "tools", "sandbox")
BUILD = os.path.join(TOP, "build")
CLIENT = os.path.join(BUILD, "tools", "bench", "usbbench")
FLOOR = os.path.join(BUILD, "tools", "bench", "benchfloor")
SIMHOST = os.path.join(BUILD, "tools", "bench", "simhost")
FIXTURES = os.path.join(TOP, "tests", "fixtures", "usb", "root")
PROGRAM = os.path.join(BUILD, "pmx")
RESULTS = os.path.join(TOP, "tools", "bench", "results")

ADDRESS = "192.0.2.10"
DEVICES = 20
FIXTURE = "testdev"       # bulk IN source 0x82, bulk OUT sink 0x02, vendor loopback
DEVICE_RATE = 40_000_000  # bytes per second of a USB 2.0 device in the loaded run
PART = 65536 + 56         # the server's bulk URB: 64 KiB and the kernel's URB record
OUT_BUDGET = (8 << 20) - 1  # the server's budget of OUT bytes in flight (below half the usbfs limit)
MAX_REQUESTS = 20_000_000

# Floor servers: name -> (port, benchfloor mode arguments, TLS).
FLOORS = {
    "echo-ping": (9301, ["echo", "20", "28"], False),
    "echo-desc": (9302, ["echo", "36", "42"], False),
    "echo-vendor": (9303, ["echo", "36", "88"], False),
    "source": (9304, ["source"], False),
    "sink": (9305, ["sink"], False),
    "tls-echo-ping": (9311, ["echo", "20", "28"], True),
    "tls-source": (9314, ["source"], True),
    "tls-sink": (9315, ["sink"], True),
}


def log(text):
    print(text, file=sys.stderr, flush=True)


class Failure(Exception):
    pass


class Bench:
    """The sandbox, the runs and the results; web_bench.py and snmp_bench.py derive theirs."""
    KIND = "usb"
    TITLE = "USB server benchmarks"
    # Fields of a figure besides value, reference and p50/p99 that the table shows.
    TABLE_FIELDS = ("rate", "us_per_part", "mb_per_s", "holder_min_mb_per_s", "holder_mean_mb_per_s", "bulk_mb_per_s", "ping_p50_us", "ping_p99_us", "pings",
                    "ping_session_median_slowest_us", "ping_session_median_mean_us", "private_dirty_kb_before",
                    "private_dirty_kb", "rss_kb_before", "rss_kb", "device_control_transfers",
                    "paired_ratio_median")

    def __init__(self, args):
        self.args = args
        self.runs = args.runs
        self.seconds = args.seconds
        self.name = "bench%d" % (os.getpid() % 100000)
        self.dir = None
        self.root = None
        self.pmx = None
        self.floors = {}   # name -> (process, pid)
        self.tls = {}
        self.figures = []
        self.reference = {}  # figures later goals refer to
        self.load_start = os.getloadavg()

    # ---- the sandbox ----------------------------------------------------------------------

    def up(self):
        self.dir = tempfile.mkdtemp(prefix="pmx-bench-")
        self.root = os.path.join(self.dir, "root")
        out = subprocess.run([SANDBOX, "up", self.name, "--dir", self.dir, "--product", "353",
                              "--usb", "--cert", "--owner", str(os.getpid())],
                             capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            raise Failure("sandbox up: " + out.stderr.strip())
        with open(os.path.join(self.root, "etc", "params.dat"), "w") as f:
            f.write("ip_addr = 192.0.2.10\nip_mask = 255.255.255.0\nip_gate = 192.0.2.1\n")
            # A released port is not powered off: the connect cycle measures the server.
            for port in range(1, DEVICES + 1):
                f.write("zem_poffdura_%d = 0\n" % port)
            f.write(self.extra_params())
        self.make_devices()
        out = subprocess.run([SANDBOX, "start", self.name, "--program", PROGRAM, "--starts", "1"],
                             capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise Failure("sandbox start: " + out.stderr.strip())
        deadline = time.monotonic() + 90
        while True:
            r = self.client(["caps", "--expect", str(DEVICES)], seconds=1, quiet=True)
            if r.get("ok"):
                break
            if time.monotonic() > deadline:
                raise Failure("the server did not list %d devices: %s" % (DEVICES, r.get("error")))
            time.sleep(0.5)
        with open(os.path.join(self.dir, "starts")) as f:
            self.pmx = int([l.split()[2] for l in f if l.startswith("start ")][-1])
        self.usb("switch instant on")

    def extra_params(self):
        """Parameter lines of the benchmark besides the addresses."""
        return ""

    def make_devices(self):
        """20 copies of the fixture, one per port: port p = b + 5 * (a - 1) at devpath a.b."""
        devices = os.path.join(self.root, "sim", "usb", "devices")
        names = ["hub-internal"]
        for port in range(1, DEVICES + 1):
            name = "bench%02d" % port
            folder = os.path.join(devices, name)
            shutil.copytree(os.path.join(devices, FIXTURE), folder)
            conf = os.path.join(folder, "fixture.conf")
            with open(conf) as f:
                lines = [l for l in f if not l.split()[:1] in (["devpath"], ["power"])]
            a, b = (port - 1) // 5 + 1, (port - 1) % 5 + 1
            lines += ["devpath %d.%d\n" % (a, b), "power %d\n" % (port - 1)]
            with open(conf, "w") as f:
                f.writelines(lines)
            names.append(name)
        with open(os.path.join(self.root, "sim", "usb", "plugged"), "w") as f:
            f.write(" ".join(names) + "\n")

    def down(self):
        for proc, _ in self.floors.values():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        subprocess.run([SANDBOX, "down", self.name, "--grace", "5"], capture_output=True, timeout=120)
        if self.dir and not self.args.keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    def usb(self, command):
        """One command to the simulated USB host; its reply."""
        text = usbctl.request(self.root, command)
        if text.startswith("error:"):
            raise Failure("usb %s: %s" % (command, text.strip()))
        return text

    def client(self, args, seconds=None, quiet=False, program=CLIENT):
        """One client run in the peer namespace: its JSON result."""
        seconds = self.seconds if seconds is None else seconds
        cmd = [SANDBOX, "peer", self.name, program] + args + [
            "--seconds", str(seconds), "--max-requests", str(MAX_REQUESTS), "--timeout-ms", "10000"]
        try:
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 90)
        except subprocess.TimeoutExpired:
            return {"ok": False, "error": "the client did not end"}
        lines = [l for l in out.stdout.splitlines() if l.startswith("{")]
        if not lines:
            return {"ok": False, "error": (out.stderr or out.stdout).strip()[-300:]}
        result = json.loads(lines[-1])
        if not result.get("ok") and not quiet:
            log("  run failed: %s: %s" % (" ".join(args), result.get("error")))
        return result

    def start_floors(self, lifetime):
        cert = os.path.join(self.root, "flash", "cert_srv.pem")
        key = os.path.join(self.root, "flash", "cert_pkey.pem")
        for name, (port, mode, tls) in FLOORS.items():
            cmd = [SANDBOX, "exec", self.name, FLOOR, "--bind", ADDRESS, "--port", str(port),
                   "--lifetime", str(lifetime)] + mode
            if tls:
                cmd += ["--tls", cert, key, self.tls["version"], self.tls["cipher"]]
            proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            line = proc.stdout.readline().split()
            if len(line) != 2 or line[0] != "ready":
                raise Failure("floor %s did not start: %s" % (name, proc.stderr.read().strip()))
            self.floors[name] = (proc, int(line[1]))

    def floor(self, name):
        port = FLOORS[name][0]
        return ["--port", str(port), "--pid", str(self.floors[name][1])] + (
            ["--tls"] if FLOORS[name][2] else [])

    # ---- figures ------------------------------------------------------------------------

    def measure(self, server_args, floor_args=None, seconds=None, program=CLIENT, after_run=None, pid=True):
        """Floor and server runs alternating: the per-run results of each. after_run(result)
        is called after each server run; pid: the client gets the program's process id."""
        server, floor = [], []
        for _ in range(self.runs):
            if floor_args is not None:
                floor.append(self.client(floor_args, seconds, program=program))
            server.append(self.client(server_args + (["--pid", str(self.pmx)] if pid else []), seconds,
                                      program=program))
            if after_run:
                after_run(server[-1])
        return server, floor

    def figure(self, key, title, unit, goal, server, floor=None, metric="rate", reference=None,
               ratio_goal=None, lower_is_better=False, extra=(), latency=True):
        """Records a figure: medians of the runs' metric, its floor (or reference value) and ratio.

        goal is the text of the goal; ratio_goal the bound of the ratio (>= unless
        lower_is_better), None when the figure is only reported."""
        def med(runs, field):
            values = [r[field] for r in runs if r.get("ok") and field in r]
            return statistics.median(values) if values else None

        errors = [r.get("error") for r in server + (floor or []) if not r.get("ok")]
        value = med(server, metric)
        base = med(floor, metric) if floor else reference
        ratio = value / base if value is not None and base else None
        # A failed run fails its figure: the median of the runs left would compare a server
        # with a reference cut short (or the other way round).
        met = None
        if errors or (ratio_goal is not None and ratio is None):
            met = False
        elif ratio_goal is not None:
            met = ratio <= ratio_goal if lower_is_better else ratio >= ratio_goal
        fig = {"key": key, "title": title, "unit": unit, "value": value, "floor": base,
               "ratio": ratio, "goal": goal, "met": met}
        for field in ("p50_us", "p99_us") if latency else ():
            if med(server, field) is not None:
                fig[field] = med(server, field)
            if floor and med(floor, field) is not None:
                fig["floor_" + field] = med(floor, field)
        if floor and len(floor) == len(server):
            # Each server run against the floor run beside it: the load of the machine
            # changes slowly, so a pair shares it.
            pairs = [a[metric] / b[metric] for a, b in zip(server, floor)
                     if a.get("ok") and b.get("ok") and a.get(metric) and b.get(metric)]
            if pairs:
                fig["paired_ratio_median"] = statistics.median(pairs)
        for field in extra:
            if med(server, field) is not None:
                fig[field] = med(server, field)
        if errors:
            fig["errors"] = errors[:3]
        fig["runs"] = server
        if floor:
            fig["floor_runs"] = floor
        self.figures.append(fig)
        log("  %-52s %s" % (title, row_values(fig)))
        return fig

    def run_all(self):
        only = set(self.args.only.split(",")) if self.args.only else None

        def wanted(key):
            return only is None or key in only

        tls = self.client(["tlsinfo", "--tls", "--port", "9443"], seconds=1)
        if not tls.get("ok"):
            raise Failure("no TLS session with the server: %s" % tls.get("error"))
        self.tls = {"version": tls["version"], "cipher": tls["cipher"]}
        per_run = self.seconds + 3
        self.start_floors(lifetime=int(per_run * self.runs * 2 * 40 + 600))

        # Memory first, before the load runs have grown the heap.
        if wanted("memory"):
            self.memory()

        if wanted("ping") or wanted("cpu") or wanted("cycle") or wanted("mixed"):
            server, floor = self.measure(["ping"], ["ping", "--raw"] + self.floor("echo-ping"))
            ping = self.figure("ping", "PING, closed loop, one session", "req/s", ">= 0.85 x echo floor",
                               server, floor, ratio_goal=0.85)
            self.reference["ping_p50_us"] = ping.get("p50_us")
            self.figure("cpu_per_ping", "server CPU per PING (utime+stime)", "us", "<= 2 x echo server's",
                        server, floor, metric="cpu_per_request_us", ratio_goal=2.0, lower_is_better=True,
                        latency=False)

        if wanted("getdesc"):
            self.usb("log bench01 clear")
            server, floor = self.measure(["getdesc", "--usb-port", "1"],
                                         ["getdesc", "--raw"] + self.floor("echo-desc"))
            fig = self.figure("getdesc", "GET_DESCRIPTOR(device) from the cache, holder", "req/s",
                              ">= 0.95 x echo floor", server, floor, ratio_goal=0.95)
            traffic = [l for l in self.usb("log bench01").splitlines() if " control " in l]
            fig["device_control_transfers"] = len(traffic)
            if traffic:
                fig["met"] = False
                fig.setdefault("errors", []).append("%d control transfers in the device log" % len(traffic))

        if wanted("vendor"):
            server, floor = self.measure(["vendor", "--usb-port", "2"],
                                         ["vendor", "--raw"] + self.floor("echo-vendor"))
            self.figure("vendor", "vendor control 0xc0/1, wLength 64, usbfs path", "req/s", "reported",
                        server, floor)

        if wanted("bulk"):
            self.usb("memory reset")
            for direction, floor_name, port in (("in", "source", 3), ("out", "sink", 4)):
                for size in (1 << 20, 16 << 20):
                    for outstanding in (1, 4):
                        server, floor = self.measure(
                            ["bulk-" + direction, "--usb-port", str(port), "--size", str(size),
                             "--outstanding", str(outstanding)],
                            ["stream-" + direction] + self.floor(floor_name))
                        goal = 0.7 if direction == "in" else 0.5
                        self.figure("bulk_%s_%dM_%d" % (direction, size >> 20, outstanding),
                                    "bulk %s, %d MiB requests, %d outstanding" % (
                                        direction.upper(), size >> 20, outstanding),
                                    "MB/s", ">= %g x stream floor" % goal, server, floor, metric="mb_per_s",
                                    ratio_goal=goal)
                        if size == 1 << 20 and outstanding == 4:
                            fig = self.cpu_per_mib("bulk_%s" % direction, "bulk %s, 1 MiB, 4 outstanding" % (
                                direction.upper()), server, floor)
                            if direction == "in":
                                self.simulated_host(fig.get("floor"))
            self.urb_memory("bulk runs, one IN endpoint busy at a time", busy_in=1)

        if wanted("tls"):
            server, floor = self.measure(["ping", "--tls", "--port", "9443"],
                                         ["ping", "--raw"] + self.floor("tls-echo-ping"))
            self.figure("tls_ping", "PING over TLS, closed loop", "req/s", ">= 0.6 x TLS echo floor",
                        server, floor, ratio_goal=0.6)
            for direction, floor_name, port in (("in", "tls-source", 5), ("out", "tls-sink", 6)):
                server, floor = self.measure(
                    ["bulk-" + direction, "--tls", "--port", "9443", "--usb-port", str(port),
                     "--size", str(1 << 20), "--outstanding", "4"],
                    ["stream-" + direction] + self.floor(floor_name))
                goal = 0.8 if direction == "out" else 0.6
                self.figure("tls_bulk_" + direction, "bulk %s over TLS, 1 MiB, 4 outstanding" % direction.upper(),
                            "MB/s", ">= %g x TLS stream floor" % goal, server, floor, metric="mb_per_s",
                            ratio_goal=goal)
                self.cpu_per_mib("tls_bulk_" + direction, "bulk %s over TLS, 1 MiB, 4 outstanding" % (
                    direction.upper()), server, floor)

        if wanted("list"):
            one, _ = self.measure(["list", "--expect", str(DEVICES)])
            single = self.figure("list_1", "LIST of 20 devices, one lister", "req/s", "reported", one)
            eight, _ = self.measure(["list", "--sessions", "8", "--expect", str(DEVICES)])
            self.figure("list_8", "LIST, 8 concurrent listers: p99 against one lister's", "us",
                        "p99 <= 3 x single lister's p99", eight, metric="p99_us",
                        reference=single.get("p99_us"), ratio_goal=3.0, lower_is_better=True,
                        extra=("rate",))

        if wanted("cycle"):
            server, _ = self.measure(["cycle", "--usb-port", "7"])
            self.figure("cycle", "CONNECT/DISCONNECT cycle: p50 against PING p50", "us",
                        "p50 <= 20 x PING p50", server, metric="p50_us",
                        reference=self.reference.get("ping_p50_us"), ratio_goal=20.0, lower_is_better=True,
                        extra=("rate",))

        if wanted("mixed"):
            self.mixed()

    def memory(self):
        for tls, per_session in ((False, 96), (True, 192)):
            args = ["idle", "--sessions", "60", "--settle-ms", "1000"] + (
                ["--tls", "--port", "9443"] if tls else [])
            runs = [self.client(args + ["--pid", str(self.pmx)], seconds=1) for _ in range(self.runs)]
            kind = "TLS" if tls else "plain"
            self.figure("memory_" + kind.lower(), "Private_Dirty per idle %s session (60 sessions)" % kind,
                              "KiB", "<= %d KiB per session" % per_session, runs,
                              metric="private_dirty_kb_per_session", reference=per_session, ratio_goal=1.0,
                              lower_is_better=True,
                              extra=("private_dirty_kb_before", "private_dirty_kb", "rss_kb_before", "rss_kb"))
            time.sleep(2)  # the sessions end before the next step counts them

    def cpu_per_mib(self, key, what, server, floor):
        """The CPU time (utime + stime) the server and the floor process spent per MiB moved."""
        for r in server + floor:
            if r.get("ok") and r.get("cpu_s") is not None and r.get("bytes"):
                r["cpu_ms_per_mib"] = r["cpu_s"] * 1000.0 / (r["bytes"] / float(1 << 20))
        return self.figure("cpu_per_mib_" + key, "CPU per MiB, " + what, "ms", "reported against the floor's",
                           server, floor, metric="cpu_ms_per_mib", latency=False)

    def simulated_host(self, floor_ms_per_mib):
        """The simulated host alone (no server, no socket): CPU per 64 KiB bulk IN part
        submitted and reaped, against the stream floor's CPU per 64 KiB written."""
        runs = []
        for _ in range(self.runs):
            root = tempfile.mkdtemp(prefix="pmx-simhost-")
            try:
                shutil.copytree(FIXTURES, root, dirs_exist_ok=True)
                out = subprocess.run([SIMHOST, root, str(min(self.seconds, 2))], capture_output=True,
                                     text=True, timeout=60)
                lines = [l for l in out.stdout.splitlines() if l.startswith("{")]
                runs.append(json.loads(lines[-1]) if lines else {"ok": False, "error": out.stderr.strip()[-200:]})
            finally:
                shutil.rmtree(root, ignore_errors=True)
        reference = floor_ms_per_mib * 1000.0 / 16 if floor_ms_per_mib else None
        self.figure("simulated_host_part", "simulated host alone: CPU per 64 KiB bulk IN part", "us",
                    "reported against the floor's CPU per 64 KiB", runs, metric="cpu_us_per_part",
                    reference=reference, latency=False, extra=("us_per_part", "mb_per_s"))

    def urb_memory(self, what, busy_in):
        used = dict(l.split() for l in self.usb("memory reset").splitlines())
        peak = int(used["peak"])
        bound = OUT_BUDGET + PART * busy_in
        fig = {"key": "urb_bytes", "title": "bytes held in URBs, " + what, "unit": "bytes",
               "value": peak, "floor": bound, "ratio": peak / bound, "met": peak <= bound,
               "goal": "<= OUT budget + 64 KiB per busy IN endpoint"}
        self.figures.append(fig)
        log("  %-52s %s" % (fig["title"], row_values(fig)))

    def mixed(self):
        common = ["mixed", "--holders", str(DEVICES), "--pingers", "41", "--size", str(1 << 20),
                  "--outstanding", "2"]
        # USB 2.0 devices at 40 MB/s, not instant.
        self.usb("switch instant off")
        for port in range(1, DEVICES + 1):
            self.usb("rate bench%02d %d" % (port, DEVICE_RATE))
        self.usb("memory reset")
        # The floor: the same 20 holders streaming from the server while the 41 pinging
        # sessions send the same bytes to the echo floor, so both share the bulk load.
        runs, floor = self.measure(common + ["--interval-ms", "10"],
                                   common + ["--interval-ms", "10", "--ping-port", str(FLOORS["echo-ping"][0])])
        goal_mb = 0.95 * DEVICE_RATE / 1e6
        self.figure("mixed_holders", "61 sessions at 40 MB/s: slowest holder", "MB/s",
                    ">= 0.95 x 40 MB/s", runs, metric="holder_min_mb_per_s", reference=DEVICE_RATE / 1e6,
                    ratio_goal=0.95, extra=("holder_mean_mb_per_s", "bulk_mb_per_s"))
        self.figure("mixed_ping_p99", "61 sessions: PING p99 against the echo floor's, same bulk load", "us",
                    "p99 <= 1.5 x echo floor's p99", runs, floor, metric="ping_p99_us", ratio_goal=1.5,
                    lower_is_better=True, extra=("ping_p50_us", "pings"), latency=False)
        self.figure("open_loop_ping_floor", "41 sessions pinging the echo floor beside 20 holders: p99 / idle p50",
                    "us", "reported: what the machine allows", floor, metric="ping_p99_us",
                    reference=self.reference.get("ping_p50_us"), extra=("ping_p50_us", "holder_min_mb_per_s"))
        self.figure("mixed_ping_fairness", "61 sessions: slowest pinger's median / class median", "x",
                    "<= 2 x class median", runs, metric="ping_slowest_over_class", reference=1.0,
                    ratio_goal=2.0, lower_is_better=True, extra=("ping_session_median_slowest_us",))
        self.urb_memory("61 sessions, 20 IN endpoints busy", busy_in=DEVICES)
        for port in range(1, DEVICES + 1):
            self.usb("rate bench%02d 0" % port)
        self.usb("switch instant on")
        # Saturation: instant devices, pings in a closed loop.
        runs, _ = self.measure(common + ["--interval-ms", "0"])
        self.figure("saturation_bulk", "saturation (instant, closed-loop pings): bulk", "MB/s", "reported",
                    runs, metric="bulk_mb_per_s", extra=("holder_min_mb_per_s", "holder_mean_mb_per_s"))
        self.figure("saturation_ping", "saturation: PING rate of 41 sessions", "req/s", "reported", runs,
                    metric="ping_rate", extra=("ping_p50_us", "ping_p99_us", "ping_session_median_slowest_us",
                                               "ping_session_median_mean_us"))

    # ---- results --------------------------------------------------------------------------

    def write(self, started):
        stamp = started.strftime("%Y%m%d-%H%M%S") + ("-quick" if self.args.quick else "")
        commit = subprocess.run(["git", "-C", TOP, "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", TOP, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        result = {
            "command": "./dev bench " + self.KIND + (" --quick" if self.args.quick else "") +
                       (" --only " + self.args.only if self.args.only else ""),
            "date": started.isoformat(timespec="seconds"),
            "commit": commit + ("-dirty" if dirty else ""),
            "cores": os.cpu_count(),
            "cpu": cpu_model(),
            "load_average_at_start": self.load_start,
            "load_average_at_end": os.getloadavg(),
            "runs": self.runs,
            "seconds_per_run": self.seconds,
            "tls_version": self.tls.get("version"),
            "cipher": self.tls.get("cipher"),
            "product": 353,
            "devices": DEVICES,
            "figures": self.figures,
        }
        os.makedirs(RESULTS, exist_ok=True)
        result.update(self.result_fields())
        base = os.path.join(RESULTS, self.KIND + "-" + stamp)
        with open(base + ".json", "w") as f:
            json.dump(result, f, indent=1)
            f.write("\n")
        text = table(result, self.TITLE, self.TABLE_FIELDS)
        with open(base + ".txt", "w") as f:
            f.write(text)
        print(text)
        log("results: %s.json and %s.txt" % (base, base))
        return all(f["met"] is not False for f in self.figures)

    def result_fields(self):
        """Fields of the result file besides the common ones."""
        return {}


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return ""


def number(v):
    if v is None:
        return "-"
    if abs(v) >= 100:
        return "%.0f" % v
    if abs(v) >= 10:
        return "%.1f" % v
    return "%.3g" % v


def row_values(fig):
    met = {True: "met", False: "MISSED", None: ""}[fig["met"]]
    return "%s %s | floor %s | ratio %s %s" % (number(fig["value"]), fig["unit"], number(fig["floor"]),
                                               number(fig["ratio"]), met)


def table(result, title, fields):
    lines = [
        title,
        "command  %s" % result["command"],
        "date     %s   commit %s" % (result["date"], result["commit"]),
        "machine  %d cores, %s; load average %s at start, %s at end" % (
            result["cores"], result["cpu"], " ".join("%.1f" % x for x in result["load_average_at_start"]),
            " ".join("%.1f" % x for x in result["load_average_at_end"])),
    ]
    if result.get("tls_version"):
        lines.append("TLS      %s %s" % (result["tls_version"], result["cipher"]))
    lines += [
        "runs     median of %d run(s) of %g s each, %s and server alternating; product 353, %d devices" % (
            result["runs"], result["seconds_per_run"], result.get("reference", "floor"), result["devices"]),
        "",
        "%-64s %10s %10s %7s  %-44s %s" % ("figure", "server", "floor/ref", "ratio", "goal", "met"),
    ]
    for f in result["figures"]:
        met = {True: "yes", False: "NO", None: "-"}[f["met"]]
        lines.append("%-64s %10s %10s %7s  %-44s %s" % (
            f["title"] + " (" + f["unit"] + ")", number(f["value"]), number(f["floor"]), number(f["ratio"]),
            f["goal"], met))
        lat = []
        if "p50_us" in f:
            lat.append("p50/p99 %s/%s us" % (number(f["p50_us"]), number(f.get("p99_us"))))
        if "floor_p50_us" in f:
            lat.append("floor %s/%s us" % (number(f["floor_p50_us"]), number(f.get("floor_p99_us"))))
        for k in fields:
            if k in f:
                lat.append("%s %s" % (k, number(f[k])))
        if lat:
            lines.append("    " + ", ".join(lat))
        for e in f.get("errors", []):
            lines.append("    error: %s" % e)
    return "\n".join(lines) + "\n"


def main(bench_class=Bench, doc=__doc__, groups="memory, ping, getdesc, vendor, bulk, tls, list, cycle, mixed",
         programs=(CLIENT, FLOOR, PROGRAM, SIMHOST)):
    parser = argparse.ArgumentParser(description=doc.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="1 run of 1 s per figure")
    parser.add_argument("--runs", type=int, help="runs per figure (default 5)")
    parser.add_argument("--seconds", type=float, help="seconds per run (default 5)")
    parser.add_argument("--only", help="comma-separated figure groups: " + groups)
    parser.add_argument("--keep", action="store_true", help="keep the sandbox folder (logs)")
    args = parser.parse_args()
    args.runs = args.runs or (1 if args.quick else 5)
    args.seconds = args.seconds or (1 if args.quick else 5)
    if args.runs < 1 or not 0 < args.seconds <= 60:
        parser.error("runs must be at least 1 and seconds 0 to 60")
    for path in programs:
        if not os.access(path, os.X_OK):
            raise SystemExit("bench: %s is missing (./dev build makes it)" % path)
    bench = bench_class(args)
    started = datetime.datetime.now()
    log("bench: %d run(s) of %g s per figure; sandbox %s" % (args.runs, args.seconds, bench.name))
    ok = False
    try:
        bench.up()
        bench.run_all()
        ok = bench.write(started)
    except Failure as e:
        log("bench: %s" % e)
        if bench.figures:
            bench.write(started)
        if bench.dir:
            log("bench: the program's log: %s/pmx.err" % bench.dir)
        bench.args.keep = True
    except KeyboardInterrupt:
        log("bench: interrupted")
    finally:
        bench.down()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
