#!/usr/bin/env python3
"""Writes the seed corpora of the supplicant's element, text, suite, key, configuration and EAP peer
targets, the rfkill streams of the link-event target, the wireless-event streams of wext_stream, the
frames of the EAPOL reception target and of the radio-measurement and WMM admission-control targets:

    tests/fuzz/supp_seeds.py    (from anywhere; rewrites these seeds, keeps the other files)
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def elem(eid, body):
    return bytes([eid, len(body)]) + body


def vendor(value, body=b""):
    return elem(221, value.to_bytes(4, "big") + body)


def elems_seeds():
    ht_oper = elem(61, bytes([36, 0x05]) + bytes(20))
    beacon = (elem(0, b"home net") + elem(1, bytes([0x82, 0x84, 0x8b, 0x96])) + elem(3, b"\x06")
              + elem(48, bytes.fromhex("0100000fac040100000fac040100000fac020000"))
              + elem(45, bytes(26)) + ht_oper + elem(127, bytes(8))
              + vendor(0x0050F201, bytes.fromhex("0100")) + vendor(0x0050F204, bytes.fromhex("104a000110"))
              + vendor(0x0050F204, bytes.fromhex("1044000102")) + vendor(0x0050F202, bytes.fromhex("0101")))
    return {
        "beacon": beacon,
        "stray-byte": elem(0, b"x") + b"\x01",
        "too-long": b"\x00\x05abc",
        "mic-then-garbage": elem(140, bytes(16)) + b"\xff\xff\x07",
        "osen-and-more": vendor(0x506F9A12, b"\x01") + vendor(0x506F9A09) + vendor(0x00904C04, b"\x08")
                         + elem(158, b"\x01") * 6 + elem(56, bytes(5)) + elem(199, b"\x01"),
        "unknown": elem(10, b"\x00") + vendor(0x01020304),
    }


def text_seeds():
    return {
        "quoted": b'"a"b"',
        "p-quoted": b'P"tab\\there \\x4 \\101\\q"',
        "hex": b"616263",
        "odd-hex": b"616",
        "mac": b"02:00:5e:10:00:01/ff:ff:ff:00:00:00",
        "mac-relaxed": b"0200.5e10.0001",
        "freq-range": b"2412-2462,5180,99999999999-",
        "tokens": b"  set_network 0 ssid \"x y\"  ",
        "base64": b"YWJj\nZGVm\n YQ==\n",
        "trailing-backslash": b"ab\\",
        "nul-inside": b"6162\x00tail",
        "bgscan-simple": b"30:-45:300",
        "bgscan-no-long": b"30:-45",
        "bgscan-short-only": b"30",
        "bgscan-small": b"0:-70:-5",
        "wowlan": b"any disconnect\tmagic_pkt  gtk_rekey_failure",
        "wowlan-unknown": b"four_way_handshake eap_identity_req rfkill_release fast",
        "sched-plans": b"60:3 120",
        "sched-plans-many": b"1:1 2:2 3:3 4:4 5:5 99999",
        "sched-plans-bad": b"60 120",
        "empty": b"",
    }


def rsn_seeds():
    rsn = bytes.fromhex("30140100000fac040100000fac040100000fac020000")
    return {
        "rsn-psk": rsn,
        "rsn-pmkid": bytes.fromhex("30260100000fac040100000fac040100000fac0100000100") + bytes(range(16)),
        "rsn-short": bytes.fromhex("300401000fac"),
        "wpa": bytes.fromhex("dd160050f20101000050f20201000050f20201000050f202"),
        "osen": bytes.fromhex("dd14506f9a12000fac040100000fac040100506f9a01"),
        "key-data": vendor(0x000FAC01, bytes.fromhex("0100") + bytes(16)) + vendor(0x000FAC04, bytes(16)) + rsn
                    + elem(56, bytes([2, 0, 0, 0, 0])) + vendor(0x0050F202, bytes([1, 1, 0])) + b"\xdd\x00\x00",
        "key-data-overrun": rsn + b"\x30\x10\x01",
        "trailing-vendor": rsn + b"\xdd",
    }


def fields_seeds():
    return {
        "ssid": b'ssid="home net"',
        "ssid-hex": b"ssid=686f6d65",
        "psk-passphrase": b'psk="correct horse"',
        "psk-hex": b"psk=" + b"ab" * 32,
        "key-mgmt": b"key_mgmt=WPA-PSK WPA-EAP IEEE8021X",
        "proto": b"proto=WPA2 OSEN",
        "pairwise": b"pairwise=CCMP TKIP NONE",
        "group": b"group=WEP40 CCMP GTK_NOT_USED",
        "bssid": b"bssid=02:00:5e:10:00:01",
        "blacklist": b"bssid_blacklist=02:00:5e:10:00:01 02:00:5e:10:00:02/ff:ff:ff:00:00:00",
        "scan-freq": b"scan_freq=2412 2437 5180",
        "eap": b"eap=TLS PEAP TTLS LEAP WSC",
        "password-hash": b"password=hash:000102030405060708090a0b0c0d0e0f",
        "identity-escaped": b'identity=P"us\\x00er\\n"',
        "wep": b'wep_key0="abcde"',
        "mode": b"mode=0x7fffffff",
        "frequency-wide": b"frequency=4294967552",
        "global-uuid": b"uuid=12345678-9abc-def0-1234-56789abcdef0",
        "global-device-type": b"device_type=1-0050F204-1",
        "global-hessid": b"hessid=02-00.5e:10:00:01",
        "global-eapol": b"eapol_version=3",
        "global-vendor-ext": b"wps_vendor_ext_m1=0a0b0",
        "global-sae": b"sae_groups=19 20",
        "cred-partner": b'roaming_partner="example.net,1,128,DE"',
        "cred-capab": b"req_conn_capab=6:80,443",
        "cred-password": b"password=ext:entry",
        "cred-excluded": b"excluded_ssid=0a00",
    }


def config_seeds():
    with open(os.path.join(HERE, "..", "wireless", "fixtures", "three_networks.conf"), "rb") as f:
        three = f.read()
    return {
        "three-networks": three,
        "long-line": b"ctrl_interface=" + b"a" * 600 + b"\neapol_version=2\n",
        "unclosed-block": b'network={\n\tssid="x"\n',
        "open-quote": b'network={\n\tssid="x\n}\n',
        "empty-blob": b"blob-base64-b={\n====\n}\n",
        "cred": b'cred={\n\trealm="example.com"\n\tdomain="a"\n\tsp_priority=300\n}\n',
        "globals": b"ap_scan=2\nno_ctrl_interface=\nbgscan=\"simple:30\"\nfreq_list=2412\nbogus=1\n",
    }


def rfkill_event(idx, kind, op, soft, hard=0):
    return idx.to_bytes(4, "little") + bytes([kind, op, soft, hard])


def rfkill_seeds():
    """Event streams for the rfkill half of supp_link_events: an odd first byte, then the count of
    events the watch's open scan finds, then the events."""
    add, change, wlan = 0, 2, 1
    return {
        "rfkill-block-changes": b"\x01\x01" + rfkill_event(0, wlan, add, 1)
        + rfkill_event(0, wlan, change, 0) + rfkill_event(0, wlan, change, 1),
        "rfkill-ignored": b"\x01\x02" + rfkill_event(1, wlan, add, 0) + rfkill_event(2, wlan, add, 0)
        + rfkill_event(2, wlan, change, 0) + rfkill_event(0, wlan, change, 1)
        + rfkill_event(2, 2, add, 1),
        "rfkill-short-event": b"\x01\x01" + rfkill_event(0, wlan, add, 0) + b"\x00\x00\x00",
    }


