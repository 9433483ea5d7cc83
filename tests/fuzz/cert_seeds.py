#!/usr/bin/env python3
"""Writes the seed corpora of the certificate targets from the cases of the certificate tests
(tests/maint/certgen_test.cpp, smime_test.cpp, cert_cases.py):

    tests/fuzz/cert_seeds.py    (from anywhere; rewrites these seeds, keeps the other files)

cert_request: attribute lines as the certificate page sets them. pkcs12: PKCS#12 files made by
openssl(1) (current and -legacy, key only, certificate only, truncated), each followed by a
line with the pass phrase, as the upload page reads it. cert_upload: a byte naming the slot (0 CA,
1 mail recipient, 2 issued, 3 imported certificate, 4 imported key), then the uploaded file: PEM
and DER certificates and keys made by openssl(1), a chain, a truncated file.
"""
import os
import subprocess
import tempfile

from seedfiles import write_corpora

SUBJECT = "cn=host.example\non=Org\nln=City\nctry=DE\n"
DATES = "syear=2024\nsmon=02\nsday=29\neyear=2026\nemon=2\neday=28\n"
REQUESTS = {
    "self": SUBJECT + DATES,
    "request_san": "kind=6\n" + SUBJECT + "san= host.example , ,10.1.2.3,,fe80::1,10.1.2.255\n",
    "san_port": SUBJECT + DATES + "san=host:8080,a.example,10.0.0.1,fe80::1%eth0\n",
    "names": SUBJECT + DATES + "ou=Unit\nsn=Bayern\nln=M\u00fcnchen\ndc=corp/example/\nmail=a@b.example\n",
    "end_2050": SUBJECT + "syear=2020\nsmon=6\nsday=1\neyear=2050\nemon=1\neday=1\n",
    "year_10000": SUBJECT + "syear=2020\nsmon=6\nsday=1\neyear=10000\nemon=1\neday=1\n",
    "feb_29": SUBJECT + "syear=2023\nsmon=2\nsday=29\neyear=2025\nemon=1\neday=1\n",
    "long_cn": "cn=" + "h" * 70 + "\non=O\nln=L\nctry=DEU\n" + DATES,
    "default": "ctry=DE\nsn=Germany\nln=Hamburg\non=Kor GmbH\ncn=PMX353\nmail=support@kor-gmbh.example\n"
               "syear=2020\nsmon=6\nsday=1\neyear=2022\nemon=6\neday=1\nkind=3\n",
}


def openssl(*args):
    subprocess.run(("openssl",) + args, check=True, capture_output=True)


def pkcs12_seeds():
    with tempfile.TemporaryDirectory() as d:
        key, crt = os.path.join(d, "a.key"), os.path.join(d, "a.crt")
        openssl("req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", key, "-out", crt,
                "-subj", "/CN=a.example", "-days", "30")
        made = {}
        for name, options in [("current", ["-inkey", key, "-in", crt]),
                              ("legacy", ["-legacy", "-inkey", key, "-in", crt]),
                              ("key_only", ["-nocerts", "-inkey", key]),
                              ("cert_only", ["-nokeys", "-in", crt])]:
            out = os.path.join(d, name + ".p12")
            openssl("pkcs12", "-export", *options, "-passout", "pass:secret", "-out", out)
            with open(out, "rb") as f:
                made[name] = f.read()
    seeds = {name: data + b"\nsecret" for name, data in made.items()}
    seeds["wrong_passphrase"] = made["current"] + b"\nwrong"
    seeds["truncated"] = made["current"][:len(made["current"]) // 2] + b"\nsecret"
    return seeds


def read(path):
    with open(path, "rb") as f:
        return f.read()


def cert_upload_seeds():
    with tempfile.TemporaryDirectory() as d:
        def path(name):
            return os.path.join(d, name)
        openssl("req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", path("ca.key"), "-out", path("ca.pem"),
                "-subj", "/CN=Test CA/O=Org/C=DE", "-days", "30", "-addext", "basicConstraints=critical,CA:true")
        openssl("req", "-newkey", "rsa:1024", "-nodes", "-keyout", path("a.key"), "-out", path("a.csr"),
                "-subj", "/CN=a.example/O=Org/L=City/C=DE/emailAddress=a@b.example")
        openssl("x509", "-req", "-in", path("a.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                "-CAcreateserial", "-out", path("a.pem"), "-days", "30")
        openssl("x509", "-in", path("a.pem"), "-outform", "DER", "-out", path("a.der"))
        openssl("pkey", "-in", path("a.key"), "-outform", "DER", "-out", path("a.key.der"))
        ca, leaf, key = read(path("ca.pem")), read(path("a.pem")), read(path("a.key"))
        return {
            "ca": b"\0" + ca,
            "ca_leaf": b"\0" + leaf,
            "mime": b"\1" + leaf,
            "mime_der": b"\1" + read(path("a.der")),
            "issued_chain": b"\2" + leaf + ca,
            "issued_truncated": b"\2" + leaf[:len(leaf) // 2],
            "imported": b"\3" + leaf,
            "imported_key_first": b"\3" + key + leaf,
            "key": b"\4" + key,
            "key_der": b"\4" + read(path("a.key.der")),
            "key_empty": b"\4",
        }


def main():
    write_corpora((("cert_request", {k: v.encode() for k, v in REQUESTS.items()}),
                   ("pkcs12", pkcs12_seeds()), ("cert_upload", cert_upload_seeds())))


if __name__ == "__main__":
    main()
