#!/usr/bin/env python3
"""A test access point for Wi-Fi Protected Setup, written from the Wi-Fi Simple Configuration
message rules with Python's standard library and python3-cryptography (AES-CBC); it shares
nothing with the supplicant (its address helpers and EAPOL numbers are the wired test rig's,
tools/eap-rig).

  wps_ap.py pbc|pin PIN|enrollee PIN --iface IF --ctrl PATH [--ssid S] [--passphrase P]
            [--uuid UUID] [--bssid MAC] [--announce-only] [--script STEP,...] [--timeout SECONDS]
            [--linger SECONDS]

As `pbc` or `pin PIN` it is an access point with a registrar: push button (password "00000000",
Device Password ID 4) or that PIN (id 0); a station enrolling with it gets the AP's settings in
M8 (--ssid, default "wpslab"; --passphrase, default "wps lab passphrase 42"; WPA2-PSK with AES).
As `enrollee PIN` it is an access point whose PIN a station's registrar (WPS_REG) uses: it sends
M1, M3, M5 and M7 (M7 holding its current settings) and takes new settings from an M8.

It adds its BSS to the simulated radio with an `AP` line on the back-end's control socket
(--ctrl): its BSSID (the address of --iface, or --bssid), the SSID, 2412 MHz, an RSN element for
WPA2-PSK/CCMP and the WPS element of its role. Then it prints "READY" and serves EAPOL on --iface:
EAP-Request/Identity on EAPOL-Start, EAP-WSC by the station's identity, EAP-Failure at the end.
It prints one line per EAP message, e.g. "RX EAPOL-Start", "TX Identity", "RX Identity
WFA-SimpleConfig-Enrollee-1-0", "TX Start", "RX M1", "TX M2", ..., "RX Done", "TX Failure"; an
enrollee prints "SETTINGS ssid=HEX auth=0xNNNN encr=0xNNNN key=HEX" for the settings of an M8.
One run ends with EAP-Failure (or after --timeout seconds, default 300); the BSS then stays
--linger seconds (default 20) for the station to join with the credential it got (an enrollee
configured by an M8 announces its BSS again with the new SSID first), then it sends `AP-DEL`
and exits. With --announce-only it only announces its BSS. SIGTERM or SIGINT end it at once,
with `AP-DEL`.

Steps (--script, comma-separated):
  m2d          the registrar answers M1 with M2D (no password for the enrollee)
  wrong-rhash1 R-Hash1 of M4 made from another PIN's first half
  wrong-rhash2 R-Hash2 of M4 made from another PIN's second half
  wrong-ehash2 the enrollee's E-Hash2 of M3 made from another PIN's second half
  wep-only     M8 holds one credential, open with WEP
  two-creds    M8 holds two credentials: the AP's settings and those of SSID "<ssid>-2"
  nack-at=N    WSC_NACK (configuration error 0) in place of its message MN (N 2 to 8)
  silent       received WSC messages are printed and never answered

The WSC half (`Registrar`, `Enrollee`) takes and gives whole messages with their EAP-WSC op
codes and is also driven without EAP by wps_ap_cases.py against the supplicant's ./dev wps peer.
"""
import argparse
import hashlib
import hmac
import os
import select
import signal
import socket
import struct
import sys
import tempfile
import time

from eap_rig_client import load_rig  # beside this file

# The wired rig's authenticator side: its address helpers and EAPOL numbers serve the AP's EAPOL
# side too.
RIG = load_rig()
mac_text, parse_mac, set_promiscuous = RIG.mac_text, RIG.parse_mac, RIG.set_promiscuous
ETH_P_EAPOL, PAE_GROUP, EAPOL_EAP, EAPOL_START = RIG.ETH_P_EAPOL, RIG.PAE_GROUP, RIG.EAPOL_EAP, RIG.EAPOL_START
EAP_REQUEST, EAP_RESPONSE, EAP_FAILURE = RIG.EAP_REQUEST, RIG.EAP_RESPONSE, RIG.EAP_FAILURE

# ---------------------------------------------------------------------------------------------
# Attributes