# Wireless events in the layout of this 64-bit host: an 8-byte header (length, command, padding);
# point events carry length and flags after it and their data from byte 16, before version 19
# behind a whole 16-byte point record (data from byte 24).
def wev(cmd, payload):
    return (8 + len(payload)).to_bytes(2, "little") + cmd.to_bytes(2, "little") + bytes(4) + payload


def wpoint(cmd, data, flags=0, old=False):
    fields = len(data).to_bytes(2, "little") + flags.to_bytes(2, "little")
    head = bytes(8) + fields + bytes(4) if old else fields + bytes(4)
    return (8 + len(head) + len(data)).to_bytes(2, "little") + cmd.to_bytes(2, "little") + bytes(4) + head + data


def wext_seeds():
    """Scan answers (even first byte) and link-event streams (odd) for wext_stream; the first
    byte's upper bits pick the version: 8/9 version 22, 0/1 version 18."""
    ap = lambda last: wev(0x8B15, b"\x01\x00" + bytes([2, 0, 0, 0, 0xA, last]) + bytes(8))
    freq = lambda m, e: wev(0x8B05, m.to_bytes(4, "little", signed=True) + e.to_bytes(2, "little") + bytes(2))
    qual = lambda q, l, n, f: wev(0x8C01, bytes([q, l, n, f]))
    rate = lambda *r: wev(0x8B21, b"".join(v.to_bytes(4, "little") + bytes(4) for v in r))
    mode = lambda m: wev(0x8B07, m.to_bytes(4, "little") + bytes(4))
    rsn = bytes.fromhex("30140100000fac040100000fac040100000fac020000")
    lab = (ap(1) + mode(3) + wpoint(0x8B1B, b"lab", 1) + freq(1, 0) + wpoint(0x8B2B, b"", 0x0800)
           + qual(0, 216, 0, 0x4B) + rate(1000000, 54000000) + wpoint(0x8C05, rsn)
           + wpoint(0x8C02, b"tsf=0000000000001234"))
    five = (ap(5) + wpoint(0x8B1B, b"", 0) + freq(518000000, 1) + qual(40, 200, 160, 0)
            + wpoint(0x8C02, b"wpa_ie=dd0") + wpoint(0x8C02, b"rsn_ie=30020100"))
    mic = (0x4).to_bytes(4, "little") + b"\x01\x00" + bytes(14) + bytes(8)
    cand = (1).to_bytes(4, "little") + (3).to_bytes(4, "little") + b"\x01\x00" + bytes([2, 0, 0, 0, 0xA, 2]) + bytes(8)
    return {
        "scan-lab-five": b"\x08\x40" + lab + five,
        "scan-before-first-ap": b"\x08\x00" + wpoint(0x8B1B, b"early", 1) + lab,
        "scan-short-event": b"\x08\x00" + lab + b"\x04\x00\x1b\x8b" + five,
        "scan-version18": b"\x00\x00" + ap(1) + wpoint(0x8B1B, b"old", 1, old=True) + wpoint(0x8C05, rsn, old=True),
        "link-assoc": b"\x09\x00" + wpoint(0x8C07, b"\x00\x03abc") + wpoint(0x8C08, b"\x01\x01") + ap(1),
        "link-disassoc-scan": b"\x09\x00" + wev(0x8B15, bytes(16)) + wpoint(0x8B19, b""),
        "link-custom": b"\x09\x00" + wpoint(0x8C02, b"MLME-MICHAELMICFAILURE.indication unicast ")
        + wpoint(0x8C02, b"ASSOCINFO(ReqIEs=0000 RespIEs=0101)") + wpoint(0x8C02, b"ASSOCINFO(ReqIEs=0000 RespIEs=)"),
        "link-mic-cand": b"\x09\x00" + wpoint(0x8C06, mic) + wpoint(0x8C09, cand),
        "link-version18": b"\x01\x00" + wpoint(0x8C07, b"\x00\x01x", old=True) + ap(2),
    }


