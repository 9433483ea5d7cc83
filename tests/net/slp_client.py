#!/usr/bin/env python3
"""A small SLPv1 user agent (RFC 2165): sends one Service Request and prints the Service Replies.

    slp_client.py [options] DESTINATION PREDICATE

DESTINATION is a unicast address or a multicast group (224.0.1.22, 224.0.0.1); replies are
collected for --wait seconds. Each reply is printed as one JSON object: its sender, every
header field, the error code and the URL entries. As a module: request() builds a Service
Request, parse_reply() takes a Service Reply apart field by field, and query() does both.

RFC 2165 message layout (all fields in network byte order):
  header (12 bytes): version 1, function, length (whole message), flags (O M U A F and three
  reserved bits), dialect, language (2 ASCII letters), character encoding (IANA MIBenum), XID
  Service Request (function 1): previous responders' list (length, then the comma-separated
  addresses), predicate (length, then the text)
  Service Reply (function 2): error code, URL count, then per URL: lifetime, URL length, URL
  (and an authentication block after each URL when the U flag is set)
"""
import argparse
import json
import socket
import struct
import sys
import time

SLP_PORT = 427
SRVREQ, SRVRPLY = 1, 2
FLAG_URL_AUTH = 0x20
US_ASCII = 3


def request(predicate, xid=0x1234, previous=b"", language=b"en", encoding=US_ASCII,
            version=1, function=SRVREQ, dialect=0, flags=0, predicate_length=None):
    """The bytes of a Service Request; predicate_length overrides the predicate's length field."""
    if isinstance(predicate, str):
        predicate = predicate.encode()
    body = struct.pack("!H", len(previous)) + previous
    body += struct.pack("!H", len(predicate) if predicate_length is None else predicate_length)
    body += predicate
    header = struct.pack("!BBHBB2sHH", version, function, 12 + len(body), flags, dialect,
                         language, encoding, xid)
    return header + body


class ReplyError(ValueError):
    pass


def parse_reply(data):
    """A Service Reply as a dict; ReplyError when it is cut short or holds bytes beyond it."""
    def take(n, what):
        nonlocal at
        if at + n > len(data):
            raise ReplyError(f"{what} runs past the {len(data)}-byte message")
        piece = data[at:at + n]
        at += n
        return piece

    at = 0
    version, function, length, flags, dialect = struct.unpack("!BBHBB", take(6, "header"))
    language = take(2, "language")
    encoding, xid = struct.unpack("!HH", take(4, "header"))
    error, count = struct.unpack("!HH", take(4, "error code and URL count"))
    urls = []
    for i in range(count):
        lifetime, url_length = struct.unpack("!HH", take(4, f"URL entry {i}"))
        url = take(url_length, f"URL {i}")
        if flags & FLAG_URL_AUTH:
            raise ReplyError("authentication blocks are not expected")
        urls.append({"lifetime": lifetime, "url": url.decode("ascii", "replace"),
                     "raw": url.hex()})
    if at != len(data):
        raise ReplyError(f"{len(data) - at} bytes after the last URL")
    return {"version": version, "function": function, "length": length, "flags": flags,
            "dialect": dialect, "language": language.decode("ascii", "replace"),
            "encoding": encoding, "xid": xid, "error": error, "urls": urls,
            "size": len(data)}


def query(destination, message, wait=1.0, interface="192.0.2.1", parse=True):
    """Sends the message to destination:427 and collects what comes back within wait seconds:
    a list of (sender address, reply dict or raw bytes)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("0.0.0.0", 0))
        if int(destination.split(".")[0]) in range(224, 240):
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(interface))
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        s.sendto(message, (destination, SLP_PORT))
        replies = []
        end = time.monotonic() + wait
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return replies
            s.settimeout(left)
            try:
                data, sender = s.recvfrom(65535)
            except socket.timeout:
                return replies
            replies.append((sender[0], parse_reply(data) if parse else data))
    finally:
        s.close()


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("destination")
    ap.add_argument("predicate")
    ap.add_argument("--xid", type=lambda v: int(v, 0), default=0x1234)
    ap.add_argument("--wait", type=float, default=1.0)
    ap.add_argument("--interface", default="192.0.2.1", help="IP_MULTICAST_IF for groups")
    args = ap.parse_args(argv)
    for sender, reply in query(args.destination, request(args.predicate, xid=args.xid),
                               args.wait, args.interface):
        print(json.dumps({"from": sender, **reply}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
