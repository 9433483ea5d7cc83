#!/usr/bin/env python3
"""The diagnostic, update and download pages against curl: cases run in a sandbox's peer
namespace.

    info_cases.py ROOT CASE

ROOT is the appliance root as this process reaches it (the parameter file ROOT/etc/params.dat,
the flash folder ROOT/flash). PMX_PID is the program's process id. Requests go to 192.0.2.10.
Exit code 0 when the case holds; the reason otherwise.
"""
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import cases as frame  # noqa: E402
import usbctl  # noqa: E402
from cases import check, say  # noqa: E402

HOST = "192.0.2.10"
ROOT = ""
REJECTED = "Unrecognizable update file: the file is wrong or corrupted."


def curl(path, *args, timeout=20):
    """(status, headers, body) of a request to the appliance."""
    out = subprocess.run(["curl", "-s", "-m", str(timeout), "-D", "-", *args,
                          f"http://{HOST}{path}"], capture_output=True, check=False).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/1\.\d (\d+)", head)
    return (int(m.group(1)) if m else 0), head.decode("latin-1"), body


def control(line):
    """A line on the control channel; its answer, which must not be an error."""
    text = usbctl.request(ROOT, line)
    check(not text.startswith("error:"), f"{line}: {text.strip()}")
    return text


def page(path, *args):
    status, _, body = curl(path, *args)
    check(status == 200, f"{path}: status {status}")
    return body.decode("utf-8", "replace")


def params_file():
    with open(os.path.join(ROOT, "etc", "params.dat"), encoding="utf-8") as f:
        return f.read()


def case_info():
    for path in ["/info/index.html", "/info/net", "/info/usb", "/info/wlan",
                 "/maintenance/update.html", "/maintenance/updater.html"]:
        text = page(path)
        check("{" not in text.replace("{\n", ""), f"{path}: template text left: {text[:300]}")
    index = page("/info/index.html")
    check(re.search(r'id="Alivetime">\s*\d+/\d\d/\d\d<', index), "uptime on the index page")
    threads = page("/info/threads")
    for name in ("HTTPD", "UsbSrvd"):
        check(f"<td> {name} <td>" in threads, f"thread row {name}: {threads[:2000]}")
    filt = page("/info/filter")
    check("<td> 198.51.*.* <td>  IpAddr:198.51.0.0  IpMask:255.255.0.0 " in filt, filt)
    check("<td> &lt;junk&gt; <td> mismatch </tr>" in filt, filt)
    check("HTTP Port:80 is not blocked." in filt, filt)
    top = page("/info/dir")
    check("<h3>/</h3>" in top and "parent directory" not in top, top[:500])
    proc = page("/info/dir?/proc")
    check('<a href="dir?/">&lt;parent directory&gt;</a>' in proc, proc[:500])
    # The listing works by path: the program's working folder never moves.
    cwd = f"/proc/{os.environ['PMX_PID']}/cwd"
    before = os.readlink(cwd)
    seen = []

    def watch():
        for _ in range(50):
            seen.append(os.readlink(cwd))
            time.sleep(0.01)
    t = threading.Thread(target=watch)
    t.start()
    page("/info/dir?/proc/self/task")
    t.join()
    check(set(seen) == {before}, f"working folder moved: {set(seen)}")

    pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
    with open(os.path.join(ROOT, "flash", "cert_srv.pem"), "w") as f:
        f.write(pem)
    os.chmod(os.path.join(ROOT, "flash", "cert_srv.pem"), 0o644)
    with open(os.path.join(ROOT, "flash", "cert_pkey.pem"), "w") as f:
        f.write("key\n")
    os.chmod(os.path.join(ROOT, "flash", "cert_pkey.pem"), 0o600)
    fifo = os.path.join(ROOT, "flash", "button.fifo")
    if not os.path.exists(fifo):
        os.mkfifo(fifo, 0o666)
    check(page("/info/file?/flash/cert_srv.pem") == pem, "cert_srv.pem shown")
    for path in ("/flash/cert_pkey.pem", "/flash/button.fifo", "/proc/self/root/dev/zero"):
        start = time.monotonic()
        got = page("/info/file?" + path)
        check(got == "Access denied", f"{path}: {got[:100]!r}")
        check(time.monotonic() - start < 10, f"{path} answered only after a long wait")
    status, head, _ = curl("/bin/cert_self.pem")
    check(status == 200 and "filename=PMX353_certssc.crt" in head, head)

    dev = page("/info/dev?pollI=0")
    check('name="pollI" type="text" size="3" value="0"' in dev, dev[:1500])
    check(re.search(r"^ *cpuLoadPoll = 0\s*$", params_file(), re.M), "cpuLoadPoll 0 saved")
    check("Max PageSize" in dev and "<td > /flash </td>" in dev.replace("RamFS", ""), dev[-1500:])
    status, head, body = curl("/bin/cpu.bmp")
    check(status == 200 and body[:2] == b"BM", f"cpu.bmp: {status} {body[:8]!r}")
    check("filename=PMX353_cpuUsage.bmp" in head, head)


