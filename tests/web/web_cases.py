#!/usr/bin/env python3
"""The web server against its clients: cases run in a sandbox's peer namespace.

    web_cases.py ROOT CASE

ROOT is the appliance root as this process reaches it: the test files under
ROOT/romfs/templates/t, the simulated host's control socket ROOT/sim/usb.sock,
the parameter file ROOT/etc/params.dat.
PMX_PID in the environment is the program's process id, for the cases that
look at its threads, descriptors and sockets under /proc. Requests go to
192.0.2.10 (2001:db8::10), ports 80 and 443, through curl, openssl s_client
and raw sockets. Exit code 0 when the case holds; the reason otherwise.
"""
import fcntl
import hashlib
import os
import re
import select
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
from email.utils import formatdate, parsedate_to_datetime

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import usbctl  # noqa: E402
import cases as frame  # noqa: E402
from cases import Failed, check, say  # noqa: E402,F401

HOST = "192.0.2.10"
HOST6 = "2001:db8::10"
ROOT = ""




def template(name):
    """A test file's path under the appliance root's templates."""
    return os.path.join(ROOT, "romfs", "templates", "t", name)


def content(name):
    with open(template(name), "rb") as f:
        return f.read()


def control(line):
    """One command to the simulated host's control channel: its reply."""
    text = usbctl.request(ROOT, line)
    check(not text.startswith("error:"), f"{line}: {text.strip()}")
    return text


def program():
    pid = os.environ.get("PMX_PID", "")
    check(pid.isdigit(), "PMX_PID is not set")
    return pid


# ---------------------------------------------------------------- replies as bytes

# The Date line's value is the one part of a reply that may differ: a reply's Date of the
# right form is masked, and the replies wanted carry the same mask.
DATE = re.compile(rb"\r\nDate: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n")
DATE_MASK = b"\r\nDate: " + b"#" * 29 + b"\r\n"
CLOSE = b"Connection: close\r\n"
CT_HTML = b"Content-Type: text/html; charset=UTF-8\r\n"
TYPES = {"css": b"text/css", "bin": b"application/octet-stream", "txt": b"text/plain",
         "htm": b"text/html"}


def masked(reply):
    return DATE.sub(DATE_MASK, reply)


def keep(left):
    return b"Connection: Keep-Alive\r\nKeep-Alive: timeout=5, max=%d\r\n" % left


def header(status_line, connection=CLOSE, lines=b""):
    """A reply header with the Date masked."""
    return (status_line + DATE_MASK + b"Server: Kor HTTP Server\r\n" + connection +
            b"Accept-Charset: UTF-8\r\n" + lines + b"\r\n")


def ok_header(name, connection=CLOSE):
    """The 200 header of a test file, from its size and time."""
    st = os.stat(template(name))
    lines = b"Content-Length: %d\r\n" % st.st_size if st.st_size else b""
    lines += b"Last-Modified: " + formatdate(st.st_mtime, usegmt=True).encode() + b"\r\n"
    lines += b"Content-Type: " + TYPES[name.rsplit(".", 1)[1]] + b"; charset=UTF-8\r\n"
    return header(b"HTTP/1.1 200 OK", connection, lines)


def ok_reply(name, connection=CLOSE):
    return ok_header(name, connection) + content(name)


BAD_REQUEST = (b"<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD>\n<BODY><H1>400 Bad Request</H1>\n"
               b"Your client has issued a malformed or illegal request.\n</BODY></HTML>\n")
NOT_IMPLEMENTED = (b"<HTML><HEAD><TITLE>501 Not Implemented</TITLE></HEAD>\n<BODY><H1>501 Not "
                   b"Implemented</H1>\nPOST to non-script is not supported.\n</BODY></HTML>\n")


def not_found_body(path):
    return (b"<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n<BODY><H1>404 Not Found</H1>\n"
            b"The requested URL " + path + b" was not found on this server.\n</BODY></HTML>\n")


def status_reply(code, body, head=False):
    status = {400: b"HTTP/1.1 400 Bad Request", 404: b"HTTP/1.1 404 Not Found",
              501: b"HTTP/1.1 501 Not Implemented"}[code]
    return header(status, CLOSE, CT_HTML) + (b"" if head else body)


def shown(data, limit=300):
    return repr(data[:limit]) + (f"... ({len(data)} bytes)" if len(data) > limit else "")


def same(got, wanted, what):
    got = masked(got)
    if got != wanted:
        at = next((i for i in range(min(len(got), len(wanted))) if got[i] != wanted[i]),
                  min(len(got), len(wanted)))
        raise Failed(f"{what}: {len(got)} bytes, not {len(wanted)}; from byte {at}: "
                     f"got {shown(got[at:], 120)}, wanted {shown(wanted[at:], 120)}")


# ---------------------------------------------------------------- raw connections

def connect(port=80, tls=False, host=HOST, timeout=10.0):
    s = socket.create_connection((host, port), timeout=timeout)
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        s = context.wrap_socket(s)
    return s


def read_until_closed(s, seconds, what, start=None):
    """What the appliance sends until it closes the connection: (bytes, seconds taken since
    start, by default now)."""
    start = time.monotonic() if start is None else start
    data = b""
    while True:
        left = start + seconds - time.monotonic()
        check(left > 0, f"{what}: still open after {seconds} s, having sent {shown(data)}")
        s.settimeout(left)
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            raise Failed(f"{what}: reset after {shown(data)}")
        if not chunk:
            return data, time.monotonic() - start
        data += chunk


def read_reply(s, what, seconds=10.0):
    """One reply with a Content-Length from a connection that stays open: its bytes."""
    data = b""
    end = time.monotonic() + seconds
    while True:
        head, sep, _ = data.partition(b"\r\n\r\n")
        if sep:
            m = re.search(rb"\r\nContent-Length: (\d+)\r\n", head + b"\r\n")
            check(m is not None, f"{what}: no Content-Length in {shown(head)}")
            total = len(head) + 4 + int(m.group(1))
            if len(data) >= total:
                check(len(data) == total, f"{what}: {len(data) - total} bytes behind the reply")
                return data
        left = end - time.monotonic()
        check(left > 0, f"{what}: no complete reply in {seconds} s: {shown(data)}")
        s.settimeout(left)
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            continue
        check(chunk, f"{what}: closed after {shown(data)}")
        data += chunk


def talk(request, seconds=10.0, **where):
    """Sends the request on a new connection: all the appliance sends until it closes."""
    with connect(**where) as s:
        s.sendall(request)
        return read_until_closed(s, seconds, shown(request, 60))[0]


