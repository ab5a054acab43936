#!/usr/bin/python3
"""A network check of the built-in simulated network as the main-job script runs it (jov-host --check),
judged from outside: the order of the check's own status codes, the result archive with unzip, zipinfo
and zlib, the data set with xmllint (schema and XPath) and the CAN trace with python-can's ASCReader.

    /usr/bin/python3 check_default_network.py JOV_HOST SCENARIO_JSON LENIENT_XSD
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import zipfile
import zlib

import can

# The codes the check posts itself; the observer's events (84, 496..., 512, 544, 560...) come in between.
CHECK_CODES = {1, 2, 16, 17, 18, 19, 20, 26, 28, 30, 32, 33, 34, 35, 48, 63, 80, 82, 83, 85, 86, 87, 88, 94, 95,
               96, 98, 99, 101, 102, 106, 107, 127, 256, 257, 288, 289, 624}
# Start steps, boot-up (its own periodic repeats of 80, a VT busy report or the time base's end), claim,
# the claim wait with its repeats, the end of the requests, the observation's progress, stop and finish.
CHECK_ORDER = re.compile(r"^16 17 18 32 35 34 33 48 (80 )+((8[3-8]|95) )*82 96 19 20 (102 )+(99|101) (106 )+"
                         r"288 289 256 257$")
STATUS_LINE = re.compile(r"^status code=(\d+) progress=(-?\d+) extra=(-?\d+) text=")
PGN_ADDRESS_CLAIMED = 0xEE00
PF_REQUEST = 0xEA
PGN_SOFTWARE_ID = 0xFEDA
INTERFACE_SERIAL = "4A4F56013A7F"

failures = []


def expect(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, file=sys.stderr)
    return condition


def sim_env(work, namespace):
    """The environment of a check on the built-in simulated network, with its own state root in work."""
    env = dict(os.environ, JOV_ROOT=os.path.join(work, "root"), JOV_NS=namespace, TMPDIR=work,
               JOV_J2534_BACKEND="sim")
    for variable in ("JOV_J2534_SCENARIO", "JOV_J2534_GATEWAY"):
        env.pop(variable, None)
    os.makedirs(env["JOV_ROOT"])
    return env


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


def name_of(fields):
    """The 64-bit ISO 11783 NAME of a scenario entry's field object."""
    return ((int(fields["selfConfigurableAddress"]) << 63) | (fields["industryGroup"] << 60) |
            (fields["deviceClassInstance"] << 56) | (fields["deviceClass"] << 49) | (fields["function"] << 40) |
            (fields["functionInstance"] << 35) | (fields["ecuInstance"] << 32) |
            (fields["manufacturerCode"] << 21) | fields["identityNumber"])


def xpath(xml, expression):
    result = run(["xmllint", "--xpath", expression, xml])
    return result.stdout.strip()


def check_codes(stdout):
    codes = [int(m.group(1)) for m in map(STATUS_LINE.match, stdout.splitlines()) if m]
    own = " ".join(str(c) for c in codes if c in CHECK_CODES)
    expect(CHECK_ORDER.match(own), "the check's codes in order, got: " + own)


def check_archive(zip_path, work):
    base = os.path.splitext(os.path.basename(zip_path))[0]
    expect(run(["unzip", "-t", zip_path]).returncode == 0, "unzip -t passes")
    names = run(["zipinfo", "-1", zip_path]).stdout.split()
    expect(names == [base + ".asc", base + ".xml", "Checksum.crc"], "entries in order, got %s" % names)
    with zipfile.ZipFile(zip_path) as archive:
        text = archive.read("Checksum.crc")
        lines = text.split(b"\r\n")
        expect(lines[-1] == b"" and len(lines) == 4, "three checksum lines, each ended by CR LF")
        offset = 0
        for line in lines[:-1]:
            name, _, value = line.decode("utf-8").partition("    0x")
            data = text[:offset] if name == "Checksum.crc" else archive.read(name)
            expect(value == "%x" % zlib.crc32(data), "CRC line of %s: %s" % (name, value))
            offset += len(line) + 2
        for entry in (base + ".asc", base + ".xml"):
            archive.extract(entry, work)
    return os.path.join(work, base + ".xml"), os.path.join(work, base + ".asc")


