#!/usr/bin/env python3
"""Certificates of the program: cases run in a sandbox's peer namespace.

    python3 cert_cases.py ROOT CASE

ROOT is the appliance root as this process reaches it; the instance has no pair of its own, so
the program makes the default one at its first start. The control channel (ROOT/sim/usb.sock)
stands in for the certificate pages and the mail client: cert, pkcs12, smime and param. The
environment names the instance: PMX_SANDBOX (tools/sandbox), PMX_NAME, PMX_DIR (the instance
folder with pmx.err) and PMX_PROGRAM. openssl(1) makes the PKCS#12 files and reads, verifies,
decrypts and connects. Exit code 0 when the case holds; the reason otherwise.
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import cases as frame  # noqa: E402
from cases import check, say  # noqa: E402
import peer  # noqa: E402
from peer import control, env, wait_until  # noqa: E402

STATIC = "ip_addr = 192.0.2.10\nip_mask = 255.255.255.0\nip_gate = 192.0.2.1\nntp_server = 192.0.2.1\n"
# Product 353: hw_project 278, 2020, month 6, serial_no 35301, default_name PMX353.
SERIAL = "serial=02782020063301"
SUBJECT = ("subject=C = DE, ST = Germany, L = Hamburg, O = Kor GmbH, CN = PMX353, "
           "emailAddress = support@kor-gmbh.example")
KEY, CERT = "/flash/cert_pkey.pem", "/flash/cert_srv.pem"
IMPORTED_KEY, IMPORTED = "/flash/cert_fpkey.pem", "/flash/cert_fsrv.pem"


def at(path):
    return os.path.join(peer.ROOT, path.lstrip("/"))


def run(*args, stdin=None):
    """(exit status, standard output and error) of a command."""
    p = subprocess.run(args, input=stdin, capture_output=True, timeout=60)
    return p.returncode, (p.stdout + p.stderr).decode(errors="replace")


def openssl(*args):
    return run("openssl", *args)[1]


def slurp(path):
    with open(at(path), "rb") as f:
        return f.read()


def mode(path):
    return os.stat(at(path)).st_mode & 0o777


def pubkey_of_key(path):
    return openssl("pkey", "-in", at(path), "-pubout")


def pubkey_of_cert(path):
    return openssl("x509", "-in", at(path), "-noout", "-pubkey")


def fingerprint(path):
    return openssl("x509", "-in", at(path), "-noout", "-fingerprint", "-sha256").strip()


def state():
    return control("cert state").strip()


def start_program():
    with open(at("/etc/params.dat"), "w") as f:
        f.write(STATIC)
    subprocess.run([env("PMX_SANDBOX"), "start", env("PMX_NAME"), "--starts", "1",
                    "--program", env("PMX_PROGRAM")], check=True)
    wait_until(lambda: peer.param("ip_setby") is not None, 30, "control channel")


def generated():
    """Waits for the generator's state 4."""
    wait_until(lambda: state() == "4", 120, "generator state 4")


def errors():
    with open(os.path.join(env("PMX_DIR"), "pmx.err"), errors="replace") as f:
        return f.read()


def same(got, want, what):
    check(got == want, f"{what}: {got!r}, not {want!r}")
    say(f"ok: {what}")


# ---------------------------------------------------------------- the first start

def case_first_start():
    """The default pair: modes, serial, subject, validity, identifiers, self-verification, the
    key's check, and the TLS port serving it."""
    check(not os.path.exists(at(KEY)), "a key before the first start")
    start_program()
    generated()
    check(b"BEGIN PRIVATE KEY" in slurp(KEY), "the key is no PKCS#8 key")
    same(mode(KEY), 0o600, "key mode")
    same(mode(CERT), 0o644, "certificate mode")
    x509 = lambda *a: openssl("x509", "-in", at(CERT), "-noout", *a).strip()  # noqa: E731
    same(x509("-serial"), SERIAL, "serial")
    same(x509("-subject"), SUBJECT, "subject")
    same(x509("-startdate", "-enddate"),
         "notBefore=Jun  1 00:00:00 2020 GMT\nnotAfter=Jun  1 00:00:00 2022 GMT", "validity")
    ids = x509("-ext", "subjectKeyIdentifier,authorityKeyIdentifier").splitlines()
    values = [line.strip() for line in ids if not line.startswith("X509v3")]
    check(len(values) == 2 and values[0] == values[1].replace("keyid:", ""), f"SKI and AKI: {ids}")
    say("ok: SKI equals AKI")
    verified = openssl("verify", "-no_check_time", "-CAfile", at(CERT), at(CERT))
    check(verified.strip().endswith(": OK"), f"verify: {verified}")
    check("Key is valid" in openssl("pkey", "-in", at(KEY), "-check", "-noout"), "pkey -check")
    same(pubkey_of_key(KEY), pubkey_of_cert(CERT), "the key of the certificate")
    def served():
        return run("openssl", "s_client", "-connect", "192.0.2.10:9443", stdin=b"")[1]
    # The USB server listens once its task runs.
    text = wait_until(lambda: (lambda t: t if "-----END CERTIFICATE-----" in t else None)(served()),
                      30, "a TLS handshake on 9443")
    begin, end = text.find("-----BEGIN CERTIFICATE-----"), text.find("-----END CERTIFICATE-----")
    check(begin >= 0 and end > begin, f"s_client: {text[-800:]}")
    _, shown = run("openssl", "x509", "-noout", "-fingerprint", "-sha256",
                   stdin=text[begin:end + 25].encode())
    same(shown.strip(), fingerprint(CERT), "the TLS port's certificate")


