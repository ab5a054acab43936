#!/usr/bin/python3
"""Independent view of ZIP archives for the archive tests (Python's zipfile and zlib, not minizip).

  crc FILE...                  zlib.crc32 of each file, lowercase hex
  digest FILE...               sha256 of each file
  entries ZIP                  one line per entry: name, flag bits, method, size, sha256 of the content, date
  checksums ZIP                checks every line of the archive's Checksum.crc against zlib.crc32:
                               MATCH <name> | MISMATCH <name> <stated> <computed> | BADLINE <text>
  names OUT NAME...            archive whose entries carry exactly these names (content "<DataSet/>")
  damage KIND OUT              a damaged archive with entries a.asc and data.xml; KIND is one of
                               wrong-crc, bad-deflate, size-lie, count-lie, symlink-entry
"""
import hashlib
import struct
import sys
import zipfile
import zlib

CONTENT = b'<?xml version="1.0"?>\n<DataSet/>\n'


def crc(paths):
    for p in paths:
        with open(p, 'rb') as f:
            print('%x' % zlib.crc32(f.read()))


def digest(paths):
    for p in paths:
        with open(p, 'rb') as f:
            print(hashlib.sha256(f.read()).hexdigest())


def entries(path):
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            data = z.read(info)
            print('%s\t%d\t%d\t%d\t%s\t%04d-%02d-%02d %02d:%02d:%02d' % (
                info.filename, info.flag_bits, info.compress_type, len(data), hashlib.sha256(data).hexdigest(),
                *info.date_time))


def checksums(path):
    with zipfile.ZipFile(path) as z:
        text = z.read('Checksum.crc')
        pos = 0
        while pos < len(text):
            end = text.find(b'\r\n', pos)
            if end < 0:
                print('BADLINE', text[pos:].decode('utf-8', 'replace'))
                return
            line = text[pos:end].decode('utf-8')
            name, sep, value = line.partition('    0x')
            if not sep or value != value.lower() or (len(value) > 1 and value.startswith('0')):
                print('BADLINE', line)
            else:
                data = text[:pos] if name == 'Checksum.crc' else z.read(name)
                computed = zlib.crc32(data)
                stated = int(value, 16)
                if stated == computed:
                    print('MATCH', name)
                else:
                    print('MISMATCH', name, '%x' % stated, '%x' % computed)
            pos = end + 2


def names(out, entry_names):
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        for n in entry_names:
            z.writestr(zipfile.ZipInfo(n), CONTENT, zipfile.ZIP_DEFLATED)


def zero_name(out):
    """An entry whose stored name holds a zero byte ("evidence\\0.asc"), which zipfile cannot write."""
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('a.asc', b'trace line\r\n' * 50)
        z.writestr('evidence#.asc', b'evidence\r\n' * 20)
        z.writestr('data.xml', CONTENT)
    data = open(out, 'rb').read().replace(b'evidence#.asc', b'evidence\x00.asc')
    open(out, 'wb').write(data)


def central_entries(data):
    """Offsets of the central directory headers, from the end-of-central-directory record."""
    eocd = data.rfind(b'PK\x05\x06')
    count, size, offset = struct.unpack_from('<HII', data, eocd + 10)
    result = []
    pos = offset
    for _ in range(count):
        assert data[pos:pos + 4] == b'PK\x01\x02'
        nlen, elen, clen = struct.unpack_from('<HHH', data, pos + 28)
        result.append(pos)
        pos += 46 + nlen + elen + clen
    return eocd, result


def damage(kind, out):
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('a.asc', b'trace line\r\n' * 50)
        info = zipfile.ZipInfo('data.xml')
        if kind == 'symlink-entry':
            info.create_system = 3
            info.external_attr = (0o120777 << 16)
            z.writestr(info, b'/etc/passwd', zipfile.ZIP_DEFLATED)
        else:
            z.writestr(info, CONTENT * 20, zipfile.ZIP_DEFLATED)
    data = bytearray(open(out, 'rb').read())
    eocd, central = central_entries(data)
    cd = central[1]
    local = struct.unpack_from('<I', data, cd + 42)[0]
    if kind == 'wrong-crc':
        for off in (local + 14, cd + 16):
            data[off] ^= 0x5A
    elif kind == 'bad-deflate':
        nlen, elen = struct.unpack_from('<HH', data, local + 26)
        start = local + 30 + nlen + elen
        for i in range(4):
            data[start + i] = 0xFF
    elif kind == 'size-lie':
        # The stored size claims more than the deflate stream holds.
        for off in (local + 22, cd + 24):
            size = struct.unpack_from('<I', data, off)[0]
            struct.pack_into('<I', data, off, size + 100)
    elif kind == 'count-lie':
        for off in (eocd + 8, eocd + 10):
            struct.pack_into('<H', data, off, len(central) + 1)
    elif kind != 'symlink-entry':
        sys.exit('unknown kind ' + kind)
    open(out, 'wb').write(data)


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == 'crc':
        crc(args)
    elif cmd == 'digest':
        digest(args)
    elif cmd == 'entries':
        entries(args[0])
    elif cmd == 'checksums':
        checksums(args[0])
    elif cmd == 'names':
        names(args[0], args[1:])
    elif cmd == 'damage':
        damage(args[0], args[1])
    elif cmd == 'zeroname':
        zero_name(args[0])
    else:
        sys.exit('unknown command ' + cmd)


if __name__ == '__main__':
    main()
