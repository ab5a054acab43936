#!/usr/bin/python3
"""What jov-host --check prints on the built-in simulated network, as a service engineer reads it: one
line per event (no heartbeat repeats, refusals named by parameter group) and a summary that says what
the saved data set holds. The summary is compared with the archive's data set (read with Python's XML
parser), with the scenario's NAMEs and with the trace (python-can's ASCReader); the NAME texts come
from the SowlineData.ini shipped beside the library. Further arguments go to jov-host: the same check
through the activity protocol library (--protocol, --out-of-process) with polls shorter than the
check's quiet stretches (-t 100) must end with the same whole archive and summary.

    /usr/bin/python3 check_summary.py JOV_HOST SCENARIO_JSON [JOV_HOST_ARGUMENTS...]
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zipfile

import can

from check_default_network import expect, failures, name_of, sim_env

EVENT = re.compile(r"^ +\d+\.\d s  \S")
REFUSAL = re.compile(r"^ +\d+\.\d s  0x[0-9A-F]{4} [a-zA-Z -]+: (refused|not answered) by \d+$")
ENTRY = re.compile(r"^  (\d+)(?: \(addresses [\d >-]+\))?  NAME ([0-9A-F]{16})$")

def local(tag):
    return tag.rsplit("}", 1)[-1]


def child(element, name):
    return next((c for c in element if local(c.tag) == name), None)


def children(element, name):
    return [c for c in element if local(c.tag) == name]


def data_set_entries(xml_text):
    """Per current address: what the summary should say of the control function."""
    root = ET.fromstring(xml_text)
    entries = {}
    for cf in (e for e in root.iter() if local(e.tag) == "ControlFunction"):
        part5 = child(cf, "ISO11783Part5")
        address = children(part5, "ECUAddress")[-1].get("CurrentAddress")
        name = children(part5, "ISO11783Name")[-1]
        field = lambda n: "%s %s" % (child(name, n).get("Value"), child(name, n).get("String"))
        lines = ["device class " + field("DeviceClass"), "function " + field("Function"),
                 "manufacturer " + field("ManufacturerCode"), child(name, "IndustryGroup").text]
        part12 = child(cf, "ISO11783Part12")
        ident = child(part12, "ecuIdentificationInformation")
        if ident.get("Status") == "OK":
            lines.append('ECU part number "%s", serial number "%s", maker "%s"' % (
                ident.get("ecuPartNumber"), ident.get("ecuSerialNumber"), ident.get("ecuManufactureName")))
        software = child(part12, "ecuSoftwareIdentificaton")
        if software.get("Status") == "OK":
            lines.append('software "%s"' % software.get("ecuSoftwareIdentification"))
        entries[address] = lines
    return entries


def summary_entries(summary):
    entries = {}
    current = None
    for line in summary:
        m = ENTRY.match(line)
        if m:
            current = m.group(1)
            entries[current] = {"name": int(m.group(2), 16), "text": ""}
        elif current and line.startswith("      "):
            entries[current]["text"] += line.strip() + "\n"
        else:
            current = None
    return entries


def main(host, scenario_path, *host_arguments):
    with open(scenario_path) as f:
        scenario = json.load(f)
    with tempfile.TemporaryDirectory(prefix="jov-summary.") as work:
        env = sim_env(work, "js%d" % os.getpid())
        # A relative result folder lies in the caller's working folder.
        done = subprocess.run([host, *host_arguments, "--check", "results", "--observe", "2", "--bootup", "1"],
                              env=env, cwd=work,
                              capture_output=True, text=True, timeout=240)
        sys.stdout.write(done.stdout)
        sys.stderr.write(done.stderr)
        expect(done.returncode == 0, "jov-host exits 0, got %d" % done.returncode)
        lines = done.stdout.splitlines()
        events = [l for l in lines if EVENT.match(l)]
        expect(len(events) > 20, "the check's events are printed")
        messages = [l.split("  ", 2)[-1] for l in events]
        repeats = [a for a, b in zip(messages, messages[1:]) if a == b]
        expect(not repeats, "no event line repeats the one before it: %s" % repeats[:3])
        expect(not any(l.startswith("status code=") or l.startswith("action ") for l in lines), "no raw lines")
        refusals = [l for l in events if re.search(r"(refused|not answered) by", l)]
        expect(refusals and all(REFUSAL.match(l) for l in refusals), "refusals named by parameter group: %s" % refusals[:3])
        expect("0xFEEC vehicle identification: refused by 128" in done.stdout, "the implement refuses the VIN")

        printed = re.findall(r"^Result archive: (.+)$", done.stdout, re.M)
        if not expect(len(printed) == 1 and os.path.isfile(printed[0]), "the result archive is named and exists"):
            return 1
        expect(os.path.dirname(printed[0]) == os.path.join(work, "results"), "the archive lies in ./results")
        with zipfile.ZipFile(printed[0]) as archive:
            xml_name = next(n for n in archive.namelist() if n.endswith(".xml"))
            asc_name = next(n for n in archive.namelist() if n.endswith(".asc"))
            xml_text = archive.read(xml_name)
            archive.extract(asc_name, work)

        summary = lines[lines.index(next(l for l in lines if l.startswith("Control functions: "))):]
        got = summary_entries(summary)
        wanted = data_set_entries(xml_text)
        expect(summary[0] == "Control functions: %d" % len(wanted), "the count: " + summary[0])
        expect(sorted(got) == sorted(wanted), "one entry per control function: %s %s" % (sorted(got), sorted(wanted)))
        for address, texts in wanted.items():
            for text in texts:
                expect(text in got.get(address, {}).get("text", ""), "%s: the summary says %r" % (address, text))
        for spec in scenario["controlFunctions"]:
            address = str(spec["preferredAddress"])
            expect(got.get(address, {}).get("name") == name_of(spec["name"]), "NAME of %s as claimed" % spec["label"])
        # The shipped settings file names the fields.
        tecu = got.get("240", {}).get("text", "")
        expect("industry group 2 Agricultural and forestry equipment" in tecu, "the tractor's industry group: " + tecu)
        expect("function 29 Virtual terminal" in got.get("38", {}).get("text", ""), "the VT's function")
        for service in ("virtual terminal at 38", "task controller at 247", "file server at 248", "tractor ECU at 240"):
            expect(any(l.startswith("  " + service) for l in summary), "the services name " + service)
        with can.ASCReader(os.path.join(work, asc_name)) as reader:
            frames = sum(1 for m in reader if not m.is_error_frame)
        expect("CAN trace: %d frames" % frames in summary, "the trace's %d frames" % frames)
        expect(summary[-1] == "Result archive: " + printed[0], "the archive's path comes last")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