# ---------------------------------------------------------------- requests and refusals

def case_request():
    """A signing request through the trigger, a refused date, and a failed key that keeps the
    generated pair as it was."""
    start_program()
    generated()
    pair = slurp(KEY), slurp(CERT)
    with open(at("/flash/cert_rcert.pem"), "w") as f:
        f.write("the certificate issued for the last request\n")
    same(control("cert req cn=host.example on=Org ln=City ctry=DE "
                 "san=host.example,10.1.2.3,,fe80::1,10.1.2.255").strip(), "1", "cert req")
    generated()
    check(not os.path.exists(at("/flash/cert_rcert.pem")), "cert_rcert.pem stayed")
    request = ("req", "-in", at("/flash/cert_req.pem"), "-noout")
    check("verify OK" in openssl(*request, "-verify"), "req -verify")
    check("DNS:host.example, IP Address:10.1.2.3, IP Address:FE80:0:0:0:0:0:0:1, DNS:10.1.2.255"
          in openssl(*request, "-text"), "the request's alternative names")
    same(openssl(*request, "-pubkey"), pubkey_of_key("/flash/cert_rpriv.pem"), "the request's key")
    same(mode("/flash/cert_rpriv.pem"), 0o600, "request key mode")
    same(mode("/flash/cert_req.pem"), 0o644, "request mode")
    same((slurp(KEY), slurp(CERT)), pair, "the generated pair beside a request")
    subject = "cn=h on=O ln=L ctry=DE"
    same(control(f"cert self {subject} syear=2023 smon=2 sday=29 eyear=2025 emon=1 eday=1").strip(),
         "0", "cert self from 2023-02-29")
    same(control(f"cert self {subject} syear=2024 smon=1 sday=1 eyear=2025 emon=1 eday=1 "
                 "bits=100").strip(), "1", "cert self with 100 bits")
    generated()
    check("no RSA key of 100 bits" in errors(), "no word of the failed key")
    same((slurp(KEY), slurp(CERT)), pair, "the pair after a failed key")


# ---------------------------------------------------------------- PKCS#12

def make_pair(folder, name):
    base = os.path.join(folder, name)
    status, out = run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".key",
                      "-out", base + ".crt", "-subj", f"/CN={name}.example", "-days", "30")
    check(status == 0, out)
    return base


def export(base, out, *options):
    status, text = run("openssl", "pkcs12", "-export", *options, "-passout", "pass:secret", "-out", out)
    check(status == 0, text)


