#!/usr/bin/env python3
"""Writes the seeds of the pop3_mail target: a POP3 server's side of one poll as dovecot sends
it (and as hostile servers do), for the mails of the mailbox tests:

    tests/fuzz/pop3_seeds.py    (from anywhere; rewrites these seeds, keeps the other files)

A seed is a flag byte (bit 0 APOP, bit 1 restricted access), then the server's replies with a
form feed before each one that answers the client's next command.
"""
import base64
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "pop3_mail")
TAN = "Fz0TanTanTanTan9"  # the target's fixed TAN
GREETING = b"+OK Dovecot (Debian) ready. <1896.697170952@dbc.mtview.ca.us>\r\n"


def wire(text, stuff=True):
    """A mail written with LF line ends in the form the server sends it."""
    out = []
    for line in text.split("\n")[:-1] if text.endswith("\n") else text.split("\n"):
        if stuff and line.startswith("."):
            line = "." + line
        out.append(line + "\r\n")
    return "".join(out).encode("latin-1")


def mail(subject, body="hello\n", more="", sender="Ann <ann@peer.test>"):
    return f"From: {sender}\nTo: dev@peer.test\nSubject: {subject}\n{more}\n{body}"


def poll(mails, apop=False, restricted=False, stat=None, listed=None, retr=None):
    """The replies of one poll over mails: login, STAT, LIST, then per mail TOP, the RETR of
    set and update commands, DELE; QUIT."""
    flags = (1 if apop else 0) | (2 if restricted else 0)
    sizes = [len(wire(m, stuff=False)) for m in mails]
    if listed:
        sizes = listed
    replies = [GREETING]
    replies += [b"+OK Logged in.\r\n"] if apop else [b"+OK\r\n", b"+OK Logged in.\r\n"]
    replies.append(stat or f"+OK {len(mails)} {sum(sizes)}\r\n".encode())
    replies.append(f"+OK {len(mails)} messages:\r\n".encode() +
                   b"".join(f"{i + 1} {s}\r\n".encode() for i, s in enumerate(sizes)) + b".\r\n")
    for i, m in enumerate(mails):
        w = wire(m)
        head = w[:w.find(b"\r\n\r\n") + 4] if b"\r\n\r\n" in w else w
        replies.append(b"+OK\r\n" + head + b".\r\n")
        subject = m.split("Subject: ", 1)[1].split("\n", 1)[0].lower() if "Subject: " in m else ""
        if ("set parameters" in subject or "update" in subject) and not restricted or retr:
            replies.append(f"+OK {sizes[i]} octets\r\n".encode() + w + b".\r\n")
        replies.append(b"+OK Marked to be deleted.\r\n")
    replies.append(b"+OK Logging out, messages deleted.\r\n")
    return bytes([flags]) + b"\f".join(replies)


def b64(data):
    text = base64.b64encode(data).decode()
    return "".join(text[i:i + 76] + "\n" for i in range(0, len(text), 76))


def seeds():
    image = b"LBPR" + bytes(range(256)) * 3
    multipart = "MIME-Version: 1.0\nContent-Type: multipart/mixed;\n boundary=\"b1\"\n"
    s = {}
    s["status_three_senders"] = poll([mail("cmd: get status", sender=f"u{i} <u{i}@peer.test>")
                                      for i in range(3)])
    s["subjects"] = poll([mail("CMD: GET STATUS"), mail("Re: cmd: get status"),
                          mail("cmd: ack get parameters"), mail("cmd: get servicepage"),
                          mail("cmd: get"), mail("help"), "subject: cmd: get status\n\nx\n",
                          "Sub: cmd: get status\n\nx\n"], apop=True)
    s["set_parameters"] = poll([
        mail("cmd: set parameters", f"sys_descr = early\nTAN = {TAN}\nsys_descr=x\n"
             "sys_contact = a=3Db\n", "Content-Transfer-Encoding: quoted-printable\n"),
        mail("cmd: set parameters", f"TAN = {TAN}\nsys_contact = stale\n"),
        mail("cmd: get status")])
    s["set_restricted"] = poll([mail("cmd: set parameters", f"TAN = {TAN}\nsys_contact = no\n")],
                               restricted=True, retr=True)
    s["set_multipart"] = poll([mail("cmd: set parameters",
                                    "--b1\nContent-Type: application/octet-stream\n\nx = y\n--b1\n"
                                    "Content-Type: text/plain\n\n" + f"TAN = {TAN}\nsmtp_auth = on\n"
                                    "--b1--\n", multipart), mail("cmd: get status")])
    s["update_multipart"] = poll([mail("cmd: update zem",
                                       f"--b1\nContent-Type: text/plain\n\nTAN = {TAN}\n--b1\n"
                                       "Content-Type: application/octet-stream\n"
                                       "Content-Transfer-Encoding: base64\n\n" + b64(image) +
                                       "--b1--\n", multipart)])
    s["update_nested"] = poll([mail("cmd: update zem",
                                    "--b\nContent-Type: multipart/alternative; boundary=bX\n\n--bX\n"
                                    f"Content-Type: text/plain\n\nTAN = {TAN}\n--bX--\n--b\n"
                                    "Content-Type: application/octet-stream\n\n" + b64(image) +
                                    "--b--\n", "Content-Type: multipart/mixed; boundary=b\n")])
    s["update_plain"] = poll([mail("cmd: update zem", f"\nTAN = {TAN}\n" + b64(image)),
                              mail("cmd: update zem", b64(image))])
    dots = "".join("." + "d" * 100 + "\n" for _ in range(300))
    s["long_lines"] = poll([mail("cmd: set parameters", f"TAN = {TAN}\nsys_descr = x\n" + dots),
                            mail("cmd: set parameters", "y" * 255 + ".\n" + "z" * 600 + "\n"),
                            mail("cmd: get status")])
    s["listed_below"] = poll([mail("cmd: set parameters", f"TAN = {TAN}\nsys_contact = c\n")],
                             listed=[10])
    s["stat_overflow"] = poll([mail("x")], stat=b"+OK 99999999999 1\r\n")
    s["hostile_list"] = (b"\x00" + b"\f".join([b"+OK\r\n", b"+OK\r\n", b"+OK\r\n", b"+OK 2 30\r\n",
                         b"+OK\r\nx y\r\n1 20\r\n2\r\n3 -1\r\n", b"-ERR no\r\n", b"+OK\r\n",
                         b"+OK\r\n" + b"Subject: cmd: get status\r\n" * 3]))
    s["apop_no_stamp"] = b"\x01+OK ready\r\n\f+OK\r\n"
    return s


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in seeds().items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
