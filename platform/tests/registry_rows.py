"""Reads a registry database with python's own sqlite3 module, independently of the C++ code, and prints
its journal mode, the file's mode, every key without subkeys and every value, one sorted line each.
Texts (types 1 and 2) must be UTF-16LE with one terminator; numbers (type 4) are 4 bytes little-endian."""
import os
import sqlite3
import stat
import sys

sys.stdout.reconfigure(encoding="utf-8")
db = sys.argv[1]
con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
print("journal", con.execute("PRAGMA journal_mode").fetchone()[0])
print("mode", oct(stat.S_IMODE(os.stat(db).st_mode)))

keys = {row[0]: (row[1], row[2]) for row in con.execute("SELECT id, parent, name FROM keys")}
parents = {parent for parent, _ in keys.values()}


def path(key_id):
    parent, name = keys[key_id]
    return name if parent is None else path(parent) + "\\" + name


lines = [f"key {path(i)}" for i in keys if i not in parents and keys[i][0] is not None]
for key, name, kind, data in con.execute("SELECT key, name, type, data FROM key_values"):
    if kind in (1, 2):
        text = data.decode("utf-16-le")
        assert text.endswith("\0") and "\0" not in text[:-1], repr(text)
        shown = repr(text[:-1])
    elif kind == 4:
        assert len(data) == 4
        shown = str(int.from_bytes(data, "little"))
    else:
        shown = data.hex()
    lines.append(f"value {path(key)}|{name}|{kind}|{shown}")
print("\n".join(sorted(lines)))
