#!/usr/bin/env python3
"""./dev usb: one command to the simulated USB host of a running appliance.

The host listens on sim/usb.sock under the appliance root: $PMX_ROOT, or the
sandbox's /run/pmx/dev. The reply is printed; it begins with "error:" when the
command failed, and the exit code is then 1. "./dev usb help" lists the commands.
"""
import os
import socket
import sys


def main(args):
    root = os.environ.get("PMX_ROOT") or "/run/pmx/dev"
    path = os.path.join(root, "sim", "usb.sock")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(30)
    try:
        s.connect(path)
    except OSError as e:
        print(f"usb: no simulated USB host at {path} ({e.strerror}); "
              "is the appliance running (./dev run)?", file=sys.stderr)
        return 2
    s.sendall((" ".join(args) + "\n").encode())
    s.shutdown(socket.SHUT_WR)
    reply = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        reply += chunk
    s.close()
    text = reply.decode(errors="replace")
    sys.stdout.write(text)
    return 1 if text.startswith("error:") else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