ATTR = {
    "ap_channel": 0x1001, "assoc_state": 0x1002, "auth_type": 0x1003, "auth_type_flags": 0x1004,
    "authenticator": 0x1005, "config_methods": 0x1008, "config_error": 0x1009,
    "conn_type_flags": 0x100D, "credential": 0x100E, "encr_type": 0x100F, "encr_type_flags": 0x1010,
    "dev_name": 0x1011, "dev_password_id": 0x1012, "e_hash1": 0x1014, "e_hash2": 0x1015,
    "e_snonce1": 0x1016, "e_snonce2": 0x1017, "encr_settings": 0x1018, "enrollee_nonce": 0x101A,
    "key_wrap_auth": 0x101E, "mac_addr": 0x1020, "manufacturer": 0x1021, "msg_type": 0x1022,
    "model_name": 0x1023, "model_number": 0x1024, "network_index": 0x1026, "network_key": 0x1027,
    "network_key_index": 0x1028, "os_version": 0x102D, "public_key": 0x1032,
    "registrar_nonce": 0x1039, "request_type": 0x103A, "response_type": 0x103B, "rf_bands": 0x103C,
    "r_hash1": 0x103D, "r_hash2": 0x103E, "r_snonce1": 0x103F, "r_snonce2": 0x1040,
    "selected_registrar": 0x1041, "serial_number": 0x1042, "wps_state": 0x1044, "ssid": 0x1045,
    "uuid_e": 0x1047, "uuid_r": 0x1048, "vendor_ext": 0x1049, "version": 0x104A,
    "sel_reg_config_methods": 0x1053, "primary_dev_type": 0x1054, "ap_setup_locked": 0x1057,
}

M1, M2, M2D, M3, M4, M5, M6, M7, M8, ACK, NACK, DONE = 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
MSG_NUMBERS = {M1: 1, M2: 2, M3: 3, M4: 4, M5: 5, M6: 6, M7: 7, M8: 8}
MSG_NAMES = {M1: "M1", M2: "M2", M2D: "M2D", M3: "M3", M4: "M4", M5: "M5", M6: "M6", M7: "M7",
             M8: "M8", ACK: "ACK", NACK: "NACK", DONE: "Done"}
# EAP-WSC op codes
OP_START, OP_ACK, OP_NACK, OP_MSG, OP_DONE, OP_FRAG_ACK = 1, 2, 3, 4, 5, 6
OP_NAMES = {OP_START: "Start", OP_ACK: "ACK", OP_NACK: "NACK", OP_DONE: "Done", OP_FRAG_ACK: "FRAG-ACK"}

AUTH_OPEN, AUTH_WPA2PSK = 0x0001, 0x0020
ENCR_NONE, ENCR_WEP, ENCR_AES = 0x0001, 0x0002, 0x0008
DEV_PW_DEFAULT, DEV_PW_PUSHBUTTON = 0, 4
CONFIG_ERROR_PASSWORD = 18
WFA_VENDOR = b"\x00\x37\x2a"
PBC_PASSWORD = b"00000000"
KDF_LABEL = b"Wi-Fi Easy and Secure Key Derivation"

# RFC 3526 group 5: the 1536-bit MODP prime, generator 2.
DH_PRIME = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA237327FFFFFFFFFFFFFFFF", 16)
DH_LEN = 192


def attr(name, value):
    return struct.pack(">HH", ATTR[name], len(value)) + value


def u8(value):
    return struct.pack(">B", value)


def u16(value):
    return struct.pack(">H", value)


def wfa_ext(authorized_macs=None):
    sub = b"\x00\x01\x20"  # Version2 2.0
    if authorized_macs:
        sub += bytes([1, 6 * len(authorized_macs)]) + b"".join(authorized_macs)
    return attr("vendor_ext", WFA_VENDOR + sub)


def parse_attrs(data):
    """Attributes of a message as {type: [values...]} in order, or None when a header or a
    length does not fit the bytes given."""
    out = {}
    pos = 0
    while pos < len(data):
        if len(data) - pos < 4:
            return None
        kind, length = struct.unpack(">HH", data[pos:pos + 4])
        pos += 4
        if length > len(data) - pos:
            return None
        out.setdefault(kind, []).append(data[pos:pos + length])
        pos += length
    return out


def first(attrs, name, length=None):
    values = attrs.get(ATTR[name]) if attrs else None
    if not values or (length is not None and len(values[0]) != length):
        return None
    return values[0]


def number(attrs, name, length):
    value = first(attrs, name, length)
    return None if value is None else int.from_bytes(value, "big")


def parse_uuid(text):
    raw = text.replace("-", "")
    value = bytes.fromhex(raw)
    if len(value) != 16 or [len(p) for p in text.split("-")] != [8, 4, 4, 4, 12]:
        raise ValueError("not a UUID: " + text)
    return value


# ---------------------------------------------------------------------------------------------
# Keys and encrypted settings

