#!/usr/bin/env python3
"""Tests of tools/usbproto.py and tools/usb-client against byte strings written
out by hand from the protocol, and against a loopback fake server."""
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
import usbproto as up  # noqa: E402


def h(text):
    return bytes.fromhex(text)


class RequestEncoding(unittest.TestCase):
    def test_requests(self):
        cases = [
            ("version, tag word 0x1ff", up.version(reqid=42, tag=0x1FF),
             "000001ff 00000001 0000002a 00000000"),
            ("list_old", up.list_old(reqid=3), "00000000 00000002 00000003 00000000"),
            ("claim", up.claim_interface(1, 2, 3, reqid=5),
             "00000000 00000004 00000005 00000003 010203"),
            ("release", up.release_interface(1, 2, 0), "00000000 00000005 00000000 00000003 010200"),
            ("disconnect", up.disconnect(0, 4, reqid=0x01020304, tag=7),
             "00000007 00000006 01020304 00000002 0004"),
            ("cancel", up.cancel_urb(0xdeadbeef), "00000000 00000009 00000000 00000004 deadbeef"),
            ("unlink", up.unlink_endpoint(2, 3, 0x81), "00000000 0000000b 00000000 00000003 020381"),
            ("clear halt", up.clear_halt(2, 3, 0x02), "00000000 0000000c 00000000 00000003 020302"),
            ("reset", up.reset_device(1, 2), "00000000 0000000d 00000000 00000002 0102"),
            ("ping", up.ping(0x11223344, reqid=9), "00000000 00000010 00000009 00000004 11223344"),
            ("configure with pairs", up.configure(0, 1, 1, [(0, 1), (2, 0)]),
             "00000000 00000015 00000000 00000008 00010102 0001 0200"),
            ("configure 0 sends no pairs", up.configure(0, 1, 0, [(0, 1)]),
             "00000000 00000015 00000000 00000004 00010001"),
            ("tags", up.get_tags(), "00000000 00000016 00000000 00000000"),
            ("connected", up.get_connected(), "00000000 00000017 00000000 00000000"),
            ("sysname", up.get_sysname(), "00000000 00000018 00000000 00000000"),
            ("connect", up.connect(0, 3, "pc1", reqid=1),
             "00000000 00000019 00000001 00000022 0003 706331" + "00" * 29),
            ("connect, 32-byte name has no NUL", up.connect(0, 3, "a" * 32),
             "00000000 00000019 00000000 00000022 0003" + "61" * 32),
            ("port info", up.get_port_info(0, 3), "00000000 0000001a 00000000 00000002 0003"),
            ("capabilities", up.capabilities(reqid=62), "00000000 0000001b 0000003e 00000000"),
            ("list without key block", up.list_ports(reqid=1), "00000000 0000001d 00000001 00000000"),
            ("list, length field alone", up.list_ports(b"", length=600),
             "00000000 0000001d 00000000 00000258"),
            # GET_DESCRIPTOR(device): setup words big-endian, IN length = wLength, endpoint IN.
            ("control IN", up.control(0, 1, 0x80, 6, 0x0100, 0, 64, reqid=4),
             "00000000 00000008 00000004 00000014 00018002 00000040 00000008"
             "80 06 0100 0000 0040"),
            ("control OUT with data", up.control(1, 2, 0x21, 9, 0x0200, 0x0001, 2, b"\xaa\xbb"),
             "00000000 00000008 00000000 00000016 01020002 00000000 0000000a"
             "21 09 0200 0001 0002 aabb"),
            ("bulk IN", up.bulk(0, 1, 0x81, 512, reqid=6),
             "00000000 00000008 00000006 0000000c 00018103 00000200 00000000"),
            ("interrupt OUT", up.bulk(0, 1, 0x02, data=b"\x01\x02", ttype=up.INTERRUPT),
             "00000000 00000008 00000000 0000000e 00010201 00000000 00000002 0102"),
            # Three packets: the count goes into bits 31..8 of the tag word; the
            # descriptors are little-endian {status, -, length, -}.
            ("isochronous IN", up.submit_urb(0, 1, 0x83, up.ISO, 576, packets=[192, 192, 192], tag=7),
             "00000307 00000008 00000000 0000003c 00018300 00000240 00000000"
             + "00000000 00000000 c0000000 00000000" * 3),
        ]
        for name, got, want in cases:
            with self.subTest(name):
                self.assertEqual(got.hex(), want.replace(" ", ""))

    def test_connect_refuses_a_name_over_32_bytes(self):
        with self.assertRaises(ValueError):
            up.connect(0, 1, "a" * 33)


