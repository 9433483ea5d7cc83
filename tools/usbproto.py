"""A client of the USB server's wire protocol, written from the protocol alone.

Requests are built as bytes by the functions below (every integer big-endian
except the isochronous packet descriptors); `parse_message` decodes what the
server sends: replies (24-byte header and payload), completions of submitted
URBs and the 18-byte port notices, which may arrive between any two replies.
`Client` holds one connection (TCP or TLS, IPv4 or IPv6).

It shares no code with the server on purpose, so that one encoding mistake is
not made twice. Python 3 standard library only.

    import usbproto as up
    c = up.Client("192.0.2.10")
    c.send(up.capabilities(reqid=7))
    print(c.reply())                # the next reply; notices go to c.notices
"""
import ctypes
import ctypes.util
import hashlib
import socket
import ssl
import struct
import time
from dataclasses import dataclass, field

# Request commands.
CMD_VERSION = 1
CMD_LIST_OLD = 2
CMD_CLAIM_INTERFACE = 4
CMD_RELEASE_INTERFACE = 5
CMD_DISCONNECT = 6
CMD_SUBMIT_URB = 8
CMD_CANCEL_URB = 9
CMD_UNLINK_ENDPOINT = 11
CMD_CLEAR_HALT = 12
CMD_RESET_DEVICE = 13
CMD_PING = 16
CMD_PORT_GONE = 17
CMD_PORT_RELEASE = 19
CMD_CONFIGURE = 21
CMD_GET_TAGS = 22
CMD_GET_CONNECTED = 23
CMD_GET_SYSNAME = 24
CMD_CONNECT = 25
CMD_GET_PORT_INFO = 26
CMD_CAPABILITIES = 27
CMD_LIST = 29

REPLY = 0x1000                   # reply command = REPLY + request command
COMPLETION_FINAL = 0x1008
COMPLETION_PART = 0x101C

ST_OK, ST_PENDING, ST_GONE, ST_ERROR, ST_REFUSED = 0, 1, 2, 3, 5

# Transfer types of SUBMIT_URB.
ISO, INTERRUPT, CONTROL, BULK = 0, 1, 2, 3

ISO_MARKER = 0x12345678
HEADER_SIZE = 16
REPLY_SIZE = 24
NOTICE_SIZE = 18
ENTRY_SIZE = 22
OWNER_NAME_SIZE = 32

COMMAND_NAMES = {
    1: "VERSION", 2: "LIST_OLD", 4: "CLAIM_INTERFACE", 5: "RELEASE_INTERFACE",
    6: "DISCONNECT", 8: "SUBMIT_URB", 9: "CANCEL_URB", 11: "UNLINK_ENDPOINT",
    12: "CLEAR_HALT", 13: "RESET_DEVICE", 16: "PING", 17: "PORT_GONE",
    19: "PORT_RELEASE", 21: "CONFIGURE", 22: "GET_TAGS", 23: "GET_CONNECTED",
    24: "GET_SYSNAME", 25: "CONNECT", 26: "GET_PORT_INFO", 27: "CAPABILITIES",
    29: "LIST",
}
STATUS_NAMES = {0: "ok", 1: "pending", 2: "gone", 3: "error", 5: "refused"}
SPEED_NAMES = {1: "low", 2: "full", 3: "high", 5: "super"}


class ProtocolError(Exception):
    """The server sent bytes that are no message of the protocol."""


# ---------------------------------------------------------------- requests

def request(cmd, body=b"", tag=0, reqid=0, length=None):
    """One request: the 16-byte header and the body.

    `tag` is the whole tag word (bits 31..8 are the packet count of an
    isochronous submit); `length` defaults to the body's length.
    """
    if length is None:
        length = len(body)
    return struct.pack(">IIII", tag & 0xFFFFFFFF, cmd, reqid & 0xFFFFFFFF,
                       length & 0xFFFFFFFF) + bytes(body)


