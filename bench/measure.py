#!/usr/bin/env python3
"""Runs one command and prints its wall time and peak resident size.

usage: measure.py LABEL -- command [args...]
Prints: "<LABEL>: wall <s> s, peak RSS <MiB> MiB, status <n>" on stdout and
passes the command's own output through. Exits with the command's status.
"""
import resource
import subprocess
import sys
import time


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.stderr.write(__doc__)
        return 2
    label, cmd = sys.argv[1], sys.argv[3:]
    start = time.monotonic()
    proc = subprocess.run(cmd)
    wall = time.monotonic() - start
    # ru_maxrss of the children is the largest peak of any child waited for;
    # each measure.py call runs exactly one program.
    peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    print(f"{label}: wall {wall:.2f} s, peak RSS {peak_kib / 1024.0:.1f} MiB, status {proc.returncode}",
          flush=True)
    return proc.returncode


if __name__ == "__main__":
    sys.exit(main())