def case_downloads():
    status, head, body = curl("/bin/parameters")
    check(status == 200, f"/bin/parameters: {status}")
    check("Content-Type: application/octet-stream\r\n" in head, head)
    check("Content-disposition: attachment; filename=PMX353_parameters.txt; charset=UTF-8"
          in head, head)
    text = body.decode()
    status, head, inline = curl("/txt/parameters.txt")
    check(status == 200 and "Content-Type: text/plain" in head, head)
    check(inline.decode() == text, "the download and the inline text differ")
    lines = text.split("\r\n")
    check(re.match(r"^ \S+ += ", lines[0]), lines[0])
    secret = [line for line in lines if line.startswith(" admin_pwd ")]
    check(len(secret) == 1 and secret[0].endswith(" = ****"), f"admin_pwd shown as {secret}")
    check(" sw_features " not in text, "a volatile parameter in parameters.txt")
    hidden = page("/txt/hidden.txt")
    check(re.search(r"^ sw_features +=.* \(temporarily\)$", hidden, re.M), hidden[:800])


def case_update():
    status, _, body = curl("/maintenance/updatecheck.html", "-F", "x=1")
    check(status == 200 and REJECTED in body.decode(), f"no file: {status} {body[:300]!r}")
    junk = os.urandom(200)
    wrap = b"LBPR" + bytes(8) + (0xffffff90).to_bytes(4, "big") + bytes(112) + bytes(16)
    for what, data in (("random", junk), ("wrapping length", wrap)):
        path = "/tmp/upload.bin"
        with open(path, "wb") as f:
            f.write(data)
        status, _, body = curl("/maintenance/updatecheck.html", "-F", f"file=@{path}")
        check(status == 200 and REJECTED in body.decode(), f"{what}: {status} {body[:300]!r}")
    update = page("/maintenance/update.html")
    check('action="/maintenance/updatecheck.html"' in update, update)


def case_ssl():
    out = subprocess.run(["curl", "-sk", "-m", "20", f"https://{HOST}/security/ssl.html"],
                         capture_output=True, check=False).stdout.decode()
    check("TLSv1.3 </td><td> TLS_AES_256_GCM_SHA384" in out, out[-1500:])
    plain = page("/security/ssl.html")
    check('id="CipherInfo"><td></td></td>' in plain, plain[-1500:])
    out = subprocess.run(["curl", "-sk", "-m", "20", f"https://{HOST}/security/details.html"],
                         capture_output=True, check=False).stdout.decode()
    check("<td>TLSv1.3+TLS_AES_256_GCM_SHA384</td>" in out,
          "TLSv1.3 ciphers: " + " ".join(re.findall(r"<td>TLSv1\.3[^<]*</td>", out)))
    facts = out[out.find('id="EncLevel"'):out.find("</table>")]
    check(re.search(r'id="SSLEAY_VERSION">3\.0\.\d+, ', out), facts)
    check("TLSv1.3, TLS_AES_256_GCM_SHA384, Kx=" in out, facts)


def openssl(*args):
    out = subprocess.run(["openssl", *args], capture_output=True, check=False)
    check(out.returncode == 0, f"openssl {args}: {out.stderr.decode()}")
    return out.stdout.decode()