def curl(*args, timeout=60):
    """curl in verbose mode: (exit status, standard output, standard error)."""
    p = subprocess.run(["curl", "-sS", "-v", *args], capture_output=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr.decode(errors="replace")


def replies_of(verbose):
    """The reply headers in curl's verbose output, one dict of lines per reply."""
    replies = []
    for line in verbose.splitlines():
        if line.startswith("< HTTP/"):
            replies.append({"status": line[2:].strip()})
        elif line.startswith("< ") and ":" in line and replies:
            name, _, value = line[2:].partition(":")
            replies[-1][name.strip().lower()] = value.strip()
    return replies


def connects_of(verbose):
    return len(re.findall(r"^\* +Connected to ", verbose, re.M))


# ---------------------------------------------------------------- cases

def case_replies():
    """A small file by GET, HEAD and HTTP/0.9 byte-exact; a large one by curl over HTTP,
    HTTPS and IPv6 and by openssl s_client."""
    small = content("small.css")
    check(len(small) == 100 and os.stat(template("small.css")).st_mtime == 86400,
          "small.css is not the 100-byte file of 2 Jan 1970")
    head = (b"HTTP/1.1 200 OK\r\n" + DATE_MASK[2:] + b"Server: Kor HTTP Server\r\n"
            b"Connection: close\r\nAccept-Charset: UTF-8\r\nContent-Length: 100\r\n"
            b"Last-Modified: Fri, 02 Jan 1970 00:00:00 GMT\r\n"
            b"Content-Type: text/css; charset=UTF-8\r\n\r\n")
    rows = [
        ("GET, HTTP/1.0", b"GET /t/small.css HTTP/1.0\r\n\r\n", head + small),
        ("HEAD, HTTP/1.0", b"HEAD /t/small.css HTTP/1.0\r\n\r\n", head),
        ("GET, HTTP/1.1 without Connection", b"GET /t/small.css HTTP/1.1\r\nHost: x\r\n\r\n",
         head + small),
        ("GET, HTTP/0.9", b"GET /t/small.css\r\n", small),
        ("GET over TLS", b"GET /t/small.css HTTP/1.0\r\n\r\n", head + small,
         {"port": 443, "tls": True}),
        ("GET over IPv6", b"GET /t/small.css HTTP/1.0\r\n\r\n", head + small, {"host": HOST6}),
    ]
    for what, request, wanted, *where in rows:
        same(talk(request, **(where[0] if where else {})), wanted, what)
    p = subprocess.run(["nc", "-N", HOST, "80"], input=b"GET /t/small.css HTTP/1.0\r\n\r\n",
                       capture_output=True, timeout=30)
    check(p.returncode == 0, f"nc: status {p.returncode}: {p.stderr.decode(errors='replace')}")
    same(p.stdout, head + small, "GET through nc")
    say(f"ok: {len(rows) + 1} replies of small.css")

    data = content("data.bin")
    check(len(data) == 100000, "data.bin is not 100000 bytes")
    digest = hashlib.sha256(data).hexdigest()
    with tempfile.TemporaryDirectory() as folder:
        for what, args in [("HTTP", ["http://192.0.2.10/t/data.bin"]),
                           ("HTTPS", ["-k", "https://192.0.2.10/t/data.bin"]),
                           ("IPv6", ["-g", "http://[2001:db8::10]/t/data.bin"])]:
            out = os.path.join(folder, what)
            status, headers, verbose = curl("-D", "-", "-o", out, *args)
            check(status == 0, f"curl over {what}: status {status}\n{verbose}")
            with open(out, "rb") as f:
                got = f.read()
            check(len(got) == 100000 and hashlib.sha256(got).hexdigest() == digest,
                  f"data.bin over {what}: {len(got)} bytes, not the file")
            same(headers, ok_header("data.bin"), f"header over {what}")
    p = subprocess.run(["openssl", "s_client", "-connect", "192.0.2.10:443", "-quiet"],
                       input=b"GET /t/data.bin HTTP/1.0\r\n\r\n", capture_output=True, timeout=60)
    check(p.returncode == 0,
          f"s_client: status {p.returncode}: {p.stderr.decode(errors='replace')}")
    same(p.stdout, ok_reply("data.bin"), "data.bin through s_client")
    say("ok: data.bin over HTTP, HTTPS, IPv6 and s_client")


def case_status():
    """The status replies, byte-exact, as one table."""
    long_name = b"/" + b"x" * 2047  # a target of 2048 bytes, the most there is room for
    rows = [
        ("PUT", b"PUT / HTTP/1.1\r\nHost: x\r\n\r\n", status_reply(501, NOT_IMPLEMENTED)),
        ("HTTP/1.2", b"GET / HTTP/1.2\r\n\r\n", status_reply(400, BAD_REQUEST)),
        ("HTTP/2.0", b"GET /t/small.css HTTP/2.0\r\n\r\n", status_reply(400, BAD_REQUEST)),
        ("2048-byte target", b"GET " + long_name + b" HTTP/1.0\r\n\r\n",
         status_reply(404, not_found_body(long_name))),
        ("2049-byte target", b"GET " + long_name + b"x HTTP/1.0\r\n\r\n",
         status_reply(400, BAD_REQUEST)),
        ("no leading slash", b"GET t/small.css HTTP/1.0\r\n\r\n", status_reply(400, BAD_REQUEST)),
        ("missing page", b"GET /t/nope.html HTTP/1.0\r\n\r\n",
         status_reply(404, not_found_body(b"/t/nope.html"))),
        (".html is no raw file", b"GET /t/page.html HTTP/1.0\r\n\r\n",
         status_reply(404, not_found_body(b"/t/page.html"))),
        ("missing file", b"GET /t/nope.css HTTP/1.0\r\n\r\n",
         status_reply(404, not_found_body(b"/t/nope.css"))),
        ("HEAD of a missing page", b"HEAD /t/nope.html HTTP/1.0\r\n\r\n",
         status_reply(404, b"", head=True)),
        ("HTTP/0.9 missing page", b"GET /t/nope.html\r\n", not_found_body(b"/t/nope.html")),
        ("HEAD on HTTP/0.9", b"HEAD /t/small.css\r\n", b""),
        ("script in the path", b"GET /t/%3Cscript%3Ex.html HTTP/1.0\r\n\r\n",
         status_reply(404, not_found_body(b"/t/"))),
        ("query not echoed", b"GET /t/nope.html%3Fa=1 HTTP/1.0\r\n\r\n",
         status_reply(404, not_found_body(b"/t/nope.html"))),
        ("bad escape", b"GET /t/a%zz.css HTTP/1.0\r\n\r\n", status_reply(400, BAD_REQUEST)),
        ("escape cut short", b"GET /t/a.css%2 HTTP/1.0\r\n\r\n", status_reply(400, BAD_REQUEST)),
        ("POST without Content-Length", b"POST /t/small.css HTTP/1.0\r\n\r\na=1",
         status_reply(400, BAD_REQUEST)),
        ("POST, Content-Length -1", b"POST /t/small.css HTTP/1.0\r\nContent-Length: -1\r\n\r\na=1",
         status_reply(400, BAD_REQUEST)),
        ("POST, Content-Length 1x", b"POST /t/small.css HTTP/1.0\r\nContent-Length: 1x\r\n\r\na=1",
         status_reply(400, BAD_REQUEST)),
        ("POST, Content-Length 2^31", b"POST /t/small.css HTTP/1.0\r\nContent-Length: 2147483648\r\n"
         b"\r\na=1", status_reply(400, BAD_REQUEST)),
        ("form of 8192 bytes", b"POST /t/small.css HTTP/1.0\r\nContent-Length: 8192\r\n\r\na="
         + b"b" * 8190, status_reply(400, BAD_REQUEST)),
        ("form that fits", b"POST /t/small.css HTTP/1.0\r\nContent-Length: 8000\r\n\r\na="
         + b"b" * 7998, ok_reply("small.css")),
        # Only the request's own Content-Type names a multipart boundary.
        ("boundary= in other lines", b"POST /t/small.css HTTP/1.0\r\nReferer: http://x/?boundary=r"
         b"\r\nCookie: boundary=c\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         b"Content-Length: 13\r\n\r\nboundary=r&x=", ok_reply("small.css")),
        ("9000-byte header line", b"GET /t/small.css HTTP/1.0\r\nX-Long: " + b"a" * 9000
         + b"\r\n\r\n", b""),
        ("header line without colon", b"GET /t/small.css HTTP/1.0\r\nno colon\r\n\r\n", b""),
    ]
    for what, request, wanted in rows:
        same(talk(request), wanted, what)
    say(f"ok: {len(rows)} status rows")

    # Paths that climb out of the templates: the appliance's /etc/passwd (a marker file) and
    # /etc/params.dat exist there.
    for path in ["/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/t/..%2f..%2fetc/passwd",
                 "/../../etc/params.dat"]:
        status, body, verbose = curl("--path-as-is", "http://192.0.2.10" + path)
        check(status == 0, f"curl {path}: status {status}\n{verbose}")
        check(replies_of(verbose)[0]["status"] == "HTTP/1.1 404 Not Found",
              f"{path}: {replies_of(verbose)[0]['status']}")
        check(b"404 Not Found" in body and b"marker" not in body and b"ip_addr" not in body,
              f"{path}: {shown(body)}")
    say("ok: no way out of the templates")


def case_keep_alive():
    """The keep-alive budget over 17 requests, closes without the header, an empty file,
    and two requests in one write."""
    url = "http://192.0.2.10/t/small.css"
    args = ["-H", "Connection: keep-alive"]
    for _ in range(17):
        args += ["-o", "/dev/null", url]
    status, _, verbose = curl(*args)
    check(status == 0, f"curl: status {status}\n{verbose}")
    replies = replies_of(verbose)
    check(len(replies) == 17, f"{len(replies)} replies to 17 requests\n{verbose}")
    check(connects_of(verbose) == 2, f"{connects_of(verbose)} connections, not 2\n{verbose}")
    seen = [r.get("keep-alive", r.get("connection")) for r in replies]
    wanted = [f"timeout=5, max={n}" for n in range(15, 0, -1)] + ["close", "timeout=5, max=15"]
    check(seen == wanted, f"keep-alive lines {seen}")
    say("ok: max=15 down to 1, then close, then a new connection")

    args = []
    for _ in range(3):
        args += ["-o", "/dev/null", url]
    status, _, verbose = curl(*args)
    check(status == 0, f"curl: status {status}\n{verbose}")
    check(connects_of(verbose) == 3, f"{connects_of(verbose)} connections, not 3\n{verbose}")
    check([r.get("connection") for r in replies_of(verbose)] == ["close"] * 3,
          f"replies without keep-alive asked:\n{verbose}")
    check(all("keep-alive" not in r for r in replies_of(verbose)), "Keep-Alive line")
    say("ok: no keep-alive without the header")

    # An empty file has no Content-Length: its end is the close, at once.
    with connect() as s:
        s.sendall(b"GET /t/empty.txt HTTP/1.1\r\nHost: 192.0.2.10\r\n"
                  b"Connection: keep-alive\r\n\r\n")
        got, took = read_until_closed(s, 10, "empty file")
    same(got, ok_reply("empty.txt"), "empty file with keep-alive asked")
    check(took < 4, f"the empty file's connection was closed after {took:.1f} s")
    say(f"ok: empty file closed after {took:.2f} s")

    # Two requests in one write: the second is served from the bytes that came with the first.
    got = talk(b"GET /t/small.css HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"
               b"GET /t/data.bin HTTP/1.1\r\n\r\n")
    same(got, ok_reply("small.css", keep(15)) + ok_reply("data.bin"), "two requests in one write")
    # And a third one behind a POST's form body, which is not taken for a request line.
    form = b"a=1&b=GET /t/nope.css HTTP/1.0\r\n\r\n"
    got = talk(b"POST /t/small.css HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: %d\r\n\r\n"
               % len(form) + form + b"GET /t/small.css HTTP/1.1\r\n\r\n")
    same(got, ok_reply("small.css", keep(15)) + ok_reply("small.css"), "a GET behind a form")
    # And behind an upload, whose closing boundary line is part of its body.
    body = (b"--b0\r\nContent-Disposition: form-data; name=\"f\"; filename=\"u.bin\"\r\n\r\n"
            + bytes(range(256)) * 4 + b"\r\n--b0--\r\n")
    got = talk(b"POST /t/small.css HTTP/1.1\r\nConnection: keep-alive\r\nContent-Type: "
               b"multipart/form-data; boundary=b0\r\nContent-Length: %d\r\n\r\n" % len(body)
               + body + b"GET /t/small.css HTTP/1.1\r\n\r\n")
    same(got, ok_reply("small.css", keep(15)) + ok_reply("small.css"), "a GET behind an upload")
    say("ok: pipelined requests")

    # Over TLS the successors take the session over.
    args = ["-k", "-H", "Connection: keep-alive"]
    for _ in range(3):
        args += ["-o", "/dev/null", "https://192.0.2.10/t/small.css"]
    status, _, verbose = curl(*args)
    check(status == 0, f"curl: status {status}\n{verbose}")
    check(connects_of(verbose) == 1, f"{connects_of(verbose)} TLS connections, not 1\n{verbose}")
    check([r.get("keep-alive") for r in replies_of(verbose)] ==
          [f"timeout=5, max={n}" for n in (15, 14, 13)], f"over TLS:\n{verbose}")
    say("ok: kept alive over TLS")


def case_uploads():
    """curl -F uploads of 3 MB and 9 MB, each followed by a GET on the same connection."""
    url = "http://192.0.2.10/t/small.css"
    small = content("small.css")
    with tempfile.TemporaryDirectory() as folder:
        for size in (3 * 1000 * 1000, 9 * 1000 * 1000):
            upload = os.path.join(folder, f"up{size}")
            with open(upload, "wb") as f:
                f.write(os.urandom(size))
            first, second = os.path.join(folder, "first"), os.path.join(folder, "second")
            status, _, verbose = curl("-H", "Connection: keep-alive", "-F", f"file=@{upload}",
                                      "-o", first, url, "--next", "-H", "Connection: keep-alive",
                                      "-o", second, url, timeout=120)
            check(status == 0, f"curl, {size} bytes: status {status}\n{verbose}")
            check(connects_of(verbose) == 1, f"{size} bytes: {connects_of(verbose)} connections\n"
                  f"{verbose}")
            replies = replies_of(verbose)
            check([r["status"] for r in replies] == ["HTTP/1.1 200 OK"] * 2
                  and [r.get("keep-alive") for r in replies] == ["timeout=5, max=15",
                                                                  "timeout=5, max=14"],
                  f"{size} bytes: replies {replies}")
            for out in (first, second):
                with open(out, "rb") as f:
                    check(f.read() == small, f"{size} bytes: {out} is not small.css")
            say(f"ok: {size} bytes uploaded, then a GET on the connection")


def held_by(pid, port):
    """Whether the program holds its end of the connection from the peer's port."""
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if (int(fields[1].rsplit(":", 1)[1], 16) == 80 and
                        int(fields[2].rsplit(":", 1)[1], 16) == port and fields[9] != "0"):
                    return True
    return False


def stalled_reader():
    """A connection that asks for big.bin and reads nothing: (socket, its port)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect((HOST, 80))
    s.sendall(b"GET /t/big.bin HTTP/1.0\r\n\r\n")
    return s, s.getsockname()[1]


UPLOAD_HEAD = (b"POST /t/small.css HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=b0\r\n"
               b"Content-Length: 100000\r\n\r\n--b0\r\nContent-Disposition: form-data; name=\"f\"; "
               b"filename=\"u.bin\"\r\n")


def case_idle():
    """Idle clients are closed, none before its limit: a connection that sends nothing
    (plain and TLS), a header or an upload's part header that trickles in or stops, a
    kept-alive client that stays silent, a body that stops short, a client that stops
    reading. Each time counts from before the connection, so that it is never short."""
    results = {}
    pid = program()

    def idle(what, port):
        start = time.monotonic()
        with socket.create_connection((HOST, port), timeout=60) as s:
            results[what] = read_until_closed(s, 60, what, start)

    def trickle(what):
        start = time.monotonic()
        with socket.create_connection((HOST, 80), timeout=60) as s:
            s.sendall(b"GET /t/small.css HTTP/1.0\r\n")
            got = b""
            while True:
                ready, _, _ = select.select([s], [], [], 2)
                if ready:
                    try:
                        chunk = s.recv(65536)
                    except ConnectionResetError:
                        break
                    got += chunk
                    if not chunk:
                        break
                else:
                    check(time.monotonic() - start < 60, f"{what}: still open")
                    try:
                        s.sendall(b"X-Slow: 1\r\n")
                    except OSError:
                        break
            results[what] = (got, time.monotonic() - start)

    def silent_after_reply(what):
        start = time.monotonic()
        with connect(timeout=60) as s:
            s.sendall(b"GET /t/small.css HTTP/1.1\r\nConnection: keep-alive\r\n\r\n")
            same(read_reply(s, what), ok_reply("small.css", keep(15)), what)
            results[what] = read_until_closed(s, 60, what, start)

    def stopped(what, request):
        start = time.monotonic()
        with connect(timeout=60) as s:
            s.sendall(request)
            results[what] = read_until_closed(s, 60, what, start)

    def not_reading(what):
        start = time.monotonic()
        s, port = stalled_reader()
        with s:
            wait_until(lambda: held_by(pid, port), 10, f"{what}: the connection taken")
            # Until the program lets go of its end.
            while held_by(pid, port):
                check(time.monotonic() - start < 60, f"{what}: still held after 60 s")
                time.sleep(0.1)
            results[what] = (b"", time.monotonic() - start)

    # (what, the task and its arguments, the limit in seconds, the reply)
    rows = [("no byte", idle, (80,), 20, b""),
            ("no TLS handshake", idle, (443,), 20, b""),
            ("header trickling in", trickle, (), 20, b""),
            ("silent after a kept-alive reply", silent_after_reply, (), 5, b""),
            ("upload's part header stopped", stopped, (UPLOAD_HEAD,), 20, b""),
            ("form body stopped short", stopped,
             (b"POST /t/small.css HTTP/1.0\r\nContent-Length: 100\r\n\r\na=1&b=2",), 20,
             status_reply(400, BAD_REQUEST)),
            ("upload stopped short", stopped, (UPLOAD_HEAD + b"\r\n" + b"u" * 5000,), 20,
             status_reply(400, BAD_REQUEST)),
            # Each write waits 10 s at most for room.
            ("client not reading", not_reading, (), 10, b"")]
    errors = []

    def run(fn, what, args):
        try:
            fn(what, *args)
        except (Failed, OSError) as e:
            errors.append(f"{what}: {e}")

    threads = [threading.Thread(target=run, args=(fn, what, args)) for what, fn, args, _, _ in rows]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check(not errors, "; ".join(errors))
    for what, _, _, limit, wanted in rows:
        got, took = results[what]
        same(got, wanted, what)
        # Not before the limit (less the 10 ms step of the clock), and not long after it.
        check(limit - 0.05 <= took < limit + 15,
              f"{what}: closed after {took:.2f} s, limit {limit} s")
        say(f"ok: {what}: closed after {took:.2f} s")


def http_threads(pid):
    """The program's connection tasks now."""
    count = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                count += f.read().strip() in ("HTTP_1", "HTTP_2")
        except OSError:
            pass
    return count


def resources(pid):
    """(threads, descriptors) of the program."""
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def descriptors(pid):
    """What the program's descriptors point to, by number."""
    out = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            out[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            pass
    return out


def wait_until(predicate, seconds, what):
    end = time.monotonic() + seconds
    while not predicate():
        check(time.monotonic() < end, f"waited {seconds} s for {what}")
        time.sleep(0.1)


def case_forty_idle():
    """40 idle connections: at most 32 connection tasks, a request made meanwhile is served,
    and afterwards the program's threads and descriptors are back where they were."""
    pid = program()
    # Each kind of request once, so that what the first of a kind sets up is in the baseline.
    same(talk(b"GET /t/small.css HTTP/1.0\r\n\r\n"), ok_reply("small.css"), "warm-up")
    same(talk(b"GET /t/small.css HTTP/1.0\r\n\r\n", port=443, tls=True), ok_reply("small.css"),
         "warm-up over TLS")
    wait_until(lambda: http_threads(pid) == 0, 10, "the warm-up's tasks to end")
    # The baseline is what stays for 2 s.
    settled = time.monotonic()
    before = resources(pid)
    while time.monotonic() - settled < 2:
        check(time.monotonic() - settled < 30, "threads and descriptors never settle")
        time.sleep(0.2)
        if resources(pid) != before:
            settled, before = time.monotonic(), resources(pid)
    open_before = descriptors(pid)

    most = [0]
    watching = threading.Event()
    watching.set()

    def watch():
        while watching.is_set():
            most[0] = max(most[0], http_threads(pid))
            time.sleep(0.02)

    watcher = threading.Thread(target=watch)
    watcher.start()
    idle = []
    try:
        # One after the other, so that none is lost to a full backlog; once the listener
        # stops taking them, the last 8 wait in its backlog.
        for n in range(40):
            idle.append(socket.create_connection((HOST, 80), timeout=10))
            if n < 32:
                wait_until(lambda: http_threads(pid) > n, 10, f"connection task {n + 1}")
        time.sleep(1)
        check(http_threads(pid) == 32, f"{http_threads(pid)} connection tasks with 40 idle clients")
        # A request now waits until idle connections end by their time limit.
        start = time.monotonic()
        same(talk(b"GET /t/small.css HTTP/1.0\r\n\r\n", seconds=90, timeout=90),
             ok_reply("small.css"), "a request among 40 idle connections")
        say(f"ok: served after {time.monotonic() - start:.1f} s")
    finally:
        for s in idle:
            s.close()
        watching.clear()
        watcher.join()
    check(most[0] == 32, f"{most[0]} connection tasks at most, not 32")
    wait_until(lambda: http_threads(pid) == 0, 40, "the connection tasks to end")
    try:
        wait_until(lambda: resources(pid) == before, 10, "threads and descriptors as before")
    except Failed:
        now = descriptors(pid)
        changed = {fd: (open_before.get(fd), now.get(fd)) for fd in set(now) | set(open_before)
                   if now.get(fd) != open_before.get(fd)}
        raise Failed(f"threads and descriptors {resources(pid)}, before {before}; descriptors "
                     f"changed (before, now): {changed}")
    say(f"ok: at most 32 tasks; threads and descriptors {before} as before")


def listener_inodes(pid):
    """The inodes of the program's listening sockets on 80 and 443, by port."""
    found = {}
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                port = int(fields[1].rsplit(":", 1)[1], 16)
                if fields[3] == "0A" and port in (80, 443):
                    found.setdefault(port, set()).add(fields[9])
    return found


def case_rebuild():
    """Message 0x4000 (network changed): the listener opens new sockets; a header being read,
    an upload being received and a kept-alive connection waiting for its next request go on."""
    pid = program()
    before = listener_inodes(pid)
    check(set(before) == {80, 443}, f"listeners {before}")
    # A connection waiting for the rest of its header.
    header = connect()
    header.sendall(b"GET /t/small.css HTTP/1.1\r\n")
    # An upload whose body is half there.
    boundary = b"b0undary"
    upload = os.urandom(200000)
    body = (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"f\"; filename=\"u.bin\""
            b"\r\nContent-Type: application/octet-stream\r\n\r\n" + upload + b"\r\n--" + boundary
            + b"--\r\n")
    post = connect()
    post.sendall(b"POST /t/small.css HTTP/1.1\r\nConnection: keep-alive\r\nContent-Type: "
                 b"multipart/form-data; boundary=" + boundary + b"\r\nContent-Length: %d\r\n\r\n"
                 % len(body) + body[:100000])
    # A kept-alive connection after its first reply.
    kept = connect()
    kept.sendall(b"GET /t/small.css HTTP/1.1\r\nConnection: keep-alive\r\n\r\n")
    same(read_reply(kept, "first request"), ok_reply("small.css", keep(15)), "first request")
    time.sleep(0.3)
    for task in ("HTTPD", "HTTP_1", "HTTP_2"):
        control(f"post {task} 0x4000")
    time.sleep(0.3)
    kept.sendall(b"GET /t/data.bin HTTP/1.1\r\nConnection: keep-alive\r\n\r\n")
    same(read_reply(kept, "kept-alive"), ok_reply("data.bin", keep(14)), "kept-alive after 0x4000")
    header.sendall(b"\r\n")
    same(read_until_closed(header, 10, "header")[0], ok_reply("small.css"), "header after 0x4000")
    post.sendall(body[100000:])
    same(read_reply(post, "upload"), ok_reply("small.css", keep(15)), "upload after 0x4000")
    for s in (kept, header, post):
        s.close()
    say("ok: the connections went on")

    wait_until(lambda: set(listener_inodes(pid)) == {80, 443}, 5, "listeners on 80 and 443")
    after = listener_inodes(pid)
    for port in (80, 443):
        check(not (after[port] & before[port]), f"port {port}: sockets {after[port]} were there "
              f"before ({before[port]})")
    for where in ({}, {"port": 443, "tls": True}, {"host": HOST6}):
        same(talk(b"GET /t/small.css HTTP/1.0\r\n\r\n", **where), ok_reply("small.css"),
             f"new listener {where}")
    say("ok: new listeners serve")


def case_hold():
    """Connections of every kind held open until the program has stopped: one that sends
    nothing (plain and TLS), a kept-alive one between requests, an upload half-way, one that
    does not read its reply."""
    pid = program()
    idle, tls = connect(), socket.create_connection((HOST, 443), timeout=10)
    kept = connect()
    kept.sendall(b"GET /t/small.css HTTP/1.1\r\nConnection: keep-alive\r\n\r\n")
    read_reply(kept, "kept-alive")
    upload = connect()
    upload.sendall(UPLOAD_HEAD + b"\r\n" + b"u" * 5000)
    reader, _ = stalled_reader()
    say("holding 5 connections")
    wait_until(lambda: not os.path.exists(f"/proc/{pid}"), 60, "the program's end")
    for s in (idle, tls, kept, upload, reader):
        s.close()


# ---------------------------------------------------------------- template pages

# The help pages' languages, as their rows name them.
HELP_LANGUAGES = ["zh", "pt", "jp", "es", "cn", "en", "fr", "kr", "de", "it"]
# Texts of the help page that the German catalogue translates: the title (marked bare) and the
# print button's label inside a script (marked as a quoted text).
HELP_TEXTS = {"en": [b"<h1>Help</h1>", b'pmxPrintButton("Print this page");'],
              "de": [b"<h1>Hilfe</h1>", b'pmxPrintButton("Diese Seite drucken");']}
OVERRUN = b"ERROR BUFFER OVERRUN"
SCRIPT = re.compile(rb"<script\b[^>]*>.*?</script>", re.S | re.I)
LAST_MODIFIED = re.compile(rb"\r\nLast-Modified: ([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} "
                           rb"\d\d:\d\d:\d\d GMT)\r\n")


def stored_language():
    """The language the appliance's /etc/params.dat holds, None without its line."""
    with open(os.path.join(ROOT, "etc", "params.dat"), "rb") as f:
        m = re.search(rb"^ *language = (\S*)$", f.read(), re.M)
    return m.group(1).decode() if m else None


def fetch(url, *options):
    """A page by curl: (status line, header lines by lower-case name, body)."""
    status, out, verbose = curl("-D", "-", *options, url)
    check(status == 0, f"curl {url}: status {status}\n{verbose}")
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return lines[0], fields, body


def leftover_constructs(page):
    """What of the template language a page still shows: braces outside script blocks and
    macros anywhere."""
    found = re.findall(rb"[{}][^{}\n]{0,30}", SCRIPT.sub(b"", page))
    return found + re.findall(rb"M[lL]\(\"", page)


def case_pages():
    """Dispatch from the peer as one table: a help page in its language, stored as the
    device's language; another extension of a page's name; a template file without a row;
    a file of another kind served raw."""
    raw = content("raw.htm")
    check(b"{" in raw and b'Ml("' in raw, "raw.htm holds no construct")
    english = None
    # (what, path, language stored after it, texts the body holds, the reply wanted or None)
    rows = [("German help", "/help/helpde.html", "de", HELP_TEXTS["de"], None),
            ("English help", "/help/helpen.html", "en", HELP_TEXTS["en"], None),
            ("German again", "/help/helpde.html", "de", HELP_TEXTS["de"], None),
            ("unknown extension", "/help/helpen.xyz", "en", HELP_TEXTS["en"], None),
            ("template without row", "/redirector.html", "en", [],
             status_reply(404, not_found_body(b"/redirector.html"))),
            ("raw .htm file", "/t/raw.htm", "en", [], ok_reply("raw.htm"))]
    for what, path, language, texts, wanted in rows:
        request = b"GET %s HTTP/1.0\r\n\r\n" % path.encode()
        got = talk(request)
        if wanted is not None:
            same(got, wanted, what)
        else:
            head, _, body = got.partition(b"\r\n\r\n")
            check(head.startswith(b"HTTP/1.1 200 OK\r\n"), f"{what}: {shown(head)}")
            lang = b'<html lang="%s">' % language.encode()
            for text in texts + [lang]:
                check(text in body, f"{what}: no {text!r} in {shown(body, 600)}")
            others = HELP_TEXTS["en" if language == "de" else "de"]
            check(not any(t in body for t in others), f"{what}: texts of the other language")
            if path == "/help/helpen.html":
                english = body
            elif path == "/help/helpen.xyz":
                check(body == english, f"{what}: not the page of /help/helpen.html: "
                      f"{shown(body, 600)}")
        check(stored_language() == language,
              f"{what}: params.dat holds language {stored_language()}, not {language}")
        say(f"ok: {what}: {path}, language {language}")


def case_page_header():
    """A template page's header in its order, with Keep-Alive when asked for, without a
    Connection of its own on HTTP/1.0, and also on HTTP/0.9 and for HEAD."""
    path = b"/help/helpen.html"
    rows = [("HTTP/1.1, kept alive", b"GET %s HTTP/1.1\r\nHost: 192.0.2.10\r\n"
             b"Connection: keep-alive\r\n\r\n" % path, keep(15), True),
            ("HTTP/1.0", b"GET %s HTTP/1.0\r\n\r\n" % path, CLOSE, True),
            ("HTTP/0.9", b"GET %s\r\n" % path, CLOSE, True),
            ("HEAD", b"HEAD %s HTTP/1.0\r\n\r\n" % path, CLOSE, False)]
    page = None
    for what, request, connection, with_body in rows:
        with connect() as s:
            s.sendall(request)
            if connection == CLOSE:
                got = read_until_closed(s, 10, what)[0]
            else:
                got = read_reply(s, what)
        head, _, body = got.partition(b"\r\n\r\n")
        if page is None:
            page = body
        check(page and b"<h1>Help</h1>" in page, f"{what}: not the help page: {shown(page)}")
        check(body == (page if with_body else b""), f"{what}: body {shown(body)}")
        m = LAST_MODIFIED.search(head + b"\r\n")
        check(m is not None, f"{what}: no Last-Modified in {shown(head, 600)}")
        # The page is made for the request: its time is the reply's.
        date = re.search(rb"\r\nDate: ([^\r]*)\r\n", head).group(1)
        modified = parsedate_to_datetime(m.group(1).decode())
        check(abs((modified - parsedate_to_datetime(date.decode()))
                  .total_seconds()) <= 1, f"{what}: Last-Modified {m.group(1)}, Date {date}")
        wanted = header(b"HTTP/1.1 200 OK", connection,
                        b"Cache-Control: no-cache\r\nX-Frame-Options: deny\r\n"
                        b"Content-Length: %d\r\nLast-Modified: %s\r\n" % (len(page), m.group(1))
                        + CT_HTML + b"Pragma: No-cache\r\n")
        same(head + b"\r\n\r\n", wanted, f"{what}: header")
        say(f"ok: {what}: header in order, Content-Length {len(page)}")


def case_help_pages():
    """Every help page from the peer: whole, without overrun notice or constructs left, in
    its own language with that language marked in the list of languages."""
    bodies = {}
    for code in HELP_LANGUAGES:
        url = f"http://192.0.2.10/help/help{code}.html"
        status, fields, body = fetch(url)
        check(status == "HTTP/1.1 200 OK", f"{url}: {status}")
        check(fields.get("content-length") == str(len(body)),
              f"{url}: Content-Length {fields.get('content-length')}, body {len(body)} bytes")
        check(OVERRUN not in body, f"{url}: overrun notice in {shown(body, 600)}")
        left = leftover_constructs(body)
        check(not left, f"{url}: constructs left: {left[:5]}")
        check(body.rstrip().endswith(b"</html>"), f"{url}: cut short: {shown(body[-200:])}")
        check(b'<html lang="%s">' % code.encode() in body, f"{url}: lang is not {code}")
        # The list of languages links the others and marks the page's own.
        languages = re.search(rb'<nav class="languages">.*?</nav>', body, re.S)
        check(languages is not None, f"{url}: no list of languages")
        links = re.findall(rb'<a href="/help/help(\w\w)\.html">', languages.group(0))
        strong = re.findall(rb"<li><strong>[^<]+</strong></li>", languages.group(0))
        check(sorted(c.decode() for c in links) == sorted(set(HELP_LANGUAGES) - {code})
              and len(strong) == 1, f"{url}: links {links}, marked {strong}")
        bodies[code] = body
        say(f"ok: {url}: {len(body)} bytes")
    check(bodies["de"] != bodies["en"], "the German and the English help are the same")
    for code, texts in HELP_TEXTS.items():
        for text in texts:
            check(text in bodies[code], f"help{code}: no {text!r}")


def refresh(host):
    return (b'<meta http-equiv="refresh" content="3; url=https://%s/start_en.html"/>'
            % host.encode())


def case_https_only():
    """Plain HTTP switched off while the device has its certificate: over HTTP every page is
    the redirector to HTTPS on port 443, at the local address and never at what the client
    named as Host; over HTTPS the page itself."""
    v4, v6 = refresh(HOST), refresh(f"[{HOST6}]")
    # (what, curl arguments, the refresh wanted)
    rows = [("IPv4", ["http://192.0.2.10/help/helpen.html"], v4),
            ("IPv6", ["-g", "http://[2001:db8::10]/help/helpen.html"], v6),
            ("Host with markup", ["-H", 'Host: a"><b>', "http://192.0.2.10/help/helpen.html"], v4),
            ("Host with a port and a path", ["-H", "Host: x/y:81", "http://192.0.2.10/t/small.css"],
             v4),
            ("raw file", ["http://192.0.2.10/t/small.css"], v4)]
    for what, args, wanted in rows:
        status, fields, body = fetch(args[-1], *args[:-1])
        check(status == "HTTP/1.1 200 OK", f"{what}: {status}")
        check(fields.get("content-type") == "text/html; charset=UTF-8", f"{what}: {fields}")
        check(wanted in body, f"{what}: no {wanted!r} in {shown(body, 800)}")
        check(body.count(b"http-equiv") == 1, f"{what}: {body.count(b'http-equiv')} refreshes")
        check(b"<h1>Encrypted connection required</h1>" in body and b"<h1>Help</h1>" not in body,
              f"{what}: not the redirector: {shown(body, 800)}")
        check(b"<b>" not in body and b"x/y" not in body and not leftover_constructs(body),
              f"{what}: {shown(body, 800)}")
        say(f"ok: {what}: {wanted.decode()}")
    # Without a Host the local address too; in German the refresh keeps its language.
    for what, request, where, wanted in [
            ("IPv6 without Host", b"GET /help/helpen.html HTTP/1.0\r\n\r\n", {"host": HOST6}, v6),
            ("German", b"GET /help/helpde.html HTTP/1.0\r\n\r\n", {},
             v4.replace(b"start_en", b"start_de"))]:
        got = talk(request, **where)
        check(got.startswith(b"HTTP/1.1 200 OK\r\n") and wanted in got,
              f"{what}: no {wanted!r} in {shown(got, 800)}")
        say(f"ok: {what}: {wanted.decode()}")
    status, _, body = fetch("https://192.0.2.10/help/helpen.html", "-k")
    check(status == "HTTP/1.1 200 OK" and b"<h1>Help</h1>" in body and b"http-equiv" not in body,
          f"over HTTPS: {status}: {shown(body, 800)}")
    say("ok: over HTTPS the help page")


def case_http_without_pair():
    """Plain HTTP switched off, but without a certificate: the page over HTTP."""
    for url, text in [("http://192.0.2.10/help/helpen.html", b"<h1>Help</h1>"),
                      ("http://192.0.2.10/help/helpde.html", b"<h1>Hilfe</h1>")]:
        status, _, body = fetch(url)
        check(status == "HTTP/1.1 200 OK" and text in body and b"http-equiv" not in body,
              f"{url}: {status}: {shown(body, 800)}")
        say(f"ok: {url}: the page")
    same(talk(b"GET /t/small.css HTTP/1.0\r\n\r\n"), ok_reply("small.css"), "raw file")


# ---------------------------------------------------------------- login

# The accounts of the login cases' parameters (sessKeys on).
ADMIN = ("Admin", "adminpass1")
USER = ("User", "userpass12")
KEY_COOKIE = re.compile(r"SessKey=([0-9A-Za-z]{16}); PATH=/; HttpOnly; SameSite=Strict")
WRONG_PASSWORD = "The password is incorrect. Check your user name, then type your password again."
WRONG_NAME = "The user name is incorrect. Type your user name and password again."
TO_LOGIN = (302, "/index_en.html")


def ask(path, cookie=None, form=None, tls=False, source=None):
    """A request by curl, the form (as it is written, nothing encoded) by POST, from the
    peer's address source when given: (status code, header fields as (lower-case name, value)
    pairs in their order, body)."""
    args = ["-k"] if tls else []
    if source is not None:
        args += ["--interface", source]
    if cookie is not None:
        args += ["-H", "Cookie: " + cookie]
    if form is not None:
        args += ["--data-raw", form]
    url = ("https://" if tls else "http://") + HOST + path
    status, out, verbose = curl("-D", "-", *args, url)
    check(status == 0, f"curl {url}: status {status}\n{verbose}")
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    fields = [(n.strip().lower(), v.strip()) for n, _, v in (line.partition(":")
                                                               for line in lines[1:])]
    return int(lines[0].split()[1]), fields, body


def values(fields, name):
    return [v for n, v in fields if n == name]


def outcome(path, cookie=None, form=None):
    """(status, Location) of a request; the Location None when there is none."""
    code, fields, _ = ask(path, cookie, form)
    return code, (values(fields, "location") or [None])[0]


def start_tag(body, ident):
    """The start tag of the element with the id, None without one."""
    m = re.search(rb'<\w+\b[^>]*\bid="%s"[^>]*>' % ident.encode(), body)
    return m and m.group(0).decode(errors="replace")


def attribute(tag, name):
    m = tag and re.search(r'\b%s="([^"]*)"' % name, tag)
    return m and m.group(1)


def text_of(body, ident):
    """The text of the element with the id, tags dropped and white space joined; None without
    the element."""
    m = re.search(rb'<(\w+)\b[^>]*\bid="%s"[^>]*>(.*?)</\1\s*>' % ident.encode(), body, re.S)
    return m and " ".join(re.sub(rb"<[^>]*>", b" ", m.group(2)).decode(errors="replace").split())


def login_form(body):
    """Whether the page holds the login form posting to /index.html."""
    form = start_tag(body, "login")
    return (form is not None and form.startswith("<form") and
            attribute(form, "action") == "/index.html" and
            (attribute(form, "method") or "").lower() == "post" and
            start_tag(body, "name") is not None and
            attribute(start_tag(body, "pwd"), "type") == "password")


def login(account):
    """The session key of a login."""
    name, password = account
    code, fields, body = ask("/index.html", form=f"action=set&name={name}&pwd={password}")
    cookies = values(fields, "set-cookie")
    check(code == 302 and len(cookies) == 1 and KEY_COOKIE.fullmatch(cookies[0]),
          f"login {name}: {code}, cookies {cookies}: {shown(body)}")
    return KEY_COOKIE.fullmatch(cookies[0]).group(1)


def case_login_off():
    """Without login every page is open and / leads on to the start page without a cookie."""
    # The help page first: it stores the language the redirect's suffix comes from.
    for path in ["/help/helpen.html", "/start.html", "/sitemap.html", "/contact.html",
                 "/security/http.html"]:
        code, fields, body = ask(path)
        check(code == 200, f"{path}: {code}, {fields}")
        check(start_tag(body, "logout") is None, f"{path}: a logout link without login")
    code, fields, body = ask("/")
    check(code == 302 and values(fields, "location") == ["/start_en.html"]
          and not values(fields, "set-cookie"), f"/: {code}, {fields}")
    say("ok: every page open, / to /start_en.html without a cookie")


def case_login():
    """Logins as one table: the accounts, wrong and shown passwords, no password, an unknown
    name."""
    keys = set()
    # (what, form, the message wanted or the account name the session shows)
    rows = [("administrator", "name=Admin&pwd=adminpass1", None, "Admin"),
            ("user", "name=User&pwd=userpass12", None, "User"),
            ("wrong password", "name=Admin&pwd=wrong", WRONG_PASSWORD, "Admin"),
            ("shown password, encoded", "name=Admin&pwd=%2A%2A%2A%2A", WRONG_PASSWORD, "Admin"),
            ("shown password", "name=Admin&pwd=****", WRONG_PASSWORD, "Admin"),
            ("no password", "name=Admin", WRONG_PASSWORD, "Admin"),
            ("unknown name", "name=Nobody&pwd=x", WRONG_NAME, None)]
    for what, form, message, name in rows:
        code, fields, body = ask("/index.html", form="action=set&" + form)
        cookies = values(fields, "set-cookie")
        if message is None:
            check(code == 302 and values(fields, "location") == ["/start_en.html"],
                  f"{what}: {code}, {fields}")
            check(len(cookies) == 1 and KEY_COOKIE.fullmatch(cookies[0]),
                  f"{what}: cookies {cookies}")
            key = KEY_COOKIE.fullmatch(cookies[0]).group(1)
            check(key not in keys, f"{what}: the key {key} again")
            keys.add(key)
            code, _, body = ask("/start.html", "SessKey=" + key)
            check(code == 200 and text_of(body, "SessUsr") == name,
                  f"{what}: /start.html {code}, user {text_of(body, 'SessUsr')!r}")
        else:
            check(code == 200 and not cookies, f"{what}: {code}, {fields}")
            check(message in (text_of(body, "ErrMsg") or ""),
                  f"{what}: message {text_of(body, 'ErrMsg')!r}")
            check(login_form(body), f"{what}: no login form in {shown(body, 2000)}")
            if name is not None:
                shown_name = attribute(start_tag(body, "name"), "value")
                check(shown_name == name, f"{what}: name field {shown_name!r}")
        say(f"ok: {what}")


def case_access():
    """The access levels of pages and files for a visitor without key, a user and an
    administrator, and the forms of the Cookie header that carry the key."""
    user, admin = "SessKey=" + login(USER), "SessKey=" + login(ADMIN)
    ok = (200, None)
    # (path, without key, user, administrator)
    rows = [("/help/helpen.html", ok, ok, ok),
            ("/contact.html", ok, ok, ok),
            ("/style/pmx.css", ok, ok, ok),
            ("/start.html", TO_LOGIN, ok, ok),
            ("/sitemap.html", TO_LOGIN, TO_LOGIN, ok),
            ("/security/http.html", TO_LOGIN, TO_LOGIN, ok),
            ("/nosuch.html", (404, None), (404, None), (404, None))]
    for path, *wanted in rows:
        for who, cookie, want in zip(["no key", "user", "administrator"],
                                     [None, user, admin], wanted):
            got = outcome(path, cookie)
            check(got == want, f"{path}, {who}: {got}, not {want}")
        say(f"ok: {path}")
    key = admin[len("SessKey="):]
    for cookie, want in [("xSessKey=" + key, ok), ("SessKeys=" + key, TO_LOGIN),
                         ("a=SessKey; SessKey=" + key, TO_LOGIN), (admin, ok)]:
        got = outcome("/sitemap.html", cookie)
        check(got == want, f"Cookie: {cookie}: {got}, not {want}")
        say(f"ok: Cookie: {cookie}: {got}")


def case_sessions():
    """The session counts of the login settings page, and logouts that end the session.
    Runs while its logins are the appliance's only sessions."""
    def counts(admin):
        code, _, body = ask("/security/http.html", "SessKey=" + admin)
        check(code == 200, f"/security/http.html: {code}")
        return [text_of(body, i) for i in ("AnyOpenSess", "AdmOpenSess", "UsedSess", "AvailSess")]

    users = [login(USER), login(USER)]
    reader = login(ADMIN)
    got = counts(reader)
    check(got == ["2", "1", "3", "16"], f"2 users and 1 administrator: counted {got}")
    say("ok: 2 users, 1 administrator counted")
    for cookie in ["SessKey={}", "a=1; b=2; SessKey={}"]:
        key = login(ADMIN)
        code, _, body = ask("/exit.html", cookie.format(key))
        check(code == 200 and login_form(body), f"/exit.html: {code}: {shown(body, 2000)}")
        got = outcome("/start.html", cookie.format(key))
        check(got == TO_LOGIN, f"after the logout, Cookie: {cookie}: {got}")
        say(f"ok: logged out with Cookie: {cookie}")
    got = counts(reader)
    check(got == ["2", "1", "3", "16"], f"after 2 administrators' logouts: counted {got}")
    code, _, _ = ask("/exit.html", "SessKey=" + users[0])
    got = counts(reader)
    check(code == 200 and got[:3] == ["1", "1", "2"],
          f"after a user's logout: {code}, counted {got}")
    got = outcome("/start.html", "SessKey=" + users[1])
    check(got == (200, None), f"the other user after a user's logout: {got}")
    say("ok: the counts after logouts")


def case_login_settings():
    """The login settings form on a fresh root as one table of (sessKeys, admin_pwd, any_pwd):
    what the page says, what params.dat holds and who can log in afterwards. A password its
    parameter refuses, or login on without an administrator's password, is named on the page
    and nothing of the form is taken."""
    admin_range = "Administrator: the password must have 8 to 64 characters."
    no_admin = "Login cannot be switched on without a password for the administrator."
    changed = "Parameters have been changed."

    def stored(name):
        m = re.search(r"^ *%s = (.*)$" % name, open(os.path.join(ROOT, "etc", "params.dat"),
                                                    encoding="utf-8").read(), re.M)
        return m and m.group(1)

    def logs_in(name, password):
        code, fields, _ = ask("/index.html", form=f"action=set&name={name}&pwd={password}")
        return code == 302 and any(KEY_COOKIE.fullmatch(c) for c in values(fields, "set-cookie"))

    # (what, page, sessKeys, admin_pwd, any_pwd, the message or notice, login on afterwards);
    # a page's language stays the visitor's, so each row names its own.
    rows = [("7 characters", "/security/http_en.html", "on", "short7x", "userpass12", admin_range,
             False),
            ("7 characters, German", "/security/http_de.html", "on", "short7x", "userpass12",
             "Administrator: Das Passwort muss 8 bis 64 Zeichen haben.", False),
            ("the user's of 7", "/security/http_en.html", "on", "adminpass1", "short7x",
             "User: the password must have 8 to 64 characters.", False),
            ("no administrator's password", "/security/http_en.html", "on", "", "userpass12",
             no_admin, False),
            ("no administrator's password, German", "/security/http_de.html", "on", "",
             "userpass12",
             "Die Anmeldung kann ohne ein Passwort für den Administrator nicht eingeschaltet "
             "werden.", False),
            ("both passwords", "/security/http_en.html", "on", "adminpass1", "userpass12", changed,
             True)]
    def saved():
        # A page in another language stores that language: the one line that may change.
        text = open(os.path.join(ROOT, "etc", "params.dat"), encoding="utf-8").read()
        return re.sub(r"^ *language = .*$", "", text, flags=re.M)

    for what, page, sess_keys, admin_pwd, any_pwd, said, taken in rows:
        before = saved()
        form = (f"action=set&sessKeys=off&sessKeys={sess_keys}&admin_pwd={admin_pwd}"
                f"&any_pwd={any_pwd}")
        code, _, body = ask(page, form=form)
        check(code == 200, f"{what}: {code}")
        shown_text = text_of(body, "ErrMsg") or ""
        if taken:
            check(not shown_text and said.encode() in body, f"{what}: {shown(body, 2000)}")
            check(stored("sessKeys") == "on" and stored("admin_pwd") == admin_pwd and
                  stored("any_pwd") == any_pwd,
                  f"{what}: params.dat {stored('sessKeys')}, {stored('admin_pwd')!r}, "
                  f"{stored('any_pwd')!r}")
            check(logs_in("Admin", admin_pwd) and logs_in("User", any_pwd),
                  f"{what}: the accounts do not log in with their passwords")
            check(not logs_in("Admin", "") and not logs_in("User", ""),
                  f"{what}: an empty password logs in")
        else:
            check(shown_text == said, f"{what}: the page says {shown_text!r}")
            check(saved() == before, f"{what}: params.dat changed")
            check(stored("sessKeys") == "off" and not stored("admin_pwd") and
                  not stored("any_pwd"), f"{what}: params.dat holds a change")
            # Login stays off: the login page leads on to the start page without a key.
            code, fields, _ = ask("/index.html", form="action=set&name=Admin&pwd=")
            check(code == 302 and not values(fields, "set-cookie"),
                  f"{what}: the login page {code}, {fields}")
        say(f"ok: {what}")
    # The fields carry the lengths the parameters take.
    key = login(("Admin", "adminpass1"))
    _, _, body = ask("/security/http.html", "SessKey=" + key)
    for field in ("admin_pwd", "any_pwd"):
        tag = start_tag(body, field)
        check(attribute(tag, "minlength") == "8" and attribute(tag, "maxlength") == "64",
              f"{field}: {tag}")
    say("ok: minlength 8, maxlength 64")


def case_https_only_login():
    """Login on and plain HTTP switched off: over HTTP a page that needs a key is the
    redirector to HTTPS (not the way to the login); over HTTPS the login form."""
    code, _, body = ask("/start.html")
    check(code == 200 and refresh(HOST) in body, f"over HTTP: {code}: {shown(body, 2000)}")
    code, _, body = ask("/index.html", tls=True)
    check(code == 200 and login_form(body), f"over HTTPS: {code}: {shown(body, 2000)}")
    say("ok: the redirector over HTTP, the login form over HTTPS")


def received_by_program(pid, port):
    """Whether the program has read all that came on the open connection from the peer's
    port (an earlier connection from the port may linger closed in the table)."""
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if (int(fields[1].rsplit(":", 1)[1], 16) == 80 and
                        int(fields[2].rsplit(":", 1)[1], 16) == port and fields[3] == "01"):
                    return int(fields[4].split(":")[1], 16) == 0
    return False


def unacknowledged(s):
    """The bytes sent on the socket that the other end has not acknowledged yet."""
    return struct.unpack("i", fcntl.ioctl(s, termios.TIOCOUTQ, b"\0\0\0\0"))[0]


def case_guessing():
    """Wrong passwords from the peer's address: the first two answered at once, each further
    one after a pause that doubles from 1 s. While its sixth failure waits (8 s), the peer's
    second address 192.0.2.2, which the test gave it, fails twice and logs in, none of it kept
    waiting by that pause. Only lower bounds are timed; the second address is shown unhindered
    by all its answers coming while the sixth attempt still waits."""
    pid = program()
    guess = "action=set&name=Admin&pwd=guess"

    def failed(code, body, what):
        check(code == 200 and WRONG_PASSWORD in (text_of(body, "ErrMsg") or "") and
              login_form(body), f"{what}: {code}: {shown(body, 2000)}")

    # The pause ends on the program's 10 ms clock: a tick's rounding is allowed for.
    for n, least in enumerate([0, 0, 1, 2, 4], 1):
        start = time.monotonic()
        code, _, body = ask("/index.html", form=guess)
        took = time.monotonic() - start
        failed(code, body, f"failure {n}")
        check(took >= least - 0.02, f"failure {n}: answered after {took:.2f} s, not {least} s")
        say(f"ok: failure {n} answered after {took:.2f} s (at least {least} s)")

    form = guess.encode()
    with connect(timeout=60) as sixth:
        start = time.monotonic()
        sixth.sendall(b"POST /index.html HTTP/1.0\r\nContent-Type: application/x-www-form-"
                      b"urlencoded\r\nContent-Length: %d\r\n\r\n%s" % (len(form), form))
        port = sixth.getsockname()[1]
        wait_until(lambda: unacknowledged(sixth) == 0 and received_by_program(pid, port), 10,
                   "the program to read the sixth attempt")
        for what, form_of_other, wanted in [("failure 1", guess, 200), ("failure 2", guess, 200),
                                            ("login", "action=set&name=%s&pwd=%s" % ADMIN, 302)]:
            code, fields, body = ask("/index.html", form=form_of_other, source="192.0.2.2")
            if wanted == 200:
                failed(code, body, f"192.0.2.2, {what}")
            else:
                cookies = values(fields, "set-cookie")
                check(code == 302 and len(cookies) == 1 and KEY_COOKIE.fullmatch(cookies[0]),
                      f"192.0.2.2, {what}: {code}, cookies {cookies}")
        others_done = time.monotonic() - start
        # Whether the sixth attempt's answer had come by then.
        sixth_answered = bool(select.select([sixth], [], [], 0)[0])
        reply, took = read_until_closed(sixth, 60, "failure 6", start)
    check(reply.startswith(b"HTTP/1.1 200 ") and WRONG_PASSWORD.encode() in reply,
          f"failure 6: {shown(reply, 2000)}")
    check(took >= 8 - 0.02, f"failure 6: answered after {took:.2f} s, not 8 s")
    say(f"ok: failure 6 answered after {took:.2f} s (at least 8 s)")
    check(not sixth_answered, f"192.0.2.2 was answered {others_done:.2f} s after the sixth "
          f"attempt was sent, when that attempt had been answered ({took:.2f} s)")
    say(f"ok: 192.0.2.2 failed twice and logged in within {others_done:.2f} s, while the sixth "
        "attempt waited")


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main(argv):
    """Runs the case argv[1] against the appliance root argv[0]."""
    def set_root(root):
        global ROOT
        ROOT = root
    return frame.main(argv, CASES, __doc__, set_root, (ssl.SSLError, subprocess.SubprocessError))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
