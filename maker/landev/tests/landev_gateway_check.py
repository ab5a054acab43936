"""simlandev seen from outside: hand-written LAN messages in both byte orders, python-can as the peer.

Run by ctest with Debian's /usr/bin/python3. For each byte order a device is started with its bus
served through the socketcand gateway; this script speaks the transport's framing by hand over TCP,
connects a raw CAN channel and writes two frames with a hand-written write message, and python-can
must see both frames on the bus. A cut-off write is logged as an error and answered with nothing; the
device ends cleanly on SIGTERM and removes its announcement file."""
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

import can

KIND_HELLO, KIND_ALIVE, KIND_LAN = 1, 2, 3

CASES = {
    # connect raw CAN 1 (0x9000), 29-bit identifiers, 250 kbit/s; its answer: status 0, channel 1;
    # write on channel 1: 0x18EF1C30 with 01 02 03 04 and with AA BB; its answer: status 0, 2 sent.
    "little": {
        "address": "127.0.0.10",
        "connect": "03 00 01 00  00 90 00 00  00 01 00 00  90 D0 03 00",
        "connected": "03 80 01 00  00 00 00 00  00 00 00 00  01 00 00 00",
        "write": "06 00 01 00  01 00 00 00  00 00 00 00  02 00 00 00"
                 "  20 00 00 00  00 90 00 00  00 00 00 00  00 01 00 00  00 00 00 00  08 00 00 00  00 00 00 00"
                 "  18 EF 1C 30  01 02 03 04"
                 "  1E 00 00 00  00 90 00 00  00 00 00 00  00 01 00 00  00 00 00 00  06 00 00 00  00 00 00 00"
                 "  18 EF 1C 30  AA BB",
        "written": "06 80 01 00  01 00 00 00  00 00 00 00  00 00 00 00  02 00 00 00",
        "frames": [(0x18EF1C30, bytes([1, 2, 3, 4])), (0x18EF1C30, bytes([0xAA, 0xBB]))],
    },
    "big": {
        "address": "127.0.0.11",
        "connect": "00 03 00 01  00 00 90 00  00 00 01 00  00 03 D0 90",
        "connected": "80 03 00 01  00 00 00 00  00 00 00 00  00 00 00 01",
        "write": "00 06 00 01  00 00 00 01  00 00 00 00  00 00 00 02"
                 "  00 00 00 20  00 00 90 00  00 00 00 00  00 00 01 00  00 00 00 00  00 00 00 08  00 00 00 00"
                 "  18 EF 1C 31  05 06 07 08"
                 "  00 00 00 1E  00 00 90 00  00 00 00 00  00 00 01 00  00 00 00 00  00 00 00 06  00 00 00 00"
                 "  18 EF 1C 31  CC DD",
        "written": "80 06 00 01  00 00 00 01  00 00 00 00  00 00 00 00  00 00 00 02",
        "frames": [(0x18EF1C31, bytes([5, 6, 7, 8])), (0x18EF1C31, bytes([0xCC, 0xDD]))],
    },
}
CUT_OFF_WRITE = "06 00 01 00  01 00 00 00  00 00 00 00  01 00 00 00  20 00 00 00"


def hexbytes(text):
    return bytes(int(word, 16) for word in text.split())


def frame(kind, payload):
    return struct.pack("<IB", len(payload), kind) + payload


class Stream:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def next(self, kinds, seconds=10):
        deadline = time.monotonic() + seconds
        while True:
            if len(self.buffer) >= 5:
                length, kind = struct.unpack_from("<IB", self.buffer)
                if len(self.buffer) >= 5 + length:
                    payload = self.buffer[5:5 + length]
                    self.buffer = self.buffer[5 + length:]
                    if kind in kinds:
                        return kind, payload
                    continue
            left = deadline - time.monotonic()
            assert left > 0, "nothing of kinds %s arrived" % (kinds,)
            ready, _, _ = select.select([self.sock], [], [], left)
            if ready:
                chunk = self.sock.recv(65536)
                assert chunk, "the device closed the connection"
                self.buffer += chunk


def receive_frames(bus, wanted, seconds):
    deadline = time.monotonic() + seconds
    seen = []
    ids = {i for i, _ in wanted}
    while time.monotonic() < deadline and len(seen) < len(wanted):
        message = bus.recv(0.2)
        if message is not None and message.is_extended_id and message.arbitration_id in ids:
            seen.append((message.arbitration_id, bytes(message.data)))
    return seen


def check(simlandev, order, case, root):
    log = os.path.join(root, "device-%s.log" % order)
    env = dict(os.environ, JOV_ROOT=root)
    process = subprocess.Popen([simlandev, "--address", case["address"], "--port", "0", "--gateway", "0",
                                "--byte-order", order, "--log", log],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        gateway_line = process.stderr.readline()
        assert "127.0.0.1:" in gateway_line, gateway_line
        gateway_port = int(gateway_line.split("127.0.0.1:")[1].split()[0])
        device_line = process.stdout.readline()
        assert case["address"] + ":" in device_line, device_line
        device_port = int(device_line.split(case["address"] + ":")[1].split()[0])

        bus = can.Bus(interface="socketcand", host="127.0.0.1", port=gateway_port, channel="simcan0")
        try:
            sock = socket.create_connection((case["address"], device_port), timeout=10)
            stream = Stream(sock)
            kind, hello = stream.next({KIND_HELLO})
            version, users, motorola = struct.unpack_from("<IIB", hello)
            assert version == 0x00010706 and users == 1 and motorola == (order == "big"), (hex(version), users, motorola)

            sock.sendall(frame(KIND_LAN, hexbytes(case["connect"])))
            assert stream.next({KIND_LAN})[1] == hexbytes(case["connected"])

            time.sleep(0.3)  # the gateway holds frames back for a moment after raw mode starts
            sock.sendall(frame(KIND_LAN, hexbytes(case["write"])))
            assert stream.next({KIND_LAN})[1] == hexbytes(case["written"])
            seen = receive_frames(bus, case["frames"], 10)
            assert seen == case["frames"], seen

            sock.sendall(frame(KIND_LAN, hexbytes(CUT_OFF_WRITE)))
            sock.sendall(frame(KIND_LAN, hexbytes(case["connect"])))  # the connection still serves
            answer = stream.next({KIND_LAN})[1]
            assert answer[:4] == hexbytes(case["connected"])[:4], answer.hex()
            sock.close()
        finally:
            bus.shutdown()
    finally:
        process.send_signal(signal.SIGTERM)
        status = process.wait(timeout=20)
    assert status == 0, status
    assert not os.path.exists(os.path.join(root, "landev", case["address"])), "announcement left behind"
    with open(log) as f:
        text = f.read()
    assert "error" in text and "malformed" in text, text


def main(simlandev):
    for order, case in CASES.items():
        with tempfile.TemporaryDirectory(prefix="landev-") as root:
            check(simlandev, order, case, root)
            print("byte order %s: frames on the bus" % order)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
