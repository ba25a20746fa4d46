#!/usr/bin/env python3
"""Writes a newc cpio archive from a list of entries, one per line:

    dir   NAME MODE
    file  NAME SOURCE MODE
    nod   NAME MODE c|b MAJOR MINOR
    slink NAME TARGET MODE

MODE is octal; owners are always 0:0. Device nodes need no privileges this
way, which is why the boot tests build their archives with it rather than
with cpio(1) over a staging folder. Blank lines and '#' comments are skipped.
"""

import argparse
import os
import stat
import sys

TYPES = {"dir": stat.S_IFDIR, "file": stat.S_IFREG, "slink": stat.S_IFLNK}


def header(ino, mode, nlink, size, rmaj, rmin, name):
    fields = [ino, mode, 0, 0, nlink, 0, size, 0, 0, rmaj, rmin, len(name) + 1, 0]
    return b"070701" + b"".join(b"%08X" % f for f in fields)


def pad4(n):
    return b"\0" * (-n % 4)


def entry(out, ino, mode, name, data=b"", nlink=1, rdev=(0, 0)):
    name_b = name.lstrip("/").encode() or b"."
    head = header(ino, mode, nlink, len(data), rdev[0], rdev[1], name_b) + name_b + b"\0"
    out.write(head + pad4(len(head)))
    out.write(data + pad4(len(data)))


def parse(line, base):
    words = line.split()
    kind, name = words[0], words[1]
    if kind == "dir":
        return name, stat.S_IFDIR | int(words[2], 8), b"", 2, (0, 0)
    if kind == "file":
        src = words[2] if os.path.isabs(words[2]) else os.path.join(base, words[2])
        with open(src, "rb") as f:
            return name, stat.S_IFREG | int(words[3], 8), f.read(), 1, (0, 0)
    if kind == "slink":
        return name, stat.S_IFLNK | int(words[3], 8), words[2].encode(), 1, (0, 0)
    if kind == "nod":
        kind_bit = {"c": stat.S_IFCHR, "b": stat.S_IFBLK}[words[3]]
        return name, kind_bit | int(words[2], 8), b"", 1, (int(words[4]), int(words[5]))
    raise ValueError("unknown entry kind %r" % kind)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("list", help="entry list")
    p.add_argument("-o", "--output", required=True)
    p.add_argument("-D", "--define", action="append", default=[], metavar="NAME=VALUE",
                   help="replace ${NAME} in the list")
    args = p.parse_args()
    defines = dict(d.split("=", 1) for d in args.define)
    base = os.path.dirname(os.path.abspath(args.list))
    with open(args.list) as f, open(args.output + ".new", "wb") as out:
        ino = 721
        for lineno, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            for k, v in defines.items():
                line = line.replace("${%s}" % k, v)
            if not line:
                continue
            try:
                name, mode, data, nlink, rdev = parse(line, base)
            except (IndexError, KeyError, ValueError, OSError) as e:
                sys.exit("%s:%d: %s" % (args.list, lineno, e))
            entry(out, ino, mode, name, data, nlink, rdev)
            ino += 1
        entry(out, 0, 0, "TRAILER!!!", nlink=1)
        out.write(b"\0" * (-out.tell() % 512))
    os.replace(args.output + ".new", args.output)


if __name__ == "__main__":
    main()
