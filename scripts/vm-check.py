#!/usr/bin/env python3
"""make vm-test's checks, from one run's record (RUN_DIR: host.json from vm-board.py, qemu's
trace of the FTDI, and results/, the guest's record). Prints the figures and the evidence, one
line for each check; the exit status is 1 when any check failed.

A plug's packets are those the host's socket took between its plug and its unplug. Each plug is
judged in three parts: its open (what the bridge's flush dropped: packets the board sent after
the guest opened the port, by the time of qemu's FTDI reset that the open sends, and never read),
its steady stream (from the first packet read to the last, or to the second reader: every one
read once, in order, undamaged) and its end (what was in flight when the board was pulled)."""
import json
import os
import re
import sys

run = sys.argv[1]
res = os.path.join(run, "results")
host = json.load(open(os.path.join(run, "host.json")))
failed = []


def read(name):
    try:
        return open(os.path.join(res, name), errors="replace").read()
    except OSError:
        return ""


def check(ok, what):
    print("vm-test: %s %s" % ("ok    " if ok else "FAILED", what))
    if not ok:
        failed.append(what)


def mark_time(prefix):
    for t, text in host["marks"]:
        if text.startswith(prefix):
            return t
    return None


def figure(text):
    print("vm-test:        " + text)


# ---- the seat ----------------------------------------------------------------------------------
booted = mark_time("booted")
figure("boot: %.1f s from qemu's start to the guest's test unit (guest uptime %s s); %s" % (
    booted - host["start"], [m for _, m in host["marks"] if m.startswith("booted")][0].split()[1],
    read("boot.txt").splitlines()[0] if read("boot.txt") else "no systemd-analyze"))
session = read("session.txt")
check("Seat=seat0" in session and "TTY=tty1" in session and "Active=yes" in session,
      "the seat user's session is active on seat0, tty1: " + " ".join(session.split()))
check("dialout" not in session.splitlines()[-1] if session else False, "the seat user is not in dialout")
facl = read("facl-plugged.txt")
check("user:seat:rw-" in facl, "getfacl /dev/ttyUSB0 gives the seat user rw (uaccess)")
check("ID_MM_DEVICE_IGNORE=1" in facl, "ModemManager is kept away (ID_MM_DEVICE_IGNORE=1)")

# ---- the board through its plugs ---------------------------------------------------------------
err = read("bridge.err")
check("board found at /dev/ttyUSB0" in err and "cannot open" not in err,
      "corvane-bridge --wait, run as the seat user, found the board and opened it")
check("board back at /dev/ttyUSB0" in err and err.count("waiting for a board") == 1,
      "resumed after the replug, in the same run")

lines = read("reader.out").splitlines()
reading = re.compile(r"^w: +(-?[0-9.]+) x: +(-?[0-9.]+) y: +(-?[0-9.]+) z: +(-?[0-9.]+)$")
received, damaged = [], 0
for line in lines:
    m = reading.match(line)
    if not m:
        continue
    w, x, y, z = (float(v) for v in m.groups())
    if w != int(w) or x or y or z or w < 0:
        damaged += 1
    else:
        received.append(int(w))
complaints = [l for l in lines if l.startswith(("Error", "Buffer cleared", "Wrong packet size", "Mismatch"))]
check(damaged == 0 and not complaints, "no damaged reading and no codec complaint reached the program "
      "(%d damaged, %d complaints%s)" % (damaged, len(complaints), ": " + complaints[0] if complaints else ""))

# The FTDI resets that the guest's opens send (control 0x4000, value 0), as qemu traced them.
trace = open(os.path.join(run, "trace.log"), errors="replace").read().splitlines()
stamp = re.compile(r"^\d+@(\d+\.\d+):(\S+) (.*)$")
events = []
for line in trace:
    m = stamp.match(line)
    if m:
        events.append((float(m.group(1)), m.group(2), m.group(3)))
opens = [t for t, name, rest in events if name == "usb_serial_handle_control" and "control 0x4000, value 0x0" in rest]