def eap(code, ident, type_=None, data=b""):
    body = bytes([type_]) + data if type_ is not None else b""
    return bytes([code, ident]) + (4 + len(body)).to_bytes(2, "big") + body


def eap_sequence(flags, *packets):
    """The eap_peer target's input: a flags byte, then each packet after its 16-bit length (an
    empty packet restarts the authentication)."""
    return bytes([flags]) + b"".join(len(p).to_bytes(2, "big") + p for p in packets)


def eap_peer_seeds():
    challenge = bytes(range(16))
    identity = eap(1, 1, 1)
    md5 = eap(1, 2, 4, b"\x10" + challenge)
    return {
        "md5-login": eap_sequence(0, identity, md5, eap(3, 2)),
        "md5-failure-restart": eap_sequence(0, identity, md5, eap(4, 2), b"", identity),
        "md5-then-gtc": eap_sequence(0x10, identity, eap(1, 2, 4, b"\x10" + challenge), b"",
                                     identity, eap(1, 3, 6, b"Password: "), eap(3, 3)),
        "gtc-no-password": eap_sequence(0x02, identity, eap(1, 2, 6, b"Pass\nword\x01:")),
        "otp-one-time": eap_sequence(0x04, identity, eap(1, 2, 5, b"otp-md5 499 ke1234 ext"), eap(3, 2)),
        "nak-unknown": eap_sequence(0x20, identity, eap(1, 2, 99)),
        "nak-expanded": eap_sequence(0, identity, eap(1, 2, 254, bytes.fromhex("0012340000000005"))),
        "retransmit-workaround": eap_sequence(0x01, identity, md5, md5, eap(3, 4)),
        "notification": eap_sequence(0, eap(1, 9, 2, b"a\x01b\x7f"), identity),
        "round-limit": eap_sequence(0, *[eap(1, i, 1) for i in range(60)]),
        "malformed": eap_sequence(0x09, b"\x01\x01", eap(1, 1, 1)[:4] + b"\x00\x09", eap(7, 1, 1),
                                  eap(1, 3, 254, b"\x00"), eap(1, 4, 4, b"\x00"), eap(1, 5, 4, b"\x10abc"),
                                  eap(5, 6)),
    }


