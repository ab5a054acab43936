#!/usr/bin/env python3
"""Every program and library in the build's output folder finds the others only beside itself: its
RUNPATH is "$ORIGIN" alone and it has no RPATH, so no folder of the build tree is ever searched by a copy
that runs after the tree is gone (someone else may make it again). Usage: runpath_check.py FOLDER NAME..."""
import os
import subprocess
import sys


def dynamic_paths(path):
    out = subprocess.run(["readelf", "-d", "-W", path], capture_output=True, text=True, check=True).stdout
    found = {}
    for line in out.splitlines():
        for tag in ("RUNPATH", "RPATH"):
            if "(" + tag + ")" in line:
                found[tag] = line.split("[", 1)[1].rsplit("]", 1)[0]
    return found


def main():
    folder, expected = sys.argv[1], sys.argv[2:]
    wrong = []
    checked = set()
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.islink(path) or not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            if f.read(4) != b"\x7fELF":
                continue
        checked.add(name)
        found = dynamic_paths(path)
        if "RPATH" in found or found.get("RUNPATH", "$ORIGIN") != "$ORIGIN":
            wrong.append(f"{name}: " + ", ".join(f"{tag} {value}" for tag, value in sorted(found.items())))
    missing = [name for name in expected if name not in checked]
    for line in wrong:
        print(line)
    for name in missing:
        print(f"{name}: not in {folder}")
    print(f"{len(checked)} programs and libraries checked, {len(wrong)} search elsewhere than beside themselves")
    return 1 if wrong or missing else 0


if __name__ == "__main__":
    sys.exit(main())
