#!/usr/bin/env python3
"""./dev bench snmp: the SNMP agent's benchmarks against Debian's snmpd.

The program runs as for ./dev bench usb (product 353, 20 simulated devices, its own
sandbox) with the benchmark's community and an SHA/AES administrator; snmpd runs in
the appliance namespace on 192.0.2.10, UDP 1161, from a generated file alone (-f -C -c)
with the same community and user. The walks compare as many objects: the program's
walk of its enterprise subtree, snmpd's of 1.3.6.1.2.1 cut after that count. The
client (build/tools/bench/snmpbench, on the Net-SNMP library) runs in the peer
namespace and times the request loop alone, after a warm-up walk. Each figure is the
median of its runs, snmpd and program runs alternating.

The results go to tools/bench/results/snmp-STAMP.json and snmp-STAMP.txt (the table,
also printed); --quick runs are named snmp-STAMP-quick.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import usb_bench as ub  # noqa: E402
import web_bench  # noqa: E402

SNMPBENCH = os.path.join(ub.BUILD, "tools", "bench", "snmpbench")
SNMPD = "/usr/sbin/snmpd"
COMMUNITY = "benchcomm"
USER, AUTH, PRIV = "Admin", "benchauth1", "benchpriv1"
ENTERPRISE = ".1.3.6.1.4.1.32473"
MIB2 = ".1.3.6.1.2.1"
SNMPD_PORT = 1161
SYS_CONTACT = ENTERPRISE + ".2.1.21.0"  # sys_contact: a saved parameter


class SnmpBench(ub.Bench):
    KIND = "snmp"
    TITLE = "SNMP agent benchmarks"
    TABLE_FIELDS = ("ms_per_request", "objects_per_walk", "walks", "varbinds", "requests", "walkers",
                    "timeouts", "web_rate", "paired_ratio_median")

    def __init__(self, args):
        super().__init__(args)
        self.snmpd = None
        self.count = None

    def extra_params(self):
        return ("snmpv1_community = %s\nadmin_pwd = %s\nadmin_hash = sha\nadmin_cipher = aes\n"
                "admin_passphrase = %s\n" % (COMMUNITY, AUTH, PRIV))

    def start_snmpd(self):
        run = os.path.join(self.dir, "snmpd")
        os.makedirs(run, exist_ok=True)
        conf = os.path.join(run, "snmpd.conf")
        with open(conf, "w") as f:
            f.write("agentaddress udp:%s:%d\nrwcommunity %s\ncreateUser %s SHA \"%s\" AES \"%s\"\n"
                    "rwuser %s priv\n" % (ub.ADDRESS, SNMPD_PORT, COMMUNITY, USER, AUTH, PRIV, USER))
        # Its persistent files in the run's folder, never the host's /var/lib/snmp.
        self.snmpd = subprocess.Popen([ub.SANDBOX, "exec", self.name, "env", "SNMP_PERSISTENT_DIR=" + run,
                                       "MIBS=", SNMPD, "-f", "-C", "-c", conf, "-Lf",
                                       os.path.join(run, "snmpd.log")],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def down(self):
        if self.snmpd and self.snmpd.poll() is None:
            self.snmpd.terminate()
            try:
                self.snmpd.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.snmpd.kill()
                self.snmpd.wait()
        super().down()

    def target(self, reference):
        return ["--port", str(SNMPD_PORT)] if reference else ["--port", "161"]

    def wait_count(self, reference, root, limit=None):
        """One walk once the agent answers: the count and the first objects."""
        deadline = time.monotonic() + 60
        while True:
            args = ["count", "--root", root, "--community", COMMUNITY] + self.target(reference)
            r = self.client(args + (["--limit", str(limit)] if limit else []), seconds=1, quiet=True,
                            program=SNMPBENCH)
            if r.get("ok"):
                return r
            if time.monotonic() > deadline:
                raise ub.Failure("%s does not answer: %s" % ("snmpd" if reference else "the agent", r.get("error")))
            time.sleep(0.5)

    def compare(self, key, title, args, metric, goal=None, per=None):
        program = ["walk", "--root", ENTERPRISE] + args + self.target(False)
        reference = ["walk", "--root", MIB2] + args + self.target(True)
        if per:
            program, reference = per
        server, snmpd = self.measure(program, reference, program=SNMPBENCH, pid=False)
        return self.figure(key, title, "ms", ("<= %g x snmpd's" % goal) if goal else "reported with snmpd's",
                           server, snmpd, metric=metric, ratio_goal=goal, lower_is_better=True,
                           extra=("objects_per_walk", "walks", "requests", "ms_per_request"))

    def run_all(self):
        only = set(self.args.only.split(",")) if self.args.only else None

        def wanted(key):
            return only is None or key in only

        self.start_snmpd()
        mine = self.wait_count(False, ENTERPRISE)
        self.count = mine["count"]
        theirs = self.wait_count(True, MIB2, self.count)
        if theirs["count"] < self.count:
            raise ub.Failure("snmpd's 1.3.6.1.2.1 holds %d objects, fewer than the program's %d"
                             % (theirs["count"], self.count))
        v2 = ["--community", COMMUNITY, "--limit", str(self.count)]
        v3 = ["--user", USER, "--auth-pass", AUTH, "--priv-pass", PRIV, "--limit", str(self.count)]

        if wanted("getnext"):
            self.compare("getnext", "SNMPv2c GETNEXT walk, one varbind per request, per varbind", v2,
                         "ms_per_varbind", goal=1.2)
        if wanted("getbulk"):
            self.compare("getbulk", "SNMPv2c GETBULK walk, max-repetitions 25, per varbind", v2 + ["--bulk", "25"],
                         "ms_per_varbind")
        if wanted("v3"):
            self.compare("v3_getnext", "SNMPv3 authPriv (SHA, AES) GETNEXT walk, per varbind", v3,
                         "ms_per_varbind")
        if wanted("get"):
            self.compare("get10", "GET of 10 objects per request, per request", [], "ms_per_request",
                         per=(["get", "--community", COMMUNITY, "--oids", mine["first"]] + self.target(False),
                              ["get", "--community", COMMUNITY, "--oids", theirs["first"]] + self.target(True)))
        if wanted("set"):
            runs = [self.client(["set", "--community", COMMUNITY, "--oid", SYS_CONTACT, "--values",
                                 "bench-a,bench-b"] + self.target(False), program=SNMPBENCH)
                    for _ in range(self.runs)]
            self.figure("set", "SET of a saved parameter (sys_contact; params.dat written)", "ms", "reported",
                        runs, metric="ms_per_request")
        if wanted("load"):
            self.under_web_load(v2)

    def under_web_load(self, v2):
        """Four GETNEXT walkers during a web run of 32 keep-alive connections: no time-out; the
        p99 per varbind, against a run of the four walkers alone."""
        walk = ["walk", "--root", ENTERPRISE] + v2 + self.target(False)
        runs = []
        for _ in range(self.runs):
            alone = self.walkers(walk)
            web = subprocess.Popen([ub.SANDBOX, "peer", self.name, web_bench.WEBBENCH, "--port", "80", "--path",
                                    web_bench.STYLESHEET, "--connections", "32", "--seconds",
                                    str(self.seconds + 4), "--max-requests", str(ub.MAX_REQUESTS)],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            time.sleep(1)
            loaded = self.walkers(walk)
            out = web.communicate(timeout=self.seconds + 120)[0]
            lines = [line for line in out.splitlines() if line.startswith("{")]
            webrun = ub.json.loads(lines[-1]) if lines else {"ok": False, "error": "no web result"}
            run = {"ok": loaded["ok"] and alone["ok"] and webrun.get("ok", False),
                   "p99_us": loaded.get("p99_us"), "alone_p99_us": alone.get("p99_us"),
                   "ms_per_varbind": loaded.get("ms_per_varbind"), "walkers": 4,
                   "web_rate": webrun.get("rate")}
            errors = [r.get("error") for r in (loaded, alone, webrun) if not r.get("ok")]
            if errors:
                run["error"] = "; ".join(str(e) for e in errors)
            runs.append(run)
        fig = self.figure("walks_under_web_load", "4 GETNEXT walks during 32 keep-alive web connections: p99 "
                          "per varbind against the 4 walks alone", "us", "no time-out; reported", runs,
                          metric="p99_us", extra=("ms_per_varbind", "walkers", "web_rate"), latency=False)
        alone = [r["alone_p99_us"] for r in runs if r.get("alone_p99_us")]
        if alone and fig["value"]:
            fig["floor"] = sorted(alone)[len(alone) // 2]
            fig["ratio"] = fig["value"] / fig["floor"]
        fig["met"] = not fig.get("errors")

    def walkers(self, walk):
        """Four walk processes side by side: the worst p99 and the mean ms per varbind."""
        procs = [subprocess.Popen([ub.SANDBOX, "peer", self.name, SNMPBENCH] + walk +
                                  ["--seconds", str(self.seconds), "--timeout-ms", "2000"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                 for _ in range(4)]
        results = []
        for p in procs:
            out = p.communicate(timeout=self.seconds * 3 + 120)[0]
            lines = [line for line in out.splitlines() if line.startswith("{")]
            results.append(ub.json.loads(lines[-1]) if lines else {"ok": False, "error": "no result"})
        bad = [r for r in results if not r.get("ok")]
        if bad:
            return {"ok": False, "error": bad[0].get("error")}
        return {"ok": True, "p99_us": max(r["p99_us"] for r in results),
                "ms_per_varbind": sum(r["ms_per_varbind"] for r in results) / len(results)}

    def result_fields(self):
        return {"reference": "snmpd", "objects_per_walk": self.count,
                "snmpd_version": subprocess.run([SNMPD, "-v"], capture_output=True, text=True).stdout.split("\n")[1]
                .strip() if os.access(SNMPD, os.X_OK) else ""}


if __name__ == "__main__":
    sys.exit(ub.main(SnmpBench, __doc__, "getnext, getbulk, v3, get, set, load",
                     (SNMPBENCH, web_bench.WEBBENCH, ub.CLIENT, ub.PROGRAM)))
