#!/usr/bin/env python3
"""Writes the seed corpora of the TLS certificate-rule target, the TLS methods' framing and the
phase 2 of PEAP and TTLS:

    tests/fuzz/tls_seeds.py    (from anywhere; rewrites these seeds, keeps the other files)

tls_cert_rules: certificates made by openssl(1) as the TLS tests make them (the server's with
DNS, e-mail and URI alternative subjects, one without any, one with a ';' and a control byte
in a DNS name), each as the DER length (2 bytes, big-endian), the DER certificate and rule lines
(subject, alternative subject, domain suffix, domain, hash).

eap_tls_msg: a set-up byte, then requests (16-bit length, type data): the start, a server's
first flight (made by Python's ssl over memory buffers for a Python client's hello) whole and in
fragments with the length in front, acknowledgements, a 70000-byte announcement, short lengths.

peap_tlv: a set-up byte and one decrypted phase-2 packet: hand-built TLV requests (a Result with a
crypto binding whose MAC is computed here for the target's fixed tunnel key, bad bindings, an
unknown mandatory TLV, overlong and short TLVs) and inner packets with and without their header.

eap_ttls_avp: a kind byte (inner EAP, MS-CHAPv2, MS-CHAP, PAP, CHAP) and one decrypted phase-2
message of AVPs: inner EAP requests (Identity, MD5 split over two EAP-Message AVPs, GTC refused
with a Nak), the MS-CHAP2-Success that checks out against the target's fixed authenticator
response and others that do not, MS-CHAP-Error, a mandatory Reply-Message, an unknown mandatory
AVP, bad lengths, a vendor AVP too short for its id.
"""
import hashlib
import hmac
import os
import ssl
import subprocess
import tempfile

from seedfiles import write_corpora


def make_cert(folder, name, subject, san):
    key = os.path.join(folder, name + ".key")
    der = os.path.join(folder, name + ".der")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-subj", subject, "-days", "30", "-addext", "basicConstraints=CA:FALSE", "-outform", "DER",
                    "-out", der] + (["-addext", "subjectAltName=" + san] if san else []),
                   check=True, capture_output=True)
    with open(der, "rb") as f:
        return f.read()


def seed(cert, *rules):
    return len(cert).to_bytes(2, "big") + cert + "\n".join(rules).encode("latin-1")


