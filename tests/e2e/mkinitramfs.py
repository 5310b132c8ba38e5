#!/usr/bin/env python3
"""Make an initramfs image for an end-to-end boot.

The tree holds Debian's static busybox as /bin/busybox with a link for every
applet it lists (`busybox --list-full`), an /init script, and any extra files
("SRC:DEST[:MODE]"), host programs with the shared libraries they need
("--program PATH", at the same path, with every library the host's dynamic
loader resolves for it and the loader itself) and host directory trees
("--tree SRC:DEST[:EXCLUDE,...]": symbolic links kept, names under SRC that
match an fnmatch pattern of EXCLUDE left out, the libraries of any shared
object in it brought along). A file, program or tree entry asked for replaces
the busybox applet link of the same path (find, sort, ar ...), so the image
runs the program given, not busybox's applet; `cpio -o -H newc` archives it (every entry owned by
0:0) and a host compressor may compress it. A corruption can then be applied
to the finished image, and further images (already made) may be concatenated
after it.

  mkinitramfs.py --out FILE [--busybox PATH] [--init SCRIPT] [--file SRC:DEST[:MODE]]...
                 [--program PATH]... [--tree SRC:DEST[:EXCLUDE,...]]...
                 [--compress none|gzip|bzip2|lzma|xz|lzo|lz4]
                 [--corrupt truncate|magic|crc|name-nul] [--append IMAGE]...
                 [--no-busybox | --no-links]
"""
import argparse
import fnmatch
import os
import re
import shutil
import subprocess
import sys
import tempfile

# Host compressors writing the stream formats the kernel unpacks. xz's
# default check is CRC64; the kernel's decoder wants CRC32. lz4 writes the
# legacy frame (-l) the kernel reads.
COMPRESSORS = {
    "gzip": ["gzip", "-n", "-9", "-c"],
    "bzip2": ["bzip2", "-9", "-c"],
    "lzma": ["lzma", "-9", "-c"],
    "xz": ["xz", "--check=crc32", "-9", "-c"],
    "lzo": ["lzop", "-9", "-c"],
    "lz4": ["lz4", "-l", "-9", "-c"],
}


# Paths (relative to the tree's root) of the busybox applet links made: what
# the image gets from the host replaces them.
applet_links = set()


def make_room(root, path):
    """Removes the applet link at path (a path of the tree under root), if
    there is one: without this a copy would write through the link into
    /bin/busybox, or a program asked for would be left as busybox's applet."""
    rel = os.path.relpath(path, root)
    if rel in applet_links:
        os.unlink(path)
        applet_links.discard(rel)


