#!/usr/bin/env python3
"""EAP-FAST end to end against FreeRADIUS's `fast` section on the wired port: supp-harness in one
namespace of tools/eap-rig, the authenticator and FreeRADIUS (with the HMAC stand-in PRELOAD,
radius_hmac_reinit.c, without which its key block is wrong under OpenSSL 3) in the other.
Anonymous provisioning over ADH-AES128-SHA stores a PAC and ends in the expected failure; a login
that may not provision then gets in with that PAC, its MSK equal to the Accept's MPPE keys.
Server-authenticated provisioning logs in at once and stores its PAC in the binary form, which
the next login uses. Needs root (namespaces).

    eap_fast_rig_cases.py HARNESS PRELOAD
"""

import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import eap_tls_cases as tlscases  # noqa: E402
import eap_wired_cases as wired  # noqa: E402

check = tlscases.check

FAST = ['eap=FAST', 'identity="testuser"', 'password="testpass"', 'phase2="auth=MSCHAPV2"']
AUTHORITY = b"eap-rig".hex()  # the server's authority_identity, the start of its A-ID-Info


def fast(pac, phase1):
    return FAST + ['pac_file="%s"' % pac, 'phase1="%s"' % phase1]


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    if os.geteuid() != 0:
        print("needs root (network namespaces)")
        return 77
    harness, preload = (os.path.abspath(a) for a in sys.argv[1:])
    base = tempfile.mkdtemp(prefix="eap-fast-")
    pki = os.path.join(base, "pki")
    subprocess.run([sys.executable, tlscases.RIG, "certs", pki], check=True)
    text_pac, binary_pac = os.path.join(base, "text.pac"), os.path.join(base, "binary.pac")
    cases = [
        ("anon-provision", fast(text_pac, "fast_provisioning=1"), "login"),
        ("anon-pac", fast(text_pac, "fast_provisioning=0"), "login"),
        ("auth-provision", fast(binary_pac, "fast_provisioning=2 fast_pac_format=binary")
         + ['ca_cert="%s/ca.pem"' % pki], "login"),
        ("auth-pac", fast(binary_pac, "fast_provisioning=0 fast_pac_format=binary"), "login"),
    ]
    results, _, radius_log = tlscases.run_group(base, harness, pki, "fast", cases,
                                                rig_args=["--radius-preload", preload])

    out, _, _, auth = results["anon-provision"]
    check("CTRL-EVENT-EAP-FAILURE" in out and "CTRL-EVENT-CONNECTED" not in out and "ACCESS-ACCEPT" not in auth,
          "anon-provision:\n%s\n%s" % (out, auth))
    check("TLS-Session-Cipher-Suite = \"ADH-AES128-SHA\"" in radius_log, "anon-provision: no anonymous suite")
    pac = open(text_pac).read() if os.path.exists(text_pac) else ""
    check(pac.startswith("EAP-FAST PAC file - version 1\nSTART\nPAC-Type=1\n") and re.search(
        r"^A-ID=[0-9a-f]{32}\nA-ID-Info=%s" % AUTHORITY, pac, re.M), "anon-provision: PAC file:\n" + pac)

    for name, pac_file in (("anon-pac", text_pac), ("auth-provision", binary_pac), ("auth-pac", binary_pac)):
        out, dumps, _, auth = results[name]
        check(wired.success_dump(dumps[0], "43 (EAP-FAST)") and "EAP-FAST Phase2 method=MSCHAPV2" in dumps[0],
              "%s: dump:\n%s\n%s" % (name, dumps[0], out))
        tlscases.msk_is_mppe(name, dumps[0], auth, radius_log)
    binary = open(binary_pac, "rb").read() if os.path.exists(binary_pac) else b""
    check(binary[:6] == bytes.fromhex("6ae4920c0000") and AUTHORITY in binary.hex(),
          "auth-provision: binary PAC file %s" % binary.hex())
    # Without provisioning the two PAC logins went through the PAC's tunnel: no certificate, no
    # anonymous suite, and a resumed session.
    for name in ("anon-pac", "auth-pac"):
        out, dumps, _, _ = results[name]
        check("CTRL-EVENT-EAP-PEER-CERT" not in out and "tls_session_reused=1" in dumps[0].split("\n"),
              "%s: not a PAC login:\n%s\n%s" % (name, out, dumps[0]))
    return wired.finish(base, tlscases.failures)


if __name__ == "__main__":
    sys.exit(main())