def eapol_rx_seeds():
    """Frames for supp_eapol_rx: the scene byte (bit 0 bridge, bits 1..3 state, bits 4..6 key
    management), then a source and the frame, or a frame with its Ethernet header."""
    src = bytes.fromhex("020000000202")
    pae = bytes.fromhex("0180c2000003")
    associated_8021x = bytes([1 << 1 | 0 << 4])
    four_way_psk = bytes([2 << 1 | 2 << 4])
    key_body = bytes([2, 0x01, 0x0a, 0, 16]) + bytes(8) + bytes(32) + bytes(16) + bytes(8) + bytes(8) + bytes(16) + bytes(2)
    return {
        "eapol-start": associated_8021x + src + bytes([1, 1, 0, 0]),
        "eap-request-identity": associated_8021x + src + bytes([2, 0, 0, 5, 1, 1, 0, 5, 1]),
        "eapol-key": four_way_psk + src + bytes([2, 3]) + len(key_body).to_bytes(2, "big") + key_body,
        "bridge-13-bytes": bytes([0x03]) + pae + src + b"\x88",
        "bridge-14-bytes": bytes([0x03]) + pae + src + b"\x88\x8e",
    }


def ctrl_iface_seeds():
    """Control datagrams cut at form feeds; the first byte of each: 'i' (even) for the interface
    processor, 'g' (odd) for the global one."""
    def run(*commands):
        return b"\x0c".join(c.encode() for c in commands)
    i = lambda text: "i" + text
    g = lambda text: "g" + text
    return {
        "acceptance-iface": run(i("PING"), i("PINGX"), i("STATUS"), i("LIST_NETWORKS"), i("GET_NETWORK 0 eap"),
                                i("GET_NETWORK 0 identity"), i("GET_NETWORK 0 password"), i("GET_NETWORK 0 priority"),
                                i("GET version"), i("MIB"), i("SET EAPOL::heldPeriod 5"), i("STATUS-VERBOSE"),
                                i("LOGOFF"), i("LOGON"), i("SCAN_INTERVAL 1"), i("TERMINATE")),
        "acceptance-global": run(g("PING"), g("INTERFACES"), g("IFNAME=lo PING"), g("IFNAME=nope PING"),
                                 g("SET a b"), g("INTERFACE_ADD lo2\t\twired\tctrl"), g("INTERFACES ctrl"),
                                 g("STATUS"), g("INTERFACE_REMOVE lo"), i("PING")),
        "networks": run(i("ADD_NETWORK"), i("SET_NETWORK 2 ssid \"a b\""), i("SET_NETWORK 1 psk \"passphrase\""),
                        i("DUP_NETWORK 2 1 ssid"),
                        i("LIST_NETWORKS LAST_ID=0"), i("BSSID 1 02:00:00:00:00:01"), i("SELECT_NETWORK any"),
                        i("ENABLE_NETWORK all"), i("DISABLE_NETWORK 1"), i("REMOVE_NETWORK all"),
                        i("CTRL-RSP-PASSWORD-0:pw"), i("BLACKLIST 02:00:00:00:00:02"), i("BLACKLIST"),
                        g("DUP_NETWORK lo lo 0 1 identity")),
        "functions": run(i("GET_CAPABILITY eap"), i("GET_CAPABILITY pairwise strict"), i("GET_CAPABILITY freq"),
                         i("GET_CAPABILITY " + "x" * 30), i("DRIVER_FLAGS"), i("SIGNAL_POLL"), i("PKTCNT_POLL"),
                         i("SIGNAL_MONITOR THRESHOLD=-70 HYSTERESIS=4"), i("VENDOR 1374 1 0011"),
                         i("GET_PREF_FREQ_LIST STATION"), i("ERP_FLUSH"), i("WMM_AC_STATUS"),
                         i("WMM_AC_ADDTS tsid=1 up=6 downlink sba=0x10000"), i("WMM_AC_DELTS 9"),
                         i("NEIGHBOR_REP_REQUEST ssid=\"lab\" lci civic"), i("FLUSH")),
        "credentials": run(i("ADD_CRED"), i("SET_CRED 0 realm \"example.com\""), i("GET_CRED 0 realm"),
                           i("LIST_CREDS"), i("REMOVE_CRED sp_fqdn=example.com"), i("ADD_CRED"),
                           i("REMOVE_CRED provisioning_sp=x"), i("REMOVE_CRED all"), i("REMOVE_CRED 7")),
        "elements": run(i("VENDOR_ELEM_ADD 13 dd0411223344"), i("VENDOR_ELEM_ADD 13 dd05112233"),
                        i("VENDOR_ELEM_GET 13"), i("VENDOR_ELEM_REMOVE 13 dd0411223344"), i("VENDOR_ELEM_GET 15"),
                        i("VENDOR_ELEM_REMOVE 2 *"), i("RADIO_WORK add x timeout=1"), i("RADIO_WORK show"),
                        i("RADIO_WORK done 1"), i("RADIO_WORK add y freq=2412"), i("RADIO_WORK done 0")),
        "own-settings": run(i("SET lci " + "ab" * 255), i("SET lci " + "ab" * 256), i("SET lci \"\""),
                            i("SET setband 5G"), i("SET setband 6G"), i("SET blob b 0a0"), i("SET blob b 0a0b"),
                            i("SET uapsd 1,0,1,1"), i("SET uapsd disable"), i("SET bssid_filter 02:00:00:00:00:01"),
                            i("SET disallow_aps bssid 02:00:00:00:00:01 ssid 6162"), i("SET no_keep_alive 1"),
                            i("SET ampdu 1"), i("SET ps 1"), i("SET radio_disabled 1")),
        "settings": run(i("SET country DE"), i("GET country"), i("LOG_LEVEL debug 1"), i("LOG_LEVEL"),
                        i("DUMP"), i("AP_SCAN 3"), i("BSS_EXPIRE_AGE 9"), i("BSS_EXPIRE_COUNT 0"),
                        i("BSS_FLUSH 0"), i("SCAN"), i("SCAN_RESULTS"), i("BSS 0"), i("DISCONNECT"),
                        i("REASSOCIATE"), i("RECONNECT"), i("REATTACH"), i("STA_AUTOCONNECT 0")),
        "wps": run(i("WPS_CHECK_PIN 1234-5670"), i("WPS_CHECK_PIN 12345671"), i("WPS_CHECK_PIN 1234"),
                   i("WPS_CHECK_PIN 123456789"), i("WPS_PIN get"), i("WPS_PIN any"), i("WPS_PBC"), i("WPS_CANCEL"),
                   i("SET wps_fragment_size 100"), i("SET config_methods label display"), i("STATUS")),
        "machines-and-process": run(i("PMKSA"), i("PMKSA_FLUSH"), i("PREAUTH 02:00:00:00:00:01"), i("PREAUTH 02:00"),
                                    i("REAUTHENTICATE"), i("RECONFIGURE"), i("INTERFACE_LIST"), i("INTERFACES"),
                                    i("SUSPEND"), i("RESUME"), i("CTRL-RSP-IDENTITY-0:user"), i("CTRL-RSP-NOPE-0:x"),
                                    i("CTRL-RSP-PIN-9:1234"), i("WPS_PBC any"), i("WPS_PBC 02:00:00:00:00:01"),
                                    i("WPS_PBC 02:00"), i("WPS_CANCEL"), i("WPS_PIN 02:00:00:00:00:01 12345670"),
                                    i("WPS_REG 02:00:00:00:00:01 12345670"),
                                    i("WPS_REG 02:00:00:00:00:01 12345670 6162 WPA2PSK CCMP 0123456789"),
                                    i("WPS_REG 02:00:00:00:00:01 12345670 6162 WPA2PSK"), i("WPS_REG nope 1"),
                                    i("WPS_CANCEL")),
        "driver-functions": run(i("GET_CAPABILITY group"), i("GET_CAPABILITY group_mgmt"), i("GET_CAPABILITY key_mgmt"),
                                i("GET_CAPABILITY proto strict"), i("GET_CAPABILITY auth_alg"), i("GET_CAPABILITY modes"),
                                i("GET_CAPABILITY channels"), i("GET_CAPABILITY nothing"), i("GET_CAPABILITY eap strictly"),
                                i("SIGNAL_MONITOR"), i("VENDOR 1374"), i("VENDOR 1374 1 0g"), i("VENDOR 1374\t2"),
                                i("GET_PREF_FREQ_LIST P2P_GO"), i("GET_PREF_FREQ_LIST WDS"),
                                i("MAC_RAND_SCAN scan enable=1 addr=02:00:00:00:00:00 mask=ff:ff:ff:00:00:00"),
                                i("MAC_RAND_SCAN SCHED PNO enable=1"), i("MAC_RAND_SCAN all enable=0"),
                                i("MAC_RAND_SCAN scan enable=1 addr=03:00:00:00:00:00 mask=fe:00:00:00:00:00"),
                                i("MAC_RAND_SCAN scan enable=2"), i("MAC_RAND_SCAN sideways"),
                                i("WMM_AC_ADDTS tsid=1 up=6 bidi nominal_msdu_size=0x5dc mean_data_rate=010 "
                                  "min_phy_rate=6000000 sba=8192 fixed_nominal_msdu"),
                                i("WMM_AC_DELTS 257"), i("WMM_AC_DELTS 0x1"), i("WMM_AC_DELTS"),
                                i("NEIGHBOR_REP_REQUEST ssid=" + "x" * 33), i("NEIGHBOR_REP_REQUEST lci"),
                                i("RADIO_WORK add " + "w" * 120 + " freq=5180 timeout=3"), i("RADIO_WORK show"),
                                i("RADIO_WORK done x")),
        "set-names": run(i("SET EAPOL::authPeriod 10"), i("SET EAPOL::startPeriod 3"), i("SET EAPOL::maxStart 2"),
                         i("SET dot11RSNAConfigPMKLifetime 3600"), i("SET dot11RSNAConfigPMKReauthThreshold 50"),
                         i("SET dot11RSNAConfigPMKReauthThreshold 101"), i("SET dot11RSNAConfigSATimeout 30"),
                         i("SET pno 1 freq=2412,5180-5240"), i("SET pno 0"), i("SET uapsd 1,0"),
                         i("SET bssid_filter 02:00:00:00:00:01 zz"), i("SET bssid_filter"),
                         i("SET disallow_aps bssid 02.00.00.00.00.02 bssid 02-00-00-00-00-03"),
                         i("SET disallow_aps ssid 616"), i("SET disallow_aps ssid " + "61" * 33), i("SET disallow_aps"),
                         i("SET no_keep_alive 0"), i("SET blob b2 "), i("SET blob b3"), i("SET setband AUTO"),
                         i("SET setband 2G"), i("SET lci 0a1"), i("SET lci"), i("SET radio_disabled 0"),
                         i("SET wps_fragment_size 0")),
    }


