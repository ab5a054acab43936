#!/usr/bin/python3
"""Reference for the trace writer benchmark: python-can's ASCWriter writing the same frames
(29-bit identifiers, eight data bytes, 131 us apart). Prints the frames written per second, counting
only the writer's time: the messages are made in untimed chunks."""
import sys
import time

import can

frames = int(sys.argv[1])
path = sys.argv[2]
CHUNK = 10000

writer = can.ASCWriter(path)
spent = 0.0
for first in range(0, frames, CHUNK):
    chunk = []
    for i in range(first, min(frames, first + CHUNK)):
        data = bytes(((i >> (8 * (b % 4))) & 0xFF) for b in range(8))
        chunk.append(can.Message(timestamp=i * 131e-6, arbitration_id=0x18FF0000 | (i & 0xFFFF),
                                 is_extended_id=True, data=data, channel=0))
    start = time.perf_counter()
    for message in chunk:
        writer.on_message_received(message)
    spent += time.perf_counter() - start
start = time.perf_counter()
writer.stop()
spent += time.perf_counter() - start
print("%.0f" % (frames / spent))
