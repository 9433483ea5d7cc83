#!/usr/bin/env python3
"""EAP-TLS and PEAP end to end on the wired port: supp-harness in one namespace of tools/eap-rig,
the authenticator and FreeRADIUS (on the rig's test CA) in the other. A TLS login whose dump
shows TLS 1.2, a session id made of both randoms of the capture and an MSK equal to the MPPE
keys of the Accept, then the authenticator's re-authentication resuming the session; encrypted
keys with and without their password; PEAP with MSCHAPv2 and GTC inside, forced version 1, a
required crypto binding, and a wrong password retried, refused again, then replaced; TTLS with PAP, CHAP, MS-CHAP, MS-CHAPv2,
inner EAP-MSCHAPv2 and inner EAP-MD5; the server certificate checks (hash, CA, no CA, domain,
alternative subject and subject rules); small fragments with the TLS length; the external certificate
check answered over the control socket; "GET tls_library"; the operator's answers (an encrypted
key's password over CTRL-RSP or set in the network before a reassociation, TTLS inner
EAP-MSCHAPv2 retried after error 691 with the new password); the rig's own PKI kept from one run
to the next (a server certificate's hash and a client certificate taken from it). Needs root
(namespaces).

    eap_tls_cases.py HARNESS [GROUP...]         the cases of the groups (tls, keys, certs, names,
                                                peap, peap-more, ttls, frag, answers, pki), all
                                                without any
    eap_tls_cases.py --inside GROUP HARNESS WORK (run by the rig in the supplicant's namespace)
"""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import eap_wired_cases as wired  # noqa: E402

RIG = wired.RIG
failures = []

CONFIG = """ap_scan=0
network={
\tkey_mgmt=IEEE8021X
\teapol_flags=0
%s}
"""

TLS = ['eap=TLS', 'identity="user@example.org"', 'ca_cert="@PKI@/ca.pem"', 'client_cert="@PKI@/client.pem"',
       'private_key="@PKI@/client.key"']
PEAP = ['eap=PEAP', 'identity="testuser"', 'password="testpass"', 'ca_cert="@PKI@/ca.pem"']
TTLS = ['eap=TTLS', 'identity="testuser"', 'password="testpass"', 'ca_cert="@PKI@/ca.pem"']
TESTPASS_NT_HASH = "35ccba9168b1d5ca6093b4b7d56c619b"  # MD4 of "testpass" in UTF-16LE
WITHOUT_CA = [line for line in TLS if not line.startswith("ca_cert")]

# The end a plan waits for: connected, failed, or a credential asked for.
END = "CTRL-EVENT-CONNECTED|CTRL-EVENT-EAP-FAILURE|CTRL-REQ-"


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what, flush=True)


# ---------------------------------------------------------------------------------------------
# Inside the supplicant's namespace: one harness after the other, each with its own plan

