#!/usr/bin/env python3
"""The whole appliance's soak: product 353 with its fixture devices and every service on,
its peers in the sandbox's peer namespace, all loads at once, under a sanitizer build or the
release build.

    appliance_soak.py run MODE SECONDS OUT            on the host, as root (./dev soak appliance)
    appliance_soak.py load NAME PROGRAM SECONDS OUT   the peers, the start and the load, in the
                                                      sandbox's peer namespace

MODE is asan (build/asan/pmx, leaks checked at the stop), tsan (build/tsan/pmx) or release
(build/pmx, Private_Dirty checked). OUT receives summary.txt, load.json, memory.csv, the
program's logs (pmx.err, pmx.out, sandbox.log, starts) and the peers' (dnsmasq.log,
chronyd.log, smtp.log, dovecot/dovecot.log, traps.log), the USB load's own load.json in usb/.

Peers: dnsmasq leasing 192.0.2.10 to the appliance's MAC for 2 minutes, chronyd -x serving
time, aiosmtpd (tests/notify/smtp_peer.py) taking the event mails and the replies, dovecot's
POP3 (tests/notify/pop3_peer.py) holding the command mails the soak places, snmptrapd logging
the traps. Loads: web clients (pages, forms, a parameter upload, generated pages, HTTPS,
logins and logouts, connections dropped mid-request, idle ones), SNMP GETs, walks and SETs of
pop3_limit, the USB soak's load (tests/soak/usb_soak.py: 61 sessions, plugs and unplugs), mDNS
and SLP queries; once, the web server's connection cap held beside the USB sessions.
"""
import itertools
import json
import os
import random
import re
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
for p in (os.path.join(TOP, "tools"), os.path.join(TOP, "tests", "support"),
          os.path.join(TOP, "tests", "notify"), os.path.join(TOP, "tests", "net"), HERE):
    sys.path.insert(0, p)
import usbctl  # noqa: E402
import usb_soak  # noqa: E402
import slp_client as slp  # noqa: E402

HOST = "192.0.2.10"
PEER = "192.0.2.1"
MAC = "02:4b:52:00:03:53"       # product 353's eth0
ENTERPRISE = ".1.3.6.1.4.1.32473"
COMMUNITY = "vexrol"
ADMIN, USER = ("Admin", "adminpass1"), ("User", "userpass12")
MAX_WEB_REQUESTS = 2_000_000
MAX_WEB_CONNECTIONS = 1_000_000
MAX_SNMP_REQUESTS = 500_000
STALL_SECONDS = 60              # nothing moves for this long: the program hangs
QUIET_SECONDS = 60              # after the load, before the checks
WEB_CAP = 32                    # the web server's connection tasks at a time
PARAMS = ("ip_dhcp = on\nipv6_addr = 2001:db8::10\nipv6_gate = 2001:db8::1\n"
          "ntp_server = 192.0.2.1\nntp_update = 60\n"
          f"sessKeys = on\nadmin_pwd = {ADMIN[1]}\nany_pwd = {USER[1]}\n"
          "smtp_srv = 192.0.2.1\nmailto_1 = ops@peer.test\nnoti_dev_1 = on\nnoti_act_1 = on\nnoti_pup_1 = on\n"
          "pop3 = on\npop3_srv = 192.0.2.1\npop3_usr = dev\npop3_pwd = tanstaaf\npop3_poll = 1\n"
          "trapto_1 = 192.0.2.1\ntrappup = on\ntrapdev = on\n"
          f"zem_accctrl_{usb_soak.KEY_PORT} = key\nzem_keyval_{usb_soak.KEY_PORT} = {usb_soak.KEY}\n"
          f"zem_sec_{usb_soak.TLS_PORT} = on\nzem_poffdura_1 = 5\nzem_poffdura_5 = 10\n")
# The event queue holds the 16 latest events: under the sessions' connects and disconnects
# an attach or detach is overwritten before a mail round sees it, so the connects are mailed
# too (noti_act_1); the traps of those stay off (trapact), a trap each would flood snmptrapd.
PAGES = ["/start.html", "/device/usb.html", "/security/encrypt.html", "/network/ipv4.html",
         "/network/ip4vlan.html", "/network/ipv6.html", "/network/dns.html",
         "/network/snmp.html", "/network/bonjour.html", "/network/email.html",
         "/device/description.html", "/device/port.html", "/device/time.html",
         "/device/notify.html", "/maintenance/restart.html", "/maintenance/reset.html",
         "/maintenance/backup.html", "/maintenance/showparams.html", "/sitemap.html",
         "/security/http.html", "/contact.html"]
