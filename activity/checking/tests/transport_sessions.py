#!/usr/bin/python3
"""Writes candump logs of ISO 11783-3 transport sessions with python-can, segmented here independently of
the C++ code: good and deliberately broken TP and ETP object-pool uploads from a working set (0x80) to a
virtual terminal (0x26), and whole uploads with address claims, statuses and the terminal's answer
for a replay on the simulated bus.

usage: transport_sessions.py OUTPUT_FOLDER
Prints the name of every log written.
"""
import os
import sys

import can

WS, VT = 0x80, 0x26
POOL_PGN = 0xE700
TP_CM, TP_DT, ETP_CM, ETP_DT = 0xEC00, 0xEB00, 0xC800, 0xC700
BASE = 1000.0  # seconds; small enough that %f keeps every microsecond


def can_id(priority, pgn, destination, source):
    pf = (pgn >> 8) & 0xFF
    ps = destination if pf < 0xF0 else pgn & 0xFF
    return (priority << 26) | ((pgn >> 16) & 3) << 24 | pf << 16 | ps << 8 | source


def pgn3(pgn):
    return [pgn & 0xFF, (pgn >> 8) & 0xFF, (pgn >> 16) & 0xFF]


class Session:
    """Frames of one session in bus order, each with its time in seconds."""

    def __init__(self, start=0.0, gap=0.0006):
        self.t = start
        self.gap = gap
        self.frames = []  # [time, id, data]

    def put(self, pgn, source, destination, data, priority=7):
        data = list(data) + [0xFF] * (8 - len(data))
        self.frames.append([self.t, can_id(priority, pgn, destination, source), data])
        self.t += self.gap


def payload(size):
    # object pool transfer: function 0x11, then a counting pattern
    return [0x11] + [(i * 7 + 3) & 0xFF for i in range(size - 1)]


def packets_of(data, number):
    chunk = data[(number - 1) * 7:number * 7]
    return chunk + [0xFF] * (7 - len(chunk))


def tp_session(size, window=16, start=0.0, ws=WS, max_per_cts=0xFF):
    s = Session(start)
    data = payload(size)
    total = (size + 6) // 7
    s.put(TP_CM, ws, VT, [16, size & 0xFF, size >> 8, total, max_per_cts] + pgn3(POOL_PGN))
    number = 1
    while number <= total:
        n = min(window, total - number + 1)
        s.put(TP_CM, VT, ws, [17, n, number, 0xFF, 0xFF] + pgn3(POOL_PGN))
        for _ in range(n):
            s.put(TP_DT, ws, VT, [number] + packets_of(data, number))
            number += 1
    s.put(TP_CM, VT, ws, [19, size & 0xFF, size >> 8, total, 0xFF] + pgn3(POOL_PGN))
    return s


def etp_session(size, window=255, start=0.0):
    s = Session(start)
    data = payload(size)
    total = (size + 6) // 7
    s.put(ETP_CM, WS, VT, [20] + list(size.to_bytes(4, "little")) + pgn3(POOL_PGN))
    number = 1
    while number <= total:
        n = min(window, total - number + 1)
        s.put(ETP_CM, VT, WS, [21, n] + list(number.to_bytes(3, "little")) + pgn3(POOL_PGN))
        s.put(ETP_CM, WS, VT, [22, n] + list((number - 1).to_bytes(3, "little")) + pgn3(POOL_PGN))
        for seq in range(1, n + 1):
            s.put(ETP_DT, WS, VT, [seq] + packets_of(data, number))
            number += 1
    s.put(ETP_CM, VT, WS, [23] + list(size.to_bytes(4, "little")) + pgn3(POOL_PGN))
    return s


def index_of(s, pgn, control, which=1):
    """Index of the which-th frame of that PGN whose first byte is `control` (None: any)."""
    seen = 0
    for i, (_, ident, data) in enumerate(s.frames):
        if (ident >> 8) & 0xFF00 == pgn and (control is None or data[0] == control):
            seen += 1
            if seen == which:
                return i
    raise ValueError("no such frame")


def delay_from(s, index, seconds):
    for f in s.frames[index:]:
        f[0] += seconds


def write(folder, name, frames):
    path = os.path.join(folder, name + ".log")
    with open(path, "w") as out:
        writer = can.CanutilsLogWriter(out, channel="can0")
        for t, ident, data in frames:
            writer.on_message_received(can.Message(timestamp=BASE + t, arbitration_id=ident, is_extended_id=True,
                                                   data=bytes(data), is_rx=True))
        writer.stop()
    print(name)


