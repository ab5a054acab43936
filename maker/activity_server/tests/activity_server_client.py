#!/usr/bin/python3
"""An IActivityServer client written from protocol/LocalRpc.md alone, sharing no code with the C++ side.

Usage: activity_server_client.py <JOVActi1Sv> <test activity library>

Starts the server in a state folder of its own, finds its socket with `ss -xl`, runs LoadActivity,
Connect, StartAction (echo, both blocks), GetStatus, Disconnect and Shutdown, and checks the echoed
record, the library's journal, the exit status and that the socket is gone.
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

UUID = bytes.fromhex("ef1cde356afb40d1a3a25ce3186846c8")
PATH_UNITS = 260
ECHO_ACTION = 6  # the test library posts the arguments and blocks it received
GUARD_S = 30


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def request(proc, body, one_way=False):
    return b"JRPC" + UUID + struct.pack("<HHHHI", 1, 0, proc, 1 if one_way else 0, len(body)) + body


def fixed_wide(text, units):
    data = text.encode("utf-16-le")
    return data[: 2 * units].ljust(2 * units, b"\0")


def unique_bytes(data):
    return b"\0" if data is None else b"\1" + struct.pack("<I", len(data)) + data


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            fail("connection closed by the server")
        data += chunk
    return data


def call(sock, proc, body):
    sock.sendall(request(proc, body))
    status, length = struct.unpack("<II", read_exact(sock, 8))
    if status != 0:
        fail("proc %d answered status %d" % (proc, status))
    return read_exact(sock, length)


def main():
    server_program, library = sys.argv[1], sys.argv[2]
    root = tempfile.mkdtemp(prefix="jovpy.")
    env = dict(os.environ, JOV_ROOT=root)
    server = subprocess.Popen([server_program], env=env, stdout=subprocess.PIPE)
    endpoint = os.path.join(root, "run", "JOV_ACTIVITY_PROCID_%08X" % server.pid)

    deadline = time.monotonic() + GUARD_S
    while True:
        listening = subprocess.run(["ss", "-xl"], capture_output=True, text=True).stdout
        if endpoint in listening:
            break
        if time.monotonic() > deadline or server.poll() is not None:
            server.kill()
            fail("no listening socket %s in ss -xl" % endpoint)
        time.sleep(0.02)

    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(GUARD_S)
    sock.connect(endpoint)

    path = library.encode("utf-16-le") + b"\0\0"
    (ret,) = struct.unpack("<I", call(sock, 7, struct.pack("<I", len(path) // 2) + path))
    if ret != 0:
        fail("LoadActivity returned %#x" % ret)

    index, ret = struct.unpack("<II", call(sock, 0, struct.pack("<I", 0)))
    if ret != 0:
        fail("Connect returned %d" % ret)

    data, second = bytes(range(1, 40)), b"\xee\xff"
    body = struct.pack("<II", index, ECHO_ACTION) + fixed_wide("/echo/path", PATH_UNITS)
    body += struct.pack("<IIII", 250000, 1, 42, len(data)) + unique_bytes(data)
    body += struct.pack("<I", len(second)) + unique_bytes(second)
    (ret,) = struct.unpack("<I", call(sock, 2, body))
    if ret != 0:
        fail("StartAction returned %d" % ret)

    capacity = 4123
    reply = call(sock, 5, struct.pack("<III", index, 0, capacity))
    out_length, count = struct.unpack_from("<II", reply, 0)
    record = reply[8 : 8 + count]
    (ret,) = struct.unpack_from("<I", reply, 8 + count)
    if ret != 0 or count != out_length or len(reply) != 12 + count:
        fail("GetStatus reply malformed or failed: ret %d, length %d, count %d" % (ret, out_length, count))
    words = struct.unpack_from("<8I", record, 0)
    expected = (250000, 1, 42, len(data), 1, len(second), 1, len("/echo/path"))
    if words != expected:
        fail("echoed words %s, expected %s" % (words, expected))
    if record[32:] != "/echo/path".encode("utf-16-le") + data + second:
        fail("echoed path and blocks differ")

    (ret,) = struct.unpack("<I", call(sock, 1, struct.pack("<I", index)))
    if ret != 0:
        fail("Disconnect returned %d" % ret)

    sock.sendall(request(8, b"", one_way=True))
    try:
        code = server.wait(GUARD_S)
    except subprocess.TimeoutExpired:
        server.kill()
        fail("the server did not end after Shutdown")
    if code != 0:
        fail("the server exited %d" % code)
    if server.stdout.read():
        fail("the server wrote to stdout")
    if os.path.exists(endpoint):
        fail("the socket is left behind")

    with open(os.path.join(root, "plain.journal")) as f:
        journal = f.read().split("\n")
    for line in ("Startup", "Connect 0 -> %d" % index, "Action %d" % ECHO_ACTION, "Disconnect %d" % index, "Cleanup"):
        if line not in journal:
            fail("journal lacks %r: %s" % (line, journal))
    shutil.rmtree(root, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