def rrm_frames_seeds():
    """A scene byte, then radio-measurement frames from their category on, cut at form feeds."""
    def frames(scene, *items):
        return bytes([scene]) + b"\x0c".join(items)
    lci_any = bytes.fromhex("0500" "09" "0000" "2609" "050008" "01" "0402ffff" "00")
    lci_fresh = bytes.fromhex("0500" "09" "0000" "2607" "060008" "01" "000000")
    link = bytes.fromhex("0502" "0c0000" "c4")
    neighbor = (bytes.fromhex("0505" "01")
                + elem(52, bytes.fromhex("020000000001" "33000000" "51" "06" "07")
                       + elem(39, bytes.fromhex("010008") + bytes(16)) + elem(39, bytes.fromhex("02000b09")))
                + elem(52, bytes.fromhex("020000000002" "01000000" "73" "24" "09")))
    return {
        "lci-and-link": frames(0x37, lci_any, lci_fresh, link),
        "neighbor-report": frames(0x60, neighbor),
        "neighbor-stale-token": frames(0x60, bytes.fromhex("0505" "07") + elem(52, bytes(13))),
        "element-past-frame": frames(0x21, bytes.fromhex("0500" "09" "0000" "2640" "050008" "01")),
        "subelement-past-element": frames(0x60, bytes.fromhex("0505" "01" "340f") + bytes(13) + b"\x27\x05"),
        "not-in-use": frames(0x17, lci_any, link),
    }