def version(reqid=0, tag=0):
    return request(CMD_VERSION, tag=tag, reqid=reqid)


def list_old(reqid=0, tag=0):
    return request(CMD_LIST_OLD, tag=tag, reqid=reqid)


def claim_interface(idx, port, interface, reqid=0, tag=0):
    return request(CMD_CLAIM_INTERFACE, bytes([idx, port, interface]), tag, reqid)


def release_interface(idx, port, interface, reqid=0, tag=0):
    return request(CMD_RELEASE_INTERFACE, bytes([idx, port, interface]), tag, reqid)


def disconnect(idx, port, reqid=0, tag=0):
    return request(CMD_DISCONNECT, bytes([idx, port]), tag, reqid)


def cancel_urb(target_reqid, reqid=0, tag=0):
    """Cancels the request sent with `target_reqid`."""
    return request(CMD_CANCEL_URB, struct.pack(">I", target_reqid & 0xFFFFFFFF), tag, reqid)


def unlink_endpoint(idx, port, endpoint, reqid=0, tag=0):
    return request(CMD_UNLINK_ENDPOINT, bytes([idx, port, endpoint]), tag, reqid)


def clear_halt(idx, port, endpoint, reqid=0, tag=0):
    return request(CMD_CLEAR_HALT, bytes([idx, port, endpoint]), tag, reqid)


def reset_device(idx, port, reqid=0, tag=0):
    return request(CMD_RESET_DEVICE, bytes([idx, port]), tag, reqid)


def ping(value=0, reqid=0, tag=0):
    body = value if isinstance(value, (bytes, bytearray)) else struct.pack(">I", value & 0xFFFFFFFF)
    return request(CMD_PING, body, tag, reqid)


def configure(idx, port, config, pairs=(), reqid=0, tag=0):
    """CONFIGURE with {interface, alternate setting} pairs.

    The pairs are sent only when both the configuration value and their
    count are not 0, as the server reads them only then.
    """
    body = bytes([idx, port, config, len(pairs)])
    if config and pairs:
        body += b"".join(bytes([i, a]) for i, a in pairs)
    return request(CMD_CONFIGURE, body, tag, reqid)


def get_tags(reqid=0, tag=0):
    return request(CMD_GET_TAGS, tag=tag, reqid=reqid)


def get_connected(reqid=0, tag=0):
    return request(CMD_GET_CONNECTED, tag=tag, reqid=reqid)


def get_sysname(reqid=0, tag=0):
    return request(CMD_GET_SYSNAME, tag=tag, reqid=reqid)


def connect(idx, port, name=b"", reqid=0, tag=0):
    """CONNECT; the owner name fills 32 bytes, NUL-padded (exactly 32 bytes: no NUL)."""
    if isinstance(name, str):
        name = name.encode()
    if len(name) > OWNER_NAME_SIZE:
        raise ValueError("owner name longer than 32 bytes")
    return request(CMD_CONNECT, bytes([idx, port]) + name.ljust(OWNER_NAME_SIZE, b"\0"), tag, reqid)


def get_port_info(idx, port, reqid=0, tag=0):
    return request(CMD_GET_PORT_INFO, bytes([idx, port]), tag, reqid)


def capabilities(reqid=0, tag=0):
    return request(CMD_CAPABILITIES, tag=tag, reqid=reqid)


def list_ports(key_block=b"", reqid=0, tag=0, length=None):
    """LIST, optionally with a key block (see `des_key_block`, `sha1_key_block`)."""
    return request(CMD_LIST, key_block, tag, reqid, length)


def setup(bm_request_type, b_request, w_value, w_index, w_length):
    """The 8-byte control setup; the three words big-endian on this wire."""
    return struct.pack(">BBHHH", bm_request_type, b_request, w_value, w_index, w_length)


def iso_descriptor(length, status=0):
    """A request's packet descriptor: status, -, length, - (little-endian)."""
    return struct.pack("<iIII", status, 0, length, 0)


