#!/usr/bin/env python3
"""The wired IEEE 802.1X rig (tools/eap-rig) against FreeRADIUS, with a minimal Python
supplicant (eap_rig_client.py) in the other namespace: EAP-MD5, EAP-GTC and EAP-MSCHAPv2
logins, wrong passwords (MSCHAPv2's with the server's E=691 text), LEAP against the rig's own
access point with the key both sides compute, the authenticator starting the exchange, a scripted frame whose answer is logged and
not relayed; the MS-CHAPv2 login's MPPE keys in the log as FreeRADIUS sent them; and the
authenticator's checks of RADIUS replies and its decryption of MPPE keys. Needs root (namespaces).

    eap_rig_cases.py [GROUP...]     the cases of the groups (logins, mschapv2, leap, authenticator),
                                    all without any; every rig of a run on one test CA
"""

import hashlib
import importlib.machinery
import importlib.util
import os
import re
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import eap_wired_cases as wired  # noqa: E402

RIG = wired.RIG
CLIENT = os.path.join(HERE, "eap_rig_client.py")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what, flush=True)


def load_rig():
    loader = importlib.machinery.SourceFileLoader("eap_rig", RIG)
    spec = importlib.util.spec_from_loader("eap_rig", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def reply_checks(rig):
    """A reply is taken only with the right Response Authenticator and, when it carries an
    EAP-Message, a valid Message-Authenticator; a bare Access-Reject may come without one."""
    secret = b"testing123"
    _, req_auth = rig.build_access_request(secret, 7, b"testuser", bytes(6), b"\x02\x01\x00\x05\x01", None)

    def reply(code, attrs, ident=7, with_ma=True, spoil=False):
        if with_ma:
            attrs += rig.radius_attr(rig.ATTR_MESSAGE_AUTH, bytes(16))
        packet = bytearray(struct.pack(">BBH", code, ident, 20 + len(attrs)) + req_auth + attrs)
        if with_ma:
            packet[-16:] = rig.message_authenticator(secret, packet, req_auth)
        if spoil:
            packet[-1] ^= 1
        packet[4:20] = hashlib.md5(bytes(packet[:4]) + req_auth + bytes(packet[20:]) + secret).digest()
        return bytes(packet)

    eap = rig.radius_attr(rig.ATTR_EAP_MESSAGE, b"\x03\x01\x00\x04")
    cases = [
        ("challenge with both authenticators", reply(11, eap), True),
        ("EAP-Message without Message-Authenticator", reply(11, eap, with_ma=False), False),
        ("wrong Message-Authenticator", reply(11, eap, spoil=True), False),
        ("bare Access-Reject", reply(3, b"", with_ma=False), True),
        ("other identifier", reply(2, eap, ident=8), False),
    ]
    wrong_auth = bytearray(reply(2, eap))
    wrong_auth[4] ^= 1
    cases.append(("wrong Response Authenticator", bytes(wrong_auth), False))
    for name, packet, taken in cases:
        check((rig.check_reply(secret, packet, 7, req_auth) is not None) == taken, "reply check: " + name)


def mppe_checks(rig):
    """MS-MPPE keys: encrypted here as RFC 2548 lays it out, decrypted by the rig; a salt without
    its top bit, a cut block or a length byte beyond the plain text give no key."""
    secret, req_auth = b"testing123", bytes(range(16))

    def encrypt(key, salt):
        plain = bytes([len(key)]) + key
        plain += bytes(-len(plain) % 16)
        out, prev = b"", req_auth + salt
        for i in range(0, len(plain), 16):
            pad = hashlib.md5(secret + prev).digest()
            prev = bytes(a ^ b for a, b in zip(plain[i:i + 16], pad))
            out += prev
        return salt + out

    key32 = bytes(range(100, 132))
    cases = [
        ("32-byte key", encrypt(key32, b"\x80\x01"), key32),
        ("16-byte key", encrypt(key32[:16], b"\xff\xfe"), key32[:16]),
        ("empty key", encrypt(b"", b"\x80\x00"), b""),
        ("salt without top bit", encrypt(key32, b"\x00\x01"), None),
        ("cut block", encrypt(key32, b"\x80\x01")[:-1], None),
        ("length beyond the text", b"\x80\x01" + bytes(a ^ b for a, b in zip(
            bytes([200]) + bytes(15), hashlib.md5(secret + req_auth + b"\x80\x01").digest())), None),
    ]
    for name, value, key in cases:
        check(rig.mppe_key_decrypt(secret, req_auth, value) == key, "MPPE key: " + name)
    vsa = lambda vendor, kind, value: rig.radius_attr(26, struct.pack(">I", vendor) + rig.radius_attr(kind, value))  # noqa: E731
    attrs = rig.radius_attrs(vsa(311, 17, b"recv") + vsa(9, 17, b"other") + vsa(311, 16, b"send"))
    check(rig.vendor_attrs(attrs, 311) == [(17, b"recv"), (16, b"send")], "vendor attributes: %s" % attrs)


def run_rig(work, client_args, rig_args=(), timeout=180):
    cmd = [sys.executable, RIG, "wired", "--dir", work, "--certs", run_rig.pki] + list(rig_args) + [
        "--", "/usr/bin/python3", CLIENT] + client_args
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout)
    try:
        with open(os.path.join(work, "auth.log")) as f:
            log = f.read()
    except FileNotFoundError:
        log = ""
    return proc.returncode, proc.stdout, log


