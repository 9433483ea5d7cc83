#!/usr/bin/env python3
"""./dev bench web: the web server's benchmarks against nginx serving the same bytes.

The program runs as for ./dev bench usb (product 353, 20 simulated devices, its own
sandbox); nginx (Debian's) runs in the appliance namespace bound to 192.0.2.10:8080
(HTTPS 8443, the program's certificate, TLS version and cipher), as many workers as
cores, keepalive_requests 16 as the program, no access log, serving the stylesheet
copied from /romfs/templates and each template page as fetched once from the program.
The client (build/tools/bench/webbench) runs in the peer namespace, which reuses ports in
TIME_WAIT and has the whole range of unprivileged ports for its connections. Each figure is
the median of its runs, nginx and program runs alternating; every run is bounded in time
and requests and ends by itself when a server hangs; a failed run fails its figure.

The results go to tools/bench/results/web-STAMP.json and web-STAMP.txt (the table,
also printed); --quick runs are named web-STAMP-quick.
"""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import usb_bench as ub  # noqa: E402

WEBBENCH = os.path.join(ub.BUILD, "tools", "bench", "webbench")
NGINX = "/usr/sbin/nginx"
STYLESHEET = "/style/pmx.css"
PAGES = ("/start.html", "/network/ipv4.html")
GENERATED = "/info/threads"
NGINX_PORT, NGINX_TLS_PORT = 8080, 8443


