#!/usr/bin/env python3
"""EAP-FAST against FreeRADIUS on the wired port, reported only: supp-harness with
phase1="fast_provisioning=1" in one namespace of tools/eap-rig, the authenticator and FreeRADIUS's
`fast` section in the other. FreeRADIUS's own EAP-FAST does not work reliably with OpenSSL 3, so
the outcome (a PAC stored, a login with it, or where it stopped) is printed with the -X log kept,
and the run never fails; the FAST server of the unit tests carries the end-to-end checks. Needs
root (namespaces).

    eap_fast_rig_cases.py HARNESS
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import eap_tls_cases as tlscases  # noqa: E402

FAST = ['eap=FAST', 'identity="testuser"', 'password="testpass"', 'phase1="fast_provisioning=1"',
        'phase2="auth=MSCHAPV2"', 'pac_file="@PKI@/fast.pac"']


def outcome(lines, radius_log):
    """One line naming how far the exchange got."""
    if "CTRL-EVENT-CONNECTED" in lines:
        return "connected"
    m = re.search(r"^<4>(EAP-MSCHAPV2: failure message: .*)$", lines, re.M)
    if m:
        return "the tunnel came up and the inner MSCHAPv2 was refused (%s)" % m.group(1)
    steps = [("EAP-FAST provisioning ended in the expected failure", "CTRL-EVENT-EAP-FAILURE"),
             ("the method was selected", "method 43 (FAST) selected"),
             ("the peer started", "CTRL-EVENT-EAP-STARTED")]
    for text, mark in steps:
        if mark in lines:
            return text
    errors = re.findall(r"^.*(?:ERROR|rlm_eap_fast).*$", radius_log, re.M)
    return "no exchange" + (" (FreeRADIUS: %s)" % errors[-1].strip() if errors else "")


def outside(harness):
    if os.geteuid() != 0:
        print("needs root (network namespaces)")
        return 77
    base = tempfile.mkdtemp(prefix="eap-fast-")
    pki = os.path.join(base, "pki")
    subprocess.run([sys.executable, tlscases.RIG, "certs", pki], check=True)
    runs = []
    for name in ("provision", "with-pac"):
        results, _, radius_log = tlscases.run_group(base, harness, pki, name, [(name, FAST, "fast")])
        lines = results[name][0]
        runs.append((name, outcome(lines, radius_log), os.path.exists(os.path.join(pki, "fast.pac"))))
        with open(os.path.join(base, name + "-radius.log"), "w") as f:
            f.write(radius_log)
    for name, result, pac in runs:
        print("EAP-FAST against FreeRADIUS, %s: %s; PAC file %s" % (name, result, "present" if pac else "absent"))
    print("expected to fail: FreeRADIUS's EAP-FAST is not reliable under OpenSSL 3; logs kept in " + base)
    return 0


def main():
    if len(sys.argv) == 2:
        return outside(os.path.abspath(sys.argv[1]))
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
