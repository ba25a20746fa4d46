#!/usr/bin/env python3
"""Checks a linked vDSO and writes the offsets the kernel needs from it.

The image is mapped as it is, so it may carry no dynamic relocations; the
offsets of its entry points (from the image start) become a header."""
import subprocess
import sys


def main():
    readelf, nm, image, out = sys.argv[1:5]
    relocs = subprocess.run([readelf, "-r", "-W", image], check=True,
                            capture_output=True, text=True).stdout
    if "Relocation section" in relocs:
        sys.exit("vdso: image has dynamic relocations:\n" + relocs)
    syms = subprocess.run([nm, "-D", "--defined-only", image], check=True,
                          capture_output=True, text=True).stdout
    lines = ["// Generated from the linked vDSO: offsets of its entry points.",
             "#pragma once", ""]
    found = set()
    for line in syms.splitlines():
        parts = line.split()
        if len(parts) != 3 or not parts[2].startswith("__kernel_"):
            continue
        name = parts[2].split("@")[0]
        lines.append("#define vdso_offset_%s 0x%sUL" % (name[len("__kernel_"):], parts[0].lstrip("0") or "0"))
        found.add(name)
    if "__kernel_rt_sigreturn" not in found:
        sys.exit("vdso: __kernel_rt_sigreturn is missing")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