def material():
    """Pairs a, b and c with their PKCS#12 files under the root's /tmp."""
    folder = at("/tmp/p12")
    os.makedirs(folder, exist_ok=True)
    a, b, c = (make_pair(folder, n) for n in "abc")
    export(a, a + ".p12", "-inkey", a + ".key", "-in", a + ".crt")
    export(b, b + "-legacy.p12", "-legacy", "-inkey", b + ".key", "-in", b + ".crt")
    export(c, c + "-keyonly.p12", "-nocerts", "-inkey", c + ".key")
    with open(a + ".p12", "rb") as f:
        whole = f.read()
    with open(a + "-short.p12", "wb") as f:
        f.write(whole[:len(whole) // 2])
    return folder


def imported_is(base, what):
    same(fingerprint(IMPORTED), openssl("x509", "-in", base + ".crt", "-noout", "-fingerprint",
                                        "-sha256").strip(), f"{what}: certificate")
    same(pubkey_of_key(IMPORTED_KEY), openssl("pkey", "-in", base + ".key", "-pubout"), f"{what}: key")


def case_pkcs12():
    """Imports of current and legacy files; a wrong pass phrase and a truncated file leave both
    files byte for byte; a key-only file installs the key."""
    start_program()
    generated()
    folder = material()
    same(control("pkcs12 /tmp/p12/a.p12 secret").strip(), "1", "import")
    imported_is(os.path.join(folder, "a"), "import")
    same((mode(IMPORTED_KEY), mode(IMPORTED)), (0o600, 0o600), "imported modes")
    same(control("pkcs12 /tmp/p12/b-legacy.p12 secret").strip(), "1", "legacy import")
    imported_is(os.path.join(folder, "b"), "legacy import")
    pair = slurp(IMPORTED_KEY), slurp(IMPORTED)
    for file, passphrase, message in [("b-legacy.p12", "wrong", "Error parsing PKCS#12 file"),
                                      ("a-short.p12", "secret", "Error reading PKCS#12 file")]:
        same(control(f"pkcs12 /tmp/p12/{file} {passphrase}").strip(), "0", f"{file} {passphrase}")
        wait_until(lambda: message in errors(), 5, message)
        same((slurp(IMPORTED_KEY), slurp(IMPORTED)), pair, f"the pair after {file} {passphrase}")
    same(control("pkcs12 /tmp/p12/c-keyonly.p12 secret").strip(), "1", "key-only import")
    same(pubkey_of_key(IMPORTED_KEY), openssl("pkey", "-in", os.path.join(folder, "c.key"), "-pubout"),
         "the key-only file's key")


# ---------------------------------------------------------------- S/MIME

def body_of(size):
    lines, n = [], 0
    while n < size:
        line = f"Line {len(lines)} of the status report.\r\n"
        lines.append(line)
        n += len(line)
    return "".join(lines).encode()


def wrap(body, name):
    """smimeWrap as the mail client calls it, on body: the message, or None for 0."""
    with open(at(f"/tmp/{name}.txt"), "wb") as f:
        f.write(body)
    result = control(f"smime /tmp/{name}.txt /tmp/{name}.eml").strip()
    return slurp(f"/tmp/{name}.eml") if result == "1" else None


def verify(name, ca, *more):
    return run("openssl", "smime", "-verify", "-no_check_time", "-CAfile", ca, "-text", "-in",
               at(f"/tmp/{name}.eml"), "-out", at(f"/tmp/{name}.out"), *more)


def case_smime():
    """Signed with the generated pair, then with the imported one; without the signer's
    certificate; encrypted to cert_mime.pem; and the refusals."""
    start_program()
    generated()
    body = body_of(200 * 1024)
    check(wrap(body, "generated") is not None, "smime with the generated pair")
    status, out = verify("generated", at(CERT))
    check(status == 0 and "Verification successful" in out, f"verify: {out}")
    same(slurp("/tmp/generated.out"), body, "the signed body")
    folder = material()
    control("pkcs12 /tmp/p12/a.p12 secret")
    a_crt = os.path.join(folder, "a.crt")
    check(wrap(body, "imported") is not None, "smime with the imported pair")
    status, out = verify("imported", a_crt)
    check(status == 0 and "Verification successful" in out, f"verify with the imported: {out}")
    control("param smtp_attpkey=off")
    check(wrap(body, "bare") is not None, "smime without the certificate")
    status, out = verify("bare", a_crt)
    check(status != 0 and "signer certificate not found" in out, f"verify without -certfile: {out}")
    status, out = verify("bare", a_crt, "-certfile", a_crt)
    check(status == 0 and "Verification successful" in out, f"verify with -certfile: {out}")
    say("ok: without the signer's certificate")
    control("param smtp_attpkey=on")
    control("param smtp_encrypt=on")
    same(wrap(body, "nomime"), None, "encryption without cert_mime.pem")
    with open(os.path.join(folder, "b.crt"), "rb") as src, open(at("/flash/cert_mime.pem"), "wb") as dst:
        dst.write(src.read())
    check(wrap(body, "secret") is not None, "smime encrypted")
    status, out = run("openssl", "smime", "-decrypt", "-recip", os.path.join(folder, "b.crt"),
                      "-inkey", os.path.join(folder, "b.key"), "-in", at("/tmp/secret.eml"),
                      "-out", at("/tmp/secret.out"))
    check(status == 0, f"decrypt: {out}")
    plain = slurp("/tmp/secret.out")
    same(plain[plain.find(b"\r\n\r\n") + 4:], body, "the decrypted body")
    check("des-ede3-cbc" in openssl("cms", "-cmsout", "-print", "-in", at("/tmp/secret.eml")),
          "the cipher is not named des-ede3-cbc")
    control("param smtp_encrypt=off")
    same(wrap(body_of(1024 * 1024 - 2000), "large"), None, "a message of 1 MiB")
    for path in (KEY, CERT, IMPORTED_KEY, IMPORTED):
        os.unlink(at(path))
    same(wrap(body, "nopair"), None, "no pair at all")


CASES = {name[5:]: f for name, f in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    sys.exit(frame.main(sys.argv[1:], CASES, __doc__, peer.set_root))