def tls_seeds():
    with tempfile.TemporaryDirectory() as folder:
        server = make_cert(folder, "server", "/O=Example/CN=radius.example.org",
                           "DNS:radius.example.org,email:admin@example.org,URI:urn:radius")
        plain = make_cert(folder, "plain", "/CN=radius.example.org", None)
        odd = make_cert(folder, "odd", "/CN=odd.example.org", "DNS:odd;EMAIL:x.example.org,DNS:ctl\x01x.org")
    good = "hash://server/sha256/" + hashlib.sha256(server).hexdigest()
    return {
        "server-all-rules": seed(server, "radius", "DNS:radius.example.org", "example.org", "radius.example.org",
                                 good),
        "server-mismatches": seed(server, "nope", "DNS:nope;EMAIL:admin@example.org", "ample.org", "example.org",
                                  good[:-1]),
        "server-uri-rule": seed(server, "", "URI:urn:radius;IP:192.0.2.1", "ORG", "RADIUS.EXAMPLE.ORG",
                                "hash://client/sha256/" + "0" * 64),
        "common-name-only": seed(plain, "CN=radius", "DNS:radius.example.org", "example.org", "radius.example.org",
                                 good + "0"),
        "semicolon-and-control": seed(odd, "", "DNS:odd;EMAIL:x.example.org", "x.org", "ctl\x01x.org", ""),
        "truncated": seed(server[: len(server) // 2], "radius"),
    }


def server_flight(folder):
    key = os.path.join(folder, "flight.key")
    cert = os.path.join(folder, "flight.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-subj", "/CN=radius.example.org", "-days", "30"], check=True, capture_output=True)
    server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    server_ctx.load_cert_chain(cert, key)
    client_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    client_ctx.check_hostname = False
    client_ctx.verify_mode = ssl.CERT_NONE
    client_ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    c_in, c_out, s_in, s_out = ssl.MemoryBIO(), ssl.MemoryBIO(), ssl.MemoryBIO(), ssl.MemoryBIO()
    client = client_ctx.wrap_bio(c_in, c_out)
    server = server_ctx.wrap_bio(s_in, s_out, server_side=True)
    try:
        client.do_handshake()
    except ssl.SSLWantReadError:
        pass
    s_in.write(c_out.read())
    try:
        server.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return s_out.read()


def req(data):
    return len(data).to_bytes(2, "big") + data


def fragments(records, limit):
    out = b""
    for pos in range(0, len(records), limit):
        flags = 0x40 if pos + limit < len(records) else 0
        head = b""
        if pos == 0:
            flags |= 0x80
            head = len(records).to_bytes(4, "big")
        out += req(bytes([flags]) + head + records[pos:pos + limit]) + req(b"\x00")
    return out


def msg_seeds():
    with tempfile.TemporaryDirectory() as folder:
        flight = server_flight(folder)
    return {
        "tls-start": b"\x00" + req(b"\x20"),
        "tls-start-flight": b"\x00" + req(b"\x20") + req(b"\x00" + flight),
        "tls-flight-fragments": b"\x30" + req(b"\x20") + fragments(flight, 500),
        "peap-v0-length-always": b"\x09" + req(b"\x21") + fragments(flight, 1398),
        "ttls-workaround-empty": b"\x06" + req(b"\x21") + req(b"") + req(b"\x00" + flight),
        "fast-announced-70000": b"\xa3" + req(b"\x21") + req(b"\xc0" + (70000).to_bytes(4, "big") + flight)
                                + req(b"\x40" + flight) * 60,
        "length-cut-short": b"\x00" + req(b"\x20") + req(b"\x80\x00\x01") + req(b"\x80\x00\x00\x00\x02abc"),
    }


TUNNEL_KEY = bytes([1, 2, 3, 4, 5, 6, 7, 8]) + bytes(56)


def prf_plus(version, key, label, seed, n):
    out, t, i = b"", b"", 1
    while len(out) < n:
        tail = bytes([i, 0, 0]) if version == 0 else bytes([n, i])
        t = hmac.new(key, t + label + seed + tail, hashlib.sha1).digest()
        out += t
        i += 1
    return out[:n]


def binding(version, sub_type=0):
    cmk = prf_plus(version, TUNNEL_KEY[:40], b"Inner Methods Compound Keys", bytes(32), 60)[40:]
    tlv = bytes([0, 12, 0, 56, 0, version, version, sub_type]) + bytes(range(32)) + bytes(20)
    return tlv[:40] + hmac.new(cmk, tlv + b"\x19", hashlib.sha1).digest()


def tlv_request(tlvs):
    return bytes([1, 9]) + (5 + len(tlvs)).to_bytes(2, "big") + b"\x21" + tlvs


RESULT_OK = bytes([0x80, 3, 0, 2, 0, 1])


def peap_seeds():
    return {
        "v0-result-and-binding": b"\x00" + tlv_request(RESULT_OK + binding(0)),
        "v1-result-and-binding": b"\x01" + tlv_request(RESULT_OK + binding(1)),
        "v0-binding-sub-type-1": b"\x00" + tlv_request(RESULT_OK + binding(0, 1)),
        "v0-required-binding-missing": b"\x02" + tlv_request(RESULT_OK),
        "v0-mandatory-tlv-7": b"\x00" + tlv_request(RESULT_OK + bytes([0x80, 7, 0, 0])),
        "v0-overlong-tlv": b"\x00" + tlv_request(RESULT_OK + bytes([0, 12, 0, 64, 1])),
        "v0-short-result": b"\x04" + tlv_request(bytes([0x80, 3, 0, 1, 1])),
        "v0-whole-identity": b"\x00" + bytes([1, 3, 0, 5, 1]),
        "v0-gtc-headerless": b"\x00\x06Password: ",
        "v0-md5-headerless": b"\x00\x04\x10" + bytes(range(16)),
        "v1-inner-success": b"\x01" + bytes([3, 5, 0, 4]),
        "v1-inner-failure": b"\x01" + bytes([4, 5, 0, 4]),
        "v1-nak-for-otp": b"\x01" + bytes([1, 6, 0, 6, 5, 0x41]),
    }


def avp(code, value, vendor=0, flags=0x40):
    head = 8 + (4 if vendor else 0)
    out = code.to_bytes(4, "big") + bytes([flags | (0x80 if vendor else 0)]) + (head + len(value)).to_bytes(3, "big")
    if vendor:
        out += vendor.to_bytes(4, "big")
    out += value
    return out + bytes(-len(out) % 4)


def eap(code, ident, type_and_data=b""):
    return bytes([code, ident]) + (4 + len(type_and_data)).to_bytes(2, "big") + type_and_data


KIND_EAP, KIND_MSCHAPV2, KIND_MSCHAP, KIND_PAP, KIND_CHAP = b"\x00", b"\x01", b"\x02", b"\x03", b"\x04"
S_TEXT = b"S=407A5589115FD0D6209F510FE9C04566932CDA56"


def ttls_seeds():
    md5 = eap(1, 5, b"\x04\x10" + bytes(range(16)))
    return {
        "eap-identity": KIND_EAP + avp(79, eap(1, 2, b"\x01")),
        "eap-md5-in-two": KIND_EAP + avp(79, md5[:6]) + avp(79, md5[6:]),
        "eap-gtc-nak": KIND_EAP + avp(79, eap(1, 3, b"\x06Password: ")),
        "eap-otp-refused": KIND_EAP + avp(79, eap(1, 3, b"\x05otp-md5 99 ke1234")),
        "eap-inner-success": KIND_EAP + avp(79, eap(3, 3)),
        "eap-reply-message": KIND_EAP + avp(18, b"welcome") + avp(79, eap(1, 2, b"\x01")),
        "eap-unknown-mandatory": KIND_EAP + avp(77, b"\x01"),
        "eap-unknown-optional": KIND_EAP + avp(77, b"\x01", flags=0) + avp(79, eap(1, 2, b"\x01")),
        "mschapv2-success": KIND_MSCHAPV2 + avp(26, b"\x07" + S_TEXT, vendor=311),
        "mschapv2-other-ident": KIND_MSCHAPV2 + avp(26, b"\x08" + S_TEXT, vendor=311),
        "mschapv2-short-success": KIND_MSCHAPV2 + avp(26, b"\x07" + S_TEXT[:-1], vendor=311),
        "mschapv2-error": KIND_MSCHAPV2 + avp(2, b"\x07E=691 R=0", vendor=311),
        "mschap-more-data": KIND_MSCHAP + avp(18, b"more"),
        "pap-more-data": KIND_PAP + avp(79, eap(1, 9, b"\x04")),
        "chap-length-below-header": KIND_CHAP + bytes([0, 0, 0, 79, 0x40, 0, 0, 7]),
        "length-past-end": KIND_EAP + bytes([0, 0, 0, 79, 0x40, 0, 0, 40, 1, 2, 3, 4]),
        "vendor-without-id": KIND_MSCHAPV2 + bytes([0, 0, 0, 26, 0xc0, 0, 0, 10, 0, 1, 0, 0]),
        "unpadded-last": KIND_EAP + bytes([0, 0, 0, 79, 0x40, 0, 0, 9, 1]),
    }


if __name__ == "__main__":
    write_corpora([("tls_cert_rules", tls_seeds()), ("eap_tls_msg", msg_seeds()), ("peap_tlv", peap_seeds()),
                   ("eap_ttls_avp", ttls_seeds())])
