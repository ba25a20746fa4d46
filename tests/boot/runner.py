#!/usr/bin/env python3
"""Boots one image in QEMU and judges the run by its serial console.

The test passes when every expected line has been seen, in order, and the run
ended the way it was meant to: by default the guest powers QEMU off with exit
status 0. A forbidden line, an early or wrong exit status, or the timeout fails
it; then the whole console log is printed with the reason.
"""

import argparse
import os
import re
import selectors
import shlex
import signal
import subprocess
import sys
import time

# Lines that mean the kernel went wrong, whatever the test looks for. A line
# the test is currently waiting for is exempt, so a test may expect one of them.
DEFAULT_FORBID = [
    r"Kernel panic - not syncing",
    r"Unable to handle kernel ",
    r"Internal error: ",
    r"WARNING: CPU: \d+ PID: \d+ at ",
    r"BUG: ",
]

# How long the console is still read after a forbidden line.
FAILURE_DRAIN_SECONDS = 3

TIMESTAMP = re.compile(r"^\[\s*\d+\.\d+\] ")


class Expect:
    def __init__(self, text, exact):
        self.text = text
        self.exact = exact
        self.regex = None if exact else re.compile(text)

    def matches(self, message):
        if self.exact:
            return message == self.text
        return self.regex.search(message) is not None

    def __str__(self):
        return ("line %r" if self.exact else "regex %r") % self.text


class ExpectAction(argparse.Action):
    """Keeps --expect and --expect-line in one list, in command-line order."""

    def __call__(self, parser, namespace, value, option_string=None):
        items = getattr(namespace, self.dest) or []
        try:
            items.append(Expect(value, option_string == "--expect-line"))
        except re.error as e:
            parser.error("bad regex %r: %s" % (value, e))
        setattr(namespace, self.dest, items)


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--name", default="boot", help="test name for messages")
    p.add_argument("--qemu", default="qemu-system-aarch64")
    p.add_argument("--kernel", required=True, help="raw image to boot")
    p.add_argument("--machine", default="virt,gic-version=3")
    p.add_argument("--cpu", default="max")
    p.add_argument("--memory", default="1G")
    p.add_argument("--smp", default="1")
    p.add_argument("--append", default="earlycon", help="kernel command line")
    p.add_argument("--qemu-arg", action="append", default=[],
                   help="extra QEMU argument (repeat; use --qemu-arg=-foo)")
    p.add_argument("--expect", "--expect-line", dest="expect", action=ExpectAction,
                   help="--expect REGEX is searched in a console line, "
                        "--expect-line TEXT must equal one (printk timestamp "
                        "removed); both repeat and must appear in this order")
    p.add_argument("--forbid", action="append", default=[], metavar="REGEX",
                   help="fail as soon as a console line matches")
    p.add_argument("--no-default-forbid", action="store_true",
                   help="do not forbid panics, oopses, warnings and BUG lines")
    p.add_argument("--expect-exit", default="0", metavar="CODE|none",
                   help="QEMU exit status the guest must produce; 'none' stops "
                        "QEMU once every expected line was seen")
    p.add_argument("--timeout", type=float, default=60.0, help="seconds")
    p.add_argument("--log", help="console log file (default: NAME.log here)")
    args = p.parse_args(argv)
    args.expect = args.expect or []
    if args.expect_exit != "none":
        try:
            args.expect_exit = int(args.expect_exit)
        except ValueError:
            p.error("--expect-exit takes a number or 'none'")
    elif not args.expect:
        p.error("--expect-exit none needs at least one --expect: "
                "otherwise nothing decides the result")
    forbid = args.forbid + ([] if args.no_default_forbid else DEFAULT_FORBID)
    try:
        args.forbid = [re.compile(f) for f in forbid]
    except re.error as e:
        p.error("bad --forbid regex: %s" % e)
    if not args.log:
        args.log = args.name + ".log"
    return args


def qemu_command(args):
    return [args.qemu, "-M", args.machine, "-cpu", args.cpu, "-m", args.memory,
            "-smp", str(args.smp), "-nographic", "-no-reboot",
            "-kernel", args.kernel, "-append", args.append] + args.qemu_arg