def case_ca():
    work = tempfile.mkdtemp()
    root_key, root_pem = os.path.join(work, "root.key"), os.path.join(work, "root.pem")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", root_key, "-out",
            root_pem, "-days", "30", "-subj", "/CN=Desk <Root>")
    sub_key, sub_csr = os.path.join(work, "sub.key"), os.path.join(work, "sub.csr")
    sub_pem = os.path.join(work, "sub.pem")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", sub_key, "-out", sub_csr,
            "-subj", "/CN=Desk Sub")
    openssl("x509", "-req", "-in", sub_csr, "-CA", root_pem, "-CAkey", root_key,
            "-CAcreateserial", "-out", sub_pem, "-days", "30")
    root_hash = openssl("x509", "-noout", "-subject_hash", "-in", root_pem).strip()
    for pem, cn in ((root_pem, "Desk &lt;Root&gt;"), (sub_pem, "Desk Sub")):
        status, _, body = curl("/security/certcastore.cgi", "-F", f"file=@{pem}")
        check(status == 200 and f'id="certca_cn">{cn}<' in body.decode(),
              f"upload {pem}: {status} {body[-800:]!r}")
    flash = os.path.join(ROOT, "flash")
    check(os.path.exists(os.path.join(flash, root_hash + ".0")), f"no {root_hash}.0")
    auth = page("/security/authentication.html")
    options = re.findall(r"<option[^>]*>[^<]*</option>", auth)
    check(len(options) == 2 and "selected" in options[0] and ">---<" in options[0] and
          "Desk &lt;Root&gt;" in options[1], f"root choice: {options}")
    page("/security/authentication.html", "-d", f"EAProot={root_hash}.0")
    link = os.path.join(flash, "cert_root.pem")
    check(os.path.islink(link) and os.readlink(link).endswith(root_hash + ".0"), "root link")
    # With a root chosen the list offers no root ("---") first; choosing it removes the link
    # and says so.
    auth = page("/security/authentication.html")
    options = re.findall(r"<option[^>]*>[^<]*</option>", auth)
    check(len(options) == 2 and options[0] == '<option value="">---</option>' and
          "selected" in options[1], f"root choice with a root: {options}")
    auth = page("/security/authentication.html", "-d", "action=set&EAProot=")
    check(not os.path.lexists(link), "the root link stayed after choosing none")
    check('<p class="headinfo">No root certificate is in use.</p>' in auth, auth[:1500])
    page("/security/authentication.html", "-d", f"EAProot={root_hash}.0")
    check(os.path.islink(link), "root link again")
    listing = page("/security/certificate.html")
    check("Desk &lt;Root&gt;" in listing and "Desk Sub" in listing, listing[-2000:])
    check("<tr><td>1</td>" in listing and "<tr><td>3</td>" not in listing, listing[-2000:])
    # The chosen root links to the page where it is chosen; the other CA is no root.
    check(len(re.findall(r'<a href="\./authentication(_[a-z]{2})?\.html"> EAP </a>', listing)) == 1 and
          "&radic;" not in listing, listing[-2000:])
    shown = page(f"/security/showca.html?name={root_hash}&no=1")
    check("CA certificate 1 (root certificate)" in shown and "Desk &lt;Root&gt;" in shown,
          shown[-1500:])
    # Names that are not hash names touch and show nothing.
    decoy = os.path.join(ROOT, "etc", "decoy.0")
    with open(root_pem, "rb") as f, open(decoy, "wb") as out:
        out.write(f.read())
    page("/security/certificate.html?delete_ca=../etc/decoy")
    check(os.path.exists(decoy), "delete_ca removed a file outside the store")
    shown = page("/security/showca.html?name=../etc/decoy&no=1")
    check("Unable to open certificate" in shown, shown[-800:])
    page(f"/security/certificate.html?delete_ca={root_hash}")
    check(not os.path.exists(os.path.join(flash, root_hash + ".0")), "CA not deleted")
    check(not os.path.lexists(link), "root link kept after its CA was deleted")
    code = subprocess.run(["curl", "-sk", "-m", "20", "-o", "/dev/null", "-w", "%{http_code}",
                           f"https://{HOST}/security/certificate.html?delete_cert=1"],
                          capture_output=True, check=False).stdout.decode()
    check(code == "500", f"delete_cert over HTTPS: {code}")
    status, _, _ = curl("/security/certificate.html?delete_cert=1")
    check(status == 200, f"delete_cert over HTTP: {status}")
    check(not os.path.exists(os.path.join(flash, "cert_srv.pem")), "generated certificate kept")
    status, _, body = curl("/security/certcastore.cgi", "-F", f"file=@{sub_key}")
    check("The certificate could not be installed." in body.decode(), body[:300])
    with open(sub_pem, "rb") as f, open(os.path.join(flash, "cert_mime.pem"), "wb") as out:
        out.write(f.read())
    page("/info/cleancerts")
    left = [n for n in os.listdir(flash) if n.startswith("cert_")]
    check(not left, f"left after cleancerts: {left}")