def hmac256(key, *parts):
    return hmac.new(key, b"".join(parts), hashlib.sha256).digest()


def kdf(key, label, length):
    out = b""
    i = 1
    while len(out) < length:
        out += hmac256(key, struct.pack(">I", i), label, struct.pack(">I", length * 8))
        i += 1
    return out[:length]


def dh_pair():
    private = int.from_bytes(os.urandom(DH_LEN), "big") % (DH_PRIME - 3) + 2
    return private, pow(2, private, DH_PRIME).to_bytes(DH_LEN, "big")


def dh_secret(private, peer):
    value = int.from_bytes(peer, "big")
    if not 2 <= value <= DH_PRIME - 2:
        return None
    return pow(value, private, DH_PRIME).to_bytes(DH_LEN, "big")


def aes_cbc(key, iv, data, encrypt):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    cipher = Cipher(algorithms.AES(key), modes.CBC(iv))
    op = cipher.encryptor() if encrypt else cipher.decryptor()
    return op.update(data) + op.finalize()


def ap_settings_attrs(settings, mac, index=True):
    """The attributes of one network's settings (inside a Credential, or M7's settings)."""
    out = attr("network_index", u8(1)) if index else b""
    out += attr("ssid", settings["ssid"]) + attr("auth_type", u16(settings["auth"]))
    out += attr("encr_type", u16(settings["encr"]))
    if settings.get("key_idx"):
        out += attr("network_key_index", u8(settings["key_idx"]))
    out += attr("network_key", settings["key"]) + attr("mac_addr", mac)
    return out


def other_half(password, half):
    """A password whose given half (1 or 2) differs from that of the password."""
    cut = (len(password) + 1) // 2
    flip = bytes(b"0123456789"[(b - 0x30 + 5) % 10] if 0x30 <= b <= 0x39 else b ^ 1 for b in password)
    return flip[:cut] + password[cut:] if half == 1 else password[:cut] + flip[cut:]


class Run:
    """What both sides of one registration keep: nonces, DH values, keys and the last message."""

    def __init__(self, registrar):
        self.registrar = registrar
        self.private, self.own_pk = dh_pair()
        self.n1 = self.n2 = self.peer_pk = self.enrollee_mac = None
        self.auth_key = self.key_wrap_key = None
        self.last = None

    def derive(self):
        secret = dh_secret(self.private, self.peer_pk)
        if secret is None:
            return False
        kdk = hmac256(hashlib.sha256(secret).digest(), self.n1, self.enrollee_mac, self.n2)
        keys = kdf(kdk, KDF_LABEL, 80)
        self.auth_key, self.key_wrap_key = keys[:32], keys[32:48]
        return True

    def psk(self, password, half):
        cut = (len(password) + 1) // 2
        return hmac256(self.auth_key, password[:cut] if half == 1 else password[cut:])[:16]

    def half_hash(self, secret_nonce, password, half):
        """E-Hash or R-Hash of one half of the password: over the secret nonce, PSK1 or PSK2,
        PK_E and PK_R."""
        pk_e, pk_r = (self.peer_pk, self.own_pk) if self.registrar else (self.own_pk, self.peer_pk)
        return hmac256(self.auth_key, secret_nonce, self.psk(password, half), pk_e, pk_r)

    def with_authenticator(self, body):
        return body + attr("authenticator", hmac256(self.auth_key, self.last, body)[:8])

    def authentic(self, msg):
        """Whether msg ends with the Authenticator over the last message and its body."""
        if self.last is None or len(msg) < 12 or msg[-12:-8] != struct.pack(">HH", ATTR["authenticator"], 8):
            return False
        return hmac.compare_digest(msg[-8:], hmac256(self.auth_key, self.last, msg[:-12])[:8])

    def encrypt(self, plain):
        plain += attr("key_wrap_auth", hmac256(self.auth_key, plain)[:8])
        pad = 16 - len(plain) % 16
        iv = os.urandom(16)
        return attr("encr_settings", iv + aes_cbc(self.key_wrap_key, iv, plain + bytes([pad]) * pad, True))

    def decrypt(self, attrs):
        """The attributes of a message's Encrypted Settings whose padding and Key Wrap
        Authenticator hold, else None."""
        value = first(attrs, "encr_settings")
        if value is None or len(value) < 32 or len(value) % 16:
            return None
        plain = aes_cbc(self.key_wrap_key, value[:16], value[16:], False)
        pad = plain[-1]
        if not 1 <= pad <= 16 or plain[-pad:] != bytes([pad]) * pad:
            return None
        plain = plain[:-pad]
        if len(plain) < 12 or plain[-12:-8] != struct.pack(">HH", ATTR["key_wrap_auth"], 8):
            return None
        if not hmac.compare_digest(plain[-8:], hmac256(self.auth_key, plain[:-12])[:8]):
            return None
        return parse_attrs(plain)

    def ack_nack(self, kind, error=0):
        body = attr("version", u8(0x10)) + attr("msg_type", u8(kind)) + attr("enrollee_nonce", self.n1)
        body += attr("registrar_nonce", self.n2)
        if kind == NACK:
            body += attr("config_error", u16(error))
        return body + wfa_ext()


