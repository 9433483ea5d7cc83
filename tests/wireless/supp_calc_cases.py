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
import shutil
import subprocess
import sys
import tempfile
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

# WPA/RSN suites and derivations, against IEEE 802.11 J.4 and J.7 and Python's hmac and hashlib.
def ptk_ref(pmk, a1, a2, n1, n2, tk_len):
    data = min(a1, a2) + max(a1, a2) + min(n1, n2) + max(n1, n2)
    out = sha1_prf(pmk, b"Pairwise key expansion", data, 32 + tk_len)
    return f"{out[:16].hex()} {out[16:32].hex()} {out[32:].hex()}"


j7_pmk = hashlib.pbkdf2_hmac("sha1", b"ThisIsAPassword", b"ThisIsASSID", 4096, 32)
aa, spa = bytes.fromhex("a0a1a1a3a4a5"), bytes.fromhex("b0b1b2b3b4b5")
anonce = bytes.fromhex("e0e1e2e3e4e5e6e7e8e9f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff000102030405")
snonce = bytes.fromhex("c0c1c2c3c4c5c6c7c8c9d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5")
j7 = "379f9852d0199236b94e407ce4c00ec8 47c9edc01c2c6e5b4910caddfb3e51a7 b2360c79e9710fdd58bea93deaf06599"
line(["ptk", j7_pmk.hex(), aa.hex(), spa.hex(), anonce.hex(), snonce.hex(), "CCMP", "0x2"], j7)
line(["ptk", j7_pmk.hex(), spa.hex(), aa.hex(), snonce.hex(), anonce.hex(), "CCMP", "0x2"], j7)
line(["ptk", j7_pmk.hex(), aa.hex(), spa.hex(), anonce.hex(), snonce.hex(), "TKIP", "0x2"],
     j7 + "db980afbc29c152855740a6ce5ae3827")
for _ in range(5):
    pmk, a1, a2, n1, n2 = rand(32), rand(6), rand(6), rand(32), rand(32)
    line(["ptk", pmk.hex(), a1.hex(), a2.hex(), n1.hex(), n2.hex(), "CCMP", "0x1"], ptk_ref(pmk, a1, a2, n1, n2, 16))
    line(["pmkid", pmk.hex(), a1.hex(), a2.hex()], hmac.new(pmk, b"PMK Name" + a1 + a2, hashlib.sha1).digest()[:16].hex())
    frame = rand(99)
    line(["mic", 1, n1[:16].hex(), frame.hex()], hmac.new(n1[:16], frame, hashlib.md5).hexdigest())
    line(["mic", 2, n1[:16].hex(), frame.hex()], hmac.new(n1[:16], frame, hashlib.sha1).hexdigest()[:32])
line(["mic", 3, "00" * 16, "0102"], "FAIL")

line(["ie", "30020100"], "proto=2 pairwise=0x10 group=0x10 key_mgmt=0x1 capabilities=0x0 pmkids=0")
line(["ie", "3003010000"], "-3")
line(["ie", "300401000fac"], "-3")
line(["ie", "30060100000fac01"], "-1")
line(["ie", "dd0a0050f20101000050f201"], "proto=1 pairwise=0x8 group=0x0 key_mgmt=0x1 capabilities=0x0 pmkids=0")
line(["ie", "30140100000fac040100000fac0401000050f2990000"],
     "proto=2 pairwise=0x10 group=0x10 key_mgmt=0x0 capabilities=0x0 pmkids=0")
line(["ie", "30260100000fac040100000fac040100000fac0100000200" + "00" * 16], "-9")
line(["ie", "30020200"], "-2")
line(["ie", "dd14506f9a12000fac040100000fac040100506f9a01"],
     "proto=8 pairwise=0x10 group=0x10 key_mgmt=0x8000 capabilities=0x0 pmkids=0")
line(["own-ie", 2, "0x10", "0x10", "0x2"], "30140100000fac040100000fac040100000fac020000")
pmkid = rand(16)
line(["own-ie", 2, "0x10", "0x10", "0x2", pmkid.hex()], "30260100000fac040100000fac040100000fac0200000100" + pmkid.hex())
line(["own-ie", 1, "0x8", "0x8", "0x2"], "dd160050f20101000050f20201000050f20201000050f202")
line(["own-ie", 2, "0x10", "0x2", "0x2"], "FAIL")
line(["own-ie", 2, "0x10", "0x10", "0x8"], "FAIL")