BUSY = "The certificate is being generated."


def generator_idle():
    """Waits until no generation runs (the program makes its own pair at its first start)."""
    for _ in range(600):
        if BUSY not in page("/security/certgen.cgi"):
            return
        time.sleep(0.2)
    check(False, "the generator is still busy after two minutes")


def flash(name):
    return os.path.join(ROOT, "flash", name)


def subject_and_bits(pem):
    text = openssl("x509", "-noout", "-subject", "-text", "-in", pem)
    bits = re.search(r"Public-Key: \((\d+) bit\)", text)
    return text.splitlines()[0], int(bits.group(1)) if bits else 0


SUBJECT_FIELDS = ["-d", "self_on=DeskWorks", "-d", "self_ln=Harbour", "-d", "self_ctry=DE"]
DATES = ["-d", "self_syear=2024", "-d", "self_smon=2", "-d", "self_sday=29",
         "-d", "self_eyear=2034", "-d", "self_emon=2", "-d", "self_eday=28"]


def generate(cn, *extra):
    """A self-signed certificate through certgen.cgi; the subject line and key size of
    /bin/cert_self.pem once the generator is done."""
    generator_idle()
    text = page("/security/certgen.cgi", "-d", f"self_cn={cn}", *SUBJECT_FIELDS, *DATES,
                "-d", "sub_cert=1", *extra)
    check("Starting to generate a new certificate." in text, text[-800:])
    generator_idle()
    status, _, body = curl("/bin/cert_self.pem")
    check(status == 200 and body.startswith(b"-----BEGIN CERTIFICATE-----"), body[:200])
    pem = os.path.join(tempfile.mkdtemp(), "self.pem")
    with open(pem, "wb") as f:
        f.write(body)
    return subject_and_bits(pem)


def case_certgen():
    """Self-signed certificates and a signing request through the generation pages; the
    certificate a CA issues for the request, installed."""
    subject, bits = generate("desk7")
    check("CN = desk7" in subject and "O = DeskWorks" in subject and bits == 2048, (subject, bits))
    shown = page("/security/showcert.html")
    check('id="certself_cn">desk7<' in shown, shown[-1200:])
    # A key size outside the four offered ones generates the default size.
    subject, bits = generate("desk8", "-d", "RSAbits=100000")
    check("CN = desk8" in subject and bits == 2048, (subject, bits))
    # A form without a required field starts nothing.
    text = page("/security/certgen.cgi", "-d", "self_cn=desk9", *DATES, "-d", "sub_cert=1")
    check("One ore more required fields have not been completed" in text, text[-800:])
    check("sscert" in text, "no way back to the form: " + text[:800])
    # While a generation runs (held before its key until released), a second start is refused.
    generator_idle()
    control("cert hold")
    try:
        page("/security/certgen.cgi", "-d", "self_cn=desk10", *SUBJECT_FIELDS, *DATES,
             "-d", "sub_cert=1", "-d", "RSAbits=4096")
        text = page("/security/certgen.cgi", "-d", "self_cn=other", *SUBJECT_FIELDS, *DATES,
                    "-d", "sub_cert=1")
        check(BUSY in text, text[-800:])
    finally:
        control("cert release")
    generator_idle()
    subject, bits = generate("desk11", "-d", "RSAbits=4096")
    check("CN = desk11" in subject and bits == 4096, (subject, bits))

    # The signing request: its page, its download, its signature.
    generator_idle()
    text = page("/security/certreq.cgi", "-d", "self_cn=desk-req", *SUBJECT_FIELDS,
                "-d", "self_mail=ops@example.org", "-d", "sub_req=1")
    check("Starting to generate a new certificate." in text, text[-800:])
    generator_idle()
    shown = page("/security/showrequ.html")
    check('id="certrequ_cn">desk-req<' in shown and "BEGIN CERTIFICATE REQUEST" in shown,
          shown[-1500:])
    status, _, csr_body = curl("/bin/cert_req.pem")
    work = tempfile.mkdtemp()
    csr = os.path.join(work, "req.pem")
    with open(csr, "wb") as f:
        f.write(csr_body)
    out = subprocess.run(["openssl", "req", "-verify", "-noout", "-in", csr],
                         capture_output=True, check=False)
    check(out.returncode == 0 and b"verif" in (out.stdout + out.stderr).lower(),
          (out.stdout + out.stderr).decode())
    ca_key, ca_pem = os.path.join(work, "ca.key"), os.path.join(work, "ca.pem")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem,
            "-days", "30", "-subj", "/CN=Desk Signing CA")
    issued = os.path.join(work, "issued.pem")
    openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
            "-out", issued, "-days", "30")
    # A certificate for another key does not pair with the request's key.
    stranger = os.path.join(work, "stranger.pem")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", os.path.join(work, "s.key"),
            "-out", stranger, "-days", "30", "-subj", "/CN=Stranger")
    status, _, body = curl("/security/certdstore.cgi", "-F", f"file=@{stranger}")
    check("The certificate could not be installed." in body.decode(), body[:400])
    check(not os.path.exists(flash("cert_fsrv.pem")) and not os.path.exists(flash("cert_rcert.pem")),
          "a certificate of another key was kept")
    status, _, body = curl("/security/certdstore.cgi", "-F", f"file=@{issued}")
    text = body.decode()
    check(status == 200 and 'id="certClPub_cn">desk-req<' in text, text[-1200:])
    check(os.stat(flash("cert_fpkey.pem")).st_mode & 0o777 == 0o600, "imported key mode")
    check(os.path.exists(flash("cert_fsrv.pem")), "issued certificate not installed")
    listing = page("/security/certificate.html")
    for link in ("/security/showcert.html", "/security/showforg.html", "/security/showrequ.html"):
        check(f'href="{link}"' in listing, f"no link to {link}")


