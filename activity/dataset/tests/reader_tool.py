#!/usr/bin/python3
"""Archives and record checks for the data-set reader tests (Python's zipfile and struct).

  zip OUT NAME=FILE...             archive with these entries (deflated), in this order
  zip-damaged OUT NAME=FILE...     the same, with the deflate stream of the first entry broken
  records FOLDER                   decodes the saved reply records of jov-host (one file per record,
                                   "<n>-type<t>.bin") at their offsets and prints one line per field
"""
import glob
import os
import re
import struct
import sys
import zipfile


def make_zip(out, pairs, damage_first=False):
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        for pair in pairs:
            name, _, path = pair.partition('=')
            with open(path, 'rb') as f:
                z.writestr(zipfile.ZipInfo(name), f.read(), zipfile.ZIP_DEFLATED)
    if damage_first:
        data = bytearray(open(out, 'rb').read())
        nlen, elen = struct.unpack_from('<HH', data, 26)
        for i in range(4):
            data[30 + nlen + elen + i] ^= 0xFF
        open(out, 'wb').write(data)


def text(data, offset, units):
    raw = data[offset:offset + 2 * units].decode('utf-16-le')
    return raw.split('\0', 1)[0]


def records(folder):
    for path in sorted(glob.glob(os.path.join(folder, '*.bin'))):
        record_type = int(re.search(r'type(\d+)\.bin$', path).group(1))
        data = open(path, 'rb').read()
        if record_type == 1:
            kind, children, attributes = struct.unpack_from('<III', data, 2568)
            print('node size=%d path=%s name=%s kind=%d children=%d attributes=%d text=%s' % (
                len(data), text(data, 0, 1024), text(data, 2048, 260), kind, children, attributes,
                text(data, 2580, 2048).strip()))
        elif record_type == 2:
            print('tool size=%d %s' % (len(data), '|'.join(text(data, 256 * i, 128) for i in range(11))))
        elif record_type == 3:
            count, = struct.unpack_from('<I', data, 0)
            print('names size=%d count=%d' % (len(data), count))
            for i in range(count):
                at = 4 + 1092 * i
                print('name %d maker=%s function=%s ig=%s instance=%s address=%d' % (
                    i, text(data, at, 128), text(data, at + 256, 128), text(data, at + 768, 128),
                    text(data, at + 1024, 8), struct.unpack_from('<I', data, at + 1088)[0]))
        elif record_type == 4:
            count, = struct.unpack_from('<I', data, 0)
            print('identification size=%d count=%d' % (len(data), count))
            for i in range(count):
                at = 4 + 5664 * i
                address, status = struct.unpack_from('<II', data, at)
                print('ecu %d address=%d status=%d type=%s fields=%d vin=%s' % (
                    i, address, status, text(data, at + 1032, 128),
                    struct.unpack_from('<I', data, at + 3596)[0], text(data, at + 3616, 1024)))
        elif record_type == 8:
            count, = struct.unpack_from('<I', data, 0)
            print('manufacturers size=%d count=%d' % (len(data), count))
            for i in range(count):
                at = 4 + 520 * i
                print('manufacturer %d name=%s code=%d vin=%s ecus=%d' % (
                    i, text(data, at, 128), struct.unpack_from('<I', data, at + 256)[0], text(data, at + 260, 128),
                    struct.unpack_from('<I', data, at + 516)[0]))
        else:
            print('type%d size=%d' % (record_type, len(data)))


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == 'zip':
        make_zip(args[0], args[1:])
    elif cmd == 'zip-damaged':
        make_zip(args[0], args[1:], damage_first=True)
    elif cmd == 'records':
        records(args[0])
    else:
        sys.exit('unknown command ' + cmd)


if __name__ == '__main__':
    main()