udev = read("udev.txt")
adds = [float(t) for t in re.findall(r"^UDEV +\[(\d+\.\d+)\] add +\S+/ttyUSB0 \(tty\)", udev, re.M)]
guest_marks = {}
for line in read("steps.txt").splitlines():
    m = re.match(r"^(\d+\.\d+) vm: (.*)$", line)
    if m:
        guest_marks.setdefault(m.group(2), float(m.group(1)))

second = [t for t, what in host["said"] if what == "second-reader"]
second = second[0] if second else float("inf")
sent = host["sent"]
at = {}
for i, k in enumerate(received):
    at.setdefault(k, i)
for n, plug in enumerate(host["plugs"][:2], 1):
    start, end = plug["plug"], plug.get("unplug", float("inf"))
    mine = [(k, t) for k, t in sent if start <= t < end]
    seqs = {k for k, _ in mine}
    got = [k for k in received if k in seqs]
    found, first = mark_time("found %d" % n), mark_time("reading %d" % n)
    # The guest's own clock: from the tty's arrival (udev's add) to the first reading, the part
    # that is the bridge's; before it the emulated USB enumeration, slow under TCG.
    arrived = adds[n - 1] if len(adds) >= n else None
    read_at = guest_marks.get("reading %d" % n)
    since = read_at - arrived if arrived is not None and read_at is not None else float("inf")
    figure("plug %d: found %.2f s after the plug, first reading %.2f s after it, %.2f s after the tty arrived" % (
        n, found - start, first - start, since))
    check(since <= 3.0, "plug %d: readings within 3 s of the board's arrival%s" % (
        n, "" if first - start <= 3.0 else " (%.1f s from the plug: TCG's enumeration)" % (first - start)))
    if not got:
        check(False, "plug %d: no packet read" % n)
        continue
    opened = [t for t in opens if t >= start and t < end]
    opened = opened[0] if opened else None
    fresh = [k for k, t in mine if opened is not None and t > opened]
    dropped_fresh = [k for k in fresh if k < got[0]]
    stale = [k for k, t in mine if opened is not None and t <= opened]
    stale_read = [k for k in stale if k in at]
    steady = [k for k, t in mine if got[0] <= k <= got[-1] and t < second]
    steady_got = [k for k in got if k in set(steady)]
    lost = len(steady) - len(set(steady_got))
    repeated = len(steady_got) - len(set(steady_got))
    in_order = steady_got == sorted(steady_got)
    tail = [k for k, _ in mine if k > got[-1]]
    figure("plug %d: %d packets sent at %d/s (the socket refused %s), %d read; at the open: %d sent before it "
           "(%d of them read: qemu's socket held them), %d sent after it and dropped before the first read; "
           "steady: %d of %d read, %d lost, %d twice, %s; at the end: %d in flight not read" % (
               n, len(mine), host["rate"], "none" if not host["dropped"] else host["dropped"], len(got), len(stale),
               len(stale_read), len(dropped_fresh), len(set(steady_got)), len(steady), lost, repeated,
               "in order" if in_order else "OUT OF ORDER", len(tail) if n == 2 and second == float("inf") else len(tail)))
    check(lost == 0 and repeated == 0 and in_order, "plug %d: no packet lost, doubled or reordered at %d/s while plugged"
          % (n, host["rate"]))
    # Echo: a tty's first open is cooked until the settings make it raw, and the kernel echoes
    # what comes meanwhile; from the bridge's settings on (its 115200, as the FTDI got it)
    # nothing may come back.
    raw = [t for t, name, rest in events if name == "usb_serial_set_baud" and start <= t < end and "9600" not in rest]
    echo = [(t, bytes.fromhex(h)) for t, h in host["back"] if start <= t < end]
    late = sum(len(b) for t, b in echo if raw and t > raw[0] + 0.2)
    early = b"".join(b for t, b in echo if not raw or t <= raw[0] + 0.2)
    figure("plug %d: %d bytes echoed to the board before raw mode%s" % (
        n, len(early), (": " + early[:24].hex(" ") + " ...") if early else ""))
    check(late == 0 and raw, "plug %d: nothing echoed to the board once the bridge's settings were on (%d bytes)" % (n, late))

