#!/usr/bin/env python3
"""Writes the seeds of the fat_label target: images that mkfs.fat made, cut to
the sectors the label writer reads, and boot sectors that do not hold together:

    tests/fuzz/fat_seeds.py    (needs mkfs.fat; rewrites these seeds, keeps other files)

The FAT32 image is shrunk to a two-sector FAT and 200 clusters (the writer
warns about so few, and labels it), so that its root directory lies in the
first 19 KB.
"""
import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "fat_label")
S = 512


def mkfs(bits, kb, *options):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "card.img")
        subprocess.run(["mkfs.fat", "-C", "-F", str(bits), "-i", "1234abcd", *options, path, str(kb)],
                       check=True, stdout=subprocess.DEVNULL)
        with open(path, "rb") as f:
            return bytearray(f.read())


def u16(b, at):
    return struct.unpack_from("<H", b, at)[0]


def fat12_16(bits, kb, *options):
    """The image up to the end of its root directory."""
    b = mkfs(bits, kb, *options)
    root = u16(b, 14) + b[16] * u16(b, 22)
    return b[: (root + u16(b, 17) * 32 // S) * S]


def fat32():
    b = mkfs(32, 34000, "-s", "1")
    reserved, fat, clusters = u16(b, 14), 2, 200
    struct.pack_into("<I", b, 36, fat)
    struct.pack_into("<I", b, 32, reserved + 2 * fat + clusters)
    b[6 * S: 7 * S] = b[:S]  # the backup boot sector follows
    out = b[: (reserved + 2 * fat + 1) * S]
    out[reserved * S:] = bytes(len(out) - reserved * S)
    for n in range(2):
        struct.pack_into("<III", out, (reserved + n * fat) * S, 0x0FFFFFF8, 0x0FFFFFFF, 0x0FFFFFF8)
    return out


def edited(b, *fields):
    """A copy with (offset, format, value) fields set."""
    b = bytearray(b)
    for at, fmt, value in fields:
        struct.pack_into(fmt, b, at, value)
    return b


def main():
    os.makedirs(OUT, exist_ok=True)
    f12, f16, f32 = fat12_16(12, 1440), fat12_16(16, 4096, "-s", "1"), fat32()
    reserved32 = u16(f32, 14)
    clusters32 = 200
    seeds = {
        "fat12": f12,
        "fat16": f16,
        "fat32": f32,
        "fat16-no-signature": edited(f16, (38, "B", 0)),
        "fat32-bad-fsinfo": edited(f32, (S, "<I", 0)),
        "sector-size-0": edited(f16, (11, "<H", 0)),
        "sector-size-513": edited(f16, (11, "<H", 513)),
        "cluster-sectors-0": edited(f16, (13, "B", 0)),
        "fats-0": edited(f16, (16, "B", 0)),
        "fats-3": edited(f16, (16, "B", 3)),
        "total-0": edited(f16, (19, "<H", 0), (32, "<I", 0)),
        "total-1": edited(f16, (19, "<H", 1), (32, "<I", 0)),
        "fat-too-small": edited(f16, (22, "<H", 1)),
        "root-entries-10": edited(f16, (17, "<H", 10)),
        "data-past-end": edited(f16, (19, "<H", 40), (32, "<I", 0)),
        "root-cluster-0": edited(f32, (44, "<I", 0)),
        "root-cluster-1": edited(f32, (44, "<I", 1)),
        "root-cluster-past-last": edited(f32, (44, "<I", clusters32 + 2)),
        "fsinfo-at-reserved": edited(f32, (48, "<H", reserved32)),
        "backup-past-reserved": edited(f32, (50, "<H", reserved32 + 3)),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
