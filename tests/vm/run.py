#!/usr/bin/env python3
"""Host side of the real-kernel tests.

`boot` starts the guest under QEMU's software emulation, streams its serial
console to standard output and to a log, answers the guest tests' requests to
the host (keys sent to the emulated PS/2 keyboard through QMP, pixels of the
emulated screen), enforces a time limit, and passes only when every guest test
printed its pass marker and exited 0 (with --verdicts-per-test, when the
guest ran all its tests to the end: `check` then gives each test's verdict).
`check` reports one guest test of the last boot from its log.

A guest test asks the host by printing a line "[vm-host] <request>" and reads
one reply line from its standard input (the serial console):
  send-key <combo>...   each combo is qcodes joined by "-" ("a", "shift-a"),
                        pressed in order and released in reverse; reply "ok"
  pixels <x>,<y>...     reply "ok RRGGBB..." with the screen's colours there
A reply that starts with "error" says why the request failed.
"""

import argparse
import ctypes
import json
import os
import re
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

REQUEST = "[vm-host] "
POWER_OFF_GRACE = 15  # seconds
# Terminal controls that the firmware and the kernel write to the console.
CONTROLS = re.compile(r"\x1b(\[[0-9;?]*[A-Za-z]|[A-Za-z])")
# Devices every guest has besides the machine's own (the PS/2 keyboard): a
# KMS display whose screen QMP can grab. -vga none keeps it the only one.
DEVICES = ["-vga", "none", "-device", "virtio-gpu-pci", "-nic", "none"]


def die_with_parent():
    """Runs in QEMU's process before exec: the kernel kills it when the runner
    goes, whatever ends the runner (a test driver's time-out, a signal)."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def read_manifest(path):
    tests = []
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) >= 3 and fields[0]:
                tests.append({"name": fields[0], "marker": fields[2]})
    return tests


class TimeLimit(Exception):
    pass


class QemuEnded(Exception):
    pass


class Qmp:
    """A QMP client on a unix socket: one command at a time, events skipped."""

    def __init__(self, path, deadline, qemu):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if qemu.poll() is not None:
                    raise QemuEnded(f"QEMU exited with status {qemu.returncode} before "
                                    "its monitor answered")
                if time.monotonic() > deadline:
                    raise TimeLimit()
                time.sleep(0.05)
        self.sock.settimeout(30)
        self.buffer = b""
        try:
            self.read_message()  # the greeting
            self.command("qmp_capabilities")
        except (OSError, RuntimeError):
            # QEMU opens its monitor before it loads the kernel, so one that
            # cannot start may still take the connection and then drop it.
            try:
                qemu.wait(timeout=5)
            except subprocess.TimeoutExpired:
                raise
            self.sock.close()
            raise QemuEnded(f"QEMU exited with status {qemu.returncode} before "
                            "its monitor answered")

    def read_message(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("QMP connection closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def command(self, name, **arguments):
        message = {"execute": name}
        if arguments:
            message["arguments"] = arguments
        self.sock.sendall(json.dumps(message).encode() + b"\n")
        while True:
            reply = self.read_message()
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise RuntimeError(f"{name}: {reply['error'].get('desc', reply['error'])}")

    def close(self):
        self.sock.close()


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    # P6, width, height, maximum value, one white-space byte, then RGB triples.
    fields = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    if not fields or int(fields.group(3)) != 255:
        raise RuntimeError("screendump is not an 8-bit PPM")
    return int(fields.group(1)), int(fields.group(2)), data[fields.end():]


def answer(request, qmp, workdir):
    words = request.split()
    if not words:
        return "error empty request"
    verb, args = words[0], words[1:]
    try:
        if verb == "send-key":
            if not args:
                return "error send-key needs a key"
            for combo in args:
                keys = [{"type": "qcode", "data": k} for k in combo.split("-")]
                qmp.command("send-key", keys=keys)
            return "ok"
        if verb == "pixels":
            points = [tuple(int(v) for v in a.split(",")) for a in args]
            path = os.path.join(workdir, "screen.ppm")
            qmp.command("screendump", filename=path)
            width, height, rgb = read_ppm(path)
            colours = []
            for x, y in points:
                if not (0 <= x < width and 0 <= y < height):
                    return f"error {x},{y} is outside the {width}x{height} screen"
                i = (y * width + x) * 3
                colours.append(rgb[i:i + 3].hex())
            return "ok " + " ".join(colours)
        return f"error unknown request {verb}"
    except (RuntimeError, ValueError, OSError) as e:
        return f"error {e}"


def results_of(lines, tests):
    """Each test's status from the console lines: 'passed' or why not."""
    results = {}
    for test in tests:
        name = test["name"]
        started = None
        status = "never ran"
        for stamp, line in lines:
            if line == f"[vm] run {name}":
                started = stamp
                status = "no exit"
                marker = False
            elif started is not None and status == "no exit":
                if test["marker"] in line:
                    marker = True
                m = re.fullmatch(rf"\[vm\] exit {re.escape(name)} (\d+)", line)
                if m:
                    rc = int(m.group(1))
                    if rc == 0 and marker:
                        status = "passed"
                    elif rc == 143:
                        status = "hit its time limit in the guest"
                    else:
                        status = f"exit {rc}" + ("" if marker else ", no pass marker")
                    results[name] = {"status": status, "seconds": round(stamp - started, 1)}
                    break
        if name not in results:
            results[name] = {"status": status, "seconds": None}
    return results