def add_file(root, src, dest, mode=None):
    path = os.path.join(root, dest.lstrip("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    make_room(root, path)
    shutil.copyfile(src, path)
    if mode is None:
        mode = os.stat(src).st_mode & 0o7777
    os.chmod(path, mode)


def copy_path(root, src, dest=None):
    """Copies a host file to the same (or the given) path of the tree,
    with the chain of symbolic links that leads to it kept as links."""
    dest = dest or src
    path = os.path.join(root, dest.lstrip("/"))
    make_room(root, path)
    if os.path.lexists(path):
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.islink(src):
        target = os.readlink(src)
        os.symlink(target, path)
        copy_path(root, os.path.normpath(os.path.join(os.path.dirname(src), target)),
                  os.path.normpath(os.path.join(os.path.dirname(dest), target)))
    else:
        shutil.copy2(src, path)


def is_dynamic_elf(path):
    try:
        with open(path, "rb") as f:
            head = f.read(18)
    except OSError:
        return False
    # ELF, and of type executable (2) or shared object (3).
    return head[:4] == b"\x7fELF" and head[16] in (2, 3)


def shared_libraries(path):
    """The libraries the host's dynamic loader maps for a program or shared
    object, and the loader: absolute paths, [] for a static one."""
    out = subprocess.run(["ldd", path], capture_output=True, text=True)
    if out.returncode != 0:
        return []
    libs = []
    for line in out.stdout.splitlines():
        m = re.search(r"(/\S+) \(0x", line)
        if m:
            libs.append(m.group(1))
    return libs


def add_program(root, path, seen):
    copy_path(root, path)
    for lib in shared_libraries(path):
        if lib not in seen:
            seen.add(lib)
            copy_path(root, lib)
            # The loader's usual name is a link into the library directory.
            if os.path.islink(lib):
                copy_path(root, os.path.realpath(lib))


def add_tree(root, spec, seen):
    parts = spec.split(":")
    src, dest = parts[0], parts[1]
    excludes = parts[2].split(",") if len(parts) > 2 and parts[2] else []
    for dirpath, dirnames, filenames in os.walk(src):
        rel_dir = os.path.relpath(dirpath, src)
        keep = []
        for d in dirnames:
            rel = os.path.normpath(os.path.join(rel_dir, d))
            if not any(fnmatch.fnmatch(rel, e) for e in excludes):
                keep.append(d)
        dirnames[:] = keep
        os.makedirs(os.path.join(root, dest.lstrip("/"), rel_dir), exist_ok=True)
        for f in filenames:
            rel = os.path.normpath(os.path.join(rel_dir, f))
            if any(fnmatch.fnmatch(rel, e) for e in excludes):
                continue
            s = os.path.join(dirpath, f)
            d = os.path.join(dest, rel)
            target = os.path.join(root, d.lstrip("/"))
            make_room(root, target)
            if os.path.islink(s):
                if not os.path.lexists(target):
                    os.symlink(os.readlink(s), target)
                continue
            if not os.path.lexists(target):
                shutil.copy2(s, target)
            if f.endswith(".so") or ".so." in f:
                for lib in shared_libraries(s):
                    if lib not in seen:
                        seen.add(lib)
                        copy_path(root, lib)


def build_tree(root, args):
    for d in ("bin", "sbin", "usr/bin", "usr/sbin", "dev", "proc", "sys", "tmp", "root", "etc"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    if not args.no_busybox:
        add_file(root, args.busybox, "bin/busybox", 0o755)
        applets = subprocess.run([args.busybox, "--list-full"], check=True, capture_output=True,
                                 text=True).stdout.split()
        for applet in [] if args.no_links else applets:
            link = os.path.join(root, applet)
            if os.path.lexists(link):
                continue
            os.makedirs(os.path.dirname(link), exist_ok=True)
            os.symlink(os.path.relpath("/bin/busybox", os.path.dirname("/" + applet)), link)
            applet_links.add(os.path.normpath(applet))
    if args.init:
        add_file(root, args.init, "init", 0o755)
    for spec in args.file or []:
        parts = spec.split(":")
        mode = int(parts[2], 8) if len(parts) > 2 else None
        add_file(root, parts[0], parts[1], mode)
    seen = set()
    for spec in args.tree or []:
        add_tree(root, spec, seen)
    for path in args.program or []:
        if not is_dynamic_elf(path):
            raise SystemExit(f"{path}: not an ELF program or shared object")
        add_program(root, path, seen)


def cpio(root):
    names = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        rel = os.path.relpath(dirpath, root)
        if rel != ".":
            names.append(rel)
        names.extend(os.path.normpath(os.path.join(rel, f)) for f in sorted(filenames))
    # Directories come before their contents (os.walk is top-down).
    return subprocess.run(["cpio", "--quiet", "-o", "-H", "newc", "--owner=0:0", "--reproducible"],
                          cwd=root, input=("\n".join(names) + "\n").encode(), check=True,
                          capture_output=True).stdout


def corrupt(data, how):
    if how == "truncate":
        # The end is cut off (8 KiB, at most half): the last members, or the
        # end of a compressed stream, are missing; what comes first (/init,
        # busybox) is whole.
        return data[: len(data) - min(8192, len(data) // 2)]
    if how == "magic":
        # The first member's magic is no cpio magic at all.
        assert data[:6] == b"070701", "corrupt=magic needs a plain archive"
        return b"070799" + data[6:]
    if how == "crc":
        # Every member in the checksum variant of the format.
        assert data[:6] == b"070701", "corrupt=crc needs a plain archive"
        return data.replace(b"070701", b"070702")
    if how == "name-nul":
        # The first member's name loses its NUL: namesize counts one byte less.
        assert data[:6] == b"070701", "corrupt=name-nul needs a plain archive"
        namesize = int(data[94:102], 16)
        return data[:94] + b"%08X" % (namesize - 1) + data[102:]
    raise SystemExit(f"unknown corruption {how}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--busybox", default="/bin/busybox")
    ap.add_argument("--no-busybox", action="store_true", help="no busybox at all")
    ap.add_argument("--no-links", action="store_true", help="busybox without its applet links")
    ap.add_argument("--init")
    ap.add_argument("--file", action="append")
    ap.add_argument("--program", action="append", help="a host program, with its shared libraries")
    ap.add_argument("--tree", action="append", help="SRC:DEST[:EXCLUDE,...], a host directory tree")
    ap.add_argument("--compress", default="none", choices=["none"] + sorted(COMPRESSORS))
    ap.add_argument("--corrupt", choices=["truncate", "magic", "crc", "name-nul"])
    ap.add_argument("--append", action="append", help="an image to concatenate after this one")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="initramfs.") as root:
        build_tree(root, args)
        data = cpio(root)
    if args.compress != "none":
        data = subprocess.run(COMPRESSORS[args.compress], input=data, check=True,
                              capture_output=True).stdout
    if args.corrupt:
        data = corrupt(data, args.corrupt)
    for extra in args.append or []:
        # Zero padding to a 4-byte boundary between the segments.
        data += b"\0" * (-len(data) % 4)
        with open(extra, "rb") as f:
            data += f.read()
    tmp = args.out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, args.out)


if __name__ == "__main__":
    sys.exit(main())
