#!/usr/bin/env python3
"""supp-calc against published values and, over random inputs, against Python's hashlib, hmac and
base64, the cryptography package (AES, RC4, DES) and openssl(1) with the legacy provider (MD4).

    supp_calc_cases.py PATH-TO-SUPP-CALC
"""
import base64
import hashlib
import hmac
import os
import random
import subprocess
import sys
import warnings

warnings.simplefilter("ignore")  # the cryptography package's notes on RC4 and DES
from cryptography.hazmat.primitives import keywrap  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

try:  # newer releases keep the old ciphers apart
    from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4, TripleDES
except ImportError:
    ARC4, TripleDES = algorithms.ARC4, algorithms.TripleDES

CALC = sys.argv[1]
rng = random.Random(20261213)
failures = []


def calc(*args, env=None):
    """supp-calc's output lines and exit status."""
    p = subprocess.run([CALC, *[str(a) for a in args]], capture_output=True, text=True, env=env)
    return p.stdout, p.returncode


def expect(args, wanted, env=None):
    out, status = calc(*args, env=env)
    want_status = 1 if wanted == "FAIL\n" else 0
    if out != wanted or status != want_status:
        failures.append(f"supp-calc {' '.join(map(str, args))}: {out!r} (status {status}), wanted {wanted!r}")


def line(args, wanted, env=None):
    expect(args, wanted + "\n", env)