class PortKeys(unittest.TestCase):
    def test_salts_and_values(self):
        self.assertEqual((up.des_salt(1), up.sha1_salt(1)), ("BA", "AAAB"))
        self.assertEqual((up.des_salt(62), up.sha1_salt(62)), ("+A", "AAA+"))
        # Both salt rules over every byte of the challenge.
        self.assertEqual(up.des_salt(0x3F00003F), "AA")      # bits 5..0 XOR bits 29..24
        self.assertEqual(up.des_salt(0xC0050300), "AG")      # bits 21..16 XOR bits 13..8
        self.assertEqual(up.sha1_salt(0xFF3E0201), "/+CB")
        self.assertEqual(up.des_value("secret", 1), "LesQ5c9iuaw")
        self.assertEqual(up.des_value("secret", 62), "X/eXT29FYs6")
        self.assertEqual(up.sha1_value("secret", 1).hex(), "92a00f88a532985e28aebc5933ee46ee9baef939")
        self.assertEqual(up.sha1_value("secret", 62).hex(), "2805266d14e4ecb6c124130d3f1b95f9152713de")

    def test_key_blocks(self):
        self.assertEqual(up.key_block({3: "secret"}, 1), b"KOR\x01\x03LesQ5c9iuaw")
        self.assertEqual(up.key_block({3: "secret"}, 62, sha1=True),
                         b"KOr\x01\x00\x03" + h("2805266d14e4ecb6c124130d3f1b95f9152713de"))
        two = up.key_block({1: "a", 3: "secret"}, 1)
        self.assertEqual(len(two), 4 + 2 * 12)
        self.assertEqual(two[3], 2)
        self.assertEqual(up.list_ports(up.key_block({3: "secret"}, 1))[12:16], h("00000010"))