def device_attrs(name):
    return (attr("manufacturer", b"Test Lab") + attr("model_name", b"Test AP") + attr("model_number", b"1")
            + attr("serial_number", b"0001") + attr("primary_dev_type", bytes.fromhex("00060050f2040001"))
            + attr("dev_name", name))


class Side:
    """What both roles have: the password, the AP's settings and UUID, the script and the
    message log."""

    def __init__(self, password, pbc, settings, uuid, script, log):
        self.password = password
        self.pw_id = DEV_PW_PUSHBUTTON if pbc else DEV_PW_DEFAULT
        self.settings = settings
        self.uuid = uuid
        self.new_settings = None  # settings an M8 gave the enrollee
        self.script = script
        self.print = log
        self.run = Run(isinstance(self, Registrar))
        self.ended = False

    def own_flags(self):
        """Authentication, encryption and connection type flags, and the config methods."""
        return (attr("auth_type_flags", u16(0x0023)) + attr("encr_type_flags", u16(0x000D))
                + attr("conn_type_flags", u8(1))
                + attr("config_methods", u16(0x0084 if self.pw_id == DEV_PW_PUSHBUTTON else 0x0004)))

    def step(self, name):
        return name in self.script

    def nack_at(self, msg):
        return ("nack-at=%d" % MSG_NUMBERS[msg]) in self.script

    def send(self, op, msg, kind=None):
        """(op, msg) with its log line; WSC_MSG messages become the last message."""
        if op == OP_MSG:
            self.run.last = msg
            self.print("TX " + MSG_NAMES.get(kind, "?"))
        else:
            self.print("TX " + OP_NAMES[op])
        if op == OP_NACK:
            self.ended = True
        return op, msg

    def proven(self, settings, half, hashes):
        """Whether the secret nonce in the peer's decrypted settings proves the given half of
        the password against the hash the peer sent before."""
        name = ("r_snonce%d" if isinstance(self, Enrollee) else "e_snonce%d") % half
        nonce = first(settings, name, 16)
        return nonce is not None and self.run.half_hash(nonce, self.password, half) == hashes[half - 1]

    def send_encrypted(self, kind, plain, then):
        """Message kind holding plain as Encrypted Settings; then the message awaited next."""
        self.waiting = then
        body = self.head(kind) + self.run.encrypt(plain) + wfa_ext()
        return self.send(OP_MSG, self.run.with_authenticator(body), kind)

    def nack(self, error=0):
        return self.send(OP_NACK, self.run.ack_nack(NACK, error))

    def received(self, op, msg):
        """The message's attributes and type with its log line; None when it does not parse."""
        attrs = parse_attrs(msg)
        kind = number(attrs, "msg_type", 1)
        self.print("RX " + (MSG_NAMES.get(kind, "?") if op == OP_MSG else OP_NAMES.get(op, "?")))
        if attrs is None or kind is None:
            return None, None
        return attrs, kind


