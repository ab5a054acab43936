#!/usr/bin/python3
"""scripts/check-network --service runs the check through the whole device chain (JovDaxSE, simlandev,
the library's service back end) and finds the control functions the in-process check finds; afterwards
nothing of the chain is left: no process, no state folder, no kernel object of its namespace, also when
it is stopped with Ctrl-C.

    /usr/bin/python3 check_network_service.py SCRIPT BIN_DIR
"""
import glob
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

from check_default_network import expect, failures
from check_summary import ENTRY

# The summary's control-function lines, anywhere in the output.
ENTRIES = re.compile(ENTRY.pattern, re.M)

script, bin_dir = sys.argv[1:3]


def names_in_archive(folder):
    archives = glob.glob(os.path.join(folder, "*.zip"))
    if not expect(len(archives) == 1, "one result archive in " + folder):
        return set()
    with zipfile.ZipFile(archives[0]) as archive:
        xml = archive.read(next(n for n in archive.namelist() if n.endswith(".xml"))).decode("utf-8")
    return set(re.findall(r'<Function String="[^"]*" Value="(\d+)"/>', xml))


def leftovers(work, pid):
    """What of a run is left: its state folders, processes with its state root, its kernel objects."""
    left = glob.glob(os.path.join(work, "jov-service.*"))
    for proc in glob.glob("/proc/[0-9]*"):
        try:
            with open(os.path.join(proc, "environ"), "rb") as f:
                if ("JOV_ROOT=" + work).encode() in f.read():
                    left.append(proc)
        except OSError:
            pass
    left += glob.glob("/dev/shm/jovcheck%d.*" % pid)
    return left


def run(arguments, work, interrupt_after=None):
    env = dict(os.environ, JOV_BIN_DIR=bin_dir, TMPDIR=work)
    for variable in ("JOV_ROOT", "JOV_NS", "JOV_J2534_BACKEND", "JOV_J2534_SCENARIO", "JOV_J2534_GATEWAY"):
        env.pop(variable, None)
    env["JOV_ROOT"] = os.path.join(work, "in-process-root")
    os.makedirs(env["JOV_ROOT"], exist_ok=True)
    process = subprocess.Popen(["bash", script] + arguments, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, start_new_session=True)
    out = []
    if interrupt_after:
        for line in process.stdout:
            out.append(line)
            if interrupt_after in line:
                os.killpg(process.pid, signal.SIGINT)
                break
    rest, err = process.communicate(timeout=240)
    out = "".join(out) + rest
    sys.stdout.write(out)
    sys.stderr.write(err)
    # The chain's processes end with the script; give the kernel a moment to reap them.
    deadline = time.monotonic() + 20
    while leftovers(work, process.pid) and time.monotonic() < deadline:
        time.sleep(0.2)
    return process.returncode, out, leftovers(work, process.pid)


with tempfile.TemporaryDirectory(prefix="jov-check-service.") as work:
    code, out, left = run(["--service", os.path.join(work, "service"), "2"], work)
    expect(code == 0, "the check through the service exits 0, got %d" % code)
    expect(not left, "nothing of the chain is left: %s" % left)
    through_service = dict(ENTRIES.findall(out))
    expect(len(through_service) == 6, "the summary names six control functions: %s" % through_service)

    code, out, left = run([os.path.join(work, "in-process"), "2"], work)
    expect(code == 0, "the in-process check exits 0, got %d" % code)
    in_process = dict(ENTRIES.findall(out))
    expect(through_service == in_process, "both checks find the same NAMEs at the same addresses")
    expect(names_in_archive(os.path.join(work, "service")) == names_in_archive(os.path.join(work, "in-process")),
           "both archives hold the same control functions")

    code, out, left = run(["--service", os.path.join(work, "stopped"), "0"], work, interrupt_after="boot-up phase begins")
    expect(code == 130, "Ctrl-C ends the chain with 130, got %d" % code)
    expect(not left, "nothing of the chain is left after Ctrl-C: %s" % left)
    expect(len(glob.glob(os.path.join(work, "stopped", "*.zip"))) == 1, "the stopped check still saved its archive")

sys.exit(1 if failures else 0)
