"""libJOV44J32_2.so exports the J2534 entry points, the maker's extension and the two test controls,
and nothing else (checked with nm from binutils)."""
import subprocess
import sys

EXPECTED = {
    "PassThruOpen", "PassThruClose", "PassThruConnect", "PassThruDisconnect", "PassThruReadMsgs",
    "PassThruWriteMsgs", "PassThruStartPeriodicMsg", "PassThruStopPeriodicMsg", "PassThruStartMsgFilter",
    "PassThruStopMsgFilter", "PassThruSetProgrammingVoltage", "PassThruReadVersion", "PassThruGetLastError",
    "PassThruIoctl", "PassThruReadMsgsCanEx4", "JovSimBus_SetDeviceFault", "JovSimBus_SetTimestampStart",
}

out = subprocess.run(["nm", "-D", "--defined-only", sys.argv[1]], capture_output=True, text=True, check=True).stdout
defined = {line.split()[-1] for line in out.splitlines() if line.split() and line.split()[1] in "TtWwDdBbRrVvi"}
assert defined == EXPECTED, "unexpected: %s, missing: %s" % (sorted(defined - EXPECTED), sorted(EXPECTED - defined))
print("exports: ok")