class Registrar(Side):
    """The access point's registrar: push button or PIN; M8 gives the AP's settings."""

    def __init__(self, password, pbc, settings, uuid, script=(), log=print):
        super().__init__(password, pbc, settings, uuid, script, log)
        self.waiting = M1
        self.e_hash = None

    def process(self, op, msg):
        """The answer (op code, message) to a whole message from the enrollee, or None: the run
        has ended (`ended`; the access point then sends EAP-Failure), or it stays silent."""
        run = self.run
        attrs, kind = self.received(op, msg)
        if self.ended or op in (OP_NACK, OP_DONE) or attrs is None:
            self.ended = True
            return None
        if self.step("silent"):
            return None
        if op == OP_ACK or kind != self.waiting:
            return self.nack()
        if kind == M1:
            return self.on_m1(attrs, msg)
        if first(attrs, "registrar_nonce") != run.n2 or not run.authentic(msg):
            return self.nack()
        run.last = msg
        if kind == M3:
            self.e_hash = (first(attrs, "e_hash1", 32), first(attrs, "e_hash2", 32))
            if None in self.e_hash:
                return self.nack()
            if self.nack_at(M4):
                return self.nack()
            return self.m4()
        settings = run.decrypt(attrs)
        if settings is None:
            return self.nack()
        if not self.proven(settings, 1 if kind == M5 else 2, self.e_hash):
            return self.nack(CONFIG_ERROR_PASSWORD)
        if self.nack_at(kind + 1):
            return self.nack()
        if kind == M5:
            return self.send_encrypted(M6, attr("r_snonce2", self.r_s[1]), M7)
        return self.send_encrypted(M8, self.credentials(), DONE)

    def head(self, kind):
        return attr("version", u8(0x10)) + attr("msg_type", u8(kind)) + attr("enrollee_nonce", self.run.n1)

    def on_m1(self, attrs, msg):
        run = self.run
        run.n1 = first(attrs, "enrollee_nonce", 16)
        run.enrollee_mac = first(attrs, "mac_addr", 6)
        pk = first(attrs, "public_key")
        if run.n1 is None or run.enrollee_mac is None or pk is None or not 190 <= len(pk) <= DH_LEN:
            self.ended = True
            return None
        run.peer_pk = bytes(DH_LEN - len(pk)) + pk
        run.n2 = os.urandom(16)
        run.last = msg
        if self.nack_at(M2):
            return self.nack()
        m2d = self.step("m2d")
        body = self.head(M2D if m2d else M2) + attr("registrar_nonce", run.n2) + attr("uuid_r", self.uuid)
        if not m2d:
            body += attr("public_key", run.own_pk)
            if not run.derive():
                return self.nack()
        body += self.own_flags()
        body += device_attrs(b"Test AP") + attr("rf_bands", u8(1)) + attr("assoc_state", u16(0))
        body += attr("config_error", u16(0)) + attr("dev_password_id", u16(self.pw_id))
        body += attr("os_version", struct.pack(">I", 0x80000000)) + wfa_ext()
        if m2d:
            self.ended = True
            return self.send(OP_MSG, body, M2D)
        self.waiting = M3
        return self.send(OP_MSG, run.with_authenticator(body), M2)

    def m4(self):
        run = self.run
        self.r_s = (os.urandom(16), os.urandom(16))
        hashes = []
        for half in (1, 2):
            password = self.password
            if self.step("wrong-rhash%d" % half):
                password = other_half(password, half)
            hashes.append(run.half_hash(self.r_s[half - 1], password, half))
        body = self.head(M4) + attr("r_hash1", hashes[0]) + attr("r_hash2", hashes[1])
        body += run.encrypt(attr("r_snonce1", self.r_s[0])) + wfa_ext()
        self.waiting = M5
        return self.send(OP_MSG, run.with_authenticator(body), M4)

    def credentials(self):
        mac = self.run.enrollee_mac
        if self.step("wep-only"):
            wep = {"ssid": self.settings["ssid"], "auth": AUTH_OPEN, "encr": ENCR_WEP, "key": b"12345", "key_idx": 1}
            return attr("credential", ap_settings_attrs(wep, mac))
        out = attr("credential", ap_settings_attrs(self.settings, mac))
        if self.step("two-creds"):
            second = dict(self.settings, ssid=self.settings["ssid"] + b"-2")
            out += attr("credential", ap_settings_attrs(second, mac))
        return out