def run_plan(plan, h, sock, auth_log, auth_pid, work):
    dumps, replies = [], []
    if plan == "reauth":
        if h.wait("CTRL-EVENT-CONNECTED", 90):
            dumps.append(h.dump())
            replies.append(wired.supctl(sock, "GET tls_library"))
            os.kill(auth_pid, signal.SIGUSR1)
            h.wait("CTRL-EVENT-EAP-SUCCESS", 90)
            wired.wait_file(auth_log, "^ACCESS-ACCEPT", 2, 30)
            dumps.append(h.dump())
    elif plan == "passphrase":
        h.wait("CTRL-REQ-PASSPHRASE-0:", 90)
        time.sleep(3)
    elif plan in ("ext-good", "ext-bad"):
        if h.wait("CTRL-REQ-EXT_CERT_CHECK-0:", 90):
            replies.append(wired.supctl(sock, "CTRL-RSP-EXT_CERT_CHECK-0:" + plan[4:]))
            if h.wait("CTRL-EVENT-CONNECTED|CTRL-EVENT-EAP-FAILURE", 90):
                dumps.append(h.dump())
    elif plan in ("answer", "set-passphrase"):
        # Each credential asked for is answered right (with set-passphrase the key's password
        # goes into the network instead, and the interface reassociates), until connected.
        end = time.monotonic() + 60
        while time.monotonic() < end:
            line = h.wait("CTRL-EVENT-CONNECTED|CTRL-REQ-", end - time.monotonic())
            m = line and re.search(r"CTRL-REQ-(IDENTITY|PASSWORD|PASSPHRASE)-(\d+):", line)
            if not m:
                break
            if plan == "set-passphrase":
                replies.append(wired.supctl(sock, 'SET_NETWORK %s private_key_passwd "whatever"' % m.group(2),
                                            "REASSOCIATE"))
            else:
                value = {"IDENTITY": "testuser", "PASSWORD": "testpass", "PASSPHRASE": "whatever"}[m.group(1)]
                replies.append(wired.supctl(sock, "CTRL-RSP-%s-%s:%s" % (m.group(1), m.group(2), value)))
        if line and "CTRL-EVENT-CONNECTED" in line:
            dumps.append(h.dump())
    elif plan == "retry":
        # The password asked for after a failure the server lets the peer retry is given again
        # as it stands until the server has refused it twice, then the right one, until the
        # login ends. The identity asked for with it stays as it is: an answer to it would
        # already send the held request again with the password of the moment.
        end = time.monotonic() + 60
        refused = 0
        while time.monotonic() < end:
            line = h.wait(END + r"|\(retry allowed, error 691\)", end - time.monotonic())
            if line and "error 691" in line:
                refused += 1
                continue
            m = line and re.search(r"CTRL-REQ-(IDENTITY|PASSWORD)-(\d+):", line)
            if not m:
                break
            if m.group(1) == "PASSWORD":
                value = "wrongpass" if refused < 2 else "testpass"
                replies.append(wired.supctl(sock, "CTRL-RSP-PASSWORD-%s:%s" % (m.group(2), value)))
        if line and "CTRL-EVENT-CONNECTED" in line:
            dumps.append(h.dump())
    else:
        line = h.wait(END, 90)
        if line and "CTRL-EVENT-CONNECTED" in line:
            dumps.append(h.dump())
        else:
            time.sleep(1)
    return dumps, replies


def inside(group, harness, work):
    auth_log = os.path.join(work, "rig", "auth.log")
    with open(os.path.join(work, "rig", "auth.pid")) as f:
        auth_pid = int(f.read())
    with open(os.path.join(work, group + ".json")) as f:
        cases = json.load(f)
    for name, plan in cases:
        case_dir = os.path.join(work, name)
        ctrl_dir = os.path.join(case_dir, "ctrl.d")
        with open(auth_log) as f:
            before = f.read()
        h = wired.Harness(harness, os.path.join(case_dir, "supp.conf"), os.path.join(case_dir, "harness.out"),
                          ctrl_dir)
        try:
            dumps, replies = run_plan(plan, h, os.path.join(ctrl_dir, "eth0"), auth_log, auth_pid, case_dir)
        finally:
            h.stop()
        time.sleep(0.5)
        with open(auth_log) as f:
            after = f.read()
        for file, parts in (("dumps", dumps), ("replies", replies), ("auth", [after[len(before):]])):
            with open(os.path.join(case_dir, file), "w") as f:
                f.write("\f".join(parts))
    return 0


# ---------------------------------------------------------------------------------------------
# Outside: the rig around each group, then the checks

