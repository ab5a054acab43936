#!/usr/bin/python3
"""Reads an .asc trace with python-can's ASCReader and prints one line per frame:
<timestamp> <arbitration id hex> <extended 0|1> <rx 0|1> <data hex or ->
"""
import sys

import can

with can.ASCReader(sys.argv[1]) as reader:
    for msg in reader:
        if msg.is_error_frame or msg.is_remote_frame:
            continue
        data = bytes(msg.data).hex() or "-"
        print(f"{msg.timestamp:.6f} {msg.arbitration_id:x} {int(msg.is_extended_id)} {int(msg.is_rx)} {data}")
