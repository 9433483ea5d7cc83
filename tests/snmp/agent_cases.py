#!/usr/bin/env python3
"""The program's SNMP agent against the Net-SNMP client tools: cases run in a sandbox's peer
namespace against the appliance at 192.0.2.10.

    agent_cases.py ROOT CASE

ROOT is the appliance root as this process reaches it. The environment gives SNMP_ENTERPRISE
(the enterprise number E), TRAP_LOG (the log of the snmptrapd the test runs in this namespace,
when the case reads traps) and SNMP_COMMUNITY (default "vexrol"). The clients keep their
persistent files in a temporary folder of their own. Exit code 0 when the case holds.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import cases as frame  # noqa: E402
import peer  # noqa: E402
import usbctl  # noqa: E402
from cases import check, say  # noqa: E402

HOST = "192.0.2.10"
ROOT = ""
E = ".1.3.6.1.4.1." + os.environ.get("SNMP_ENTERPRISE", "")
COMMUNITY = os.environ.get("SNMP_COMMUNITY", "vexrol")
CLIENT_DIR = ""
NO_SUCH_INSTANCE = "No Such Instance currently exists at this OID"
SYS_NAME = ".1.3.6.1.2.1.1.5.0"


def set_root(root):
    global ROOT
    ROOT = root
    peer.set_root(root)


def client(tool, *args, timeout=2):
    """A client tool with numeric identifiers: exit code and output (standard error after)."""
    env = dict(os.environ, SNMP_PERSISTENT_DIR=CLIENT_DIR, MIBS="")
    p = subprocess.run([tool, "-On", "-t", str(timeout), "-r", "1", *args], env=env,
                       capture_output=True, text=True, timeout=120)
    return p.returncode, p.stdout + p.stderr


def v2(*args, community=None, version="2c"):
    return ["-v", version, "-c", community or COMMUNITY, *args]


def values(out):
    found = {}
    for line in out.splitlines():
        name, sep, value = line.partition(" = ")
        if sep:
            found[name] = value
    return found


def get(*oids, options=None, target=HOST):
    """The value text of each identifier, in order (v2c with the community by default)."""
    code, out = client("snmpget", *(options or v2()), target, *oids)
    check(code == 0, f"snmpget {' '.join(oids)}: {out}")
    found = values(out)
    check(all(o in found for o in oids), f"snmpget answered {out}")
    return [found[o] for o in oids]


def answers(options, target=HOST):
    code, out = client("snmpget", *options, target, SYS_NAME, timeout=1)
    return code == 0 and 'STRING: "' in out


def reason(code, out):
    """"noError", or what snmpset or snmpget prints as the reason."""
    if code == 0:
        return "noError"
    for line in out.splitlines():
        if line.startswith("Reason: "):
            text = line[len("Reason: "):]
            return text[1:text.index(")")] if text.startswith("(") else text.split()[0]
    if "Timeout" in out:
        return "timeout"
    return out.strip()


def expect_set(expected, *args, options=None):
    got = reason(*client("snmpset", *(options or v2()), HOST, *args))
    check(got == expected, f"snmpset {' '.join(args)}: {got}, expected {expected}")


def post(line):
    reply = usbctl.request(ROOT, line)
    check(not reply.startswith("error"), f"{line}: {reply}")


def wait_until(what, predicate, seconds=15):
    end = time.time() + seconds
    while time.time() < end:
        if predicate():
            return
        time.sleep(0.2)
    check(False, f"not within {seconds} s: {what}")


def param_file():
    with open(os.path.join(ROOT, "etc", "params.dat")) as f:
        return {n.strip(): v.rstrip("\n") for n, s, v in (l.partition(" = ") for l in f) if s}


# ---- traps -------------------------------------------------------------------------------

def traps():
    """The traps snmptrapd logged: (header, bindings {oid: value}) each, oldest first."""
    try:
        with open(os.environ["TRAP_LOG"]) as f:
            text = f.read()
    except FileNotFoundError:
        return []
    out = []
    for block in re.split(r"\n(?=\d{4}-\d\d-\d\d )", text):
        lines = block.split("\n")
        if len(lines) < 2 or "TRAP, SNMP v1" not in lines[0]:
            continue
        bindings = {}
        for line in lines[2:]:
            for item in line.split("\t"):
                name, sep, value = item.strip().partition(" = ")
                if sep:
                    bindings[name] = value
        out.append((lines[1].strip(), bindings))
    return out


def event_traps(kind):
    return [b for h, b in traps()
            if "Enterprise Specific Trap (51)" in h and b.get(E + ".2.51.1") == f"INTEGER: {kind}"]


def await_trap(kind, count=1):
    wait_until(f"{count} trap(s) of kind {kind}", lambda: len(event_traps(kind)) >= count)
    return event_traps(kind)[count - 1]


def check_trap(bindings, port, text, usb_texts):
    want = {E + ".2.51.2": f"INTEGER: {port}", E + ".2.51.3": f'STRING: "{text}"'}
    if usb_texts:
        want.update({E + ".2.51.4": 'STRING: "Northwind Printing"',
                     E + ".2.51.6": 'STRING: "Inkline 200"',
                     E + ".2.51.8": 'STRING: "NW2000123"'})
    for name, value in want.items():
        check(bindings.get(name) == value, f"{name}: {bindings.get(name)!r}, expected {value!r}")
    check(len(bindings) == len(want) + 1, f"bindings {bindings}")


# ---- cases -------------------------------------------------------------------------------

def case_system():
    """The system group over v1, v2c and IPv6, the system objects, prtGeneralReset, the
    identity objects' refusal and the control object's rules."""
    for options, target in ((v2(version="1"), HOST), (v2(), HOST),
                            (v2(), "udp6:[2001:db8::10]:161")):
        check(get(SYS_NAME, options=options, target=target) == ['STRING: "PMX353"'],
              f"sysName over {options[1]} {target}")
    descr, object_id = get(".1.3.6.1.2.1.1.1.0", ".1.3.6.1.2.1.1.2.0")
    m = re.fullmatch(r'STRING: "Kor USB Device Server 353; SN 27820200635301, HW 1\.0, FW 12, '
                     r'SW (\d+\.\d+\.\d+)"', descr)
    check(m, f"sysDescr {descr}")
    check(object_id == f"OID: {E}.1.1", f"sysObjectID {object_id}")
    got = get(E + ".1.1.0", E + ".2.1.2.0", E + ".2.1.3.0", E + ".2.1.9.0", E + ".2.1.16.0",
              E + ".2.8.1.0", ".1.3.6.1.2.1.43.5.1.1.3.1", ".1.3.6.1.2.1.43.5.1.1.3.0")
    want = [f'STRING: "Kor USB Device Server 353; version {m.group(1)}"', 'STRING: "PMX353"',
            "Hex-STRING: 02 4B 52 00 03 53 ", "INTEGER: 35301", "INTEGER: 1", "INTEGER: 0",
            "INTEGER: 3", NO_SUCH_INSTANCE]
    check(got == want, f"system objects {got}, expected {want}")
    expect_set("notWritable", E + ".2.1.5.0", "i", "5")
    expect_set("noError", ".1.3.6.1.2.1.43.5.1.1.3.1", "i", "4")
    check(get(".1.3.6.1.2.1.43.5.1.1.3.1") == ["INTEGER: 3"], "prtGeneralReset stays 3")
    expect_set("noError", E + ".2.8.1.0", "i", "5")
    expect_set("wrongType", E + ".2.8.1.0", "s", "10")
    check(get(E + ".2.8.1.0") == ["INTEGER: 0"], "the control object reads 0")
    say("system objects answered")


def case_v3_users():
    """Admin and User without password read over noAuthNoPriv; User may not write."""
    for user in ("Admin", "User"):
        check(answers(["-v", "3", "-u", user, "-l", "noAuthNoPriv"]), f"{user} reads")
    got = reason(*client("snmpset", "-v", "3", "-u", "User", "-l", "noAuthNoPriv", HOST,
                         E + ".2.5.1.0", "s", "x"))
    check(got == "noAccess", f"User's SET: {got}")
    say("v3 users answered")


def case_v3_matrix():
    """Admin with a password, each hash with each cipher, made effective by 0x4000: the login
    at its level answers, noAuthNoPriv is refused."""
    for hash_index, hash_name in enumerate(("MD5", "SHA")):
        for cipher_index, cipher in ((0, None), (2, "DES"), (1, "AES")):
            expect_set("noError", E + ".2.41.12.0", "s", "secretpw1", E + ".2.41.14.0", "i",
                       str(hash_index), E + ".2.41.15.0", "i", str(cipher_index),
                       E + ".2.41.16.0", "s", "phrase123")
            post("post NET-SNMPD 0x4000")
            login = ["-v", "3", "-u", "Admin", "-a", hash_name, "-A", "secretpw1"]
            login += ["-l", "authPriv", "-x", cipher, "-X", "phrase123"] if cipher else \
                ["-l", "authNoPriv"]
            wait_until(f"Admin with {hash_name}/{cipher}", lambda: answers(login))
            got = reason(*client("snmpget", "-v", "3", "-u", "Admin", "-l", "noAuthNoPriv",
                                 HOST, SYS_NAME))
            check(got == "authorizationError", f"noAuthNoPriv as Admin ({hash_name}/{cipher}): {got}")
            say(f"Admin {hash_name}/{cipher or 'none'} answered")


def case_quoted_texts():
    """A user name with a blank, a password with a quote and a backslash, a community with a
    blank (the program's file quotes them); snmpv1_ronly on."""
    check(answers(["-v", "3", "-u", "a b", "-l", "authNoPriv", "-a", "MD5", "-A", "it's a \\pw"]),
          "v3 as 'a b'")
    check(answers(v2(community="x y")), "v2c with 'x y'")
    check(reason(*client("snmpset", *v2(community="x y"), HOST, E + ".2.5.1.0", "s", "n")) ==
          "noAccess", "v2c SET on a read-only community")
    check(reason(*client("snmpset", *v2(community="x y", version="1"), HOST, E + ".2.5.1.0",
                         "s", "n")) == "noSuchName", "v1 SET on a read-only community")
    say("quoted texts answered")


def case_community_change():
    """A SET of the community reaches the agent's file only with the next 0x4000."""
    expect_set("noError", E + ".2.7.20.0", "s", "newcomm")
    check(answers(v2()), "vexrol answers until 0x4000")
    post("post NET-SNMPD 0x4000")
    wait_until("newcomm answers", lambda: answers(v2(community="newcomm")))
    check(not answers(v2()), "vexrol no longer answers")
    with open(os.path.join(ROOT, "var", "snmpd.conf")) as f:
        check("rwcommunity  newcomm\n" in f.read(), "the file's community line")
    say("community changed")


def past_start_wait():
    """The wait of Notify's start skipped (the simulated appliance's Notify clock steps over it),
    once the USB listener would have seen the devices of the start: events before are not
    queued. With the simulated devices, that is the printer in port 1."""
    if os.path.exists(os.path.join(ROOT, "sim", "usb", "plugged")):
        peer.printer_in_port_1()
    peer.skip_mail_wait()


def case_cold_start():
    # The restart trap follows the wait of Notify's start.
    past_start_wait()
    wait_until("cold start trap", lambda: any("Cold Start Trap (1)" in h for h, b in traps()), 30)
    say("cold start trap arrived")


def case_usb_traps():
    """Detach and attach (trapdev), connect and disconnect (trapact), the link (trap_lnk)."""
    post("unplug printer")
    check_trap(await_trap(4), 1, "device detached", True)
    post("plug printer")
    check_trap(await_trap(3), 1, "device attached", True)
    out = subprocess.run([os.path.join(HERE, "..", "..", "tools", "usb-client"), HOST, "connect",
                          "0", "1", "mypc", "wait", "1", "disconnect", "0", "1"],
                         capture_output=True, text=True, timeout=60)
    check(out.returncode == 0, f"usb-client: {out.stdout}{out.stderr}")
    check_trap(await_trap(5), 1, "device connected: 192.000.002.001", True)
    check_trap(await_trap(6), 1, "device disconnected", True)
    with open(os.path.join(ROOT, "sim", "phy_down"), "w") as f:
        f.write("0\n")
    check_trap(await_trap(17), 16, "network link event", False)
    say("USB and link traps arrived")


def case_restart():
    expect_set("noError", E + ".2.8.1.0", "i", "10")
    say("restart asked")


def case_warm_start():
    past_start_wait()
    wait_until("warm start trap", lambda: any("Warm Start Trap (2)" in h for h, b in traps()), 30)
    say("warm start trap arrived")


def case_reset_after_parameter():
    """A parameter and the reset in one request: the parameter's save does not outlive the reset."""
    expect_set("noError", E + ".2.1.35.0", "i", "9300", E + ".2.8.1.0", "i", "9")
    say("reset asked")


def case_power_trap():
    """A power input changes (trap_pwr); an unplug with trapdev off sends nothing. Events are
    queued once "Notify" is active, which its restart trap shows."""
    case_cold_start()
    with open(os.path.join(ROOT, "sim", "gpio.conf"), "a") as f:
        f.write("inputs = 1\n")
    check_trap(await_trap(11), 1, "power supply event", False)
    post("unplug printer")
    time.sleep(3)
    check(not event_traps(4), "no trap for an unplug with trapdev off")
    say("power trap arrived, no detach trap")


# The memory card's trap texts by kind: plugged in, plugged out, missing, unusable and
# write-protected.
CARD_TEXTS = {12: " SDCard is plugged in", 13: " SDCard is plugged out", 14: " SDCard is missing",
              15: " SDCard is unusable", 16: " SDCard is write protected"}


def case_card_trap():
    """The CARD_COUNT-th trap (default 1) of the memory-card kind CARD_TRAP: port 0, its text,
    no device texts."""
    kind = int(os.environ["CARD_TRAP"])
    count = int(os.environ.get("CARD_COUNT", "1"))
    # The card's state at the start is posted once Notify's start wait is over.
    past_start_wait()
    check_trap(await_trap(kind, count), 0, CARD_TEXTS[kind], False)
    say(f"trap {count} of kind {kind} arrived")


def walk_count(tool, *options):
    code, out = client(tool, *v2(), *options, HOST, E, timeout=5)
    check(code == 0 and "No Such" not in out and "Timeout" not in out, f"{tool}: {out[-300:]}")
    return len([l for l in out.splitlines() if l.startswith(E + ".")])


def case_walks_under_traps():
    """20 unplug and plug pairs while bulk walks of E loop, a walk completed in each step: 40
    traps, every walk as long as the first."""
    case_cold_start()
    first = walk_count("snmpbulkwalk", "-Cr25")
    failures, walks, stop = [], [0], threading.Event()

    def walker():
        while not stop.is_set():
            try:
                n = walk_count("snmpbulkwalk", "-Cr25")
                walks[0] += 1
                if n != first:
                    failures.append(f"walk of {n} objects, first {first}")
            except frame.Failed as e:
                failures.append(str(e))

    thread = threading.Thread(target=walker)
    thread.start()
    try:
        # Each step ends once its trap is in and a walk has ended since it began, so that every
        # trap is sent while a walk runs; a rescan of the port table ("table") finds the change
        # at once.
        for i in range(1, 21):
            for command, kind in (("unplug printer", 4), ("plug printer", 3)):
                before = walks[0]
                post(command)
                post("table")
                await_trap(kind, i)
                wait_until("a walk beside the trap", lambda: walks[0] > before or failures)
    finally:
        stop.set()
        thread.join()
    check(not failures, "; ".join(failures[:3]))
    check(len(event_traps(4)) == 20 and len(event_traps(3)) == 20,
          f"{len(event_traps(4))} detach and {len(event_traps(3))} attach traps")
    say(f"40 traps, {walks[0]} complete walks of {first} objects")


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def main(argv):
    global CLIENT_DIR
    CLIENT_DIR = tempfile.mkdtemp(prefix="pmx-snmp-client.")
    try:
        return frame.main(argv, CASES, __doc__, set_root, (subprocess.TimeoutExpired,))
    finally:
        shutil.rmtree(CLIENT_DIR, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