def pkcs12_file(work, name, cn, phrase, *options):
    key, pem = os.path.join(work, name + ".key"), os.path.join(work, name + ".pem")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", pem,
            "-days", "30", "-subj", f"/CN={cn}")
    p12 = os.path.join(work, name + ".p12")
    openssl("pkcs12", "-export", *options, "-inkey", key, "-in", pem, "-out", p12,
            "-passout", f"pass:{phrase}")
    return p12


def case_pkcs12():
    """PKCS#12 files through the form's order (file, then pass phrase): the right phrase
    installs and shows the pair, a wrong one changes no file; the show pages of missing
    certificates are server errors."""
    for path in ("/security/showforg.html", "/security/showmime.html", "/security/showrequ.html"):
        status, _, _ = curl(path)
        check(status == 500, f"{path} without its certificate: {status}")
    work = tempfile.mkdtemp()
    installed = {}
    for name, options in (("modern", ()), ("legacy", ("-legacy",))):
        p12 = pkcs12_file(work, name, f"Desk {name}", "s3cret phrase", *options)
        status, _, body = curl("/security/certpstore.cgi", "-F", f"file=@{p12}",
                               "-F", "phrase=s3cret phrase")
        text = body.decode()
        check(status == 200 and f'id="certClPub_cn">Desk {name}<' in text, f"{name}: {text[-1200:]}")
        installed = {n: open(flash(n), "rb").read() for n in ("cert_fpkey.pem", "cert_fsrv.pem")}
    check(os.stat(flash("cert_fpkey.pem")).st_mode & 0o777 == 0o600, "imported key mode")
    p12 = pkcs12_file(work, "other", "Desk other", "right")
    status, _, body = curl("/security/certpstore.cgi", "-F", f"file=@{p12}", "-F", "phrase=wrong")
    check("The certificate could not be installed." in body.decode(), body[:400])
    now = {n: open(flash(n), "rb").read() for n in installed}
    check(now == installed, "a wrong pass phrase changed the imported pair")
    shown = page("/security/showforg.html")
    check('id="certClPub_cn">Desk legacy<' in shown, shown[-1200:])
    # The pair stays the one in use.
    out = subprocess.run(["openssl", "s_client", "-connect", f"{HOST}:443"], input=b"",
                         capture_output=True, check=False, timeout=30).stdout.decode()
    check("CN = Desk legacy" in out or "CN=Desk legacy" in out, out[:800])


CASES = {"certgen": case_certgen, "pkcs12": case_pkcs12, "ca": case_ca, "ssl": case_ssl, "info": case_info, "downloads": case_downloads, "update": case_update}


def set_root(root):
    global ROOT
    ROOT = root


if __name__ == "__main__":
    sys.exit(frame.main(sys.argv[1:], CASES, __doc__, set_root))
