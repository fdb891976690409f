#!/usr/bin/env python3
"""Runs one command and prints its wall time and peak resident size.

usage: measure.py [--levels] LABEL -- command [args...]
Prints "<LABEL>: wall <s> s, peak RSS <MiB> MiB, status <n>" on stdout.
With --levels, standard error is read line by line and the time between the
surface program's level banners ("=== level L / M ===") is printed per
level, with the solver's summary of that level ("level L: N sweeps, ...")
and the size of the octree ("octree: N nodes ...");
otherwise the command's output passes through unchanged.
Exits with the command's status.
"""
import re
import resource
import subprocess
import sys
import time


def main():
    args = sys.argv[1:]
    levels = False
    if args and args[0] == "--levels":
        levels, args = True, args[1:]
    if len(args) < 3 or args[1] != "--":
        sys.stderr.write(__doc__)
        return 2
    label, cmd = args[0], args[2:]
    start = time.monotonic()
    if levels:
        proc = subprocess.Popen(cmd, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True,
                                errors="replace")
        marks = []  # (level, time the banner appeared)
        summaries = {}  # level -> the solver's summary line
        for line in proc.stderr:
            m = re.match(r"=== level (\d+) / (\d+) ===", line)
            if m:
                marks.append((int(m.group(1)), time.monotonic()))
            m = re.match(r"octree: (\d+) nodes", line)
            if m:
                print(f"{label}: octree of {m.group(1)} nodes", flush=True)
            m = re.match(r"level (\d+): (.*)", line)
            if m:
                summaries[int(m.group(1))] = m.group(2).strip()
        proc.wait()
        end = time.monotonic()
        if marks:
            print(f"{label}: loading and set-up {marks[0][1] - start:.2f} s")
        for i, (level, t) in enumerate(marks):
            t_next = marks[i + 1][1] if i + 1 < len(marks) else end
            what = "solve" if i + 1 < len(marks) else "solve + mesh"
            extra = f" ({summaries[level]})" if level in summaries else ""
            print(f"{label}: level {level:2d} {what}: {t_next - t:.2f} s{extra}")
    else:
        proc = subprocess.run(cmd)
        end = time.monotonic()
    # ru_maxrss of the children is the largest peak of any child waited for;
    # each measure.py call runs exactly one program.
    peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    print(f"{label}: wall {end - start:.2f} s, peak RSS {peak_kib / 1024.0:.1f} MiB, status {proc.returncode}",
          flush=True)
    return proc.returncode


if __name__ == "__main__":
    sys.exit(main())