class Enrollee(Side):
    """The access point as enrollee toward a station's registrar: M7 carries its current
    settings, an M8 gives it new ones."""

    def __init__(self, password, settings, uuid, mac, script=(), log=print, pbc=False):
        super().__init__(password, pbc, settings, uuid, script, log)
        self.mac = mac
        self.waiting = M2

    def start(self):
        run = self.run
        run.n1 = os.urandom(16)
        run.enrollee_mac = self.mac
        body = attr("version", u8(0x10)) + attr("msg_type", u8(M1)) + attr("uuid_e", self.uuid)
        body += attr("mac_addr", self.mac) + attr("enrollee_nonce", run.n1) + attr("public_key", run.own_pk)
        body += self.own_flags()
        body += attr("wps_state", u8(2)) + device_attrs(b"Test AP") + attr("rf_bands", u8(1))
        body += attr("assoc_state", u16(0)) + attr("dev_password_id", u16(self.pw_id))
        body += attr("config_error", u16(0)) + attr("os_version", struct.pack(">I", 0x80000000)) + wfa_ext()
        return self.send(OP_MSG, body, M1)

    def head(self, kind):
        return attr("version", u8(0x10)) + attr("msg_type", u8(kind)) + attr("registrar_nonce", self.run.n2)

    def process(self, op, msg):
        """The answer to a whole message from the registrar, or None when the run has ended."""
        run = self.run
        attrs, kind = self.received(op, msg)
        if self.ended or op == OP_NACK or attrs is None:
            self.ended = True
            return None
        if self.step("silent"):
            return None
        if first(attrs, "enrollee_nonce") != run.n1:
            return self.nack()
        if kind == M2D and self.waiting == M2:
            self.ended = True
            run.n2 = first(attrs, "registrar_nonce", 16) or bytes(16)
            return self.send(OP_ACK, run.ack_nack(ACK))
        if op != OP_MSG or kind != self.waiting:
            return self.nack()
        if kind == M2:
            run.n2 = first(attrs, "registrar_nonce", 16)
            pk = first(attrs, "public_key")
            if run.n2 is None or pk is None or not 190 <= len(pk) <= DH_LEN:
                return self.nack()
            run.peer_pk = bytes(DH_LEN - len(pk)) + pk
            if not run.derive() or not run.authentic(msg):
                return self.nack()
            run.last = msg
            if self.nack_at(M3):
                return self.nack()
            return self.m3()
        if first(attrs, "registrar_nonce") not in (None, run.n2) or not run.authentic(msg):
            return self.nack()
        run.last = msg
        if kind == M4:
            self.r_hash = (first(attrs, "r_hash1", 32), first(attrs, "r_hash2", 32))
        settings = run.decrypt(attrs)
        if settings is None:
            return self.nack()
        if kind in (M4, M6):
            if not self.proven(settings, 1 if kind == M4 else 2, self.r_hash):
                return self.nack(CONFIG_ERROR_PASSWORD)
            if self.nack_at(kind + 1):
                return self.nack()
            if kind == M4:
                return self.send_encrypted(M5, attr("e_snonce1", self.e_s[0]), M6)
            plain = attr("e_snonce2", self.e_s[1]) + ap_settings_attrs(self.settings, self.mac, index=False)
            return self.send_encrypted(M7, plain, M8)
        # M8: the new settings.
        ssid, auth = first(settings, "ssid"), number(settings, "auth_type", 2)
        encr, key = number(settings, "encr_type", 2), first(settings, "network_key")
        if ssid is None or auth is None or encr is None:
            return self.nack()
        self.new_settings = {"ssid": ssid, "auth": auth, "encr": encr, "key": key or b""}
        self.print("SETTINGS ssid=%s auth=0x%04x encr=0x%04x key=%s" % (ssid.hex(), auth, encr, (key or b"").hex()))
        self.ended = True
        body = attr("version", u8(0x10)) + attr("msg_type", u8(DONE)) + attr("enrollee_nonce", run.n1)
        return self.send(OP_DONE, body + attr("registrar_nonce", run.n2) + wfa_ext())

    def m3(self):
        run = self.run
        self.e_s = (os.urandom(16), os.urandom(16))
        hashes = []
        for half in (1, 2):
            password = self.password
            if half == 2 and self.step("wrong-ehash2"):
                password = other_half(password, 2)
            hashes.append(run.half_hash(self.e_s[half - 1], password, half))
        body = self.head(M3) + attr("e_hash1", hashes[0]) + attr("e_hash2", hashes[1]) + wfa_ext()
        self.waiting = M4
        return self.send(OP_MSG, run.with_authenticator(body), M3)


# ---------------------------------------------------------------------------------------------
# Elements of the access point's BSS

def rsn_element():
    """RSN element: version 1, group CCMP, pairwise CCMP, AKM PSK, no capabilities."""
    body = u16(1)[::-1] + b"\x00\x0f\xac\x04" + b"\x01\x00\x00\x0f\xac\x04" + b"\x01\x00\x00\x0f\xac\x02" + b"\x00\x00"
    return bytes([48, len(body)]) + body


def wps_element(role, uuid):
    """The WPS element of a beacon: configured; a registrar that is selected names its Device
    Password ID and authorises any station."""
    body = attr("version", u8(0x10)) + attr("wps_state", u8(2))
    if role in ("pbc", "pin"):
        pw_id = DEV_PW_PUSHBUTTON if role == "pbc" else DEV_PW_DEFAULT
        body += attr("selected_registrar", u8(1)) + attr("dev_password_id", u16(pw_id))
        body += attr("sel_reg_config_methods", u16(0x0084 if role == "pbc" else 0x0004))
    body += attr("response_type", u8(3)) + attr("uuid_e", uuid) + attr("rf_bands", u8(1))
    body += wfa_ext([b"\xff" * 6] if role in ("pbc", "pin") else None)
    out = b""
    for i in range(0, len(body), 251):
        piece = body[i:i + 251]
        out += bytes([221, len(piece) + 4]) + b"\x00\x50\xf2\x04" + piece
    return out


