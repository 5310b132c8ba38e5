#!/usr/bin/env python3
"""Writes the decompressor tests' samples and their compressed forms.

    make_streams.py OUTDIR

Each sample NAME gets NAME.raw and, made by the host's own tools (gzip,
bzip2, xz, lzop, lz4), NAME.<variant> for every variant below. The samples
are deterministic, so a rebuild makes the same files.
"""
import os
import random
import subprocess
import sys


def text(n, seed):
    rnd = random.Random(seed)
    words = [b"kernel", b"block", b"page", b"inode", b"varno", b"stream", b"window",
             b"the", b"of", b"a", b"\n", b"0123456789", b"zz"]
    out = bytearray()
    while len(out) < n:
        out += rnd.choice(words) + b" "
    return bytes(out[:n])


def noise(n, seed):
    rnd = random.Random(seed)
    return bytes(rnd.getrandbits(8) for _ in range(n))


def runs():
    # Runs of every length around the bzip2 run-length limits (4 + 0..255).
    out = bytearray()
    for n in list(range(1, 12)) + [258, 259, 260, 300, 600]:
        out += bytes([65 + n % 26]) * n + b"|"
    return bytes(out)


def mixed(n, seed):
    rnd = random.Random(seed)
    out = bytearray()
    while len(out) < n:
        k = rnd.randint(1000, 20000)
        out += text(k, rnd.random()) if rnd.random() < 0.7 else noise(k, rnd.random())
    return bytes(out[:n])


SAMPLES = {
    "empty": b"",
    "one": b"x",
    "text4095": text(4095, 1),
    "text4096": text(4096, 2),
    "text4097": text(4097, 3),
    "runs": runs(),
    "noise70k": noise(70000, 4),
    "mixed300k": mixed(300000, 5),
}

# variant: command reading stdin and writing stdout
VARIANTS = {
    "gz": ["gzip", "-9", "-n", "-c"],
    "bz2": ["bzip2", "-9", "-c"],
    "1.bz2": ["bzip2", "-1", "-c"],
    "xz": ["xz", "-6", "-c"],
    "crc32.xz": ["xz", "-1", "--check=crc32", "-c"],
    "sha256.xz": ["xz", "-1", "--check=sha256", "-c"],
    "none.xz": ["xz", "-1", "--check=none", "-c"],
    "x86.xz": ["xz", "--x86", "--lzma2=preset=1", "-c"],
    "arm.xz": ["xz", "--arm", "--lzma2=preset=1", "-c"],
    "lzma": ["xz", "--format=lzma", "-6", "-c"],
    "lp2.lzma": ["xz", "--format=lzma", "--lzma1=preset=1,lc=0,lp=2,pb=0", "-c"],
    "dict4k.lzma": ["xz", "--format=lzma", "--lzma1=preset=6,dict=4KiB", "-c"],
    "lzo": ["lzop", "-9", "-c"],
    "1.lzo": ["lzop", "-1", "-c"],
    "lz4": ["lz4", "-l", "-9", "-c"],
}


def compress(cmd, data):
    return subprocess.run(cmd, input=data, stdout=subprocess.PIPE, check=True).stdout


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in SAMPLES.items():
        with open(os.path.join(out, name + ".raw"), "wb") as f:
            f.write(data)
        for variant, cmd in VARIANTS.items():
            with open(os.path.join(out, name + "." + variant), "wb") as f:
                f.write(compress(cmd, data))
    # A gzip member that records its file name (gzip stores it from a file).
    path = os.path.join(out, "text4097.named")
    with open(path, "wb") as f:
        f.write(SAMPLES["text4097"])
    subprocess.run(["gzip", "-9", "-f", path], check=True)
    os.replace(path + ".gz", os.path.join(out, "text4097.named.gz"))
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