class Decoding(unittest.TestCase):
    def parse_all(self, data):
        msgs = []
        while data:
            msg, used = up.parse_message(data)
            self.assertIsNotNone(msg, data.hex())
            msgs.append(msg)
            data = data[used:]
        return msgs

    def test_version_and_capabilities(self):
        r, used = up.parse_message(h("000000ff 00001001 0000002a 00000006 00000003 00000003"
                                     "006b 0000 00b4".replace(" ", "")))
        self.assertEqual(used, 30)
        self.assertEqual((r.tag, r.name, r.request_id, r.status, r.code),
                         (0xFF, "VERSION", 42, up.ST_ERROR, 3))
        self.assertEqual(r.decoded, {"version": 0x6B, "zero": 0, "heartbeat": 180})
        r, _ = up.parse_message(h("00000000 0000101b 00000001 00000008 00000000 00000000"
                                  "006b 0000 00b4 0004".replace(" ", "")))
        self.assertEqual(r.decoded["ports"], 4)

    def test_device_list(self):
        entry = ("00 01 03 00" "12 01 0200 00 00 00 40" "0781 5567 0126" "01 02 03 01")
        r, _ = up.parse_message(h(("00000000 0000101d 00000001 00000019 00000000 00000000"
                                   "01 0016" + entry).replace(" ", "")))
        d = r.decoded["devices"][0]
        self.assertEqual((d["index"], d["port"], d["speed"]), (0, 1, 3))
        self.assertEqual((d["bcdUSB"], d["idVendor"], d["idProduct"], d["bcdDevice"]),
                         (0x0200, 0x0781, 0x5567, 0x0126))
        self.assertEqual((d["bMaxPacketSize0"], d["iSerialNumber"], d["bNumConfigurations"]),
                         (0x40, 3, 1))
        r, _ = up.parse_message(h("00000000 0000101d 00000001 00000003 00000000 00000000 000000"
                                  .replace(" ", "")))
        self.assertEqual(r.decoded, {"devices": []})
        with self.assertRaises(up.ProtocolError):   # count and size disagree
            up.parse_message(h("00000000 0000101d 00000001 00000003 00000000 00000000 010016"
                               .replace(" ", "")))

    def test_information_payloads(self):
        cases = [
            ("0000101a", "00000001 03040000 00c00002 01",
             {"flags": 1, "busy": True, "tls_only": False, "ids_refused": False,
              "peer": "192.0.2.1", "owner": ""}),
            ("0000101a", "00000006 03040000 000a0000 05 706331",
             {"flags": 6, "busy": False, "tls_only": True, "ids_refused": True,
              "peer": "10.0.0.5", "owner": "pc1"}),
            ("0000101a", "00000001 6f776e6572",
             {"flags": 1, "busy": True, "tls_only": False, "ids_refused": False,
              "peer": None, "owner": "owner"}),
            ("00001016", "01 7072696e74657200 03 6100 00",
             {"tags": [{"port": 1, "tag": "printer"}, {"port": 3, "tag": "a"}]}),
            ("00001016", "00", {"tags": []}),
            ("00001017", "80000005", {"map": 0x80000005, "connected": [0, 2, 31]}),
            ("00001018", "6170706c69616e6365", {"sysname": "appliance"}),
            ("00001010", "cafef00d", {"value": 0xCAFEF00D}),
        ]
        for cmd, payload, want in cases:
            with self.subTest(cmd=cmd, payload=payload):
                p = h(payload.replace(" ", ""))
                r, _ = up.parse_message(h("00000000" + cmd + "00000007") + struct.pack(">I", len(p))
                                        + bytes(8) + p)
                self.assertEqual(r.decoded, want)
        r, _ = up.parse_message(h("00000000 00001018 00000000 00000000 00000000 00000001"
                                  .replace(" ", "")))
        self.assertEqual((r.status, r.code, r.payload, r.decoded), (0, 1, b"", {}))

    def test_isochronous_completion(self):
        # Tag 7, 3 packets of 192 bytes, packet 1 failing with -18.
        descriptors = ("00000000 00000000 c0000000 78563412"
                       "eeffffff c0000000 00000000 78563412"
                       "00000000 c0000000 c0000000 78563412")
        data = bytes([0xA0]) * 192 + bytes([0xA2]) * 192
        raw = h("00000307 00001008 00000011 000001b0 00000000 00000000"
                .replace(" ", "")) + h(descriptors.replace(" ", "")) + data
        r, used = up.parse_message(raw)
        self.assertEqual(used, len(raw))
        self.assertEqual((r.tag_word, r.tag, r.name, r.is_completion, len(r.payload)),
                         (0x307, 7, "COMPLETION_FINAL", True, 432))
        packets = r.decoded["packets"]
        self.assertEqual([(p["status"], p["offset"], p["length"], p["marker"]) for p in packets],
                         [(0, 0, 192, up.ISO_MARKER), (-18, 192, 0, up.ISO_MARKER),
                          (0, 192, 192, up.ISO_MARKER)])
        self.assertEqual(packets[2]["data"], (bytes([0xA2]) * 192).hex())
        self.assertEqual(r.decoded["data"], data.hex())

    def test_completions(self):
        r, _ = up.parse_message(h("00000005 0000101c 00000009 00000002 00000000 00000000 abcd"
                                  .replace(" ", "")))
        self.assertEqual((r.name, r.is_completion, r.decoded), ("COMPLETION_PART", True, {"data": "abcd"}))
        # A failed submission carries the negated errno.
        r, _ = up.parse_message(h("00000005 00001008 00000009 00000000 00000002 ffffffed"
                                  .replace(" ", "")))
        self.assertEqual((r.status, r.code), (up.ST_GONE, -19))

    def test_notice_between_replies_at_every_split(self):
        ping = h("00000000 00001010 00000001 00000004 00000000 00000000 00000007".replace(" ", ""))
        gone = h("00000001 00000011 00000000 00000002 0203".replace(" ", ""))
        release = h("00000001 00000013 00000000 00000002 0001".replace(" ", ""))
        stream = ping + gone + ping + release
        msgs = self.parse_all(stream)
        self.assertEqual([type(m).__name__ for m in msgs], ["Reply", "Notice", "Reply", "Notice"])
        self.assertEqual((msgs[1].command, msgs[1].index, msgs[1].port), (up.CMD_PORT_GONE, 2, 3))
        self.assertEqual((msgs[3].name, msgs[3].index, msgs[3].port), ("PORT_RELEASE", 0, 1))
        # Every prefix short of a whole message asks for more bytes.
        for end in range(len(ping)):
            self.assertEqual(up.parse_message(ping[:end]), (None, 0))
        for end in range(len(gone)):
            self.assertEqual(up.parse_message(gone[:end]), (None, 0))

    def test_invalid_streams(self):
        for raw in ["00000000 00000005 00000000 00000000 00000000 00000000",   # no reply command
                    "00000001 00000011 00000000 00000003 020304"]:             # notice body 3
            with self.subTest(raw):
                with self.assertRaises(up.ProtocolError):
                    up.parse_message(h(raw.replace(" ", "")))


