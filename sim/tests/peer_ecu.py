"""An outside ECU on a simulated bus, for tests: python-can (Debian's, run by /usr/bin/python3) joins a
socketcand gateway on loopback (jov-simbus, or a pass-thru library served with JOV_J2534_GATEWAY) and
behaves as one ISO 11783 control function of its own:

- claims its preferred address with its NAME (Address Claimed, PGN 0xEE00) and defends it; a lower
  NAME on the same address takes it (a self-configurable NAME moves on to a free address in 128-247,
  any other sends Cannot Claim and ends with status 1);
- answers a Request (PGN 0xEA00) for Address Claimed sent to it or to all;
- answers a Request for software identification (PGN 0xFEDA) sent to it with the software text, by a
  TP connection to the requester (RTS, packets as each CTS allows, end-of-message acknowledgement),
  and one sent to all by BAM; eight bytes or fewer go in one frame;
- refuses every other Request sent to it with a NACK (PGN 0xE800 to all: control 1, group function
  0xFF, 0xFF 0xFF, the requester's address, the requested PGN lowest byte first); Requests to all it
  does not serve go unanswered.

It prints one line per action on standard output ("peer_ecu: ..."), runs for --duration seconds (or
until SIGTERM or SIGINT) and exits 0; 1 when it cannot join the bus or loses its address for good;
2 on wrong usage. Only 127.0.0.0/8 hosts are accepted.

    /usr/bin/python3 peer_ecu.py --port PORT [--host 127.0.0.1] [--channel simcan0]
        [--name 0xA00C810000000ABC] [--address 0x90] [--software '\\x01PEER-ECU 1.0.4*']
        [--max-packets 255] [--duration 30]

--software takes Python escapes (\\xNN); --max-packets is the largest CTS window the RTS offers."""
import argparse
import codecs
import ipaddress
import signal
import socket
import sys
import time

import can

GLOBAL = 0xFF
NULL = 0xFE
PGN_ACK = 0xE800
PGN_REQUEST = 0xEA00
PGN_TP_DT = 0xEB00
PGN_TP_CM = 0xEC00
PGN_ADDRESS_CLAIMED = 0xEE00
PGN_SOFTWARE_ID = 0xFEDA

RTS, CTS, EOMA, BAM, ABORT = 16, 17, 19, 32, 255
ABORT_TIMEOUT = 3
NACK = 1

CLAIM_WAIT_S = 0.25        # contention window after a claim
T3_S = 1.25                # sender: from RTS or the last packet of a window to CTS or EoMA
T4_S = 1.05                # sender: from CTS(0) to the next CTS
BAM_INTERVAL_S = 0.05
TP_MAX_BYTES = 1785
MAX_DURATION_S = 600.0
TICK_S = 0.02
CONNECT_TIMEOUT_S = 5.0
SELF_CONFIGURABLE = 1 << 63


def log(text):
    print("peer_ecu: " + text, flush=True)


def can_id(priority, pgn, source, destination=GLOBAL):
    if ((pgn >> 8) & 0xFF) < 0xF0:
        pgn = (pgn & 0x3FF00) | destination
    return (priority << 26) | (pgn << 8) | source


def parse_id(arbitration_id):
    """(pgn, source, destination); destination 255 for PDU2 groups."""
    pf = (arbitration_id >> 16) & 0xFF
    ps = (arbitration_id >> 8) & 0xFF
    pgn = (arbitration_id >> 8) & 0x3FF00
    if pf >= 0xF0:
        return pgn | ps, arbitration_id & 0xFF, GLOBAL
    return pgn, arbitration_id & 0xFF, ps


def pgn_bytes(pgn):
    return [pgn & 0xFF, (pgn >> 8) & 0xFF, (pgn >> 16) & 0xFF]


class TpSession:
    """A connection-mode transfer to one requester: waiting for CTS, held by CTS(0), or waiting for EoMA."""

    def __init__(self, peer, payload, pgn):
        self.peer = peer
        self.payload = payload
        self.pgn = pgn
        self.packets = (len(payload) + 6) // 7
        self.state = "wait-cts"
        self.deadline = time.monotonic() + T3_S