def boot(args):
    tests = read_manifest(args.manifest)
    os.makedirs(os.path.dirname(os.path.abspath(args.log)), exist_ok=True)
    summary_path = args.log + ".json"
    if os.path.exists(summary_path):
        os.remove(summary_path)
    workdir = tempfile.mkdtemp(prefix="vanter-vm-")
    qmp_path = os.path.join(workdir, "qmp.sock")
    command = [
        args.qemu, "-accel", "tcg", "-cpu", "max", "-m", "2G", "-smp", "2",
        "-nographic", "-no-reboot", *DEVICES,
        "-qmp", f"unix:{qmp_path},server=on,wait=off",
        "-kernel", args.kernel, "-initrd", args.initrd,
        "-append", "console=ttyS0 panic=-1 loglevel=4 edd=off rdinit=/init",
    ]
    started = time.monotonic()
    deadline = started + args.time_limit
    log = open(args.log, "w")
    out = sys.stdout

    def emit(text):
        out.write(text + "\n")
        out.flush()
        log.write(text + "\n")
        log.flush()

    emit("vm: " + " ".join(command))
    try:
        qemu = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
    except OSError as e:
        emit(f"vm: FAILED: cannot start QEMU: {e}")
        return 1
    qmp = None
    lines = []
    pending = b""
    booted = done = None
    failure = None
    selector = selectors.DefaultSelector()
    selector.register(qemu.stdout, selectors.EVENT_READ)
    try:
        qmp = Qmp(qmp_path, deadline, qemu)
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                failure = f"time limit of {args.time_limit:g} s reached; the guest was killed"
                break
            if done is not None and time.monotonic() - done > POWER_OFF_GRACE:
                break  # the tests are over; a machine that does not power off is killed
            if not selector.select(timeout=min(remaining, 1.0)):
                continue
            chunk = os.read(qemu.stdout.fileno(), 65536)
            if not chunk:
                break
            pending += chunk
            *complete, pending = pending.split(b"\n")
            for raw in complete:
                line = CONTROLS.sub("", raw.decode(errors="replace")).rstrip("\r")
                now = time.monotonic()
                lines.append((now, line))
                emit(line)
                if line.startswith("[vm] boot") and booted is None:
                    booted = now
                elif line == "[vm] done":
                    done = now
                at = line.find(REQUEST)
                if at >= 0:
                    reply = answer(line[at + len(REQUEST):], qmp, workdir)
                    emit(f"vm: reply to the guest: {reply}")
                    qemu.stdin.write(reply.encode() + b"\n")
                    qemu.stdin.flush()
    except TimeLimit:
        failure = f"time limit of {args.time_limit:g} s reached; the guest was killed"
    except QemuEnded as e:
        # What QEMU said about it: nothing else has read its output.
        for line in qemu.stdout.read().decode(errors="replace").splitlines():
            emit(line)
        failure = str(e)
    except (RuntimeError, OSError) as e:
        failure = str(e)
    finally:
        if qmp:
            qmp.close()
        try:
            qemu.wait(timeout=POWER_OFF_GRACE if done else 0.1)
        except subprocess.TimeoutExpired:
            qemu.kill()
            qemu.wait()
        shutil.rmtree(workdir, ignore_errors=True)

    finished = time.monotonic()
    results = results_of(lines, tests)
    if failure is None and done is None:
        failure = f"the guest stopped before its tests finished (QEMU exit {qemu.returncode})"
    for name, result in results.items():
        took = f" ({result['seconds']} s)" if result["seconds"] is not None else ""
        emit(f"vm: {name} {result['status']}{took}")
    passed = sum(r["status"] == "passed" for r in results.values())
    emit(f"vm: guest tests: {passed} of {len(tests)} passed")
    timing = f"vm: wall time {finished - started:.1f} s"
    if booted is not None:
        timing += f" (start to /init {booted - started:.1f} s"
        if done is not None:
            timing += f", guest tests {done - booted:.1f} s"
        timing += ")"
    emit(timing)
    if failure:
        emit(f"vm: FAILED: {failure}")
    log.close()
    with open(summary_path, "w") as f:
        json.dump({"failure": failure, "results": results}, f)

    if args.expect_fail:
        others = [n for n, r in results.items() if n != args.expect_fail and r["status"] != "passed"]
        wanted = results.get(args.expect_fail)
        if wanted is None:
            print(f"vm: {args.expect_fail} is not a guest test")
            return 1
        if wanted["status"] == "passed":
            print(f"vm: the broken guest's {args.expect_fail} passed: the harness cannot see a failure")
            return 1
        if failure:
            print(f"vm: the broken guest did not run to its end: {failure}")
            return 1
        if others:
            print(f"vm: the broken guest failed in more than {args.expect_fail}: {', '.join(others)}")
            return 1
        print(f"vm: as expected, the broken guest's {args.expect_fail} failed ({wanted['status']})")
        return 0
    if failure:
        return 1
    return 0 if args.verdicts_per_test or passed == len(tests) else 1