def run_group(base, harness, pki, group, cases, pcap=False, rig_args=(), folder=None):
    """cases: (name, network lines, plan); rig_args go to `eap-rig wired`. Without pki the rig
    uses its own default PKI. The group runs in base/folder (default: the group's name), which
    later groups may share with their own case names. Returns {name: (lines, dumps, replies,
    auth log part)} and the group's capture and FreeRADIUS log."""
    work = os.path.join(base, folder or group)
    os.makedirs(work, exist_ok=True)
    certs = pki or rig_pki(work)
    for name, lines, _ in cases:
        os.makedirs(os.path.join(work, name))
        with open(os.path.join(work, name, "supp.conf"), "w") as f:
            f.write(CONFIG % "".join("\t%s\n" % line.replace("@PKI@", certs) for line in lines))
    with open(os.path.join(work, group + ".json"), "w") as f:
        json.dump([(name, plan) for name, _, plan in cases], f)
    rig = [sys.executable, RIG, "wired", "--dir", os.path.join(work, "rig")] + (["--certs", pki] if pki else [])
    if pcap:
        rig += ["--pcap", os.path.join(work, "auth.pcap")]
    rig += list(rig_args) + ["--", sys.executable, os.path.abspath(__file__), "--inside", group, harness, work]
    subprocess.run(rig, timeout=900)

    def read(*path):
        try:
            with open(os.path.join(work, *path), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""
    results = {name: (read(name, "harness.out"), read(name, "dumps").split("\f"), read(name, "replies").split("\f"),
                      read(name, "auth")) for name, _, _ in cases}
    frames = ""
    if pcap:
        frames = subprocess.run(["tcpdump", "-r", os.path.join(work, "auth.pcap"), "-nn", "-e", "-x"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    return results, frames, read("rig", "radius.log")


def rig_pki(work):
    """The rig's default PKI of a group's folder."""
    return os.path.join(work, "rig", "raddb", "test-ca")


def eap_tls_frames(frames):
    """(EAP code, flags, TLS payload) of each EAP-TLS packet of the capture up to the first
    EAP-Success, in order."""
    out = []
    for _, h in wired.hexdump(frames):
        data = bytes.fromhex(h)
        if len(data) < 8 or data[1] != 0:
            continue
        eap = data[4:4 + int.from_bytes(data[6:8], "big")]
        if eap[0] == 3:
            break
        if len(eap) < 6 or eap[4] != 13:
            continue
        start = 10 if eap[5] & 0x80 else 6
        out.append((eap[0], eap[5], eap[start:]))
    return out


def hello_random(stream, kind):
    """The random of the hello handshake message that opens a TLS stream, or None."""
    if len(stream) < 43 or stream[0] != 22 or stream[5] != kind:
        return None
    return stream[11:43]


def accept_keys(log):
    """recv ‖ send of each ACCESS-ACCEPT line with MPPE keys, in hex."""
    return [m.group(1) + m.group(2) for m in re.finditer(r"^ACCESS-ACCEPT \S+ \S+ recv=(\w+) send=(\w+)$", log, re.M)]


def dump_value(dump, name):
    m = re.search("^%s=(.*)$" % re.escape(name), dump, re.M)
    return m.group(1) if m else None


def msk_is_mppe(what, dump, auth, radius_log, index=0):
    keys = accept_keys(auth)
    msk = dump_value(dump, "msk")
    ok = len(keys) > index and msk == keys[index] and len(msk) == 128
    if ok:
        ok = ("MS-MPPE-Recv-Key = 0x" + msk[:64] in radius_log and "MS-MPPE-Send-Key = 0x" + msk[64:] in radius_log)
    check(ok, "%s: msk %s, Accept keys %s" % (what, msk, keys))


MAC = "[0-9a-f:]{17}"


def group_tls(base, harness, pki):
    """EAP-TLS, then the authenticator's re-authentication resumes the session."""
    results, frames, radius_log = run_group(base, harness, pki, "tls", [("tls", TLS, "reauth")], pcap=True)
    out, dumps, replies, auth = results["tls"]
    check(wired.in_order(out.split("\n"), ["method 13 (TLS) selected", "CTRL-EVENT-EAP-SUCCESS", "CTRL-EVENT-CONNECTED"]),
          "tls: lines:\n" + out)
    dumps += ["", ""]
    check(wired.success_dump(dumps[0], "13 (EAP-TLS)") and "eap_tls_version=TLSv1.2" in dumps[0].split("\n")
          and "tls_session_reused=0" in dumps[0].split("\n"), "tls: dump:\n" + dumps[0])
    tls = eap_tls_frames(frames)
    client = b"".join(p for code, _, p in tls if code == 2)
    server = b"".join(p for code, _, p in tls if code == 1)
    randoms = (hello_random(client, 1), hello_random(server, 2))
    check(None not in randoms and dump_value(dumps[0], "eap_session_id") == "0d" + randoms[0].hex() + randoms[1].hex(),
          "tls: session id %s, randoms %s" % (dump_value(dumps[0], "eap_session_id"), randoms))
    msk_is_mppe("tls", dumps[0], auth, radius_log)
    check("tls_session_reused=1" in dumps[1].split("\n"), "tls: dump after re-authentication:\n" + dumps[1])
    check("Peer requested cached session" in radius_log, "tls: FreeRADIUS did not resume")
    msk_is_mppe("tls resumed", dumps[1], auth, radius_log, 1)
    check(dump_value(dumps[0], "msk") != dump_value(dumps[1], "msk"), "tls: resumed session kept the key")
    library = re.search(r"\(Library: (.*)\)", subprocess.run(["openssl", "version"], stdout=subprocess.PIPE,
                                                             text=True).stdout)
    check(library is not None and re.fullmatch(r"OpenSSL build=OpenSSL 3\.0\.\d+ .* run=" + re.escape(library.group(1)),
                                               replies[0]) is not None, "GET tls_library: %r" % replies[0])


def group_certs(base, harness, pki, group, names):
    """Those named of: encrypted client keys, the certificate checks, the external check."""
    encrypted = [line for line in TLS if not line.startswith("private_key")] + ['private_key="@PKI@/client-enc.key"']
    der = open(os.path.join(pki, "server.der"), "rb").read()
    digest = hashlib.sha256(der).hexdigest()
    wrong_digest = digest[:-1] + ("0" if digest[-1] != "0" else "1")
    checks = [
        ("key-nopass", encrypted, "passphrase", "passphrase"),
        ("key-pass", encrypted + ['private_key_passwd="whatever"'], "login", 0),
        ("hash-good", WITHOUT_CA + ['ca_cert="hash://server/sha256/%s"' % digest], "login", 0),
        ("hash-bad", WITHOUT_CA + ['ca_cert="hash://server/sha256/%s"' % wrong_digest], "login", 1),
        ("other-ca", WITHOUT_CA + ['ca_cert="@PKI@/other-ca.pem"'], "login", 1),
        ("no-ca", WITHOUT_CA, "login", 0),
        ("suffix", TLS + ['domain_suffix_match="example.org"'], "login", 0),
        ("suffix-bad", TLS + ['domain_suffix_match="ample.org"'], "login", 9),
        ("domain", TLS + ['domain_match="radius.example.org"'], "login", 0),
        ("domain-bad", TLS + ['domain_match="example.org"'], "login", 10),
        ("alt", TLS + ['altsubject_match="DNS:radius.example.org"'], "login", 0),
        ("alt-bad", TLS + ['altsubject_match="DNS:other"'], "login", 6),
        ("subject", TLS + ['subject_match="radius"'], "login", 0),
        ("subject-bad", TLS + ['subject_match="nope"'], "login", 5),
        ("ext-good", TLS + ['phase1="tls_ext_cert_check=1"'], "ext-good", 0),
        ("ext-bad", TLS + ['phase1="tls_ext_cert_check=1"'], "ext-bad", "failure"),
    ]
    checks = [c for c in checks if c[0] in names]
    results, _, _ = run_group(base, harness, pki, group, [(n, lines, plan) for n, lines, plan, _ in checks])
    for name, _, _, want in checks:
        out, dumps, replies, auth = results[name]
        lines = out.split("\n")
        if want == 0:
            check("<3>CTRL-EVENT-EAP-SUCCESS EAP authentication completed successfully" in lines
                  and "CTRL-EVENT-EAP-TLS-CERT-ERROR" not in out and re.search("^ACCESS-ACCEPT ", auth, re.M),
                  "%s: no login:\n%s\n%s" % (name, out, auth))
        elif want == "passphrase":
            check(re.search(r"^<3>CTRL-REQ-PASSPHRASE-0:Private key passphrase needed for SSID ", out, re.M)
                  and "ACCESS-" not in auth and "CTRL-EVENT-EAP-FAILURE" not in out,
                  "%s:\n%s\n%s" % (name, out, auth))
        elif want == "failure":
            check("CTRL-EVENT-EAP-FAILURE" in out and "CTRL-EVENT-CONNECTED" not in out and "ACCESS-ACCEPT" not in auth,
                  "%s:\n%s\n%s" % (name, out, auth))
        else:
            error = re.search(r"^<3>CTRL-EVENT-EAP-TLS-CERT-ERROR reason=(\d+) depth=(\d+) subject='[^']*' err='([^']*)'$",
                              out, re.M)
            check(error is not None and int(error.group(1)) == want and "CTRL-EVENT-EAP-SUCCESS" not in out
                  and "ACCESS-ACCEPT" not in auth, "%s: wanted reason=%d:\n%s" % (name, want, out))
            if name == "hash-bad":
                check(error is not None and error.group(2, 3) == ("0", "Server certificate mismatch"), "hash-bad: " + out)
        if name.startswith("ext-"):
            check(re.search(r"^<3>CTRL-REQ-EXT_CERT_CHECK-0:", out, re.M) is not None and replies[0] == "OK\n",
                  "%s: request and answer: %r\n%s" % (name, replies, out))


def group_peap(base, harness, pki, group, names):
    peap = [
        ("peap-mschapv2", PEAP + ['phase2="auth=MSCHAPV2"', 'anonymous_identity="anonymous"'], "login"),
        ("peap-gtc", PEAP + ['phase2="auth=GTC"'], "login"),
        ("peapver1", PEAP + ['phase1="peapver=1"', 'phase2="auth=MSCHAPV2"'], "login"),
        ("binding2", PEAP + ['phase1="crypto_binding=2"', 'phase2="auth=MSCHAPV2"'], "login"),
        ("peap-wrong", [l for l in PEAP if not l.startswith("password=")] + ['password="wrongpass"',
                                                                            'phase2="auth=MSCHAPV2"'], "retry"),
    ]
    peap = [c for c in peap if c[0] in names]
    results, _, radius_log = run_group(base, harness, pki, group, peap)
    if "peap-mschapv2" in results:
        out, dumps, _, auth = results["peap-mschapv2"]
        check(re.search("^IDENTITY %s anonymous$" % MAC, auth, re.M) is not None
              and re.search("^ACCESS-ACCEPT anonymous ", auth, re.M) is not None, "peap: auth log:\n" + auth)
        check(wired.success_dump(dumps[0], "25 (EAP-PEAP)") and "EAP-PEAPv0 Phase2 method=MSCHAPV2" in dumps[0],
              "peap: dump:\n" + dumps[0])
        msk_is_mppe("peap", dumps[0], auth, radius_log)
        check("Got inner identity 'testuser'" in radius_log, "peap: FreeRADIUS saw no inner identity")
    if "peap-gtc" in results:
        out, dumps, _, auth = results["peap-gtc"]
        check(wired.success_dump(dumps[0], "25 (EAP-PEAP)") and "EAP-PEAPv0 Phase2 method=GTC" in dumps[0],
              "peap gtc: dump:\n" + dumps[0])
    if "peap-wrong" in results:
        # A wrong inner password the server lets the peer retry: given again as it stands it is
        # refused again; the right one then logs in.
        out, dumps, _, auth = results["peap-wrong"]
        check(out.count("(retry allowed, error 691)") == 2 and wired.success_dump(dumps[0], "25 (EAP-PEAP)")
              and len(accept_keys(auth)) == 1, "peap wrong:\n%s\n%s\n%s" % (out, dumps[0], auth))
        msk_is_mppe("peap wrong", dumps[0], auth, radius_log)
    for name in ("peapver1", "binding2"):
        if name not in results:
            continue
        out, dumps, _, auth = results[name]
        check("CTRL-EVENT-EAP-FAILURE" in out and "CTRL-EVENT-EAP-SUCCESS" not in out and "ACCESS-ACCEPT" not in auth,
              "%s:\n%s\n%s" % (name, out, auth))


def group_ttls(base, harness, pki):
    """TTLS, each inner kind: the status names it, the MSK is the Accept's MPPE keys (the -hash
    row gives the password as its NT hash)."""
    ttls = [("ttls-pap", "auth=PAP", "PAP"), ("ttls-chap", "auth=CHAP", "CHAP"),
            ("ttls-mschap", "auth=MSCHAP", "MSCHAP"), ("ttls-mschapv2", "auth=MSCHAPV2", "MSCHAPV2"),
            ("ttls-mschapv2-hash", "auth=MSCHAPV2", "MSCHAPV2"),
            ("ttls-eap-mschapv2", "autheap=MSCHAPV2", "EAP-MSCHAPV2"), ("ttls-eap-md5", "autheap=MD5", "EAP-MD5")]
    hashed = [line for line in TTLS if not line.startswith("password=")] + ["password=hash:" + TESTPASS_NT_HASH]
    results, _, radius_log = run_group(base, harness, pki, "ttls",
                                       [(name, (hashed if name.endswith("-hash") else TTLS) + ['phase2="%s"' % phase2],
                                         "login") for name, phase2, _ in ttls])
    for name, _, method in ttls:
        out, dumps, _, auth = results[name]
        check(wired.success_dump(dumps[0], "21 (EAP-TTLS)") and "EAP-TTLSv0 Phase2 method=" + method in dumps[0].split("\n"),
              "%s: dump:\n%s\n%s" % (name, dumps[0], out))
        msk_is_mppe(name, dumps[0], auth, radius_log, 0)


def group_frag(base, harness, pki):
    """Fragments of at most 300 bytes, the first with the TLS length."""
    frag = TLS + ["fragment_size=300", 'phase1="include_tls_length=1"']
    results, frames, _ = run_group(base, harness, pki, "frag", [("frag", frag, "login")], pcap=True)
    out, dumps, _, auth = results["frag"]
    check(wired.success_dump(dumps[0], "13 (EAP-TLS)"), "frag: dump:\n" + dumps[0])
    sent = [(flags, payload) for code, flags, payload in eap_tls_frames(frames) if code == 2 and payload]
    check(len(sent) > 2 and max(len(p) for _, p in sent) <= 300 and sent[0][0] & 0x80 and sent[0][1][5] == 1,
          "frag: fragments %s" % [(hex(f), len(p)) for f, p in sent])


def group_answers(base, harness, pki):
    """The operator's answers: an encrypted key's password given over the control socket, or set
    in the network before a reassociation; a TTLS inner EAP-MSCHAPv2 refused with error 691 and
    retried with the password the operator gives."""
    encrypted = [line for line in TLS if not line.startswith("private_key")] + ['private_key="@PKI@/client-enc.key"']
    wrong = [line for line in TTLS if not line.startswith("password=")] + ['password="wrongpass"',
                                                                          'phase2="autheap=MSCHAPV2"']
    cases = [("passphrase-answer", encrypted, "answer"), ("passphrase-set", encrypted, "set-passphrase"),
             ("ttls-retry", wrong, "answer")]
    results, _, radius_log = run_group(base, harness, pki, "answers", cases)
    for name, _, _ in cases:
        out, dumps, replies, auth = results[name]
        method = "21 (EAP-TTLS)" if name == "ttls-retry" else "13 (EAP-TLS)"
        check(wired.success_dump(dumps[0], method) and replies and all(r == "OK\n" or r == "OK\nOK\n" for r in replies)
              and len(accept_keys(auth)) == 1, "%s: %r\n%s\n%s\n%s" % (name, replies, out, dumps[0], auth))
        msk_is_mppe(name, dumps[0], auth, radius_log)
    out = results["passphrase-answer"][0]
    check(re.search(r"^<3>CTRL-REQ-PASSPHRASE-0:Private key passphrase needed for SSID ", out, re.M) is not None,
          "passphrase-answer: no request:\n" + out)
    # The new password answers the first retry.
    out, dumps, _, _ = results["ttls-retry"]
    check(out.count("(retry allowed, error 691)") == 1 and "EAP-TTLSv0 Phase2 method=EAP-MSCHAPV2" in dumps[0]
          and wired.in_order(out.split("\n"), ["(retry allowed, error 691)", "CTRL-REQ-PASSWORD-0:",
                                               "CTRL-EVENT-EAP-SUCCESS", "CTRL-EVENT-CONNECTED"]),
          "ttls-retry:\n%s\n%s" % (out, dumps[0]))


def group_kept_pki(base, harness, pki):
    """The rig's own PKI outlives its runs: the server certificate's hash and the client
    certificate taken after one run log in at the next."""
    results, _, _ = run_group(base, harness, None, "pki-first", [("first", PEAP + ['phase2="auth=MSCHAPV2"'], "login")],
                              folder="pki")
    check(wired.success_dump(results["first"][1][0], "25 (EAP-PEAP)"), "pki: first run:\n" + results["first"][0])
    taken = os.path.join(base, "taken")
    shutil.copytree(rig_pki(os.path.join(base, "pki")), taken)
    digest = hashlib.sha256(open(os.path.join(taken, "server.der"), "rb").read()).hexdigest()
    lines = ['eap=TLS', 'identity="user@example.org"', 'ca_cert="hash://server/sha256/%s"' % digest,
             'client_cert="%s/client.pem"' % taken, 'private_key="%s/client.key"' % taken]
    results, _, _ = run_group(base, harness, None, "pki-again", [("again", lines, "login")], folder="pki")
    out, dumps, _, auth = results["again"]
    check(wired.success_dump(dumps[0], "13 (EAP-TLS)") and "CTRL-EVENT-EAP-TLS-CERT-ERROR" not in out,
          "pki: the next run:\n%s\n%s" % (out, auth))


def subset(run, group, *names):
    return lambda base, harness, pki: run(base, harness, pki, group, names)


# Each group runs in a rig of its own, in well under a minute.
GROUPS = {
    "tls": group_tls,
    "keys": subset(group_certs, "keys", "key-nopass", "key-pass", "ext-good", "ext-bad"),
    "certs": subset(group_certs, "certs", "hash-good", "hash-bad", "other-ca", "no-ca", "suffix", "suffix-bad"),
    "names": subset(group_certs, "names", "domain", "domain-bad", "alt", "alt-bad", "subject", "subject-bad"),
    "peap": subset(group_peap, "peap", "peap-mschapv2", "peap-gtc", "peapver1"),
    "peap-more": subset(group_peap, "peap-more", "binding2", "peap-wrong"),
    "ttls": group_ttls,
    "frag": group_frag,
    "answers": group_answers,
    "pki": group_kept_pki,
}


def outside(harness, groups):
    if os.geteuid() != 0:
        print("needs root (network namespaces)")
        return 77
    base = tempfile.mkdtemp(prefix="eap-tls-")
    pki = os.path.join(base, "pki")
    subprocess.run([sys.executable, RIG, "certs", pki], check=True)
    for name in groups or GROUPS:
        GROUPS[name](base, harness, pki)
    return wired.finish(base, failures)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        return inside(*sys.argv[2:5])
    if len(sys.argv) < 2 or any(g not in GROUPS for g in sys.argv[2:]):
        print(__doc__)
        return 2
    return outside(sys.argv[1], sys.argv[2:])


if __name__ == "__main__":
    sys.exit(main())