GENERATED = ["/info/threads", "/info/usb", "/info/net", "/info/filter"]
STATIC = ["/style/pmx.css", "/favicon.ico"]
# Values for the parameters the load sets: each differs from the one before, so that every set
# is a change. Parameters whose change makes the tasks reconfigure (the network's, sys_descr and
# its kind) are left alone: each would restart the listeners and renew the lease.
SERIAL = itertools.count(1)
POP3_LIMIT = ENTERPRISE + ".2.25.8.11.0"


def control(root, line, timeout=30):
    return usbctl.request(root, line, timeout)


def param(root, name):
    return control(root, "param " + name).strip().partition(" = ")[2]


class Shared(usb_soak.Shared):
    """The stop flag, counters and failures of the load's threads (the USB soak's, with the
    caps of these loads) and whether the web cap is being held."""
    CAPS = {"web_requests": MAX_WEB_REQUESTS, "web_connections": MAX_WEB_CONNECTIONS,
            "snmp_requests": MAX_SNMP_REQUESTS}

    def __init__(self, root, seconds):
        super().__init__(root, seconds)
        self.peak = threading.Event()


# ================================================================= web clients

class HttpError(Exception):
    pass


def connect_web(tls, timeout=60):
    s = socket.create_connection((HOST, 443 if tls else 80), timeout=timeout)
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(s)
    return s