def wmm_action_seeds():
    """The association (information length, WMM information, response elements), then commands
    and frames, cut at form feeds (tests/fuzz/wmm_action.cpp)."""
    param = vendor(0x0050F202, bytes.fromhex("0101" "0000" "03a40000" "27a40000" "52435e00" "72323c00"))
    assoc = bytes([2, 0x01, 0x08]) + param
    good = " nominal_msdu_size=1500 mean_data_rate=1000000 min_phy_rate=6000000 sba=8192"
    def run(*pieces):
        return b"\x0c".join(pieces)
    addts = lambda words: b"\x02" + (words + good).encode()
    tspec = lambda tsid: vendor(0x0050F202, bytes.fromhex("0201") + bytes([0x80 | tsid << 1, 0x30, 0]) + bytes(52))
    return {
        "admitted": run(assoc, addts("tsid=1 up=6 downlink"), b"\x04" + bytes.fromhex("00341200")),
        "refused-and-late": run(assoc, addts("tsid=2 up=4 downlink"), b"\x04\x01\x00\x00\x00", b"\x05",
                                b"\x04\x00\x10\x00\x00"),
        "bidi-replaces": run(bytes([3, 0x01, 0x0f, 0x00]) + param, addts("tsid=1 up=6 uplink"), b"\x04\x00\x0a\x00\x00",
                             addts("tsid=2 up=7 downlink"), b"\x04\x00\x14\x00\x00", addts("tsid=3 up=6 bidi"),
                             b"\x04\x00\x1e\x00\x00", b"\x06", b"\x033"),
        "delts-unknown-tsids": run(assoc, addts("tsid=1 up=6 downlink"), b"\x04\x00\x01\x00\x00",
                                   b"\x00" + bytes.fromhex("020000") + tspec(9), b"\x00" + bytes.fromhex("020000") + tspec(1)),
        "limits": run(assoc, b"\x02tsid=1 up=6 downlink sba=0x10000 nominal_msdu_size=1 mean_data_rate=1 min_phy_rate=1",
                      b"\x02tsid=1 up=6 downlink mean_data_rate=0x100000000", b"\x02tsid=9 up=6 downlink"),
        "delts-numbers": run(assoc, addts("tsid=1 up=6 downlink"), b"\x04\x00\x01\x00\x00", b"\x03257", b"\x039",
                             b"\x031x", b"\x03", b"\x03 0x1 "),
        "short-information": run(bytes([1, 0x01]) + param, addts("tsid=1 up=6 downlink")),
    }