def rand(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def p_hash(digest, secret, seed, n):
    a, out = seed, b""
    while len(out) < n:
        a = hmac.new(secret, a, digest).digest()
        out += hmac.new(secret, a + seed, digest).digest()
    return out[:n]


def sha1_prf(key, label, data, n):
    out, i = b"", 0
    while len(out) < n:
        out += hmac.new(key, label + b"\0" + data + bytes([i]), hashlib.sha1).digest()
        i += 1
    return out[:n]


def t_prf(key, label, seed, n):
    out, t, i = b"", b"", 1
    while len(out) < n:
        t = hmac.new(key, t + label + b"\0" + seed + n.to_bytes(2, "big") + bytes([i]), hashlib.sha1).digest()
        out += t
        i += 1
    return out[:n]


def des_key(key7):
    k, carry = [], 0
    for i in range(7):
        k.append((carry | (key7[i] >> i) | 1) & 0xff)
        carry = (key7[i] << (7 - i)) & 0xff
    k.append(carry | 1)
    return bytes(k)


# Published values.
line(["sha1-prf", "0b" * 20, "prefix", b"Hi There".hex(), 64],
     "bcd4c650b30b9684951829e0d75f9d54b862175ed9f00606e17d8da35402ffee"
     "75df78c3d31e0f889f012120c0862beb67753e7439ae242edb8373698356cf5a")
line(["pbkdf2", "password", b"IEEE".hex(), 4096, 32],
     "f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e")
line(["digest", "md4", "616263"], "a448017aaf21d8525fc10ae87aa6729d")
line(["rc4", "0102030405", 256, "00" * 16], "1cfcf62b03eddb641d77dfcf7f8d8c93")
line(["rc4", "0102030405", 20, "00" * 16], "18fc82d589c403a47a0d0919b68f78c2")  # keystream bytes 20-35
line(["des", "00451338957377", "4e6f772069732074"], "3fa40e8a984d4815")
wrapped = "1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5"
line(["unwrap", "000102030405060708090a0b0c0d0e0f", wrapped], "00112233445566778899aabbccddeeff")
flipped = wrapped[:10] + format(int(wrapped[10], 16) ^ 1, "x") + wrapped[11:]
line(["unwrap", "000102030405060708090a0b0c0d0e0f", flipped], "FAIL")
line(["tls-prf", "md5-sha1", "ab" * 47, "label", "00", 16], "FAIL")
line(["cbc", "encrypt", "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
      "6bc1bee22e409f96e93d7e117393172a"], "7649abac8119b246cee98e9b12e9197d")

# Without the legacy module MD4, RC4 and DES fail; the rest works.
no_legacy = dict(os.environ, OPENSSL_MODULES="/nonexistent")
line(["digest", "md4", "616263"], "FAIL", no_legacy)
line(["rc4", "0102030405", 0, "00"], "FAIL", no_legacy)
line(["des", "00451338957377", "4e6f772069732074"], "FAIL", no_legacy)
line(["digest", "sha1", "616263"], "a9993e364706816aba3e25717850c26c9cd0d89d", no_legacy)

# Random inputs against the references.
for n in [0, 1, 55, 56, 64, 200]:
    data = rand(n)
    for name in ["md5", "sha1", "sha256"]:
        line(["digest", name, data.hex()], hashlib.new(name, data).hexdigest())
        key = rand(rng.choice([0, 5, 64, 65, 131]))
        line(["hmac", name, key.hex(), data.hex()], hmac.new(key, data, name).hexdigest())
    md4 = subprocess.run(["openssl", "dgst", "-md4", "-provider", "legacy", "-provider", "default", "-r"],
                         input=data, capture_output=True, check=True).stdout.split()[0].decode()
    line(["digest", "md4", data.hex()], md4)

for _ in range(4):
    key, data, n = rand(rng.randint(1, 80)), rand(rng.randint(0, 40)), rng.randint(1, 100)
    line(["sha1-prf", key.hex(), "Pairwise key expansion", data.hex(), n],
         sha1_prf(key, b"Pairwise key expansion", data, n).hex())
    line(["t-prf", key.hex(), "PAC to master secret label hash", data.hex(), n],
         t_prf(key, b"PAC to master secret label hash", data, n).hex())
    secret = rand(48)
    line(["tls-prf", "sha256", secret.hex(), "key expansion", data.hex(), n],
         p_hash(hashlib.sha256, secret, b"key expansion" + data, n).hex())
    md5_part = p_hash(hashlib.md5, secret[:24], b"client finished" + data, n)
    sha1_part = p_hash(hashlib.sha1, secret[24:], b"client finished" + data, n)
    line(["tls-prf", "md5-sha1", secret.hex(), "client finished", data.hex(), n],
         bytes(a ^ b for a, b in zip(md5_part, sha1_part)).hex())

for passphrase, salt, iterations in [("8 chars!", b"ssid", 4096), ("x" * 63, rand(32), 100), ("p", b"", 1)]:
    line(["pbkdf2", passphrase, salt.hex(), iterations, 32],
         hashlib.pbkdf2_hmac("sha1", passphrase.encode(), salt, iterations, 32).hex())

for kek_len in [16, 24, 32]:
    kek, key_data = rand(kek_len), rand(8 * rng.randint(2, 6))
    line(["unwrap", kek.hex(), keywrap.aes_key_wrap(kek, key_data).hex()], key_data.hex())

for _ in range(3):
    key, iv, data = rand(16), rand(16), rand(16 * rng.randint(1, 6))
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    cipher = enc.update(data) + enc.finalize()
    line(["cbc", "encrypt", key.hex(), iv.hex(), data.hex()], cipher.hex())
    line(["cbc", "decrypt", key.hex(), iv.hex(), cipher.hex()], data.hex())

for key_len, skip in [(5, 0), (16, 256), (32, 256), (7, 1), (32, 1000)]:
    key, data = rand(key_len), rand(rng.randint(1, 64))
    stream = Cipher(ARC4(key), mode=None).encryptor().update(bytes(skip + len(data)))[skip:]
    line(["rc4", key.hex(), skip, data.hex()], bytes(a ^ b for a, b in zip(data, stream)).hex())

for _ in range(4):
    key7, block = rand(7), rand(8)
    k = des_key(key7)
    enc = Cipher(TripleDES(k + k + k), modes.ECB()).encryptor()
    line(["des", key7.hex(), block.hex()], (enc.update(block) + enc.finalize()).hex())

# Diffie-Hellman group 5 with a peer value made here.
P = int("ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22514a08798e3404dd"
        "ef9519b3cd3a431b302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f406b7ed"
        "ee386bfb5a899fa5ae9f24117c4b1fe649286651ece45b3dc2007cb8a163bf0598da48361c55d39a69163fa8fd24cf5f"
        "83655d23dca3ad961c62f356208552bb9ed529077096966d670c354e4abc9804f1746c08ca237327ffffffffffffffff", 16)
x = rng.getrandbits(320)
peer = pow(2, x, P)
out, status = calc("dh5", format(peer, "x").rjust(384, "0"))
lines = out.split()
if status != 0 or len(lines) != 2 or pow(int(lines[0], 16), x, P) != int(lines[1], 16):
    failures.append(f"dh5: {out!r} (status {status}) is not own^x mod p")
line(["dh5", "01"], "FAIL")
line(["dh5", format(P - 1, "x")], "FAIL")

# Base64.
data = rand(54)
expect(["base64", "encode", data.hex()], base64.b64encode(data).decode() + "\n")
data = rand(55)
text = base64.b64encode(data).decode()
expect(["base64", "encode", data.hex()], text[:72] + "\n" + text[72:] + "\n")
if not text.endswith("=="):
    failures.append("55 bytes should end in two pad characters")
for n in [1, 2, 3, 100, 300]:
    data = rand(n)
    encoded, _ = calc("base64", "encode", data.hex())
    if base64.b64decode(encoded) != data:
        failures.append(f"base64 encode of {n} bytes does not decode back")
    spaced = " \n".join(base64.b64encode(data).decode()[i:i + 5] for i in range(0, 4 * ((n + 2) // 3), 5))
    line(["base64", "decode", spaced], data.hex())
line(["base64", "decode", "YWJ"], "FAIL")

# Elements, channels and texts.
line(["elems", "0003616263ff"], "-1")
line(["elems", "8c020000ffff07"], "0")
line(["elems", "0a0100"], "1")
line(["freq", 2437, 0, 0], "81 6 1")
line(["freq", 2437, 1, 0], "83 6 1")
line(["freq", 2484, 0, 0], "82 14 0")
line(["freq", 5180, 0, 1], "128 36 2")
line(["escape", "0901"], "\\t\\x01")
line(["unescape", "\\x4"], "04")
line(["value", '"a"b"'], "612262")
line(["value", '"a"b'], "FAIL")
line(["value", "616"], "FAIL")

for f in failures:
    print(f)
print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
