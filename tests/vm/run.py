#!/usr/bin/env python3
"""Host side of the real-kernel tests.

`boot` starts the guest under QEMU's software emulation, streams its serial
console to standard output and to a log, answers the guest tests' requests to
the host (keys sent to the emulated PS/2 keyboard through QMP, pixels and
pictures of the emulated screens), enforces a time limit, and passes only
when every guest test printed its pass marker and exited 0 (with
--verdicts-per-test, when the guest ran all its tests to the end: `check` then
gives each test's verdict). `check` reports one guest test of the last boot
from its log.

The guest has two screens, as the device has: two virtio-gpu devices, "upper"
(1920x1080) and "lower" (1080x1620, portrait). A screen request names one.

A guest test asks the host by printing a line "[vm-host] <request>" and reads
one reply line from its standard input (the serial console):
  send-key <combo>...        each combo is qcodes joined by "-" ("a",
                             "shift-a"), pressed in order and released in
                             reverse; reply "ok"
  key-down <qcode>...        presses the keys, in order, and holds them;
                             reply "ok"
  key-up <qcode>...          releases the keys, in order; reply "ok"
  pixels <screen> <x>,<y>... reply "ok RRGGBB..." with the screen's colours
                             at those pixels
  screenshot <screen> <name> saves the whole screen as <name>.png in the
                             screens directory (--screens); reply "ok <path>"
A reply that starts with "error" says why the request failed.
"""

import argparse
import ctypes
import json
import os
import re
import selectors
import struct
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import zlib

REQUEST = "[vm-host] "
POWER_OFF_GRACE = 15  # seconds
# Terminal controls that the firmware and the kernel write to the console.
CONTROLS = re.compile(r"\x1b(\[[0-9;?]*[A-Za-z]|[A-Za-z])")
# The screens, by the id of their device: the device's upper screen and its
# portrait lower screen. Two devices, because one device's second output stays
# disconnected without a display window.
SCREENS = {"upper": (1920, 1080), "lower": (1080, 1620)}
# Devices every guest has besides the machine's own (the PS/2 keyboard): the
# two KMS displays whose screens QMP can grab. -vga none keeps them the only
# ones.
DEVICES = ["-vga", "none", "-nic", "none"]
for _id, (_w, _h) in SCREENS.items():
    DEVICES += ["-device", f"virtio-gpu-pci,id={_id},xres={_w},yres={_h}"]
# Time for the guest to boot and power off, on top of its tests' own limits.
BOOT_ALLOWANCE = 60  # seconds
SCREENSHOT_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]*")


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
                limit = float(fields[3]) if len(fields) > 3 and fields[3] else 60
                tests.append({"name": fields[0], "marker": fields[2], "limit": limit})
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


def write_png(path, width, height, rgb):
    """An 8-bit RGB PNG of the rows in rgb, with no filtering."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    stride = width * 3
    rows = b"".join(b"\0" + rgb[y * stride:(y + 1) * stride] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))
    os.replace(tmp, path)


def grab(qmp, workdir, screen):
    """The screen's width, height and RGB rows, through QMP screendump."""
    if screen not in SCREENS:
        raise ValueError(f"unknown screen {screen!r} (screens: {', '.join(SCREENS)})")
    path = os.path.join(workdir, "screen.ppm")
    qmp.command("screendump", filename=path, device=screen)
    return read_ppm(path)


def answer(request, qmp, workdir, screens_dir):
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
        if verb in ("key-down", "key-up"):
            if not args:
                return f"error {verb} needs a key"
            events = [{"type": "key",
                       "data": {"down": verb == "key-down", "key": {"type": "qcode", "data": k}}}
                      for k in args]
            qmp.command("input-send-event", events=events)
            return "ok"
        if verb == "pixels":
            if len(args) < 2:
                return "error pixels needs a screen and at least one point"
            points = []
            for a in args[1:]:
                point = tuple(int(v) for v in a.split(","))
                if len(point) != 2:
                    return f"error {a} is not a point x,y"
                points.append(point)
            width, height, rgb = grab(qmp, workdir, args[0])
            colours = []
            for x, y in points:
                if not (0 <= x < width and 0 <= y < height):
                    return f"error {x},{y} is outside the {width}x{height} screen"
                i = (y * width + x) * 3
                colours.append(rgb[i:i + 3].hex())
            return "ok " + " ".join(colours)
        if verb == "screenshot":
            if len(args) != 2:
                return "error screenshot needs a screen and a name"
            screen, name = args
            if not SCREENSHOT_NAME.fullmatch(name):
                return f"error {name!r} is not a picture name (letters, digits, '_', '.', '-')"
            width, height, rgb = grab(qmp, workdir, screen)
            os.makedirs(screens_dir, exist_ok=True)
            path = os.path.join(screens_dir, name + ".png")
            write_png(path, width, height, rgb)
            return f"ok {path}"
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
    time_limit = args.time_limit
    if time_limit is None:
        time_limit = BOOT_ALLOWANCE + sum(t["limit"] for t in tests)
    screens_dir = args.screens or os.path.join(os.path.dirname(os.path.abspath(args.log)),
                                               "screens")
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
    deadline = started + time_limit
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
                failure = f"time limit of {time_limit:g} s reached; the guest was killed"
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
                    reply = answer(line[at + len(REQUEST):], qmp, workdir, screens_dir)
                    emit(f"vm: reply to the guest: {reply}")
                    qemu.stdin.write(reply.encode() + b"\n")
                    qemu.stdin.flush()
    except TimeLimit:
        failure = f"time limit of {time_limit:g} s reached; the guest was killed"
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
    b.add_argument("--time-limit", type=float,
                   help="seconds for the whole run (default: the tests' own limits "
                   f"plus {BOOT_ALLOWANCE})")
    b.add_argument("--screens", metavar="DIR",
                   help="where screenshot requests save their pictures "
                   "(default: screens/ next to the log)")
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