def check_data_set(xml, xsd, scenario):
    lint = run(["xmllint", "--noout", "--schema", xsd, xml])
    expect(lint.returncode == 0, "the data set passes the lenient schema: " + lint.stderr)
    cf = "//*[local-name()='ControlFunction']"
    expect(xpath(xml, "count(%s)" % cf) == str(len(scenario["controlFunctions"])), "one entry per control function")
    for spec in scenario["controlFunctions"]:
        name = spec["name"]
        part5 = "*[local-name()='ISO11783Part5']"
        field = lambda element: "%s/*[local-name()='ISO11783Name']/*[local-name()='%s']/@Value" % (part5, element)
        entry = "%s[%s/*[local-name()='ECUAddress']/@CurrentAddress='%d'][%s='%d'][%s='%d'][%s='%d']" % (
            cf, part5, spec["preferredAddress"], field("Function"), name["function"], field("ManufacturerCode"),
            name["manufacturerCode"], field("ECUInstance"), name["ecuInstance"])
        expect(xpath(xml, "count(%s)" % entry) == "1", "one entry of %s at its address" % spec["label"])
        software = [r["text"] for r in spec.get("replies", []) if r.get("request") == "0xFEDA"]
        if software:
            got = xpath(xml, "string(%s/*[local-name()='ISO11783Part12']/*[local-name()='ecuSoftwareIdentificaton']"
                             "/@ecuSoftwareIdentification)" % entry)
            expect(got == software[0][1:], "software identification of %s: %s" % (spec["label"], got))
    expect(int(xpath(xml, "count(//*[local-name()='ECU'])") or 0) >= 1, "the control functions are grouped into ECUs")
    serial = xpath(xml, "string(//*[local-name()='DiagnosticInterface']/@serialNumber)")
    expect(serial == INTERFACE_SERIAL, "interface serial number: " + serial)


def check_trace(asc, scenario):
    frames = []
    with can.ASCReader(asc) as reader:
        for m in reader:
            if m.is_extended_id and not m.is_error_frame and not m.is_remote_frame:
                frames.append(m)
    pf = lambda m: (m.arbitration_id >> 16) & 0xFF
    source = lambda m: m.arbitration_id & 0xFF
    claims = [m for m in frames if pf(m) == PGN_ADDRESS_CLAIMED >> 8]
    for spec in scenario["controlFunctions"]:
        name = name_of(spec["name"]).to_bytes(8, "little")
        expect(any(source(m) == spec["preferredAddress"] and bytes(m.data) == name and m.is_rx for m in claims),
               "the trace holds the claim of %s as received" % spec["label"])
    own = [m for m in claims if not m.is_rx]
    if not expect(len(own) >= 1, "the trace holds the check's own claim as sent"):
        return
    check = source(own[0])
    requests = [m for m in frames if pf(m) == PF_REQUEST and source(m) == check]
    expect(requests and all(not m.is_rx for m in requests), "the check's requests are marked as sent")
    for spec in scenario["controlFunctions"]:
        wanted = list(PGN_SOFTWARE_ID.to_bytes(3, "little"))
        expect(any((m.arbitration_id >> 8) & 0xFF == spec["preferredAddress"] and list(m.data[:3]) == wanted
                   for m in requests), "the check asked %s for its software identification" % spec["label"])


def main(host, scenario_path, xsd):
    with open(scenario_path) as f:
        scenario = json.load(f)
    with tempfile.TemporaryDirectory(prefix="jov-check.") as work:
        env = sim_env(work, "jc%d" % os.getpid())
        results = os.path.join(work, "results")
        done = run([host, "--check", results, "--verbose", "--observe", "2", "--bootup", "1", "--comment", "ctest"], env=env,
                   timeout=240)
        sys.stdout.write(done.stdout)
        sys.stderr.write(done.stderr)
        expect(done.returncode == 0, "jov-host exits 0, got %d" % done.returncode)
        check_codes(done.stdout)
        printed = re.findall(r"^Result archive: (.+)$", done.stdout, re.M)
        if not expect(len(printed) == 1 and os.path.isfile(printed[0]), "the result archive is named and exists"):
            return 1
        expect(os.path.dirname(printed[0]) == results, "the archive lies in the result folder")
        xml, asc = check_archive(printed[0], work)
        check_data_set(xml, xsd, scenario)
        check_trace(asc, scenario)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