RSN_PSK = elem(48, bytes.fromhex("0100000fac040100000fac040100000fac020000"))
# WPS elements: Version, configured, then Selected Registrar with push button or a PIN, UUID-E,
# Version2; the idle one names no registrar.
WPS_HEAD = bytes.fromhex("104a000110" "1044000102")
WPS_TAIL = bytes.fromhex("10470010" + "11" * 16 + "1049000600372a000120")
WPS_PBC = vendor(0x0050F204, WPS_HEAD + bytes.fromhex("1041000101" "101200020004") + WPS_TAIL)
WPS_PIN = vendor(0x0050F204, WPS_HEAD + bytes.fromhex("1041000101" "101200020000") + WPS_TAIL)
WPS_IDLE = vendor(0x0050F204, WPS_HEAD + WPS_TAIL)


def scan_result(last, freq_sel, caps, level, ies, beacon=b"", flags=0xa, tput=0, qual=0, noise=0):
    """One result of scan_results: flags, BSSID byte, frequency choice, capabilities, quality,
    noise, level, throughput in Mb/s, then the elements and beacon elements with their lengths."""
    return (bytes([flags, last, freq_sel]) + caps.to_bytes(2, "little")
            + bytes([qual & 0xff, noise & 0xff, level & 0xff, tput, len(ies)]) + ies + bytes([len(beacon)]) + beacon)


