#!/usr/bin/env python3
"""Writes the seeds of the slp and mdns fuzz targets into tests/fuzz/corpus/{slp,mdns}.

    python3 tests/fuzz/discovery_seeds.py [CAPTURE.pcap]

slp: the requests of the SLP tests (tests/net/slp_client.py's encoder). mdns: the crafted
queries of the multicast DNS tests (browse, known answers, legacy unicast, the host name's A
and AAAA, a lost conflict, 101 records, a pointer loop, a 64-byte label), each behind the
target's scene byte; with a capture (tcpdump -w of udp port 5353 in the peer namespace while
python3-zeroconf registers, probes and browses), also every datagram zeroconf sent from
192.0.2.1.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "net"))
import slp_client as slp  # noqa: E402

CORPUS = os.path.join(HERE, "corpus")


def write(target, name, data):
    os.makedirs(os.path.join(CORPUS, target), exist_ok=True)
    with open(os.path.join(CORPUS, target, name), "wb") as f:
        f.write(data)


def slp_seeds():
    ours = "service:x-korps://"
    change = ("service:x-korps://X-KOR-NAME == PMX353, X-KOR-IP == 192.0.2.99, "
              "X-KOR-IPMASK == 255.255.255.0, X-KOR-IPGATE == 192.0.2.1/")
    seeds = {
        "plain": slp.request(ours),
        "other-name": slp.request(ours + "X-KOR-NAME == OTHER/"),
        "limited": slp.request(ours + "X-KOR-NAME == PMX353,X-KOR-IP == 192.0.2.99/"),
        "no-blank": slp.request(ours + "X-KOR-NAME == PMX353,X-KOR-IP==198.51.100.5/"),
        "change": slp.request(change),
        "octets-past-255": slp.request(change.replace("192.0.2.99", "300.0.2.99")),
        "predicate-1024": slp.request(ours + "x" * (1024 - len(ours))),
        "version-2": slp.request(ours, version=2),
        "predicate-past-end": slp.request(ours, predicate_length=len(ours) + 1),
        "previous-list": slp.request(ours, previous=b"192.0.2.5,192.0.2.6"),
    }
    for name, data in seeds.items():
        write("slp", name, data)


def name(labels):
    return b"".join(bytes([len(l.encode())]) + l.encode() for l in labels) + b"\0"


def message(questions=(), answers=(), authority=(), ident=0, flags=0):
    body = b"".join(name(n) + struct.pack(">HH", t, 1) for n, t in questions)
    for section in (answers, authority):
        for n, t, ttl, data in section:
            body += name(n) + struct.pack(">HHIH", t, 1, ttl, len(data)) + data
    return struct.pack(">HHHHHH", ident, flags, len(questions), len(answers), len(authority),
                       0) + body


def mdns_seeds():
    inst = "USB Device Server 353@PMX353"
    http = ["_http", "_tcp", "local"]
    host = ["PMX353", "local"]
    srv = lambda port, target: struct.pack(">HHH", 0, 0, port) + name(target)  # noqa: E731
    seeds = {
        "browse": (0, message([(http, 12)])),
        "known-ptr": (0, message([(http, 12)], [(http, 12, 7200, name([inst] + http))])),
        "legacy-srv": (1, message([([inst] + http, 33)], ident=0x4242)),
        "host-any": (8, message([(host, 255)])),
        "host-a": (8, message([(host, 1)])),
        "host-aaaa-legacy": (0x49, message([(host, 28)], ident=0x4242)),
        "conflict-office": (0x18, message(answers=[(["Office (2)"] + http, 33, 60,
                                                    srv(8080, ["peerhost", "local"]))],
                                          flags=0x8400)),
        "host-address": (8, message(authority=[(host, 1, 60, bytes([192, 0, 2, 200]))])),
        "101-records": (0, struct.pack(">HHHHHH", 0, 0, 101, 0, 0, 0) +
                        (name(host) + struct.pack(">HH", 1, 1)) * 101),
        "pointer-loop": (0, struct.pack(">HHHHHH", 0, 0, 1, 0, 0, 0) +
                         bytes([1, 97, 0xC0, 16, 1, 98, 0xC0, 12]) + struct.pack(">HH", 1, 1)),
        "label-64": (0, struct.pack(">HHHHHH", 0, 0, 1, 0, 0, 0) + bytes([64]) + b"x" * 64 +
                     b"\0" + struct.pack(">HH", 1, 1)),
    }
    for key, (scene, data) in seeds.items():
        write("mdns", key, bytes([scene]) + data)


def capture_seeds(pcap):
    with open(pcap, "rb") as f:
        data = f.read()
    at, count = 24, 0
    while at + 16 <= len(data):
        length = struct.unpack_from("<I", data, at + 8)[0]
        frame = data[at + 16:at + 16 + length]
        at += 16 + length
        if len(frame) < 42 or frame[12:14] != b"\x08\x00" or frame[23] != 17:
            continue
        ip = frame[14:]
        ihl = (ip[0] & 15) * 4
        if ip[12:16] != bytes([192, 0, 2, 1]):
            continue
        payload = ip[ihl + 8:]
        flags, _, answers, authority = struct.unpack_from(">HHHH", payload, 2)
        kind = ("response" if flags & 0x8000 else
                "probe" if authority and not answers else "query")
        write("mdns", f"zeroconf-{kind}-{count}", bytes([0]) + payload)
        count += 1


if __name__ == "__main__":
    slp_seeds()
    mdns_seeds()
    if len(sys.argv) > 1:
        capture_seeds(sys.argv[1])