MAC = r"[0-9a-f]{2}(:[0-9a-f]{2}){5}"


def logins(base, rows):
    """Logins of the minimal supplicant, each captured on the authenticator's side."""
    for name, args, status, patterns in rows:
        work = os.path.join(base, name.replace(" ", "_"))
        pcap = os.path.join(base, name.replace(" ", "_") + ".pcap")
        rc, out, log = run_rig(work, args, ["--pcap", pcap, "--keys"])
        frames = subprocess.run(["tcpdump", "-r", pcap, "-nn", "-e", "-x"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True).stdout
        check("> 01:80:c2:00:00:03, ethertype EAPOL (0x888e)" in frames.split("\n")[0]
              and "0101 0000" in frames, "%s: capture starts with the EAPOL-Start:\n%s" % (name, frames[:400]))
        check(rc == status, "%s: exit %d, wanted %d (%s)" % (name, rc, status, out.strip()))
        for pattern in patterns:
            check(re.search(pattern, log, re.M) is not None, "%s: no log line %s in:\n%s" % (name, pattern, log))
        if name == "mschapv2":
            with open(os.path.join(work, "radius.log"), errors="replace") as f:
                sent = f.read()
            accept = re.search(r"^ACCESS-ACCEPT testuser \S+ recv=([0-9a-f]{32}) send=([0-9a-f]{32})$", log, re.M)
            check(accept is not None and "MS-MPPE-Recv-Key = 0x" + accept.group(1) in sent
                  and "MS-MPPE-Send-Key = 0x" + accept.group(2) in sent, "mschapv2: MPPE keys in\n" + log)
            # --keys: the same keys with the authenticator's address and the ethertype.
            check(accept is not None and re.search(r"^KEYS %s 02:00:00:00:01:01 888e recv=%s send=%s$" % (
                MAC, accept.group(1), accept.group(2)), log, re.M) is not None, "mschapv2: KEYS line in\n" + log)
        elif status == 0:
            check(re.search(r"^KEYS " + MAC + " 02:00:00:00:01:01 888e recv= send=$", log, re.M) is not None,
                  "%s: KEYS line without keys in\n%s" % (name, log))


def group_logins(base):
    logins(base, [
        ("md5", ["--method", "md5"], 0, [r"^EAPOL-START " + MAC, r"^IDENTITY " + MAC + " testuser$",
                                         r"^ACCESS-ACCEPT testuser " + MAC]),
        ("gtc", ["--method", "gtc"], 0, [r"^NAK " + MAC + " 6$", r"^ACCESS-ACCEPT testuser"]),
        ("wrong password", ["--password", "wrong"], 1, [r"^ACCESS-REJECT testuser " + MAC]),
    ])


def group_mschapv2(base):
    logins(base, [
        ("mschapv2", ["--method", "mschapv2"], 0, [r"^NAK " + MAC + " 26$", r"^ACCESS-ACCEPT testuser"]),
        ("mschapv2 wrong password", ["--method", "mschapv2", "--password", "wrong"], 1,
         [r"^ACCESS-REJECT testuser"]),
    ])
    # MSCHAPv2's failure text reaches the station (send_error).
    rc, out, log = run_rig(os.path.join(base, "mschapv2_text"), ["--method", "mschapv2", "--password", "wrong"])
    check(re.search(r"^FAILURE-TEXT E=691 R=\d", out, re.M) is not None, "mschapv2 failure text: %s" % out)


def group_leap(base):
    # LEAP against the rig's own access point: both sides reach the same key.
    for name, password, status in (("leap", "testpass", 0), ("leap wrong password", "wrong", 1)):
        rc, out, log = run_rig(os.path.join(base, name.replace(" ", "_")),
                               ["--method", "leap", "--password", password], ["--leap", "testuser:testpass"])
        check(rc == status, "%s: exit %d (%s)" % (name, rc, out.strip()))
        if status == 0:
            done = re.search(r"^LEAP-DONE key=([0-9a-f]{32})$", log, re.M)
            key = re.search(r"^LEAP-KEY ([0-9a-f]{32})$", out, re.M)
            check(done is not None and key is not None and done.group(1) == key.group(1),
                  "%s: keys %s / %s" % (name, log, out))
            check(re.search(r"^ACCESS-ACCEPT testuser " + MAC, log, re.M) is not None, "%s: %s" % (name, log))
        else:
            check(re.search(r"^ACCESS-REJECT testuser " + MAC, log, re.M) is not None, "%s: %s" % (name, log))


def group_authenticator(base):
    rig = load_rig()
    reply_checks(rig)
    mppe_checks(rig)

    # The authenticator starts: Request/Identity to the PAE group until a login succeeds.
    rc, out, log = run_rig(os.path.join(base, "initiate"), ["--no-start"], ["--initiate", "1"])
    check(rc == 0 and "EAPOL-START" not in log and "ACCESS-ACCEPT" in log, "initiate: %d %s" % (rc, log))

    # A scripted Request/Identity while relaying is off: the answer is logged, not relayed; then
    # a relayed exchange logs in.
    work = os.path.join(base, "script")
    os.makedirs(work)
    script = os.path.join(work, "steps")
    with open(script, "w") as f:
        f.write("relay off\nwait EAPOL-START\nsend 02 00 00 05 01 63 00 05 01\nwait ANSWER\n"
                "relay on\nidentity\n")
    rc, out, log = run_rig(work, [], ["--script", script])
    answer = re.search(r"^ANSWER " + MAC + " (\\S+)$", log, re.M)
    check(answer is not None and answer.group(2) == "0263000d01" + b"testuser".hex(),
          "script: answer %s" % log)
    check(rc == 0 and log.count("IDENTITY") == 1 and "ACCESS-ACCEPT" in log, "script: %d %s" % (rc, log))


# Each group runs its rigs one after the other, in well under a minute.
GROUPS = {"logins": group_logins, "mschapv2": group_mschapv2, "leap": group_leap,
          "authenticator": group_authenticator}


def main(groups):
    if any(g not in GROUPS for g in groups):
        print(__doc__)
        return 2

    def run(group, base, pki):
        run_rig.pki = pki
        GROUPS[group](base)
    return wired.run_groups("eap-rig-cases-", groups or GROUPS, run, failures)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
