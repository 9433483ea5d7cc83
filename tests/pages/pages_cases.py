#!/usr/bin/env python3
"""The configuration pages against their clients: cases run in a sandbox's peer namespace.

    pages_cases.py ROOT CASE

ROOT is the appliance root as this process reaches it (the parameter file ROOT/etc/params.dat,
the simulated host's control socket ROOT/sim/usb.sock). Requests go to 192.0.2.10 with curl;
SNMP with snmpget (its persistent files in a temporary folder); USB clients with
tools/usb-client. PMX_PRODUCT names the product the appliance runs as. Exit code 0 when the
case holds; the reason otherwise.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools")
sys.path.insert(0, TOOLS)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import usbctl  # noqa: E402
import cases as frame  # noqa: E402
from cases import check, say  # noqa: E402

HOST = "192.0.2.10"
ROOT = ""

PAGES = ["/start.html", "/device/usb.html", "/security/encrypt.html", "/network/ipv4.html",
         "/network/ip4vlan.html", "/network/ipv6.html", "/network/dns.html",
         "/network/snmp.html", "/network/bonjour.html", "/network/email.html",
         "/device/description.html", "/device/port.html", "/device/time.html",
         "/device/notify.html", "/device/relay.html", "/maintenance/restart.html",
         "/maintenance/reset.html", "/maintenance/backup.html", "/maintenance/showparams.html",
         "/maintenance/sdcard.html", "/sitemap.html", "/security/devacc.html",
         "/security/port_access.html", "/security/sscert.html", "/security/rqcert.html",
         "/security/request.html", "/security/certificate.html",
         "/security/authentication.html"]


def curl(path, *args):
    """(status, body) of a request to the appliance."""
    out = subprocess.run(["curl", "-s", "-m", "20", "-w", "\n%{http_code}", *args,
                          f"http://{HOST}{path}"], capture_output=True, check=False).stdout
    body, _, code = out.rpartition(b"\n")
    return int(code or b"0"), body.decode("utf-8", "replace")


def params_file():
    with open(os.path.join(ROOT, "etc", "params.dat"), encoding="utf-8") as f:
        return f.read()


def param_line(name, value):
    return re.search(r"^ *%s = %s$" % (re.escape(name), re.escape(value)), params_file(), re.M)


def control(line):
    text = usbctl.request(ROOT, line)
    check(not text.startswith("error:"), f"{line}: {text.strip()}")
    return text


def case_pages():
    """Every page answers 200 where the product has its feature, 500 where not, without
    template text left in it."""
    product = os.environ.get("PMX_PRODUCT", "353")
    failing = {"353": {"/device/relay.html"},
               "330": {"/device/relay.html", "/network/email.html", "/device/notify.html",
                       "/security/devacc.html"},
               "365": set()}[product]
    for path in PAGES:
        status, body = curl(path)
        wanted = 500 if path in failing else 200
        check(status == wanted, f"{path}: {status}, not {wanted}")
        if status == 200:
            check("Ml(" not in body and "{" not in body.split("<script")[0],
                  f"{path}: template text left: {body[:400]}")
    say(f"ok: {len(PAGES)} pages on {product}")


def case_forms():
    """The description form saves once and notes it; the SNMP form reconfigures the agent
    without a restart; the parameter upload with and without a file."""
    status, body = curl("/device/description.html", "-d", "action=set&sys_name=desk7")
    check(status == 200, f"description: {status}")
    check("Parameters have been changed." in body, "no notice")
    check('<meta http-equiv="refresh" content="6; url=http://192.0.2.10/device/'
          'description_en.html"/>' in body, f"no refresh: {body[:600]}")
    check('value="desk7"' in body, "the new value is not shown")
    check(param_line("sys_name", "desk7"), "params.dat has no sys_name = desk7")
    before = params_file()
    status, body = curl("/device/description.html", "-d", "action=set&sys_name=desk7")
    check("Parameters have been changed." not in body, "a notice for nothing changed")
    check(params_file() == before, "params.dat changed")
    say("ok: description")

    with tempfile.TemporaryDirectory() as snmpdir:
        env = dict(os.environ, SNMP_PERSISTENT_DIR=snmpdir)

        def get(community):
            return subprocess.run(["snmpget", "-v2c", "-c", community, "-m", "", "-On", "-t", "1",
                                   "-r", "1", HOST, "1.3.6.1.2.1.43.5.1.1.3.1"],
                                  capture_output=True, text=True, env=env, check=False).stdout
        old = re.search(r"^ *snmpv1_community = (.*)$", params_file(), re.M).group(1)
        status, body = curl("/network/snmp.html", "-d",
                            "action=set&snmpv1=on&snmpv1_community=desk7c")
        check("Parameters have been changed." in body, f"snmp: no notice: {body[:400]}")
        deadline = time.time() + 15
        while "INTEGER: 3" not in get("desk7c") and time.time() < deadline:
            time.sleep(0.5)
        check("INTEGER: 3" in get("desk7c"), "the new community is not answered")
        check("INTEGER" not in get(old), "the old community is still answered")
    say("ok: snmp")

    with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
        f.write(" sys_contact = x\n")
        f.flush()
        status, body = curl("/maintenance/setparams.cgi", "-F", f"file=@{f.name}")
    check("Parameters are changed. Please wait." in body, f"upload: {body[:400]}")
    check(param_line("sys_contact", "x"), "params.dat has no sys_contact = x")
    status, body = curl("/maintenance/setparams.cgi", "-d", "")
    check("Invalid parameter file. No parameters have been changed." in body,
          f"no file: {body[:400]}")
    check("restarting" not in body, "the message announces a restart")
    say("ok: upload")


def case_ports():
    """The port table: the fixture's devices, empty ports, a second device behind a hub, a
    tag heading its port, a client holding port 1 and its release from the page."""
    status, body = curl("/start.html")
    check("27820200635301" in body, "no serial number")
    rows = re.findall(r"<tr[^>]*>\n<td>(\d*)</td><td>(.*?)</td>.*?\n<td>(.*?)</td></tr>", body)
    check(rows[0][:3] == ("1", "Inkline 200", "Available"), f"port 1: {rows[0]}")
    for port in ("8", "9", "10"):
        check((port, "&ndash;", "No device connected") in rows, f"port {port}: {rows}")
    control("plug printer devpath=1.5.3 name=printer2")
    deadline = time.time() + 10
    while time.time() < deadline:
        _, body = curl("/start.html")
        rows = re.findall(r"<tr[^>]*>\n<td>(\d*)</td><td>(.*?)</td>", body)
        five = [i for i, r in enumerate(rows) if r[0] == "5"]
        if five and five[0] + 1 < len(rows) and rows[five[0] + 1][0] == "":
            break
        time.sleep(0.5)
    else:
        check(False, f"no second row on port 5: {rows}")
    say("ok: two rows on port 5")

    curl("/device/usb.html", "-d", "action=set&zem_tag_1=Front+desk")
    _, body = curl("/start.html")
    check(re.search(r"<td>1</td><td><strong>Front desk</strong></td>.*?\n<tr[^>]*>\n<td></td>"
                    r"<td>Inkline 200</td>", body, re.S), f"tag row: {body[:2000]}")
    say("ok: tag heads port 1")

    client = subprocess.Popen([os.path.join(TOOLS, "usb-client"), HOST, "connect", "0", "1",
                               "desk7pc", "wait", "8"], stdout=subprocess.PIPE, text=True)
    try:
        deadline = time.time() + 8
        while time.time() < deadline:
            _, body = curl("/start.html")
            if "Occupied by desk7pc (192.000.002.001)" in body:
                break
            time.sleep(0.3)
        check("Occupied by desk7pc (192.000.002.001)" in body, "not occupied")
        check("/start.html?disconnect=1" in body, "no disconnect control")
        curl("/start.html?disconnect=1")
        out, _ = client.communicate(timeout=20)
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()
    check("RELEASE" in out.upper(), f"the client got no release: {out}")
    say("ok: release")


def case_devacc():
    """The port access form shows the stored keys in clear text, escaped, and the ids of the
    devices on each port; the access protection form shows every filter entry."""
    key = 'k<&"1'
    status, body = curl("/security/devacc.html", "--data-urlencode", "action=set",
                        "--data-urlencode", f"zem_keyval_1={key}",
                        "--data-urlencode", "zem_accctrl_1=key")
    check(status == 200 and param_line("zem_keyval_1", key), f"key not saved: {status}")
    check('value="k&lt;&amp;&quot;1"' in body, "key as shown: " +
          str(re.findall(r'name="zem_keyval_1"[^>]*>', body)))
    check(re.search(r'id="VendProds_1">([0-9a-f]{4}:[0-9a-f]{4} )+<', body),
          "ids of port 1: " + str(re.findall(r'id="VendProds_\d+">[^<]*<', body)))
    check('<option value="key" selected>' in body.split('id="zem_accctrl_1"')[1][:400],
          "port 1 access control not shown as key")
    # The filter's form (a change there restarts the program: not sent here).
    status, body = curl("/security/port_access.html")
    for n in range(1, 9):
        check(f'name="ip_filter_{n}"' in body and f'name="hw_filter_on_{n}"' in body,
              f"filter entry {n} missing")
    check('<option value="protec_zem" selected>' in body, "protection level not shown")


def case_restart_page():
    """Switching IPv6 off answers with the restart message and saves it."""
    status, body = curl("/network/ipv6.html", "-d", "action=set&ipv6=off")
    check("The device is restarting." in body, f"ipv6 off: {body[:400]}")
    check(param_line("ipv6", "off"), "params.dat has no ipv6 = off")


def case_restart_cold():
    status, body = curl("/maintenance/restart.cgi?cold=1")
    check("The device is restarting." in body, f"restart: {body[:400]}")


def case_relay_clear():
    """On the relay product the clear switches the relay off and forgets the events."""
    status, body = curl("/device/relay.html?clear=1")
    check(status == 200, f"relay clear: {status}")
    check(re.search(r"^ *relay_eves = 0$", params_file(), re.M) or "relay_eves" not in
          params_file(), "relay_eves is not 0")


def case_checknow():
    status, body = curl("/network/email.html?checknow=1")
    check("Check email now..." in body, f"checknow: {body[:400]}")


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main(argv):
    def set_root(root):
        global ROOT
        ROOT = root
    return frame.main(argv, CASES, __doc__, set_root, (subprocess.SubprocessError,))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
