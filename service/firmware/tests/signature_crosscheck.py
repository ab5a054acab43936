#!/usr/bin/python3
"""Checks one signed firmware image without Crypto++: openssl undoes the RSA step (no padding), and the
PSS-R representative is decoded here (IEEE P1363 EMSA-PR with SHA-1, MGF1, 20-byte salt, trailer 0xBC).
The recovered message must be the SHA-256 digest of everything before the signature."""
import hashlib
import subprocess
import sys
import tempfile
import os

SIG = 128
HLEN = 20


def mgf1(seed, length):
    out = b""
    counter = 0
    while len(out) < length:
        out += hashlib.sha1(seed + counter.to_bytes(4, "big")).digest()
        counter += 1
    return out[:length]


def main(image_path, key_hex_path):
    image = open(image_path, "rb").read()
    key_der = bytes.fromhex(open(key_hex_path).read().strip())
    assert len(key_der) == 160, "public key DER is %d bytes" % len(key_der)
    signed, signature = image[:-SIG], image[-SIG:]
    with tempfile.TemporaryDirectory() as tmp:
        key_file = os.path.join(tmp, "key.der")
        sig_file = os.path.join(tmp, "sig.bin")
        open(key_file, "wb").write(key_der)
        open(sig_file, "wb").write(signature)
        rep = subprocess.run(["openssl", "pkeyutl", "-verifyrecover", "-pubin", "-keyform", "DER", "-inkey", key_file,
                              "-pkeyopt", "rsa_padding_mode:none", "-in", sig_file],
                             check=True, capture_output=True).stdout
    assert len(rep) == SIG, "representative of %d bytes" % len(rep)
    assert rep[-1] == 0xBC, "trailer %02X" % rep[-1]
    h = rep[-1 - HLEN:-1]
    db = bytearray(a ^ b for a, b in zip(rep[:-1 - HLEN], mgf1(h, SIG - 1 - HLEN)))
    db[0] &= 0x7F  # the representative has 1023 bits
    start = next(i for i, b in enumerate(db) if b != 0)
    assert db[start] == 0x01, "no separator"
    rest = bytes(db[start + 1:])
    message, salt = rest[:-HLEN], rest[-HLEN:]
    bit_length = (len(message) * 8).to_bytes(8, "big")
    assert hashlib.sha1(bit_length + message + hashlib.sha1(b"").digest() + salt).digest() == h, "hash H differs"
    assert len(message) == 32, "recovered %d bytes" % len(message)
    assert message == hashlib.sha256(signed).digest(), "recovered message is not the image's SHA-256"
    print("ok: %s carries the SHA-256 of its %d signed bytes" % (image_path, len(signed)))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