class WebBench(ub.Bench):
    KIND = "web"
    TITLE = "Web server benchmarks"
    TABLE_FIELDS = ("rate", "cpu_per_request_us", "reference_cpu_per_request_us", "body_bytes",
                    "threads", "threads_before", "descriptors", "descriptors_before",
                    "private_dirty_kb_before", "private_dirty_kb", "paired_ratio_median")

    def __init__(self, args):
        super().__init__(args)
        self.nginx = None
        self.workers = []
        self.www = None
        self.baseline = None
        self.after = []  # (threads, descriptors) after each program run

    # ---- the client's side ---------------------------------------------------------------

    def up(self):
        super().up()
        # The close runs open tens of thousands of connections a second, and the client,
        # which reads the whole reply and closes first, keeps each port in TIME_WAIT for a
        # minute: with the default range of 28000 ports it runs out within seconds. In the peer
        # namespace only (the client's), a port in TIME_WAIT is taken again for a new
        # connection once a second of its timestamps has passed, and the whole range of
        # unprivileged ports is used: both servers meet the same client.
        out = subprocess.run([ub.SANDBOX, "peer", self.name, "sysctl", "-q", "-w", "net.ipv4.tcp_tw_reuse=1",
                              "net.ipv4.ip_local_port_range=1024 65535"], capture_output=True, text=True,
                             timeout=30)
        if out.returncode != 0:
            raise ub.Failure("the client's port settings: " + (out.stderr or out.stdout).strip())

    # ---- nginx ------------------------------------------------------------------------

    def fetch(self, path, to):
        """The program's reply body for path, as the peer namespace gets it."""
        os.makedirs(os.path.dirname(to), exist_ok=True)
        out = subprocess.run([ub.SANDBOX, "peer", self.name, "curl", "-sf", "--max-time", "20", "-o", to,
                              "http://%s%s" % (ub.ADDRESS, path)], capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise ub.Failure("fetching %s from the program: curl %d %s" % (path, out.returncode, out.stderr))
        os.chmod(to, 0o644)

    def start_nginx(self):
        self.www = os.path.join(self.dir, "www")
        copy = os.path.join(self.www, STYLESHEET.lstrip("/"))
        os.makedirs(os.path.dirname(copy))
        shutil.copyfile(os.path.join(self.root, "romfs", "templates") + STYLESHEET, copy)
        os.chmod(copy, 0o644)
        for page in PAGES:
            self.fetch(page, os.path.join(self.www, page.lstrip("/")))
        for folder, _, _ in os.walk(self.www):
            os.chmod(folder, 0o755)
        os.chmod(self.dir, 0o755)
        run = os.path.join(self.dir, "nginx")
        os.makedirs(os.path.join(run, "temp"), exist_ok=True)
        tls = ["ssl_protocols %s;" % self.tls["version"]]
        if self.tls["version"] == "TLSv1.3":
            tls.append("ssl_conf_command Ciphersuites %s;" % self.tls["cipher"])
        else:
            tls.append("ssl_ciphers %s;" % self.tls["cipher"])
        temp = " ".join("%s_temp_path %s/temp/%s;" % (k, run, k) for k in
                        ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = os.path.join(run, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""daemon off;
master_process on;
worker_processes %(workers)d;
pid %(run)s/nginx.pid;
error_log %(run)s/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 16;
  %(temp)s
  types { text/css css; text/html html; }
  default_type application/octet-stream;
  server {
    listen %(address)s:%(port)d;
    listen %(address)s:%(tls_port)d ssl;
    ssl_certificate %(cert)s;
    ssl_certificate_key %(key)s;
    %(tls)s
    root %(www)s;
  }
}
""" % {"workers": os.cpu_count(), "run": run, "temp": temp, "address": ub.ADDRESS, "port": NGINX_PORT,
                "tls_port": NGINX_TLS_PORT, "cert": os.path.join(self.root, "flash", "cert_srv.pem"),
                "key": os.path.join(self.root, "flash", "cert_pkey.pem"), "tls": " ".join(tls),
                "www": self.www})
        self.nginx = subprocess.Popen([ub.SANDBOX, "exec", self.name, NGINX, "-p", run, "-e",
                                       os.path.join(run, "error.log"), "-c", conf],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 30
        while True:
            if self.nginx.poll() is not None:
                raise ub.Failure("nginx ended: " + self.nginx.stderr.read().strip())
            try:
                with open("/proc/%d/task/%d/children" % (self.nginx.pid, self.nginx.pid)) as f:
                    self.workers = [int(p) for p in f.read().split()]
            except OSError:
                self.workers = []
            if len(self.workers) == os.cpu_count():
                probe = self.client(["--port", str(NGINX_PORT), "--path", STYLESHEET], seconds=0.2, quiet=True,
                                    program=WEBBENCH)
                if probe.get("ok"):
                    break
            if time.monotonic() > deadline:
                raise ub.Failure("nginx did not start: %s" % self.nginx_log())
            time.sleep(0.2)

    def nginx_log(self):
        try:
            with open(os.path.join(self.dir, "nginx", "error.log")) as f:
                return f.read().strip()[-500:]
        except OSError:
            return ""

    def down(self):
        if self.nginx and self.nginx.poll() is None:
            self.nginx.terminate()
            try:
                self.nginx.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.nginx.kill()
                self.nginx.wait()
        super().down()

    # ---- the program's resources ------------------------------------------------------

    def resources(self):
        threads = len(os.listdir("/proc/%d/task" % self.pmx))
        descriptors = len(os.listdir("/proc/%d/fd" % self.pmx))
        return threads, descriptors

    def private_dirty(self):
        with open("/proc/%d/smaps_rollup" % self.pmx) as f:
            for line in f:
                if line.startswith("Private_Dirty:"):
                    return int(line.split()[1])
        return None

    def settle(self, _result=None):
        """After a program run: its threads and descriptors once the connections are gone
        (waits up to 5 s for them to come back to the start's)."""
        deadline = time.monotonic() + 5
        while True:
            now = self.resources()
            if now == self.baseline or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.after.append(now)

    # ---- figures ----------------------------------------------------------------------

    def compare(self, key, title, path, connections, close, tls=False, goal=0.5):
        # A page's length may change between fetches (the device table's times); the length
        # the reply announces is still checked.
        common = ["--path", path, "--connections", str(connections)] + (["--close"] if close else []) + (
            ["--any-length"] if path != STYLESHEET else [])
        program = common + (["--tls", "--port", "443"] if tls else ["--port", "80"])
        reference = common + (["--tls", "--port", str(NGINX_TLS_PORT)] if tls else ["--port", str(NGINX_PORT)])
        for pid in self.workers:
            reference += ["--pid", str(pid)]
        server, nginx = self.measure(program, reference, program=WEBBENCH, after_run=self.settle)
        fig = self.figure(key, title, "req/s", (">= %g x nginx" % goal) if goal else "reported with nginx's",
                          server, nginx, ratio_goal=goal, extra=("cpu_per_request_us", "body_bytes"))
        values = [r["cpu_per_request_us"] for r in nginx if r.get("ok") and "cpu_per_request_us" in r]
        if values:
            fig["reference_cpu_per_request_us"] = sorted(values)[len(values) // 2]
        return fig

    def run_all(self):
        only = set(self.args.only.split(",")) if self.args.only else None

        def wanted(key):
            return only is None or key in only

        # The program answers on 80 and 443 (its generator made the pair at the start).
        deadline = time.monotonic() + 60
        while True:
            probe = self.client(["--tls", "--port", "443", "--path", STYLESHEET], seconds=0.2, quiet=True,
                                program=WEBBENCH)
            if probe.get("ok"):
                break
            if time.monotonic() > deadline:
                raise ub.Failure("the program's HTTPS does not answer: %s" % probe.get("error"))
            time.sleep(0.5)
        self.tls = {"version": probe["tls_version"], "cipher": probe["tls_cipher"]}
        self.start_nginx()
        time.sleep(1)
        self.baseline = self.resources()
        dirty_before = self.private_dirty()

        if wanted("static"):
            for close in (True, False):
                for connections in (1, 8, 32):
                    mode = "close" if close else "keep-alive"
                    self.compare("static_%s_%d" % (mode, connections),
                                 "stylesheet, %s, %d connection%s" % (mode, connections, "s" * (connections > 1)),
                                 STYLESHEET, connections, close)
        if wanted("pages"):
            for page in PAGES:
                for close in (True, False):
                    mode = "close" if close else "keep-alive"
                    self.compare("page_%s_%s" % (page.strip("/").replace("/", "_").split(".")[0], mode),
                                 "%s, %s, 8 connections" % (page, mode), page, 8, close)
        if wanted("https"):
            for path in (STYLESHEET, PAGES[0]):
                self.compare("https_" + path.strip("/").replace("/", "_").split(".")[0],
                             "HTTPS keep-alive %s, 8 connections" % path, path, 8, False, tls=True, goal=None)
        if wanted("generated"):
            runs = []
            for _ in range(self.runs):
                runs.append(self.client(["--path", GENERATED, "--connections", "8", "--close", "--any-length",
                                         "--port", "80", "--pid", str(self.pmx)], program=WEBBENCH))
                self.settle()
            self.figure("generated_threads", "%s (generated), close, 8 connections" % GENERATED, "req/s",
                        "reported", runs, extra=("cpu_per_request_us",))

        # What the runs left behind: threads and descriptors as before them.
        if self.after:
            for index, what in ((0, "threads"), (1, "descriptors")):
                worst = max(a[index] for a in self.after)
                fig = {"key": what + "_after_runs", "title": "the program's %s after each run (most)" % what,
                       "unit": "count", "value": worst, "floor": self.baseline[index],
                       "ratio": worst / self.baseline[index], "goal": "as before the runs",
                       # Fewer than before (a start-up thread that ended meanwhile) is not a leak.
                       "met": worst <= self.baseline[index],
                       what: worst, what + "_before": self.baseline[index],
                       "after_each_run": [a[index] for a in self.after]}
                self.figures.append(fig)
                ub.log("  %-52s %s" % (fig["title"], ub.row_values(fig)))
        dirty = self.private_dirty()
        fig = {"key": "private_dirty", "title": "the program's Private_Dirty after the runs", "unit": "KiB",
               "value": dirty, "floor": dirty_before, "ratio": dirty / dirty_before if dirty_before else None,
               "goal": "reported (against the start's)", "met": None,
               "private_dirty_kb_before": dirty_before, "private_dirty_kb": dirty}
        self.figures.append(fig)
        ub.log("  %-52s %s" % (fig["title"], ub.row_values(fig)))

    def result_fields(self):
        return {"reference": "nginx", "nginx_workers": len(self.workers),
                "nginx_version": subprocess.run([NGINX, "-v"], capture_output=True, text=True).stderr.strip()}


if __name__ == "__main__":
    sys.exit(ub.main(WebBench, __doc__, "static, pages, https, generated", (WEBBENCH, ub.CLIENT, ub.PROGRAM)))
