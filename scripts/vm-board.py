#!/usr/bin/env python3
"""The host's half of make vm-test: starts qemu, plays the board and follows the guest.

The board is the emulator's --sequence stream (packet k carries w = k, its free byte k mod
256) at 606 packets a second, written into board.sock without ever blocking: what the socket
does not take is not sent, as a UART drops what nobody reads. Whatever comes back from the
guest is kept: nothing should, since no program in the guest writes to the board. The board is
plugged and unplugged over QMP, and the guest's steps are followed on a second serial line
(ctl.sock): it says "vm: WHAT", the host answers "host: WHAT".

Usage: vm-board.py RUN_DIR -- QEMU_COMMAND...   Writes RUN_DIR/host.json: every packet's send
time (or its drop), the plugs, the guest's marks with their host times, the bytes that came
back and the speeds seen on the probe's host tty.
"""
import json
import os
import pty
import select
import socket
import struct
import subprocess
import sys
import termios
import time

RATE = 606               # the line's limit at 115200 baud 8N1: 11520 bytes / 19
STEADY_S = 10.0          # streaming time per plug, once the guest reads
AWAY_S = 2.0             # unplugged between two plugs
BOOT_LIMIT_S = 600
STEP_LIMIT_S = 120

run = sys.argv[1]
qemu = sys.argv[sys.argv.index("--") + 1:]


def packet(k):
    return b"\xde" + bytes([k & 0xFF]) + struct.pack("<ffff", float(k), 0.0, 0.0, 0.0) + b"\xad"


