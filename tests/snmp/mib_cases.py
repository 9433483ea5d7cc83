#!/usr/bin/env python3
"""The enterprise MIB against the Net-SNMP client tools: cases run in a sandbox's peer namespace
against the test agent (build/tests/snmp/mib_testagent) at 192.0.2.10, community "vexrol".

    mib_cases.py ROOT CASE

ROOT is the appliance root as this process reaches it (ROOT/etc/params.dat). The environment
gives SNMP_ENTERPRISE (the enterprise number E), PMX_INSTANCE (the instance folder, whose
pmx.out holds the agent's standard output) and, for the walks, SNMP_OBJECTS (how many objects
of the table have a value for the product). The clients keep their persistent files in a
temporary folder of their own. Exit code 0 when the case holds; the reason otherwise.
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import cases as frame  # noqa: E402
from cases import check, say  # noqa: E402

HOST = "192.0.2.10"
ROOT = ""
E = ".1.3.6.1.4.1." + os.environ.get("SNMP_ENTERPRISE", "")
CLIENT_DIR = ""


def set_root(root):
    global ROOT
    ROOT = root


def snmp(tool, *args, version="2c"):
    """Runs a client tool (numeric identifiers): exit code and output, standard error after."""
    env = dict(os.environ, SNMP_PERSISTENT_DIR=CLIENT_DIR, MIBS="")
    p = subprocess.run([tool, "-v", version, "-c", "vexrol", "-On", "-t", "2", "-r", "1", HOST,
                        *args], env=env, capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout + p.stderr


def get(*oids, version="2c"):
    """The value text of each identifier (what follows " = "), in order."""
    code, out = snmp("snmpget", *oids, version=version)
    check(code == 0, f"snmpget {' '.join(oids)}: {out}")
    values = {}
    for line in out.splitlines():
        name, sep, value = line.partition(" = ")
        if sep:
            values[name] = value
    check(all(o in values for o in oids), f"snmpget answered {out}")
    return [values[o] for o in oids]


def setting(*args, version="2c"):
    """A SET: "noError", or the reason snmpset prints and the failed object."""
    code, out = snmp("snmpset", *args, version=version)
    if code == 0:
        return "noError"
    reason = failed = ""
    for line in out.splitlines():
        if line.startswith("Reason: "):
            reason = line[len("Reason: "):]
            reason = reason[1:reason.index(")")] if reason.startswith("(") else reason.split()[0]
        if line.startswith("Failed object: "):
            failed = line[len("Failed object: "):]
    check(reason, f"snmpset {' '.join(args)}: {out}")
    return f"{reason} {failed}"


def expect_set(expected, *args, version="2c"):
    got = setting(*args, version=version)
    check(got == expected, f"snmpset {' '.join(args)} (v{version}): {got}, expected {expected}")


def params():
    values = {}
    with open(os.path.join(ROOT, "etc", "params.dat")) as f:
        for line in f:
            name, sep, value = line.partition(" = ")
            if sep:
                values[name.strip()] = value.rstrip("\n")
    return values


def param(name):
    return params().get(name, "<absent>")


def wrapper_lines(name):
    with open(os.path.join(os.environ.get("PMX_INSTANCE", ""), "pmx.out")) as f:
        return sum(1 for line in f if line.rstrip("\n") == f"call wrapper {name}")


def file_identity():
    st = os.stat(os.path.join(ROOT, "etc", "params.dat"))
    return st.st_ino, st.st_mtime_ns


def case_gets():
    """Values of each class, constants, and the instances that do not answer."""
    no_such = "No Such Instance currently exists at this OID"
    values = get(E + ".2.4.1.0", E + ".2.4.1", E + ".2.4.1.1", E + ".2.40.10.1.0",
                 E + ".2.43.2.1.1.7.0", E + ".2.40.21.0", E + ".2.21.5.0", E + ".2.41.2.0",
                 E + ".2.1.22.0", E + ".2.50.16.0", E + ".2.1.35.0", E + ".2.4.23.0")
    expected = ["IpAddress: 192.0.2.10", no_such, no_such, "INTEGER: 8", "INTEGER: 7",
                "INTEGER: 2", 'STRING: "CET/CEST (EU)"', '""', no_such, "INTEGER: 0",
                "INTEGER: 9200",
                "Hex-STRING: 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 10 "]
    for got, want, what in zip(values, expected, ["ip_addr", "E.2.4.1", "E.2.4.1.1",
                                                  "row count", "row number", "sslmethod",
                                                  "ntp_tzone", "any_pwd", "language",
                                                  "relay_on", "zem_port", "ipv6_addr"]):
        check(got.strip() == want.strip(), f"{what}: {got!r}, expected {want!r}")
    # SNMPv1 has no exceptions: the whole request fails.
    code, out = snmp("snmpget", E + ".2.1.22.0", version="1")
    check("noSuchName" in out, f"v1 GET of language: {out}")
    say("gets answered")


def case_sets():
    """SETs of each class: statuses, the parameter file, the write operation's lines."""
    before = wrapper_lines("zem_port")
    expect_set("noError", E + ".2.1.35.0", "i", "9300")
    check(param("zem_port") == "9300", f"zem_port = {param('zem_port')}")
    check(wrapper_lines("zem_port") == before + 4,
          f"{wrapper_lines('zem_port') - before} call wrapper lines for one SET")
    expect_set(f"wrongValue {E}.2.1.35.0", E + ".2.1.35.0", "i", "70000")
    expect_set(f"wrongType {E}.2.1.35.0", E + ".2.1.35.0", "s", "9300")
    expect_set(f"badValue {E}.2.1.35.0", E + ".2.1.35.0", "i", "70000", version="1")
    check(get(E + ".2.1.35.0") == ["INTEGER: 9300"], "zem_port after the refused SETs")

    # A read-only object: refused before any write operation runs.
    expect_set(f"notWritable {E}.2.4.9.0", E + ".2.4.9.0", "i", "1")
    expect_set(f"noSuchName {E}.2.4.9.0", E + ".2.4.9.0", "i", "1", version="1")
    check(wrapper_lines("ip_setby") == 0, "a write operation ran for ip_setby")
    # An object whose find answers nothing is no more writable.
    expect_set(f"notWritable {E}.2.1.22.0", E + ".2.1.22.0", "i", "0")
    check(wrapper_lines("language") == 0, "a write operation ran for language")

    # A list served as its text.
    expect_set("noError", E + ".2.21.5.0", "s", "CET")
    check(param("ntp_tzone") == "CET", f"ntp_tzone = {param('ntp_tzone')}")
    for text in ("optgroup", "Mars"):
        expect_set(f"wrongValue {E}.2.21.5.0", E + ".2.21.5.0", "s", text)
    check(param("ntp_tzone") == "CET", "ntp_tzone after the refused SETs")

    # The address: stored and saved, its source "snmp" (index 0 of ip_setby).
    expect_set("noError", E + ".2.4.1.0", "a", "198.51.100.5")
    check(param("ip_addr") == "198.51.100.5", f"ip_addr = {param('ip_addr')}")
    check(param("ip_setby") == "snmp", f"ip_setby = {param('ip_setby')}")
    check(get(E + ".2.4.9.0") == ["INTEGER: 0"], "ip_setby over SNMP")

    expect_set("noError", E + ".2.4.23.0", "s", "2001:db8::20")
    check(param("ipv6_addr") == "2001:db8::20", f"ipv6_addr = {param('ipv6_addr')}")
    expect_set(f"wrongType {E}.2.4.23.0", E + ".2.4.23.0", "s", "nonsense")
    expect_set(f"wrongLength {E}.2.4.23.0", E + ".2.4.23.0", "s",
               "0000:0000:0000:0000:0000:ffff:192.168.100.200")
    check(param("ipv6_addr") == "2001:db8::20", "ipv6_addr after the refused SETs")

    expect_set("noError", E + ".2.40.13.1.3.1.0", "x", "001122334455")
    check(param("hw_filter_1") == "00:11:22:33:44:55", f"hw_filter_1 = {param('hw_filter_1')}")

    # A list by index: its option count is no option; its own selection is no change, so
    # the commit leaves the file alone.
    expect_set(f"wrongValue {E}.2.40.21.0", E + ".2.40.21.0", "i", "4")
    saved = file_identity()
    expect_set("noError", E + ".2.40.21.0", "i", "2")
    check(file_identity() == saved, "the parameter file was written for an unchanged list")
    check(param("sslmethod") == "tls11", f"sslmethod = {param('sslmethod')}")

    # A request fails at its second varbind: the first stays as it was.
    expect_set(f"wrongValue {E}.2.1.45.0", E + ".2.1.35.0", "i", "9301", E + ".2.1.45.0", "i",
               "70000")
    check(param("zem_port") == "9300" and param("zem_sslport") == "9443",
          f"zem_port = {param('zem_port')}, zem_sslport = {param('zem_sslport')}")
    check(get(E + ".2.1.35.0") == ["INTEGER: 9300"], "zem_port after the failed request")

    # A secret reads "****" once set, and "****" written back leaves it.
    expect_set("noError", E + ".2.41.2.0", "s", "long enough")
    check(get(E + ".2.41.2.0") == ['STRING: "****"'], "any_pwd is shown")
    expect_set("noError", E + ".2.41.2.0", "s", "****")
    check(param("any_pwd") == "long enough", f"any_pwd = {param('any_pwd')}")
    say("sets answered")


