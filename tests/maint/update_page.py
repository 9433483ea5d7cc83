#!/usr/bin/env python3
"""The update through its web pages, from a sandbox's peer namespace.

    update_page.py IMAGE

Posts the image twice at once to /maintenance/updatecheck.html as the update form does, then
follows /maintenance/updater.html until the program stops answering (its restart). Exit code 0
when one upload started the update and the other was refused, and the progress shown rose;
the reason otherwise.
"""
import re
import subprocess
import sys
import threading
import time

HOST = "192.0.2.10"
REJECTED = "Unrecognizable update file: the file is wrong or corrupted."


def main(image):
    answers = [None, None]

    def upload(i):
        answers[i] = subprocess.run(
            ["curl", "-s", "-m", "60", "-F", f"file=@{image}",
             f"http://{HOST}/maintenance/updatecheck.html"],
            capture_output=True, check=False).stdout.decode("utf-8", "replace")
    threads = [threading.Thread(target=upload, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    started = [a for a in answers if 'id="DonePerCent"' in a]
    refused = [a for a in answers if REJECTED in a]
    if len(started) != 1 or len(refused) != 1:
        print(f"two uploads at once: {len(started)} started, {len(refused)} refused")
        for a in answers:
            print(a[-600:])
        return 1

    seen = []
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline:
        out = subprocess.run(["curl", "-s", "-m", "5", f"http://{HOST}/maintenance/updater.html"],
                             capture_output=True, check=False)
        if out.returncode != 0:
            break  # the program is gone: the restart
        m = re.search(r'id="DonePerCent">(\d+)<', out.stdout.decode("utf-8", "replace"))
        if m and (not seen or seen[-1] != int(m.group(1))):
            seen.append(int(m.group(1)))
        time.sleep(0.05)
    else:
        print(f"no restart within 90 seconds; progress seen: {seen}")
        return 1
    if not seen or seen != sorted(seen) or seen[-1] != 96:
        print(f"progress seen: {seen}")
        return 1
    print(f"progress seen: {seen}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