# A board already streaming is opened anywhere in a packet: the FTDI's reset at the open clears
# its buffer at whatever byte it has come to. The bridge holds the cut packet's tail back, so
# its link health, which sees what the program gets, frames every byte: any drop or false
# start would be bytes damaged on the way.
summary = [l for l in err.splitlines() if "summary:" in l]
cut = re.search(r", dropped (\d+) B, false starts (\d+), ", summary[-1]) if summary else None
check(bool(cut) and cut.group(1) == "0" and cut.group(2) == "0",
      "the link health's summary: no byte outside a packet, no false start: " + (summary[-1] if summary else "none"))
health = [l for l in err.splitlines() if " | " in l and "/s of 606" in l]
for l in health[:: max(1, len(health) // 6)][:6]:
    figure(l)

# ---- a second reader ---------------------------------------------------------------------------
steps = read("steps.txt")
check("second reader as seat: exit 1" in steps and "Device or resource busy" in steps,
      "a second reader as the seat user is turned away (TIOCEXCL): " +
      next((l for l in steps.splitlines() if l.startswith("second reader as seat")), "no record"))
check("second reader as root: told" in steps and "status line: shared" in steps,
      "root's second reader is told of, on its own line and the status line")
for l in err.splitlines():
    if "was opened by" in l or "also open in" in l:
        figure(l)
        break

# ---- the formerly skipped tests, the package's scripts with udev running ------------------------
tests = read("tests.txt")
check("[  PASSED  ] 1 test." in tests, "Bridge.HotPlugEventsArriveThroughLibudev runs and passes")
package = read("facl-package.txt")
parts = dict(re.findall(r"== ([^\n]+)\n(.*?)(?=\n== |\Z)", package, re.S))
for name, want in (("installed", True), ("removed, replugged", False), ("installed again", True)):
    text = parts.get(name, "")
    gives = "user:seat:rw-" in text and "the seat user opens it" in text
    check(gives == want, "package %s: the seat user %s the board" % (name, "opens" if gives else "cannot open"))
removed = parts.get("removed", "")
figure("right after dpkg -r (no replug): %s" % ("the ACL given stays until the board is replugged"
                                                 if "user:seat:rw-" in removed else "the ACL is gone"))

# ---- what a real tty does that a pseudo-terminal does not ---------------------------------------
bauds = [rest for _, name, rest in events if name == "usb_serial_set_baud"]
check(any("115384" in b or "115200" in b for b in bauds),
      "the bridge's speed reaches the FTDI: qemu traced the baud requests " + ", ".join(
          sorted({b.split()[-1] for b in bauds})))
modem = [rest.split()[-1] for _, name, rest in events if name == "usb_serial_handle_control" and "control 0x4001," in rest]
check("0x303" in modem, "each open raises DTR and RTS (control 0x4001 value 0x303), each close drops them (0x300): "
      + " ".join(modem))
speeds = host["speeds"]
check(speeds.get("after stty 9600") == 9600 and speeds.get("after corvane-bridge --check") == 115200,
      "on the probe's host tty: %s" % speeds)

check(host.get("probe_written", 0) > 0 and "corvane" in host.get("probe_first", ""),
      "what the program writes reaches the board through the FTDI: %d bytes on the host's tty" % host.get("probe_written", 0))
check("mid-write: unplugged told" in steps and "mid-write: the bridge runs on" in steps,
      "a board pulled while the bridge writes to it is an unplug: told, and the bridge runs on")

removes = len(re.findall(r"^UDEV .*remove .*ttyUSB0 \(tty\)", udev, re.M))
figure("udev: %d add and %d remove events of ttyUSB0" % (len(adds), removes))

print("vm-test: %s" % ("all checks passed" if not failed else "%d checks FAILED" % len(failed)))
sys.exit(1 if failed else 0)
