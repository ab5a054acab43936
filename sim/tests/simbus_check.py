"""jov-simbus seen from outside, with python-can as the independent peer.

Run by ctest with Debian's /usr/bin/python3. python-can joins the default scenario through the
socketcand gateway, receives the frames of its control functions, asks every one of them to claim
again, and asks the tractor ECU for time and date (one frame) and for its software identification (a
BAM transfer, reassembled here). Then python-can's candump log reader reads jov-simbus's --log output,
and the command line answers wrong usage with exit status 2."""
import os
import signal
import subprocess
import sys
import time

import can

GLOBAL = 0xFF
TOOL = 0x1C
TECU = 0xF0


def can_id(priority, pgn, source, destination=GLOBAL):
    if ((pgn >> 8) & 0xFF) < 0xF0:
        pgn = (pgn & 0x3FF00) | destination
    return (priority << 26) | (pgn << 8) | source


def receive_until(bus, seconds, done):
    deadline = time.monotonic() + seconds
    frames = []
    while time.monotonic() < deadline:
        message = bus.recv(0.2)
        if message is None:
            continue
        frames.append(message)
        if done(frames):
            break
    return frames


def main(simbus):
    process = subprocess.Popen([simbus, "--port", "0", "--time", "60"], stderr=subprocess.PIPE, text=True)
    try:
        line = process.stderr.readline()
        assert "127.0.0.1:" in line, line
        port = int(line.split("127.0.0.1:")[1].split()[0])
        bus = can.Bus(interface="socketcand", host="127.0.0.1", port=port, channel="simcan0")
        try:
            # Frames of the simulated nodes arrive: the tractor's speed ten times a second.
            frames = receive_until(bus, 5, lambda f: sum(m.arbitration_id == 0x0CFE48F0 for m in f) >= 5)
            assert sum(m.arbitration_id == 0x0CFE48F0 for m in frames) >= 5, "no wheel-based speed from the tractor"

            # Every control function claims again on request; the claims carry their NAMEs.
            bus.send(can.Message(arbitration_id=can_id(6, 0xEA00, 0xFE), data=[0x00, 0xEE, 0x00], is_extended_id=True))
            claims = {}

            def all_claimed(f):
                for m in f:
                    if (m.arbitration_id & 0x03FFFF00) == 0x00EEFF00:
                        claims[m.arbitration_id & 0xFF] = bytes(m.data)
                return len(claims) >= 6

            receive_until(bus, 5, all_claimed)
            assert set(claims) >= {0xF0, 0x26, 0xF7, 0xF8, 0x80, 0x81}, sorted(claims)

            # Time and date from the tractor ECU, asked for by this peer alone.
            bus.send(can.Message(arbitration_id=can_id(6, 0xEA00, TOOL, TECU), data=[0xE6, 0xFE, 0x00], is_extended_id=True))
            frames = receive_until(bus, 5, lambda f: any(m.arbitration_id == 0x18FEE6F0 for m in f))
            answer = [m for m in frames if m.arbitration_id == 0x18FEE6F0]
            assert answer and len(answer[0].data) == 8, "no time and date"

            # Software identification asked of all: the tractor's answer comes by BAM.
            bus.send(can.Message(arbitration_id=can_id(6, 0xEA00, TOOL), data=[0xDA, 0xFE, 0x00], is_extended_id=True))
            announce = None
            packets = {}

            def bam_done(f):
                nonlocal announce
                for m in f:
                    if m.arbitration_id == can_id(7, 0xEC00, TECU) and m.data[0] == 32 and m.data[5:8] == bytearray([0xDA, 0xFE, 0]):
                        announce = m
                    if m.arbitration_id == can_id(7, 0xEB00, TECU) and announce is not None:
                        packets[m.data[0]] = bytes(m.data[1:])
                return announce is not None and len(packets) == announce.data[3]

            receive_until(bus, 5, bam_done)
            assert announce is not None, "no BAM from the tractor"
            size = announce.data[1] | (announce.data[2] << 8)
            payload = b"".join(packets[i] for i in sorted(packets))[:size]
            assert payload.startswith(b"\x02TECU ") and payload.endswith(b"*"), payload
        finally:
            bus.shutdown()
    finally:
        process.send_signal(signal.SIGTERM)
        rc = process.wait(timeout=10)
    assert rc == 0, "jov-simbus ended with %d" % rc
    print("python-can joined the simulated bus: ok")


def check_log_and_usage(simbus):
    run = subprocess.run([simbus, "-l", "-t", "2"], capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "jov-simbus-%d.log" % os.getpid())
    with open(path, "w") as f:
        f.write(run.stdout)
    try:
        messages = list(can.CanutilsLogReader(path))
    finally:
        os.remove(path)
    assert len(messages) == len(lines) > 20, (len(messages), len(lines))
    claims = {m.arbitration_id for m in messages if (m.arbitration_id & 0x03FFFF00) == 0x00EEFF00}
    assert {0x18EEFFF0, 0x18EEFF26} <= claims, claims
    assert all(m.is_extended_id for m in messages)
    stamps = [m.timestamp for m in messages]
    assert stamps == sorted(stamps), "time stamps out of order"

    for args, status in ((["--help"], 0), (["--bogus"], 2), (["-p", "70000"], 2), (["extra"], 2),
                         (["-s", "/nonexistent/scenario.json"], 1)):
        run = subprocess.run([simbus] + args, capture_output=True, text=True, timeout=30)
        assert run.returncode == status, (args, run.returncode, run.stderr)
    print("jov-simbus log and command line: ok")


if __name__ == "__main__":
    main(sys.argv[1])
    check_log_and_usage(sys.argv[1])