class PeerEcu:
    def __init__(self, bus, name, address, software, max_packets):
        self.bus = bus
        self.name = name
        self.address = address
        self.software = software
        self.max_packets = max_packets
        self.state = "claiming"        # claiming, claimed, lost
        self.claim_deadline = 0.0
        self.claims = {}               # address -> NAME heard on the bus
        self.sessions = {}             # requester -> TpSession
        self.timers = []               # (due, action)
        self.failed = False

    # --- sending ---

    def send(self, priority, pgn, destination, data, source=None):
        source = self.address if source is None else source
        self.bus.send(can.Message(arbitration_id=can_id(priority, pgn, source, destination), data=bytes(data),
                                  is_extended_id=True))

    def send_claim(self):
        self.send(6, PGN_ADDRESS_CLAIMED, GLOBAL, self.name.to_bytes(8, "little"))

    def claim(self, address):
        self.address = address
        self.state = "claiming"
        self.claim_deadline = time.monotonic() + CLAIM_WAIT_S
        self.send_claim()
        log("address claim 0x%02X NAME 0x%016X" % (address, self.name))

    # --- address claim ---

    def on_claim(self, source, data):
        if len(data) < 8:
            return
        other = int.from_bytes(bytes(data[:8]), "little")
        if source != NULL:
            self.claims[source] = other
        if self.state == "lost" or source != self.address or other == self.name:
            return
        if self.name < other:
            self.send_claim()
            log("defended 0x%02X against NAME 0x%016X" % (self.address, other))
            return
        log("lost 0x%02X to NAME 0x%016X" % (self.address, other))
        self.sessions.clear()
        if self.name & SELF_CONFIGURABLE:
            for candidate in list(range(128, 248)):
                if candidate not in self.claims and candidate != self.address:
                    self.claim(candidate)
                    return
        self.state = "lost"
        self.send(6, PGN_ADDRESS_CLAIMED, GLOBAL, self.name.to_bytes(8, "little"), source=NULL)
        log("cannot claim an address")
        self.failed = True

    # --- requests ---

    def on_request(self, source, destination, data):
        if len(data) < 3 or destination not in (self.address, GLOBAL) or self.state == "lost":
            return
        pgn = data[0] | (data[1] << 8) | (data[2] << 16)
        to_me = destination == self.address
        what = "request 0x%04X from 0x%02X to 0x%02X" % (pgn, source, destination)
        if pgn == PGN_ADDRESS_CLAIMED:
            self.send_claim()
            log(what + ": address claimed")
            return
        if self.state != "claimed":
            return
        if pgn == PGN_SOFTWARE_ID:
            self.send_software(source, to_me, what)
        elif to_me:
            self.send(6, PGN_ACK, GLOBAL, [NACK, 0xFF, 0xFF, 0xFF, source] + pgn_bytes(pgn))
            log(what + ": NACK")

    def send_software(self, requester, to_me, what):
        payload = self.software
        if len(payload) <= 8:
            self.send(6, PGN_SOFTWARE_ID, GLOBAL, payload)
            log(what + ": %d bytes in one frame" % len(payload))
            return
        size = len(payload)
        packets = (size + 6) // 7
        if not to_me or requester in (NULL, GLOBAL):
            self.send(7, PGN_TP_CM, GLOBAL, [BAM, size & 0xFF, size >> 8, packets, 0xFF] + pgn_bytes(PGN_SOFTWARE_ID))
            log(what + ": BAM %d bytes in %d packets" % (size, packets))
            for n in range(1, packets + 1):
                self.at(time.monotonic() + n * BAM_INTERVAL_S, lambda n=n: self.send_packet(payload, n, GLOBAL))
            return
        if requester in self.sessions:
            log(what + ": ignored, a transfer to 0x%02X is running" % requester)
            return
        self.sessions[requester] = TpSession(requester, payload, PGN_SOFTWARE_ID)
        self.send(7, PGN_TP_CM, requester,
                  [RTS, size & 0xFF, size >> 8, packets, self.max_packets] + pgn_bytes(PGN_SOFTWARE_ID))
        log(what + ": RTS %d bytes in %d packets" % (size, packets))

    def send_packet(self, payload, n, destination):
        chunk = list(payload[(n - 1) * 7:n * 7])
        self.send(7, PGN_TP_DT, destination, [n] + chunk + [0xFF] * (7 - len(chunk)))

    # --- transport protocol, this side sending ---

    def on_connection_management(self, source, destination, data):
        if destination != self.address or len(data) < 8 or source not in self.sessions:
            return
        session = self.sessions[source]
        pgn = data[5] | (data[6] << 8) | (data[7] << 16)
        if pgn != session.pgn:
            return
        control = data[0]
        if control == CTS:
            count, first = data[1], data[2]
            if count == 0:
                session.state = "held"
                session.deadline = time.monotonic() + T4_S
                log("CTS from 0x%02X: hold" % source)
                return
            if first < 1 or first > session.packets:
                self.abort(session, 250, "CTS from 0x%02X asks for packet %d" % (source, first))
                return
            last = min(session.packets, first + min(count, self.max_packets) - 1)
            log("CTS from 0x%02X: %d packets from %d" % (source, count, first))
            for n in range(first, last + 1):
                self.send_packet(session.payload, n, source)
            log("TP.DT %d-%d to 0x%02X" % (first, last, source))
            session.state = "wait-eoma" if last == session.packets else "wait-cts"
            session.deadline = time.monotonic() + T3_S
        elif control == EOMA:
            del self.sessions[source]
            log("end of message acknowledged by 0x%02X" % source)
        elif control == ABORT:
            del self.sessions[source]
            log("transfer aborted by 0x%02X, reason %d" % (source, data[1]))

    def abort(self, session, reason, text):
        self.send(7, PGN_TP_CM, session.peer, [ABORT, reason, 0xFF, 0xFF, 0xFF] + pgn_bytes(session.pgn))
        self.sessions.pop(session.peer, None)
        log(text + ": abort")

    # --- the loop ---

    def at(self, due, action):
        self.timers.append((due, action))

    def on_frame(self, message):
        if not message.is_extended_id:
            return
        pgn, source, destination = parse_id(message.arbitration_id)
        if pgn == PGN_ADDRESS_CLAIMED:
            self.on_claim(source, message.data)
        elif pgn == PGN_REQUEST:
            self.on_request(source, destination, message.data)
        elif pgn == PGN_TP_CM:
            self.on_connection_management(source, destination, message.data)

    def tick(self):
        now = time.monotonic()
        if self.state == "claiming" and now >= self.claim_deadline:
            self.state = "claimed"
            log("claimed 0x%02X" % self.address)
        for session in list(self.sessions.values()):
            if now >= session.deadline:
                self.abort(session, ABORT_TIMEOUT, "no answer from 0x%02X in %s" % (session.peer, session.state))
        due = [t for t in self.timers if t[0] <= now]
        self.timers = [t for t in self.timers if t[0] > now]
        for _, action in sorted(due, key=lambda t: t[0]):
            action()

    def run(self, address, seconds, stop):
        end = time.monotonic() + seconds
        self.claim(address)
        while not stop() and not self.failed and time.monotonic() < end:
            message = self.bus.recv(TICK_S)
            if message is not None:
                self.on_frame(message)
            self.tick()