class Host:
    def __init__(self):
        self.start = time.time()
        self.sent = []        # [seq, wall time] of each packet the socket took
        self.dropped = 0      # packets the socket did not take
        self.marks = []       # [wall time, the guest's line]
        self.plugs = []       # {"plug": t, "unplug": t}
        self.back = []        # [wall time, hex] of what the guest sent to the board
        self.speeds = {}
        self.said = []        # [wall time, what the host told the guest]
        self.probe_reading = False
        self.probe_bytes = b""  # the first of what the guest wrote to the probe
        self.probe_count = 0    # how much it wrote
        self.seq = 0
        self.rest = b""       # the part of the last packet the socket has not taken yet
        self.streaming = False
        self.next_send = 0.0
        self.board = None
        self.ctl_buffer = b""
        self.marks_seen = []
        self.qemu = None

    # ---- qemu and its sockets ---------------------------------------------------------------
    def connect(self, path, limit=60):
        deadline = time.time() + limit
        while True:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(path)
                return s
            except OSError:
                s.close()
                if time.time() > deadline or self.qemu.poll() is not None:
                    raise SystemExit("vm-board: no %s from qemu" % path)
                time.sleep(0.05)

    def launch(self):
        self.qemu = subprocess.Popen(qemu, stdin=subprocess.DEVNULL, stdout=open(run + "/qemu.out", "w"),
                                     stderr=subprocess.STDOUT)
        self.qmp = self.connect(run + "/qmp.sock")
        self.qmp_file = self.qmp.makefile("rw")
        self.qmp_file.readline()
        self.command("qmp_capabilities")
        self.ctl = self.connect(run + "/ctl.sock")
        self.ctl.setblocking(False)
        # The probe: a second FTDI on a host tty, whose settings the guest's opens change.
        self.probe_master, slave = pty.openpty()
        self.probe_name = os.ttyname(slave)
        os.close(slave)

    def command(self, name, **arguments):
        self.qmp_file.write(json.dumps({"execute": name, "arguments": arguments}) + "\n")
        self.qmp_file.flush()
        while True:
            reply = json.loads(self.qmp_file.readline())
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise SystemExit("vm-board: qmp %s: %s" % (name, reply["error"]))

    def plug(self):
        # A connection of its own for each plug: what qemu read from the last one and had not
        # passed on yet goes with it, as a chip's FIFO goes with the chip.
        self.board = self.connect(run + "/board.sock")
        # A small buffer: the socket then holds about what a chip's FIFO would.
        self.board.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        self.board.setblocking(False)
        # A serial number of its own, as a board has: without one qemu makes it from the port.
        self.command("device_add", driver="usb-serial", bus="xhci.0", port="1", chardev="b0", id="board",
                     serial="CORVANE-BOARD-1")
        self.plugs.append({"plug": time.time()})

    def unplug(self):
        self.command("device_del", id="board")
        self.plugs[-1]["unplug"] = time.time()
        self.board.close()
        self.board = None

    # ---- the loop ---------------------------------------------------------------------------
    def say(self, what):
        self.said.append([time.time(), what])
        self.ctl.setblocking(True)
        self.ctl.sendall(("host: %s\n" % what).encode())
        self.ctl.setblocking(False)

    def step(self, timeout):
        """Sends what falls due, keeps what comes back, and reads the guest's lines."""
        now = time.time()
        wait = timeout
        if self.streaming:
            wait = min(wait, max(0.0, self.next_send - now))
        fds = [self.ctl] + ([self.board] if self.board else []) + ([self.probe_master] if self.probe_reading else [])
        ready, _, _ = select.select(fds, [], [], wait)
        now = time.time()
        if self.board in ready:
            try:
                data = self.board.recv(4096)
                if data:
                    self.back.append([now, data.hex()])
            except BlockingIOError:
                pass
        if self.probe_reading and self.probe_master in ready:
            try:
                data = os.read(self.probe_master, 65536)
                self.probe_count += len(data)
                self.probe_bytes += data[: max(0, 64 - len(self.probe_bytes))]
            except OSError:
                pass
        if self.ctl in ready:
            data = self.ctl.recv(4096)
            if not data:
                raise SystemExit("vm-board: the guest's line closed")
            self.ctl_buffer += data
            while b"\n" in self.ctl_buffer:
                line, self.ctl_buffer = self.ctl_buffer.split(b"\n", 1)
                text = line.decode(errors="replace").strip()
                if text.startswith("vm: "):
                    self.marks.append([now, text[4:]])
                    self.marks_seen.append(text[4:])
                    print("vm-test: guest: %s" % text[4:], flush=True)
        while self.streaming and time.time() >= self.next_send:
            # A packet the socket took in part is finished first, as a UART finishes a byte
            # it began: the board never sends half a packet.
            if self.rest:
                try:
                    self.rest = self.rest[self.board.send(self.rest):]
                except BlockingIOError:
                    pass
                if not self.rest:
                    self.sent.append([self.seq - 1, time.time()])
            if not self.rest:
                data = packet(self.seq)
                try:
                    n = self.board.send(data)
                    if n == len(data):
                        self.sent.append([self.seq, time.time()])
                    else:
                        self.rest = data[n:]
                except BlockingIOError:
                    self.dropped += 1
                self.seq += 1
            self.next_send += 1.0 / RATE
            if time.time() - self.next_send > 0.1:  # a stalled host skips ahead, sending no burst
                self.next_send = time.time()

    def wait_for(self, prefix, limit=STEP_LIMIT_S):
        deadline = time.time() + limit
        while True:
            for i, mark in enumerate(self.marks_seen):
                if mark.startswith(prefix):
                    del self.marks_seen[: i + 1]
                    return mark
            if self.qemu.poll() is not None:
                raise SystemExit("vm-board: qemu ended while waiting for '%s'" % prefix)
            if time.time() > deadline:
                raise SystemExit("vm-board: no '%s' from the guest in %d s" % (prefix, limit))
            self.step(0.05)

    def stream_for(self, seconds):
        end = time.time() + seconds
        while time.time() < end:
            self.step(0.05)

    def set_streaming(self, on):
        # The packet begun is finished: a board pulled out cuts one off, but qemu's socket
        # would carry the cut across the replug, where no real chip keeps anything.
        if not on and self.rest:
            self.board.setblocking(True)
            self.board.sendall(self.rest)
            self.board.setblocking(False)
            self.sent.append([self.seq - 1, time.time()])
            self.rest = b""
        self.streaming = on
        self.next_send = time.time()

    def probe_speed(self):
        speed = termios.tcgetattr(self.probe_master)[5]
        return {termios.B9600: 9600, termios.B115200: 115200}.get(speed, speed)

    # ---- the run ----------------------------------------------------------------------------
    def scenario(self):
        self.launch()
        self.wait_for("booted", BOOT_LIMIT_S)
        self.wait_for("waiting")
        for n in (1, 2):
            self.plug()
            self.set_streaming(True)
            self.wait_for("found %d" % n)
            self.wait_for("reading %d" % n)
            self.stream_for(STEADY_S)
            if n == 2:
                break
            self.set_streaming(False)
            self.unplug()
            self.wait_for("unplugged %d" % n)
            self.stream_for(AWAY_S)
        # A second reader while the board streams, then the end of the run.
        self.say("second-reader")
        self.wait_for("second-reader done")
        self.set_streaming(False)
        self.stream_for(1.0)
        self.say("finish")
        self.wait_for("finished")
        # The package removed and installed again with udev running; the replug between
        # shows what a removed rule leaves to a board plugged in afterwards.
        self.wait_for("replug")
        self.unplug()
        self.stream_for(AWAY_S)
        self.plug()
        self.say("replugged")
        # The speed a guest's open asks for, on a host tty.
        self.wait_for("probe")
        self.command("chardev-add", id="p0", backend={"type": "serial", "data": {"device": self.probe_name}})
        self.command("device_add", driver="usb-serial", bus="xhci.0", port="2", chardev="p0", id="probe",
                     serial="CORVANE-PROBE")
        # Read from the start: qemu waits on a host tty that nobody reads, and the guest with it.
        self.probe_reading = True
        self.wait_for("probe at 9600")
        self.speeds["after stty 9600"] = self.probe_speed()
        self.say("probe-go")
        self.wait_for("probe checked")
        self.speeds["after corvane-bridge --check"] = self.probe_speed()
        self.say("probe-done")
        # The guest's bridge writes to the probe; the host takes what comes, then pulls it.
        self.wait_for("writing")
        self.stream_for(1.0)
        self.command("device_del", id="probe")
        self.say("probe-gone")
        self.wait_for("mid-write done")
        self.probe_reading = False
        done = self.wait_for("done", 900)
        self.qemu.wait(timeout=120)
        return done

    def save(self, done):
        json.dump({"start": self.start, "rate": RATE, "sent": self.sent, "dropped": self.dropped,
                   "marks": self.marks, "said": self.said, "plugs": self.plugs, "back": self.back, "speeds": self.speeds,
                   "probe_written": self.probe_count, "probe_first": self.probe_bytes.decode(errors="replace"),
                   "done": done}, open(run + "/host.json", "w"))


host = Host()
done = "not reached"
try:
    done = host.scenario()
finally:
    host.save(done)
    if host.qemu and host.qemu.poll() is None:
        host.qemu.kill()
