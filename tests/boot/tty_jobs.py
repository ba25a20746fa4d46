#!/usr/bin/env python3
"""Types at a job-control shell on the serial line and checks what it does.

The image's /init starts a new session whose shell opens ttyAMA0, which
becomes its controlling terminal. The shell must not turn job control off,
Ctrl-C must interrupt a foreground job, and a background job must show up
in `jobs`. Waits are generous and nothing is judged by how long it took.
"""

import argparse
import os
import re
import sys
import time

import pexpect

PROMPT = "jobs> "
# Lines that mean the kernel went wrong, as the boot runner forbids them.
FORBID = re.compile(r"Kernel panic - not syncing|Unable to handle kernel |Internal error: |"
                    r"WARNING: CPU: \d+ PID: \d+ at |BUG: ")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qemu", default="qemu-system-aarch64")
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--timeout", type=float, default=60)
    args = ap.parse_args()
    os.makedirs(os.path.dirname(os.path.abspath(args.log)), exist_ok=True)

    cmd = [args.qemu, "-M", "virt,gic-version=3", "-cpu", "max", "-m", "1G", "-nographic",
           "-no-reboot", "-kernel", args.kernel, "-append", "earlycon"]
    log = open(args.log, "w", encoding="utf-8", errors="replace")
    child = pexpect.spawn(cmd[0], cmd[1:], encoding="utf-8", codec_errors="replace",
                          timeout=args.timeout, logfile=log)

    def fail(why):
        log.flush()
        print(f"tty-jobs: FAIL: {why}")
        with open(args.log, encoding="utf-8", errors="replace") as f:
            sys.stdout.write(f.read())
        child.terminate(force=True)
        sys.exit(1)

    def expect(pattern, why):
        try:
            return child.expect(pattern)
        except (pexpect.TIMEOUT, pexpect.EOF):
            fail(why)

    def command(line, pattern, why):
        child.sendline(line)
        expect(pattern, why)
        expect(PROMPT, f"no prompt after {line!r}")

    expect("tty-jobs: starting the session", "the session never started")
    expect(PROMPT, "no prompt from the session's shell")
    if "job control turned off" in child.before:
        fail("the shell turned job control off")

    command("echo ready-$((6*7))", "ready-42", "the shell does not run commands")

    # The pause only lets the job start; the exit status says whether the
    # interrupt ended it (128 + SIGINT) or it ran to its end (0).
    child.sendline("sleep 10")
    time.sleep(3)
    child.send("\x03")
    expect(PROMPT, "Ctrl-C did not bring the prompt back")
    command("echo status-$?", "status-130", "the foreground job was not interrupted")

    child.sendline("sleep 10 &")
    expect(PROMPT, "no prompt after starting a background job")
    command("jobs", r"\[1\]\+?\s+Running\s+sleep 10", "jobs does not list the background job")

    child.sendline("kill %1; exit")
    expect("KOVRA-TEST-RESULT: tty-jobs session ended", "the session did not end")
    expect("reboot: Power down", "no power-off")
    expect(pexpect.EOF, "QEMU did not exit")
    child.close()
    log.flush()
    with open(args.log, encoding="utf-8", errors="replace") as f:
        for line in f:
            if FORBID.search(line):
                fail(f"kernel trouble: {line.strip()}")
    if child.exitstatus != 0:
        fail(f"QEMU exit status {child.exitstatus}")
    print("tty-jobs: PASS")


if __name__ == "__main__":
    main()