def number(text, high):
    value = int(text, 0)
    if not 0 <= value <= high:
        raise argparse.ArgumentTypeError("%s is not in 0 to %d" % (text, high))
    return value


def arguments(argv):
    parser = argparse.ArgumentParser(prog="peer_ecu.py", description="An outside ECU on a simulated bus (tests).")
    parser.add_argument("--host", default="127.0.0.1", help="gateway host, loopback only (default 127.0.0.1)")
    parser.add_argument("--port", required=True, type=lambda t: number(t, 65535), help="gateway TCP port")
    parser.add_argument("--channel", default="simcan0", help="channel to open (default simcan0)")
    parser.add_argument("--name", default="0xA00C810000000ABC", type=lambda t: number(t, 2 ** 64 - 1),
                        help="ISO 11783 NAME, 64 bits (default 0xA00C810000000ABC)")
    parser.add_argument("--address", default="0x90", type=lambda t: number(t, 253), help="preferred address (default 0x90)")
    parser.add_argument("--software", default="\\x01PEER-ECU 1.0.4*",
                        help="software identification, Python escapes allowed (default '\\x01PEER-ECU 1.0.4*')")
    parser.add_argument("--max-packets", default="255", type=lambda t: number(t, 255),
                        help="largest CTS window offered in the RTS, 1-255 (255: no limit)")
    parser.add_argument("--duration", default="30", type=float, help="seconds to run, at most 600 (default 30)")
    args = parser.parse_args(argv)
    try:
        if not ipaddress.ip_address(args.host).is_loopback:
            parser.error("--host %s is not a loopback address" % args.host)
    except ValueError:
        parser.error("--host must be a numeric loopback address")
    try:
        args.software = codecs.escape_decode(args.software.encode("utf-8"))[0]
    except ValueError as e:
        parser.error("--software: %s" % e)
    if not 1 <= len(args.software) <= TP_MAX_BYTES:
        parser.error("--software must give 1 to %d bytes" % TP_MAX_BYTES)
    if args.max_packets == 0:
        parser.error("--max-packets must be 1 to 255")
    if not 0 < args.duration <= MAX_DURATION_S:
        parser.error("--duration must be above 0 and at most %d" % MAX_DURATION_S)
    if not args.channel or any(c in args.channel for c in " <>"):
        parser.error("--channel must be one word")
    return args


def main(argv):
    args = arguments(argv)
    started = time.monotonic()
    stopping = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda number, frame: stopping.append(number))
    # python-can retries a refused connection for ten seconds without pause: ask once first.
    try:
        socket.create_connection((args.host, args.port), timeout=CONNECT_TIMEOUT_S).close()
    except OSError as e:
        log("cannot reach %s:%d: %s" % (args.host, args.port, e))
        return 1
    try:
        bus = can.Bus(interface="socketcand", host=args.host, port=args.port, channel=args.channel)
    except (OSError, can.CanError) as e:
        log("cannot join %s:%d channel %s: %s" % (args.host, args.port, args.channel, e))
        return 1
    log("joined %s:%d channel %s" % (args.host, args.port, args.channel))
    ecu = PeerEcu(bus, args.name, args.address, args.software, args.max_packets)
    try:
        ecu.run(args.address, args.duration, lambda: bool(stopping))
    except (OSError, can.CanError) as e:
        log("bus connection lost: %s" % e)
        ecu.failed = True
    finally:
        bus.shutdown()
    log("%s after %.1f s" % ("stopped" if stopping else "failed" if ecu.failed else "done", time.monotonic() - started))
    return 1 if ecu.failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
