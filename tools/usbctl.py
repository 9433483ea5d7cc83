#!/usr/bin/env python3
"""./dev usb: one command to the simulated USB host of a running appliance.

The host listens on sim/usb.sock under the appliance root: $PMX_ROOT, or the
sandbox's /run/pmx/dev. The reply is printed; it begins with "error:" when the
command failed, and the exit code is then 1. "./dev usb help" lists the commands.
"""
import os
import socket
import sys


def request(root, line, timeout=30):
    """Sends one command line to the host under the appliance root: its reply text.
    Raises OSError when no host listens there."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(os.path.join(root, "sim", "usb.sock"))
        s.sendall((line + "\n").encode())
        s.shutdown(socket.SHUT_WR)
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    return reply.decode(errors="replace")


def main(args):
    root = os.environ.get("PMX_ROOT") or "/run/pmx/dev"
    try:
        text = request(root, " ".join(args))
    except OSError as e:
        print(f"usb: no simulated USB host at {os.path.join(root, 'sim', 'usb.sock')} "
              f"({e.strerror}); is the appliance running (./dev run)?", file=sys.stderr)
        return 2
    sys.stdout.write(text)
    return 1 if text.startswith("error:") else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