def submit_urb(idx, port, endpoint, ttype, in_length=0, out=b"", packets=None,
               reqid=0, tag=0, out_length=None):
    """SUBMIT_URB: the 12-byte URB header, the packet descriptors, the OUT bytes.

    `packets` (isochronous only) lists the packet lengths, or (length, status)
    pairs; their count goes into bits 31..8 of the tag word. `out_length`
    overrides the OUT length field (for malformed requests).
    """
    descriptors = b""
    if packets is not None:
        specs = [p if isinstance(p, tuple) else (p, 0) for p in packets]
        descriptors = b"".join(iso_descriptor(n, st) for n, st in specs)
        tag = (len(specs) << 8) | (tag & 0xFF)
    if out_length is None:
        out_length = len(out)
    body = struct.pack(">BBBBiI", idx, port, endpoint, ttype, in_length,
                       out_length & 0xFFFFFFFF) + descriptors + bytes(out)
    return request(CMD_SUBMIT_URB, body, tag, reqid)


def control(idx, port, bm_request_type, b_request, w_value, w_index, w_length,
            data=b"", in_length=None, reqid=0, tag=0):
    """A control transfer; the IN length defaults to wLength for device-to-host requests."""
    is_in = bool(bm_request_type & 0x80)
    if in_length is None:
        in_length = w_length if is_in else 0
    out = setup(bm_request_type, b_request, w_value, w_index, w_length) + bytes(data)
    return submit_urb(idx, port, 0x80 if is_in else 0x00, CONTROL, in_length, out,
                      reqid=reqid, tag=tag)


def bulk(idx, port, endpoint, length=0, data=b"", reqid=0, tag=0, ttype=BULK):
    """A bulk (or interrupt) transfer: IN of `length` bytes, or OUT of `data`."""
    if endpoint & 0x80:
        return submit_urb(idx, port, endpoint, ttype, length, b"", reqid=reqid, tag=tag)
    return submit_urb(idx, port, endpoint, ttype, 0, data, reqid=reqid, tag=tag)


# ---------------------------------------------------------------- port keys

SALT_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def des_salt(challenge):
    c = challenge & 0xFFFFFFFF
    return (SALT_ALPHABET[(c ^ (c >> 24)) & 63] +
            SALT_ALPHABET[((c >> 16) ^ (c >> 8)) & 63])


def sha1_salt(challenge):
    c = challenge & 0xFFFFFFFF
    return "".join(SALT_ALPHABET[(c >> s) & 63] for s in (24, 16, 8, 0))


_libcrypto = None


def des_crypt(key, salt):
    """Traditional DES crypt (13 characters) through libcrypto's DES_fcrypt.

    Python's own crypt module refuses salts with "+", which the salt rule yields.
    """
    global _libcrypto
    if _libcrypto is None:
        lib = ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3")
        lib.DES_fcrypt.restype = ctypes.c_char_p
        lib.DES_fcrypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]
        _libcrypto = lib
    if isinstance(key, str):
        key = key.encode()
    out = ctypes.create_string_buffer(14)
    result = _libcrypto.DES_fcrypt(key, salt.encode(), out)
    if result is None:
        raise ValueError("DES_fcrypt failed")
    return result.decode()


def des_value(key, challenge):
    """The 11 characters of a DES-crypt entry: the crypt result after its salt."""
    return des_crypt(key, des_salt(challenge))[2:]


def sha1_value(key, challenge):
    """The 20-byte digest of a SHA-1 entry: SHA-1 of the 4-character salt and the key."""
    if isinstance(key, str):
        key = key.encode()
    return hashlib.sha1(sha1_salt(challenge).encode() + key).digest()


def des_key_block(entries, magic=b"KOR"):
    """A "KOR" key block from (port, 11 characters) entries."""
    body = magic + bytes([len(entries)])
    for port, value in entries:
        value = value.encode() if isinstance(value, str) else bytes(value)
        body += bytes([port]) + value
    return body