# ---------------------------------------------------------------------------------------------
# EAPOL and EAP-WSC

EAP_TYPE_IDENTITY, EAP_TYPE_EXPANDED = 1, 254
WSC_VENDOR_TYPE = b"\x00\x37\x2a\x00\x00\x00\x01"
ENROLLEE_ID = b"WFA-SimpleConfig-Enrollee-1-0"
REGISTRAR_ID = b"WFA-SimpleConfig-Registrar-1-0"


def sim_ctrl(path, command):
    """One command on the sim back-end's control socket; its answer."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    own = os.path.join(tempfile.gettempdir(), "wps-ap-%d-%d" % (os.getpid(), time.monotonic_ns()))
    try:
        sock.bind(own)
        sock.settimeout(5)
        sock.sendto(command.encode(), path)
        return sock.recv(4096).decode(errors="replace").strip()
    finally:
        sock.close()
        os.unlink(own)


class AccessPoint:
    def __init__(self, args):
        self.args = args
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_EAPOL))
        self.sock.bind((args.iface, ETH_P_EAPOL))
        own = self.sock.getsockname()[4][:6]
        self.bssid = parse_mac(args.bssid) if args.bssid else own
        if self.bssid != own:
            set_promiscuous(self.sock, args.iface)
        self.name = "wps" + self.bssid.hex()
        self.eap_id = 0
        self.station = None
        self.wsc = None
        self.frag = None
        self.done = False

    def out(self, text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    def announce(self):
        a = self.args
        ie = rsn_element() + wps_element(a.role, a.uuid)
        line = "AP %s bssid=%s ssid=%s freq=2412 capab=0x11 ie=%s" % (self.name, mac_text(self.bssid),
                                                                       a.ssid.hex(), ie.hex())
        try:
            answer = sim_ctrl(a.ctrl, line)
        except OSError as e:
            raise SystemExit("wps_ap: the sim back-end's control socket %s: %s" % (a.ctrl, e))
        if answer != "OK":
            raise SystemExit("wps_ap: the sim back-end answered %r to the AP line" % answer)

    def withdraw(self):
        try:
            sim_ctrl(self.args.ctrl, "AP-DEL " + self.name)
        except OSError as e:
            sys.stderr.write("wps_ap: AP-DEL: %s\n" % e)

    def send_eap(self, code, data=b""):
        if code == EAP_REQUEST:
            self.eap_id = (self.eap_id + 1) & 0xFF
        eap = struct.pack(">BBH", code, self.eap_id, 4 + len(data)) + data
        frame = self.station + self.bssid + struct.pack(">HBBH", ETH_P_EAPOL, 2, EAPOL_EAP, len(eap)) + eap
        self.sock.send(frame)

    def send_wsc(self, answer):
        if answer is None:
            if self.wsc.ended:
                self.fail()
            return
        op, msg = answer
        self.send_eap(EAP_REQUEST, bytes([EAP_TYPE_EXPANDED]) + WSC_VENDOR_TYPE + bytes([op, 0]) + msg)
        if self.wsc.ended and op == OP_ACK:
            # An ACK to M2D is answered by nothing: the registrar ends its run.
            time.sleep(0.5)
            self.fail()

    def fail(self):
        self.send_eap(EAP_FAILURE)
        self.out("TX Failure")
        self.done = True

    def new_wsc(self):
        a = self.args
        settings = {"ssid": a.ssid, "auth": AUTH_WPA2PSK, "encr": ENCR_AES, "key": a.passphrase}
        if a.role == "enrollee":
            return Enrollee(a.pin.encode(), settings, a.uuid, self.bssid, a.script, self.out)
        password = PBC_PASSWORD if a.role == "pbc" else a.pin.encode()
        return Registrar(password, a.role == "pbc", settings, a.uuid, a.script, self.out)

    def on_frame(self, frame):
        if len(frame) < 18 or frame[6:12] in (self.bssid,):
            return
        dst, src, kind = frame[0:6], frame[6:12], frame[15]
        if dst != self.bssid and dst != PAE_GROUP:
            return
        body = frame[18:18 + struct.unpack(">H", frame[16:18])[0]]
        if kind == EAPOL_START:
            self.out("RX EAPOL-Start")
            self.station, self.wsc, self.frag = src, None, None
            self.send_eap(EAP_REQUEST, bytes([EAP_TYPE_IDENTITY]))
            self.out("TX Identity")
            return
        if kind != EAPOL_EAP or len(body) < 5 or body[0] != EAP_RESPONSE or src != self.station:
            return
        eap = body[:struct.unpack(">H", body[2:4])[0]]
        if len(eap) < 5 or eap[1] != self.eap_id:
            return
        if eap[4] == EAP_TYPE_IDENTITY:
            identity = eap[5:]
            self.out("RX Identity " + identity.decode(errors="replace"))
            want = REGISTRAR_ID if self.args.role == "enrollee" else ENROLLEE_ID
            if identity != want:
                self.fail()
                return
            self.wsc = self.new_wsc()
            if self.args.role == "enrollee":
                self.send_wsc(self.wsc.start())
            else:
                self.send_eap(EAP_REQUEST, bytes([EAP_TYPE_EXPANDED]) + WSC_VENDOR_TYPE + bytes([OP_START, 0]))
                self.out("TX Start")
            return
        if self.wsc is None or len(eap) < 14 or eap[4] != EAP_TYPE_EXPANDED or eap[5:12] != WSC_VENDOR_TYPE:
            return
        op, flags, data = eap[12], eap[13], eap[14:]
        if flags & 0x02:
            if len(data) < 2:
                return
            data = data[2:]
        if flags & 0x01 or self.frag is not None:
            self.frag = (self.frag or b"") + data
            if flags & 0x01:
                self.send_eap(EAP_REQUEST, bytes([EAP_TYPE_EXPANDED]) + WSC_VENDOR_TYPE + bytes([OP_FRAG_ACK, 0]))
                return
            data, self.frag = self.frag, None
        self.send_wsc(self.wsc.process(op, data))

    def serve(self, stop):
        """Until one run has ended, a stop signal or the time-out."""
        deadline = time.monotonic() + self.args.timeout
        while not stop and not self.done and time.monotonic() < deadline:
            ready, _, _ = select.select([self.sock], [], [], 0.2)
            if ready:
                self.on_frame(self.sock.recv(65536))


def main(argv=None):
    parser = argparse.ArgumentParser(prog="wps_ap.py")
    parser.add_argument("role", choices=["pbc", "pin", "enrollee"])
    parser.add_argument("pin", nargs="?")
    parser.add_argument("--iface", required=True)
    parser.add_argument("--ctrl", required=True)
    parser.add_argument("--ssid", default="wpslab")
    parser.add_argument("--passphrase", default="wps lab passphrase 42")
    parser.add_argument("--uuid", default="0a0b0c0d-0001-4000-8000-0200000000a1")
    parser.add_argument("--bssid")
    parser.add_argument("--announce-only", action="store_true")
    parser.add_argument("--script", default="")
    parser.add_argument("--timeout", type=float, default=300)
    parser.add_argument("--linger", type=float, default=20)
    args = parser.parse_args(argv)
    if (args.role == "pbc") != (args.pin is None):
        parser.error("pin and enrollee take a PIN, pbc none")
    args.ssid = args.ssid.encode()
    args.passphrase = args.passphrase.encode()
    args.uuid = parse_uuid(args.uuid)
    args.script = [s for s in args.script.split(",") if s]
    known = {"m2d", "wrong-rhash1", "wrong-rhash2", "wrong-ehash2", "wep-only", "two-creds", "silent"}
    for s in args.script:
        if s not in known and s not in ["nack-at=%d" % n for n in range(2, 9)]:
            parser.error("unknown step " + s)

    ap = AccessPoint(args)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    ap.announce()
    try:
        ap.out("READY")
        if not args.announce_only:
            ap.serve(stop)
            if ap.wsc is not None and ap.wsc.new_settings is not None:
                # Configured by the station's registrar: the BSS goes on with the new settings.
                args.ssid = ap.wsc.new_settings["ssid"]
                ap.announce()
        # The station joins with what the run gave it while the BSS is still there.
        deadline = time.monotonic() + (1e9 if args.announce_only else args.linger if ap.done else 0)
        while not stop and time.monotonic() < deadline:
            time.sleep(0.2)
    finally:
        ap.withdraw()
    return 0


if __name__ == "__main__":
    sys.exit(main())
