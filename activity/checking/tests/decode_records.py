#!/usr/bin/python3
"""Decodes checking-sequence status records the way a client reads them, one line per record.

Input: a file of records, each preceded by its length as a 32-bit little-endian word (the length
DLL_GetStatus reports). Raw table cells carry no length: like a client, the decoder knows the width of
each parameter number it can show. Anything that does not decode exactly ends with an error.
"""
import struct
import sys

# Width in bytes of the raw parameter values a table may carry.
RAW_WIDTH = {1214: 4, 1215: 1, 1706: 1, 1216: 1, 2409: 1, 2845: 8, 1862: 2, 1863: 4}
# ... and those of the checking sequences' own tables.
RAW_WIDTH.update({1866: 1, 5244: 1, 5203: 1, 1865: 1, 1864: 1, 1867: 1, 1868: 1, 1869: 1, 1870: 1, 1871: 1,
                  58883: 1, 58884: 4, 58885: 4, 58886: 1, 58893: 1})


def text(block, pos):
    end = pos
    while True:
        if end + 2 > len(block):
            raise ValueError("text without terminator")
        if block[end:end + 2] == b"\0\0":
            return block[pos:end].decode("utf-16-le"), end + 2
        end += 2


def cell(block, pos):
    kind = block[pos]
    pos += 1
    if kind == 0:
        if block[pos] != 0xEE:
            raise ValueError("empty cell without 0xEE")
        return "-", pos + 1
    if kind == 1:
        value, pos = text(block, pos)
        return "'" + value.encode("unicode_escape").decode("ascii") + "'", pos
    if kind in (2, 3, 4):
        (value,) = struct.unpack_from("<i", block, pos)
        return ("v" if kind != 4 else "p") + str(value), pos + 4
    if kind == 5:
        (parameter,) = struct.unpack_from("<i", block, pos)
        pos += 4
        width = RAW_WIDTH[parameter]
        if pos + width > len(block):
            raise ValueError("raw value past the end")
        return "r%d:%s" % (parameter, block[pos:pos + width].hex()), pos + width
    raise ValueError("cell type %d" % kind)


def record(block):
    kind = block[0]
    if kind == 1:
        (sequence,) = struct.unpack_from("<i", block, 1)
        step, pos = text(block, 5)
        state, timeout = struct.unpack_from("<ii", block, pos)
        if pos + 8 != len(block):
            raise ValueError("step status of wrong length")
        return "S%d %s %d %d" % (sequence, step, state, timeout)
    if kind == 2:
        if len(block) != 9:
            raise ValueError("operator message of wrong length")
        return "U%d %d" % struct.unpack_from("<ii", block, 1)
    if kind == 4:
        if len(block) != 5:
            raise ValueError("status code of wrong length")
        return "C%d" % struct.unpack_from("<i", block, 1)
    if kind == 3:
        (table,) = struct.unpack_from("<i", block, 1)
        out = "T%d" % table
        pos = 5
        while pos < len(block):
            (cells,) = struct.unpack_from("<i", block, pos)
            pos += 4
            out += " |"
            for _ in range(cells):
                shown, pos = cell(block, pos)
                out += " " + shown
        return out
    raise ValueError("record type %d" % kind)


def main():
    data = open(sys.argv[1], "rb").read()
    pos = 0
    while pos < len(data):
        (length,) = struct.unpack_from("<I", data, pos)
        pos += 4
        print(record(data[pos:pos + length]))
        pos += length


if __name__ == "__main__":
    main()