def walk(tool, *options):
    code, out = snmp(tool, *options, E)
    check(code == 0, f"{tool}: {out}")
    names = []
    for line in out.splitlines():
        check("No Such" not in line, f"{tool}: {line}")
        # Nothing is registered after E: the walk ends at the end of the agent's view.
        if line.startswith(".") and "No more variables left" not in line:
            names.append(line.split(" = ")[0])
    return names


def case_walk():
    """A walk and a bulk walk of E: the same objects, in order, every served one."""
    plain = walk("snmpwalk")
    bulk = walk("snmpbulkwalk", "-Cr25")
    check(plain == bulk, f"the walks differ: {len(plain)} and {len(bulk)} objects")
    keys = [tuple(int(a) for a in n.strip(".").split(".")) for n in plain]
    check(all(a < b for a, b in zip(keys, keys[1:])), "the walk is not strictly increasing")
    check(all(n.startswith(E + ".2.") and n.endswith(".0") for n in plain),
          "a walked name is no instance below E.2")
    expected = int(os.environ.get("SNMP_OBJECTS", "-1"))
    check(len(plain) == expected, f"{len(plain)} objects walked, {expected} served")
    say(f"{len(plain)} objects walked")


def case_product353():
    """The port objects and the beeper objects of product 353."""
    values = get(E + ".2.50.1.0", E + ".2.50.1.1.0", E + ".2.50.13.0", E + ".2.50.17.0")
    check(values == ["INTEGER: 10", "INTEGER: 20", "INTEGER: 0", "INTEGER: 1"],
          f"zemPortNumber, its row count, beepPwr, beepLnk: {values}")
    expect_set("noError", E + ".2.50.17.0", "i", "0")
    check(param("beepLnk") == "off" and param("beepPwr") == "off",
          f"beepLnk = {param('beepLnk')}, beepPwr = {param('beepPwr')}")
    say("product 353 answered")


CASES = {"gets": case_gets, "sets": case_sets, "walk": case_walk,
         "product353": case_product353}


def main(argv):
    global CLIENT_DIR
    CLIENT_DIR = tempfile.mkdtemp(prefix="pmx-snmp-client.")
    try:
        return frame.main(argv, CASES, __doc__, set_root,
                          (subprocess.TimeoutExpired, ValueError))
    finally:
        shutil.rmtree(CLIENT_DIR, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