class Console:
    """Splits the console byte stream into lines and checks each one."""

    def __init__(self, args):
        self.expect = args.expect
        self.forbid = args.forbid
        self.next = 0               # index of the first expectation not yet seen
        self.partial = b""
        self.failure = None

    def feed(self, data):
        self.partial += data
        *lines, self.partial = self.partial.split(b"\n")
        for line in lines:
            self.check(line)

    def flush(self):
        if self.partial:
            self.check(self.partial)
            self.partial = b""

    def done(self):
        return self.next == len(self.expect)

    def check(self, raw):
        if self.failure:
            return
        line = raw.decode("utf-8", "replace").rstrip("\r")
        message = TIMESTAMP.sub("", line)
        consumed = False
        while self.next < len(self.expect) and self.expect[self.next].matches(message):
            self.next += 1
            consumed = True
        if consumed:
            return
        for f in self.forbid:
            if f.search(message):
                self.failure = "forbidden line (%s): %s" % (f.pattern, line)
                return


def kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run(args):
    """Returns (failure reason or None, QEMU exit status or None)."""
    os.makedirs(os.path.dirname(os.path.abspath(args.log)), exist_ok=True)
    console = Console(args)
    with open(args.log, "wb") as log:
        if not os.path.isfile(args.kernel):
            return "image %s does not exist (not built?)" % args.kernel, None
        try:
            proc = subprocess.Popen(qemu_command(args), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    start_new_session=True)
        except OSError as e:
            return "cannot start %s: %s" % (args.qemu, e), None
        deadline = time.monotonic() + args.timeout
        sel = selectors.DefaultSelector()
        sel.register(proc.stdout, selectors.EVENT_READ)
        fd = proc.stdout.fileno()
        reason = None
        drain_until = None
        try:
            while True:
                # After a forbidden line the rest of the report (registers,
                # panic line) is still on its way: keep reading it briefly.
                if drain_until is not None and time.monotonic() >= drain_until:
                    break
                left = (drain_until or deadline) - time.monotonic()
                if left <= 0:
                    reason = "timeout after %g s" % args.timeout
                    break
                if not sel.select(left):
                    continue
                data = os.read(fd, 65536)
                if not data:
                    break           # QEMU closed the console: it is exiting
                log.write(data)
                log.flush()
                console.feed(data)
                if console.failure and drain_until is None:
                    drain_until = min(deadline, time.monotonic() + FAILURE_DRAIN_SECONDS)
                if args.expect_exit == "none" and console.done():
                    break
        finally:
            sel.close()
            if reason or console.failure or args.expect_exit == "none":
                kill_group(proc)
            try:
                status = proc.wait(timeout=max(deadline - time.monotonic(), 5))
            except subprocess.TimeoutExpired:
                kill_group(proc)
                status = proc.wait()
                reason = reason or "timeout after %g s (QEMU did not exit)" % args.timeout
            proc.stdout.close()
        console.flush()

    if console.failure:
        return console.failure, status
    if not console.done():
        pending = console.expect[console.next]
        return "%s; still waiting for %s" % (
            reason or "QEMU exited with status %d" % status, pending), status
    if reason:
        return "%s: every expected line was seen, but QEMU did not exit with %s" % (
            reason, args.expect_exit), status
    if args.expect_exit != "none" and status != args.expect_exit:
        return "QEMU exit status %d, expected %d" % (status, args.expect_exit), status
    return None, status


def main(argv):
    args = parse_args(argv)
    start = time.monotonic()
    reason, status = run(args)
    took = time.monotonic() - start
    if reason is None:
        print("%s: passed in %.2f s (console log: %s)" % (args.name, took, args.log))
        return 0
    print("%s: FAILED after %.2f s: %s" % (args.name, took, reason))
    print("command: %s" % " ".join(shlex.quote(a) for a in qemu_command(args)))
    print("----- console log (%s) -----" % args.log)
    try:
        with open(args.log, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError as e:
        text = "(no log: %s)" % e
    sys.stdout.write(text if text.endswith("\n") or not text else text + "\n")
    print("----- end of console log -----")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