# EAP method names (every row registered, stand-ins for methods not built).
line(["eap-names", 100], "MD5 TLS MSCHAPV2 PEAP TTLS GTC OTP LEAP FAST WSC")
line(["eap-names", 8], "MD5 TLS")
line(["eap-phase2"], "MD5 TLS MSCHAPV2 GTC OTP LEAP")

# MS-CHAP: RFC 2759 9.2 and RFC 3079 3.5.3, the same from the NT hash of the password, and
# RFC 2433's MS-CHAPv1 response.
mschapv2 = ("82309ecd8d708b5ea08faa3981cd83544233114a3d85d6df\nS=407A5589115FD0D6209F510FE9C04566932CDA56\n"
            "fdece3717a8c838cb388e527ae3cdd31\n"
            "d5f0e9521e3ea9589645e86051c822268b7cdc149b993a1ba118cb153f56dccb\n")
expect(["mschapv2", "User", "clientPass", "5b5d7c7d7b3f2f3e3c2c602132262628", "21402324255e262a28295f2b3a337c7e"],
       mschapv2)
expect(["mschapv2", "DOMAIN\\User", "hash:44ebba8d5312b8d611474411f56989ae", "5b5d7c7d7b3f2f3e3c2c602132262628",
        "21402324255e262a28295f2b3a337c7e"], mschapv2)
line(["mschapv2", "User", "clientPass", "5b5d", "21402324255e262a28295f2b3a337c7e"], "FAIL")
line(["mschap", "MyPw", "102db5df085d3041"], "4e9d3c8f9cfd385d5bf4d3246791956ca4c351ab409a3d61")

# Network keys: the PSK against PBKDF2 in Python, J.4 first.
expect(["network", 'ssid="IEEE"', 'psk="password"', "psk", "*psk"],
       "0\n0\nf42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e\n*\n")
alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 !#$%&()*+,-./:;<=>?@[]^_{|}~"
for _ in range(5):
    ssid = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 32)))
    passphrase = "".join(rng.choice(alphabet) for _ in range(rng.randint(8, 63)))
    psk = hashlib.pbkdf2_hmac("sha1", passphrase.encode(), ssid.encode(), 4096, 32).hex()
    expect(["network", f'ssid="{ssid}"', f'psk="{passphrase}"', "psk"], f"0\n0\n{psk}\n")
expect(["network", "mode=9", "?mode", "frequency=0x100", "?frequency", "key_mgmt=WPA-PSK FOO", "?key_mgmt",
        "group=WEP40", "?group", 'psk="1234567"', "wep_key0=" + "00" * 17, "eap=MD5 FOO", "?eap",
        "bssid_blacklist=02:00:5e:00:00:01 "],
       "-1\n4\n0\n256\n-1\nWPA-PSK\n0\n(null)\n-1\n-1\n-1\nMD5\n-1\n")

# Global keys.
expect(["global", "eapol_version=3", "?eapol_version", "filter_rssi=-120", "?filter_rssi", "?uuid",
        "uuid=12345678:9abc-def0-1234-56789abcdef0"], "-1\n2\n-1\n-100\n(null)\n-1\n")
dump, _ = calc("global", "dump")
for wanted in ["ctrl_interface=/var/wifi\n", "\npcsc_reader=null\n"]:
    if wanted not in dump:
        failures.append(f"global dump lacks {wanted!r}")

# Configuration files.
conf_dir = tempfile.mkdtemp()


def conf(text):
    path = os.path.join(conf_dir, "f.conf")
    with open(path, "w") as f:
        f.write(text)
    return path


fixture = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "three_networks.conf")
home_psk = hashlib.pbkdf2_hmac("sha1", b"password", b"home#net", 4096, 32).hex()
expect(["config", fixture, "groups", "0.ssid", "0.psk_hex", "cred.0.realm", "blob.ca", "2.eap"],
       f'networks=3 credentials=1 blobs=1\n7:2 5:0,1\n"home#net"\n{home_psk}\nexample.com\n616263646566\nTLS PEAP\n')
expect(["config", conf("ctrl_interface=" + "a" * 585 + "\neapol_version=2\n"), "ctrl_interface", "eapol_version"],
       "networks=0 credentials=0 blobs=0\n" + "a" * 496 + "\n2\n")
for text in ['network={\n\tssid="x"\n\tpassphrase="password"\n}\n', "blob-base64-b={\n====\n}\n",
             'network={\n\tssid="open\n}\n', 'network={\n\tssid="x"\n', "eapol_version=3\n", "no_such_key=1\n"]:
    line(["config", conf(text)], "FAIL")
shutil.rmtree(conf_dir)

for f in failures:
    print(f)
print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