class FakeServer:
    """A loopback server answering one connection with `handler(conn)`."""

    def __init__(self, handler, family=socket.AF_INET, host="127.0.0.1", tls=None):
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.bind((host, 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.received = b""
        self.error = None
        self.tls = tls

        def run():
            try:
                conn, _ = self.listener.accept()
                if self.tls:
                    conn = self.tls.wrap_socket(conn, server_side=True)
                with conn:
                    handler(self, conn)
            except Exception as e:          # reported by join()
                self.error = e
        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def read(self, conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise EOFError(f"{len(data)} of {n} bytes")
            data += chunk
        self.received += data
        return data

    def join(self):
        self.thread.join(10)
        self.listener.close()
        if self.error:
            raise self.error


def reply(header, cmd, payload=b"", status=0, code=0):
    """A reply written from a request header, independently of the module."""
    tag, _, reqid, _ = struct.unpack(">IIII", header)
    return struct.pack(">IIIIIi", tag & 0xFF, 0x1000 + cmd, reqid, len(payload), status, code) + payload


DEVICE = h("00010300 12010200 00000040 07815567 01260102 0301".replace(" ", ""))
NOTICE_GONE = h("00000001 00000011 00000000 00000002 0001".replace(" ", ""))


def appliance(server, conn):
    """Enough of the server for the client's tests: fixed bodies, LIST's body by
    its length field, a PORT_GONE notice before the CONNECT reply."""
    bodies = {16: 4, 25: 34, 26: 2, 6: 2, 13: 2}
    while True:
        try:
            header = server.read(conn, 16)
        except EOFError:
            return
        _, cmd, reqid, length = struct.unpack(">IIII", header)
        body = server.read(conn, length if cmd in (29, 8) else bodies.get(cmd, 0))
        if cmd == 27:
            conn.sendall(reply(header, cmd, h("006b000000b40004")))
        elif cmd == 29:
            ok = body[:5] == b"KOR\x01\x03" and body[5:] == b"LesQ5c9iuaw"
            conn.sendall(reply(header, cmd, b"\x01\x00\x16" + DEVICE if ok else b"\x00\x00\x00"))
        elif cmd == 25:
            conn.sendall(NOTICE_GONE + reply(header, cmd))
        elif cmd == 16:
            conn.sendall(reply(header, cmd, body))
        elif cmd == 8 and body[3] == 3:     # bulk IN of 4 bytes in two parts
            tag = header[:4]
            part = struct.pack(">IIIIII", tag[3], 0x101C, reqid, 2, 0, 0) + b"\x01\x02"
            final = struct.pack(">IIIIII", tag[3], 0x1008, reqid, 2, 0, 0) + b"\x03\x04"
            conn.sendall(part[:10])
            conn.sendall(part[10:] + final)
        elif cmd == 10:
            return
        else:
            conn.sendall(reply(header, cmd))


class ClientSession(unittest.TestCase):
    def test_messages_notices_and_challenge(self):
        server = FakeServer(appliance)
        with up.Client("127.0.0.1", server.port, timeout=5) as c:
            self.assertEqual(c.call(up.capabilities(reqid=1)).decoded["ports"], 4)
            self.assertEqual(c.challenge, 1)
            devices = c.call(up.list_ports(up.key_block({3: "secret"}, c.challenge), reqid=2))
            self.assertEqual(devices.decoded["devices"][0]["idProduct"], 0x5567)
            self.assertEqual(c.call(up.connect(0, 1, "me", reqid=3)).name, "CONNECT")
            self.assertEqual([(n.command, n.index, n.port) for n in c.notices], [(17, 0, 1)])
            c.send(up.bulk(0, 1, 0x81, 4, reqid=4, tag=9))
            self.assertEqual([c.reply().command, c.reply().command], [0x101C, 0x1008])
            self.assertIsNone(c.read(timeout=0.2))              # nothing more is sent
            c.send(up.request(10))
            with self.assertRaises(up.Closed):
                c.read()
        server.join()
        self.assertEqual(server.received[:16], h("00000000 0000001b 00000001 00000000".replace(" ", "")))

    def test_wait_closed_and_split_sends(self):
        def closer(server, conn):
            server.read(conn, 16)
            conn.sendall(b"\x01\x02")
        server = FakeServer(closer)
        with up.Client("127.0.0.1", server.port, timeout=5) as c:
            c.send_raw(up.ping(5)[:10])
            c.send_raw(up.ping(5)[10:])
            self.assertEqual(c.wait_closed(), b"\x01\x02")
        server.join()

    def test_ipv6(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6")
        try:
            server = FakeServer(appliance, socket.AF_INET6, "::1")
        except OSError:
            self.skipTest("no IPv6 loopback")
        with up.Client("::1", server.port, timeout=5) as c:
            self.assertEqual(c.call(up.ping(0x1234, reqid=8)).decoded, {"value": 0x1234})
        server.join()

    def test_tls(self):
        if not shutil.which("openssl"):
            self.skipTest("no openssl")
        with tempfile.TemporaryDirectory() as d:
            key, cert = os.path.join(d, "key.pem"), os.path.join(d, "cert.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=t",
                            "-days", "1", "-keyout", key, "-out", cert],
                           check=True, capture_output=True)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            server = FakeServer(appliance, tls=ctx)
            with up.Client("127.0.0.1", server.port, tls=True, timeout=5) as c:
                self.assertEqual(c.call(up.ping(7, reqid=1)).decoded, {"value": 7})
            server.join()


class CommandLine(unittest.TestCase):
    def run_client(self, *args):
        server = FakeServer(appliance)
        p = subprocess.run([sys.executable, os.path.join(TOOLS, "usb-client"), "--port", str(server.port),
                            *args], capture_output=True, text=True, timeout=30)
        server.join()
        return p, server

    def test_session_in_json(self):
        p, server = self.run_client("--json", "127.0.0.1", "list", "--key", "3=secret",
                                    "connect", "0", "1", "my", "pc", "ping", "0x55", "bulk", "0", "1",
                                    "0x81", "4", "raw", "0000000000000010000000630000000400000001")
        self.assertEqual(p.returncode, 0, p.stderr)
        msgs = [json.loads(line) for line in p.stdout.splitlines()]
        self.assertEqual([m.get("name") for m in msgs],
                         ["CAPABILITIES", "LIST", "PORT_GONE", "CONNECT", "PING",
                          "COMPLETION_PART", "COMPLETION_FINAL", "PING"])
        self.assertEqual(msgs[1]["devices"][0]["idVendor"], 0x0781)
        self.assertEqual((msgs[4]["value"], msgs[6]["data"], msgs[7]["request_id"]), (0x55, "0304", 0x63))
        # CAPABILITIES was request 1, so the key block was made for challenge 1;
        # the owner name is the rest of the words, NUL-padded to 32 bytes.
        self.assertIn(b"KOR\x01\x03LesQ5c9iuaw", server.received)
        self.assertIn(b"\x00\x01my pc" + bytes(27), server.received)

    def test_readable_output_and_closing(self):
        p, _ = self.run_client("127.0.0.1", "caps", "send", "000000000000000a0000000000000000",
                               "wait", "5", "ping")
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stdout.splitlines(),
                         ["CAPABILITIES id 1 tag 0x0: ok, version 0x6b 0 180, 4 port records",
                          "closed by the server (end of stream)"])

    def test_usage_errors(self):
        for args in (["h", "frobnicate"], ["h", "info", "0"], ["--bogus", "h", "caps"]):
            with self.subTest(args):
                p = subprocess.run([sys.executable, os.path.join(TOOLS, "usb-client"), *args],
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual(p.returncode, 2)


if __name__ == "__main__":
    unittest.main()