def scan_results_seeds():
    rates = elem(1, bytes([0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24]))
    lab = scan_result(0x11, 0, 0x11, -45, elem(0, b"lab") + rates + RSN_PSK)
    old = scan_result(0x12, 0, 0x11, -55, elem(0, b"old") + rates)
    open1 = scan_result(0x13, 1, 0x01, -50, elem(0, b"open1") + rates)
    hidden = scan_result(0x14, 1, 0x01, -60, elem(0, b"") + rates)
    ht = scan_result(0x21, 4, 0x11, -58, elem(0, b"lab") + rates + RSN_PSK + elem(45, bytes(26))
                     + elem(61, bytes([36, 0x05]) + bytes(20)) + elem(191, bytes(12)) + elem(192, bytes([1, 42, 0, 0, 0])),
                     beacon=elem(0, b"lab") + RSN_PSK)
    grown = scan_result(0x13, 1, 0x01, -48, elem(0, b"open1") + rates + elem(127, bytes(8)) + bytes(200)[:0]
                        + elem(221, bytes(60)))
    return {
        "lab": bytes([0, 4]) + lab + old + open1 + hidden + bytes([1]) + lab,
        "grown": bytes([1, 2]) + open1 + lab + bytes([2]) + grown + lab,
        "ht-vht": bytes([3, 2]) + ht + scan_result(0x22, 5, 0x11, -70, elem(0, b"lab") + RSN_PSK, tput=65) + bytes([0]),
        "close-levels": bytes([0, 3]) + scan_result(1, 0, 1, -60, elem(0, b"open1"), tput=54)
        + scan_result(2, 0, 1, -63, elem(0, b"open1"), tput=65) + scan_result(3, 0, 1, -66, elem(0, b"open1"), tput=65)
        + bytes([0]),
        "corp": bytes([0, 1]) + scan_result(5, 2, 0x11, -40, elem(0, b"corp") + rates) + bytes([0]),
        # A push-button run (first byte bit 2) among APs in push-button, PIN and no registrar mode.
        "wps": bytes([4, 3]) + scan_result(0x31, 0, 0x11, -45, elem(0, b"wpslab") + rates + RSN_PSK + WPS_PBC)
        + scan_result(0x32, 0, 0x01, -50, elem(0, b"pin") + rates + WPS_PIN)
        + scan_result(0x33, 0, 0x01, -40, elem(0, b"idle") + rates + WPS_IDLE) + bytes([0]),
    }


def driver_events_seeds():
    def assoc(req=b"", resp=b"", beacon=b"", authorized=0, freq=2412):
        body = bytes([0, 1, len(req)]) + req + bytes([len(resp)]) + resp + bytes([len(beacon)]) + beacon
        body += bytes([0]) + freq.to_bytes(2, "little") + bytes([authorized, 0])
        if authorized:
            body += bytes(8) + bytes([16]) + bytes(16) + bytes([16]) + bytes(16)
        return body

    deauth = lambda reason, local=0: bytes([12, 3]) + reason.to_bytes(2, "little") + bytes([local])
    return {
        "assoc-open": bytes([0x03, 0x80]) + deauth(4) + bytes([0x80]) + bytes([0x81]),
        "assoc-rsn": bytes([0x09]) + assoc(req=RSN_PSK, beacon=RSN_PSK, authorized=1) + bytes([2, 1, 1, 2, 1, 1]),
        "scan": bytes([0x03, 47, 0, 0, 0, 3, 0, 0, 0, 0x80, 13, 3, 1, 17, 0, 0]),
        "signal-regdom": bytes([0x00, 25, 0, 1, 0xc0, 0xa1, 54, 0, 28, 0, 2, 1, 1, 48, 0, 2, 0x6c, 9, 0x80, 9, 27, 0,
                                26, 0]),
        "frames": bytes([0x03, 0x80, 19, 0, 30]) + bytes([0xd0]) + bytes(23) + bytes([5, 0, 1, 2, 3, 4, 5, 6])
        + bytes([24, 1, 5, 1, 0, 0, 1, 1]) + bytes([5, 1, 0, 1, 6, 0, 35, 3, 1, 2, 3, 4, 5, 6, 7, 8]),
    }


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


write("supp_elems", elems_seeds())
write("supp_text", text_seeds())
write("supp_rsn", rsn_seeds())
write("supp_fields", fields_seeds())
write("supp_config", config_seeds())
write("supp_link_events", rfkill_seeds())
write("wext_stream", wext_seeds())
write("eap_peer", eap_peer_seeds())
write("supp_eapol_rx", eapol_rx_seeds())
write("ctrl_iface", ctrl_iface_seeds())
write("rrm_frames", rrm_frames_seeds())
write("wmm_action", wmm_action_seeds())
write("scan_results", scan_results_seeds())
write("driver_events", driver_events_seeds())