def sha1_key_block(entries, magic=b"KOr"):
    """A "KOr" key block from (port, 20-byte digest) entries."""
    body = magic + bytes([len(entries)])
    for port, digest in entries:
        body += struct.pack(">H", port) + bytes(digest)
    return body


def key_block(keys, challenge, sha1=False):
    """The key block for {port: key} under the session's challenge."""
    if sha1:
        return sha1_key_block([(p, sha1_value(k, challenge)) for p, k in keys.items()])
    return des_key_block([(p, des_value(k, challenge)) for p, k in keys.items()])


# ---------------------------------------------------------------- messages

@dataclass
class Notice:
    """A port notice: PORT_GONE (17) or PORT_RELEASE (19) for one record."""
    command: int
    index: int
    port: int
    tag_word: int = 1
    request_id: int = 0
    raw: bytes = b""

    @property
    def name(self):
        return COMMAND_NAMES.get(self.command, str(self.command))

    def as_dict(self):
        return {"kind": "notice", "command": self.command, "name": self.name,
                "index": self.index, "port": self.port}


@dataclass
class Reply:
    """A reply or completion: the header fields, the payload and what it decodes to."""
    tag_word: int
    command: int
    request_id: int
    status: int
    code: int                      # signed: failed submissions carry a negated errno
    payload: bytes
    raw: bytes = b""
    decoded: dict = field(default_factory=dict)

    @property
    def tag(self):
        return self.tag_word & 0xFF

    @property
    def request_command(self):
        return self.command - REPLY

    @property
    def name(self):
        if self.command == COMPLETION_PART:
            return "COMPLETION_PART"
        if self.command == COMPLETION_FINAL:
            return "COMPLETION_FINAL"
        return COMMAND_NAMES.get(self.request_command, hex(self.command))

    @property
    def is_completion(self):
        return self.command in (COMPLETION_FINAL, COMPLETION_PART)

    def as_dict(self):
        d = {"kind": "reply", "command": self.command, "name": self.name,
             "tag_word": self.tag_word, "request_id": self.request_id,
             "length": len(self.payload), "status": self.status, "code": self.code,
             "payload": self.payload.hex()}
        d.update(self.decoded)
        return d


def _u16(b, o):
    return struct.unpack_from(">H", b, o)[0]


def decode_device_entry(e):
    """One 22-byte device list entry; the four descriptor words are big-endian here."""
    return {
        "index": e[0], "port": e[1], "speed": e[2], "reserved": e[3],
        "bLength": e[4], "bDescriptorType": e[5], "bcdUSB": _u16(e, 6),
        "bDeviceClass": e[8], "bDeviceSubClass": e[9], "bDeviceProtocol": e[10],
        "bMaxPacketSize0": e[11], "idVendor": _u16(e, 12), "idProduct": _u16(e, 14),
        "bcdDevice": _u16(e, 16), "iManufacturer": e[18], "iProduct": e[19],
        "iSerialNumber": e[20], "bNumConfigurations": e[21],
    }


def decode_device_list(p):
    if len(p) < 3:
        raise ProtocolError(f"device list of {len(p)} bytes")
    count, size = p[0], _u16(p, 1)
    if size != count * ENTRY_SIZE or len(p) != 3 + size:
        raise ProtocolError(f"device list: count {count}, size {size}, payload {len(p)}")
    return {"devices": [decode_device_entry(p[3 + i * ENTRY_SIZE:3 + (i + 1) * ENTRY_SIZE])
                        for i in range(count)]}


def decode_tags(p):
    tags, i = [], 0
    while i < len(p) and p[i] != 0:
        end = p.find(b"\0", i + 1)
        if end < 0:
            raise ProtocolError("tag text without terminator")
        tags.append({"port": p[i], "tag": p[i + 1:end].decode(errors="replace")})
        i = end + 1
    if i != len(p) - 1:
        raise ProtocolError("tag list without its final 0 byte")
    return {"tags": tags}


