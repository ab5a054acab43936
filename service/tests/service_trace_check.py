#!/usr/bin/python3
"""A CAN trace recorded by jov-host through the device service (JovDaxSE started with jovsc, a simlandev
with the built-in network behind it) holds the same control functions as one recorded on the library's
in-process simulated network; so does the network check's result archive (its trace, read with
python-can's ASCReader, and the functionalities its data set found).

    /usr/bin/python3 service_trace_check.py BIN_DIR
"""
import glob
import os
import re
import subprocess
import sys
import tempfile
import zipfile

import can

DEVICE_NAME = "JOV_TRACE_DEVICE"
DURATION_MS = "4000"

bin_dir = sys.argv[1]
tool = lambda name: os.path.join(bin_dir, name)
failures = []


def expect(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, file=sys.stderr)


def control_functions(path):
    """Source addresses of the J1939 frames in an ASC trace. The bus behind the device has been running
    for a while when its trace starts, so the boot-time claims are not all in it: every control function
    of the network sends on its own later on, and that is what both traces are compared by."""
    sources = set()
    with can.ASCReader(path) as reader:
        for message in reader:
            if message.is_extended_id and message.arbitration_id & 0xFF != 0xFE:
                sources.add(message.arbitration_id & 0xFF)
    return sources


def trace(env, path):
    run = subprocess.run([tool("jov-host"), "--trace", path, "--duration", DURATION_MS, "--device", DEVICE_NAME],
                         env=env, capture_output=True, text=True, timeout=120)
    expect(run.returncode == 0, "jov-host --trace ended with %d: %s %s" % (run.returncode, run.stdout, run.stderr))
    return path + ".asc"


def network_check(env, folder):
    """The control functions in the check's trace and the sorted functionality counts of its data set."""
    run = subprocess.run([tool("jov-host"), "--check", folder, "--observe", "3", "--bootup", "3", "--device", DEVICE_NAME],
                         env=env, capture_output=True, text=True, timeout=240)
    expect(run.returncode == 0, "jov-host --check ended with %d: %s" % (run.returncode, run.stderr))
    archives = glob.glob(os.path.join(folder, "*.zip"))
    expect(len(archives) == 1, "one result archive in " + folder)
    if len(archives) != 1:
        return set(), []
    with zipfile.ZipFile(archives[0]) as archive:
        archive.extractall(folder)
        xml = next(n for n in archive.namelist() if n.endswith(".xml"))
        trace_file = next(n for n in archive.namelist() if n.endswith(".asc"))
    with open(os.path.join(folder, xml), encoding="utf-8") as f:
        counts = sorted(re.findall(r'<ControlFunctionFunctionalities NumberOfFunctionalities="(\d+)"', f.read()))
    return control_functions(os.path.join(folder, trace_file)), counts


with tempfile.TemporaryDirectory() as root:
    env = dict(os.environ, JOV_ROOT=root, JOV_NS="trace%d" % os.getpid())
    env.pop("JOV_J2534_SCENARIO", None)
    simlandev = subprocess.Popen([tool("simlandev"), "--address", "127.0.0.2", "--port", "0"], env=env,
                                 stdout=subprocess.PIPE, text=True)
    try:
        first = simlandev.stdout.readline()  # names the address and port
        port = int(first.strip().rsplit(":", 1)[1].split()[0])
        key = r"HKLM\Software\PassThruSupport.04.04\Jov-trace"
        for name, kind, data in [("Name", "REG_SZ", DEVICE_NAME), ("Jov Specific Address", "REG_SZ", "127.0.0.2"),
                                 ("Jov Specific Address local", "REG_SZ", "127.0.0.1"),
                                 ("Jov Specifc Port", "REG_DWORD", str(port)), ("Jov Specific Type", "REG_DWORD", "1"),
                                 ("Jov Specific Serial", "REG_DWORD", "1")]:
            subprocess.run([tool("jovreg"), "set", key, name, kind, data], env=env, check=True)
        subprocess.run([tool("jovsc"), "install", "JovJ2534Svr", tool("JovDaxSE")], env=env, check=True)
        subprocess.run([tool("jovsc"), "start", "JovJ2534Svr"], env=env, check=True)
        try:
            via_service = trace(dict(env, JOV_J2534_BACKEND="service"), os.path.join(root, "service"))
            in_process = trace(dict(env, JOV_J2534_BACKEND="sim"), os.path.join(root, "in-process"))
            check_service = network_check(dict(env, JOV_J2534_BACKEND="service"), os.path.join(root, "check-service"))
            check_local = network_check(dict(env, JOV_J2534_BACKEND="sim"), os.path.join(root, "check-in-process"))
        finally:
            subprocess.run([tool("jovsc"), "stop", "JovJ2534Svr"], env=env)
            subprocess.run([tool("jovsc"), "delete", "JovJ2534Svr"], env=env)
        service_cfs = control_functions(via_service)
        local_cfs = control_functions(in_process)
        print("control functions through the service:", sorted(service_cfs))
        print("control functions in process:        ", sorted(local_cfs))
        expect(len(service_cfs) > 0, "no J1939 frame in the trace through the service")
        expect(service_cfs == local_cfs, "the two traces show other control functions")
        print("network check through the service:", sorted(check_service[0]), check_service[1])
        print("network check in process:        ", sorted(check_local[0]), check_local[1])
        expect(len(check_service[1]) > 0, "the check through the service found no functionalities")
        expect(check_service == check_local, "the two network checks found other control functions")
    finally:
        simlandev.terminate()
        simlandev.wait(timeout=20)

sys.exit(1 if failures else 0)
