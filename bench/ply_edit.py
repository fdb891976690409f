#!/usr/bin/env python3
"""Rewrites a binary little-endian point PLY as other tools would have
written it, for the benchmarks of files without a scale and with far
outliers.

usage: ply_edit.py IN.ply OUT.ply [--drop NAME ...] [--far N DISTANCE]
                   [--spread FRACTION FACTOR] [--seed S]

--drop NAME       leave the vertex property NAME out (repeatable), e.g.
                  --drop value --drop confidence for a multi-view stereo file.
--far N D         append N samples at distance D from the centre of the
                  samples' box (along random directions; N copies of one
                  random direction when --same-direction is given).
--spread F K      replace a fraction F of the samples, evenly spread through
                  the file, by samples uniformly spread over a box K times
                  the samples' box (centred on it), with random normals.
Needs numpy and scipy (Debian: python3-numpy, python3-scipy).
"""
import argparse
import sys

import numpy as np

from accuracy import PLY_TYPES  # the PLY value types as numpy codes


def read_points(path):
    with open(path, "rb") as f:
        header = []
        while True:
            line = f.readline().decode("ascii").strip()
            header.append(line)
            if line == "end_header":
                break
        if "format binary_little_endian 1.0" not in header:
            sys.exit("ply_edit.py: only binary little-endian input")
        count, props = 0, []
        for line in header:
            w = line.split()
            if w[:2] == ["element", "vertex"]:
                count = int(w[2])
            elif w and w[0] == "property":
                props.append((w[2], "<" + PLY_TYPES[w[1]]))
        data = np.frombuffer(f.read(), dtype=np.dtype(props), count=count)
    return [l for l in header if l.startswith("comment")], props, data.copy()


def random_directions(rng, n):
    d = rng.normal(size=(n, 3))
    return d / np.linalg.norm(d, axis=1)[:, None]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--drop", action="append", default=[])
    ap.add_argument("--far", nargs=2, type=float)
    ap.add_argument("--same-direction", action="store_true")
    ap.add_argument("--spread", nargs=2, type=float)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    rng = np.random.default_rng(a.seed)
    comments, props, data = read_points(a.input)
    xyz = np.stack([data["x"], data["y"], data["z"]], axis=1).astype(np.float64)
    lo, hi = xyz.min(axis=0), xyz.max(axis=0)
    centre = 0.5 * (lo + hi)
    if a.spread:
        fraction, factor = a.spread
        k = int(round(fraction * len(data)))
        if k > 0:
            idx = np.linspace(0, len(data) - 1, k).astype(np.int64)
            half = 0.5 * factor * (hi - lo)
            pos = centre + rng.uniform(-1, 1, size=(k, 3)) * half
            nrm = random_directions(rng, k)
            for i, name in enumerate("xyz"):
                data[name][idx] = pos[:, i]
                data["n" + name][idx] = nrm[:, i]
    if a.far:
        n, dist = int(a.far[0]), a.far[1]
        extra = np.zeros(n, dtype=data.dtype)
        dirs = random_directions(rng, 1 if a.same_direction else n)
        dirs = np.broadcast_to(dirs, (n, 3))
        nrm = random_directions(rng, n)
        for i, name in enumerate("xyz"):
            extra[name] = centre[i] + dist * dirs[:, i]
            extra["n" + name] = nrm[:, i]
        for name, _ in props:
            if name not in "x y z nx ny nz".split():
                extra[name] = data[name][0]
        data = np.concatenate([data, extra])
    keep = [(n, t) for n, t in props if n not in a.drop]
    out = np.empty(len(data), dtype=np.dtype(keep))
    for n, _ in keep:
        out[n] = data[n]
    inv = {v: k for k, v in PLY_TYPES.items() if k in ("char", "uchar", "short", "ushort", "int", "uint", "float", "double")}
    with open(a.output, "wb") as f:
        lines = ["ply", "format binary_little_endian 1.0"] + comments + [f"element vertex {len(out)}"]
        lines += [f"property {inv[t[1:]]} {n}" for n, t in keep] + ["end_header"]
        f.write(("\n".join(lines) + "\n").encode("ascii"))
        f.write(out.tobytes())


if __name__ == "__main__":
    main()