def decode_port_info(p):
    if len(p) < 4:
        raise ProtocolError(f"port info of {len(p)} bytes")
    flags = struct.unpack_from(">I", p, 0)[0]
    d = {"flags": flags, "busy": bool(flags & 1), "tls_only": bool(flags & 2),
         "ids_refused": bool(flags & 4), "peer": None, "owner": ""}
    rest = p[4:]
    if len(rest) >= 9 and rest[:5] == b"\x03\x04\x00\x00\x00":
        d["peer"] = socket.inet_ntoa(rest[5:9])
        rest = rest[9:]
    d["owner"] = rest.decode(errors="replace")
    return d


def decode_completion(tag_word, status, p):
    """A completion's payload: isochronous descriptors (little-endian) and data."""
    n = tag_word >> 8
    if status != ST_OK or n == 0 or len(p) < 16 * n:
        return {"data": p.hex()}
    packets, data = [], p[16 * n:]
    for k in range(n):
        st, off, length, marker = struct.unpack_from("<iIII", p, 16 * k)
        packets.append({"status": st, "offset": off, "length": length, "marker": marker,
                        "data": data[off:off + length].hex()})
    return {"packets": packets, "data": data.hex()}


def decode_payload(command, tag_word, status, p):
    """What a reply's payload means, by its reply command (empty when it means nothing)."""
    cmd = command - REPLY
    if command in (COMPLETION_FINAL, COMPLETION_PART):
        return decode_completion(tag_word, status, p)
    if cmd in (CMD_VERSION, CMD_CAPABILITIES) and len(p) in (6, 8):
        words = struct.unpack(">%dH" % (len(p) // 2), p)
        d = {"version": words[0], "zero": words[1], "heartbeat": words[2]}
        if len(words) == 4:
            d["ports"] = words[3]
        return d
    if not p:
        return {}
    if cmd == CMD_LIST:
        return decode_device_list(p)
    if cmd == CMD_GET_TAGS:
        return decode_tags(p)
    if cmd == CMD_GET_CONNECTED and len(p) == 4:
        m = struct.unpack(">I", p)[0]
        return {"map": m, "connected": [i for i in range(32) if m >> i & 1]}
    if cmd == CMD_GET_SYSNAME:
        return {"sysname": p.decode(errors="replace")}
    if cmd == CMD_GET_PORT_INFO:
        return decode_port_info(p)
    if cmd == CMD_PING and len(p) == 4:
        return {"value": struct.unpack(">I", p)[0]}
    return {}


def parse_message(buf):
    """Decodes the first message of `buf`: (message, bytes used), or (None, 0)
    when more bytes are needed. Raises ProtocolError for bytes no message starts with."""
    if len(buf) < 8:
        return None, 0
    tag_word, command = struct.unpack_from(">II", buf, 0)
    if command in (CMD_PORT_GONE, CMD_PORT_RELEASE):
        if len(buf) < NOTICE_SIZE:
            return None, 0
        _, _, reqid, length = struct.unpack_from(">IIII", buf, 0)
        if length != 2:
            raise ProtocolError(f"notice with body length {length}")
        raw = bytes(buf[:NOTICE_SIZE])
        return Notice(command, raw[16], raw[17], tag_word, reqid, raw), NOTICE_SIZE
    if not REPLY < command <= REPLY + 0xFF:
        raise ProtocolError(f"no reply command: {command:#x}")
    if len(buf) < REPLY_SIZE:
        return None, 0
    _, _, reqid, length, status, code = struct.unpack_from(">IIIIIi", buf, 0)
    if len(buf) < REPLY_SIZE + length:
        return None, 0
    raw = bytes(buf[:REPLY_SIZE + length])
    payload = raw[REPLY_SIZE:]
    reply = Reply(tag_word, command, reqid, status, code, payload, raw,
                  decode_payload(command, tag_word, status, payload))
    return reply, REPLY_SIZE + length


# ---------------------------------------------------------------- client

class Closed(Exception):
    """The server closed the connection."""


class Client:
    """One session with the server.

    `read()` returns the next message (reply, completion or notice) or None on
    timeout and raises Closed at the end of the stream; every notice read is
    also kept in `notices`. `challenge` is the request id of the last answered
    VERSION or CAPABILITIES, as the server keeps it.
    """

    def __init__(self, host, port=None, tls=False, timeout=10.0, ciphers=None, sock=None):
        """sock: a connected socket (or an object with its sendall, recv, settimeout and
        close) to use in place of a new connection."""
        port = port or (9443 if tls else 9200)
        if sock is None:
            sock = socket.create_connection((host, port), timeout=timeout)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        elif tls:
            raise ValueError("a given socket brings its own TLS")
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            if ciphers:
                ctx.set_ciphers(ciphers)
            sock = ctx.wrap_socket(sock)
        self.sock = sock
        self.timeout = timeout
        self.buf = bytearray()
        self.notices = []
        self.challenge = 0
        self.closed = False
        self._sent = {}            # request id -> command, to follow the challenge

    def send_raw(self, data):
        # A read leaves its own remaining time on the socket; a write gets the client's.
        self.sock.settimeout(self.timeout)
        self.sock.sendall(bytes(data))

    def send(self, req):
        """Sends an encoded request (bytes from the functions above)."""
        if len(req) >= HEADER_SIZE:
            cmd, reqid = struct.unpack_from(">I", req, 4)[0], struct.unpack_from(">I", req, 8)[0]
            if cmd in (CMD_VERSION, CMD_CAPABILITIES):
                self._sent[reqid] = cmd
        self.send_raw(req)

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return False
        self.sock.settimeout(remaining)
        try:
            chunk = self.sock.recv(65536)
        except (socket.timeout, TimeoutError):
            return False
        except (ConnectionResetError, ssl.SSLError) as e:
            self.closed = True
            raise Closed(str(e))
        if not chunk:
            self.closed = True
            raise Closed("end of stream")
        self.buf += chunk
        return True

    def read(self, timeout=None):
        """The next message, or None when none is complete within the timeout."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            msg, used = parse_message(self.buf)
            if msg is not None:
                del self.buf[:used]
                if isinstance(msg, Notice):
                    self.notices.append(msg)
                elif (msg.request_command in (CMD_VERSION, CMD_CAPABILITIES)
                      and self._sent.pop(msg.request_id, None) == msg.request_command):
                    self.challenge = msg.request_id
                return msg
            if self.closed:
                raise Closed(f"end of stream ({len(self.buf)} bytes of a message left)"
                             if self.buf else "end of stream")
            if not self._fill(deadline):
                return None

    def reply(self, timeout=None, request_id=None):
        """The next reply or completion (of `request_id` when given); notices on the
        way are kept in `notices`. None on timeout."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            msg = self.read(max(0.0, deadline - time.monotonic()))
            if msg is None:
                return None
            if isinstance(msg, Reply) and (request_id is None or msg.request_id == request_id):
                return msg

    def call(self, req, timeout=None):
        """Sends a request and returns its reply (matched by request id)."""
        self.send(req)
        return self.reply(timeout, struct.unpack_from(">I", req, 8)[0])

    def wait_closed(self, timeout=None):
        """Reads until the server closes: returns the bytes that came before the
        end of the stream, or None when the connection is still open at the timeout."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        try:
            while self._fill(deadline):
                pass
        except Closed:
            data = bytes(self.buf)
            self.buf.clear()
            return data
        return None

    def read_raw(self, n, timeout=None):
        """Exactly n raw bytes of the stream, or fewer at the timeout or the end."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        try:
            while len(self.buf) < n and self._fill(deadline):
                pass
        except Closed:
            pass
        data = bytes(self.buf[:n])
        del self.buf[:n]
        return data

    def close(self):
        try:
            self.sock.close()
        finally:
            self.closed = True

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
