#!/usr/bin/env python3
"""Writes the seeds of the update_image and package fuzz targets into tests/fuzz/corpus/:

    python3 tests/fuzz/update_seeds.py

The images and packages of the update tests, written by tools/mkimage: a firmware image, an
"fpga" image, a software package with every kind of member, a hostile package (names outside
/flash, ".." components, a link out and a path through it, a member running past the payload)
and a package with a bad header. The update_image seeds have their first reserved header byte
odd, so the target keeps their CRC right.
"""
import os
from importlib.machinery import SourceFileLoader

HERE = os.path.dirname(os.path.abspath(__file__))
mk = SourceFileLoader("mkimage", os.path.join(HERE, "..", "..", "tools", "mkimage")).load_module()
CORPUS = os.path.join(HERE, "corpus")

GOOD = ["dir:/flash/www/:mode=0755", "file:/flash/www/index.html:text=<html>",
        "file:/flash/pmx.cramfs:fill=3000", "file:/flash/lib/libx.so:text=lib",
        "file:/flash/library/x:text=x", "fifo:/flash/www/fifo", "chr:/flash/www/tty",
        "sym:/flash/www/link:target=index.html", "hard:/flash/www/hard:target=/flash/www/index.html"]
HOSTILE = ["file:/etc/evil:text=evil", "file:/flash/../../sentinel/evil:text=evil",
           "sym:/flash/s:target=../../sentinel", "file:/flash/s/f:text=evil",
           "hard:/flash/h:target=/flash/s", "file:/flash/h:text=evil",
           "file:/flash/long:text=short:size=100000"]


def bad_header():
    data = bytearray(mk.package(["file:/flash/a:text=a", "file:/flash/b:text=b"]))
    data[124:136] = b"12a        \0"
    return bytes(data)


def write(target, name, data):
    os.makedirs(os.path.join(CORPUS, target), exist_ok=True)
    with open(os.path.join(CORPUS, target, name), "wb") as f:
        f.write(data)


def marked(image):
    """The image with its first reserved header byte odd (the target fixes its CRC up)."""
    return image[:44] + b"\x01" + image[45:]


def main():
    packages = {"good": mk.package(GOOD), "hostile": mk.package(HOSTILE), "bad_header": bad_header()}
    for name, payload in packages.items():
        write("package", name, payload)
        write("update_image", "sw_" + name,
              marked(mk.image(payload, type="sw", compat_id=0x1C0, software_id=1)))
    write("update_image", "fw", marked(mk.image(mk.pattern(20000), type="fw", compat_level=3)))
    write("update_image", "fw_zlib_crc", mk.image(mk.pattern(2000), type="fw", compat_level=3,
                                                  crc_word=0x12345678))
    write("update_image", "fpga", marked(mk.image(mk.pattern(100), type="fpga")))
    write("update_image", "fw_too_big", marked(mk.image(mk.pattern(100), length=0xFFFFFF90)))


if __name__ == "__main__":
    main()
