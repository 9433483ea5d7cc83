#!/usr/bin/env python3
"""Writes the seed corpus of the TLS certificate-rule target:

    tests/fuzz/tls_seeds.py    (from anywhere; rewrites these seeds, keeps the other files)

tls_cert_rules: certificates made by openssl(1) as the TLS tests make them (the server's with
DNS, e-mail and URI alternative subjects, one without any, one with a ';' and a control byte
in a DNS name), each as the DER length (2 bytes, big-endian), the DER certificate and rule lines
(subject, alternative subject, domain suffix, domain, hash).
"""
import hashlib
import os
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


if __name__ == "__main__":
    write_corpora([("tls_cert_rules", tls_seeds())])
