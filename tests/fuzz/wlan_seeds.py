#!/usr/bin/env python3
"""Writes the seed corpus of the wireless client's target (wlan_client): BSS replies, event lines
and credential records as the supplicant gives them:

    tests/fuzz/wlan_seeds.py    (from anywhere; rewrites these seeds, keeps the other files)
"""
import struct

from seedfiles import write_corpora


def bss(text):
    return b"\x00" + text


def events(*lines):
    return b"\x01" + b"\x0c".join(lines)


def credential(ssid, auth, encr, index, key, ssid_len=None, key_len=None, connected=None):
    ssid_len = len(ssid) if ssid_len is None else ssid_len
    key_len = len(key) if key_len is None else key_len
    record = ssid.ljust(32, b"\0")[:32] + struct.pack("<IHHB", ssid_len, auth, encr, index)
    record += key.ljust(64, b"\0")[:64] + b"\0" * 3 + struct.pack("<I", key_len)
    record = record.ljust(128, b"\0")
    return b"\x02" + record + (ssid if connected is None else connected)


SEEDS = {
    "bss-full": bss(b"id=0\nbssid=02:00:00:00:01:00\nfreq=2437\nbeacon_int=100\ncapabilities=0x0411\n"
                    b"qual=0\nnoise=0\nlevel=-40\ntsf=0000000000000000\nage=2\n"
                    b"ie=000468656c6c6f010882848b960c121824dd05aabbccddee\n"
                    b"flags=[WPA2-PSK-CCMP][ESS]\nssid=hello\n"),
    "bss-5ghz-odd-ie": bss(b"bssid=02:00:00:00:02:00\nfreq=5180\nie=abc\nssid=far\r\n"),
    "bss-eof": bss(b"EOF\n"),
    "events-connect": events(b"<3>CTRL-EVENT-SCAN-RESULTS ",
                             b"<3>CTRL-EVENT-CONNECTED - Connection to 01:80:c2:00:00:03 completed [id=0 id_str=]",
                             b"<3>CTRL-EVENT-DISCONNECTED bssid=01:80:c2:00:00:03 reason=3"),
    "events-wps": events(b"<3>WPS-CRED-RECEIVED ",
                         b"<3>CTRL-EVENT-CONNECTED - Connection to 02:00:00:00:01:00 completed",
                         b"<3>WPS-TIMEOUT ", b"<3>WPS-FAIL msg=8 config_error=0"),
    "events-other": events(b"<2>Setting scan interval: 5 sec", b"<3>CTRL-EVENT-EAP-STARTED EAP authentication started",
                           b"<3>CTRL-EVENT-EAP-SUCCESS EAP authentication completed successfully"),
    "cred-wpa2-psk": credential(b"home", 0x20, 0x08, 1, b"passphrase1"),
    "cred-wep-index3": credential(b"cafe", 0x01, 0x02, 3, b"0123456789"),
    "cred-ssid32": credential(b"s" * 32, 0x01, 0x01, 1, b""),
    "cred-key65": credential(b"home", 0x20, 0x08, 1, b"x", key_len=65),
    "cred-other-ap": credential(b"home", 0x20, 0x08, 1, b"passphrase1", connected=b"other"),
}

if __name__ == "__main__":
    write_corpora([("wlan_client", SEEDS)])
