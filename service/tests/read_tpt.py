#!/usr/bin/python3
"""Prints a timing-recorder file as text: its frequency, then one line per record.

Read with struct alone, independently of the writer: "<q" header, then records "<IqIII" plus data.
"""
import struct
import sys


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 8:
        print("short header %d" % len(data))
        return
    (frequency,) = struct.unpack_from("<q", data, 0)
    print("frequency %d" % frequency)
    offset = 8
    while offset + 24 <= len(data):
        zero, counter, kind, value, length = struct.unpack_from("<IqIII", data, offset)
        offset += 24 + length
        print("record %d %d %d %d %d" % (zero, counter, kind, value, length))
    if offset != len(data):
        print("trailing %d" % (len(data) - offset))


if __name__ == "__main__":
    main(sys.argv[1])