def checker_logs(folder):
    write(folder, "tp_good_20", tp_session(20).frames)
    write(folder, "tp_good_1785", tp_session(1785).frames)
    write(folder, "etp_good_2000", etp_session(2000).frames)
    write(folder, "etp_good_6000", etp_session(6000, window=16).frames)

    s = tp_session(100)
    s.frames[index_of(s, TP_DT, 4)][2][0] = 5
    write(folder, "tp_wrong_sequence", s.frames)

    s = tp_session(100)
    delay_from(s, index_of(s, TP_DT, 5), 0.26)  # a packet 260 ms after the one before it
    write(folder, "tp_late_packet", s.frames)

    s = tp_session(20)
    s.frames[index_of(s, TP_DT, 3)][2][7] = 0x00
    write(folder, "tp_bad_padding", s.frames)

    s = tp_session(100)
    cut = index_of(s, TP_DT, 4)
    s.frames = s.frames[:cut]
    s.t = s.frames[-1][0] + s.gap
    s.put(TP_CM, VT, WS, [255, 3, 0xFF, 0xFF, 0xFF] + pgn3(POOL_PGN))
    write(folder, "tp_abort", s.frames)

    s = tp_session(20)
    cts = index_of(s, TP_CM, 17)
    hold = [s.frames[cts][0], s.frames[cts][1], [17, 0, 1, 0xFF, 0xFF] + pgn3(POOL_PGN)]
    s.frames.insert(cts, hold)
    delay_from(s, cts + 1, 1.1)  # the next CTS 1.1 s after the hold
    write(folder, "tp_cts_hold_past", s.frames)

    s = etp_session(2000)
    dpo = index_of(s, ETP_CM, 22, 2)
    s.frames[dpo][2][2] = (s.frames[dpo][2][2] + 1) & 0xFF
    write(folder, "etp_dpo_offset", s.frames)

    s = etp_session(2000)
    del s.frames[index_of(s, ETP_CM, 22, 2)]
    write(folder, "etp_skipped_dpo", s.frames)

    s = etp_session(1785)
    write(folder, "etp_rts_1785", s.frames)

    s = etp_session(2000)
    s.frames[index_of(s, ETP_DT, None, 286)][2][7] = 0x00
    write(folder, "etp_bad_padding", s.frames)


def name_bytes(name):
    return list(name.to_bytes(8, "little"))


def upload_replay(folder, name, ws, upload):
    """A terminal and a working set from their claims to the terminal's End of Object Pool response, around
    an upload that starts at 1.370 s."""
    frames = []

    def at(t, pgn, source, destination, data, priority=6):
        data = list(data) + [0xFF] * (8 - len(data))
        frames.append([t, can_id(priority, pgn, destination, source), data])

    at(0.000, 0xEE00, VT, 0xFF, name_bytes(0xA0001D0000A01003))
    at(0.010, 0xEE00, ws, 0xFF, name_bytes(0xA000820000A01001))
    # The working set learns the terminal from its first status and links to it with its first maintenance
    # message; it asks for memory and uploads after the next status, as a working set that waits to see
    # the terminal answer its maintenance would.
    for k in range(6):
        at(0.300 + k, 0xE600, VT, 0xFF, [0xFE, ws if k else 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00])
        at(0.400 + k, 0xE700, ws, VT, [0xFF, 1 if k == 0 else 0, 4])
    size = upload.frames[0][2][1] | upload.frames[0][2][2] << 8
    at(1.350, 0xE700, ws, VT, [0xC0, 0xFF] + list(size.to_bytes(4, "little")))
    at(1.360, 0xE600, VT, ws, [0xC0, 4, 0])
    frames.extend(upload.frames)
    end = upload.t
    at(end + 0.005, 0xE700, ws, VT, [0x12])
    at(end + 0.305, 0xE600, VT, ws, [0x12, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0])
    frames.sort(key=lambda f: f[0])
    write(folder, name, frames)


def repeated_request_upload(start):
    """A working set at 0x92 that sends its request to send twice, 0.5 ms apart, while the terminal holds the
    connection; the terminal's CTS with packets comes 700 ms after its first hold."""
    s = tp_session(1624, window=16, start=start, ws=0x92, max_per_cts=16)
    rts = s.frames[0]
    hold = [17, 0, 1, 0xFF, 0xFF] + pgn3(POOL_PGN)
    cts_id = s.frames[1][1]
    s.frames[1:1] = [[start + 0.0003, cts_id, list(hold)], [start + 0.0005, rts[1], list(rts[2])],
                     [start + 0.0008, cts_id, list(hold)]]
    delay_from(s, 4, 0.700)
    s.t += 0.700
    return s


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    checker_logs(folder)
    upload_replay(folder, "upload_replay", WS, tp_session(999, start=1.370))
    upload_replay(folder, "repeated_request_replay", 0x92, repeated_request_upload(start=1.370))
    return 0


if __name__ == "__main__":
    sys.exit(main())