def read_reply(s, head_only=False):
    """(status, headers {lower name: value}, body, keeps the connection) of one whole reply;
    HttpError when it is cut short or malformed."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise HttpError(f"the connection ended in the reply head ({len(data)} bytes)")
        data += chunk
        if len(data) > 65536:
            raise HttpError("a reply head over 64 KiB")
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    m = re.match(r"HTTP/1\.[01] (\d{3}) ", lines[0] + " ")
    if not m:
        raise HttpError(f"a status line {lines[0]!r}")
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep:
            raise HttpError(f"a header line {line!r}")
        headers[name.strip().lower()] = value.strip()
    keep = "keep-alive" in headers.get("connection", "").lower()
    if head_only:
        return int(m.group(1)), headers, b"", keep
    if "content-length" in headers:
        length = int(headers["content-length"])
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk:
                raise HttpError(f"a body of {len(body)} bytes of {length}")
            body += chunk
        if len(body) > length:
            raise HttpError(f"{len(body) - length} bytes after a body of {length}")
    else:
        if keep:
            raise HttpError("a kept connection without Content-Length")
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
    return int(m.group(1)), headers, body, keep


def request_bytes(method, path, cookie=None, body=b"", ctype=None, keep=False):
    lines = [f"{method} {path} HTTP/1.1", f"Host: {HOST}",
             f"Connection: {'keep-alive' if keep else 'close'}"]
    if cookie:
        lines.append(f"Cookie: SessKey={cookie}")
    if method == "POST":
        lines.append(f"Content-Type: {ctype or 'application/x-www-form-urlencoded'}")
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


class WebClient:
    """One browser: its login, its kept connection, its requests."""

    def __init__(self, shared, n):
        self.shared, self.n = shared, n
        self.tls = n % 3 == 0
        self.who = ADMIN if n % 4 != 1 else USER
        self.cookie = None
        self.sock = None
        self.left = 0               # requests the kept connection may still carry

    def close(self):
        if self.sock:
            try:
                self.sock.close()
            except OSError:
                pass
        self.sock = None

    def exchange(self, method, path, body=b"", ctype=None, cookie=True):
        keep = random.random() < 0.5
        if self.sock is None:
            self.sock = connect_web(self.tls)
            self.shared.count("web_connections")
            self.left = 16
        data = request_bytes(method, path, self.cookie if cookie else None, body, ctype, keep)
        try:
            self.sock.sendall(data)
            status, headers, reply, kept = read_reply(self.sock)
        except (OSError, HttpError) as e:
            self.close()
            raise HttpError(f"{method} {path}: {e}") from e
        self.shared.count("web_requests")
        self.shared.count("web_tls_requests" if self.tls else "web_plain_requests")
        self.left -= 1
        if kept and not keep:
            raise HttpError(f"{method} {path}: a connection kept that the request closed")
        if not kept or self.left <= 0:
            self.close()
        return status, headers, reply

    def login(self):
        body = f"action=set&name={self.who[0]}&pwd={self.who[1]}".encode()
        status, headers, reply = self.exchange("POST", "/index.html", body, cookie=False)
        m = re.search(r"SessKey=([^;]+)", headers.get("set-cookie", ""))
        if status not in (302, 303) or not m:
            if b"maximum number of users" in reply:
                self.shared.count("web_logins_full")
                return
            raise HttpError(f"login as {self.who[0]}: {status} {headers} {reply[:200]!r}")
        self.cookie = m.group(1)
        self.shared.count("web_logins")

    def logout(self):
        status, _, reply = self.exchange("GET", "/exit.html")
        if status != 200 or b'id="login"' not in reply:
            raise HttpError(f"logout: {status} {reply[:200]!r}")
        self.cookie = None
        self.shared.count("web_logouts")

    def page(self, path):
        status, headers, reply = self.exchange("GET", path)
        admin_only = path.startswith(("/info/", "/maintenance/", "/sitemap", "/security/",
                                      "/network/", "/device/"))
        if self.who == USER and admin_only:
            # A user is shown the login form, or refused.
            if status == 200 and b'id="login"' in reply or status in (302, 303, 403):
                return
        if status != 200:
            raise HttpError(f"GET {path} as {self.who[0]}: {status} {reply[:200]!r}")
        if path.endswith(".html") and b"</html>" not in reply[-200:].lower():
            raise HttpError(f"GET {path}: a page without its end ({len(reply)} bytes)")
        if path.endswith(".html") and b'id="login"' in reply and path != "/index.html":
            raise HttpError(f"GET {path} as {self.who[0]} with a session: the login form")
        self.shared.count("web_pages")

    def form(self):
        value = f"soak{next(SERIAL)}@peer.test"
        status, _, reply = self.exchange("POST", "/network/email.html",
                                         f"action=set&smtp_sender={value}".encode())
        if self.who == USER:
            return
        # Another client's commit may take the change's mark first (the marks are the store's
        # own) and another form set a newer value before this page is made: then the page
        # comes back without the notice and with the other value.
        field = re.search(rb'<input id="smtp_sender" name="smtp_sender"[^>]*value="([^"]*)"', reply)
        if status != 200 or not field or b"</html>" not in reply[-200:].lower():
            raise HttpError(f"email form: {status}, field {field and field.group(0)!r}, "
                            f"{len(reply)} bytes {reply[-200:]!r}")
        if b"Parameters have been changed." not in reply and field.group(1) != value.encode():
            self.shared.count("web_forms_overtaken")
        self.shared.count("web_forms")

    def upload(self):
        boundary = "soakboundary%08x" % random.getrandbits(32)
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.txt\"\r\n"
                f"Content-Type: text/plain\r\n\r\n smtp_usr = soak{next(SERIAL)}\r\n"
                f"--{boundary}--\r\n").encode()
        status, _, reply = self.exchange("POST", "/maintenance/setparams.cgi", body,
                                         f"multipart/form-data; boundary={boundary}")
        if self.who == USER:
            return
        if status != 200 or (b"Parameters are changed. Please wait." not in reply and
                             b"No parameters have been changed." not in reply):
            raise HttpError(f"parameter upload: {status} {reply[:300]!r}")
        self.shared.count("web_uploads")

    def round(self):
        if self.cookie is None:
            self.login()
            if self.cookie is None:
                return
        r = random.random()
        if r < 0.5:
            self.page(random.choice(PAGES))
        elif r < 0.65:
            self.page(random.choice(STATIC))
        elif r < 0.75:
            self.page(random.choice(GENERATED))
        elif r < 0.85:
            self.form()
        elif r < 0.88:
            self.upload()
        elif r < 0.93:
            self.logout()
        else:
            self.page("/start.html")


def web_worker(shared, n):
    client = WebClient(shared, n)

    def body():
        try:
            client.round()
        except HttpError as e:
            shared.fail(f"web{n}: {e}")
    shared.loop(f"web{n}", body, (0, 0.05))
    client.close()


def web_rude(shared):
    """Connections dropped in the middle of a request, and idle ones the server ends."""
    def body():
        tls = random.random() < 0.3
        s = connect_web(tls)
        shared.count("web_connections")
        whole = request_bytes("POST", "/device/description.html", None,
                              b"action=set&sys_contact=" + b"x" * random.randrange(2000))
        if random.random() < 0.6:
            s.sendall(whole[:random.randrange(1, len(whole))])
            shared.count("web_dropped_mid_request")
        else:
            shared.count("web_idle")
            time.sleep(random.uniform(1, 8))
        s.close()
    shared.loop("web_rude", body, (0.05, 0.5))


def web_peak(shared, when):
    """Once: the web server's connection cap held (idle connections beside the running
    sessions) while the USB load runs its 61 sessions; the task counts while it is held."""
    while shared.running() and time.monotonic() < when:
        time.sleep(0.5)
    if not shared.running():
        return
    socks = []
    shared.peak.set()
    try:
        # Beyond the cap the connections wait in the listen queue, and once that is full
        # the kernel drops their SYNs: a connection may time out there.
        for _ in range(WEB_CAP + 4):
            try:
                socks.append(socket.create_connection((HOST, 80), timeout=10))
            except OSError:
                shared.count("peak_connections_queued_out")
                break
        time.sleep(2)
        shared.counts["peak_web_connections"] = len(socks)
        time.sleep(2)
    finally:
        for s in socks:
            s.close()
        shared.peak.clear()
    shared.count("peaks")


# ================================================================= SNMP

class Snmp:
    def __init__(self, folder):
        self.env = dict(os.environ, SNMP_PERSISTENT_DIR=folder, MIBS="")

    def run(self, tool, *args, timeout=3):
        p = subprocess.run([tool, "-On", "-t", str(timeout), "-r", "2", "-v", "2c", "-c", COMMUNITY,
                            *args], env=self.env, capture_output=True, text=True, timeout=300)
        return p.returncode, p.stdout + p.stderr


def snmp_worker(shared, snmp, n):
    def body():
        r = random.random()
        if r < 0.5:
            oids = random.sample([".1.3.6.1.2.1.1.1.0", ".1.3.6.1.2.1.1.3.0", ".1.3.6.1.2.1.1.5.0",
                                  ENTERPRISE + ".2.1.1.0", ENTERPRISE + ".2.5.1.0",
                                  ENTERPRISE + ".2.1.21.0"], 3)
            code, out = snmp.run("snmpget", HOST, *oids)
            shared.count("snmp_requests")
            if code != 0 or len([l for l in out.splitlines() if " = " in l]) != 3:
                shared.fail(f"snmp{n}: snmpget {oids}: {out[-300:]}")
            else:
                shared.count("snmp_gets")
        elif r < 0.75:
            tool = random.choice(["snmpwalk", "snmpbulkwalk"])
            start = random.choice([ENTERPRISE + ".2.1", ENTERPRISE + ".2.5", ".1.3.6.1.2.1.1",
                                   ENTERPRISE])
            code, out = snmp.run(tool, HOST, start)
            rows = [l for l in out.splitlines() if " = " in l]
            shared.count("snmp_requests", max(1, len(rows)))
            if code != 0 or not rows or "not increasing" in out or "Timeout" in out:
                shared.fail(f"snmp{n}: {tool} {start}: {len(rows)} objects, {out[-300:]}")
            else:
                shared.count("snmp_walks")
        else:
            value = str(8000 + next(SERIAL) % 200)
            code, out = snmp.run("snmpset", HOST, POP3_LIMIT, "i", value)
            shared.count("snmp_requests")
            if code != 0 or f"INTEGER: {value}" not in out:
                shared.fail(f"snmp{n}: snmpset pop3_limit: {out[-300:]}")
            else:
                shared.count("snmp_sets")
    shared.loop(f"snmp{n}", body, (0, 0.3))


# ================================================================= mDNS and SLP

def dns_name(labels):
    return b"".join(bytes([len(x)]) + x.encode() for x in labels) + b"\0"


def mdns_worker(shared):
    """Legacy unicast queries (from a port other than 5353) for the appliance's name and
    its services: each one answered to the asking port."""
    questions = [(["PMX353", "local"], 1), (["_http", "_tcp", "local"], 12),
                 (["_https", "_tcp", "local"], 12)]

    def body():
        labels, qtype = random.choice(questions)
        ident = random.getrandbits(16)
        msg = struct.pack(">HHHHHH", ident, 0, 1, 0, 0, 0) + dns_name(labels) + struct.pack(">HH", qtype, 1)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(PEER))
            s.bind((PEER, 0))
            to = random.choice([("224.0.0.251", 5353), (HOST, 5353)])
            deadline = time.monotonic() + 3
            for attempt in range(2):
                s.sendto(msg, to)
                shared.count("mdns_queries")
                while time.monotonic() < deadline:
                    s.settimeout(max(0.01, min(deadline - time.monotonic(), 1.5 * (attempt + 1))))
                    try:
                        data, sender = s.recvfrom(9000)
                    except socket.timeout:
                        break
                    if sender[0] == HOST and data[:2] == msg[:2] and struct.unpack(">H", data[6:8])[0] > 0:
                        shared.count("mdns_answers")
                        return
            shared.fail(f"mdns: no answer to {'.'.join(labels)} type {qtype} sent to {to[0]} in 3 s")
        finally:
            s.close()
    shared.loop("mdns", body, (0.5, 2))


def slp_worker(shared):
    def body():
        to = random.choice([HOST, "224.0.1.22"])
        xid = random.getrandbits(16)
        replies = slp.query(to, slp.request("service:x-korps://", xid=xid), 1.5, PEER)
        shared.count("slp_queries")
        ok = [r for sender, r in replies if sender == HOST and r["xid"] == xid and r["urls"]]
        if len(ok) != 1:
            shared.fail(f"slp: {len(ok)} replies to a request to {to}: {replies}")
        else:
            shared.count("slp_answers")
    shared.loop("slp", body, (0.5, 2))


# ================================================================= mail

def command_mails(shared, dovecot, placed):
    """Command mails placed for the mailbox poll, each from a sender of its own."""
    def body():
        n = len(placed) + 1
        sender = f"soak{n}@peer.test"
        subject = random.choice(["cmd: get status", "help"])
        dovecot.add(f"From: Soak <{sender}>\nTo: dev@peer.test\nSubject: {subject}\n\nsoak {n}\n")
        placed.append((time.monotonic(), sender, subject))
        shared.count("command_mails")
    shared.loop("mail", body, (10, 30))


def smtp_mails(folder):
    """(arrival time from the file, recipient list, Subject) of each mail aiosmtpd took."""
    out = []
    for name in sorted(n for n in os.listdir(folder) if n.endswith(".json")):
        path = os.path.join(folder, name)
        try:
            with open(path) as f:
                record = json.load(f)
        except (OSError, ValueError):
            continue
        subject = re.search(r"^Subject: (.*)$", record["data"], re.M | re.I)
        out.append((os.path.getmtime(path), record["rcpt_tos"], subject.group(1).strip() if subject else ""))
    return out


# ================================================================= the appliance's state

def threads_of(pid):
    """The program's thread names, but for the simulated USB host's own threads (the kernel's
    part on the appliance), which start when first needed and stay."""
    names = []
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return sorted(n for n in names if not n.startswith("UsbSim"))


def state(root, pid):
    names = threads_of(pid)
    return {"threads": names, "fds": usb_soak.fd_count(pid), "kinds": usb_soak.fd_kinds(pid),
            "purbCount": usb_soak.counts(root)["requests"],
            "web_tasks": sum(1 for n in names if n.startswith("HTTP_"))}


def dhcp_events(text):
    out = []
    for line in text.splitlines():
        for word in line.split():
            if word.startswith("DHCP") and "(eth0)" in word:
                out.append((word.split("(")[0], line))
    return out


# ================================================================= the load (peer namespace)

def load(name, program, seconds, out):
    os.environ.update(PMX_DIR=out, PMX_NAME=name, PMX_PROGRAM=program,
                      PMX_SANDBOX=os.path.join(TOP, "tools", "sandbox"))
    import peer
    from peer import Peer
    from pop3_peer import Dovecot
    root = os.path.join(out, "root")
    peer.set_root(root)
    result = {"seconds": seconds, "counts": {}, "failures": [], "checks": []}
    started = []

    def check(ok, what):
        result["checks"].append(f"{'ok  ' if ok else 'FAIL'} {what}")
        print(result["checks"][-1], flush=True)

    def save():
        with open(os.path.join(out, "load.json"), "w") as f:
            json.dump(result, f, indent=1, sort_keys=True)

    try:
        chrony_conf = os.path.join(out, "chrony.conf")
        with open(chrony_conf, "w") as f:
            f.write(f"local stratum 8\nallow 192.0.2.0/24\nbindaddress {PEER}\ncmdport 0\n"
                    f"bindcmdaddress {out}/chronyd.sock\npidfile {out}/chronyd.pid\n")
        started.append(Peer("dnsmasq", [
            "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--user=root", "--port=0",
            "--interface=eth0", "--bind-interfaces", "--dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,2m",
            f"--dhcp-host={MAC},192.0.2.10,2m", "--dhcp-option=option:router,192.0.2.1",
            "--dhcp-option=option:ntp-server,192.0.2.1", "--dhcp-authoritative",
            f"--dhcp-leasefile={out}/dnsmasq.leases", "--log-dhcp", "--log-facility=-"],
            ready="DHCP, sockets bound"))
        started.append(Peer("chronyd", ["chronyd", "-x", "-d", "-u", "root", "-f", chrony_conf],
                            ready="starting"))
        mails_dir = os.path.join(out, "mails")
        started.append(Peer("smtp", ["/usr/bin/python3", os.path.join(TOP, "tests", "notify", "smtp_peer.py"),
                                     "--port", "25", "--out", mails_dir], ready="ready"))
        with open(os.path.join(out, "snmptrapd.conf"), "w") as f:
            f.write("disableAuthorization yes\n")
        trap_log = os.path.join(out, "traps.log")
        started.append(Peer("snmptrapd", ["snmptrapd", "-f", "-Lf", trap_log, "-C", "-c",
                                          os.path.join(out, "snmptrapd.conf"), "-n", "-On", "-m", "",
                                          "udp:192.0.2.1:162"]))
        os.environ["SNMP_PERSISTENT_DIR"] = out
        dovecot = Dovecot(out)
        with open(os.path.join(root, "etc", "params.dat"), "w") as f:
            f.write(PARAMS)
        subprocess.run([os.environ["PMX_SANDBOX"], "start", name, "--program", program, "--starts", "1"],
                       check=True)
        deadline = time.monotonic() + 180
        while True:
            try:
                if param(root, "ip_setby") == "dhcp" and param(root, "ip_addr") == HOST:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("no lease of 192.0.2.10 within 180 s")
            time.sleep(0.5)
        pid = peer.pid()
        result["pid"] = pid
        # The services up: a USB client's caps, a page, an SNMP answer.
        os.makedirs(os.path.join(out, "snmpclient"), exist_ok=True)
        snmp = Snmp(os.path.join(out, "snmpclient"))
        deadline = time.monotonic() + 120
        while True:
            # A transfer also starts the simulated host's worker thread, which then stays.
            ok = subprocess.run(["python3", os.path.join(TOP, "tools", "usb-client"), HOST, "connect",
                                 "0", "1", "soak", "ctrl", "0", "1", "0x80", "6", "0x0100", "0", "18"],
                                capture_output=True).returncode == 0
            try:
                with connect_web(False, 5) as s:
                    s.sendall(request_bytes("GET", "/style/pmx.css"))
                    ok = ok and read_reply(s)[0] == 200
            except (OSError, HttpError):
                ok = False
            ok = ok and snmp.run("snmpget", HOST, ".1.3.6.1.2.1.1.3.0", timeout=1)[0] == 0
            if ok:
                break
            if time.monotonic() > deadline:
                raise RuntimeError("the services did not come up in 120 s")
            time.sleep(1)
        control(root, "table")
        # The start's own mails, traps, probes and polls come and go meanwhile: the state of the
        # start is the one with the fewest descriptors over ten seconds.
        start = None
        for _ in range(10):
            time.sleep(1)
            now = state(root, pid)
            if start is None or now["fds"] < start["fds"]:
                start = now
        result["start"] = start
        print(f"soak: pid {pid}, {len(start['threads'])} threads, {start['fds']} descriptors; "
              f"load for {seconds} s", flush=True)

        shared = Shared(root, seconds)
        placed = []
        usb_out = os.path.join(out, "usb")
        os.makedirs(usb_out, exist_ok=True)
        usb_load = subprocess.Popen(["python3", os.path.join(HERE, "usb_soak.py"), "load", root,
                                     str(seconds), usb_out],
                                    stdout=open(os.path.join(usb_out, "load.out"), "w"),
                                    stderr=subprocess.STDOUT)
        threads = [threading.Thread(target=web_worker, args=(shared, n), daemon=True) for n in range(8)]
        threads += [threading.Thread(target=snmp_worker, args=(shared, snmp, n), daemon=True)
                    for n in range(3)]
        threads += [threading.Thread(target=f, args=(shared,), daemon=True)
                    for f in (web_rude, web_rude, mdns_worker, slp_worker)]
        threads.append(threading.Thread(target=command_mails, args=(shared, dovecot, placed), daemon=True))
        threads.append(threading.Thread(target=web_peak, args=(shared, time.monotonic() + seconds / 3),
                                        daemon=True))
        for t in threads:
            t.start()
        samples, peaks = [], []
        began = time.monotonic()
        next_sample = began
        while any(t.is_alive() for t in threads) or usb_load.poll() is None:
            time.sleep(0.5)
            now = time.monotonic()
            if now >= next_sample:
                next_sample += 5
                try:
                    dirty, rss = usb_soak.private_dirty(pid)
                    samples.append((round(now - began), dirty, rss))
                except OSError:
                    shared.fail("the program is gone")
                    shared.stop.set()
            if shared.peak.is_set():
                try:
                    names = threads_of(pid)
                    peaks.append((usb_soak.counts(root)["sessions"],
                                  sum(1 for n in names if n.startswith("HTTP_"))))
                except OSError:
                    pass
            if usb_load.poll() is not None and not shared.stop.is_set() and shared.running():
                shared.fail("the USB load ended early")
                shared.stop.set()
            if now - shared.moved > STALL_SECONDS and not shared.stop.is_set():
                shared.fail(f"nothing moved for {STALL_SECONDS} s: the program hangs")
                shared.stop.set()
            if now > shared.end + 300:
                shared.fail("the load still runs 5 minutes after its end")
                usb_load.kill()
                break
        usb_load.wait()
        load_end = time.monotonic()
        with open(os.path.join(out, "memory.csv"), "w") as f:
            f.write("seconds,private_dirty_kib,rss_kib\n")
            f.writelines(f"{t},{d},{r}\n" for t, d, r in samples)
        result["counts"] = shared.counts
        result["failures"] = shared.failures
        with open(os.path.join(usb_out, "load.json")) as f:
            usb = json.load(f)
        result["usb"] = usb["counts"]
        check(not shared.failures, f"load: {len(shared.failures)} failures")
        check(not usb["failures"], f"USB load: {len(usb['failures'])} failures "
              f"({', '.join(usb['failures'][:5])})")
        most = max(peaks, default=(0, 0))
        both = [p for p in peaks if p[1] >= WEB_CAP]
        check(bool(both), f"the web connection cap held ({WEB_CAP} tasks) beside USB sessions: "
              f"peak samples (USB sessions, web tasks) {sorted(set(peaks))[-5:]}, most {most}")
        result["peak_usb_sessions_at_web_cap"] = max((p[0] for p in both), default=0)

        # Every command mail answered and deleted.
        deadline = time.monotonic() + 150
        while time.monotonic() < deadline:
            senders = {r for _, rcpts, _ in smtp_mails(mails_dir) for r in rcpts}
            if all(s in senders for _, s, _ in placed) and dovecot.messages() == 0:
                break
            time.sleep(2)
        mails = smtp_mails(mails_dir)
        senders = {r for _, rcpts, _ in mails for r in rcpts}
        unanswered = [s for _, s, _ in placed if s not in senders]
        check(placed and not unanswered and dovecot.messages() == 0,
              f"command mails: {len(placed)} placed, {len(unanswered)} unanswered {unanswered[:5]}, "
              f"{dovecot.messages()} left in the mailbox")
        events = [m for m in mails if m[1] == ["ops@peer.test"]]
        times = sorted(t for t, _, _ in events)
        wall_began = time.time() - (time.monotonic() - began)
        gaps = [b - a for a, b in zip([wall_began] + times, times + [wall_began + (load_end - began)])]
        check(len(events) >= 2 and max(gaps) <= 180,
              f"event mails: {len(events)}, the longest time without one {max(gaps):.0f} s")
        with open(trap_log, errors="replace") as f:
            text = f.read()
        traps = text.count("TRAP, SNMP v1")
        kinds = re.findall(ENTERPRISE + r"\.2\.51\.1 = INTEGER: (\d+)", text)
        attach, detach = kinds.count("3"), kinds.count("4")
        check(attach > 0 and detach > 0, f"traps logged: {traps}, {attach} attach and {detach} detach")
        result["counts"].update(event_mails=len(events), replies=len(mails) - len(events), traps=traps)

        # Every renewal acknowledged with the address kept.
        dhcp = dhcp_events(started[0].text())
        kinds = [k for k, _ in dhcp]
        acks = [line for k, line in dhcp if k == "DHCPACK"]
        bad = [line for k, line in dhcp if k in ("DHCPNAK", "DHCPDECLINE", "DHCPRELEASE")]
        wrong = [line for line in acks if HOST not in line]
        requests = kinds.count("DHCPREQUEST")
        check(not bad and not wrong and requests == len(acks) and len(acks) >= max(1, seconds // 60 - 1),
              f"DHCP: {requests} requests, {len(acks)} acknowledgements, all of {HOST}: "
              f"{not wrong}; others {bad[:3]}")
        check(param(root, "ip_addr") == HOST and param(root, "ip_setby") == "dhcp",
              f"the address kept: {param(root, 'ip_addr')} by {param(root, 'ip_setby')}")
        try:
            with open(os.path.join(root, "sim", "clock.log")) as f:
                sets = len(f.readlines())
        except OSError:
            sets = 0
        check(sets >= 1, f"the clock set from chronyd {sets} times")
        c = shared.counts
        check(c.get("mdns_answers", 0) > 0 and c.get("slp_answers", 0) > 0,
              f"mDNS answers {c.get('mdns_answers', 0)} of {c.get('mdns_queries', 0)} sent, "
              f"SLP {c.get('slp_answers', 0)} of {c.get('slp_queries', 0)}")

        # A quiet minute, then the state of the start.
        time.sleep(max(0, QUIET_SECONDS - (time.monotonic() - load_end)))
        alive = os.path.exists(f"/proc/{pid}")
        check(alive, "the program still runs after the load")
        if alive:
            end = state(root, pid)
            for _ in range(10):     # a poll or a mail running at the moment ends soon
                if end == start:
                    break
                time.sleep(3)
                end = state(root, pid)
            result["end"] = end
            missing = sorted(set(start["threads"]) - set(end["threads"]))
            extra = [t for t in end["threads"] if end["threads"].count(t) > start["threads"].count(t)]
            check(end["threads"] == start["threads"],
                  f"threads {len(end['threads'])} (at start {len(start['threads'])}); "
                  f"more: {sorted(set(extra))}, fewer: {missing}")
            check(end["fds"] == start["fds"], f"descriptors {end['fds']} (at start {start['fds']})"
                  f"{': ' + usb_soak.fd_change(start['kinds'], end['kinds']) if end['fds'] != start['fds'] else ''}")
            check(end["purbCount"] == start["purbCount"],
                  f"purbCount {end['purbCount']} (at start {start['purbCount']})")
            check(end["web_tasks"] == start["web_tasks"],
                  f"web connection tasks {end['web_tasks']} (at start {start['web_tasks']})")
            dirty, _ = usb_soak.private_dirty(pid)
            result["private_dirty_after_quiet"] = dirty
            result["private_dirty_start"] = samples[0][1] if samples else 0
            if any(not line.startswith("ok") for line in result["checks"]) and shutil.which("gdb"):
                with open(os.path.join(out, "threads.txt"), "w") as f:
                    subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                                   stdout=f, stderr=subprocess.STDOUT, timeout=300)
    except Exception as e:  # noqa: BLE001: the load cannot go on; what it found stands
        check(False, f"the load stopped: {type(e).__name__}: {e}")
    finally:
        for p in started:
            p.stop()
        if "dovecot" in locals():
            dovecot.stop()
        save()
    return 0 if all(line.startswith("ok") for line in result["checks"]) else 1


# ================================================================= the run (host)

def run(mode, seconds, out):
    program = usb_soak.mode_program(mode, out)
    for f in ("usb", "mails", "dovecot", "snmpclient"):
        subprocess.run(["rm", "-rf", os.path.join(out, f)], check=False)
    name = f"soakapp_{mode}"
    result = usb_soak.Checks()

    usb_soak.sandbox("down", name, check=False)
    usb_soak.sandbox("up", name, "--dir", out, "--root", os.path.join(out, "root"), "--fresh",
                     "--product", "353", "--usb", "--cert", "--owner", str(os.getpid()), capture=True)
    report = {}
    try:
        subprocess.run([os.path.join(TOP, "tools", "sandbox"), "peer", name, "python3",
                        os.path.abspath(__file__), "load", name, program, str(seconds), out])
        with open(os.path.join(out, "load.json")) as f:
            report = json.load(f)
        for line in report["failures"]:
            print("  " + line)
        result.lines.extend(report["checks"])
        result.failed.extend(line for line in report["checks"] if not line.startswith("ok"))
        result(True, f"counts {report['counts']}; USB {report.get('usb', {})}")
    except Exception as e:  # noqa: BLE001
        result(False, f"the soak stopped: {e}")
    finally:
        usb_soak.sandbox("down", name, check=False)
    dirty = report.get("private_dirty_after_quiet")
    if mode == "release":
        samples = []
        try:
            with open(os.path.join(out, "memory.csv")) as f:
                samples = [tuple(map(int, line.split(","))) for line in list(f)[1:]]
        except OSError:
            pass
        result(*usb_soak.memory_check(samples, seconds))
    if dirty is not None:
        result(True, f"Private_Dirty after the quiet minute {dirty} KiB, at the load's start "
               f"{report.get('private_dirty_start')} KiB")
    err = usb_soak.end_checks(out, result)
    signals = re.findall(r"sig\w+\(\d+\)", err)
    result(signals == ["sigXXX(15)"], f"signal lines in pmx.err: {signals}")
    usb_soak.write_summary(out, f"soak appliance {mode}, {seconds} s", result.lines)
    return 1 if result.failed else 0


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "run":
        sys.exit(run(sys.argv[2], int(sys.argv[3]), os.path.abspath(sys.argv[4])))
    if len(sys.argv) == 6 and sys.argv[1] == "load":
        sys.exit(load(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
