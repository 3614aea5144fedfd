#!/usr/bin/env python3
"""A typical Python reader of the board's line, with pyserial: it reads up to the start byte,
then the rest of the packet, and prints one line per reading in the console's format.

    pyserial_reader.py [DEVICE]      default /dev/ttyACM1
"""
import struct
import sys

import serial

START, END, PACKET = 0xDE, 0xAD, 19


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "/dev/ttyACM1"
    port = serial.Serial(path, 115200, timeout=0.5)
    while True:
        byte = port.read(1)
        if not byte:
            continue
        if byte[0] != START:
            continue
        rest = port.read(PACKET - 1)
        if len(rest) < PACKET - 1 or rest[-1] != END:
            continue
        w, x, y, z = struct.unpack("<4f", rest[1:17])
        print("w: %10.6f x: %10.6f y: %10.6f z: %10.6f" % (w, x, y, z), flush=True)


if __name__ == "__main__":
    try:
        main()
    except (serial.SerialException, OSError, KeyboardInterrupt):
        pass
