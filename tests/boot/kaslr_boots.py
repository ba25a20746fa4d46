#!/usr/bin/env python3
"""Boot tests of kernel address randomisation that need more than one run of
the boot-test runner, or a device tree of their own.

  kaslr_boots.py RUNNER LOG_PREFIX twice -- RUNNER_ARGS
      boots twice; passes when both runs report a nonzero displacement and
      the two differ.
  kaslr_boots.py RUNNER LOG_PREFIX seed=S[,S...] -- RUNNER_ARGS
      for each seed S, boots with QEMU's own device tree for the machine,
      its "kaslr-seed" replaced by S, and passes when the kernel reports the
      displacement that seed must give.

RUNNER_ARGS are the runner's arguments without --log; the kernel must run
with "kovra_kaslr_test" on its command line.
"""

import argparse
import os
import re
import subprocess
import sys

OFFSET = re.compile(r"kaslr test: offset 0x([0-9a-f]+)")
MIN_KIMG_ALIGN = 1 << 21


def boot(runner, log, args):
    rc = subprocess.call([sys.executable, runner, "--log", log] + args)
    if rc:
        sys.exit("boot with log %s failed (%d)" % (log, rc))
    with open(log, "rb") as f:
        found = OFFSET.findall(f.read().decode("utf-8", "replace"))
    if len(found) != 1:
        sys.exit("%s: expected one offset line, found %d" % (log, len(found)))
    return int(found[0], 16)


def expected_offset(seed):
    # QEMU loads the image 2 MiB-aligned, so the displacement is the random
    # part alone.
    return ((1 << 45) + (seed & ((1 << 46) - 1))) & ~(MIN_KIMG_ALIGN - 1)


def seeded_tree(prefix, args, seed):
    p = argparse.ArgumentParser(add_help=False)
    for opt, default in (("--qemu", "qemu-system-aarch64"), ("--machine", "virt"),
                         ("--cpu", "max"), ("--memory", "1G"), ("--smp", "1"),
                         ("--kernel", None)):
        p.add_argument(opt, default=default)
    known, _ = p.parse_known_args(args)
    dtb = "%s.qemu.dtb" % prefix
    subprocess.run([known.qemu, "-M", "%s,dumpdtb=%s" % (known.machine, dtb),
                    "-cpu", known.cpu, "-m", known.memory, "-smp", known.smp,
                    "-nographic", "-kernel", known.kernel],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    dts = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", dtb], check=True,
                         capture_output=True, text=True).stdout
    cells = "<0x%x 0x%x>" % (seed >> 32, seed & 0xffffffff)
    dts, n = re.subn(r"kaslr-seed = <[^>]*>;", "kaslr-seed = %s;" % cells, dts)
    if n != 1:
        sys.exit("QEMU's tree has no kaslr-seed to replace")
    out = "%s.0x%x.dtb" % (prefix, seed)
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", out], input=dts,
                   check=True, text=True)
    return out


def main(argv):
    if len(argv) < 5 or argv[4] != "--":
        sys.exit(__doc__)
    runner, prefix, mode, args = argv[1], argv[2], argv[3], argv[5:]
    os.makedirs(os.path.dirname(os.path.abspath(prefix)), exist_ok=True)
    if mode == "twice":
        offsets = [boot(runner, "%s.%d.log" % (prefix, i), args) for i in (1, 2)]
        print("offsets: %s" % ", ".join(hex(o) for o in offsets))
        if 0 in offsets or offsets[0] == offsets[1]:
            sys.exit("the kernel did not move between boots")
        return 0
    if not mode.startswith("seed="):
        sys.exit(__doc__)
    for seed in (int(s, 0) for s in mode[5:].split(",")):
        dtb = seeded_tree(prefix, args, seed)
        got = boot(runner, "%s.0x%x.log" % (prefix, seed),
                   args + ["--qemu-arg=-dtb", "--qemu-arg=%s" % dtb])
        want = expected_offset(seed)
        print("seed 0x%x: offset 0x%x" % (seed, got))
        if got != want:
            sys.exit("seed 0x%x gave offset 0x%x, expected 0x%x" % (seed, got, want))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
