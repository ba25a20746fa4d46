#!/usr/bin/env python3
"""Checks the instruction generators' words against the LLVM assembler.

Runs the host test program with KOVRA_INSN_DUMP set, which writes one
"word<TAB>assembly" line per valid case; assembles every line with llvm-mc
and compares the encodings, then disassembles the words to make sure each
decodes to a real instruction.

usage: check_insn_encodings.py HOST_TEST_PROGRAM LLVM_MC
"""
import os
import re
import subprocess
import sys
import tempfile

MC_FLAGS = ["-triple=aarch64", "-mattr=+all"]


def main():
    program, mc = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        dump = os.path.join(tmp, "cases.txt")
        env = dict(os.environ, KOVRA_INSN_DUMP=dump)
        subprocess.run([program, "--gtest_filter=Insn.InvalidOperandsGiveTheFaultValue"],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        with open(dump) as f:
            cases = [line.rstrip("\n").split("\t", 1) for line in f if line.strip()]

    asm = subprocess.run([mc, *MC_FLAGS, "-show-encoding"], input="\n".join(t for _, t in cases) + "\n",
                         capture_output=True, text=True)
    if asm.returncode != 0:
        sys.stderr.write(asm.stderr)
        return 1
    encodings = [m.group(1) for m in re.finditer(r"encoding: \[([^\]]*)\]", asm.stdout)]
    if len(encodings) != len(cases):
        print("assembler gave %d encodings for %d cases" % (len(encodings), len(cases)))
        return 1

    failed = 0
    for (word, text), enc in zip(cases, encodings):
        want = int.from_bytes(bytes(int(b, 16) for b in enc.split(",")), "little")
        if int(word, 16) != want:
            print("MISMATCH %-40s generated %s, assembler %08x" % (text, word, want))
            failed += 1

    words = " ".join("0x%s 0x%s 0x%s 0x%s" % (w[6:8], w[4:6], w[2:4], w[0:2]) for w, _ in cases)
    dis = subprocess.run([mc, *MC_FLAGS, "--disassemble"], input=words + "\n",
                         capture_output=True, text=True)
    if "invalid instruction encoding" in dis.stderr or dis.returncode != 0:
        sys.stderr.write(dis.stderr)
        failed += 1

    print("%d cases, %d failed" % (len(cases), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