def check(args):
    try:
        with open(args.log + ".json") as f:
            summary = json.load(f)
        with open(args.log) as f:
            lines = f.read().splitlines()
    except OSError as e:
        print(f"vm: no result of the guest run ({e})")
        return 1
    inside = False
    for line in lines:
        if line == f"[vm] run {args.test}":
            inside = True
        if inside:
            print(line)
        if inside and line.startswith(f"[vm] exit {args.test} "):
            break
    result = summary["results"].get(args.test)
    if result is None:
        print(f"vm: {args.test} is not a guest test of the last run")
        return 1
    took = f" ({result['seconds']} s)" if result["seconds"] is not None else ""
    print(f"vm: {args.test} {result['status']}{took}")
    return 0 if result["status"] == "passed" else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    b = sub.add_parser("boot")
    b.add_argument("--qemu", default="qemu-system-x86_64")
    b.add_argument("--kernel", required=True)
    b.add_argument("--initrd", required=True)
    b.add_argument("--manifest", required=True)
    b.add_argument("--log", required=True)
    b.add_argument("--time-limit", type=float, default=240)
    b.add_argument("--verdicts-per-test", action="store_true",
                   help="fail only when the guest did not run its tests to the end")
    b.add_argument("--expect-fail", metavar="TEST",
                   help="pass only if exactly this guest test fails (a broken guest)")
    c = sub.add_parser("check")
    c.add_argument("--log", required=True)
    c.add_argument("--test", required=True)
    args = parser.parse_args()
    return boot(args) if args.command == "boot" else check(args)


if __name__ == "__main__":
    sys.exit(main())
